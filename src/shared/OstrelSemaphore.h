#pragma once

#include <condition_variable>
#include <mutex>

// A two-state signal, not a counter: any number of notify calls before a wait
// collapse into one. Must not be destroyed while a thread waits on it.
class OstrelSemaphore
{
  public:
    OstrelSemaphore() = default;
    OstrelSemaphore(const OstrelSemaphore&) = delete;
    OstrelSemaphore& operator=(const OstrelSemaphore&) = delete;
    virtual ~OstrelSemaphore();

    // Sets the signal and wakes one waiter.
    void notify();

    // Blocks until the signal is set, then clears it.
    void wait();

    // Waits at most ms milliseconds on the monotonic clock, then clears the
    // signal whether or not it was set; the caller cannot tell which ended the
    // wait. A value of 0 or below returns at once.
    void waitFor(int ms);

  private:
    // _lock protects the following state.
    std::mutex _lock;
    std::condition_variable _cond;
    bool _signalled = false;
};
