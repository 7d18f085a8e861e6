// What a closed link costs "cvMainQ", and where a peer link's close moves the
// domain's traffic: through the server's own entry points, with links
// without transport in its link table.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/CorvaneTestAccess.h"
#include "server/RecordingLink.h"
#include "server/wire/MessageType.h"
#include "server/wire/WireFrame.h"

namespace
{

// A link that counts every look the server takes at what kind of link it is.
class WatchedLink : public RecordingLink
{
  public:
    using RecordingLink::RecordingLink;
    bool isPeer() override
    {
        ++looks;
        return RecordingLink::isPeer();
    }
    // Owned by "cvMainQ".
    int looks = 0;
};

// The stream keys of every subscription sent on the link.
std::vector<std::string> subscribedKeys(const RecordingLink& link)
{
    std::vector<std::string> keys;
    for (const std::vector<uint8_t>& frame : link.sent)
    {
        const uint16_t opcode = static_cast<uint16_t>((frame[2] << 8) | frame[3]);
        if (opcode != static_cast<uint16_t>(MessageType::peerStreamSubscribe))
            continue;
        const nlohmann::json body = nlohmann::json::parse(frame.begin() + ProtocolUtils::kFrameHeaderSize, frame.end());
        for (const nlohmann::json& group : body.at("groups"))
            keys.push_back(group.at("key").get<std::string>());
    }
    return keys;
}

class LinkClose : public ::testing::Test
{
  protected:
    LinkClose() : _server(configuration()) {}
    ~LinkClose() override { _server.stop(); }

    static ConfigurationObjects::CorvaneServer configuration()
    {
        ConfigurationObjects::CorvaneServer c = testServerConfiguration();
        // Peers whose far end names no domain are then of another domain.
        c.domainName = "example";
        // A busy machine must not refuse a hello by its CPU load.
        c.limits.denyNewConnectionCpuThreshold = 101;
        return c;
    }

    void onMainQueue(const std::function<void()>& task) { CorvaneTestAccess::runOnMainQueue(_server, "test", task); }

    RefPtr<WatchedLink> add(ConnectionType type)
    {
        LinkTable& links = CorvaneTestAccess::links(_server);
        RefPtr<WatchedLink> link = RefPtr<WatchedLink>::adopt(new WatchedLink(links.nextId(), &_server, type));
        onMainQueue([&]() { links.insert(RefPtr<IConnection>(link.get())); });
        return link;
    }

    bool inTable(const RefPtr<WatchedLink>& link)
    {
        bool found = false;
        onMainQueue([&]() { found = static_cast<bool>(CorvaneTestAccess::links(_server).find(link->getId())); });
        return found;
    }

    std::vector<std::string> keysSentTo(const RefPtr<WatchedLink>& link)
    {
        std::vector<std::string> keys;
        onMainQueue([&]() { keys = subscribedKeys(*link); });
        return keys;
    }

    Corvane _server;
};

// However many links are held, a client link's close looks at none of the
// others: no peer link changed, so nothing is chosen.
TEST_F(LinkClose, AClientLinksCloseLooksAtNoOtherLink)
{
    ASSERT_TRUE(_server.start());
    constexpr int kHeld = 50;
    std::vector<RefPtr<WatchedLink>> held;
    for (int i = 0; i < kHeld; ++i)
        held.push_back(add(ctClient));
    RefPtr<WatchedLink> closing = add(ctClient);

    _server.onConnectionClosed(closing->getId());

    int looks = 0;
    int stops = 0;
    onMainQueue(
        [&]()
        {
            for (const RefPtr<WatchedLink>& link : held)
                looks += link->looks;
            stops = closing->stops;
        });
    EXPECT_FALSE(inTable(closing));
    EXPECT_EQ(1, stops);
    EXPECT_EQ(0, looks);
}

// The peer link the domain's traffic flowed through closes: the next up peer
// link is sent the streams it lacks.
TEST_F(LinkClose, APeerLinksCloseMovesTheTrafficFlowToTheNextPeer)
{
    ASSERT_TRUE(_server.start());
    RefPtr<WatchedLink> client = add(ctClient);
    RegisterStreamRequest request;
    request.leafId = "leaf";
    request.streamId = "flow";
    ASSERT_TRUE(_server.onRegisterStream(client->getId(), 1, request, RequestTicket()));

    RefPtr<WatchedLink> first = add(ctPeerInbound);
    _server.onPeerHello(first->getId(), 5, "FIRST", "first", "", 0);
    ASSERT_TRUE(eventually([&]() { return keysSentTo(first) == std::vector<std::string>{"FLOW"}; }));

    // Up, but offered nothing yet: it linked while the first carried the flow.
    RefPtr<WatchedLink> next = add(ctPeerInbound);
    onMainQueue([&]() { next->setLinkUp(true); });
    ASSERT_TRUE(keysSentTo(next).empty());

    _server.onInboundPeerConnectionLost(first->getId());

    EXPECT_EQ(std::vector<std::string>{"FLOW"}, keysSentTo(next));
    EXPECT_FALSE(inTable(first));
}

} // namespace
