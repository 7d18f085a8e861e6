// A loop-detection check crosses a real link between two daemons and stops
// at the one whose id its path already holds.

#include "PeerRoundtripMesh.h"

namespace
{

using namespace PeerRoundtripMesh;

TEST_F(PeerPair, ACheckCrossesTheMeshAndStopsWhereItFindsItsOwnId)
{
    pair("LOOP-A", "LOOP-B");
    start(*a);
    start(*b);
    std::unique_ptr<RelayClient> onA = client(*a);
    std::unique_ptr<RelayClient> onB = client(*b);
    const uint16_t tokenA = registered(*onA, "loop-talk", 0xA1);
    const uint16_t tokenB = registered(*onB, "loop-talk", 0xB1);
    ASSERT_TRUE(waitForFlow(*onA, tokenA, *onB)) << "A and B never linked";

    // A third server, played by the test, links to A and hands it a check
    // that B has already seen.
    RelayClient x(a->port, TestCerts::pki().leaf, TestCerts::pki().root.certificate.get(), RelayClients::Carriage::tls);
    ASSERT_TRUE(x.connected());
    const nlohmann::json hello = x.request(12, 13, 3,
                                           {{"id", "E2E-LOOP-X-" + std::to_string(::getpid())},
                                            {"name", "x"},
                                            {"domainName", ""},
                                            {"capabilities", nlohmann::json::array({"peerRt"})}});
    ASSERT_TRUE(hello.is_object());
    ASSERT_EQ("OK", hello.value("result", std::string()));
    const nlohmann::json path = nlohmann::json::array({{{"i", b->id}, {"c", 77}, {"p", "SOMEONE"}, {"ts", 88}},
                                                       {{"i", "E2E-LOOP-X"}, {"c", 5}, {"p", a->id}, {"ts", 99}}});
    ASSERT_TRUE(x.send(WireBytes::wireFrame(23, 0, DaemonProcess::jsonPayload({{"path", path}}))));

    EXPECT_TRUE(waitForLines(outB.path(),
                             {"onPeerLoopDetectionCheck path contains my id on connection ",
                              ".  the message was sent via connection 77 to peer SOMEONE at 88"},
                             1))
        << fileText(outB.path());
    // Not back to the link it came on.
    Frame back;
    EXPECT_FALSE(x.receive(23, back, RelayClients::kQuietMs));
    // A found loop drops nothing: the mesh still carries the stream.
    ASSERT_TRUE(waitForFlow(*onB, tokenB, *onA)) << "the mesh stopped carrying";
}

} // namespace
