#include "shared/OstrelSemaphore.h"

#include <chrono>

OstrelSemaphore::~OstrelSemaphore() = default;

void OstrelSemaphore::notify()
{
    std::lock_guard<std::mutex> guard(_lock);
    _signalled = true;
    _cond.notify_one();
}

void OstrelSemaphore::wait()
{
    std::unique_lock<std::mutex> guard(_lock);
    while (!_signalled)
        _cond.wait(guard);
    _signalled = false;
}

void OstrelSemaphore::waitFor(int ms)
{
    std::unique_lock<std::mutex> guard(_lock);
    // A wall-clock deadline would stretch or cut the wait whenever the clock
    // is stepped; the steady clock keeps the interval the caller asked for.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!_signalled)
    {
        if (_cond.wait_until(guard, deadline) == std::cv_status::timeout)
            break;
    }
    _signalled = false;
}
