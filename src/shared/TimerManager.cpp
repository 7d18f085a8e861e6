/*
 * Runs timers on a worker thread that repeats one cycle: sleep for the stored wait, collect due
 * records under the lock, call them without it, then release retired records and compute the next
 * wait. Setting, cancelling or restarting a timer changes the map under the same lock, stores a
 * new wait and notifies the thread, so an earlier, longer sleep does not delay a nearer timer.
 */
#include "shared/TimerManager.h"

#include <climits>

#include "shared/Platform.h"
#include "shared/Utils.h"

namespace
{

// The thread waits a quarter of the time left to the nearest timer, at least
// this long.
constexpr uint64_t kMinWaitMs = 1;
// With 1000 ms left the thread sleeps 250 ms, then about 187 of the remaining 750, closing in on
// the due time in ever shorter steps.
constexpr uint64_t kWaitDivisor = 4;

uint64_t nowMs()
{
    return static_cast<uint64_t>(Utils::steadyNowMs());
}

} // namespace

TimerManager::~TimerManager()
{
    stop();
}

void TimerManager::start()
{
    if (_running.load())
        return;
    // Assigning to a std::thread that is still joinable terminates the process, so an old thread
    // is joined first.
    if (_thread.joinable())
        _thread.join();
    // Set before the thread exists, since its loop ends as soon as it reads false.
    _running.store(true);
    {
        std::lock_guard<std::mutex> lock(_lock);
        _timers.clear();
        _hasWait = true;
        _waitMs = kIdleWaitMs;
    }
    _thread = std::thread(&TimerManager::timerThread, this);
}

void TimerManager::stop()
{
    if (_running.exchange(false))
    {
        _wakeUp.notify();
        if (_thread.joinable())
            _thread.join();
    }
    std::lock_guard<std::mutex> lock(_lock);
    _timers.clear();
    _deferredRelease.clear();
}

uint64_t TimerManager::setTimer(Callback callback, void* userData, uint64_t intervalMs, bool repeat)
{
    std::lock_guard<std::mutex> lock(_lock);
    auto timer = std::make_unique<Timer>();
    timer->id = ++_counter;
    timer->callback = callback;
    timer->userData = userData;
    timer->intervalMs = intervalMs;
    timer->dueMs = nowMs() + intervalMs;
    timer->repeat = repeat;
    const uint64_t id = timer->id;
    _timers.emplace(id, std::move(timer));
    recomputeWaitLocked();
    _wakeUp.notify();
    return id;
}

void TimerManager::cancelTimer(uint64_t id)
{
    std::lock_guard<std::mutex> lock(_lock);
    auto it = _timers.find(id);
    if (it != _timers.end())
    {
        // Moved, not destroyed: a callback may cancel its own timer, and the worker reads the
        // record again once the callback returns.
        _deferredRelease.push_back(std::move(it->second));
        _timers.erase(it);
    }
    recomputeWaitLocked();
    _wakeUp.notify();
}

void TimerManager::restartTimer(uint64_t id)
{
    std::lock_guard<std::mutex> lock(_lock);
    auto it = _timers.find(id);
    if (it != _timers.end())
        it->second->dueMs = nowMs() + it->second->intervalMs;
    recomputeWaitLocked();
    _wakeUp.notify();
}

void TimerManager::recomputeWaitLocked()
{
    if (_timers.empty())
    {
        _hasWait = true;
        _waitMs = kIdleWaitMs;
    }
    else
    {
        const uint64_t now = nowMs();
        bool overdue = false;
        uint64_t nearest = UINT64_MAX;
        for (const auto& entry : _timers)
        {
            const uint64_t due = entry.second->dueMs;
            if (due < now)
            {
                overdue = true;
                break;
            }
            if (due - now < nearest)
                nearest = due - now;
        }
        // An overdue timer must fire now, whatever the others need.
        if (overdue)
        {
            _hasWait = false;
        }
        else
        {
            _hasWait = true;
            // A nearest of 400 gives 100; a nearest of 3 gives 0, which is raised to 1 so that the
            // thread does not spin.
            _waitMs = nearest / kWaitDivisor < kMinWaitMs ? kMinWaitMs : nearest / kWaitDivisor;
        }
    }
}

void TimerManager::timerThread()
{
    setCurrentThreadName("timerManager");
    std::vector<Timer*> fired;
    while (_running.load())
    {
        bool hasWait;
        uint64_t waitMs;
        {
            std::lock_guard<std::mutex> lock(_lock);
            hasWait = _hasWait;
            waitMs = _waitMs;
        }
        // The wait is passed as an int, so longer ones are cut to INT_MAX; waking early only costs
        // another pass.
        if (hasWait)
            _wakeUp.waitFor(static_cast<int>(waitMs > INT_MAX ? INT_MAX : waitMs));
        if (!_running.load())
            break;

        fired.clear();
        {
            std::lock_guard<std::mutex> lock(_lock);
            const uint64_t now = nowMs();
            for (auto it = _timers.begin(); it != _timers.end();)
            {
                Timer* t = it->second.get();
                if (t->dueMs > now)
                {
                    ++it;
                    continue;
                }
                // The map is walked by id, so timers due in the same pass fire in the order they
                // were set, not by due time.
                fired.push_back(t);
                if (!t->repeat)
                {
                    _deferredRelease.push_back(std::move(it->second));
                    it = _timers.erase(it);
                }
                else
                {
                    ++it;
                }
            }
        }

        // Records stay valid until the deferred list is released below.
        for (Timer* t : fired)
        {
            t->callback(t->id, t->userData);
            if (t->repeat)
            {
                std::lock_guard<std::mutex> lock(_lock);
                // Counted from the callback's return: a 100 ms timer whose callback takes 30 ms
                // fires about every 130 ms.
                t->dueMs = nowMs() + t->intervalMs;
            }
        }

        std::lock_guard<std::mutex> lock(_lock);
        _deferredRelease.clear();
        recomputeWaitLocked();
    }
}
