#include "server/links/LinkOutbox.h"

#include <cstdio>
#include <cstdlib>

#include <event2/event.h>

#include "server/links/Connection.h"
#include "shared/ReferencedBuffer.h"
#include "shared/TaskExecutor.h"

LinkOutbox::LinkOutbox(event_base* base) : _base(base)
{
    _wake = event_new(base, -1, 0, cb_OnWake, this);
    if (_wake == nullptr)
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
    bool wake;
    {
        std::lock_guard<std::mutex> guard(_lock);
        _queue.push_back({&link, &frame, generation});
        wake = !_armed;
        _armed = true;
    }
    // An armed outbox has its wake-up pending, or is being drained and looks
    // at its queue again before it disarms: either way the loop comes back.
    // On an executor's worker the wake-up waits until the worker idles, so a
    // burst of frames for this loop costs one.
    if (wake && !TaskExecutor::deferUntilIdle(&LinkOutbox::wake, this))
        LinkOutbox::wake(this);
}

void LinkOutbox::wake(void* outbox)
{
    event_active(static_cast<LinkOutbox*>(outbox)->_wake, EV_READ, 0);
}

size_t LinkOutbox::queuedCount()
{
    std::lock_guard<std::mutex> guard(_lock);
    return _queue.size();
}

void LinkOutbox::cb_OnWake(int, short, void* ctx)
{
    static_cast<LinkOutbox*>(ctx)->drain();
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
    bool again;
    {
        std::lock_guard<std::mutex> guard(_lock);
        again = !_queue.empty();
        _armed = again;
    }
    // What came meanwhile was appended without a wake-up: the loop runs its
    // other events first, then drains again (activated from its own thread,
    // which needs no notification).
    if (again)
        event_active(_wake, EV_READ, 0);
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
