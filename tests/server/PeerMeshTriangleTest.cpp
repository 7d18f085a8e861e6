// Three cores that all dial each other, over each transport a peer link may
// use and over a mix of them: one link per pair, and each message reaches
// every remote client exactly once.

#include "server/PeerMeshFixture.h"

namespace
{

class ThreeCores : public PeerMesh
{
  protected:
    // Three daemons relaying each other's streams on their threads: run in
    // the ThreadSanitizer tree too, whose daemon is built for scenarios.
    bool daemonBuilt() const override { return DaemonProcess::builtForScenarios(); }

    // Clients on a, b and c on one stream: once the mesh carries it, each
    // message of each client reaches the two others once, byte for byte but
    // for the token, and never comes back.
    void expectEachMessageOncePerRemoteClient(MeshNode& a, MeshNode& b, MeshNode& c)
    {
        std::unique_ptr<RelayClient> clients[] = {client(a), client(b), client(c)};
        uint16_t tokens[3];
        for (int i = 0; i < 3; ++i)
        {
            tokens[i] = registered(*clients[i], "tri", static_cast<uint16_t>(i + 1));
            ASSERT_NE(0, tokens[i]) << i;
        }
        // Every client receives the probes of every other sender, and a
        // probe of one flow still queued at a client must not pass for
        // another: a pair whose link is not up yet would seem to carry.
        for (int from = 0; from < 3; ++from)
        {
            for (int to = 0; to < 3; ++to)
            {
                if (to == from)
                    continue;
                const std::string probe = "probe " + std::to_string(from) + " to " + std::to_string(to);
                ASSERT_TRUE(waitForFlow(*clients[from], tokens[from], *clients[to], probe)) << from << " -> " << to;
            }
        }
        for (int i = 0; i < 3; ++i)
            ASSERT_TRUE(noMoreMessages(*clients[i])) << i;

        for (int from = 0; from < 3; ++from)
        {
            const Bytes message =
                streamMessage(0x100 + from, tokens[from], "tri-" + std::to_string(from) + std::string("\0\xff", 2));
            ASSERT_TRUE(clients[from]->send(message));
            for (int to = 0; to < 3; ++to)
            {
                if (to == from)
                    continue;
                Frame got;
                ASSERT_TRUE(receiveMessage(*clients[to], got)) << from << " -> " << to;
                EXPECT_EQ(withToken(message, tokens[to]), got.wire) << from << " -> " << to;
            }
        }
        for (int i = 0; i < 3; ++i)
            EXPECT_TRUE(noMoreMessages(*clients[i])) << i << ": a copy came twice, or a message came back";
    }
};

class PeerMeshTriangle : public ThreeCores, public ::testing::WithParamInterface<MeshTransport>
{
};

TEST_P(PeerMeshTriangle, ATriangleOfCoresDeliversEachMessageOncePerRemoteClient)
{
    const MeshTransport t = GetParam();
    _nodes.reserve(3);
    MeshNode& a = node("A", false);
    MeshNode& b = node("B", false);
    MeshNode& c = node("C", false);
    // Every pair is configured on both sides: the hello exchange keeps one
    // link per pair.
    writePeeringOver(a, {{&b, t}, {&c, t}});
    writePeeringOver(b, {{&a, t}, {&c, t}});
    writePeeringOver(c, {{&a, t}, {&b, t}});
    start(a, listening(a));
    start(b, listening(b));
    start(c, listening(c));
    expectEachMessageOncePerRemoteClient(a, b, c);
}

INSTANTIATE_TEST_SUITE_P(Transports, PeerMeshTriangle,
                         ::testing::Values(MeshTransport::tls, MeshTransport::webSocket, MeshTransport::quic,
                                           MeshTransport::webSocketOnTlsPort),
                         TransportName());

// A over TLS to B, C over QUIC to A although C runs no QUIC listener, C over
// the websocket transport to B.
TEST_F(ThreeCores, AMeshOfMixedTransportsDeliversEachMessageOncePerRemoteClient)
{
    _nodes.reserve(3);
    MeshNode& a = node("MIX-A", false);
    MeshNode& b = node("MIX-B", false);
    MeshNode& c = node("MIX-C", false);
    writePeeringOver(a, {{&b, MeshTransport::tls}});
    writePeeringOver(c, {{&a, MeshTransport::quic}, {&b, MeshTransport::webSocket}});
    start(a, listening(a, false, true));
    start(b, listening(b, true, false));
    start(c, listening(c, true, false));
    expectEachMessageOncePerRemoteClient(a, b, c);
}

} // namespace
