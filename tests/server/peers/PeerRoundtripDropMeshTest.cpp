// A threshold that drops the peer: the fatal line for every link, the
// link dropped and linked again, the server going on.

#include "PeerRoundtripMesh.h"

namespace
{

using namespace PeerRoundtripMesh;

TEST_F(PeerMesh, ADroppedPeerLinksAgainAndIsDroppedAgain)
{
    _nodes.reserve(2);
    MeshNode& a = node("RT-DROP", false);
    MeshNode& b = node("RT-KEEP", false);
    TestCerts::TempFile outA("");
    a.outputPath = outA.path();
    writePeering(a, {&b});
    writePeering(b, {&a});
    // Every round trip is too slow for A: it drops B, whom the mesh links
    // again, so the line comes once per link.
    start(a, timing(99));
    start(b);

    EXPECT_TRUE(waitForLines(outA.path(), {b.id + " : rtMs of ", " drop & fatal level report"}, 2))
        << fileText(outA.path());
    // The fatal line ends nothing: A still serves clients.
    std::unique_ptr<RelayClient> onA = client(a);
    EXPECT_NE(0, registered(*onA, "still-here", 0xA1));
}

} // namespace
