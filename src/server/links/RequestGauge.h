#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

class RequestGauge;

// One request of a link waiting on "cvMainQ". The task that carries it
// holds the ticket; the ticket gives its place back when it is destroyed,
// whether the task ran or was refused, on whatever thread that happens.
class RequestTicket
{
  public:
    RequestTicket() = default;
    explicit RequestTicket(std::shared_ptr<RequestGauge> gauge);
    ~RequestTicket();
    RequestTicket(RequestTicket&& other) noexcept = default;
    RequestTicket& operator=(RequestTicket&& other) noexcept;
    RequestTicket(const RequestTicket&) = delete;
    RequestTicket& operator=(const RequestTicket&) = delete;

  private:
    std::shared_ptr<RequestGauge> _gauge;
};

// The requests one link has waiting on "cvMainQ", and the switch that stops
// reading from the link while it has too many: a far end that writes
// requests faster than they are answered waits in TCP instead of growing the
// server's queue.
//
// Counts and the paused flag are atomic; _resumeLock guards the resume
// action, so that the link can withdraw it (stop) while a ticket is being
// given back on another thread.
class RequestGauge : public std::enable_shared_from_this<RequestGauge>
{
  public:
    // Reading stops once this many requests wait (at most; see limitUnder)
    // and resumes when half of them have been answered. Each waits with at
    // most one frame of text (31,744 bytes), so a link holds at most about
    // 1 MiB of the queue. Half the default low-priority threshold of
    // admission (64), where requests wait: one link alone never closes
    // admission to everybody else.
    static constexpr uint32_t kMaxRequestsInFlight = 32;
    static constexpr uint32_t kResumeAtRequests = kMaxRequestsInFlight / 2;

    // A link's limit under the admission threshold of the low-priority
    // queue: half the threshold, so that one link alone stays below it also
    // when the threshold is set lower than the default; at least 1 and at
    // most kMaxRequestsInFlight.
    static uint32_t limitUnder(uint32_t lowPriorityQueueThreshold);

    // Before the link reads its first request.
    void setLimit(uint32_t limit);

    RequestTicket take();
    uint32_t inFlight() const { return _inFlight.load(); }
    bool isFull() const { return _inFlight.load() >= _limit.load(); }

    // Called by the link's read thread after it stopped reading: true when
    // reading stays stopped (the resume action runs later), false when the
    // requests drained meanwhile and the caller goes on reading.
    bool pause();
    bool isPaused() const { return _paused.load(); }

    // What resumes reading; it must not block and may run on any thread.
    void setResumeAction(std::function<void()> resume);
    // Once this returns, the resume action neither runs nor will run.
    void clearResumeAction();

  private:
    friend class RequestTicket;
    void giveBack();
    uint32_t resumeAt() const { return _limit.load() / 2; }

    std::atomic<uint32_t> _limit{kMaxRequestsInFlight};
    std::atomic<uint32_t> _inFlight{0};
    std::atomic<bool> _paused{false};

    // _resumeLock protects the following state.
    std::mutex _resumeLock;
    std::function<void()> _resume;
};
