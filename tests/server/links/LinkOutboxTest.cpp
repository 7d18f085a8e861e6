#include <gtest/gtest.h>

#include <event2/event.h>

#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "server/FakeConnectionOwner.h"
#include "server/links/Connection.h"
#include "server/links/LinkOutbox.h"
#include "shared/ReferencedBuffer.h"

namespace
{

// The test plays the loop's thread itself, one step at a time, so each
// interleaving of a post with the loop going to sleep is made exactly.
class OutboxLoop
{
  public:
    // Takes base; libevent's choice of backend when none is given.
    explicit OutboxLoop(event_base* base = event_base_new()) : _base(base), _outbox(new LinkOutbox(_base))
    {
        _link = RefPtr<Connection>::adopt(new Connection(nullptr, 5, -1, &_owner, nullptr));
        _frame = _owner.pool.allocate(reinterpret_cast<const unsigned char*>("frame-bytes"), 11);
        // The test's thread becomes the loop's by draining once, as a loop
        // does; that frame needed no wake-up, since no loop slept.
        post();
        _outbox->prepareToSleep();
        turn();
    }
    ~OutboxLoop()
    {
        _frame->release();
        _outbox.reset();
        event_base_free(_base);
    }

    LinkOutbox& outbox() { return *_outbox; }
    // From another thread, as the fan-out posts: the loop's own thread never
    // wakes itself.
    void post()
    {
        std::thread([this] { postFromLoop(); }).join();
    }
    void postFromLoop() { _outbox->post(*_link, *_frame, 0); }
    // A turn of the loop that polls without waiting: a wake-up that was never
    // written is not seen, and what waits stays queued.
    void turn()
    {
        event_base_loop(_base, EVLOOP_ONCE | EVLOOP_NONBLOCK);
        _outbox->wokeUp();
    }
    // Turns of a loop that sleeps between them, as runLoop makes them, until
    // a timer of timerMs fires; at most maxTurns.
    int turnsUntilTimer(int timerMs, int maxTurns)
    {
        bool fired = false;
        event* timer = evtimer_new(
            _base, [](int, short, void* flag) { *static_cast<bool*>(flag) = true; }, &fired);
        const timeval delay = {timerMs / 1000, (timerMs % 1000) * 1000};
        evtimer_add(timer, &delay);
        int turns = 0;
        while (!fired && turns < maxTurns)
        {
            _outbox->prepareToSleep();
            event_base_loop(_base, EVLOOP_ONCE);
            _outbox->wokeUp();
            ++turns;
        }
        event_free(timer);
        return turns;
    }
    // References to the frame besides the test's own: one per queued entry.
    int frameReferencesQueued() { return _frame->getRefCount() - 1; }

