/*
 * Drives the registry that pairs stream keys with 16-bit tokens and keeps, for each token, a route
 * listing its client and peer links. Links join through addStreamParticipant and leave through
 * removeConnectionStreamToken, and the registry reports outward through hooks that are replaced
 * here by a recorder. The tests follow a token from its allocation to its release and look at what
 * holds it: remaining participants, a static route or a reflector. They also check that references
 * to links are given back and which peers are told when demand ends.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/FakeConnectionOwner.h"
#include "server/RecordingLink.h"
#include "server/streams/StreamRegistry.h"

namespace
{

// Records what the registry reports and answers its one question from a flag, so a test can steer
// the release of a token without any real peers or reflectors.
class RecordingHooks : public IStreamRegistryHooks
{
  public:
    void onClientRoutesChanged(IConnection* link) override { routeChanges.push_back(link->getId()); }
    void removeDuplicatePeerRoutingEntries(const std::string&, IConnection*) override {}
    void attachReflector(uint16_t, StreamRoute&, const std::string&, int32_t, const std::string&, int32_t, bool,
                         const std::string&, const std::vector<std::string>&, int32_t) override
    {
        ++reflectorOffers;
    }
    void sendPeerUnsubscriptions(int scope, const std::string&, uint16_t, uint64_t) override
    {
        scopes.push_back(scope);
    }
    bool dropReflectorUse(const std::string&) override { return reflectorKeepsToken; }

    // Link ids in the order of the calls, repeats included, so the number of notifications is
    // checked along with their targets.
    std::vector<uint64_t> routeChanges;
    std::vector<int> scopes;
    int reflectorOffers = 0;
    // When true, the hook answers that a reflector still needs the key, and the registry then
    // keeps the token after the route is gone.
    bool reflectorKeepsToken = false;
};

class StreamRegistryTest : public ::testing::Test
{
  protected:
    // The pointer takes over the reference the new link is born with, so a count of 1 later means
    // that no route holds the link any more.
    RefPtr<RecordingLink> client(uint64_t id) { return RefPtr<RecordingLink>::adopt(new RecordingLink(id, &_owner)); }
    // Joins as an ordinary, non-static participant without a peer token, and returns the stream's
    // token or kNoToken when none is left.
    uint16_t join(const std::string& key, IConnection* link, const std::string& rx = "", int32_t rxPort = 0,
                  const std::string& tx = "", int32_t txPort = 0)
    {
        return _registry.addStreamParticipant(key, false, link, rx, rxPort, tx, txPort, 0, "", {}, 0);
    }

    // The order of these members matters: the registry calls the hooks and is built last, so it is
    // destroyed first, while the hooks and the links' owner still exist.
    FakeConnectionOwner _owner;
    RecordingHooks _hooks;
    StreamRegistry _registry{_hooks};
};

TEST_F(StreamRegistryTest, SameKeySharesOneTokenAndRouteAfterTheRandomStart)
{
    // The seed counts as the last token used, so the first one handed out is 1001.
    _registry.seedTokenCounter(1000);
    RefPtr<RecordingLink> a = client(1);
    RefPtr<RecordingLink> b = client(2);
    EXPECT_EQ(1001, join("ALPHA", a.get()));
    EXPECT_EQ(1001, join("ALPHA", b.get()));
    ASSERT_NE(nullptr, _registry.findRoute(1001));
    EXPECT_EQ(2u, _registry.findRoute(1001)->clients.size());
    EXPECT_EQ("ALPHA", _registry.findRoute(1001)->key);
    // Keys are compared byte for byte: callers upper-case them first.
    EXPECT_EQ(1002, join("alpha", a.get()));
    // One notification for each join, including the join to a route that already existed.
    EXPECT_EQ((std::vector<uint64_t>{1, 2, 1}), _hooks.routeChanges);
}

TEST_F(StreamRegistryTest, ReleasedTokenIsNotReusedBeforeTheCounterComesRound)
{
    _registry.seedTokenCounter(500);
    RefPtr<RecordingLink> a = client(1);
    // With the seed 500 this is 501 and "TWO" gets 502. After 501 is released the counter still
    // moves on, so "THREE" gets 503 and the returning "ONE" gets 504.
    const uint16_t t = join("ONE", a.get());
    EXPECT_EQ(t + 1, join("TWO", a.get()));
    _registry.removeConnectionStreamToken(a.get(), t);
    EXPECT_FALSE(_registry.isTokenUsed(t));
    EXPECT_EQ(t + 2, join("THREE", a.get()));
    // The released key comes back under a new token.
    EXPECT_EQ(t + 3, join("ONE", a.get()));
}

TEST_F(StreamRegistryTest, TokenZeroIsNeverHandedOutWhenTheCounterWraps)
{
    _registry.seedTokenCounter(65534);
    // The counter goes from 65534 to 65535. The next step would wrap to 0, which is skipped, so
    // "B" gets 1.
    EXPECT_EQ(65535, _registry.getOrCreateStreamToken("A").first);
    EXPECT_EQ(1, _registry.getOrCreateStreamToken("B").first);
    EXPECT_FALSE(_registry.isTokenUsed(0));
}

TEST_F(StreamRegistryTest, ExhaustedTokensGiveNoTokenInsteadOfSearchingForever)
{
    // 65535 is the number of nonzero 16-bit values, so this loop uses up every token. The second
    // member of the result is true for a newly created key.
    for (unsigned i = 0; i < 65535; ++i)
        ASSERT_TRUE(_registry.getOrCreateStreamToken("K" + std::to_string(i)).second);
    const std::pair<uint16_t, bool> full = _registry.getOrCreateStreamToken("ONE-TOO-MANY");
    EXPECT_EQ(StreamRegistry::kNoToken, full.first);
    EXPECT_FALSE(full.second);
    RefPtr<RecordingLink> a = client(1);
    EXPECT_EQ(StreamRegistry::kNoToken, join("ONE-TOO-MANY", a.get()));
    // A join that got no token must leave no trace at the link, or its later close would try to
    // give back something it never held.
    EXPECT_TRUE(a->getClientTokens().empty());
    // A known key still answers its token.
    EXPECT_NE(StreamRegistry::kNoToken, _registry.getOrCreateStreamToken("K7").first);
}

TEST_F(StreamRegistryTest, ClientRegisteringTwiceIsListedOnceAndHoldsTheToken)
{
    RefPtr<RecordingLink> a = client(1);
    const uint16_t token = join("ALPHA", a.get());
    // Only the link forgets the token here; the route still lists the link. Joining again has to
    // restore the token at the link without adding a second entry to the route.
    a->removeClientToken(token);
    EXPECT_EQ(token, join("ALPHA", a.get()));
    EXPECT_EQ(1u, _registry.findRoute(token)->clients.size());
    EXPECT_EQ(std::set<uint16_t>{token}, a->getClientTokens());
}

TEST_F(StreamRegistryTest, MulticastAddressingComesFromTheFirstCompleteRegistration)
{
    RefPtr<RecordingLink> a = client(1);
    RefPtr<RecordingLink> b = client(2);
    RefPtr<RecordingLink> c = client(3);
    // Without a transmit address and port the registration is incomplete and does not settle the
    // addressing. The second link supplies all four values, and the third comes too late to change
    // them.
    const uint16_t token = join("M", a.get(), "239.1.1.1", 5000, "", 0);
    EXPECT_FALSE(_registry.findRoute(token)->hasMulticastAddressing());
    join("M", b.get(), "239.1.1.1", 5000, "239.1.1.2", 5002);
    join("M", c.get(), "239.9.9.9", 6000, "239.9.9.8", 6002);
    const StreamRoute& route = *_registry.findRoute(token);
    EXPECT_EQ("239.1.1.1", route.multicastRxAddress);
    EXPECT_EQ(5000, route.multicastRxPort);
    EXPECT_EQ("239.1.1.2", route.multicastTxAddress);
    EXPECT_EQ(5002, route.multicastTxPort);
}

TEST_F(StreamRegistryTest, LastClientLeavingErasesTheRouteAndReleasesTheToken)
{
    RefPtr<RecordingLink> a = client(1);
    RefPtr<RecordingLink> b = client(2);
    const uint16_t token = join("ALPHA", a.get());
    join("ALPHA", b.get());
    // The route survives as long as one participant remains, and the entry that goes must be that
    // of the leaving link, not simply the first or last.
    _registry.removeConnectionStreamToken(a.get(), token);
    ASSERT_NE(nullptr, _registry.findRoute(token));
    EXPECT_EQ(1u, _registry.findRoute(token)->clients.size());
    EXPECT_EQ(b.get(), _registry.findRoute(token)->clients[0].get());

    _registry.removeConnectionStreamToken(b.get(), token);
    EXPECT_EQ(nullptr, _registry.findRoute(token));
    EXPECT_FALSE(_registry.isTokenUsed(token));
    EXPECT_EQ(StreamRegistry::kNoToken, _registry.findToken("ALPHA"));
    // Every linked peer is told once nothing is left.
    EXPECT_EQ(std::vector<int>{1}, _hooks.scopes);
    // The route's references are given back.
    EXPECT_EQ(1, a->getRefCount());
    EXPECT_EQ(1, b->getRefCount());
}

TEST_F(StreamRegistryTest, LinkHoldingNearlyEveryTokenGivesThemAllBackOnClose)
{
    // Giving back one token must not look at the other streams: with a scan
    // per token this close is quadratic and stalls the queue for minutes.
    constexpr unsigned kStreams = 65000;
    RefPtr<RecordingLink> a = client(1);
    for (unsigned i = 0; i < kStreams; ++i)
        ASSERT_NE(StreamRegistry::kNoToken, join("K" + std::to_string(i), a.get()));
    ASSERT_EQ(kStreams, _registry.tokenCount());

    // Each round takes the token off the link's own set, so the next call yields a different one
    // until kNoToken ends the loop. Without that step the same token could come back forever.
    for (uint16_t token = a->getFirstClientToken(); token != StreamRegistry::kNoToken; token = a->getFirstClientToken())
    {
        a->removeClientToken(token);
        _registry.removeConnectionStreamToken(a.get(), token);
    }
    EXPECT_EQ(0u, _registry.tokenCount());
    EXPECT_EQ(0u, _registry.routeCount());
    EXPECT_EQ(StreamRegistry::kNoToken, _registry.findToken("K0"));
    EXPECT_EQ(StreamRegistry::kNoToken, _registry.findToken("K64999"));
    EXPECT_EQ(1, a->getRefCount());
    // Keys and tokens stayed paired: a released key comes back afresh.
    EXPECT_NE(StreamRegistry::kNoToken, join("K0", a.get()));
    EXPECT_EQ(1u, _registry.tokenCount());
}

TEST_F(StreamRegistryTest, ReflectorStillInUseKeepsTheTokenButNotTheRoute)
{
    _hooks.reflectorKeepsToken = true;
    RefPtr<RecordingLink> a = client(1);
    const uint16_t token = join("ALPHA", a.get());
    _registry.removeConnectionStreamToken(a.get(), token);
    EXPECT_EQ(nullptr, _registry.findRoute(token));
    EXPECT_TRUE(_registry.isTokenUsed(token));
    // The route was erased but the key kept its token, so a later join builds a new route under
    // the same number.
    EXPECT_EQ(token, join("ALPHA", a.get()));
}

TEST_F(StreamRegistryTest, StaticRouteKeepsItsTokenWhenItsLastClientLeaves)
{
    // A static route is created without a link, so it starts with no participants and its
    // existence does not depend on having any.
    const uint16_t token = _registry.addStreamParticipant("STATIC", true, nullptr, "", 0, "", 0, 0, "eth0", {}, 0);
    RefPtr<RecordingLink> a = client(1);
    EXPECT_EQ(token, join("STATIC", a.get()));
    _registry.removeConnectionStreamToken(a.get(), token);
    ASSERT_NE(nullptr, _registry.findRoute(token));
    EXPECT_TRUE(_registry.findRoute(token)->isStatic);
    EXPECT_TRUE(_registry.isTokenUsed(token));
    // Since the route stays, peers are not told to unsubscribe.
    EXPECT_TRUE(_hooks.scopes.empty());
}

TEST_F(StreamRegistryTest, RemovingAnUnknownTokenOrANonMemberChangesNothing)
{
    RefPtr<RecordingLink> a = client(1);
    RefPtr<RecordingLink> stranger = client(9);
    const uint16_t token = join("ALPHA", a.get());
    // Only one token is in use, so this one belongs to no stream. The next call has a valid token
    // but a link that is not in its route; both must be ignored and leave the real member in
    // place.
    _registry.removeConnectionStreamToken(a.get(), static_cast<uint16_t>(token + 100));
    _registry.removeConnectionStreamToken(stranger.get(), token);
    ASSERT_NE(nullptr, _registry.findRoute(token));
    EXPECT_EQ(1u, _registry.findRoute(token)->clients.size());
    EXPECT_TRUE(_registry.findRoute(token)->hasParticipant(1));
    EXPECT_FALSE(_registry.findRoute(token)->hasParticipant(9));
}

TEST_F(StreamRegistryTest, PeerSubscribingTwiceKeepsItsFirstEntry)
{
    // The connection type puts the link among the route's peers instead of its clients.
    RefPtr<RecordingLink> peer = RefPtr<RecordingLink>::adopt(new RecordingLink(5, &_owner, ctPeerInbound));
    const uint16_t token = _registry.addStreamParticipant("P", false, peer.get(), "", 0, "", 0, 77, "", {}, 0);
    _registry.addStreamParticipant("P", false, peer.get(), "", 0, "", 0, 88, "", {}, 0);
    const StreamRoute& route = *_registry.findRoute(token);
    ASSERT_EQ(1u, route.peers.size());
    // The second subscription brought 88, but the entry made with 77 stands, so a repeated
    // subscription does not update the peer's token.
    EXPECT_EQ(77, route.peers[0].peerToken);
    EXPECT_TRUE(route.clients.empty());
    // A peer's subscription is not one of its client tokens.
    EXPECT_TRUE(peer->getClientTokens().empty());
}

TEST_F(StreamRegistryTest, RemainingDemandDecidesWhichPeersAreToldToUnsubscribe)
{
    constexpr DomainId kOwn = 1;
    struct PeerSpec
    {
        DomainId domain;
        bool leaf;
    };
    struct Case
    {
        const char* name;
        bool otherClient;
        std::vector<PeerSpec> peers;
        int scope; // 0: nobody is told
    };
    // The scope depends on who is left after the client leaves. Nobody gives 1, own-domain peers
    // alone give 2, and peers that all share one remote domain give 3. Peers from two domains, a
    // leaf peer or another client keep the demand up, so no hook call is made. For example,
    // domains 7 and 7 give 3, while 7 and 8 give nothing.
    const Case cases[] = {
        {"nothing left", false, {}, 1},
        {"only own-domain peers", false, {{kOwn, false}, {kOwn, false}}, 2},
        {"one remote domain", false, {{7, false}, {7, false}}, 3},
        {"two remote domains", false, {{7, false}, {8, false}}, 0},
        {"own and remote", false, {{kOwn, false}, {7, false}}, 0},
        {"a leaf peer", false, {{7, true}}, 0},
        {"a client", true, {}, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Fresh hooks and a fresh registry for each case, so the recorded scopes come from this
        // case's single departure alone.
        RecordingHooks hooks;
        StreamRegistry registry(hooks);
        registry.setOwnDomain(kOwn);
        RefPtr<RecordingLink> leaving = client(1);
        RefPtr<RecordingLink> staying = client(2);
        const uint16_t token = registry.addStreamParticipant("S", false, leaving.get(), "", 0, "", 0, 0, "", {}, 0);
        if (c.otherClient)
            registry.addStreamParticipant("S", false, staying.get(), "", 0, "", 0, 0, "", {}, 0);
        std::vector<RefPtr<RecordingLink>> peers;
        for (const PeerSpec& spec : c.peers)
        {
            // The ids run from 10 upwards by the number of peers made so far, which keeps them
            // distinct from each other and from the clients 1 and 2.
            peers.push_back(
                RefPtr<RecordingLink>::adopt(new RecordingLink(10 + peers.size(), &_owner, ctPeerOutbound)));
            peers.back()->farEndDomain = spec.domain;
            peers.back()->meshLeaf = spec.leaf;
            registry.addStreamParticipant("S", false, peers.back().get(), "", 0, "", 0, 5, "", {}, 0);
        }
        registry.removeConnectionStreamToken(leaving.get(), token);
        EXPECT_EQ(c.scope == 0 ? std::vector<int>{} : std::vector<int>{c.scope}, hooks.scopes);
        // The route stays while anybody is left in it.
        EXPECT_EQ(c.otherClient || !c.peers.empty(), registry.findRoute(token) != nullptr);
    }
}

} // namespace
