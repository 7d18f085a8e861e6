/*
 * Runs real shell commands through Utils::runCommand and checks the returned output, the recorded
 * log lines and the fate of the processes, then compares the clock, time and process helpers with
 * what the operating system reports. The command tests share a fixture that gives each test its
 * own temporary directory and logger. The kill test has its command write process ids into that
 * directory, then reads them after the call returns and polls /proc until both processes have
 * ended, which ties it to Linux.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>

#include "shared/RecordingLogger.h"
#include "shared/Utils.h"

namespace
{

// For commands that end by themselves. The slowest sleeps 1.2 seconds, so even a heavily loaded
// machine stays far below this limit.
constexpr int64_t kGenerousTimeoutMs = 60000;

// True once pid is gone or only a zombie awaiting its reaper.
bool processEnded(pid_t pid)
{
    // Signal 0 delivers nothing and only probes the pid. A zombie still answers it, hence the look
    // at /proc below.
    if (kill(pid, 0) != 0)
        return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // The process can vanish between the probe and this read, so an unreadable stat counts as
    // ended.
    if (!std::getline(stat, line))
        return true;
    // The name in parentheses may itself contain spaces or ')', so the search starts at the end.
    // In "42 (sh) Z 1" the last ')' is at index 6 and the state letter at 8.
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Killed processes disappear with a delay, so this polls 200 times at 50 ms, about 10 seconds,
// before giving up.
bool waitForProcessEnd(pid_t pid)
{
    for (int i = 0; i < 200; ++i)
    {
        if (processEnded(pid))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Gives 0 for a missing file or one without a number. Callers must rule that out first, because
// kill(0, ...) addresses the caller's own process group.
pid_t readPid(const std::string& path)
{
    std::ifstream in(path);
    long pid = 0;
    in >> pid;
    return static_cast<pid_t>(pid);
}

class UtilsRunCommand : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // mkdtemp overwrites the six X in place, so _dir holds the real path afterwards.
        _dir = Utils::getTempDirectory() + "/cvUtilsRunXXXXXX";
        ASSERT_NE(nullptr, mkdtemp(&_dir[0]));
    }
    void TearDown() override { Utils::removeDirectoryRecursively(_dir.c_str()); }

    std::string _dir;
    RecordingLogger _logger;
};

} // namespace

TEST_F(UtilsRunCommand, ReturnsWholeOutputOfCommandsThatEnd)
{
    struct Case
    {
        const char* command;
        std::string output;
    };
    // A non-zero exit status is no failure here: "exit 3" yields empty output and no log line.
    const Case cases[] = {
        {"printf 'one\\ntwo\\nthree\\n'", "one\ntwo\nthree\n"},
        {"printf 'no line end'", "no line end"},
        {"true", ""},
        {"exit 3", ""},
        // Longer than one read and than the old per-line limit.
        {"head -c 20000 /dev/zero | tr '\\0' x", std::string(20000, 'x')},
        // Gaps in the output are not its end.
        {"for i in 1 2 3; do echo $i; sleep 0.3; done", "1\n2\n3\n"},
        {"echo early; sleep 1.2; echo late", "early\nlate\n"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.output, Utils::runCommand(&_logger, "Test", c.command, kGenerousTimeoutMs)) << c.command;
    // The streamed part is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(_logger.lines().empty()) << "first: " << _logger.lines().front();
}

TEST_F(UtilsRunCommand, TimedOutCommandAndItsChildrenAreKilled)
{
    const std::string shellPid = _dir + "/shell.pid";
    const std::string childPid = _dir + "/child.pid";
    // $$ is the shell and $! the background sleep; wait keeps the shell alive past the timeout.
    const std::string command =
        "echo partial; echo $$ > " + shellPid + "; sleep 300 & echo $! > " + childPid + "; wait";

    const auto start = std::chrono::steady_clock::now();
    // "partial" was already printed, yet a timeout discards all output.
    EXPECT_EQ("", Utils::runCommand(&_logger, "Test", command.c_str(), 1500));
    const auto elapsed = std::chrono::steady_clock::now() - start;

    // 100 seconds lies well between the 1.5 second timeout and the 300 second sleep, so it tells
    // the two outcomes apart.
    EXPECT_LT(elapsed, std::chrono::seconds(100)) << "the caller waited for the command instead of killing it";
    EXPECT_EQ(1, _logger.count('E', "command '" + command + "' timed out"));
    const pid_t shell = readPid(shellPid);
    const pid_t child = readPid(childPid);
    ASSERT_GT(shell, 0);
    ASSERT_GT(child, 0);
    EXPECT_TRUE(waitForProcessEnd(shell));
    EXPECT_TRUE(waitForProcessEnd(child));
}

TEST_F(UtilsRunCommand, CommandThatClosesOutputButKeepsRunningIsBoundByTimeout)
{
    // exec >&- closes the shell's output, so a reader sees its end at once while the shell sleeps
    // on. End of output must not lift the time limit.
    const std::string command = "echo done; exec >&-; sleep 300";
    EXPECT_EQ("", Utils::runCommand(&_logger, "Test", command.c_str(), 1500));
    EXPECT_EQ(1, _logger.count('E', "command '" + command + "' timed out"));
}

TEST_F(UtilsRunCommand, ErrorLinesShowCommandAsConfiguredNotExpanded)
{
    setenv("CV_UTILS_TEST_SECRET", "hunter2-secret", 1);
    const char* configured = "echo $@{CV_UTILS_TEST_SECRET} > /dev/null; sleep 300";
    const std::string expanded = Utils::expandEnvironmentReferences(configured);
    // Without the value in the expanded command, the final check that it is not logged would prove
    // nothing.
    ASSERT_NE(std::string::npos, expanded.find("hunter2-secret"));

    EXPECT_EQ("", Utils::runCommand(&_logger, "Tag", expanded.c_str(), 1000, configured));
    unsetenv("CV_UTILS_TEST_SECRET");
    EXPECT_EQ(1, _logger.count('E', std::string("command '") + configured + "' timed out"));
    EXPECT_FALSE(_logger.mentions("hunter2"));
}

TEST_F(UtilsRunCommand, FailureLogsWithCallersTagAndLogger)
{
    EXPECT_EQ("", Utils::runCommand(&_logger, "MyTag", "sleep 300", 500));
    ASSERT_EQ(1u, _logger.lines().size());
    EXPECT_EQ("E MyTag command 'sleep 300' timed out", _logger.lines()[0]);
    // With no logger the timeout still applies, and the earlier logger keeps its single line.
    EXPECT_EQ("", Utils::runCommand(nullptr, "MyTag", "sleep 300", 200));
    EXPECT_EQ(1u, _logger.lines().size());
}

TEST(UtilsClocks, SteadyClocksNeverGoBackAndAgreeInUnits)
{
    int64_t lastNs = Utils::steadyNowNs();
    int64_t lastMs = Utils::steadyNowMs();
    for (int i = 0; i < 10000; ++i)
    {
        const int64_t ns = Utils::steadyNowNs();
        const int64_t ms = Utils::steadyNowMs();
        ASSERT_GE(ns, lastNs);
        ASSERT_GE(ms, lastMs);
        lastNs = ns;
        lastMs = ms;
    }
    // The coarser unit is read first. Later readings can only be equal or larger, so ms <= us /
    // 1000 holds even when a tick falls between the calls; the reverse order could fail.
    const int64_t ms = Utils::steadyNowMs();
    const int64_t us = Utils::steadyNowUs();
    const int64_t ns = Utils::steadyNowNs();
    EXPECT_LE(ms, us / 1000);
    EXPECT_LE(us, ns / 1000);
    const int64_t mono = Utils::monotonicNowMs();
    EXPECT_GE(mono, ms);
    EXPECT_LE(mono - ms, 60000);
}

TEST(UtilsClocks, WallClockAndUtcConversions)
{
    const int64_t now = static_cast<int64_t>(time(nullptr)) * 1000;
    EXPECT_LE(std::llabs(Utils::systemNowMs() - now), 60000);

    EXPECT_EQ(0, Utils::makeUtcTimeNs(1970, 1, 1, 0, 0, 0));
    EXPECT_EQ(946684800LL * 1000000000LL, Utils::makeUtcTimeNs(2000, 1, 1, 0, 0, 0));
    // 29 February 2000 is 59 days after 1 January, and 3723 is 1 * 3600 + 2 * 60 + 3.
    EXPECT_EQ(951782400LL * 1000000000LL + 3723LL * 1000000000LL, Utils::makeUtcTimeNs(2000, 2, 29, 1, 2, 3));
    EXPECT_EQ(Utils::makeUtcTimeNs(2000, 2, 29, 1, 2, 3), Utils::parseUtcTimeNs("2000-02-29T01:02:03"));
    EXPECT_EQ(-1, Utils::parseUtcTimeNs("2000-02-29 01:02:03"));
    EXPECT_EQ(-1, Utils::parseUtcTimeNs("2000-02-29T01:02:03junk"));
    EXPECT_EQ(-1, Utils::parseUtcTimeNs(nullptr));
}

TEST(UtilsProcess, IdentityAndLimits)
{
    EXPECT_EQ(static_cast<int>(getpid()), Utils::getProcessId());
    EXPECT_EQ(getuid() == 0, Utils::isRunningAsRoot());
    EXPECT_NE(0, Utils::hardwareConcurrency());
    EXPECT_GE(Utils::openFileLimit(), 1u);
    EXPECT_FALSE(Utils::isBeingDebugged());
    EXPECT_EQ(0, Utils::raiseThreadPriority());

    EXPECT_FALSE(Utils::setBlocking(-1, true));
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    // The write end stays open until after the read: an empty pipe then gives EAGAIN, whereas a
    // closed one would report end of file with 0. In blocking mode the read would hang.
    EXPECT_TRUE(Utils::setBlocking(fds[0], false));
    char c;
    EXPECT_EQ(-1, read(fds[0], &c, 1));
    EXPECT_EQ(EAGAIN, Utils::lastError());
    close(fds[0]);
    close(fds[1]);
}
