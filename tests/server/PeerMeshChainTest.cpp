// Two mesh leaves linked through a core, over each transport a peer link may
// use, every far end requiring a client certificate: stream messages of a
// client on one leaf reach the other leaf's client once, carrying its own
// token; a restarted leaf receives again, and so do both leaves when the
// core they dial is restarted.

#include "server/PeerMeshFixture.h"

namespace
{

class PeerMeshChain : public PeerMesh, public ::testing::WithParamInterface<MeshTransport>
{
  protected:
    // A peer link presents a certificate wherever one is checked: the
    // websocket port asks for one as the TLS port does (verifyPeers).
    nlohmann::json certifying(const MeshNode& n) const
    {
        nlohmann::json extra = listening(n);
        extra["websocket"]["requireClientCertificate"] = true;
        return extra;
    }
};

TEST_P(PeerMeshChain, LeavesExchangeStreamMessagesThroughACore)
{
    const MeshTransport transport = GetParam();
    _nodes.reserve(3);
    MeshNode& a = node("LEAF-A", true);
    MeshNode& b = node("CORE", false);
    MeshNode& c = node("LEAF-C", true);
    writePeeringOver(a, {{&b, transport}});
    writePeeringOver(c, {{&b, transport}});
    start(b, certifying(b));
    start(a, certifying(a));
    start(c, certifying(c));

    std::unique_ptr<RelayClient> onA = client(a);
    std::unique_ptr<RelayClient> onC = client(c);
    const uint16_t tokenA = registered(*onA, "mesh-talk", 0xA1);
    const uint16_t tokenC = registered(*onC, "MESH-TALK", 0xC1);
    ASSERT_NE(tokenA, 0);
    ASSERT_NE(tokenC, 0);

    ASSERT_TRUE(waitForFlow(*onA, tokenA, *onC)) << "A to C never flowed";
    ASSERT_TRUE(waitForFlow(*onC, tokenC, *onA)) << "C to A never flowed";
    exchange(*onA, tokenA, *onC, tokenC, 5);
    // Once each: nothing more is on its way.
    EXPECT_TRUE(noMoreMessages(*onC));
    EXPECT_TRUE(noMoreMessages(*onA));

    // C goes; A and B carry on; a restarted C receives again.
    ASSERT_TRUE(DaemonProcess::stop(c.pid));
    c.pid = -1;
    start(c, certifying(c));
    std::unique_ptr<RelayClient> again = client(c);
    const uint16_t tokenAgain = registered(*again, "mesh-talk", 0xC2);
    ASSERT_NE(tokenAgain, 0);
    ASSERT_TRUE(waitForFlow(*onA, tokenA, *again)) << "a restarted C never received";
    exchange(*onA, tokenA, *again, tokenAgain, 2);

    // The core goes: each leaf dials the same link again, and asks the new
    // core for its streams once more.
    ASSERT_TRUE(DaemonProcess::stop(b.pid));
    b.pid = -1;
    start(b, certifying(b));
    ASSERT_TRUE(waitForFlow(*onA, tokenA, *again)) << "A to C never flowed through a restarted core";
    ASSERT_TRUE(waitForFlow(*again, tokenAgain, *onA)) << "C to A never flowed through a restarted core";
    exchange(*onA, tokenA, *again, tokenAgain, 2);
}

INSTANTIATE_TEST_SUITE_P(Transports, PeerMeshChain,
                         ::testing::Values(MeshTransport::tls, MeshTransport::webSocket, MeshTransport::quic),
                         TransportName());

} // namespace
