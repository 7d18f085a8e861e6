#include <gtest/gtest.h>

#include "shared/OstrelSemaphore.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <dlfcn.h>
#include <pthread.h>
#include <time.h>

// Records which clock the timed waits of this process ask for, then forwards
// to the C library. Interposing these symbols in the test executable catches
// a deadline taken on the wall clock, which a clock step would stretch or cut.
namespace
{
std::atomic<int> timedWaitsOnWallClock{0};
std::atomic<int> timedWaitsOnMonotonicClock{0};
} // namespace

extern "C" int pthread_cond_timedwait(pthread_cond_t* cond, pthread_mutex_t* mutex, const struct timespec* abstime)
{
    using Fn = int (*)(pthread_cond_t*, pthread_mutex_t*, const struct timespec*);
    static Fn next = reinterpret_cast<Fn>(dlvsym(RTLD_NEXT, "pthread_cond_timedwait", "GLIBC_2.3.2"));
    // A condition variable set up by std::condition_variable waits on the
    // realtime clock through this call.
    timedWaitsOnWallClock.fetch_add(1);
    return next(cond, mutex, abstime);
}

extern "C" int pthread_cond_clockwait(pthread_cond_t* cond, pthread_mutex_t* mutex, clockid_t clock,
                                      const struct timespec* abstime)
{
    using Fn = int (*)(pthread_cond_t*, pthread_mutex_t*, clockid_t, const struct timespec*);
    static Fn next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "pthread_cond_clockwait"));
    if (clock == CLOCK_MONOTONIC)
        timedWaitsOnMonotonicClock.fetch_add(1);
    else
        timedWaitsOnWallClock.fetch_add(1);
    return next(cond, mutex, clock, abstime);
}

namespace
{

using Clock = std::chrono::steady_clock;

// Bounds for waits that must end; generous because tests run under
// sanitizers on loaded machines.
constexpr auto kGenerous = std::chrono::seconds(20);

} // namespace

TEST(TwoStateSignal, NotifiesBeforeAWaitCollapseIntoOne)
{
    OstrelSemaphore signal;
    signal.notify();
    signal.notify();
    signal.wait(); // returns at once

    std::atomic<bool> secondReturned{false};
    std::thread waiter(
        [&]
        {
            signal.wait();
            secondReturned = true;
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(secondReturned.load());
    signal.notify();
    waiter.join();
    EXPECT_TRUE(secondReturned.load());
}

TEST(TwoStateSignal, TimedWaitEndsOnTimeoutAndClearsTheSignal)
{
    OstrelSemaphore signal;
    const auto start = Clock::now();
    signal.waitFor(200);
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, std::chrono::milliseconds(200));

    // Zero and negative waits return without blocking on a signal.
    signal.waitFor(0);
    signal.waitFor(-5);

    // A signal set before the timed wait ends it and is consumed.
    signal.notify();
    signal.waitFor(60000);
    const auto again = Clock::now();
    signal.waitFor(50);
    EXPECT_GE(Clock::now() - again, std::chrono::milliseconds(50));
}

TEST(TwoStateSignal, NotifyEndsATimedWaitEarly)
{
    OstrelSemaphore signal;
    const auto start = Clock::now();
    std::thread notifier(
        [&]
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            signal.notify();
        });
    signal.waitFor(120000);
    notifier.join();
    EXPECT_LT(Clock::now() - start, kGenerous);
}

TEST(TwoStateSignal, TimedWaitUsesTheMonotonicClock)
{
    OstrelSemaphore signal;
    const int wallBefore = timedWaitsOnWallClock.load();
    const int monotonicBefore = timedWaitsOnMonotonicClock.load();
    signal.waitFor(20);
    EXPECT_EQ(wallBefore, timedWaitsOnWallClock.load());
    EXPECT_LT(monotonicBefore, timedWaitsOnMonotonicClock.load());
}
