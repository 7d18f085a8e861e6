/*
 * Counts a link's waiting requests through move-only tickets: take adds one, and the ticket's end
 * subtracts it through giveBack. Both pause and giveBack clear the paused flag with an exchange,
 * so one pause is ended by one thread only.
 */
#include "server/links/RequestGauge.h"

#include <algorithm>
#include <utility>

RequestTicket::RequestTicket(std::shared_ptr<RequestGauge> gauge) : _gauge(std::move(gauge)) {}

RequestTicket::~RequestTicket()
{
    if (_gauge)
        _gauge->giveBack();
}

RequestTicket& RequestTicket::operator=(RequestTicket&& other) noexcept
{
    if (this != &other)
    {
        if (_gauge)
            _gauge->giveBack();
        _gauge = std::move(other._gauge);
    }
    return *this;
}

uint32_t RequestGauge::limitUnder(uint32_t lowPriorityQueueThreshold)
{
    return std::max<uint32_t>(1, std::min(kMaxRequestsInFlight, lowPriorityQueueThreshold / 2));
}

void RequestGauge::setLimit(uint32_t limit)
{
    _limit.store(std::max<uint32_t>(1, limit));
}

RequestTicket RequestGauge::take()
{
    _inFlight.fetch_add(1);
    return RequestTicket(shared_from_this());
}

bool RequestGauge::pause()
{
    _paused.store(true);
    // A ticket given back between the caller's check and the flag saw no
    // pause to end: whoever clears the flag first resumes.
    if (_inFlight.load() <= resumeAt() && _paused.exchange(false))
        return false;
    return true;
}

void RequestGauge::giveBack()
{
    // With a limit of 32, resumeAt is 16: a ticket leaving 17 returns early, one leaving 16 may
    // resume.
    const uint32_t left = _inFlight.fetch_sub(1) - 1;
    if (left > resumeAt() || !_paused.exchange(false))
        return;
    // The action runs under the lock, so clearResumeAction waits for it; the action must not set
    // or clear itself, which would deadlock.
    std::lock_guard<std::mutex> guard(_resumeLock);
    if (_resume)
        _resume();
}

void RequestGauge::setResumeAction(std::function<void()> resume)
{
    std::lock_guard<std::mutex> guard(_resumeLock);
    _resume = std::move(resume);
}

void RequestGauge::clearResumeAction()
{
    std::lock_guard<std::mutex> guard(_resumeLock);
    _resume = nullptr;
}
