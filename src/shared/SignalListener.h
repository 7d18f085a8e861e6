#pragma once

#include <semaphore.h>

#include <atomic>
#include <string>
#include <thread>

namespace Sys
{

// Permission bits of a semaphore the listener creates (before the umask).
constexpr unsigned kSignalListenerSemaphoreMode = 0660;
// How often the listener looks at its stop flag while it waits. The wake-up
// post of stop can be taken by another process listening on the same name,
// so stop must not rely on it alone.
constexpr int kSignalListenerStopPollMs = 250;

// Calls a callback, on its own thread "sigListener:<name>", once for each post
// of a POSIX named semaphore by another process.
//
// start and stop are called from one controlling thread; the worker reads
// only the running flag, the handle and what start stored before it began.
class SignalListener
{
  public:
    using Callback = void (*)(void* userData);

    SignalListener() = default;
    SignalListener(const SignalListener&) = delete;
    SignalListener& operator=(const SignalListener&) = delete;
    virtual ~SignalListener();

    // Opens the semaphore, creating it with value 0 when it does not exist
    // (posts made before start are then delivered at once). False, with a log
    // line, when it cannot be opened.
    bool start(const char* semaphoreName, Callback callback, void* userData);
    // Joins the worker, then closes the semaphore and unlinks its name, so
    // that posts made after stop are lost.
    void stop();

  private:
    void run();

    Callback _callback = nullptr;
    void* _userData = nullptr;
    std::string _name;
    std::thread _worker;
    std::atomic<bool> _running{false};
    sem_t* _semaphore = nullptr; // null when none is open
};

} // namespace Sys
