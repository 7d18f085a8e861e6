/*
 * Exercises an executor whose single worker thread takes tasks from a normal and a low-priority
 * queue, including bounded posts, blocking submitAndWait calls, delayed tasks, a watchdog and
 * deferred calls. Many tests park the worker in a gate task, arrange the queues while nothing else
 * can run, then open the gate and compare the order of labels or the counters. Results cross
 * threads through promises, atomics, locked logs or the hand-over inside submitAndWait. Tests of
 * log output install a capturing logger as the global one before any executor starts.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "shared/ILogger.h"
#include "shared/TaskExecutor.h"

using namespace std::chrono_literals;

namespace
{

// Limit for waits that should end quickly; it is spent in full only when something is stuck.
constexpr auto kGenerous = 30s;

// Collects every formatted line so tests can look for the executor's
// warnings and reports; echoes to stderr for death-test matching.
class CaptureLogger : public ILogger
{
  public:
    // The five level methods differ only in the level they pass on. Each opens and closes its own
    // va_list, because C-style variable arguments cannot be forwarded to add directly.
    void d(const char* tag, const char* format, ...) override
    {
        va_list ap;
        va_start(ap, format);
        add(LOG_LEVEL_DEBUG, tag, format, ap);
        va_end(ap);
    }
    void i(const char* tag, const char* format, ...) override
    {
        va_list ap;
        va_start(ap, format);
        add(LOG_LEVEL_INFO, tag, format, ap);
        va_end(ap);
    }
    void w(const char* tag, const char* format, ...) override
    {
        va_list ap;
        va_start(ap, format);
        add(LOG_LEVEL_WARNING, tag, format, ap);
        va_end(ap);
    }
    void e(const char* tag, const char* format, ...) override
    {
        va_list ap;
        va_start(ap, format);
        add(LOG_LEVEL_ERROR, tag, format, ap);
        va_end(ap);
    }
    void f(const char* tag, const char* format, ...) override
    {
        va_list ap;
        va_start(ap, format);
        add(LOG_LEVEL_FATAL, tag, format, ap);
        va_end(ap);
    }

    // Returns a copy made under the lock, so the caller can walk through it while the worker or
    // the watchdog goes on logging.
    std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> lock(_lock);
        return _lines;
    }

    std::vector<std::string> linesContaining(const std::string& part)
    {
        std::vector<std::string> out;
        for (const std::string& l : lines())
            if (l.find(part) != std::string::npos)
                out.push_back(l);
        return out;
    }

    // Waits until a line containing part has been logged.
    bool waitFor(const std::string& part, std::chrono::milliseconds limit)
    {
        std::unique_lock<std::mutex> lock(_lock);
        // The predicate runs with _lock held and so reads _lines directly; calling lines() would
        // lock the same non-recursive mutex again. A line logged before the call is found at once.
        return _cond.wait_for(lock, limit,
                              [&]()
                              {
                                  for (const std::string& l : _lines)
                                      if (l.find(part) != std::string::npos)
                                          return true;
                                  return false;
                              });
    }

  private:
    // Formats outside the lock, stores the line under it and notifies after releasing it, so a
    // woken waitFor does not run straight into a held mutex.
    void add(int level, const char* tag, const char* format, va_list ap)
    {
        char buf[1024];
        // Messages longer than 1023 characters are cut; vsnprintf terminates the buffer either
        // way.
        vsnprintf(buf, sizeof buf, format, ap);
        // The level plus one is the index into "LFEWID": 0 gives 'F', 2 gives 'W' and 4 gives 'D'.
        // The prefixes expected by the tests, such as "W/TE: ", are built here.
        std::string line = std::string("LFEWID").substr(static_cast<size_t>(level) + 1, 1) + "/" + tag + ": " + buf;
        fprintf(stderr, "%s\n", line.c_str());
        {
            std::lock_guard<std::mutex> lock(_lock);
            _lines.push_back(line);
        }
        _cond.notify_all();
    }

    std::mutex _lock;
    std::condition_variable _cond;
    std::vector<std::string> _lines;
};

// Installs a CaptureLogger as the process logger for one test.
class WithCapturedLog : public ::testing::Test
{
  protected:
    // The global pointer does not own the logger. It is set before the test body creates an
    // executor and cleared before the fixture's log member is destroyed.
    void SetUp() override { globalLogger = &log; }
    void TearDown() override
    {
        // Executors of the test are stopped by now; nothing logs any more.
        globalLogger = nullptr;
    }
    CaptureLogger log;
};

// Holds the worker inside one task until released.
class Gate
{
  public:
    // Runs on the worker: it first reports that the worker is inside, then blocks until release. A
    // gate serves once, since setting or reading either promise a second time throws.
    void hold()
    {
        _entered.set_value();
        _release.get_future().wait();
    }
    // A failed assertion leaves only this helper, not the test that called it, so the test goes on
    // with the failure recorded.
    void waitEntered() { ASSERT_EQ(std::future_status::ready, _enteredFuture.wait_for(kGenerous)); }
    void release() { _release.set_value(); }

  private:
    std::promise<void> _entered;
    // The initializer uses _entered, so _entered has to stay declared above this member.
    std::future<void> _enteredFuture = _entered.get_future();
    std::promise<void> _release;
};

// Order in which labelled tasks ran, filled on the worker.
class RunLog
{
  public:
    // Notifies while still holding the lock. The waiter cannot return, and the test cannot destroy
    // the condition variable, before notify_all is done with it.
    void add(char c)
    {
        std::lock_guard<std::mutex> lock(_lock);
        _order.push_back(c);
        _cond.notify_all();
    }
    // Returns whatever has run when the limit is over, so a missing task appears as a shorter
    // string in the comparison. With n = 0 it does not wait and gives the order as it stands.
    std::string waitForLength(size_t n)
    {
        std::unique_lock<std::mutex> lock(_lock);
        _cond.wait_for(lock, kGenerous, [&]() { return _order.size() >= n; });
        return _order;
    }

  private:
    std::mutex _lock;
    std::condition_variable _cond;
    std::string _order;
};

// The label 'L' selects the low queue and other labels the normal one. The task keeps a reference
// to log, which therefore has to live until the task has run or been discarded.
void postLabelled(TaskExecutor& ex, RunLog& log, char label, int flags = 0)
{
    const int queueFlag = label == 'L' ? TaskExecutor::kLowPriority : 0;
    ASSERT_TRUE(ex.submit(
        "labelled", [&log, label]() { log.add(label); }, flags | queueFlag));
}

} // namespace

// ---------------------------------------------------------------------------
// Queues and fairness

struct FairnessCase
{
    const char* what;
    int bias;
    int warmUpCalls; // submitAndWait calls before the gate: each runs two normal tasks
    bool lowGate;    // the gate itself runs from the low queue (resets the countdown)
    std::string posted;
    std::string expected;
};

TEST(TaskExecutorFairness, LowQueueGetsOneTurnAfterEveryBiasNormalTasks)
{
    // With bias 2, NNNNNLLL runs as NN L NN L N L. After two normal tasks a waiting low task gets
    // its turn, and once the normal queue is empty the last low task need not wait for a second N.
    const FairnessCase cases[] = {
        {"bias 50, both queues busy", 50, 0, true, std::string(120, 'N') + "LLL",
         std::string(50, 'N') + "L" + std::string(50, 'N') + "L" + std::string(20, 'N') + "L"},
        {"low tasks run at once when normal runs dry", 2, 0, true, "NNNNNLLL", "NNLNNLNL"},
        {"only the low queue busy", 5, 0, true, "LLLL", "LLLL"},
        {"countdown spent by a normal-only burst", 3, 2, false, "NL", "LN"},
        {"countdown not yet spent", 3, 0, false, "NL", "NL"},
    };
    for (const FairnessCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        TaskExecutor ex;
        ex.setName("fairness");
        ex.setNormalTaskBias(c.bias);
        ex.start(0);
        // With bias 3, two warm-up calls run four normal tasks and the normal gate is a fifth, all
        // while no low task waits. The countdown is then spent, and the L posted after N runs
        // first. Without warm-ups only the gate has counted, so N keeps its place.
        for (int i = 0; i < c.warmUpCalls; ++i)
            ASSERT_TRUE(ex.submitAndWait("warmUp", []() {}));

        Gate gate;
        ASSERT_TRUE(ex.submit(
            "gate", [&gate]() { gate.hold(); }, c.lowGate ? TaskExecutor::kLowPriority : 0));
        // Posting starts only when the worker is known to sit in the gate; otherwise it could pick
        // the first labels before the rest were queued.
        gate.waitEntered();
        RunLog log;
        for (char label : c.posted)
            postLabelled(ex, log, label);
        gate.release();
        EXPECT_EQ(c.expected, log.waitForLength(c.expected.size()));
        // Stopped by hand because gate and log are declared after ex and would be destroyed before
        // it, while the worker may still use them.
        ex.stop();
    }
}

TEST(TaskExecutorQueues, FrontInsertionRunsBeforeQueuedTasksButNotBeforeTheRunningOne)
{
    TaskExecutor ex;
    ex.start(0);
    Gate gate;
    RunLog log;
    // This gate logs 'G' after its release, which shows the place of the running task in the
    // order.
    ASSERT_TRUE(ex.submit("gate",
                          [&]()
                          {
                              gate.hold();
                              log.add('G');
                          }));
    gate.waitEntered();
    ASSERT_TRUE(ex.submit("a", [&]() { log.add('A'); }));
    ASSERT_TRUE(ex.submit("b", [&]() { log.add('B'); }));
    ASSERT_TRUE(ex.submit(
        "c", [&]() { log.add('C'); }, TaskExecutor::kFront));
    ASSERT_TRUE(ex.submit(
        "l", [&]() { log.add('l'); }, TaskExecutor::kLowPriority));
    ASSERT_TRUE(ex.submit(
        "m", [&]() { log.add('m'); }, TaskExecutor::kLowPriority | TaskExecutor::kFront));
    gate.release();
    // kFront works within one queue: C passes A and B, and m passes l, but the low tasks still
    // come after the normal ones. G leads because its task was already running when C was put in
    // front.
    EXPECT_EQ("GCABml", log.waitForLength(6));
}

struct BoundCase
{
    const char* what;
    uint64_t maxQueueLength;
    int flags;
    size_t prefill; // tasks already waiting in the chosen queue
    bool expected;
};

TEST(TaskExecutorQueues, BoundedPostsAreRefusedAtTheBoundAndCounted)
{
    const int low = TaskExecutor::kLowPriority;
    const int bounded = TaskExecutor::kBounded;
    // The bound covers waiting tasks and not the running gate. At a bound of 512, a bounded post
    // finds 512 waiting and is refused, while with 511 waiting it takes the last place.
    const BoundCase cases[] = {
        {"default bound reached", TaskExecutor::kDefaultMaxQueueLength, bounded, 512, false},
        {"one below the default bound", TaskExecutor::kDefaultMaxQueueLength, bounded, 511, true},
        {"unbounded post ignores the bound", TaskExecutor::kDefaultMaxQueueLength, 0, 512, true},
        {"low queue bound reached", 4, bounded | low, 4, false},
        {"front insertion obeys the bound too", 4, bounded | TaskExecutor::kFront, 4, false},
        {"bound 0 means none", 0, bounded, 600, true},
    };
    for (const BoundCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        TaskExecutor ex;
        ex.setMaxQueueLength(c.maxQueueLength);
        ex.start(0);
        Gate gate;
        ASSERT_TRUE(ex.submit("gate", [&gate]() { gate.hold(); }));
        gate.waitEntered();
        // The prefill goes into the queue the probe will use, but without kBounded, so it can fill
        // that queue up to the bound and beyond it.
        const int queueFlag = c.flags & low;
        for (size_t i = 0; i < c.prefill; ++i)
            ASSERT_TRUE(ex.submit(
                "prefill", []() {}, queueFlag));

        EXPECT_EQ(c.expected, ex.submit(
                                  "probe", []() {}, c.flags));
        const TaskExecutor::Statistics s = ex.getStatistics();
        // A refusal is counted once, and only for the queue the post was meant for.
        const uint64_t failures = queueFlag ? s.lowPriorityQueueFailures : s.normalPriorityQueueFailures;
        const uint64_t otherFailures = queueFlag ? s.normalPriorityQueueFailures : s.lowPriorityQueueFailures;
        EXPECT_EQ(c.expected ? 0u : 1u, failures);
        EXPECT_EQ(0u, otherFailures);
        gate.release();
        ex.stop();
    }
}

TEST(TaskExecutorQueues, BoundedSubmitAndWaitNeedsRoomForItsTwoTasks)
{
    TaskExecutor ex;
    ex.start(0);
    Gate gate;
    ASSERT_TRUE(ex.submit("gate", [&gate]() { gate.hold(); }));
    gate.waitEntered();
    // submitAndWait needs two places. With 511 waiting it would reach 513 and is refused as a
    // whole, counting one failure; with 510 waiting it reaches exactly 512 and is accepted.
    for (int i = 0; i < 510; ++i)
        ASSERT_TRUE(ex.submit("prefill", []() {}));
    ASSERT_TRUE(ex.submit("prefill", []() {})); // 511 waiting

    bool ran = false;
    EXPECT_FALSE(ex.submitAndWait(
        "tooMany", [&ran]() { ran = true; }, TaskExecutor::kBounded));
    EXPECT_EQ(1u, ex.getStatistics().normalPriorityQueueFailures);

    // Removes the waiting tasks only. The gate task goes on running, so the second prefill starts
    // again from an empty queue with the worker still held.
    ex.clearQueues();
    for (int i = 0; i < 510; ++i)
        ASSERT_TRUE(ex.submit("prefill", []() {}));
    // An accepted call blocks until the gate opens, so it gets its own thread. The loop below
    // waits until both of its tasks are queued before the gate is released.
    auto accepted = std::async(std::launch::async,
                               [&]()
                               {
                                   return ex.submitAndWait(
                                       "fits", [&ran]() { ran = true; }, TaskExecutor::kBounded);
                               });
    while (ex.queuedTaskCount() < 512)
        std::this_thread::sleep_for(1ms);
    gate.release();
    ASSERT_EQ(std::future_status::ready, accepted.wait_for(kGenerous));
    EXPECT_TRUE(accepted.get());
    EXPECT_TRUE(ran);
}

// ---------------------------------------------------------------------------
// Running state: stop, accepting, restart

TEST(TaskExecutorLifecycle, PostsToAStoppedExecutorAreRefusedAndCounted)
{
    TaskExecutor ex;
    EXPECT_FALSE(ex.submit("neverStarted", []() {}));
    EXPECT_FALSE(ex.submitAndWait("neverStarted", []() {}));
    EXPECT_FALSE(ex.submit(
        "neverStarted", []() {}, TaskExecutor::kLowPriority));
    TaskExecutor::Statistics s = ex.getStatistics();
    // One submit and one submitAndWait make two failures: the refused submitAndWait counts once,
    // although it would have posted two tasks.
    EXPECT_EQ(2u, s.normalPriorityQueueFailures);
    EXPECT_EQ(1u, s.lowPriorityQueueFailures);

    ex.start(0);
    EXPECT_EQ(0u, ex.getStatistics().normalPriorityQueueFailures) << "start zeroes the statistics";
    ASSERT_TRUE(ex.submitAndWait("runs", []() {}));
    ex.stop();
    ex.stop(); // idempotent
    std::atomic<bool> ran{false};
    EXPECT_FALSE(ex.submit("afterStop", [&ran]() { ran = true; }));
    EXPECT_FALSE(ex.submitAndWait("afterStop", [&ran]() { ran = true; }));
    EXPECT_FALSE(ran.load());
}

TEST(TaskExecutorLifecycle, StopDiscardsQueuedTasksAndReleasesWhatTheyCaptured)
{
    TaskExecutor ex;
    ex.start(0);
    Gate gate;
    ASSERT_TRUE(ex.submit("gate", [&gate]() { gate.hold(); }));
    gate.waitEntered();
    // The use count shows whether the closures are gone: the test's own reference plus ten queued
    // copies make 11, and it must be back at 1 once stop has discarded the queue.
    auto captured = std::make_shared<int>(0);
    std::atomic<int> ran{0};
    for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(ex.submit("queued", [captured, &ran]() { ++ran; }));
    EXPECT_EQ(11, captured.use_count());

    // stop has to wait for the task in the gate, so it runs on its own thread. isRunning turning
    // false shows that stopping has begun; opening the gate earlier would let the worker run the
    // queued tasks.
    std::thread stopper([&ex]() { ex.stop(); });
    while (ex.isRunning())
        std::this_thread::sleep_for(1ms);
    gate.release();
    stopper.join();
    EXPECT_EQ(0, ran.load());
    EXPECT_EQ(1, captured.use_count());

    // The second start must bring back neither the discarded tasks nor their statistics.
    ex.start(0);
    const TaskExecutor::Statistics s = ex.getStatistics();
    EXPECT_EQ(0u, s.ops);
    EXPECT_EQ(0u, s.normalPriorityQueueMaxDepth);
    ASSERT_TRUE(ex.submitAndWait("afterRestart", []() {}));
    EXPECT_EQ(0, ran.load());
}

TEST(TaskExecutorLifecycle, ClearingAndCancellingWhileStopFreesTheRecordsIsSafe)
{
    // Run under AddressSanitizer: a record that stop freed and a clear or a
    // cancel still touched shows as a heap use after free.
    for (int round = 0; round < 200; ++round)
    {
        TaskExecutor ex;
        ex.start(0);
        std::atomic<bool> open{false};
        ex.submit("gate",
                  [&open]
                  {
                      // Spins rather than sleeps, so the worker leaves almost as soon as open is
                      // set and the clean-up in stop falls close to the clear and the cancel.
                      while (!open.load())
                          std::this_thread::yield();
                  });
        // Captures too large for the record, so dropping each takes a while.
        auto payload = std::make_shared<std::vector<char>>(256);
        // Every second task carries user value 7, which makes 150 of 300, so the cancel and the
        // clear compete for the same records.
        for (int i = 0; i < 300; ++i)
        {
            ex.submit(
                "queued", [payload, padding = std::array<char, 128>{}]() { (void)padding; }, 0, i % 2 == 0 ? 7 : 0);
        }

        std::atomic<int> ready{0};
        // A barrier for three threads, the two helpers and the test itself: each adds itself and
        // spins until the count is 3, so that clear, cancel and stop begin nearly together.
        auto whenAllReady = [&ready]
        {
            ++ready;
            while (ready.load() < 3)
                std::this_thread::yield();
        };
        std::thread clearer(
            [&]
            {
                whenAllReady();
                ex.clearQueues();
            });
        std::thread canceller(
            [&]
            {
                whenAllReady();
                ex.cancelByUserValue(7);
            });
        whenAllReady();
        // The gate has to open before stop is called on this same thread, since stop would
        // otherwise wait for a worker that never leaves its loop.
        open.store(true);
        ex.stop();
        clearer.join();
        canceller.join();
        EXPECT_EQ(1, payload.use_count()) << "round " << round << ": a discarded task kept its capture";
    }
}

TEST(TaskExecutorLifecycle, PostsWhileNotAcceptingAreDroppedButAnsweredTrue)
{
    TaskExecutor ex;
    ex.start(0);
    ex.setAcceptingTasks(false);
    std::atomic<bool> ran{false};
    EXPECT_TRUE(ex.submit("dropped", [&ran]() { ran = true; }));
    // Answers true although the task never runs, so a true answer proves execution only while the
    // executor accepts tasks.
    EXPECT_TRUE(ex.submitAndWait("dropped", [&ran]() { ran = true; }));
    EXPECT_TRUE(ex.submitDelayed("dropped", 0, [&ran]() { ran = true; }));
    EXPECT_EQ(0u, ex.getStatistics().normalPriorityQueueFailures);

    ex.setAcceptingTasks(true);
    // Two flushes with a 50 ms pause between them give a post that was kept after all, the delayed
    // one included, time to run before ran is read.
    ASSERT_TRUE(ex.submitAndWait("flush", []() {}));
    std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(ex.submitAndWait("flush", []() {}));
    EXPECT_FALSE(ran.load());
}

// ---------------------------------------------------------------------------
// submitAndWait

TEST(TaskExecutorSubmitAndWait, ReturnsAfterTheTaskRanWithItsEffectsVisible)
{
    TaskExecutor ex;
    ex.start(0);
    int value = 0; // touched by the worker only while the caller waits
    for (int i = 1; i <= 100; ++i)
    {
        // value is a plain int, so the hand-over inside submitAndWait has to make the worker's
        // write visible to the caller, and the caller's read must come before the next write.
        ASSERT_TRUE(ex.submitAndWait("increment", [&value]() { ++value; }));
        ASSERT_EQ(i, value);
    }
    bool low = false;
    ASSERT_TRUE(ex.submitAndWait(
        "low", [&low]() { low = true; }, TaskExecutor::kLowPriority));
    EXPECT_TRUE(low);
}

TEST(TaskExecutorSubmitAndWait, StopWithTheTasksQueuedReleasesTheCallerWithFalse)
{
    TaskExecutor ex;
    ex.start(0);
    Gate gate;
    ASSERT_TRUE(ex.submit("gate", [&gate]() { gate.hold(); }));
    gate.waitEntered();

    std::atomic<bool> ran{false};
    auto waiter = std::async(std::launch::async, [&]() { return ex.submitAndWait("late", [&ran]() { ran = true; }); });
    // One waiting submitAndWait stands in the queue as two tasks, so a count of 2 means that the
    // caller has posted both and is blocked or about to block.
    while (ex.queuedTaskCount() < 2)
        std::this_thread::sleep_for(1ms);
    std::thread stopper([&ex]() { ex.stop(); });
    while (ex.isRunning())
        std::this_thread::sleep_for(1ms);
    // The gate opens only after stop has begun, so the worker must discard the late task instead
    // of running it.
    gate.release();
    stopper.join();

    ASSERT_EQ(std::future_status::ready, waiter.wait_for(kGenerous)) << "caller left waiting after stop";
    EXPECT_FALSE(waiter.get());
    EXPECT_FALSE(ran.load());
}

TEST(TaskExecutorSubmitAndWait, RacingStopNeverLeavesACallerBlocked)
{
    for (int round = 0; round < 100; ++round)
    {
        TaskExecutor ex;
        ex.start(0);
        constexpr int kCallers = 3;
        std::atomic<int> ran[kCallers] = {};
        // Declared after ex and ran, so the futures are destroyed first. The destructor of a
        // std::async future waits for its thread, which uses both by reference.
        std::vector<std::future<bool>> results;
        for (int c = 0; c < kCallers; ++c)
        {
            results.push_back(std::async(std::launch::async,
                                         [&ex, &ran, c]()
                                         {
                                             bool all = true;
                                             for (int i = 0; i < 20; ++i)
                                             {
                                                 const bool ok = ex.submitAndWait("race", [&ran, c]() { ++ran[c]; });
                                                 all = all && ok;
                                                 if (!ok)
                                                     break;
                                             }
                                             return all;
                                         }));
        }
        // Moves the stop by 7 microseconds a round, from 0 to 693, so that it meets the callers at
        // different points of posting, running and being released.
        std::this_thread::sleep_for(std::chrono::microseconds(round * 7));
        ex.stop();
        for (int c = 0; c < kCallers; ++c)
        {
            ASSERT_EQ(std::future_status::ready, results[c].wait_for(kGenerous)) << "round " << round;
            const bool all = results[c].get();
            // Only the outcome with no refusal is compared with 20. After a false answer the
            // caller has left its loop early, and the number of runs depends on timing.
            if (all)
            {
                EXPECT_EQ(20, ran[c].load()) << "a true answer means every task ran";
            }
        }
    }
}

TEST(TaskExecutorSubmitAndWait, CancelByUserValueReleasesTheCaller)
{
    TaskExecutor ex;
    ex.start(0);
    Gate gate;
    ASSERT_TRUE(ex.submit("gate", [&gate]() { gate.hold(); }));
    gate.waitEntered();
    RunLog log;
    ASSERT_TRUE(ex.submit(
        "keep", [&log]() { log.add('k'); }, 0, 7));
    auto waiter = std::async(std::launch::async,
                             [&]()
                             {
                                 return ex.submitAndWait(
                                     "cancelled", []() {}, 0, 42);
                             });
    // One kept task plus the two tasks of the waiting call make 3, which proves that the call to
    // be cancelled is fully queued.
    while (ex.queuedTaskCount() < 3)
        std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(ex.submit(
        "keep", [&log]() { log.add('K'); }, 0, 7));
    // Takes tasks out of the middle of the queue: 'k' stands before them and 'K' after them, and
    // both have to survive in that order.
    ex.cancelByUserValue(42);
    // The gate is still closed here, so the worker cannot have released the caller; the cancel
    // itself has to do it.
    ASSERT_EQ(std::future_status::ready, waiter.wait_for(kGenerous));
    EXPECT_FALSE(waiter.get());
    gate.release();
    EXPECT_EQ("kK", log.waitForLength(2));
}

TEST(TaskExecutorSubmitAndWait, ClearingTheQueuesWhileTheTaskRunsReleasesTheCallerSafely)
{
    TaskExecutor ex;
    ex.start(0);
    Gate gate;
    auto waiter =
        std::async(std::launch::async, [&]() { return ex.submitAndWait("held", [&gate]() { gate.hold(); }); });
    gate.waitEntered();
    // Of the call's two tasks one is running inside the gate, so the clear can remove only the
    // other. That removal has to release the caller.
    ex.clearQueues();
    ASSERT_EQ(std::future_status::ready, waiter.wait_for(kGenerous));
    EXPECT_TRUE(waiter.get()) << "the task was not removed: it is running";
    // The caller's stack is gone; finishing the task must not write to it.
    gate.release();
    // A further call that completes shows that the worker got through the end of the held task and
    // still serves its queue.
    ASSERT_TRUE(ex.submitAndWait("after", []() {}));
}

// ---------------------------------------------------------------------------
// Worker identity, timing and names

TEST(TaskExecutorWorker, TlsCurrentNamesTheExecutorOnlyOnItsWorker)
{
    TaskExecutor a;
    TaskExecutor b;
    a.start(0);
    b.start(3);
    TaskExecutor* seenA = nullptr;
    TaskExecutor* seenB = nullptr;
    // The lambda reads the variable on the worker's thread, and submitAndWait makes the stored
    // pointer visible here.
    ASSERT_TRUE(a.submitAndWait("a", [&]() { seenA = TaskExecutor::_tlsCurrent; }));
    ASSERT_TRUE(b.submitAndWait("b", [&]() { seenB = TaskExecutor::_tlsCurrent; }));
    EXPECT_EQ(&a, seenA);
    EXPECT_EQ(&b, seenB);
    // The test thread is no worker, so its own copy stays null even after it has waited on both
    // executors.
    EXPECT_EQ(nullptr, TaskExecutor::_tlsCurrent);
}

// Adds nothing to the fixture; it gives the tests that read the log a suite name of their own.
class TaskExecutorLogged : public WithCapturedLog
{
};

TEST_F(TaskExecutorLogged, SlowTaskIsWarnedWithItsNameAndTimes)
{
    TaskExecutor ex;
    ex.setSlowExecutionThresholdMs(100);
    ex.start(0);
    ASSERT_TRUE(ex.submitAndWait("slowOne", []() { std::this_thread::sleep_for(150ms); }));
    ASSERT_TRUE(ex.submitAndWait("fastOne", []() {}));
    ASSERT_TRUE(ex.submitAndWait(nullptr, []() { std::this_thread::sleep_for(110ms); }));
    // Stopping before the log is read makes sure that the worker has written its last warning.
    ex.stop();

    // Of the three calls only those sleeping 150 ms and 110 ms pass the limit of 100 ms. The
    // second of them has no name and has to appear as '?'.
    const std::vector<std::string> warnings = log.linesContaining("exceeded slow execution threshold");
    ASSERT_EQ(2u, warnings.size());
    const std::regex shape("W/TE: execution of '(.*)' for (\\d+)ms exceeded slow execution threshold of 100ms by "
                           "(\\d+)ms");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(warnings[0], m, shape)) << warnings[0];
    EXPECT_EQ("slowOne", m[1].str());
    const long elapsed = std::stol(m[2].str());
    EXPECT_GE(elapsed, 150);
    // Both numbers have to come from the same measurement: 153 ms, for example, must be reported
    // as exceeding the threshold by 53 ms.
    EXPECT_EQ(elapsed - 100, std::stol(m[3].str()));
    ASSERT_TRUE(std::regex_match(warnings[1], m, shape)) << warnings[1];
    EXPECT_EQ("?", m[1].str());
}

TEST_F(TaskExecutorLogged, ZeroThresholdNeverWarns)
{
    TaskExecutor ex;
    // No threshold was set, so the default has to act as "off" even for a task of 20 ms.
    ex.start(0);
    ASSERT_TRUE(ex.submitAndWait("slowOne", []() { std::this_thread::sleep_for(20ms); }));
    ex.stop();
    EXPECT_TRUE(log.linesContaining("exceeded").empty());
}

TEST(TaskExecutorWorker, ActiveTaskNameIsReadableWhileTheTaskRuns)
{
    TaskExecutor ex;
    ex.start(0);
    EXPECT_EQ("", ex.getActiveTaskName());
    std::string seenInside;
    // The task asks for the name from inside itself, the one moment at which it is certain to be
    // the active one.
    ASSERT_TRUE(ex.submitAndWait("outer", [&]() { seenInside = ex.getActiveTaskName(); }));
    EXPECT_EQ("outer", seenInside);

    // A delayed post keeps its own copy of the name: the caller's text is
    // gone long before the task runs.
    std::promise<std::string> inside;
    {
        std::string transient = "delayedName";
        ASSERT_TRUE(ex.submitDelayed(transient.c_str(), 10, [&]() { inside.set_value(ex.getActiveTaskName()); }));
        transient.assign("overwritten!");
    }
    // It does not matter whether the task has already run: the promise keeps the value until the
    // future is read.
    auto f = inside.get_future();
    ASSERT_EQ(std::future_status::ready, f.wait_for(kGenerous));
    EXPECT_EQ("delayedName", f.get());
}

// ---------------------------------------------------------------------------
// Count slots and function counts

TEST(TaskExecutorCounts, CountSlotsTrackCountAndExecutionTimes)
{
    TaskExecutor ex;
    ex.allocateCountSlots(5);
    ex.start(0);
    // The last argument is the count slot, so the three sleeps of 1, 2 and 6 ms are all recorded
    // in slot 2.
    for (int ms : {1, 2, 6})
        ASSERT_TRUE(ex.submit(
            "timed", [ms]() { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }, 0, 0, 2));
    // Tasks of one queue run in order, so when the flush returns the timed ones before it have
    // finished.
    ASSERT_TRUE(ex.submitAndWait("flush", []() {}));
    ASSERT_TRUE(ex.submitAndWait(
        "slotted", []() {}, 0, 0, 4));
    // Five slots have the indexes 0 to 4. A post with slot 5 is still accepted, but it has no slot
    // to be counted in.
    ASSERT_TRUE(ex.submit(
        "outOfRange", []() {}, 0, 0, 5));
    ASSERT_TRUE(ex.submitAndWait("flush", []() {}));

    TaskExecutor::CountSlotStats s;
    ASSERT_TRUE(ex.getCountSlotStats(2, s));
    EXPECT_EQ(3u, s.count);
    // A sleep may last longer than asked but not shorter, so the limits are lower ones: 1 ms for
    // the quickest task and 6 ms for the slowest, in nanoseconds.
    EXPECT_GE(s.minExecNanos, 1000000u);
    EXPECT_GE(s.maxExecNanos, 6000000u);
    EXPECT_LT(s.minExecNanos, s.maxExecNanos);
    EXPECT_GE(s.avgExecNanos, s.minExecNanos);
    EXPECT_LE(s.avgExecNanos, s.maxExecNanos);

    ASSERT_TRUE(ex.getCountSlotStats(4, s));
    EXPECT_EQ(2u, s.count) << "both tasks of a submitAndWait count in its slot";
    ASSERT_TRUE(ex.getCountSlotStats(0, s));
    EXPECT_EQ(0u, s.count);
    EXPECT_FALSE(ex.getCountSlotStats(5, s));

    ex.stop();
    ex.start(0);
    ASSERT_TRUE(ex.getCountSlotStats(2, s));
    EXPECT_EQ(3u, s.count) << "slots survive stop and start";
}

TEST(TaskExecutorCounts, ResetFunctionCountsLeavesIdsOneToNineAtZero)
{
    TaskExecutor ex;
    // Counted before the reset, so id 12 must be gone from the map, which then holds exactly the
    // ids 1 to 9.
    ex.incrementFunctionCount(12);
    ex.resetFunctionCounts();
    ex.incrementFunctionCount(3);
    ex.incrementFunctionCount(3);
    const std::map<uint32_t, uint64_t> counts = ex.getFunctionCountsById();
    ASSERT_EQ(9u, counts.size());
    for (uint32_t id = 1; id <= 9; ++id)
        EXPECT_EQ(id == 3 ? 2u : 0u, counts.at(id)) << "id " << id;
}

TEST_F(TaskExecutorLogged, FunctionCountsByNameAreDumpedInNameOrder)
{
    TaskExecutor ex;
    ex.setName("counted");
    ex.setTrackFunctionCounts(true);
    ex.start(0);
    // "b" is posted before "a", so a dump in order of first use would differ from the one by name
    // expected below.
    ASSERT_TRUE(ex.submit("b", []() {}));
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(ex.submit("a", []() {}));
    ASSERT_TRUE(ex.submitAndWait(nullptr, []() {}));
    ex.dumpFunctionCounts();
    ex.stop();

    auto row = [](const char* name, int count)
    {
        char buf[128];
        snprintf(buf, sizeof buf, "I/TE:     %32s: %d", name, count);
        return std::string(buf);
    };
    const std::string sep = "I/TE: " + std::string(63, '-');
    // The call without a name counts its two tasks separately, one as "?" and the other as
    // "unknown.submitAndWait". '?' sorts before the letters, which puts it first.
    const std::vector<std::string> expected = {
        sep,         "I/TE: Dumping Function Counts: counted", sep, row("?", 1), row("a", 3),
        row("b", 1), row("unknown.submitAndWait", 1),          sep,
    };
    // Takes each info line the executor has logged, so the dump has to be its only info output in
    // the whole test.
    const std::vector<std::string> lines = log.linesContaining("I/TE: ");
    EXPECT_EQ(expected, lines);
}

// ---------------------------------------------------------------------------
// Watchdog

struct WatchdogFixCase
{
    const char* what;
    bool nullSettings;
    int hangDetectionMs;
    int intervalMs;
    int expectedHang;
    int expectedInterval;
    bool warned;
};

TEST_F(TaskExecutorLogged, WatchdogFixesUnusableTimings)
{
    // A detection below 2000 ms is raised to 2000 without a word. An interval not above twice the
    // detection is set to twice that value with a warning: 500 and 1000 become 2000 and 4000, and
    // 3000 with 6000 warns though nothing changes. Twice 2000000000 does not fit an int, so that
    // interval stops at 2147483647.
    const WatchdogFixCase cases[] = {
        {"defaults", true, 0, 0, 2000, 5000, false},
        {"short detection raised, interval kept", false, 1000, 5000, 2000, 5000, false},
        {"interval equal to twice the detection", false, 3000, 6000, 3000, 6000, true},
        {"both too short", false, 500, 1000, 2000, 4000, true},
        {"interval just long enough", false, 2000, 4001, 2000, 4001, false},
        {"huge detection does not overflow", false, 2000000000, 100, 2000000000, 2147483647, true},
    };
    for (const WatchdogFixCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        TaskExecutor ex;
        ex.setName("fixup");
        TaskExecutor::WatchdogSettings in;
        in.enabled = false;
        in.hangDetectionMs = c.hangDetectionMs;
        in.intervalMs = c.intervalMs;
        // The log collects over all rounds, so a round looks only at how many warnings it has
        // added.
        const size_t before = log.linesContaining("configured poorly").size();
        ex.startWatchdog(c.nullSettings ? nullptr : &in);
        const TaskExecutor::WatchdogSettings out = ex.getWatchdogSettings();
        EXPECT_EQ(c.expectedHang, out.hangDetectionMs);
        EXPECT_EQ(c.expectedInterval, out.intervalMs);
        EXPECT_TRUE(out.enabled) << "starting the watchdog enables it";
        const std::vector<std::string> warned = log.linesContaining("configured poorly");
        ASSERT_EQ(before + (c.warned ? 1 : 0), warned.size());
        if (c.warned)
        {
            EXPECT_EQ("W/TE: watchdog('fixup') configured poorly, changing to interval of " +
                          std::to_string(c.expectedInterval) + "ms with detection of " +
                          std::to_string(c.expectedHang) + "ms",
                      warned.back());
        }

        // Stopping ends the interval wait at once rather than after it.
        const auto t0 = std::chrono::steady_clock::now();
        // The shortest interval in the table is 4 seconds and the longest about 24 days, so a stop
        // that waited its interval out would miss the limit of 3 seconds.
        ex.stopWatchdog();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
    }
}

namespace
{

// Runs a task that blocks the worker until the watchdog reports the hang,
// then lingers for `after` and returns. Returns the fatal lines logged.
void blockUntilHangReported(TaskExecutor& ex, CaptureLogger& log, bool abortOnHang, std::chrono::milliseconds after)
{
    TaskExecutor::WatchdogSettings wd;
    wd.hangDetectionMs = 2000;
    // Exactly twice the detection: the interval is kept, and the warning it causes is not among
    // the fatal lines the callers compare.
    wd.intervalMs = 4000;
    wd.abortOnHang = abortOnHang;
    ex.start(0);
    ex.startWatchdog(&wd);
    // This function returns once the task is posted. It is the worker that blocks, and the callers
    // wait for it with a submitAndWait of their own. The task refers to log, which has to outlive
    // it.
    ASSERT_TRUE(ex.submit("blocker",
                          [&log, after]()
                          {
                              ASSERT_TRUE(log.waitFor("detected hang", 60s));
                              std::this_thread::sleep_for(after);
                          }));
}

} // namespace

TEST_F(TaskExecutorLogged, HangIsReportedOnceAndTheExecutorGoesOnWhenNotAborting)
{
    TaskExecutor ex;
    ex.setName("hangy");
    blockUntilHangReported(ex, log, false, 0ms);
    // Queued behind the blocker, so it returns only after the hang has been reported and the
    // worker has moved on.
    ASSERT_TRUE(ex.submitAndWait("afterHang", []() {}));
    // Let the grace pass so the watchdog has decided about this hang.
    std::this_thread::sleep_for(2500ms);
    ex.stop();

    const std::vector<std::string> lines = log.linesContaining("F/TE: ");
    // One report without pushed operations has three lines: the headline, the note on the stack
    // and the rule. A second report of the same hang would raise the count.
    ASSERT_EQ(3u, lines.size());
    // The depth is matched loosely, because it depends on whether "afterHang" was already queued
    // when the report was made.
    EXPECT_TRUE(std::regex_match(
        lines[0], std::regex("F/TE: watchdog\\('hangy'\\) detected hang - depth=\\d+, ops=1, activeOpName='blocker'!")))
        << lines[0];
    EXPECT_EQ("F/TE:     No operations on the stack", lines[1]);
    EXPECT_EQ("F/TE: " + std::string(63, '-'), lines[2]);
}

TEST_F(TaskExecutorLogged, HangReportListsTheOperationStack)
{
    TaskExecutor ex;
    ex.setName("stacked");
    // "inner" is popped again before "innermost" is pushed, which leaves outer, the entry without
    // a name and innermost. The report lists them with the newest first and shows the null name as
    // '?'.
    ex.pushOperation("outer");
    ex.pushOperation(nullptr);
    ex.pushOperation("inner");
    ex.popOperation();
    ex.pushOperation("innermost");
    blockUntilHangReported(ex, log, false, 0ms);
    ASSERT_TRUE(ex.submitAndWait("afterHang", []() {}));
    std::this_thread::sleep_for(2500ms);
    ex.stop();
    const std::vector<std::string> lines = log.linesContaining("F/TE: ");
    // The headline, three operations and the closing rule make five lines.
    ASSERT_EQ(5u, lines.size());
    EXPECT_EQ("F/TE:  --->:innermost", lines[1]);
    EXPECT_EQ("F/TE:  --->:?", lines[2]);
    EXPECT_EQ("F/TE:  --->:outer", lines[3]);
}

TEST(TaskExecutorWatchdogDeathTest, HangAbortsTheProcessAfterTheGrace)
{
    // In this style the child process starts the test program afresh and runs up to the statement,
    // instead of continuing from a fork of a process that may already have other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The stuck task sleeps for 120 seconds, longer than the 90 the child waits, so the hang
    // cannot end by itself. If no abort comes, the child leaves with code 0, which KilledBySignal
    // rejects.
    EXPECT_EXIT(
        {
            CaptureLogger log;
            globalLogger = &log;
            TaskExecutor ex;
            ex.setName("doomed");
            TaskExecutor::WatchdogSettings wd;
            wd.abortOnHang = true;
            ex.start(0);
            ex.startWatchdog(&wd);
            ex.submit("stuck", []() { std::this_thread::sleep_for(120s); });
            std::this_thread::sleep_for(90s);
            std::exit(0);
        },
        ::testing::KilledBySignal(SIGABRT), "watchdog\\('doomed'\\) detected hang.*activeOpName='stuck'");
}

TEST(TaskExecutorWatchdogDeathTest, HangThatEndsDuringTheGraceDoesNotAbort)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The blocker ends 300 ms after the report. The child then stays alive for 3 more seconds, so
    // that an abort that comes late still ends it and fails the test.
    EXPECT_EXIT(
        {
            CaptureLogger log;
            globalLogger = &log;
            TaskExecutor ex;
            ex.setName("resumed");
            // Like a process that was paused: the worker catches up right
            // after the report, within the grace.
            blockUntilHangReported(ex, log, true, 300ms);
            ex.submitAndWait("afterHang", []() {});
            std::this_thread::sleep_for(3s);
            ex.stop();
            globalLogger = nullptr;
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "detected hang");
}

// ---------------------------------------------------------------------------
// Delayed tasks

TEST(TaskExecutorDelayed, DelayedTasksRunInDueOrder)
{
    TaskExecutor ex;
    ex.start(0);
    RunLog log;
    // The posts are made out of due order, and the one due second goes to the low queue, so only
    // the delays can produce "123". Gaps of 100 ms leave room for scheduling delays.
    ASSERT_TRUE(ex.submitDelayed("late", 300, [&log]() { log.add('3'); }));
    ASSERT_TRUE(ex.submitDelayed("early", 100, [&log]() { log.add('1'); }));
    ASSERT_TRUE(ex.submitDelayed(
        "middle", 200, [&log]() { log.add('2'); }, TaskExecutor::kLowPriority));
    EXPECT_EQ("123", log.waitForLength(3));
}

TEST(TaskExecutorDelayed, StopCancelsPendingDelayedTasksAtOnce)
{
    TaskExecutor ex;
    // A stopped executor refuses a delayed post at once, even one with delay 0, rather than
    // keeping it for the next start.
    EXPECT_FALSE(ex.submitDelayed("stopped", 0, []() {}));
    ex.start(0);
    std::atomic<bool> ran{false};
    auto captured = std::make_shared<int>(0);
    ASSERT_TRUE(ex.submitDelayed("pending", 10000, [&ran, captured]() { ran = true; }));
    EXPECT_EQ(2, captured.use_count());
    const auto t0 = std::chrono::steady_clock::now();
    ex.stop();
    // The entry is due after 10 seconds, so a stop that waited for it would miss this limit.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    // The closure has to be destroyed along with its entry, not kept until the executor itself
    // goes.
    EXPECT_EQ(1, captured.use_count());

    // A new start gets a fresh delayed-task queue.
    ex.start(0);
    std::promise<void> done;
    ASSERT_TRUE(ex.submitDelayed("again", 0, [&done]() { done.set_value(); }));
    EXPECT_EQ(std::future_status::ready, done.get_future().wait_for(kGenerous));
    ex.stop();
    EXPECT_FALSE(ran.load());
}

TEST(TaskExecutorDelayed, StopWhileDelayedTasksFallDueDoesNotDeadlock)
{
    // Entries falling due post through the queue lock while stop tears the
    // delayed-task queue down: its destruction must not hold that lock.
    std::atomic<int> ran{0};
    for (int round = 0; round < 30; ++round)
    {
        TaskExecutor ex;
        ex.start(0);
        // Delays of 0, 1 and 2 ms in turn meet a stop that comes 0 to 1450 microseconds later, so
        // entries fall due before and during the teardown.
        for (int i = 0; i < 200; ++i)
            ASSERT_TRUE(ex.submitDelayed("due", static_cast<unsigned long>(i % 3), [&ran]() { ++ran; }));
        std::this_thread::sleep_for(std::chrono::microseconds(round * 50));
        ex.stop();
    }
    // How many tasks run depends on timing, so only the upper limit is checked. What matters is
    // that each stop returns.
    EXPECT_LE(ran.load(), 30 * 200);
}

TEST(TaskExecutorDelayed, HugeDelaysWaitForeverAndNeverOverflow)
{
    TaskExecutor ex;
    ex.start(0);
    // Delays that would overflow a signed 64-bit deadline if carelessly converted. Even the
    // smallest, 10000000000000 ms, is 10^19 ns, above the limit of about 9.2 * 10^18.
    const unsigned long huge[] = {
        std::numeric_limits<unsigned long>::max(),
        static_cast<unsigned long>(std::numeric_limits<int64_t>::max()),
        static_cast<unsigned long>(std::numeric_limits<int64_t>::max() / 1000),
        1ul << 62,
        10000000000000ul, // about 300 years
    };
    std::atomic<int> ran{0};
    for (unsigned long delayMs : huge)
        ASSERT_TRUE(ex.submitDelayed("never", delayMs, [&ran]() { ++ran; })) << delayMs;
    // Entries due now still run, behind the far ones in the queue.
    std::promise<void> done;
    ASSERT_TRUE(ex.submitDelayed("now", 0, [&done]() { done.set_value(); }));
    ASSERT_EQ(std::future_status::ready, done.get_future().wait_for(kGenerous));
    std::promise<void> soon;
    // Unlike the entry due at once, this one needs a real wait: the queue has to sleep until the
    // nearest deadline and not until one of the far ones.
    ASSERT_TRUE(ex.submitDelayed("soon", 50, [&soon]() { soon.set_value(); }));
    ASSERT_EQ(std::future_status::ready, soon.get_future().wait_for(kGenerous));
    ex.stop();
    // A deadline that had wrapped into the past would have made its task run by now.
    EXPECT_EQ(0, ran.load());
}

// ---------------------------------------------------------------------------
// Records and callables

TEST(TaskExecutorRecords, LargeAndMoveOnlyCapturesRunAndAreReleased)
{
    TaskExecutor ex;
    ex.start(0);
    struct Big
    {
        char bytes[200];
    };
    Big big{};
    // Only the last byte is marked, since a capture that was copied short would lose that one
    // first.
    big.bytes[199] = 'z';
    char seen = 0;
    ASSERT_TRUE(ex.submitAndWait("big", [big, &seen]() { seen = big.bytes[199]; }));
    EXPECT_EQ('z', seen);

    auto shared = std::make_shared<int>(5);
    std::function<void()> fn = [shared]() {};
    for (int i = 0; i < 300; ++i)
        ASSERT_TRUE(ex.submit("fn", fn));
    ASSERT_TRUE(ex.submitAndWait("flush", []() {}));
    // Each of the 300 posts copied fn and with it the shared pointer. Once the flush has returned
    // and fn is cleared, the test's own reference has to be the last one.
    fn = nullptr;
    EXPECT_EQ(1, shared.use_count()) << "a finished task's captures go when it has run";

    auto owned = std::make_unique<int>(9);
    int got = 0;
    // The unique_ptr makes this lambda movable but not copyable, so the executor must store
    // callables without copying them; a std::function could not hold it.
    ASSERT_TRUE(ex.submitAndWait("moveOnly", [p = std::move(owned), &got]() { got = *p; }));
    EXPECT_EQ(9, got);
}

TEST(TaskExecutorRecords, RecordsOfABurstAreReusedAndTrimmedAfterIdling)
{
    TaskExecutor ex;
    ex.start(0);
    std::atomic<int> ran{0};
    // The second burst comes after the worker has had time to trim, so it also covers taking new
    // records once the old blocks are gone. The counter runs on over both rounds, from 1000 to
    // 2000.
    for (int round = 0; round < 2; ++round)
    {
        Gate gate;
        ASSERT_TRUE(ex.submit("gate", [&gate]() { gate.hold(); }));
        gate.waitEntered();
        for (int i = 0; i < 1000; ++i)
            ASSERT_TRUE(ex.submit("burst", [&ran]() { ++ran; }));
        gate.release();
        ASSERT_TRUE(ex.submitAndWait("flush", []() {}));
        EXPECT_EQ(1000 * (round + 1), ran.load());
        // Long enough idle for the worker to free the blocks of the burst.
        std::this_thread::sleep_for(std::chrono::milliseconds(TaskExecutor::kRecordTrimIdleMs + 500));
    }
    ASSERT_TRUE(ex.submitAndWait("afterTrim", []() {}));
}

// ---------------------------------------------------------------------------
// Deferred calls

namespace
{

// Carries what addDeferredLabel needs. deferUntilIdle receives only its address, so the object has
// to live until the deferred call has been made.
struct Deferral
{
    RunLog* log;
    char label;
};

void addDeferredLabel(void* deferral)
{
    const Deferral* d = static_cast<Deferral*>(deferral);
    d->log->add(d->label);
}

} // namespace

// A burst of queued tasks, each deferring a call: the calls wait for the
// burst to end, or for kDeferredCallsEveryTasks tasks when it is longer.
TEST(TaskExecutorDeferred, CallsWaitForTheWorkerToIdleOrForABoundedRunOfTasks)
{
    const int every = TaskExecutor::kDeferredCallsEveryTasks;
    struct Case
    {
        const char* what;
        int tasks;
        std::string expected;
    };
    // Each task logs 't' and defers a 'd'. Five tasks stay below the bound, so their calls come
    // after the last task. With three tasks more than the bound, the calls made so far run when it
    // is reached, and the last three follow at the end. The gate defers nothing and does not shift
    // the count.
    const Case cases[] = {
        {"a short burst", 5, "ttttt" + std::string(5, 'd')},
        {"a burst longer than the bound", every + 3, std::string(every, 't') + std::string(every, 'd') + "ttt" + "ddd"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        TaskExecutor ex;
        ex.start(0);
        Gate gate;
        // Holding the worker until the whole burst is queued keeps it from going idle in between,
        // which would make the deferred calls early.
        ASSERT_TRUE(ex.submit("gate", [&gate]() { gate.hold(); }));
        gate.waitEntered();
        RunLog log;
        Deferral deferral{&log, 'd'};
        for (int i = 0; i < c.tasks; ++i)
            ASSERT_TRUE(ex.submit("defers",
                                  [&]()
                                  {
                                      log.add('t');
                                      EXPECT_TRUE(TaskExecutor::deferUntilIdle(addDeferredLabel, &deferral));
                                  }));
        gate.release();
        EXPECT_EQ(c.expected, log.waitForLength(c.expected.size()));
        ex.stop();
    }
}

TEST(TaskExecutorDeferred, SubmitAndWaitReturnsAfterWhatItsTaskDeferred)
{
    TaskExecutor ex;
    ex.start(0);
    for (int round = 0; round < 20; ++round)
    {
        // Log and deferral belong to one round, so a call made after the caller was released would
        // reach objects that no longer exist.
        RunLog log;
        Deferral deferral{&log, 'd'};
        ASSERT_TRUE(ex.submitAndWait("waited",
                                     [&]()
                                     {
                                         EXPECT_TRUE(TaskExecutor::deferUntilIdle(addDeferredLabel, &deferral));
                                         log.add('w');
                                     }));
        // A length of 0 does not wait: both letters have to be there when submitAndWait returns.
        ASSERT_EQ("wd", log.waitForLength(0)) << "the deferred call is made before the caller is released";
    }
    ex.stop();
}

TEST(TaskExecutorDeferred, OffAWorkerNothingIsKeptAndRunNowIsHarmless)
{
    RunLog log;
    Deferral deferral{&log, 'd'};
    // Off a worker the answer is false and nothing is kept, so neither runDeferredNow nor anything
    // later may log a 'd'.
    EXPECT_FALSE(TaskExecutor::deferUntilIdle(addDeferredLabel, &deferral));
    TaskExecutor::runDeferredNow();
    EXPECT_EQ("", log.waitForLength(0));

    // On the worker, runDeferredNow makes the calls within the task.
    TaskExecutor ex;
    ex.start(0);
    ASSERT_TRUE(ex.submitAndWait("runsNow",
                                 [&]()
                                 {
                                     EXPECT_TRUE(TaskExecutor::deferUntilIdle(addDeferredLabel, &deferral));
                                     // Called before 't' is logged, so the order is "dt"; without
                                     // it the deferred call would follow the task.
                                     TaskExecutor::runDeferredNow();
                                     log.add('t');
                                 }));
    EXPECT_EQ("dt", log.waitForLength(0));
    ex.stop();
}

TEST(TaskExecutorWakeupHold, PostsWithinHoldsWakeTheWorkerOnceTheOutermostEnds)
{
    // A just-started worker takes no task before its first wake-up.
    TaskExecutor ex;
    ex.start(0);
    RunLog log;
    {
        // Holds nest: the end of the inner one must not wake the worker while this one exists. 'c'
        // is posted between the two ends to check that the holding goes on.
        TaskExecutor::WakeupHold outer;
        {
            TaskExecutor::WakeupHold inner;
            postLabelled(ex, log, 'a');
            postLabelled(ex, log, 'b');
        }
        postLabelled(ex, log, 'c');
        // Bounded: a worker woken too early would have run 'a' long before.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ("", log.waitForLength(0)) << "ran before the outermost hold ended";
    }
    EXPECT_EQ("abc", log.waitForLength(3));
    const TaskExecutor::Statistics stats = ex.getStatistics();
    // Three posts have to come down to a single wake-up, given when the outer hold ends.
    EXPECT_EQ(1u, stats.wakeUps);
    EXPECT_EQ(3u, stats.normalPriorityQueueMaxDepth) << "the worker found the whole run queued";
    ex.stop();
}

TEST(TaskExecutorWakeupHold, SubmitAndWaitWithinAHoldGivesTheHeldWakeUpsFirst)
{
    TaskExecutor ex;
    ex.start(0);
    RunLog log;
    std::promise<bool> answered;
    std::future<bool> answer = answered.get_future();
    // Runs on its own thread, so a submitAndWait that never returns is noticed by the timed wait
    // below instead of freezing the test.
    std::thread poster(
        [&]()
        {
            TaskExecutor::WakeupHold hold;
            postLabelled(ex, log, 'a');
            // The call blocks inside the scope of the hold, which can end only after the call has
            // returned. It therefore has to give the wake-up held back for 'a' before it waits, or
            // neither side would move.
            answered.set_value(ex.submitAndWait("waited", [&log]() { log.add('w'); }));
        });
    const bool released = answer.wait_for(kGenerous) == std::future_status::ready;
    EXPECT_TRUE(released) << "submitAndWait waited on a worker nobody woke";
    if (!released)
        ex.stop(); // wakes the worker and releases the waiting caller
    poster.join();
    // Both tasks are in the normal queue, so 'a', which was posted under the hold, still runs
    // before the waited one.
    EXPECT_EQ("aw", log.waitForLength(2));
    ex.stop();
}
