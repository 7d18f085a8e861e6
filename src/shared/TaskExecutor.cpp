/*
 * Runs tasks one after another on a single worker thread, taking them from a normal and a
 * low-priority queue. Task records come from pooled blocks, are filled and queued under the queue
 * lock, run outside it, and then return to the pool. Delayed tasks wait in a TimerQueue and are
 * posted when due, while calls deferred by a task are made on the worker between tasks or when the
 * queues are empty. An optional watchdog thread submits a probe task at intervals and reports a
 * hang, or aborts, when the probe does not run in time. Code that may re-enter the executor, such
 * as a task or the destructor of its captures, is run without the queue lock.
 */
#include "shared/TaskExecutor.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <vector>

#include "shared/ILogger.h"
#include "shared/Platform.h"
#include "shared/TimerQueue.h"
#include "shared/Utils.h"

// The executor whose worker is the calling thread, null on other threads. It lets deferUntilIdle
// and runDeferredNow find their executor without an argument.
thread_local TaskExecutor* TaskExecutor::_tlsCurrent = nullptr;

namespace
{

// The calling thread's WakeupHolds: how many are open, and the executors
// whose worker wake-up they keep.
struct HeldWakeups
{
    int depth = 0;
    std::vector<TaskExecutor*> executors;
};

thread_local HeldWakeups tlsHeldWakeups;

} // namespace

// An adaptive mutex spins for a short while before it sleeps, which suits a lock that is held
// briefly by many posters and the worker.
QueueLock::QueueLock()
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&_mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

namespace
{

const char* const kSeparator = "---------------------------------------------------------------";

constexpr int kStartModeRaisedPriority = 3;

} // namespace

TaskExecutor::TaskExecutor() = default;

TaskExecutor::~TaskExecutor()
{
    stop();
}

// Does nothing when already running. Otherwise it resets the statistics and the counts by name,
// starts the worker and returns once the worker has announced itself.
void TaskExecutor::start(int mode)
{
    if (_running.load())
        return;
    {
        std::lock_guard<QueueLock> lock(_queueLock);
        _startMode = mode;
        _running.store(true);
        _busy = false;
        // The worker begins by waiting for the work signal, so it counts as waiting before its
        // thread even exists.
        _workerWaiting = true;
        _stats = Statistics();
        _totalExecNanos = 0;
        _activeTask = nullptr;
        _functionCountsByName.clear();
    }
    // Clear the signals: waiting with a zero time-out consumes a stale notify.
    _workSignal.waitFor(0);
    _startedSignal.waitFor(0);
    _worker = std::thread(&TaskExecutor::workerThread, this);
    _startedSignal.wait();
}

// Ends the worker after the task it is running; tasks still queued are dropped without being run,
// and their waiters are released. It must not be called from a task, since the worker cannot join
// itself.
void TaskExecutor::stop()
{
    // The watchdog goes first, because its probe would stay unanswered once the worker has ended.
    stopWatchdog();

    if (_worker.joinable())
    {
        {
            // Set under the lock, so that no post can pass admitLocked once this block is left.
            std::lock_guard<QueueLock> lock(_queueLock);
            _running.store(false);
        }
        _workSignal.notify();
        _worker.join();
    }
    else
    {
        std::lock_guard<QueueLock> lock(_queueLock);
        _running.store(false);
    }

    // Everything is moved out under the lock and destroyed after it, as destructors may call back
    // into this executor and would then wait for the lock.
    std::deque<Task*> discarded;
    std::vector<std::unique_ptr<Task[]>> blocks;
    std::unique_ptr<TimerQueue> delayed;
    {
        std::unique_lock<QueueLock> lock(_queueLock);
        // A clear or cancel still dropping the records it took out must give
        // them back before their blocks go.
        _recordsReturned.wait(lock, [this] { return _recordsBeingAbandoned == 0; });
        discarded.insert(discarded.end(), _normalQueue.begin(), _normalQueue.end());
        discarded.insert(discarded.end(), _lowQueue.begin(), _lowQueue.end());
        _normalQueue.clear();
        _lowQueue.clear();
        _spareRecords.clear();
        _recordsInUse = 0;
        blocks.swap(_recordBlocks);
        delayed = std::move(_delayedTasks);
    }
    // No post is admitted any more and the worker has ended, so no record
    // is in use but the discarded ones.
    abandonRecords(discarded);
    blocks.clear();

    // Joins the delayed-task thread, whose entries may be posting right now:
    // never under the queue lock.
    delayed.reset();
}

