#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "shared/OstrelSemaphore.h"

class TimerQueue;

// The executor's queue lock: a plain, non-recursive mutex that spins briefly
// before it sleeps. Posters and the worker hold it for a few dozen
// nanoseconds, so a short spin saves the futex sleep and wake-up that a
// colliding std::mutex pays.
class QueueLock
{
  public:
    QueueLock();
    QueueLock(const QueueLock&) = delete;
    QueueLock& operator=(const QueueLock&) = delete;
    ~QueueLock() { pthread_mutex_destroy(&_mutex); }

    void lock() { pthread_mutex_lock(&_mutex); }
    void unlock() { pthread_mutex_unlock(&_mutex); }
    bool try_lock() { return pthread_mutex_trylock(&_mutex) == 0; }

  private:
    pthread_mutex_t _mutex;
};

// Type-erased nullary callable stored inside a task record. Callables up to
// kInlineBytes live in the record itself, so posting a task that captures a
// few pointers, a reference-counted handle or a std::function allocates
// nothing; larger ones go to the heap.
class TaskCallable
{
  public:
    // Room for a std::function (32 bytes) plus four pointers.
    static constexpr size_t kInlineBytes = 64;

    TaskCallable() = default;
    TaskCallable(const TaskCallable&) = delete;
    TaskCallable& operator=(const TaskCallable&) = delete;
    ~TaskCallable() { reset(); }

    template <class F> void emplace(F&& f)
    {
        using D = std::decay_t<F>;
        reset();
        if constexpr (sizeof(D) <= kInlineBytes && alignof(D) <= alignof(std::max_align_t))
        {
            ::new (static_cast<void*>(_storage)) D(std::forward<F>(f));
            _ops = &kInlineOps<D>;
        }
        else
        {
            *reinterpret_cast<D**>(_storage) = new D(std::forward<F>(f));
            _ops = &kHeapOps<D>;
        }
    }

    void operator()() { _ops->invoke(_storage); }

    void reset()
    {
        if (_ops != nullptr)
        {
            const Ops* ops = _ops;
            _ops = nullptr;
            ops->destroy(_storage);
        }
    }

  private:
    struct Ops
    {
        void (*invoke)(void* storage);
        void (*destroy)(void* storage);
    };

    template <class D>
    static constexpr Ops kInlineOps = {[](void* s) { (*static_cast<D*>(s))(); },
                                       [](void* s) { static_cast<D*>(s)->~D(); }};
    template <class D>
    static constexpr Ops kHeapOps = {[](void* s) { (**static_cast<D**>(s))(); },
                                     [](void* s) { delete *static_cast<D**>(s); }};

    const Ops* _ops = nullptr;
    alignas(std::max_align_t) unsigned char _storage[kInlineBytes];
};

// A named executor with one worker thread and two FIFO queues (normal and low
// priority). Any thread may post; tasks run one at a time on the worker, which
// gives the low-priority queue one turn after every normalTaskBias normal
// tasks while both hold work. A watchdog thread can probe the worker for
// hangs.
class TaskExecutor
{
  public:
    // Flags of submit / submitAndWait / submitDelayed.
    static constexpr int kLowPriority = 1;
    static constexpr int kBounded = 2; // refuse when the chosen queue is at maxQueueLength
    static constexpr int kFront = 4;   // insert at the front (submit only)

    static constexpr uint64_t kDefaultMaxQueueLength = 512;
    static constexpr int kDefaultNormalTaskBias = 50;
    // Task records are allocated in blocks of this many and reused; a burst
    // of posts costs one allocation per block rather than one per task.
    static constexpr size_t kRecordBlockSize = 64;
    // Blocks kept for good (128 records, enough for the usual depth). Blocks
    // beyond them are freed once the worker has been idle for
    // kRecordTrimIdleMs, so back-to-back bursts reuse their records.
    static constexpr size_t kRetainedRecordBlocks = 2;
    static constexpr int kRecordTrimIdleMs = 1000;
    // Pause between a hang report and the abort, so the logger can write it.
    static constexpr int kHangAbortGraceMs = 2000;
    // Shortest hang-detection time the watchdog accepts.
    static constexpr int kMinHangDetectionMs = 2000;
    static constexpr int kWatchdogPollMs = 100;

