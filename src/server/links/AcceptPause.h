#pragma once

#include <atomic>
#include <functional>
#include <utility>

#include <event2/event.h>
#include <event2/listener.h>

// The listener's error handling. At the descriptor limit (EMFILE, ENFILE)
// every accept fails at once and libevent would retry at full speed, so the
// listener is paused for kPauseMs, with one log line per pause; the connects
// waiting in the backlog are taken once descriptors are free again.
//
// The listener is made with cb_accept and this object as its argument (the
// error callback gets the same argument). attach and detach run on the
// thread that creates and frees the listener; the callbacks run on the
// listener's i/o loop.
class AcceptPause
{
  public:
    static constexpr int kPauseMs = 1000;

    AcceptPause() = default;
    ~AcceptPause() { detach(); }
    AcceptPause(const AcceptPause&) = delete;
    AcceptPause& operator=(const AcceptPause&) = delete;

    // Before the listener is made: where accepted sockets go.
    void setAcceptHandler(std::function<void(int)> handler) { _onAccept = std::move(handler); }
    static void cb_accept(evconnlistener* listener, evutil_socket_t socket, sockaddr* address, int length,
                          void* context);

    // Becomes the listener's error callback; false when the timer cannot be
    // made. The listener must stay until detach.
    bool attach(evconnlistener* listener);
    // Before the listener is freed: waits for a callback that is running.
    void detach();
    bool isPaused() const { return _paused.load(); }

    // The listener's error callback; errno holds the accept's error.
    static void cb_listenerError(evconnlistener* listener, void* context);

  private:
    static void cb_resume(evutil_socket_t, short, void* context);

    std::function<void(int)> _onAccept;
    evconnlistener* _listener = nullptr;
    event* _resume = nullptr;
    std::atomic<bool> _paused{false};
};