  private:
    FakeConnectionOwner _owner;
    event_base* _base;
    std::unique_ptr<LinkOutbox> _outbox;
    RefPtr<Connection> _link;
    ReferencedBuffer* _frame;
};

enum class Step
{
    post,           // another thread queues a frame
    postFromLoop,   // the loop's thread queues one behind what waits
    prepareToSleep, // the loop, before it polls; it sleeps only when it may
    wakeForOther,   // the loop returns from its poll for another event
};

struct Interleaving
{
    const char* name;
    std::vector<Step> steps;
    bool sleeps;      // what the last prepareToSleep answered
    uint64_t wakeups; // written before the turn
};

// A frame is never left queued by a loop that goes to sleep, and the loop is
// woken only while it sleeps, once however many frames come.
TEST(LinkOutbox, WakesTheLoopOnlyWhileItSleepsAndNeverLeavesAFrameBehind)
{
    const Interleaving cases[] = {
        {"queued before the loop prepares to sleep", {Step::post, Step::prepareToSleep}, false, 0},
        {"queued after the loop went to sleep", {Step::prepareToSleep, Step::post}, true, 1},
        {"a burst while the loop sleeps", {Step::prepareToSleep, Step::post, Step::post, Step::post}, true, 1},
        {"queued while the loop runs another event's callbacks",
         {Step::prepareToSleep, Step::wakeForOther, Step::post, Step::prepareToSleep},
         false,
         0},
        {"queued after a wake-up that another event overtook",
         {Step::prepareToSleep, Step::post, Step::wakeForOther, Step::post, Step::prepareToSleep},
         false,
         1},
        {"queued by the loop itself in a callback",
         {Step::prepareToSleep, Step::postFromLoop, Step::prepareToSleep},
         false,
         0},
    };
    for (const Interleaving& c : cases)
    {
        SCOPED_TRACE(c.name);
        OutboxLoop loop;
        int posted = 0;
        bool sleeps = false;
        for (Step step : c.steps)
        {
            if (step == Step::post || step == Step::postFromLoop)
            {
                if (step == Step::post)
                    loop.post();
                else
                    loop.postFromLoop();
                ++posted;
            }
            else if (step == Step::prepareToSleep)
                sleeps = loop.outbox().prepareToSleep();
            else
                loop.outbox().wokeUp();
        }
        EXPECT_EQ(c.sleeps, sleeps);
        EXPECT_EQ(c.wakeups, loop.outbox().wakeupCount());
        EXPECT_EQ(posted, loop.frameReferencesQueued());

        loop.turn();
        EXPECT_EQ(0u, loop.outbox().queuedCount());
        EXPECT_EQ(0, loop.frameReferencesQueued());

        // Asleep again, the next frame wakes it again.
        ASSERT_TRUE(loop.outbox().prepareToSleep());
        loop.post();
        EXPECT_EQ(c.wakeups + 1, loop.outbox().wakeupCount());
        loop.turn();
        EXPECT_EQ(0u, loop.outbox().queuedCount());
    }
}

// A base on the one backend named; null when this libevent has no such
// backend.
event_base* baseWithBackend(const char* wanted)
{
    event_config* config = event_config_new();
    for (const char* const* method = event_get_supported_methods(); *method != nullptr; ++method)
    {
        if (strcmp(*method, wanted) != 0)
            event_config_avoid_method(config, *method);
    }
    event_base* base = event_base_new_with_config(config);
    event_config_free(config);
    if (base != nullptr && strcmp(event_base_get_method(base), wanted) != 0)
    {
        event_base_free(base);
        base = nullptr;
    }
    return base;
}

// A woken loop goes back to sleep once it has drained, on every backend:
// poll and select (EVENT_NOEPOLL) report a wake-up for as long as it stays
// unread, and a loop that does not read it spins at a full core for good.
TEST(LinkOutbox, WokenLoopSleepsAgainOnEveryBackend)
{
    // The timer ends the watch; a loop that sleeps makes one turn for the
    // wake-up and one for the timer, one that spins makes a turn per poll.
    constexpr int kWatchMs = 300;
    constexpr int kMaxTurns = 1000;
    constexpr int kSleepingLoopTurns = 3;
    for (const char* backend : {"epoll", "poll", "select"})
    {
        SCOPED_TRACE(backend);
        event_base* base = baseWithBackend(backend);
        if (base == nullptr)
            continue;
        OutboxLoop loop(base);
        ASSERT_TRUE(loop.outbox().prepareToSleep());
        loop.post();
        ASSERT_EQ(1u, loop.outbox().wakeupCount());
        EXPECT_LE(loop.turnsUntilTimer(kWatchMs, kMaxTurns), kSleepingLoopTurns);
        EXPECT_EQ(0u, loop.outbox().queuedCount());

        // And the next wake-up is still seen.
        ASSERT_TRUE(loop.outbox().prepareToSleep());
        loop.post();
        EXPECT_LE(loop.turnsUntilTimer(kWatchMs, kMaxTurns), kSleepingLoopTurns);
        EXPECT_EQ(0u, loop.outbox().queuedCount());
    }
}

} // namespace
