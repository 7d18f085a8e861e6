#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "app/ProcessGlobals.h"
#include "app/RunModes.h"
#include "shared/Utils.h"

namespace
{

// Generous bound on how long a forked guard may take to end.
constexpr int64_t kChildDeadlineMs = 60000;

struct ChildOutcome
{
    bool ended = false;
    int status = 0;
    std::string output;
};

// Runs body in a forked child that leads its own process group, with its
// standard output in a file, and waits for it (bounded).
template <class F> ChildOutcome runInOwnProcessGroup(F body)
{
    char pattern[] = "/tmp/runmodes-test-XXXXXX";
    const int fd = mkstemp(pattern);
    EXPECT_GE(fd, 0);
    fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0)
    {
        setpgid(0, 0);
        dup2(fd, STDOUT_FILENO);
        body();
        _exit(0);
    }
    close(fd);
    ChildOutcome outcome;
    const int64_t start = Utils::steadyNowMs();
    while (Utils::steadyNowMs() - start < kChildDeadlineMs)
    {
        if (waitpid(pid, &outcome.status, WNOHANG) == pid)
        {
            outcome.ended = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!outcome.ended)
    {
        kill(-pid, SIGKILL);
        waitpid(pid, &outcome.status, 0);
    }
    std::ifstream in(pattern);
    std::stringstream text;
    text << in.rdbuf();
    outcome.output = text.str();
    unlink(pattern);
    return outcome;
}

} // namespace

TEST(TimedRunMode, WaitCoversEveryPositiveSecondCount)
{
    struct Case
    {
        int32_t secs;
        int64_t ms;
    };
    const Case cases[] = {
        {1, 1000}, {5, 5000}, {2147483, 2147483000LL}, {2147484, 2147484000LL}, {INT32_MAX, 2147483647000LL}};
    for (const Case& c : cases)
        EXPECT_EQ(c.ms, RunModes::maxRunWaitMs(c.secs)) << c.secs;
}

TEST(HungShutdownGuard, ReturnsOnceTheStopFinishes)
{
    ChildOutcome outcome = runInOwnProcessGroup(
        []()
        {
            shutdownInProgress.store(true);
            std::thread stopper(
                []()
                {
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                    shutdownInProgress.store(false);
                });
            RunModes::hungShutdownMonitor();
            stopper.join();
        });
    ASSERT_TRUE(outcome.ended);
    ASSERT_TRUE(WIFEXITED(outcome.status)) << outcome.output;
    EXPECT_EQ(0, WEXITSTATUS(outcome.status));
    EXPECT_EQ("", outcome.output);
}

TEST(HungShutdownGuard, ReturnsAtOnceWhenNoStopIsUnderWay)
{
    shutdownInProgress.store(false);
    RunModes::hungShutdownMonitor();
}

TEST(HungShutdownGuard, KillsTheProcessGroupWhenTheStopHangs)
{
    ChildOutcome outcome = runInOwnProcessGroup(
        []()
        {
            shutdownInProgress.store(true);
            const int64_t start = Utils::steadyNowMs();
            RunModes::hungShutdownMonitor();
            // Reached only when the kill did not end the process.
            printf("survived after %lld ms", static_cast<long long>(Utils::steadyNowMs() - start));
            fflush(stdout);
        });
    ASSERT_TRUE(outcome.ended);
    ASSERT_TRUE(WIFSIGNALED(outcome.status)) << outcome.output;
    EXPECT_EQ(SIGKILL, WTERMSIG(outcome.status));
    EXPECT_EQ("\n\nERROR: killing process due to hung shutdown\n\n!", outcome.output);
}

// A stop signal that comes while the server is still starting: in the mode
// that waits for a signal it is kept for the run, which then ends at once;
// the console and the timed run keep the signal's own action.
TEST(StopSignalDuringStart, IsKeptOnlyForTheSignalWait)
{
    struct Case
    {
        const char* name;
        bool interactive;
        int32_t maxRunSecs;
        bool kept;
    };
    const Case cases[] = {
        {"SignalWait", false, 0, true},
        {"Console", true, 0, false},
        {"TimedRun", false, 5, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ChildOutcome outcome = runInOwnProcessGroup(
            [&c]()
            {
                signal(SIGTERM, SIG_DFL);
                stopRequested.store(false);
                RunModes::catchStopSignalsDuringStart(c.interactive, c.maxRunSecs);
                raise(SIGTERM);
                printf("%s", stopRequested.load() ? "kept" : "lost");
                fflush(stdout);
            });
        ASSERT_TRUE(outcome.ended);
        if (c.kept)
        {
            ASSERT_TRUE(WIFEXITED(outcome.status)) << outcome.output;
            EXPECT_EQ("kept", outcome.output);
        }
        else
        {
            ASSERT_TRUE(WIFSIGNALED(outcome.status)) << outcome.output;
            EXPECT_EQ(SIGTERM, WTERMSIG(outcome.status));
        }
    }
}
