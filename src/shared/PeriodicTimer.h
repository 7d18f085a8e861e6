#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "shared/OstrelSemaphore.h"

// A thread that sleeps intervalMs, then calls callback(context), again and
// again until the callback answers false or the timer is stopped. The period
// is the interval plus the callback's own duration; missed ticks are not
// caught up. start and stop belong to the owner's thread.
class PeriodicTimer
{
  public:
    using Callback = bool (*)(void* context);

    PeriodicTimer() = default;
    PeriodicTimer(const PeriodicTimer&) = delete;
    PeriodicTimer& operator=(const PeriodicTimer&) = delete;
    virtual ~PeriodicTimer();

    // No effect when running; returns once the timer thread runs. A null name
    // names the thread "periodicTimer".
    void start(const char* name, Callback callback, void* context, uint64_t intervalMs);

    // Ends the sleep in progress, waits for a callback in progress and joins
    // the thread. Never call it from the callback.
    void stop();

    bool isRunning() const { return _running.load(); }

  private:
    void timerThread();

    // Written by start before the thread runs; read by the thread only.
    Callback _callback = nullptr;
    void* _context = nullptr;
    uint64_t _intervalMs = 0;

    std::atomic<bool> _running{false};
    std::thread _thread;
    OstrelSemaphore _started;
    std::string _name;

    // _sleepLock orders stop's change of _running against the timer
    // thread's sleep, so a stop is never missed.
    std::mutex _sleepLock;
    std::condition_variable _sleepCond;
};