// Tasks still queued are lost, as in stop; the start mode is kept from the last start.
void TaskExecutor::restart()
{
    stop();
    start(_startMode);
}

// Returns true when the post may go on, and leaves answer alone then. Otherwise answer is what the
// poster should be told: false when the executor is not running or the queue is full, but true
// when tasks are not being accepted, in which case the task is dropped silently.
bool TaskExecutor::admitLocked(int flags, size_t room, bool& answer)
{
    const bool low = (flags & kLowPriority) != 0;
    if (!_running.load(std::memory_order_relaxed))
    {
        ++(low ? _stats.lowPriorityQueueFailures : _stats.normalPriorityQueueFailures);
        answer = false;
        return false;
    }
    if (!_acceptingTasks)
    {
        answer = true;
        return false;
    }
    if ((flags & kBounded) != 0 && _maxQueueLength != 0)
    {
        const std::deque<Task*>& q = low ? _lowQueue : _normalQueue;
        // The limit holds for each queue by itself, and room is the number of records the post
        // will add. With a limit of 100 and 98 queued, a room of 2 is admitted and a room of 3 is
        // refused, since 101 exceeds 100.
        if (q.size() + room > _maxQueueLength)
        {
            ++(low ? _stats.lowPriorityQueueFailures : _stats.normalPriorityQueueFailures);
            answer = false;
            return false;
        }
    }
    return true;
}

// Takes a pooled record, or allocates a new block when none is spare. The caller must hand each
// record back through recycleLocked, or _recordsInUse never returns to 0 and trimming stops.
TaskExecutor::Task* TaskExecutor::takeRecordLocked()
{
    ++_recordsInUse;
    // Posters take spare records from the back while the worker returns
    // them at the front, so the two rarely share a cache line of the list;
    // start moving the next record here for the next post.
    if (_spareRecords.size() > 1)
        __builtin_prefetch(_spareRecords[_spareRecords.size() - 2], 1);
    if (_spareRecords.empty())
    {
        // A block is an array of its own, so pointers to its records stay valid when the vector of
        // blocks grows. The first record is handed out and the others become spare.
        _recordBlocks.emplace_back(new Task[kRecordBlockSize]);
        Task* block = _recordBlocks.back().get();
        for (size_t i = 1; i < kRecordBlockSize; ++i)
            _spareRecords.push_back(&block[i]);
        return &block[0];
    }
    Task* t = _spareRecords.back();
    _spareRecords.pop_back();
    return t;
}

// Blocks are freed whole, and a record in use could lie in any of them, so nothing is trimmed
// until all records are back.
void TaskExecutor::trimRecordBlocksLocked()
{
    if (_recordBlocks.size() <= kRetainedRecordBlocks || _recordsInUse != 0)
        return;
    _recordBlocks.resize(kRetainedRecordBlocks);
    // The spare list may point into the blocks just freed, so it is rebuilt from those that
    // remain.
    _spareRecords.clear();
    for (const std::unique_ptr<Task[]>& block : _recordBlocks)
        for (size_t i = 0; i < kRecordBlockSize; ++i)
            _spareRecords.push_back(&block[i]);
}

// With copyName the record keeps its own text, and the caller's string may go at once. Without it
// only the pointer is kept, so the name must outlive the record's use, as a string literal does.
void TaskExecutor::fillRecordLocked(Task* t, const char* name, bool copyName, unsigned long userValue, int countSlot)
{
    if (copyName)
    {
        t->ownedName.assign(name != nullptr ? name : "");
        t->name = t->ownedName.c_str();
    }
    else
    {
        t->name = name != nullptr ? name : "?";
    }
    t->userValue = userValue;
    t->countSlot = countSlot;
}

// The front flag moves a task ahead only within the queue of its own priority.
void TaskExecutor::enqueueLocked(Task* t, int flags)
{
    std::deque<Task*>& q = (flags & kLowPriority) != 0 ? _lowQueue : _normalQueue;
    if ((flags & kFront) != 0)
        q.push_front(t);
    else
        q.push_back(t);
    if (_trackFunctionCounts)
        countFunctionNameLocked(t->name);
}

