#include "shared/PeriodicTimer.h"

#include <chrono>

#include "shared/Platform.h"

PeriodicTimer::~PeriodicTimer()
{
    stop();
}

void PeriodicTimer::start(const char* name, Callback callback, void* context, uint64_t intervalMs)
{
    if (_running.load())
        return;
    // A thread that ended by itself (callback false) is still to be joined.
    if (_thread.joinable())
        _thread.join();
    _callback = callback;
    _context = context;
    _intervalMs = intervalMs;
    _running.store(true);
    _name = name != nullptr ? name : "periodicTimer";
    _started.waitFor(0);
    _thread = std::thread(&PeriodicTimer::timerThread, this);
    _started.wait();
}

void PeriodicTimer::stop()
{
    {
        std::lock_guard<std::mutex> lock(_sleepLock);
        _running.store(false);
    }
    _sleepCond.notify_all();
    if (_thread.joinable())
        _thread.join();
}

void PeriodicTimer::timerThread()
{
    setCurrentThreadName(_name.c_str());
    const std::chrono::milliseconds interval(_intervalMs);
    _started.notify();

    while (_running.load())
    {
        if (interval.count() > 0)
        {
            // A condition wait on the steady clock: a signal delivered to this
            // thread does not cut the sleep short, and stop ends it at once.
            const auto deadline = std::chrono::steady_clock::now() + interval;
            std::unique_lock<std::mutex> lock(_sleepLock);
            _sleepCond.wait_until(lock, deadline, [this]() { return !_running.load(); });
        }
        if (!_running.load())
            break;
        if (!_callback(_context))
            break;
    }
    _running.store(false);
}
