// Two servers configured with each other, over each transport a peer link
// may use: one killed outright (no close goes out on its links) and started
// again on the same ports is linked again, and traffic flows both ways, well
// before a transport's own idle time-out could end the dead link. Each side
// is killed once, so the survivor's dead link is once the link it accepted
// and once the link it dialled.

#include <fstream>
#include <sstream>

#include "server/PeerMeshFixture.h"

namespace
{

constexpr int kRunningWaitMs = 60000;

class PeerMeshKill : public PeerMesh, public ::testing::WithParamInterface<MeshTransport>
{
  protected:
    // Started, and past its start: a stop signal that arrives while the
    // daemon still starts is not yet the daemon's to handle.
    void startRunning(MeshNode& n)
    {
        _outputs.emplace_back(new TestCerts::TempFile(""));
        n.outputPath = _outputs.back()->path();
        ASSERT_NO_FATAL_FAILURE(start(n, listening(n), 3));
        for (int waited = 0; waited < kRunningWaitMs; waited += kProbeEveryMs)
        {
            std::ifstream file(n.outputPath);
            std::ostringstream text;
            text << file.rdbuf();
            if (text.str().find("reached non-interactive running state") != std::string::npos)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(kProbeEveryMs));
        }
        FAIL() << n.id << " never came past its start\n" << DaemonProcess::outputTail(n.outputPath);
    }

    void killAndRestart(MeshNode& n)
    {
        DaemonProcess::kill(n.pid);
        n.pid = -1;
        ASSERT_NO_FATAL_FAILURE(startRunning(n));
    }

    // Clients of both nodes on one stream; flow both ways.
    void expectFlow(MeshNode& one, MeshNode& other, uint16_t clientToken, const char* when)
    {
        std::unique_ptr<RelayClient> onOne = client(one);
        std::unique_ptr<RelayClient> onOther = client(other);
        const uint16_t tokenOne = registered(*onOne, "kill-talk", clientToken);
        const uint16_t tokenOther = registered(*onOther, "kill-talk", clientToken + 1);
        ASSERT_NE(tokenOne, 0) << when;
        ASSERT_NE(tokenOther, 0) << when;
        ASSERT_TRUE(waitForFlow(*onOne, tokenOne, *onOther)) << when << ": " << one.id << " to " << other.id;
        ASSERT_TRUE(waitForFlow(*onOther, tokenOther, *onOne)) << when << ": " << other.id << " to " << one.id;
        exchange(*onOne, tokenOne, *onOther, tokenOther, 2);
    }

    std::vector<std::unique_ptr<TestCerts::TempFile>> _outputs;
};

TEST_P(PeerMeshKill, KilledPeerIsLinkedAgain)
{
    const MeshTransport transport = GetParam();
    _nodes.reserve(2);
    MeshNode& a = node("KILL-A", false);
    MeshNode& b = node("KILL-B", false);
    writePeeringOver(a, {{&b, transport}});
    writePeeringOver(b, {{&a, transport}});
    ASSERT_NO_FATAL_FAILURE(startRunning(a));
    ASSERT_NO_FATAL_FAILURE(startRunning(b));
    ASSERT_NO_FATAL_FAILURE(expectFlow(a, b, 0x10, "linked"));

    ASSERT_NO_FATAL_FAILURE(killAndRestart(b));
    ASSERT_NO_FATAL_FAILURE(expectFlow(a, b, 0x20, "B killed and restarted"));

    ASSERT_NO_FATAL_FAILURE(killAndRestart(a));
    ASSERT_NO_FATAL_FAILURE(expectFlow(a, b, 0x30, "A killed and restarted"));
}

INSTANTIATE_TEST_SUITE_P(Transports, PeerMeshKill,
                         ::testing::Values(MeshTransport::tls, MeshTransport::webSocket, MeshTransport::quic),
                         TransportName());

} // namespace
