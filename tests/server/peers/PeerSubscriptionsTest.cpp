// Stream subscriptions between peers, the peer copies of the fan-out, and
// the tokens peers block.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "PeerMeshHarness.h"
#include "server/streams/StreamRegistry.h"
#include "shared/LogBudget.h"
#include "shared/RecordingLogger.h"

namespace
{

std::vector<size_t> groupCounts(const PeerTestLink& link, MessageType type)
{
    std::vector<size_t> counts;
    for (const PeerTestLink::Message& m : link.messagesOf(type))
        counts.push_back(m.body["groups"].size());
    return counts;
}

std::set<std::string> subscribedKeys(const PeerTestLink& link)
{
    std::set<std::string> keys;
    for (const PeerTestLink::Message& m : link.messagesOf(MessageType::peerStreamSubscribe))
    {
        for (const nlohmann::json& group : m.body["groups"])
            keys.insert(group["key"].get<std::string>());
    }
    return keys;
}

struct Mesh : PeerMeshHarness
{
    Mesh()
    {
        prepare();
        client = RefPtr<PeerTestLink>::adopt(new PeerTestLink(links.nextId(), &owner, ctClient, ""));
        client->start();
        links.insert(RefPtr<IConnection>(client.get()));
    }
    uint16_t registerClient(const std::string& key)
    {
        return streams.registry().addStreamParticipant(key, false, client.get(), "", 0, "", 0, 0, "", {}, 0);
    }
    void subscribe(PeerTestLink& link, const nlohmann::json& groups)
    {
        peers->onPeerSubscriptionRequest(link.getId(), *message({{"groups", groups}}));
    }
    RefPtr<PeerTestLink> client;
};

TEST(PeerSubscriptions, ANewPeerGetsEveryStreamInBatchesOnce)
{
    Mesh mesh;
    for (int i = 0; i < 150; ++i)
        mesh.registerClient("STREAM-" + std::to_string(i));
    RefPtr<PeerTestLink> peer = mesh.linkInbound("P");

    EXPECT_EQ(groupCounts(*peer, MessageType::peerStreamSubscribe), (std::vector<size_t>{64, 64, 22}));
    EXPECT_EQ(subscribedKeys(*peer).size(), 150u);
    EXPECT_EQ(peer->getSubscribedToPeerKeys().size(), 150u);

    const size_t before = peer->sent.size();
    mesh.peers->sendStreamTokenSubscriptionToPeer(nullptr, 0, *peer);
    EXPECT_EQ(peer->sent.size(), before) << "a second pass sends nothing";
}

TEST(PeerSubscriptions, BatchesStayWithinOneFrame)
{
    Mesh mesh;
    // 64 groups of these keys would not fit one frame.
    for (int i = 0; i < 64; ++i)
        mesh.registerClient(std::string(1000, 'K') + std::to_string(i));
    RefPtr<PeerTestLink> peer = mesh.linkInbound("P");
    const std::vector<size_t> counts = groupCounts(*peer, MessageType::peerStreamSubscribe);
    ASSERT_GE(counts.size(), 3u);
    size_t total = 0;
    for (size_t n : counts)
        total += n;
    EXPECT_EQ(total, 64u);
    for (const std::vector<uint8_t>& frame : peer->sent)
        EXPECT_LE(frame.size(), ProtocolUtils::kMaxFrameSize);
}

TEST(PeerSubscriptions, ASubscriptionIsPassedOnButNeverBack)
{
    Mesh mesh;
    RefPtr<PeerTestLink> from = mesh.linkInbound("X");
    RefPtr<PeerTestLink> other = mesh.linkInbound("Y");
    mesh.subscribe(*from, {{{"key", "talk"}, {"token", 7}}});

    const uint16_t serverToken = mesh.streams.registry().findToken("TALK");
    ASSERT_NE(serverToken, StreamRegistry::kNoToken);
    auto passedOn = other->messagesOf(MessageType::peerStreamSubscribe);
    ASSERT_EQ(passedOn.size(), 1u);
    EXPECT_EQ(passedOn[0].body["groups"],
              nlohmann::json::parse(R"([{"key":"TALK","token":)" + std::to_string(serverToken) + "}]"));
    EXPECT_TRUE(from->messagesOf(MessageType::peerStreamSubscribe).empty());

    // Leaving tells the other peer, which no longer has demand from us.
    mesh.peers->onPeerUnsubscriptionRequest(from->getId(),
                                            *mesh.message({{"groups", {{{"key", "TALK"}, {"token", 7}}}}}));
    EXPECT_EQ(other->messagesOf(MessageType::peerStreamUnsubscribe).size(), 1u);
    EXPECT_EQ(mesh.streams.registry().findToken("TALK"), StreamRegistry::kNoToken);
}

// The route map lists the peers on each route: a peer joining or leaving
// one is news for it, with no other change of links to bring it out.
TEST(PeerSubscriptions, APeerJoiningOrLeavingARouteIsDueInTheRouteMap)
{
    Mesh mesh;
    RefPtr<PeerTestLink> from = mesh.linkInbound("X");
    const nlohmann::json groups = {{{"key", "TALK"}, {"token", 7}}};

    mesh.reports.routeMapProduced(1);
    mesh.subscribe(*from, groups);
    ASSERT_NE(mesh.streams.registry().findToken("TALK"), StreamRegistry::kNoToken);
    EXPECT_TRUE(mesh.reports.routeMapDirty()) << "joined";

    mesh.reports.routeMapProduced(2);
    mesh.peers->onPeerUnsubscriptionRequest(from->getId(), *mesh.message({{"groups", groups}}));
    ASSERT_EQ(mesh.streams.registry().findToken("TALK"), StreamRegistry::kNoToken);
    EXPECT_TRUE(mesh.reports.routeMapDirty()) << "left";
}

TEST(PeerSubscriptions, RefusedElementsAreSkippedAndBadOnesEndTheMessage)
{
    Mesh mesh;
    mesh.configuration.maxSecurityLevel = 1;
    RefPtr<PeerTestLink> from = mesh.linkInbound("X");
    mesh.subscribe(*from, {{{"key", "a"}, {"token", 1}, {"securityLevel", 2}},
                           {{"key", "zero"}, {"token", 0}},
                           {{"key", "b"}, {"token", 2}, {"block", true}},
                           {{"key", 5}, {"token", 3}},
                           {{"key", "c"}, {"token", 4}}});
    EXPECT_EQ(mesh.streams.registry().findToken("A"), StreamRegistry::kNoToken) << "security level too high";
    EXPECT_EQ(mesh.streams.registry().findToken("ZERO"), StreamRegistry::kNoToken) << "token 0 is skipped";
    EXPECT_NE(mesh.streams.registry().findToken("B"), StreamRegistry::kNoToken);
    EXPECT_TRUE(from->isTokenBlocked(2));
    EXPECT_EQ(mesh.streams.registry().findToken("C"), StreamRegistry::kNoToken) << "after the bad element";
}

TEST(PeerSubscriptions, LocallyRestrictedStreamsAreNotSubscribed)
{
    PeerMeshHarness mesh;
    mesh.configuration.groupRestrictions.type = ConfigurationObjects::kindBlacklist;
    mesh.configuration.groupRestrictions.elements = {"SECRET"};
    mesh.prepare();
    RefPtr<PeerTestLink> client =
        RefPtr<PeerTestLink>::adopt(new PeerTestLink(mesh.links.nextId(), &mesh.owner, ctClient, ""));
    mesh.streams.registry().addStreamParticipant("SECRET", false, client.get(), "", 0, "", 0, 0, "", {}, 0);
    mesh.streams.registry().addStreamParticipant("OPEN", false, client.get(), "", 0, "", 0, 0, "", {}, 0);
    RefPtr<PeerTestLink> peer = mesh.linkInbound("P");
    EXPECT_EQ(subscribedKeys(*peer), (std::set<std::string>{"OPEN"}));
    auto hello = peer->messagesOf(MessageType::peerHello_Response);
    ASSERT_EQ(hello.size(), 1u);
}

TEST(PeerSubscriptions, ANewLinkOfTheSameFarEndReplacesTheOldEntrySafely)
{
    Mesh mesh;
    RefPtr<PeerTestLink> old = mesh.linkInbound("X");
    mesh.subscribe(*old, {{{"key", "ONLY"}, {"token", 9}}});
    // The far end comes back on a new link before the old one is seen to go;
    // its old entry was the route's only participant.
    RefPtr<PeerTestLink> fresh = mesh.acceptInbound("X");
    fresh->setType(ctPeerInbound);
    mesh.subscribe(*fresh, {{{"key", "ONLY"}, {"token", 10}}});

    const StreamRoute* route = mesh.streams.registry().findRoute(mesh.streams.registry().findToken("ONLY"));
    ASSERT_NE(route, nullptr);
    ASSERT_EQ(route->peers.size(), 1u);
    EXPECT_EQ(route->peers[0].link.get(), fresh.get());
    EXPECT_EQ(route->peers[0].peerToken, 10u);
}

// Subscribes the keys prefix<first> to prefix<first + count - 1>, in
// messages of a thousand groups.
void subscribeNewKeys(PeerMeshHarness& mesh, PeerTestLink& link, const std::string& prefix, size_t first, size_t count)
{
    for (size_t from = first; from < first + count; from += 1000)
    {
        nlohmann::json groups = nlohmann::json::array();
        for (size_t k = from; k < std::min(first + count, from + 1000); ++k)
            groups.push_back({{"key", prefix + std::to_string(k)}, {"token", 1 + k % 65535}});
        mesh.peers->onPeerSubscriptionRequest(link.getId(), *mesh.message({{"groups", groups}}));
    }
}

// A peer that subscribes more streams than the tokens left gets its share
// and no more: the rest is refused as a subscription is, under the link's
// log budget, and clients here still register new streams.
TEST(PeerSubscriptions, APeerLinkHoldsAtMostItsShareOfTheTokens)
{
    PeerMeshHarness mesh;
    mesh.configuration.disableMessageSigning = true;
    mesh.prepare();
    RefPtr<PeerTestLink> greedy = mesh.linkInbound("GREEDY");
    const StreamRegistry& registry = mesh.streams.registry();
    const size_t share = StreamRegistry::kMaxStreamsPerPeerLink;
    // Streams of others hold all but a few hundred tokens beyond the share.
    for (size_t i = 0; i < 65535 - share - 500; ++i)
        mesh.streams.registry().getOrCreateStreamToken("OTHER" + std::to_string(i));
    const size_t othersTokens = registry.tokenCount();

    subscribeNewKeys(mesh, *greedy, "K", 0, share);
    {
        RecordingLogger log;
        subscribeNewKeys(mesh, *greedy, "K", share, 1000);
        int refusals = 0;
        for (const std::string& line : log.lines())
            refusals +=
                line[0] == 'W' && line.find("onPeerSubscriptionRequest denying registration of K") != std::string::npos;
        EXPECT_EQ(static_cast<int>(LogBudget::kLinesPerWindow), refusals);
    }
    ASSERT_EQ(1u, registry.peerEntries().count(greedy.get()));
    EXPECT_EQ(share, registry.peerEntries().at(greedy.get()).size());
    EXPECT_EQ(othersTokens + share, registry.tokenCount());
    EXPECT_EQ(share, greedy->getPeerTokens().size());
    EXPECT_EQ(StreamRegistry::kNoToken, registry.findToken("K" + std::to_string(share)));

    // A key it holds is still its own, and another peer has a share of its own.
    subscribeNewKeys(mesh, *greedy, "K", 0, 1);
    EXPECT_EQ(share, registry.peerEntries().at(greedy.get()).size());
    RefPtr<PeerTestLink> other = mesh.linkInbound("OTHER");
    subscribeNewKeys(mesh, *other, "K", 0, 2);
    EXPECT_EQ(2u, registry.peerEntries().at(other.get()).size());

    RefPtr<PeerTestLink> client =
        RefPtr<PeerTestLink>::adopt(new PeerTestLink(mesh.links.nextId(), &mesh.owner, ctClient, ""));
    client->start();
    mesh.links.insert(RefPtr<IConnection>(client.get()));
    RegisterStreamRequest request;
    request.leafId = "leaf-1";
    request.streamId = "after-the-flood";
    request.clientToken = 0x0102;
    mesh.streams.registerStream(client->getId(), 1, request);
    const std::vector<PeerTestLink::Message> replies = client->messagesOf(MessageType::registerStream_Response);
    ASSERT_EQ(1u, replies.size());
    EXPECT_EQ("OK", replies[0].body.value("result", std::string("?")));
    EXPECT_NE(StreamRegistry::kNoToken, registry.findToken("AFTER-THE-FLOOD"));
}

TEST(PeerSubscriptions, BlockAndUnblockTakeNumbersUntilTheFirstOtherValue)
{
    Mesh mesh;
    RefPtr<PeerTestLink> peer = mesh.linkInbound("X");
    mesh.peers->onPeerBlockStreamsRequest(peer->getId(), *mesh.message({{"tokens", {7, true, 70000, 12.9, "x", 9}}}),
                                          true);
    EXPECT_EQ(peer->getBlockedTokens(), (std::set<uint16_t>{1, 7, 12, 4464}));
    mesh.peers->onPeerBlockStreamsRequest(peer->getId(), *mesh.message({{"tokens", {7}}}), false);
    EXPECT_EQ(peer->getBlockedTokens(), (std::set<uint16_t>{1, 12, 4464}));
}

// The frame a client sends on a stream: header in host order, then token and media.
RefPtr<ReferencedBuffer> streamFrame(BufferPool& pool, uint16_t token)
{
    std::vector<uint8_t> bytes(ProtocolUtils::kFrameHeaderSize);
    ProtocolUtils::FrameHeader header;
    header.version = ProtocolUtils::kProtocolVersion;
    header.opcode = static_cast<uint16_t>(MessageType::forwardStreamMessage);
    header.payloadLength = 6;
    ProtocolUtils::writeHostHeader(bytes.data(), header);
    const uint8_t payload[] = {static_cast<uint8_t>(token >> 8), static_cast<uint8_t>(token), 'm', 'e', 'd', 'i'};
    bytes.insert(bytes.end(), payload, payload + sizeof(payload));
    return RefPtr<ReferencedBuffer>::adopt(pool.allocate(bytes.data(), bytes.size()));
}

struct FanOutCase
{
    const char* name;
    bool fromPeer;
    bool fromMeshLeaf;
    // Which of the peers receive a copy: P1 (token 100, domain 5, not a
    // leaf), P2 (200, domain 6), P3 (same far end as P2), P4 (blocked 400),
    // P5 (500, domain 5, leaf).
    std::vector<bool> receives;
};

void PrintTo(const FanOutCase& c, std::ostream* os)
{
    *os << c.name;
}

class PeerFanOut : public ::testing::TestWithParam<FanOutCase>
{
};

TEST_P(PeerFanOut, EachFarEndGetsOneCopyWithItsOwnToken)
{
    const FanOutCase& c = GetParam();
    Mesh mesh;
    const uint16_t token = mesh.registerClient("TALK");
    struct Spec
    {
        const char* farEnd;
        uint16_t token;
        DomainId domain;
        bool leaf;
    };
    const Spec specs[] = {{"P1", 100, 5, false},
                          {"P2", 200, 6, false},
                          {"P2", 300, 6, false},
                          {"P4", 400, 6, false},
                          {"P5", 500, 5, true}};
    std::vector<RefPtr<PeerTestLink>> peers;
    StreamRoute* route = mesh.streams.registry().findRoute(token);
    ASSERT_NE(route, nullptr);
    for (const Spec& spec : specs)
    {
        RefPtr<PeerTestLink> link = mesh.acceptInbound(spec.farEnd);
        link->farEndDomain = spec.domain;
        link->meshLeaf = spec.leaf;
        route->peers.push_back(PeerRouteEntry{RefPtr<IConnection>(link.get()), spec.token});
        peers.push_back(link);
    }
    peers[3]->addBlockedToken(400);

    RefPtr<ReferencedBuffer> frame = streamFrame(mesh.bufferPool, token);
    mesh.streams.forward(ForwardingSource::link, mesh.client->getId(), frame.get(), c.fromPeer, c.fromMeshLeaf, 5);

    for (size_t i = 0; i < peers.size(); ++i)
    {
        SCOPED_TRACE(specs[i].token);
        ASSERT_EQ(peers[i]->sent.size(), c.receives[i] ? 1u : 0u);
        if (!c.receives[i])
            continue;
        const std::vector<uint8_t>& sent = peers[i]->sent[0];
        ASSERT_EQ(sent.size(), ProtocolUtils::kFrameHeaderSize + 6);
        EXPECT_EQ(sent[2], 0);
        EXPECT_EQ(sent[3], static_cast<uint8_t>(MessageType::forwardStreamMessage)) << "header in network order";
        EXPECT_EQ(sent[10], specs[i].token >> 8);
        EXPECT_EQ(sent[11], specs[i].token & 0xff);
        EXPECT_EQ(std::string(sent.begin() + 12, sent.end()), "medi");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, PeerFanOut,
    ::testing::Values(FanOutCase{"FromClient", false, false, {true, true, false, false, true}},
                      FanOutCase{"FromNonLeafPeerOfDomain5", true, false, {false, true, false, false, true}},
                      FanOutCase{"FromLeafPeer", true, true, {true, true, false, false, true}}),
    [](const ::testing::TestParamInfo<FanOutCase>& info) { return info.param.name; });

} // namespace
