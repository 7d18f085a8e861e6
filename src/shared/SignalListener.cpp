#include "shared/SignalListener.h"

#include <fcntl.h>

#include <time.h>

#include <cerrno>

#include "shared/ILogger.h"
#include "shared/Platform.h"

namespace Sys
{

SignalListener::~SignalListener()
{
    stop();
}

bool SignalListener::start(const char* semaphoreName, Callback callback, void* userData)
{
    stop();

    _name = semaphoreName != nullptr ? semaphoreName : "";
    _callback = callback;
    _userData = userData;

    sem_t* semaphore = sem_open(_name.c_str(), O_CREAT, kSignalListenerSemaphoreMode, 0);
    if (semaphore == SEM_FAILED)
    {
        CV_LOGE("Sys", "sem_open failed with errno=%d", errno);
        return false;
    }
    _semaphore = semaphore;
    _running = true;
    _worker = std::thread(&SignalListener::run, this);
    return true;
}

void SignalListener::stop()
{
    if (_running)
    {
        _running = false;
        sem_post(_semaphore);
    }
    // The worker may have ended on its own after a failed wait; it still
    // needs joining before the handle goes.
    if (_worker.joinable())
        _worker.join();
    if (_semaphore != nullptr)
    {
        sem_close(_semaphore);
        sem_unlink(_name.c_str());
        _semaphore = nullptr;
    }
}

void SignalListener::run()
{
    std::string threadName = "sigListener:" + _name;
    setCurrentThreadName(threadName.c_str());

    while (_running)
    {
        timespec deadline;
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_nsec += static_cast<long>(kSignalListenerStopPollMs) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L)
        {
            deadline.tv_sec += 1;
            deadline.tv_nsec -= 1000000000L;
        }
        if (sem_clockwait(_semaphore, CLOCK_MONOTONIC, &deadline) != 0)
        {
            // A signal delivered to this thread, or the poll interval passing,
            // is not a reason to stop listening; any other failure is.
            if (errno == EINTR || errno == ETIMEDOUT)
                continue;
            return;
        }
        if (!_running)
            return;
        CV_LOGD("Sys", "semaphore '%s' signalled", _name.c_str());
        if (_callback != nullptr)
            _callback(_userData);
    }
}

} // namespace Sys
