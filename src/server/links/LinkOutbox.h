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
// appends {link, frame}; the loop is woken when the outbox turns non-empty,
// and not again while it drains. The loop's own thread then writes every
// frame to its link, in the order they were appended. So a link's output is
// only ever written on its loop thread, and a burst of deliveries costs one
// wake-up per loop instead of one cross-thread write (lock, event change,
// notification) per link. A post on a task executor's worker wakes the loop
// only once the worker has run the tasks queued behind it (see
// TaskExecutor::deferUntilIdle), so the frames of a burst of stream messages
// share the wake-up.
//
// Every entry holds a reference to its link and to its frame: a link stopped
// or released meanwhile is still a valid object when its entry is drained
// (its write is then skipped), and the shared frame lives until the last
// link wrote it.
//
// _lock protects _queue and _armed; _draining belongs to the loop's thread; _wake and
// the base are constant after construction.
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
    // True on the thread that has drained this outbox: the loop's thread.
    // False everywhere until the first drain.
    bool isLoopThread() const { return _loopThread.load(std::memory_order_relaxed) == std::this_thread::get_id(); }
    // Entries waiting; for tests and reports.
    size_t queuedCount();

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
    event* _wake = nullptr;
    std::atomic<std::thread::id> _loopThread{};

    std::mutex _lock;
    std::vector<Entry> _queue;
    // Set from the post that wakes the loop until a drain finds the queue
    // empty; posts meanwhile wake nobody.
    bool _armed = false;

    std::vector<Entry> _draining; // the loop's thread
};