// The callable must already be reset by the caller, because its destructor may not run under the
// lock. The name is replaced since it may point to text that does not live as long as the pool.
void TaskExecutor::recycleLocked(Task* t)
{
    t->userValue = 0;
    t->waiter = nullptr;
    t->ranWaiter = nullptr;
    t->countSlot = -1;
    t->name = "?";
    _spareRecords.push_front(t);
    --_recordsInUse;
}

// Destroys the callables without running them and releases callers that wait on these records.
// Call it without the queue lock, since a destructor may post here. The records themselves are not
// returned to the pool.
void TaskExecutor::abandonRecords(std::deque<Task*>& records)
{
    for (Task* t : records)
    {
        t->callable.reset();
        if (t->waiter != nullptr)
        {
            // The pointer is taken out of the record before the notify, since the waiting caller
            // may go on at once and its Waiter may then be gone.
            Waiter* w = t->waiter;
            t->waiter = nullptr;
            w->done.notify();
        }
        t->ranWaiter = nullptr;
    }
}

// Handles a caller whose task is running while the record that would release it has just been
// removed from a queue. The worker looks at ranWaiter under the same lock after the task, so
// clearing it here keeps the worker from writing to a Waiter that is no longer there.
void TaskExecutor::detachRunningWaiterLocked(const std::deque<Task*>& removed)
{
    if (_activeTask == nullptr || _activeTask->ranWaiter == nullptr)
        return;
    for (const Task* t : removed)
    {
        if (t->waiter == _activeTask->ranWaiter)
        {
            // The caller's own task is running and will finish: the caller
            // is released now and must not be written to afterwards.
            t->waiter->taskRan = true;
            _activeTask->ranWaiter = nullptr;
            return;
        }
    }
}

// Drops what is queued; the running task and delayed tasks that are not yet due are not touched.
void TaskExecutor::clearQueues()
{
    std::deque<Task*> removed;
    {
        std::lock_guard<QueueLock> lock(_queueLock);
        removed.insert(removed.end(), _lowQueue.begin(), _lowQueue.end());
        removed.insert(removed.end(), _normalQueue.begin(), _normalQueue.end());
        _lowQueue.clear();
        _normalQueue.clear();
        detachRunningWaiterLocked(removed);
        if (removed.empty())
            return;
        // Counted before the lock is released, so that a concurrent stop waits with freeing the
        // blocks these records lie in.
        ++_recordsBeingAbandoned;
    }
    abandonRecords(removed);
    returnAbandonedRecords(removed);
}

// The records go back and the count drops in one hold of the lock, so stop cannot see 0 while a
// record is still outside the pool.
void TaskExecutor::returnAbandonedRecords(const std::deque<Task*>& removed)
{
    {
        std::lock_guard<QueueLock> lock(_queueLock);
        for (Task* t : removed)
            recycleLocked(t);
        --_recordsBeingAbandoned;
    }
    _recordsReturned.notify_all();
}

// Drops the queued tasks that carry this value; the running task and delayed tasks not yet due
// stay.
void TaskExecutor::cancelByUserValue(unsigned long userValue)
{
    std::deque<Task*> removed;
    {
        std::lock_guard<QueueLock> lock(_queueLock);
        for (std::deque<Task*>* q : {&_normalQueue, &_lowQueue})
        {
            // Tasks that stay keep their order: with values 7, 3, 7, 5 and a cancel of 7, the
            // queue becomes 3, 5 and the two others are moved to removed.
            auto keep = std::stable_partition(q->begin(), q->end(),
                                              [userValue](const Task* t) { return t->userValue != userValue; });
            removed.insert(removed.end(), keep, q->end());
            q->erase(keep, q->end());
        }
        detachRunningWaiterLocked(removed);
        if (removed.empty())
            return;
        ++_recordsBeingAbandoned;
    }
    abandonRecords(removed);
    returnAbandonedRecords(removed);
}

// True means that the task was taken, or dropped because tasks are not being accepted, not that it
// will run: the post at the due time is subject to admission again. The TimerQueue is created on
// first use and lives until stop.
bool TaskExecutor::scheduleDelayed(const char* name, unsigned long delayMs, std::function<void()> task, int flags,
                                   unsigned long userValue, int countSlot)
{
    std::lock_guard<QueueLock> lock(_queueLock);
    if (!_running.load(std::memory_order_relaxed))
        return false;
    if (!_acceptingTasks)
        return true;
    if (!_delayedTasks)
        _delayedTasks = std::make_unique<TimerQueue>(_name.c_str());
    // The entry keeps its own copy of the name, and the posted record copies
    // it again, since the entry dies right after the post.
    _delayedTasks->add(delayMs,
                       [this, ownName = std::string(name != nullptr ? name : ""), task = std::move(task), flags,
                        userValue, countSlot](bool cancelled)
                       {
                           if (!cancelled)
                               post(ownName.c_str(), true, task, flags, userValue, countSlot);
                       });
    return true;
}

