#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// One thread over a min-heap of callables ordered by due time on the steady
// clock. Each callable is called once on that thread, with cancelled = true
// when the queue was destroyed before it fell due. Backs the delayed tasks of
// TaskExecutor.
class TimerQueue
{
  public:
    using Callback = std::function<void(bool cancelled)>;

    explicit TimerQueue(const char* name);
    TimerQueue(const TimerQueue&) = delete;
    TimerQueue& operator=(const TimerQueue&) = delete;
    // Calls every pending callable with cancelled = true, then joins the
    // thread. Must not run on the queue's own thread.
    ~TimerQueue();

    // Any thread, including a callable of this queue. Returns the entry's id
    // (1, 2, 3, ...).
    uint64_t add(uint64_t delayMs, Callback callback);

    // Calls every entry that is due; used by the queue's thread.
    void runDue();

  private:
    struct Entry
    {
        int64_t dueNs; // steady clock
        uint64_t id;   // 0 marks a cancelled entry
        Callback callback;
    };
    struct DueLater
    {
        bool operator()(const Entry& a, const Entry& b) const { return a.dueNs > b.dueNs; }
    };

    void timerThread();
    void wake();

    // _wakeLock protects _wakeCount, a counting semaphore posted by add and
    // by destruction.
    std::mutex _wakeLock;
    std::condition_variable _wakeCond;
    int32_t _wakeCount = 0;

    std::thread _thread;
    std::atomic<bool> _finish{false};
    std::string _name;

    // _heapLock protects the following state.
    std::mutex _heapLock;
    uint64_t _lastId = 0;
    std::vector<Entry> _heap;
};
