/*
 * Queues session changes in _posted under the lock; the next look-up swaps the whole batch out and
 * applies it to the map with the lock released.
 */
#include "server/media/MediaSessions.h"

void MediaSessions::offer(uint64_t sessionId, uint64_t linkId, uint32_t lastCounter)
{
    post({sessionId, linkId, lastCounter});
}

void MediaSessions::forget(uint64_t sessionId)
{
    post({sessionId, 0, 0});
}

void MediaSessions::post(const Change& change)
{
    std::lock_guard<std::mutex> guard(_lock);
    _posted.push_back(change);
    _hasPosted.store(true, std::memory_order_release);
}

void MediaSessions::clear()
{
    std::lock_guard<std::mutex> guard(_lock);
    _posted.clear();
    _hasPosted.store(false, std::memory_order_relaxed);
    _taking.clear();
    _sessions.clear();
}

void MediaSessions::takePosted()
{
    if (!_hasPosted.load(std::memory_order_acquire))
        return;
    {
        std::lock_guard<std::mutex> guard(_lock);
        _taking.swap(_posted);
        // Lowered under the lock that post() raises it under, so a change posted after the swap
        // sets it again.
        _hasPosted.store(false, std::memory_order_relaxed);
    }
    // Applied in posting order: an offer followed by a forget of the same id leaves no entry.
    for (const Change& change : _taking)
    {
        if (change.linkId == 0)
            _sessions.erase(change.sessionId);
        else
            _sessions[change.sessionId] = Session{change.linkId, change.lastCounter};
    }
    // Left full, these changes would swap back into _posted and be applied again.
    _taking.clear();
}

MediaSessions::Session* MediaSessions::find(uint64_t sessionId)
{
    takePosted();
    const auto it = _sessions.find(sessionId);
    return it == _sessions.end() ? nullptr : &it->second;
}