// Affects new posts only; tasks that are already queued still run.
void TaskExecutor::setAcceptingTasks(bool on)
{
    std::lock_guard<QueueLock> lock(_queueLock);
    _acceptingTasks = on;
}

bool TaskExecutor::isAcceptingTasks()
{
    std::lock_guard<QueueLock> lock(_queueLock);
    return _acceptingTasks;
}

// The worker loads the bias when it starts and after each low-priority task, so a change takes
// effect only when it next reloads its countdown.
void TaskExecutor::setNormalTaskBias(int bias)
{
    std::lock_guard<QueueLock> lock(_queueLock);
    _normalTaskBias = bias;
}

int TaskExecutor::getNormalTaskBias()
{
    std::lock_guard<QueueLock> lock(_queueLock);
    return _normalTaskBias;
}

// A threshold of 0 turns the warning off.
void TaskExecutor::setSlowExecutionThresholdMs(uint64_t ms)
{
    std::lock_guard<QueueLock> lock(_queueLock);
    _slowExecutionThresholdMs = ms;
}

bool TaskExecutor::isBusy()
{
    std::lock_guard<QueueLock> lock(_queueLock);
    return _busy;
}

// The running task and delayed tasks that are not yet due are not included.
size_t TaskExecutor::queuedTaskCount()
{
    std::lock_guard<QueueLock> lock(_queueLock);
    return _normalQueue.size() + _lowQueue.size();
}

// The average is worked out on the returned copy, so the worker does not have to divide after each
// task.
TaskExecutor::Statistics TaskExecutor::getStatistics()
{
    std::lock_guard<QueueLock> lock(_queueLock);
    Statistics s = _stats;
    s.avgExecNanos = s.ops != 0 ? _totalExecNanos / s.ops : 0;
    return s;
}

