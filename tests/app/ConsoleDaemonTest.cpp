// The console of the real daemon, driven through a pipe on its standard
// input as an operator would type: initial commands, stop and start, a
// client's link in the connections dump, and q.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "server/ConsoleDaemon.h"
#include "server/DaemonProcess.h"
#include "server/RelayClient.h"
#include "shared/FreePorts.h"
#include "shared/TestCertsHelpers.h"

using DaemonProcess::ConsoleDaemon;
using DaemonProcess::waitForListening;
using RelayClients::Frame;
using RelayClients::RelayClient;

namespace
{

class ConsoleOfTheDaemon : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (!DaemonProcess::built())
            GTEST_SKIP() << "corvaned is not built at " << DaemonProcess::binary();
        ::signal(SIGPIPE, SIG_IGN);
        _id = "console-test-" + std::to_string(::getpid());
        nlohmann::json configuration = _files.configuration(_id);
        configuration.update({{"ioPools", 1},
                              {"configurationCheckSignalName", ""},
                              {"limits",
                               {{"denyNewConnectionCpuThreshold", DaemonProcess::kNoCpuLimit},
                                {"warnAtCpuThreshold", DaemonProcess::kNoCpuLimit}}}});
        _configuration.reset(new TestCerts::TempFile(configuration.dump()));
        _output.reset(new TestCerts::TempFile(""));
        _port = FreePorts::freeTcpPort();
        ASSERT_GT(_port, 0);
    }

    std::unique_ptr<RelayClient> client() { return RelayClients::helloClient(_port); }

    static uint16_t registered(RelayClient& c, const std::string& streamId, uint16_t clientToken)
    {
        const nlohmann::json reply =
            c.request(1, 2, clientToken, {{"leafId", "leaf"}, {"streamId", streamId}, {"clientToken", clientToken}});
        if (!reply.is_object() || reply.value("result", std::string()) != "OK")
            return 0;
        return reply.value("serverToken", uint16_t(0));
    }

    std::string upperId() const
    {
        std::string id = _id;
        for (char& c : id)
            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        return id;
    }

    std::string _id;
    int _port = 0;
    RelayClients::RelayServerFiles _files;
    std::unique_ptr<TestCerts::TempFile> _configuration, _output;
};

TEST_F(ConsoleOfTheDaemon, InitialCommandsStopStartAClientInTheDumpsAndQuit)
{
    ConsoleDaemon daemon(_configuration->path(), _port, _output->path(), {"-ic:?", "-ic:-", "-ic:cfg"});
    ASSERT_TRUE(daemon.started());

    // The initial commands, each after its prompt, once the notice is out.
    const size_t notice =
        daemon.waitForOutput(std::string(81, '-') + "\nInitial commands will be executed in 2 seconds\n");
    ASSERT_NE(std::string::npos, notice) << daemon.output();
    const size_t help = daemon.waitForOutput("corvane> ?\n?.....................help\n", notice);
    ASSERT_NE(std::string::npos, help) << daemon.output();
    const size_t line = daemon.waitForOutput("corvane> -\n\n\n-0" + std::string(81, '-'), help);
    ASSERT_NE(std::string::npos, line) << daemon.output();
    const size_t cfg = daemon.waitForOutput(
        "id........................" + upperId() + "\nlistenPort................" + std::to_string(_port) + "\n", line);
    ASSERT_NE(std::string::npos, cfg) << daemon.output();
    ASSERT_TRUE(waitForListening(_port, true));

    // stop takes the listener down; start brings everything back.
    ASSERT_TRUE(daemon.type("stop"));
    ASSERT_TRUE(waitForListening(_port, false)) << daemon.output();
    ASSERT_TRUE(daemon.type("start"));
    ASSERT_TRUE(waitForListening(_port, true)) << daemon.output();

    std::unique_ptr<RelayClient> a = client();
    std::unique_ptr<RelayClient> b = client();
    ASSERT_TRUE(a->connected() && b->connected());
    const uint16_t token = registered(*a, "console-group", 7);
    ASSERT_NE(0, token) << daemon.output();
    ASSERT_EQ(token, registered(*b, "console-group", 8));
    const RelayClients::Bytes media = RelayClients::streamMessage(0x77, token, "after-restart");
    ASSERT_TRUE(a->send(media));
    Frame got;
    ASSERT_TRUE(b->receive(9, got)) << daemon.output();
    EXPECT_EQ(media, got.wire);

    const size_t beforeDumps = daemon.console().size();
    ASSERT_TRUE(daemon.type("o"));
    const size_t connections = daemon.waitForOutput("\n---Connections-----------------\n\n   id=", beforeDumps);
    ASSERT_NE(std::string::npos, connections) << daemon.output();
    const std::string tokenLine = "   client tokens:\n     " + std::to_string(token) + "\n";
    ASSERT_NE(std::string::npos, daemon.waitForOutput(tokenLine + "   peer tokens:\n", connections)) << daemon.output();
    const size_t secondClient = daemon.waitForOutput(tokenLine, daemon.console().find(tokenLine, connections) + 1);
    EXPECT_NE(std::string::npos, secondClient) << "both clients are listed\n" << daemon.output();

    // The statistics print despite a locale the machine does not have.
    ASSERT_TRUE(daemon.type("s"));
    ASSERT_NE(std::string::npos, daemon.waitForOutput("\tactive connections............2\n", connections))
        << daemon.output();
    ASSERT_TRUE(daemon.type("r"));
    ASSERT_NE(std::string::npos, daemon.waitForOutput("CONSOLE-GROUP=" + std::to_string(token) + "\n", connections))
        << daemon.output();

    ASSERT_TRUE(daemon.type("q"));
    EXPECT_EQ(0, daemon.waitForExit()) << daemon.output();
    const std::string output = daemon.output();
    EXPECT_NE(std::string::npos, output.find("D/main: stopped")) << output;
    EXPECT_EQ(std::string::npos, output.find("ERROR: killing process")) << output;
}

} // namespace
