/*
 * Runs PeriodicTimer on real threads and watches it through a callback that counts its calls. The
 * callback's context is a Ticks object, which also records the timer thread's id and name and can
 * answer false to end the timer. The tests poll for the expected state with a generous limit
 * instead of sleeping for a fixed time.
 */
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "shared/PeriodicTimer.h"
#include "shared/Platform.h"

using namespace std::chrono_literals;

namespace
{

struct Ticks
{
    std::atomic<int> calls{0};
    // The count starts at 1, so the default of -1 never matches and the timer runs until stopped.
    int stopAfter = -1; // answer false on this call
    std::atomic<pthread_t> thread{};
    std::string threadName;
};

bool countTick(void* context)
{
    Ticks* t = static_cast<Ticks*>(context);
    const int n = ++t->calls;
    if (n == 1)
    {
        t->thread = pthread_self();
        char name[64];
        getCurrentThreadName(name, sizeof name);
        t->threadName = name;
    }
    return n != t->stopAfter;
}

// Returns false only once the limit has passed, so a hang becomes a failed check.
bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done())
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

void ignoreSignal(int) {}

} // namespace

TEST(PeriodicTimer, CallbackAnsweringFalseEndsTheTimerAndItCanStartAgain)
{
    struct Case
    {
        uint64_t intervalMs;
        int stopAfter;
    };
    // An interval of 0 must work too, with the same exact number of calls.
    for (const Case& c : {Case{20, 3}, Case{0, 5}})
    {
        SCOPED_TRACE(c.intervalMs);
        // Declared before the timer and so destroyed after it, because the callback works on them
        // through a bare pointer.
        Ticks ticks;
        Ticks again;
        PeriodicTimer timer;
        ticks.stopAfter = c.stopAfter;
        timer.start(nullptr, countTick, &ticks, c.intervalMs);
        ASSERT_TRUE(waitUntil([&]() { return !timer.isRunning(); }));
        EXPECT_EQ(c.stopAfter, ticks.calls.load());
        // A null name at start gives the thread this default.
        EXPECT_EQ("periodicTimer", ticks.threadName);

        // The finished thread is joined by the next start.
        again.stopAfter = 1;
        timer.start("again", countTick, &again, c.intervalMs);
        ASSERT_TRUE(waitUntil([&]() { return !timer.isRunning(); }));
        EXPECT_EQ(1, again.calls.load());
        EXPECT_EQ("again", again.threadName);
        timer.stop();
        // A second stop must be harmless.
        timer.stop();
    }
}

TEST(PeriodicTimer, StopEndsALongSleepWithoutAnotherTick)
{
    PeriodicTimer never;
    never.stop(); // never started: returns at once

    Ticks ticks;
    PeriodicTimer timer;
    timer.start("longSleep", countTick, &ticks, 60000);
    EXPECT_TRUE(timer.isRunning());
    const auto t0 = std::chrono::steady_clock::now();
    timer.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 20s);
    EXPECT_FALSE(timer.isRunning());
    // The first tick comes only after a full interval, so stopping early leaves the count at zero.
    EXPECT_EQ(0, ticks.calls.load());
}

TEST(PeriodicTimer, SignalDuringTheSleepDoesNotEndTheTimer)
{
    struct sigaction sa;
    struct sigaction old;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = ignoreSignal; // no SA_RESTART: an interruptible sleep would fail with EINTR
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(0, sigaction(SIGUSR1, &sa, &old));

    Ticks ticks;
    PeriodicTimer timer;
    timer.start("signalled", countTick, &ticks, 300);
    ASSERT_TRUE(waitUntil([&]() { return ticks.calls.load() >= 1; }));
    // Ten signals 20 ms apart spread over some 200 ms, so they fall mostly within a 300 ms sleep.
    for (int i = 0; i < 10; ++i)
    {
        pthread_kill(ticks.thread.load(), SIGUSR1);
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(waitUntil([&]() { return ticks.calls.load() >= 3; }));
    EXPECT_TRUE(timer.isRunning());
    timer.stop();
    // The old handler returns only after the timer thread has been stopped.
    sigaction(SIGUSR1, &old, nullptr);
}
