/*
 * Tests TimerManager on its real thread and in real time. Fired and Blocker reach their static
 * callbacks through the user pointer, and their mutex and condition variable link the timer thread
 * with the test thread. Expected firings are awaited on the condition, which ends the wait at
 * once, while the absence of a firing can only be shown by sleeping past the time it would have
 * come. Several tests arrange intervals so that timers fall due together or while the timer thread
 * is busy.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "shared/TimerManager.h"

using namespace std::chrono_literals;

namespace
{

// Only an upper bound: the waits end as soon as their condition holds, so the full time is spent
// just when a test fails.
constexpr auto kGenerous = 30s;

// Records the ids of fired timers, in firing order.
struct Fired
{
    // Guards ids and times, which the timer thread fills while the test thread reads.
    std::mutex lock;
    std::condition_variable cond;
    std::vector<uint64_t> ids;
    // Entry i belongs to ids[i], since record appends to both under one lock.
    std::vector<std::chrono::steady_clock::time_point> times;

    static void record(uint64_t id, void* user)
    {
        Fired* f = static_cast<Fired*>(user);
        {
            std::lock_guard<std::mutex> l(f->lock);
            f->ids.push_back(id);
            f->times.push_back(std::chrono::steady_clock::now());
        }
        f->cond.notify_all();
    }

    // Counts firings of all timers together, repeats included. Firings from before the call count
    // as well, because the predicate is checked first; false means the limit ran out.
    bool waitCount(size_t n, std::chrono::milliseconds limit = kGenerous)
    {
        std::unique_lock<std::mutex> l(lock);
        return cond.wait_for(l, limit, [&]() { return ids.size() >= n; });
    }

    size_t countOf(uint64_t id)
    {
        std::lock_guard<std::mutex> l(lock);
        size_t n = 0;
        for (uint64_t i : ids)
            n += i == id;
        return n;
    }

    std::vector<uint64_t> snapshot()
    {
        std::lock_guard<std::mutex> l(lock);
        return ids;
    }
};

// Holds the timer thread inside a callback until released.
struct Blocker
{
    std::mutex lock;
    std::condition_variable cond;
    bool entered = false;
    bool released = false;

    static void hold(uint64_t, void* user)
    {
        Blocker* b = static_cast<Blocker*>(user);
        std::unique_lock<std::mutex> l(b->lock);
        b->entered = true;
        b->cond.notify_all();
        // Waiting gives up the lock, which lets waitEntered and release take it. The limit frees
        // the timer thread even when a failed test never calls release.
        b->cond.wait_for(l, kGenerous, [b]() { return b->released; });
    }
    bool waitEntered()
    {
        std::unique_lock<std::mutex> l(lock);
        return cond.wait_for(l, kGenerous, [this]() { return entered; });
    }
    void release()
    {
        std::lock_guard<std::mutex> l(lock);
        released = true;
        cond.notify_all();
    }
};

void sleepFor300(uint64_t, void*)
{
    std::this_thread::sleep_for(300ms);
}

} // namespace

TEST(TimerManager, TimersSetBeforeStartNeverFire)
{
    Fired fired;
    TimerManager tm;
    // Its interval is 0, so if start kept this timer it would fire during the wait and the pause
    // below and show up beside the later id.
    tm.setTimer(Fired::record, &fired, 0, false);
    tm.start();
    const uint64_t later = tm.setTimer(Fired::record, &fired, 10, false);
    ASSERT_TRUE(fired.waitCount(1));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(std::vector<uint64_t>{later}, fired.snapshot());
}

TEST(TimerManager, TimersDueInOneCycleFireInIdOrder)
{
    Blocker blocker;
    Fired fired;
    TimerManager tm;
    tm.start();
    tm.setTimer(Blocker::hold, &blocker, 0, false);
    ASSERT_TRUE(blocker.waitEntered());
    // The older timer falls due later, but both are overdue by the next cycle.
    const uint64_t older = tm.setTimer(Fired::record, &fired, 20, false);
    const uint64_t newer = tm.setTimer(Fired::record, &fired, 0, false);
    // 60 ms pass both delays, 20 and 0, while the callback still blocks the thread. Firing by due
    // time would put newer first; the expected order follows the ids.
    std::this_thread::sleep_for(60ms);
    blocker.release();
    ASSERT_TRUE(fired.waitCount(2));
    EXPECT_EQ((std::vector<uint64_t>{older, newer}), fired.snapshot());
}

TEST(TimerManager, OverdueTimerFiresWithoutWaitingForAFarOne)
{
    Fired fired;
    TimerManager tm;
    tm.start();
    // The far timer alone would set a wait of two and a half minutes.
    tm.setTimer(Fired::record, &fired, 600000, false);
    const uint64_t soon = tm.setTimer(Fired::record, &fired, 100, false);
    // Falls due first and keeps the thread busy until `soon` is overdue at the
    // end of that cycle; by then every wake-up of the set calls is consumed.
    tm.setTimer(sleepFor300, nullptr, 50, false);
    // The busy callback runs from about 50 to 350 ms, past the 100 ms of the soon timer. A limit
    // of 20 s leaves ample room for that and still ends long before the far timer's wait.
    ASSERT_TRUE(fired.waitCount(1, 20s)) << "an overdue timer waited for the far timer's interval";
    EXPECT_EQ(std::vector<uint64_t>{soon}, fired.snapshot());
}

TEST(TimerManager, OneShotFiresOnceAndItsIdIsDeadAfterwards)
{
    Fired fired;
    TimerManager tm;
    tm.start();
    const uint64_t id = tm.setTimer(Fired::record, &fired, 5, false);
    ASSERT_TRUE(fired.waitCount(1));
    // The one-shot has already fired, so restarting must not revive it. Cancelling it, or an id
    // that was never given out, must do nothing.
    tm.restartTimer(id);
    tm.cancelTimer(id);
    tm.cancelTimer(9999);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(1u, fired.countOf(id));
}

TEST(TimerManager, RepeatingTimerKeepsFiringBesideAFarTimerUntilCancelled)
{
    Fired fired;
    TimerManager tm;
    tm.start();
    tm.setTimer(Fired::record, &fired, 600000, false);
    const uint64_t rep = tm.setTimer(Fired::record, &fired, 20, true);
    ASSERT_TRUE(fired.waitCount(5));
    tm.cancelTimer(rep);
    // Read after the cancel, so a callback already under way can add at most one more firing.
    const size_t atCancel = fired.countOf(rep);
    std::this_thread::sleep_for(100ms);
    EXPECT_LE(fired.countOf(rep), atCancel + 1) << "at most the firing in progress";
    const std::vector<uint64_t> ids = fired.snapshot();
    for (size_t i = 0; i < 5; ++i)
        EXPECT_EQ(rep, ids[i]);

    // Interval 0 repeats fire again on every cycle.
    const uint64_t zero = tm.setTimer(Fired::record, &fired, 0, true);
    // At most one of the ten extra firings can come from the cancelled timer, so at least nine
    // belong to the zero-interval one.
    ASSERT_TRUE(fired.waitCount(atCancel + 10));
    tm.cancelTimer(zero);
    EXPECT_GE(fired.countOf(zero), 5u);
}

TEST(TimerManager, RestartPushesTheNextFiringAnIntervalAway)
{
    Fired fired;
    TimerManager tm;
    tm.start();
    const uint64_t id = tm.setTimer(Fired::record, &fired, 400, false);
    std::this_thread::sleep_for(200ms);
    const auto restartedAt = std::chrono::steady_clock::now();
    tm.restartTimer(id);
    ASSERT_TRUE(fired.waitCount(1));
    std::lock_guard<std::mutex> l(fired.lock);
    // Without the restart the timer would fire about 200 ms after this point, 400 ms from its
    // setting. With it a full interval has to pass; 399 leaves a millisecond for rounding.
    EXPECT_GE(fired.times[0] - restartedAt, 399ms);
}

TEST(TimerManager, StopDiscardsTimersAndIdsGoOnAfterARestart)
{
    Fired fired;
    TimerManager tm;
    tm.start();
    const uint64_t first = tm.setTimer(Fired::record, &fired, 200, false);
    tm.stop();
    // A second stop in a row must be harmless. The sleep after it runs past the 200 ms at which
    // the discarded timer would have fired.
    tm.stop();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(0u, fired.snapshot().size());

    tm.start();
    const uint64_t second = tm.setTimer(Fired::record, &fired, 0, false);
    EXPECT_GT(second, first);
    ASSERT_TRUE(fired.waitCount(1));
    EXPECT_EQ(std::vector<uint64_t>{second}, fired.snapshot());
}

namespace
{

struct SelfCancel
{
    // The test fills this member by position with SelfCancel s{&tm}, so it has to stay first.
    TimerManager* tm;
    std::atomic<int> calls{0};
    static void fire(uint64_t id, void* user)
    {
        SelfCancel* s = static_cast<SelfCancel*>(user);
        ++s->calls;
        // Runs on the timer thread inside the callback. A manager that kept a plain mutex locked
        // during callbacks would deadlock here.
        s->tm->cancelTimer(id);
    }
};

} // namespace

TEST(TimerManager, CallbackMayCancelItsOwnRepeatingTimer)
{
    TimerManager tm;
    SelfCancel s{&tm};
    tm.start();
    tm.setTimer(SelfCancel::fire, &s, 5, true);
    const auto end = std::chrono::steady_clock::now() + kGenerous;
    while (s.calls.load() == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(5ms);
    // 100 ms are 20 intervals of 5 ms, enough for a timer that survived its own cancel to push the
    // count above 1.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(1, s.calls.load());
}