// The outer loop sleeps until it is signalled; the inner one runs tasks until both queues are
// empty. The inner loop holds the queue lock except while a task or deferred calls run.
void TaskExecutor::workerThread()
{
    setCurrentThreadName(_name.c_str());
    if (_startMode == kStartModeRaisedPriority)
        Utils::raiseThreadPriority();
    _tlsCurrent = this;
    _startedSignal.notify();

    int countdown;
    {
        std::lock_guard<QueueLock> lock(_queueLock);
        countdown = _normalTaskBias;
    }
    bool trimWhenIdle = false;

    while (_running.load())
    {
        // Set when the pool has grown beyond the blocks it retains. The worker then sleeps with a
        // time limit once, and gives the surplus back if the whole time passed without work.
        if (trimWhenIdle)
        {
            trimWhenIdle = false;
            const int64_t idleSince = Utils::steadyNowMs();
            _workSignal.waitFor(kRecordTrimIdleMs);
            // Compares the clock because the wait may also have ended through a signal, which
            // means work or a stop.
            if (Utils::steadyNowMs() - idleSince >= kRecordTrimIdleMs)
            {
                std::lock_guard<QueueLock> lock(_queueLock);
                // Still waiting means nothing was posted meanwhile.
                if (_workerWaiting)
                {
                    trimRecordBlocksLocked();
                    continue;
                }
            }
        }
        else
        {
            _workSignal.wait();
        }
        std::unique_lock<QueueLock> lock(_queueLock);
        ++_stats.wakeUps;
        bool ranSinceWakeUp = false;
        // The account of one task and the pick of the next share a hold of
        // the lock.
        while (_running.load(std::memory_order_relaxed))
        {
            const uint64_t normalDepth = _normalQueue.size();
            const uint64_t lowDepth = _lowQueue.size();
            _stats.normalPriorityQueueDepth = normalDepth;
            _stats.lowPriorityQueueDepth = lowDepth;
            if (normalDepth > _stats.normalPriorityQueueMaxDepth)
                _stats.normalPriorityQueueMaxDepth = normalDepth;
            if (lowDepth > _stats.lowPriorityQueueMaxDepth)
                _stats.lowPriorityQueueMaxDepth = lowDepth;

            Task* t;
            if (normalDepth == 0 && lowDepth == 0)
            {
                if (!_deferred.empty())
                {
                    // Made before the worker waits; a post meanwhile is run
                    // in this same turn.
                    lock.unlock();
                    runDeferredCalls();
                    lock.lock();
                    continue;
                }
                if (!ranSinceWakeUp)
                    ++_stats.spuriousWakeups;
                // Set in the same hold of the lock that found both queues empty, so that a post
                // cannot slip in between unnoticed and leave the worker asleep.
                _workerWaiting = true;
                trimWhenIdle = _recordBlocks.size() > kRetainedRecordBlocks;
                break;
            }
            // The countdown is the number of normal tasks that may still pass waiting low-priority
            // ones. With a bias of 2 and both queues full the order is normal, normal, low, and
            // then the same again. With a bias of 0 a waiting low-priority task goes first.
            const bool fromNormal = lowDepth == 0 || (normalDepth != 0 && countdown > 0);
            std::deque<Task*>* from = fromNormal ? &_normalQueue : &_lowQueue;
            t = from->front();
            if (t->waiter != nullptr && !_deferred.empty())
            {
                // The caller of submitAndWait is released only once what its
                // task deferred is done.
                lock.unlock();
                runDeferredCalls();
                lock.lock();
                // The queues may have changed while the lock was released, so the choice is made
                // anew.
                continue;
            }
            if (!fromNormal)
                countdown = _normalTaskBias;
            else if (countdown > 0)
                --countdown;
            from->pop_front();
            // Posters wrote the next record on their own cores; fetch it
            // while this task runs.
            if (!from->empty())
                __builtin_prefetch(from->front());

            // Nothing in the record is read under the lock here: its first
            // touch may miss the cache, and posters wait on this lock.
            ++_stats.ops;
            // Set before the lock is released, so that a clear or cancel can find the running
            // task's waiter and the hang report can name the task.
            _activeTask = t;
            _busy = true;
            lock.unlock();

            const int64_t begin = Utils::steadyNowNs();
            t->callable();
            const uint64_t elapsed = static_cast<uint64_t>(Utils::steadyNowNs() - begin);
            // Whatever the task captured goes now, outside the lock: its
            // destructor may post to this executor.
            t->callable.reset();
            // Under steady load the queues may not run empty for a long time, so deferred calls
            // are also made after a fixed number of tasks. _deferred belongs to the worker thread
            // and needs no lock.
            if (!_deferred.empty() && ++_tasksSinceDeferredRun >= kDeferredCallsEveryTasks)
                runDeferredCalls();

            lock.lock();
            _busy = false;
            ranSinceWakeUp = true;
            // A minimum of 0 stands for no measurement yet.
            if (_stats.minExecNanos == 0 || elapsed < _stats.minExecNanos)
                _stats.minExecNanos = elapsed;
            if (elapsed > _stats.maxExecNanos)
                _stats.maxExecNanos = elapsed;
            // The means are divided out when read.
            _totalExecNanos += elapsed;
            // Recycled records carry slot -1, which means no slot; a number beyond the allocated
            // slots is ignored.
            if (t->countSlot >= 0 && static_cast<unsigned long>(t->countSlot) < _countSlotCount)
            {
                CountSlotStats& s = _countSlots[t->countSlot];
                if (++s.count == 1 || elapsed < s.minExecNanos)
                    s.minExecNanos = elapsed;
                if (elapsed > s.maxExecNanos)
                    s.maxExecNanos = elapsed;
                _countSlotTotals[t->countSlot] += elapsed;
            }
            // Read only now, under the lock, because a clear or cancel may have detached the
            // waiter while the task ran.
            if (t->ranWaiter != nullptr)
                t->ranWaiter->taskRan = true;
            if (_slowExecutionThresholdMs != 0)
            {
                // The division drops fractions: 4999999 ns count as 4 ms and stay below a
                // threshold of 5.
                const uint64_t elapsedMs = elapsed / 1000000;
                if (elapsedMs >= _slowExecutionThresholdMs)
                    CV_LOGW("TE", "execution of '%s' for %lums exceeded slow execution threshold of %lums by %lums",
                            t->name, static_cast<unsigned long>(elapsedMs),
                            static_cast<unsigned long>(_slowExecutionThresholdMs),
                            static_cast<unsigned long>(elapsedMs - _slowExecutionThresholdMs));
            }
            // Comes after the warning, which still needs the name. _activeTask is cleared in the
            // same hold of the lock, so no reader sees it point to a recycled record.
            recycleLocked(t);
            _activeTask = nullptr;
        }
    }

    // Calls deferred by the last task are still made on this thread, before it stops counting as a
    // worker.
    runDeferredCalls();
    _tlsCurrent = nullptr;
}

