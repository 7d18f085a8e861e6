// A threshold that drops the peer, over each transport a peer link may use:
// the fatal line for every link, the link dropped and linked again, the
// server going on.

#include "PeerRoundtripMesh.h"

namespace
{

using namespace PeerRoundtripMesh;

class PeerPairOver : public PeerPair, public ::testing::WithParamInterface<MeshTransport>
{
};

TEST_P(PeerPairOver, ADroppedPeerLinksAgainAndIsDroppedAgain)
{
    pair("RT-DROP", "RT-KEEP", GetParam());
    // Every round trip is too slow for A: it drops B, whom the mesh links
    // again, so the line comes once per link.
    nlohmann::json settingsA = timing(99);
    settingsA.update(listening(*a));
    start(*a, settingsA);
    start(*b, listening(*b));

    EXPECT_TRUE(waitForLines(outA.path(), {b->id + " : rtMs of ", " drop & fatal level report"}, 2))
        << fileText(outA.path());
    // The fatal line ends nothing: A still serves clients.
    std::unique_ptr<RelayClient> onA = client(*a);
    EXPECT_NE(0, registered(*onA, "still-here", 0xA1));
}

INSTANTIATE_TEST_SUITE_P(Transports, PeerPairOver,
                         ::testing::Values(MeshTransport::tls, MeshTransport::webSocket, MeshTransport::quic),
                         TransportName());

} // namespace
