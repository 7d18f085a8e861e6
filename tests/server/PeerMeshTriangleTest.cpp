// Three cores that all dial each other: one link per pair, and each message
// reaches every remote client exactly once.

#include "server/PeerMeshFixture.h"

namespace
{

TEST_F(PeerMesh, ATriangleOfCoresDeliversEachMessageOncePerRemoteClient)
{
    _nodes.reserve(3);
    MeshNode& a = node("A", false);
    MeshNode& b = node("B", false);
    MeshNode& c = node("C", false);
    // Every pair is configured on both sides: the hello exchange keeps one
    // link per pair.
    writePeering(a, {&b, &c});
    writePeering(b, {&a, &c});
    writePeering(c, {&a, &b});
    start(a);
    start(b);
    start(c);

    std::unique_ptr<RelayClient> onA = client(a);
    std::unique_ptr<RelayClient> onB = client(b);
    std::unique_ptr<RelayClient> onC = client(c);
    const uint16_t tokenA = registered(*onA, "tri", 1);
    const uint16_t tokenB = registered(*onB, "tri", 2);
    const uint16_t tokenC = registered(*onC, "tri", 3);
    ASSERT_TRUE(waitForFlow(*onA, tokenA, *onB));
    ASSERT_TRUE(waitForFlow(*onA, tokenA, *onC));
    ASSERT_TRUE(noMoreMessages(*onB));
    ASSERT_TRUE(noMoreMessages(*onC));

    for (int i = 0; i < 3; ++i)
    {
        const Bytes fromA = streamMessage(0x100 + i, tokenA, "tri-" + std::to_string(i));
        ASSERT_TRUE(onA->send(fromA));
        Frame got;
        ASSERT_TRUE(receiveMessage(*onB, got)) << i;
        EXPECT_EQ(withToken(fromA, tokenB), got.wire);
        ASSERT_TRUE(receiveMessage(*onC, got)) << i;
        EXPECT_EQ(withToken(fromA, tokenC), got.wire);
    }
    EXPECT_TRUE(noMoreMessages(*onB)) << "a copy came twice";
    EXPECT_TRUE(noMoreMessages(*onC)) << "a copy came twice";
    EXPECT_TRUE(noMoreMessages(*onA)) << "a message came back";
}

} // namespace
