/*
 * Passes accepted sockets to the handler and pauses the listener when descriptors run out. The
 * error callback disables the listener and arms a one-shot timer, whose callback enables it again.
 * _paused links the two, so one pause is logged and timed once.
 */
#include "server/links/AcceptPause.h"

#include <cerrno>
#include <cstring>

#include "shared/ILogger.h"

namespace
{

constexpr const char* kTag = "Corvane";

} // namespace

void AcceptPause::cb_accept(evconnlistener*, evutil_socket_t socket, sockaddr*, int, void* context)
{
    static_cast<AcceptPause*>(context)->_onAccept(socket);
}

bool AcceptPause::attach(evconnlistener* listener)
{
    // Attaching again first drops the old listener and timer.
    detach();
    _resume = evtimer_new(evconnlistener_get_base(listener), cb_resume, this);
    if (_resume == nullptr)
        return false;
    _listener = listener;
    evconnlistener_set_error_cb(listener, cb_listenerError);
    return true;
}

void AcceptPause::detach()
{
    if (_listener != nullptr)
        evconnlistener_set_error_cb(_listener, nullptr);
    if (_resume != nullptr)
    {
        // With threads enabled this waits for a resume that is running.
        event_del(_resume);
        event_free(_resume);
        _resume = nullptr;
    }
    _listener = nullptr;
    _paused.store(false);
}

void AcceptPause::cb_listenerError(evconnlistener* listener, void* context)
{
    // Read first, before another call can change errno.
    const int error = EVUTIL_SOCKET_ERROR();
    AcceptPause* self = static_cast<AcceptPause*>(context);
    if (self == nullptr || self->_listener != listener)
        return;
    if (error != EMFILE && error != ENFILE)
    {
        CV_LOGW(kTag, "{%p} accept failed: %s", static_cast<void*>(listener), strerror(error));
        return;
    }
    // Already paused: the timer is pending and must not be pushed back.
    if (self->_paused.exchange(true))
        return;
    evconnlistener_disable(listener);
    CV_LOGW(kTag, "{%p} accept failed: %s; accepting pauses for %d ms", static_cast<void*>(listener), strerror(error),
            kPauseMs);
    // Split into seconds and microseconds: 1000 ms gives {1, 0}, 1500 would give {1, 500000}.
    const timeval delay = {kPauseMs / 1000, (kPauseMs % 1000) * 1000};
    evtimer_add(self->_resume, &delay);
}

void AcceptPause::cb_resume(evutil_socket_t, short, void* context)
{
    AcceptPause* self = static_cast<AcceptPause*>(context);
    if (self->_listener != nullptr)
        evconnlistener_enable(self->_listener);
    self->_paused.store(false);
}