    // The watchdog's working copy of the configured watchdog settings. The
    // relay core fills it from the configuration's "watchdog" object.
    struct WatchdogSettings
    {
        bool enabled = true;
        int intervalMs = 5000;
        int hangDetectionMs = 2000;
        bool abortOnHang = true;
        int slowExecutionThresholdMs = 100;
    };

    struct Statistics
    {
        uint64_t lowPriorityQueueDepth = 0;
        uint64_t lowPriorityQueueMaxDepth = 0;
        uint64_t normalPriorityQueueDepth = 0;
        uint64_t normalPriorityQueueMaxDepth = 0;
        uint64_t wakeUps = 0;
        uint64_t spuriousWakeups = 0;
        uint64_t lowPriorityQueueFailures = 0;
        uint64_t normalPriorityQueueFailures = 0;
        uint64_t ops = 0;
        uint64_t minExecNanos = 0;
        uint64_t maxExecNanos = 0;
        uint64_t avgExecNanos = 0;
    };

    struct CountSlotStats
    {
        uint64_t count = 0;
        uint64_t minExecNanos = 0;
        uint64_t maxExecNanos = 0;
        uint64_t avgExecNanos = 0;
    };

    // What a submitAndWait caller waits on; lives on the caller's stack.
    struct Waiter
    {
        OstrelSemaphore done;
        bool taskRan = false; // written by the worker under the queue lock
    };

    // One queued or pooled task. Records are reused; a record's name points
    // either at the poster's literal or at ownedName, which lives as long as
    // the record, so a name stays readable while anything can look at it.
    // Records are cache-line aligned and the fields the worker reads come
    // first: a record written by a poster on another core costs the worker
    // one cache-line transfer when the callable's captures are small.
    struct alignas(64) Task
    {
        int countSlot = -1;
        const char* name = "?";
        Waiter* waiter = nullptr;    // set on the signalling task of submitAndWait
        Waiter* ranWaiter = nullptr; // set on the caller's task of submitAndWait
        unsigned long userValue = 0;
        TaskCallable callable;
        std::string ownedName;
    };

    TaskExecutor();
    TaskExecutor(const TaskExecutor&) = delete;
    TaskExecutor& operator=(const TaskExecutor&) = delete;
    virtual ~TaskExecutor();

    void start(int mode);
    void stop();
    void restart();

    // Answers false when refused (not running, or bound reached with
    // kBounded); answers true when queued or when dropped because the
    // executor is not accepting tasks. The name is not copied: pass a text
    // that outlives the task.
    template <class F>
    bool submit(const char* name, F&& task, int flags = 0, unsigned long userValue = 0, int countSlot = -1)
    {
        return post(name, false, std::forward<F>(task), flags, userValue, countSlot);
    }

    // Runs the task on the worker and returns once it has run. Answers true
    // when the task ran, or when dropped because the executor is not
    // accepting tasks; false when refused, or when stop, clearQueues or
    // cancelByUserValue removed it before it ran. When clearQueues or
    // cancelByUserValue strike while the task runs, the caller is released
    // at once with true. Never call it from this executor's own worker.
    template <class F>
    bool submitAndWait(const char* name, F&& task, int flags = 0, unsigned long userValue = 0, int countSlot = -1)
    {
        Waiter waiter;
        bool wake;
        {
            std::unique_lock<QueueLock> lock(_queueLock);
            bool answer = false;
            if (!admitLocked(flags, 2, answer))
                return answer;
            Task* t = takeRecordLocked();
            t->callable.emplace(std::forward<F>(task));
            fillRecordLocked(t, name, false, userValue, countSlot);
            t->ranWaiter = &waiter;
            enqueueLocked(t, flags & ~kFront);

            Task* s = takeRecordLocked();
            s->callable.emplace([w = &waiter]() { w->done.notify(); });
            s->ownedName.assign(name != nullptr ? name : "unknown");
            s->ownedName.append(".submitAndWait");
            s->name = s->ownedName.c_str();
            s->userValue = userValue;
            s->countSlot = countSlot;
            s->waiter = &waiter;
            enqueueLocked(s, flags & ~kFront);
            wake = takeWorkerWaitingLocked();
        }
        releaseHeldWakeups();
        if (wake)
            _workSignal.notify();
        // The signal that ends this wait is given after taskRan was last written.
        waiter.done.wait();
        return waiter.taskRan;
    }

