#include "server/links/LinkOutbox.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <event2/event.h>

#include "server/links/Connection.h"
#include "shared/ReferencedBuffer.h"
#include "shared/TaskExecutor.h"

LinkOutbox::LinkOutbox(event_base* base) : _base(base)
{
    // Edge-triggered where the backend can (epoll), and then never read:
    // every write to an eventfd is an edge of its own, so each wake-up
    // reports once and the loop saves the read that would reset the counter
    // (which 2^64 wake-ups would not fill). poll and select (EVENT_NOEPOLL in
    // the environment) report levels: there a counter left unread keeps the
    // loop spinning, so the wake-up reads it.
    _readsWakeups = (event_base_get_features(base) & EV_FEATURE_ET) == 0;
    _wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (_wakeFd >= 0)
    {
        const short what = static_cast<short>(EV_READ | EV_PERSIST | (_readsWakeups ? 0 : EV_ET));
        _wake = event_new(base, _wakeFd, what, cb_OnWake, this);
    }
    if (_wake == nullptr || event_add(_wake, nullptr) != 0)
    {
        // Without its wake-up no queued frame would ever leave: a process
        // that cannot make one event cannot serve its links either.
        printf("Couldn't create the outbox event of event base %p\n", static_cast<void*>(base));
        fflush(stdout);
        abort();
    }
}

LinkOutbox::~LinkOutbox()
{
    event_free(_wake);
    ::close(_wakeFd);
    std::vector<Entry> left;
    {
        std::lock_guard<std::mutex> guard(_lock);
        left.swap(_queue);
    }
    for (const Entry& entry : left)
        entry.link->discardQueued(*entry.frame);
    releaseEntries(left);
    for (const Entry& entry : _draining)
        entry.link->discardQueued(*entry.frame);
    releaseEntries(_draining);
}

void LinkOutbox::post(Connection& link, ReferencedBuffer& frame, uint64_t generation)
{
    link.addRef();
    frame.addRef();
    bool wake = false;
    {
        std::lock_guard<std::mutex> guard(_lock);
        _queue.push_back({&link, &frame, generation});
        // Taken by the one post that wakes the loop. A loop that is not
        // marked looks at the queue before it next polls, and so does the
        // loop that posts to itself. The mark is set only under the lock, so
        // a load and a store do here, without a locked exchange.
        if (_asleep.load(std::memory_order_relaxed))
        {
            _asleep.store(false, std::memory_order_relaxed);
            wake = !isLoopThread();
        }
    }
    // On an executor's worker the wake-up waits until the worker idles, so a
    // burst of frames for this loop costs one; the loop sleeps meanwhile, or
    // finds the frames by itself when something else woke it.
    if (wake && !TaskExecutor::deferUntilIdle(&LinkOutbox::wake, this))
        LinkOutbox::wake(this);
}

void LinkOutbox::wake(void* context)
{
    LinkOutbox* const outbox = static_cast<LinkOutbox*>(context);
    const uint64_t one = 1;
    // Fails only on a full counter, which still wakes the loop.
    ssize_t written = ::write(outbox->_wakeFd, &one, sizeof(one));
    (void)written;
    outbox->_wakeups.fetch_add(1, std::memory_order_relaxed);
}

bool LinkOutbox::prepareToSleep()
{
    {
        std::lock_guard<std::mutex> guard(_lock);
        if (_queue.empty())
        {
            _asleep.store(true, std::memory_order_relaxed);
            return true;
        }
    }
    // Activated from the loop's own thread, which needs no notification: the
    // next turn polls without waiting and then drains.
    event_active(_wake, EV_READ, 0);
    return false;
}

void LinkOutbox::runLoop()
{
    _loopThread.store(std::this_thread::get_id(), std::memory_order_relaxed);
    for (;;)
    {
        prepareToSleep();
        // One turn: a poll and the callbacks it made active. libevent's own
        // internal events (a notification from another thread that added an
        // event) do not end the turn.
        const int result = event_base_loop(_base, EVLOOP_ONCE | EVLOOP_NO_EXIT_ON_EMPTY);
        wokeUp();
        if (result < 0 || event_base_got_exit(_base) || event_base_got_break(_base))
            return;
    }
}

size_t LinkOutbox::queuedCount()
{
    std::lock_guard<std::mutex> guard(_lock);
    return _queue.size();
}

void LinkOutbox::cb_OnWake(int fd, short, void* ctx)
{
    LinkOutbox* const outbox = static_cast<LinkOutbox*>(ctx);
    if (outbox->_readsWakeups)
    {
        // Resets the counter; fails harmlessly (EAGAIN) when the turn was
        // made active by prepareToSleep rather than by a write.
        uint64_t count = 0;
        ssize_t got = ::read(fd, &count, sizeof(count));
        (void)got;
    }
    outbox->drain();
}

void LinkOutbox::drain()
{
    _loopThread.store(std::this_thread::get_id(), std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> guard(_lock);
        _draining.swap(_queue);
    }
    for (const Entry& entry : _draining)
        entry.link->writeQueued(*entry.frame, entry.generation);
    releaseEntries(_draining);
    if (_draining.capacity() > kLinkOutboxKeptCapacity)
        std::vector<Entry>().swap(_draining);
    // What came meanwhile is found by the loop before it polls again.
}

void LinkOutbox::releaseEntries(std::vector<Entry>& entries)
{
    for (const Entry& entry : entries)
    {
        entry.frame->release();
        entry.link->release();
    }
    entries.clear();
}