// Stores the call for the worker thread it is called on. On another thread it stores nothing and
// returns false. The argument must stay valid until the call is made.
bool TaskExecutor::deferUntilIdle(void (*fn)(void*), void* argument)
{
    TaskExecutor* worker = _tlsCurrent;
    if (worker == nullptr)
        return false;
    worker->_deferred.push_back({fn, argument});
    return true;
}

// Has no effect on a thread that is not a worker.
void TaskExecutor::runDeferredNow()
{
    if (_tlsCurrent != nullptr)
        _tlsCurrent->runDeferredCalls();
}

// While a hold is open, wake-ups of workers by this thread are collected, so that a batch of posts
// can wake a worker once. Holds may be nested.
TaskExecutor::WakeupHold::WakeupHold()
{
    ++tlsHeldWakeups.depth;
}

TaskExecutor::WakeupHold::~WakeupHold()
{
    // Only the end of the outermost hold sends the collected signals.
    if (--tlsHeldWakeups.depth == 0)
        releaseHeldWakeups();
}

// True when the signal was put off until the hold ends, false when no hold is open. The executor
// is kept as a bare pointer, so it must outlive the hold.
bool TaskExecutor::holdWakeup()
{
    HeldWakeups& held = tlsHeldWakeups;
    if (held.depth == 0)
        return false;
    // One entry per executor as a rule: the next post to find the worker
    // idle comes after another thread woke it, and the extra signal then
    // costs one spurious wake-up.
    held.executors.push_back(this);
    return true;
}

void TaskExecutor::releaseHeldWakeups()
{
    std::vector<TaskExecutor*>& executors = tlsHeldWakeups.executors;
    for (TaskExecutor* executor : executors)
        executor->_workSignal.notify();
    executors.clear();
}

void TaskExecutor::runDeferredCalls()
{
    _tasksSinceDeferredRun = 0;
    // A call that defers another, or asks for the run it is part of, leaves
    // that to the next run.
    if (!_deferredRunning.empty())
        return;
    // The swap lets a running call append to _deferred without changing the list being walked
    // here.
    _deferredRunning.swap(_deferred);
    for (const DeferredCall& call : _deferredRunning)
        call.fn(call.argument);
    _deferredRunning.clear();
}

// Replaces the slots and their totals without taking the lock, so it must not run while tasks run
// or statistics are read. The new slots start at zero; n of 0 leaves none.
void TaskExecutor::allocateCountSlots(unsigned long n)
{
    _countSlots.reset();
    _countSlotTotals.reset();
    _countSlotCount = 0;
    if (n > 0)
    {
        _countSlots.reset(new CountSlotStats[n]());
        _countSlotTotals.reset(new uint64_t[n]());
        _countSlotCount = n;
    }
}

// For a slot out of range, out is left unchanged.
bool TaskExecutor::getCountSlotStats(int slot, CountSlotStats& out)
{
    std::lock_guard<QueueLock> lock(_queueLock);
    if (slot < 0 || static_cast<unsigned long>(slot) >= _countSlotCount)
        return false;
    out = _countSlots[slot];
    out.avgExecNanos = out.count != 0 ? _countSlotTotals[slot] / out.count : 0;
    return true;
}

void TaskExecutor::incrementFunctionCount(unsigned id)
{
    std::lock_guard<QueueLock> lock(_queueLock);
    ++_functionCountsById[id];
}

void TaskExecutor::resetFunctionCounts()
{
    {
        std::lock_guard<QueueLock> lock(_queueLock);
        _functionCountsById.clear();
    }
    // Ids 1 to 9 are present with a count of 0 after a reset; other ids appear when they are first
    // counted.
    for (uint32_t id = 1; id <= 9; ++id)
    {
        std::lock_guard<QueueLock> lock(_queueLock);
        _functionCountsById[id] = 0;
    }
}

std::map<uint32_t, uint64_t> TaskExecutor::getFunctionCountsById()
{
    std::lock_guard<QueueLock> lock(_queueLock);
    return _functionCountsById;
}

