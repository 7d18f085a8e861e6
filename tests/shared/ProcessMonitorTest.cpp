/*
 * Starts and stops the process load monitor and watches its worker from outside, by looking for
 * its thread name under /proc. Timing checks then show whether stop waits for the worker and wakes
 * it from a long wait.
 */
#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "shared/ProcessMonitor.h"

namespace
{

bool threadNamed(const std::string& name)
{
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr)
        return false;
    bool found = false;
    while (dirent* e = readdir(dir))
    {
        // Skips "." and ".."; the remaining entries are thread ids.
        if (e->d_name[0] == '.')
            continue;
        std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string comm;
        std::getline(f, comm);
        found = found || comm == name;
    }
    closedir(dir);
    return found;
}

} // namespace

TEST(ProcessMonitor, StopWithoutStartDoesNothing)
{
    Sys::ProcessMonitor monitor;
    monitor.stop();
    monitor.stop();
    EXPECT_EQ(0.0, monitor.getLoad());
}

TEST(ProcessMonitor, RunsOnANamedThreadAndCanBeStartedAgainAfterStop)
{
    Sys::ProcessMonitor monitor;
    for (int run = 0; run < 2; ++run)
    {
        monitor.start();
        bool named = false;
        // Polls for about two seconds at most, since the new thread may not have its name yet when
        // start returns.
        for (int i = 0; i < 200 && !named; ++i)
        {
            named = threadNamed("processMonitor");
            if (!named)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(named);
        monitor.stop();
        // The thread must be gone as soon as stop returns.
        EXPECT_FALSE(threadNamed("processMonitor"));
        EXPECT_GE(monitor.getSmoothedLoad(), 0.0);
        EXPECT_LE(monitor.getSmoothedLoad(), 100.0);
    }
}

// After the quick first rounds the worker waits five seconds between samples;
// stop must cut that wait short rather than sit it out.
TEST(ProcessMonitor, StopInterruptsTheLongWait)
{
    Sys::ProcessMonitor monitor;
    const auto started = std::chrono::steady_clock::now();
    monitor.start();
    // 100 ms + ten 500 ms rounds, then the first 5000 ms wait begins.
    std::this_thread::sleep_until(started + std::chrono::milliseconds(6500));
    const auto stopping = std::chrono::steady_clock::now();
    monitor.stop();
    const auto took = std::chrono::steady_clock::now() - stopping;
    // The long wait begins near 5100 ms and would end near 10100, about 3600 ms after this stop.
    // Finishing within 3000 ms therefore means it was cut short.
    EXPECT_LT(took, std::chrono::milliseconds(3000));
}
