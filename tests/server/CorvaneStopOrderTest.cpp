#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include <event2/event.h>

#include "server/CorvaneTestAccess.h"

// The event library's memory goes through these hooks in this test program,
// so that the test sees the order in which a base and an event bound to it
// are freed (the library itself is not instrumented by the sanitizer, which
// therefore cannot see an event touching its freed base).
namespace
{

std::atomic<void*> watchedBase{nullptr};
std::atomic<void*> watchedEvent{nullptr};
std::atomic<bool> baseFreed{false};
std::atomic<bool> eventFreed{false};
std::atomic<bool> eventFreedAfterItsBase{false};

void* hookMalloc(size_t size)
{
    return malloc(size);
}

void* hookRealloc(void* pointer, size_t size)
{
    return realloc(pointer, size);
}

void hookFree(void* pointer)
{
    if (pointer != nullptr && pointer == watchedBase.load())
        baseFreed = true;
    if (pointer != nullptr && pointer == watchedEvent.load())
    {
        eventFreed = true;
        eventFreedAfterItsBase = baseFreed.load();
    }
    free(pointer);
}

// Before main: the hooks must be in place before the library's first allocation.
const bool hooksInstalled = []()
{
    event_set_mem_functions(hookMalloc, hookRealloc, hookFree);
    return true;
}();

void noop(evutil_socket_t, short, void*) {}

} // namespace

TEST(ServerStopOrder, EventsBoundToAnIoLoopAreFreedBeforeItsBase)
{
    ASSERT_TRUE(hooksInstalled);
    // The stream-statistics timer and the UDP media socket's event are the
    // events stop frees itself; each is checked on the loop it is bound to.
    for (int which = 0; which < 2; ++which)
    {
        SCOPED_TRACE(which == 0 ? "stream-statistics timer" : "UDP media socket event");
        ConfigurationObjects::CorvaneServer configuration = testServerConfiguration();
        configuration.ioPools = 3;
        Corvane server(configuration);
        ASSERT_TRUE(server.start());

        event_base* base = server.getLeastLoadedEventBase();
        const timeval hour = {3600, 0};
        event* bound = event_new(base, -1, which == 0 ? 0 : EV_PERSIST, noop, nullptr);
        ASSERT_NE(nullptr, bound);
        ASSERT_EQ(0, event_add(bound, &hour));
        if (which == 0)
            CorvaneTestAccess::reports(server).adoptExportTimer(bound);
        else
            CorvaneTestAccess::media(server).adoptSocketEvent(bound);

        baseFreed = false;
        eventFreed = false;
        eventFreedAfterItsBase = false;
        watchedBase = base;
        watchedEvent = bound;
        server.stop();
        watchedBase = nullptr;
        watchedEvent = nullptr;

        EXPECT_TRUE(baseFreed);
        EXPECT_TRUE(eventFreed);
        EXPECT_FALSE(eventFreedAfterItsBase);
        // Forgotten as well: a second stop frees nothing twice.
        eventFreed = false;
        server.stop();
        CorvaneTestAccess::media(server).stop();
        CorvaneTestAccess::reports(server).stop();
        EXPECT_FALSE(eventFreed);
    }
}