void TaskExecutor::countFunctionNameLocked(const char* name)
{
    const std::string_view key(name != nullptr ? name : "?");
    // The lookup uses a view, so a string is built only for a name not seen before.
    auto it = _functionCountsByName.find(key);
    if (it == _functionCountsByName.end())
        _functionCountsByName.emplace(std::string(key), 1);
    else
        ++it->second;
}

void TaskExecutor::dumpFunctionCounts()
{
    std::lock_guard<QueueLock> lock(_queueLock);
    CV_LOGI("TE", "%s", kSeparator);
    CV_LOGI("TE", "Dumping Function Counts: %s", _name.c_str());
    CV_LOGI("TE", "%s", kSeparator);
    for (const auto& entry : _functionCountsByName)
        CV_LOGI("TE", "    %32s: %lu", entry.first.c_str(), static_cast<unsigned long>(entry.second));
    CV_LOGI("TE", "%s", kSeparator);
}

void TaskExecutor::dumpQueue()
{
    // Held for the whole dump, so that no listed record is recycled meanwhile; posters and the
    // worker wait until the log lines are written.
    std::lock_guard<QueueLock> lock(_queueLock);
    CV_LOGI("TE", "%s", kSeparator);
    CV_LOGI("TE", "Dumping Queue: %s", _name.c_str());
    CV_LOGI("TE", "%s", kSeparator);
    CV_LOGI("TE", "Active Lambda: %s", _activeTask != nullptr ? _activeTask->name : "(none)");
    CV_LOGI("TE", "%s", "Normal Priority Queue");
    for (const Task* t : _normalQueue)
        CV_LOGI("TE", "    %s", t->name);
    CV_LOGI("TE", "%s", "Low Priority Queue");
    for (const Task* t : _lowQueue)
        CV_LOGI("TE", "    %s", t->name);
    CV_LOGI("TE", "%s", kSeparator);
}

// Stores only the pointer, so the name must stay valid until it is popped and no copy from
// getOperations is in use. The newest entry is at the front.
void TaskExecutor::pushOperation(const char* name)
{
    std::lock_guard<std::mutex> lock(_operationLock);
    _operations.push_front(name);
}

void TaskExecutor::popOperation()
{
    std::lock_guard<std::mutex> lock(_operationLock);
    if (!_operations.empty())
        _operations.pop_front();
}

void TaskExecutor::clearOperations()
{
    std::lock_guard<std::mutex> lock(_operationLock);
    _operations.clear();
}

std::deque<const char*> TaskExecutor::getOperations()
{
    std::lock_guard<std::mutex> lock(_operationLock);
    return _operations;
}

std::string TaskExecutor::getActiveTaskName()
{
    std::lock_guard<QueueLock> lock(_queueLock);
    return _activeTask != nullptr ? std::string(_activeTask->name) : std::string();
}

// Does nothing while the watchdog runs. With null settings those from the last start, or the
// defaults, are used, and in both cases unsuitable times are corrected first.
void TaskExecutor::startWatchdog(const WatchdogSettings* settings)
{
    if (_watchdogRunning.load())
        return;
    // Assigning to a std::thread that is still joinable would end the process, so an old thread is
    // joined here.
    if (_watchdogThread.joinable())
        _watchdogThread.join();
    if (settings != nullptr)
        _watchdogSettings = *settings;

    int64_t candidate;
    if (_watchdogSettings.hangDetectionMs < kMinHangDetectionMs)
    {
        _watchdogSettings.hangDetectionMs = kMinHangDetectionMs;
        candidate = 2 * static_cast<int64_t>(kMinHangDetectionMs);
    }
    else
    {
        // The interval has to exceed twice the detection time, or it is set to that double. A
        // detection time of 5000 ms with an interval of 8000 ms gives 10000 ms. The doubling is
        // done in 64 bits and capped, since the interval is an int: 1500000000 would give
        // 3000000000.
        candidate = std::min<int64_t>(2 * static_cast<int64_t>(_watchdogSettings.hangDetectionMs), INT_MAX);
    }
    if (_watchdogSettings.intervalMs <= candidate)
    {
        _watchdogSettings.intervalMs = static_cast<int>(candidate);
        CV_LOGW("TE", "watchdog('%s') configured poorly, changing to interval of %dms with detection of %dms",
                _name.c_str(), _watchdogSettings.intervalMs, _watchdogSettings.hangDetectionMs);
    }

    // The caller decides about enabling by calling this or not.
    _watchdogSettings.enabled = true;
    _watchdogEnabled.store(true);
    _watchdogRunning.store(true);
    // Consumes a notify left over from an earlier stop, which would cut the first interval short.
    _watchdogSignal.waitFor(0);
    _watchdogThread = std::thread(&TaskExecutor::watchdogThread, this);
}

