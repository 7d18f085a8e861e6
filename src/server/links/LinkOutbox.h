#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

class Connection;
class ReferencedBuffer;
struct event;
struct event_base;

// Entries whose room a drained outbox keeps for the next burst; a larger
// burst's room is given back.
constexpr size_t kLinkOutboxKeptCapacity = 4096;

// The frames other threads hand to the links of one i/o loop. A sender
// appends {link, frame}; the loop's own thread writes every frame to its link,
// in the order they were appended. So a link's output is only ever written on
// its loop thread, and a burst of deliveries costs at most one wake-up per
// loop instead of one cross-thread write (lock, event change, notification)
// per link.
//
// A wake-up is a write to the loop's eventfd, and it is made only while the
// loop sleeps: runLoop marks the loop asleep (under _lock, when nothing is
// queued) just before it polls, and the first post to find the mark clears
// it and wakes the loop. A loop that is running callbacks, draining, or
// between two turns is not woken: it looks at the queue before it polls
// again. A post on a task executor's worker makes its wake-up once the worker
// has run the tasks queued behind it (see TaskExecutor::deferUntilIdle), so
// the frames of a burst of stream messages share it.
//
// Every entry holds a reference to its link and to its frame: a link stopped
// or released meanwhile is still a valid object when its entry is drained
// (its write is then skipped), and the shared frame lives until the last
// link wrote it.
//
// _lock protects _queue and _asleep's changes to true; _draining belongs to
// the loop's thread; the eventfd, its event, _readsWakeups and the base are
// constant after construction.
class LinkOutbox
{
  public:
    // Made and freed by the owner of base while its loop does not run, or
    // before its thread exists.
    explicit LinkOutbox(event_base* base);
    // Releases whatever is still queued; no write is made.
    ~LinkOutbox();
    LinkOutbox(const LinkOutbox&) = delete;
    LinkOutbox& operator=(const LinkOutbox&) = delete;

    event_base* base() const { return _base; }

    // Any thread. Takes a reference to link and to frame; generation is the
    // link's output generation the frame was admitted under.
    void post(Connection& link, ReferencedBuffer& frame, uint64_t generation);

    // The loop's thread: runs the base's loop, one turn at a time, until
    // event_base_loopexit or event_base_loopbreak ends a turn. Before each
    // poll the loop either drains what waits or marks itself asleep.
    void runLoop();
    // The two halves of a turn, for runLoop and for tests that play the
    // loop's part. prepareToSleep answers true and marks the loop asleep when
    // nothing is queued; otherwise it answers false and makes the next turn
    // drain without waiting. wokeUp clears the mark after a poll.
    bool prepareToSleep();
    void wokeUp() { _asleep.store(false, std::memory_order_relaxed); }

    // True on the thread that runs or has drained this outbox: the loop's
    // thread. False everywhere until then.
    bool isLoopThread() const { return _loopThread.load(std::memory_order_relaxed) == std::this_thread::get_id(); }
    // Entries waiting; for tests and reports.
    size_t queuedCount();
    // Wake-ups written to the loop since it was made; for tests.
    uint64_t wakeupCount() const { return _wakeups.load(std::memory_order_relaxed); }

  private:
    struct Entry
    {
        Connection* link;
        ReferencedBuffer* frame;
        uint64_t generation;
    };

    static void wake(void* outbox);
    static void cb_OnWake(int fd, short what, void* ctx);
    void drain();
    static void releaseEntries(std::vector<Entry>& entries);

    event_base* const _base;
    int _wakeFd = -1;
    // The base's backend cannot report edges: each wake-up reads the eventfd.
    bool _readsWakeups = false;
    event* _wake = nullptr;
    std::atomic<std::thread::id> _loopThread{};
    std::atomic<uint64_t> _wakeups{0};

    std::mutex _lock;
    std::vector<Entry> _queue;
    // Set by prepareToSleep, with _queue empty, until the loop has polled or
    // a post has taken it to wake the loop; a post that finds it clear wakes
    // nobody.
    std::atomic<bool> _asleep{false};

    std::vector<Entry> _draining; // the loop's thread
};
