// The console of the real daemon, driven through a pipe on its standard
// input as an operator would type: initial commands, stop and start, a
// client's link in the connections dump, and q.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "server/DaemonProcess.h"
#include "server/RelayClient.h"
#include "shared/FreePorts.h"
#include "shared/TestCertsHelpers.h"
#include "shared/Utils.h"

using RelayClients::Frame;
using RelayClients::RelayClient;

namespace
{

// Generous: the daemon runs under the sanitizers beside other tests.
constexpr int64_t kWaitMs = 30000;
constexpr int kPollMs = 20;

// corvaned -interactive with a pipe for its standard input and its output in
// a file, leading its own process group.
class ConsoleDaemon
{
  public:
    ConsoleDaemon(const std::string& configurationPath, int port, const std::string& outputPath,
                  const std::vector<std::string>& extraArguments)
        : _outputPath(outputPath)
    {
        int fds[2];
        if (::pipe(fds) != 0)
            return;
        std::vector<std::string> arguments = {DaemonProcess::binary(), "-cfg:" + configurationPath,
                                              "-port:" + std::to_string(port), "-nosyslog", "-interactive"};
        arguments.insert(arguments.end(), extraArguments.begin(), extraArguments.end());
        _pid = ::fork();
        if (_pid == 0)
        {
            ::setpgid(0, 0);
            ::dup2(fds[0], STDIN_FILENO);
            ::close(fds[0]);
            ::close(fds[1]);
            const int out = ::open(outputPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(out, STDOUT_FILENO);
            ::dup2(out, STDERR_FILENO);
            // Names a locale no machine has: the statistics must still print.
            ::setenv("LC_ALL", "xx_NO.NOSUCH", 1);
            ::setenv("OSTREL_LOG_USE_COLORS", "no", 1);
            std::vector<char*> argv;
            for (std::string& argument : arguments)
                argv.push_back(&argument[0]);
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(fds[0]);
        if (_pid > 0)
            ::setpgid(_pid, _pid);
        _input = fds[1];
    }

    ~ConsoleDaemon()
    {
        if (_input >= 0)
            ::close(_input);
        if (_pid > 0 && !_ended)
        {
            ::kill(-_pid, SIGKILL);
            ::waitpid(_pid, &_status, 0);
        }
    }

    bool started() const { return _pid > 0 && _input >= 0; }

    bool type(const std::string& line)
    {
        const std::string text = line + "\n";
        return ::write(_input, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    }

    std::string output() const
    {
        std::ifstream in(_outputPath, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // What the console itself printed: the output without the daemon's log
    // lines, which its threads may write between a prompt and its answer
    // (a busy machine brings the CPU warning at any second).
    std::string console() const
    {
        const std::string text = output();
        std::string kept;
        kept.reserve(text.size());
        for (size_t i = 0; i < text.size();)
        {
            if (!startsLogLine(text, i))
            {
                kept += text[i++];
                continue;
            }
            const size_t end = text.find('\n', i);
            i = end == std::string::npos ? text.size() : end + 1;
        }
        return kept;
    }

    // Where the console's text after from holds fragment; npos when it never
    // does.
    size_t waitForOutput(const std::string& fragment, size_t from = 0)
    {
        return waitFor([&]() { return console().find(fragment, from); });
    }

    // The exit status, or -1 when the process did not exit by itself in time.
    int waitForExit()
    {
        const int64_t start = Utils::steadyNowMs();
        while (!_ended && Utils::steadyNowMs() - start < kWaitMs)
        {
            if (::waitpid(_pid, &_status, WNOHANG) == _pid)
                _ended = true;
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
        }
        return _ended && WIFEXITED(_status) ? WEXITSTATUS(_status) : -1;
    }

  private:
    // A log line opens with "2026-12-16 20:16:34.079 [".
    static bool startsLogLine(const std::string& text, size_t at)
    {
        static const char kShape[] = "dddd-dd-dd dd:dd:dd.ddd [";
        if (text.size() - at < sizeof(kShape) - 1)
            return false;
        for (size_t k = 0; k + 1 < sizeof(kShape); ++k)
        {
            const char c = text[at + k];
            if (kShape[k] == 'd' ? !std::isdigit(static_cast<unsigned char>(c)) : c != kShape[k])
                return false;
        }
        return true;
    }

    template <class F> size_t waitFor(F found)
    {
        const int64_t start = Utils::steadyNowMs();
        while (Utils::steadyNowMs() - start < kWaitMs)
        {
            const size_t at = found();
            if (at != std::string::npos)
                return at;
            std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
        }
        return std::string::npos;
    }

    std::string _outputPath;
    pid_t _pid = -1;
    int _input = -1;
    int _status = 0;
    bool _ended = false;
};

bool waitForListening(int port, bool listening)
{
    const int64_t start = Utils::steadyNowMs();
    while (Utils::steadyNowMs() - start < kWaitMs)
    {
        const int fd = DaemonProcess::connectLoopback(port);
        if (fd >= 0)
            ::close(fd);
        if ((fd >= 0) == listening)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
    return false;
}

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