// The exchange makes one caller send the wake-up. The join can last as long as a short sleep or a
// hang report in progress on the watchdog thread.
void TaskExecutor::stopWatchdog()
{
    _watchdogEnabled.store(false);
    if (_watchdogRunning.exchange(false))
        _watchdogSignal.notify();
    if (_watchdogThread.joinable())
        _watchdogThread.join();
}

// Pauses the probing but leaves the thread running; it logs a warning at each interval while
// disabled.
void TaskExecutor::setWatchdogEnabled(bool on)
{
    _watchdogEnabled.store(on);
}

// Each round waits one interval, submits a probe and polls until the probe has run, the detection
// time has passed or the watchdog is stopped.
void TaskExecutor::watchdogThread()
{
    const std::string threadName = _name + "-WD";
    setCurrentThreadName(threadName.c_str());
    CV_LOGD("TE", "starting watchdog('%s')", _name.c_str());

    // The thread works on its own copy, so later changes of the settings need a restart of the
    // watchdog.
    const WatchdogSettings settings = _watchdogSettings;
    while (_watchdogRunning.load())
    {
        _watchdogSignal.waitFor(settings.intervalMs);
        if (!_watchdogRunning.load())
            break;
        if (!_watchdogEnabled.load())
        {
            CV_LOGW("TE", "watchdog('%s') is currently disabled", _name.c_str());
            continue;
        }

        // Cleared before the submit; afterwards it could erase the answer of a probe that has
        // already run.
        _probeDone.store(false);
        // At the front of the normal queue the probe does not wait for the normal tasks queued
        // before it, so a late answer points to the running task and not to a long queue.
        submit(
            "watchdogThread", [this]() { _probeDone.store(true); }, kFront);
        const int64_t t0 = Utils::steadyNowMs();
        if (!_watchdogRunning.load())
            break;

        bool leave = false;
        while (!_probeDone.load())
        {
            if (Utils::steadyNowMs() - t0 >= settings.hangDetectionMs)
            {
                writeHangReport();
                std::this_thread::sleep_for(std::chrono::milliseconds(kHangAbortGraceMs));
                // A process that was paused (stopped, swapped out, suspended
                // host) reports a hang the moment it resumes; the worker may
                // have caught up during the grace.
                if (_probeDone.load())
                    break;
                // Without abortOnHang the report is all that happens, and the next probe follows
                // after another interval.
                if (!settings.abortOnHang)
                    break;
                platformAbort();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(kWatchdogPollMs));
            // Checked at each poll, so that a stop does not have to wait for a worker that hangs.
            if (!_watchdogRunning.load())
            {
                leave = true;
                break;
            }
        }
        if (leave)
            break;
    }

    CV_LOGD("TE", "watchdog('%s') stopped", _name.c_str());
}

// Nothing is gathered when fatal messages would not be logged.
void TaskExecutor::writeHangReport()
{
    if (globalLogger == nullptr || !globalLogger->isEnabled(LOG_LEVEL_FATAL))
        return;
    uint64_t depth;
    uint64_t ops;
    {
        // The lock is released before the report line, because getActiveTaskName takes it again
        // and the mutex is not recursive.
        std::lock_guard<QueueLock> lock(_queueLock);
        depth = _stats.normalPriorityQueueDepth + _stats.lowPriorityQueueDepth;
        ops = _stats.ops;
    }
    CV_LOGF("TE", "watchdog('%s') detected hang - depth=%lu, ops=%lu, activeOpName='%s'!", _name.c_str(),
            static_cast<unsigned long>(depth), static_cast<unsigned long>(ops), getActiveTaskName().c_str());
    const std::deque<const char*> operations = getOperations();
    if (operations.empty())
        CV_LOGF("TE", "    No operations on the stack");
    for (const char* op : operations)
        CV_LOGF("TE", " --->:%s", op != nullptr ? op : "?");
    CV_LOGF("TE", "%s", kSeparator);
}
