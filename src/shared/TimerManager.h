#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "shared/OstrelSemaphore.h"

// One-shot and repeating millisecond timers served by one thread,
// "timerManager". Callbacks run on that thread, one after the other, without
// the manager's lock, so they may set, cancel or restart timers (not stop the
// manager). Timers fire only while the manager runs.
class TimerManager
{
  public:
    using Callback = void (*)(uint64_t id, void* userData);

    struct Timer
    {
        uint64_t id = 0;
        Callback callback = nullptr;
        void* userData = nullptr;
        uint64_t intervalMs = 0;
        uint64_t dueMs = 0; // steady clock
        bool repeat = false;
    };

    // Wait of the thread while it has no timers.
    static constexpr uint64_t kIdleWaitMs = 600000;

    TimerManager() = default;
    TimerManager(const TimerManager&) = delete;
    TimerManager& operator=(const TimerManager&) = delete;
    virtual ~TimerManager();

    // Discards every timer set before it.
    void start();
    // Joins the thread and discards every timer.
    void stop();

    uint64_t setTimer(Callback callback, void* userData, uint64_t intervalMs, bool repeat);
    void cancelTimer(uint64_t id);
    void restartTimer(uint64_t id);

  private:
    void timerThread();
    // Under _lock.
    void recomputeWaitLocked();

    std::atomic<bool> _running{false};
    std::thread _thread;

    // _lock protects the following state, including every record's dueMs.
    std::mutex _lock;
    std::map<uint64_t, std::unique_ptr<Timer>> _timers;
    uint64_t _counter = 0;
    // Records out of the map that a running callback may still use; released
    // at the end of the thread's cycle or by stop.
    std::vector<std::unique_ptr<Timer>> _deferredRelease;
    bool _hasWait = true;
    uint64_t _waitMs = kIdleWaitMs;

    OstrelSemaphore _wakeUp;
};
