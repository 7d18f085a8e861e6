// The peering file is followed while the daemon runs.

#include "server/PeerMeshFixture.h"

namespace
{

TEST_F(PeerMesh, ARewrittenPeeringFileBringsAPeerUpAndAnEmptyListDropsIt)
{
    _nodes.reserve(2);
    MeshNode& a = node("LEAF-A", true);
    MeshNode& b = node("CORE", false);
    start(a);
    start(b);
    std::unique_ptr<RelayClient> onA = client(a);
    std::unique_ptr<RelayClient> onB = client(b);
    const uint16_t tokenA = registered(*onA, "reload", 1);
    const uint16_t tokenB = registered(*onB, "reload", 2);
    ASSERT_TRUE(onA->send(streamMessage(0, tokenA, "before")));
    EXPECT_TRUE(onB->quiet()) << "no peering yet";

    writePeering(a, {&b});
    ASSERT_TRUE(waitForFlow(*onA, tokenA, *onB));

    writePeering(a, {});
    // The link goes once the empty list is applied; bounded wait for silence.
    bool silent = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kMeshWaitMs);
    while (!silent && std::chrono::steady_clock::now() < deadline)
    {
        ASSERT_TRUE(onA->send(streamMessage(0, tokenA, "probe")));
        silent = onB->quiet() && onB->quiet();
    }
    EXPECT_TRUE(silent);
    (void)tokenB;
}

} // namespace
