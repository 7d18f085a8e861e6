// A peer's entries in the routes: those of a far end's earlier link give way
// to its new link, and a subscription message stops taking keys once the
// token space is used up.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "server/peers/PeerMeshHarness.h"
#include "server/streams/StreamRegistry.h"

namespace
{

struct Registry : PeerMeshHarness
{
    Registry()
    {
        prepare();
        client = RefPtr<PeerTestLink>::adopt(new PeerTestLink(links.nextId(), &owner, ctClient, ""));
        client->start();
        links.insert(RefPtr<IConnection>(client.get()));
    }
    StreamRegistry& registry() { return streams.registry(); }
    void subscribe(IConnection& link, const std::vector<std::string>& keys, uint16_t firstToken)
    {
        nlohmann::json groups = nlohmann::json::array();
        for (const std::string& key : keys)
            groups.push_back({{"key", key}, {"token", firstToken++}});
        peers->onPeerSubscriptionRequest(link.getId(), *message({{"groups", groups}}));
    }
    // The far-end ids of the route's peer entries, in order.
    std::vector<std::string> peersOf(const std::string& key)
    {
        std::vector<std::string> ids;
        const StreamRoute* route = registry().findRoute(registry().findToken(key));
        if (route != nullptr)
        {
            for (const PeerRouteEntry& entry : route->peers)
                ids.push_back(name(*entry.link));
        }
        return ids;
    }
    static std::string name(IConnection& link) { return link.getFarEndId() + "#" + std::to_string(link.getId()); }
    RefPtr<PeerTestLink> client;
};

TEST(PeerRouteEntries, AFarEndsNewLinkReplacesTheEntriesOfItsOldOne)
{
    enum class Arrival
    {
        hello,         // the new link's hello is accepted
        newKey,        // the new link, before any hello, subscribes a stream nobody has
        subscribedKey, // ... a stream the old link has subscribed
    };
    struct Case
    {
        const char* name;
        Arrival arrival;
    };
    const Case cases[] = {
        {"hello", Arrival::hello},
        {"subscription of a new stream", Arrival::newKey},
        {"subscription of a subscribed stream", Arrival::subscribedKey},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        Registry mesh;
        mesh.registry().addStreamParticipant("SHARED", false, mesh.client.get(), "", 0, "", 0, 0, "", {}, 0);
        RefPtr<PeerTestLink> old = mesh.acceptInbound("P");
        RefPtr<PeerTestLink> other = mesh.acceptInbound("Q");
        mesh.subscribe(*old, {"SHARED", "ONLY-OLD", "BOTH"}, 100);
        mesh.subscribe(*other, {"SHARED", "BOTH"}, 200);
        ASSERT_EQ(2u, mesh.registry().peerEntries().size());
        const uint16_t onlyOld = mesh.registry().findToken("ONLY-OLD");
        const int oldReferences = old->getRefCount();

        RefPtr<PeerTestLink> replacement = mesh.acceptInbound("P");
        if (c.arrival == Arrival::hello)
            mesh.peers->onPeerHello(replacement->getId(), 5, "P", "name", "example",
                                    mesh.streams.domains().getOwnDomain());
        else
            mesh.subscribe(*replacement, {c.arrival == Arrival::newKey ? "FRESH" : "SHARED"}, 300);

        // The old link is in no route any more; the other far end keeps its
        // entries, and a stream only the old link wanted is gone.
        EXPECT_EQ(0u, mesh.registry().peerEntries().count(old.get()));
        EXPECT_EQ(oldReferences - 3, old->getRefCount()) << "each route gave its reference back";
        EXPECT_EQ(std::vector<std::string>{mesh.name(*other)}, mesh.peersOf("BOTH"));
        EXPECT_EQ(nullptr, mesh.registry().findRoute(onlyOld));
        EXPECT_FALSE(mesh.registry().isTokenUsed(onlyOld));
        std::vector<std::string> shared{mesh.name(*other)};
        if (c.arrival == Arrival::subscribedKey)
            shared.push_back(mesh.name(*replacement));
        EXPECT_EQ(shared, mesh.peersOf("SHARED"));
        if (c.arrival == Arrival::newKey)
        {
            EXPECT_EQ(std::vector<std::string>{mesh.name(*replacement)}, mesh.peersOf("FRESH"));
        }

        // The index follows the routes: what is left of it is what they hold.
        size_t indexed = 0;
        for (const auto& entries : mesh.registry().peerEntries())
        {
            for (uint16_t token : entries.second)
            {
                ASSERT_NE(nullptr, mesh.registry().findRoute(token));
                EXPECT_TRUE(mesh.registry().findRoute(token)->hasParticipant(entries.first->getId()));
                ++indexed;
            }
        }
        size_t listed = 0;
        for (const auto& route : mesh.registry().routes())
            listed += route.second.peers.size();
        EXPECT_EQ(listed, indexed);
    }
}

TEST(PeerRouteEntries, NoTokenLeftEndsTheSubscriptionMessage)
{
    Registry mesh;
    RefPtr<PeerTestLink> peer = mesh.linkInbound("P");
    mesh.subscribe(*peer, {"KNOWN"}, 1);
    // Every other token is taken.
    for (unsigned i = 0; mesh.registry().tokenCount() < 65535; ++i)
        ASSERT_TRUE(mesh.registry().getOrCreateStreamToken("TAKEN-" + std::to_string(i)).second);
    RefPtr<PeerTestLink> second = mesh.linkInbound("Q");

    // A key the registry knows is still taken before the first new one;
    // nothing after that is read, not even a known key.
    std::vector<std::string> keys{"KNOWN", "NEW-0"};
    for (int i = 1; i < 1000; ++i)
        keys.push_back("NEW-" + std::to_string(i));
    keys.insert(keys.begin() + 500, "TAKEN-7");
    mesh.subscribe(*second, keys, 10);

    EXPECT_EQ(std::set<std::string>{"KNOWN"}, second->getPeerTokens());
    EXPECT_EQ(2u, mesh.registry().findRoute(mesh.registry().findToken("KNOWN"))->peers.size());
    EXPECT_EQ(nullptr, mesh.registry().findRoute(mesh.registry().findToken("TAKEN-7")));
    EXPECT_EQ(StreamRegistry::kNoToken, mesh.registry().findToken("NEW-999"));
    EXPECT_EQ(65535u, mesh.registry().tokenCount());

    // Once a token is given back the next message takes a new key again.
    mesh.registry().releaseStreamToken(mesh.registry().findToken("TAKEN-3"));
    mesh.subscribe(*second, {"NEW-0"}, 2000);
    EXPECT_NE(StreamRegistry::kNoToken, mesh.registry().findToken("NEW-0"));
    EXPECT_EQ(1u, second->getPeerTokens().count("NEW-0"));
}

} // namespace