    // Posts the task with submit after delayMs. Answers false only when the
    // executor is not running.
    template <class F>
    bool submitDelayed(const char* name, unsigned long delayMs, F&& task, int flags = 0, unsigned long userValue = 0,
                       int countSlot = -1)
    {
        return scheduleDelayed(name, delayMs, std::function<void()>(std::forward<F>(task)), flags, userValue,
                               countSlot);
    }

    void clearQueues();
    void cancelByUserValue(unsigned long userValue);

    // Owner settings, set before start.
    void setName(const char* name) { _name = name != nullptr ? name : ""; }
    const std::string& getName() const { return _name; }
    void setMaxQueueLength(uint64_t n) { _maxQueueLength = n; }
    void setTrackFunctionCounts(bool on) { _trackFunctionCounts = on; }

    // Settings changed and state read under the queue lock at any time.
    void setAcceptingTasks(bool on);
    bool isAcceptingTasks();
    void setNormalTaskBias(int bias);
    int getNormalTaskBias();
    void setSlowExecutionThresholdMs(uint64_t ms);
    bool isBusy();
    size_t queuedTaskCount();
    Statistics getStatistics();
    bool isRunning() const { return _running.load(); }

    // Watchdog.
    void startWatchdog(const WatchdogSettings* settings);
    void stopWatchdog();
    void setWatchdogEnabled(bool on);
    WatchdogSettings getWatchdogSettings() const { return _watchdogSettings; }

    // Count slots and function counts.
    void allocateCountSlots(unsigned long n);
    bool getCountSlotStats(int slot, CountSlotStats& out);
    void incrementFunctionCount(unsigned id);
    void resetFunctionCounts();
    std::map<uint32_t, uint64_t> getFunctionCountsById();
    void dumpFunctionCounts();
    void dumpQueue();

    // Operation stack printed by the hang report.
    void pushOperation(const char* name);
    void popOperation();
    void clearOperations();
    std::deque<const char*> getOperations();

    std::string getActiveTaskName();

    // The executor whose worker runs on the calling thread, or null.
    static thread_local TaskExecutor* _tlsCurrent;

    // Deferred calls let the follow-up of a task (waking another thread, say)
    // serve a whole burst of tasks. On a worker thread: fn(argument) runs on
    // the worker once it finds no task left, after kDeferredCallsEveryTasks
    // more tasks, before it signals a submitAndWait caller, and before it
    // ends, whichever comes first; the answer is true. On any other thread
    // nothing is kept and the answer is false: the caller acts at once.
    static bool deferUntilIdle(void (*fn)(void*), void* argument);
    // Makes the calling worker's deferred calls now; nothing elsewhere.
    static void runDeferredNow();
    // Longest run of tasks a deferred call waits behind.
    static constexpr int kDeferredCallsEveryTasks = 64;

    // While one lives on a thread, the worker wake-ups that this thread's
    // posts would give wait for the outermost to end, which gives them, one
    // per executor: a thread that posts a run of tasks (the frames of one
    // read) wakes each worker once, and the worker finds the whole run
    // queued. A submitAndWait from the thread gives the held wake-ups first.
    // Keep it around code that posts and never waits on a worker otherwise.
    class WakeupHold
    {
      public:
        WakeupHold();
        WakeupHold(const WakeupHold&) = delete;
        WakeupHold& operator=(const WakeupHold&) = delete;
        ~WakeupHold();
    };
    // Gives the calling thread's held wake-ups now.
    static void releaseHeldWakeups();

  private:
    struct DeferredCall
    {
        void (*fn)(void*);
        void* argument;
    };

    void runDeferredCalls();

    template <class F>
    bool post(const char* name, bool copyName, F&& task, int flags, unsigned long userValue, int countSlot)
    {
        bool wake;
        {
            std::unique_lock<QueueLock> lock(_queueLock);
            bool answer = false;
            if (!admitLocked(flags, 1, answer))
                return answer;
            Task* t = takeRecordLocked();
            t->callable.emplace(std::forward<F>(task));
            fillRecordLocked(t, name, copyName, userValue, countSlot);
            enqueueLocked(t, flags);
            wake = takeWorkerWaitingLocked();
        }
        if (wake && !holdWakeup())
            _workSignal.notify();
        return true;
    }

