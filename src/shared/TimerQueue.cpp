/*
 * Delivers delayed callables from a binary heap whose front is the earliest due. Adding pushes an
 * entry and posts the wake counter; the thread reads the front's due time, sleeps until then or
 * until a post, and runs whatever is due. The heap lock and the wake lock are not held together,
 * and callables run under neither.
 */
#include "shared/TimerQueue.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "shared/Platform.h"

namespace
{

constexpr int64_t kNsPerMs = 1000000;

int64_t steadyNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

TimerQueue::TimerQueue(const char* name) : _name(name != nullptr ? name : "")
{
    // Started in the body because _thread is declared ahead of the flag, name and heap that the
    // new thread reads; the initializer list would start it before they exist.
    _thread = std::thread(&TimerQueue::timerThread, this);
}

TimerQueue::~TimerQueue()
{
    {
        std::lock_guard<std::mutex> lock(_heapLock);
        // Every due time becomes 0, so the heap order still holds.
        for (Entry& e : _heap)
        {
            if (e.id != 0)
            {
                e.dueNs = 0;
                e.id = 0;
            }
        }
    }
    wake();
    // Due now, hence behind the cancelled entries at 0: the flag ends the loop after they have
    // been called.
    add(0, [this](bool) { _finish.store(true); });
    if (_thread.joinable())
        _thread.join();
}

void TimerQueue::wake()
{
    {
        std::lock_guard<std::mutex> lock(_wakeLock);
        ++_wakeCount;
    }
    _wakeCond.notify_one();
}

uint64_t TimerQueue::add(uint64_t delayMs, Callback callback)
{
    // A delay beyond what the clock can count waits forever: it is clamped
    // to the last representable time rather than wrapping into the past.
    const int64_t now = steadyNs();
    const uint64_t maxDelayMs = static_cast<uint64_t>(std::numeric_limits<int64_t>::max() - now) / kNsPerMs;
    // A delay of 5 gives now + 5000000; a delay at or above the limit gives the maximum, so the
    // multiplication cannot overflow.
    const int64_t due =
        delayMs >= maxDelayMs ? std::numeric_limits<int64_t>::max() : now + static_cast<int64_t>(delayMs) * kNsPerMs;
    uint64_t id;
    {
        std::lock_guard<std::mutex> lock(_heapLock);
        id = ++_lastId;
        _heap.push_back(Entry{due, id, std::move(callback)});
        std::push_heap(_heap.begin(), _heap.end(), DueLater());
    }
    wake();
    return id;
}

void TimerQueue::runDue()
{
    std::unique_lock<std::mutex> lock(_heapLock);
    while (!_heap.empty() && _heap.front().dueNs <= steadyNs())
    {
        std::pop_heap(_heap.begin(), _heap.end(), DueLater());
        Entry e = std::move(_heap.back());
        _heap.pop_back();
        lock.unlock();
        if (e.callback)
            e.callback(e.id == 0);
        // Destroys the captured state while the lock is free, as its destructors may be slow or
        // call add.
        e.callback = nullptr;
        lock.lock();
    }
}

void TimerQueue::timerThread()
{
    setCurrentThreadName(_name.c_str());
    while (!_finish.load())
    {
        bool haveEntry = false;
        int64_t due = 0;
        {
            std::lock_guard<std::mutex> lock(_heapLock);
            while (!_heap.empty() && !_heap.front().callback)
            {
                std::pop_heap(_heap.begin(), _heap.end(), DueLater());
                _heap.pop_back();
            }
            if (!_heap.empty())
            {
                haveEntry = true;
                due = _heap.front().dueNs;
            }
        }
        {
            std::unique_lock<std::mutex> lock(_wakeLock);
            if (haveEntry)
            {
                const auto deadline = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(due));
                // An add made since the due time was read has already raised the count, so the
                // predicate holds at once and a nearer entry is not slept through.
                _wakeCond.wait_until(lock, deadline, [this]() { return _wakeCount > 0; });
            }
            else
            {
                _wakeCond.wait(lock, [this]() { return _wakeCount > 0; });
            }
            if (_wakeCount > 0)
                --_wakeCount;
        }
        runDue();
    }
}
