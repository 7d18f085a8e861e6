// A threshold that drops the peer: the fatal line for every link, the
// link dropped and linked again, the server going on.

#include "PeerRoundtripMesh.h"

namespace
{

using namespace PeerRoundtripMesh;

TEST_F(PeerPair, ADroppedPeerLinksAgainAndIsDroppedAgain)
{
    pair("RT-DROP", "RT-KEEP");
    // Every round trip is too slow for A: it drops B, whom the mesh links
    // again, so the line comes once per link.
    start(*a, timing(99));
    start(*b);

    EXPECT_TRUE(waitForLines(outA.path(), {b->id + " : rtMs of ", " drop & fatal level report"}, 2))
        << fileText(outA.path());
    // The fatal line ends nothing: A still serves clients.
    std::unique_ptr<RelayClient> onA = client(*a);
    EXPECT_NE(0, registered(*onA, "still-here", 0xA1));
}

} // namespace