    // On a thread inside a WakeupHold: keeps this executor's wake-up for the
    // hold's end and answers true.
    bool holdWakeup();

    // Decides a post under the queue lock: true to queue it; otherwise
    // answer holds the post's result (true when dropped, false when refused).
    bool admitLocked(int flags, size_t room, bool& answer);
    Task* takeRecordLocked();
    void fillRecordLocked(Task* t, const char* name, bool copyName, unsigned long userValue, int countSlot);
    void enqueueLocked(Task* t, int flags);
    void recycleLocked(Task* t);
    void trimRecordBlocksLocked();
    void detachRunningWaiterLocked(const std::deque<Task*>& removed);
    // Only the first post after the worker went idle pays for the signal;
    // the worker drains both queues before it waits again.
    bool takeWorkerWaitingLocked()
    {
        const bool waiting = _workerWaiting;
        _workerWaiting = false;
        return waiting;
    }
    void countFunctionNameLocked(const char* name);
    bool scheduleDelayed(const char* name, unsigned long delayMs, std::function<void()> task, int flags,
                         unsigned long userValue, int countSlot);
    // Releases the waiters of records removed without running and destroys
    // their callables; called without the queue lock, since a callable's
    // destructor may post to this executor.
    static void abandonRecords(std::deque<Task*>& records);
    // Gives records that clearQueues or cancelByUserValue abandoned back to
    // the spare list, and lets a waiting stop go on.
    void returnAbandonedRecords(const std::deque<Task*>& removed);

    void workerThread();
    void watchdogThread();
    void writeHangReport();

    int _startMode = 0;
    WatchdogSettings _watchdogSettings; // written only while the watchdog thread is not running
    std::atomic<bool> _watchdogEnabled{true};
    std::atomic<bool> _watchdogRunning{false};
    std::atomic<bool> _probeDone{false};
    std::thread _watchdogThread;
    OstrelSemaphore _watchdogSignal;

    // _running changes only under the queue lock, so a post that saw it true
    // is queued before stop empties the queues.
    std::atomic<bool> _running{false};

    // _queueLock protects the following state.
    QueueLock _queueLock;
    Statistics _stats; // avgExecNanos is derived when read
    uint64_t _totalExecNanos = 0;
    std::unique_ptr<CountSlotStats[]> _countSlots; // avgExecNanos is derived when read
    std::unique_ptr<uint64_t[]> _countSlotTotals;  // total nanoseconds per slot, for the mean
    unsigned long _countSlotCount = 0;
    std::deque<Task*> _normalQueue;
    std::deque<Task*> _lowQueue;
    std::deque<Task*> _spareRecords;
    std::vector<std::unique_ptr<Task[]>> _recordBlocks;
    size_t _recordsInUse = 0; // taken and not yet back among the spare records
    // Clears and cancels dropping records outside the lock; stop frees the
    // record blocks only once none is left (signalled by _recordsReturned).
    int _recordsBeingAbandoned = 0;
    std::condition_variable_any _recordsReturned;
    std::map<uint32_t, uint64_t> _functionCountsById;
    bool _acceptingTasks = true;
    bool _busy = false;
    bool _workerWaiting = false; // the worker found both queues empty and waits on _workSignal
    Task* _activeTask = nullptr;
    std::map<std::string, uint64_t, std::less<>> _functionCountsByName;
    int _normalTaskBias = kDefaultNormalTaskBias;
    uint64_t _slowExecutionThresholdMs = 0;
    std::unique_ptr<TimerQueue> _delayedTasks;

    std::thread _worker;
    OstrelSemaphore _workSignal;
    OstrelSemaphore _startedSignal;

    // The worker's own: calls waiting for the worker to idle, and the tasks
    // run since they were last made.
    std::vector<DeferredCall> _deferred;
    std::vector<DeferredCall> _deferredRunning;
    int _tasksSinceDeferredRun = 0;

    // Set by the owner before start.
    uint64_t _maxQueueLength = kDefaultMaxQueueLength;
    std::string _name;
    bool _trackFunctionCounts = false;

    // _operationLock protects _operations.
    std::mutex _operationLock;
    std::deque<const char*> _operations;
};
