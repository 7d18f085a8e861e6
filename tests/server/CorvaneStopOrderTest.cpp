#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>

#include <event2/event.h>

#include "server/CorvaneTestAccess.h"
#include "server/DaemonProcess.h"
#include "shared/FreePorts.h"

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

namespace
{

// Checks of the watcher below, each after a millisecond's pause: far longer
// than a stop takes on a busy machine.
constexpr int kWatchLimit = 30000;

RegisterStreamRequest reflectedStream(const char* stream, const char* rxGroup, int rxPort)
{
    RegisterStreamRequest request;
    request.leafId = "leaf";
    request.streamId = stream;
    request.clientToken = 1;
    request.multicastReflectRxAddress = rxGroup;
    request.multicastReflectRxPort = rxPort;
    request.multicastReflectTxAddress = "239.77.9.9";
    request.multicastReflectTxPort = rxPort;
    return request;
}

} // namespace

// A registration queued by a link that comes to run once stop has dropped
// the streams and reflectors, while the link is still in the table, must
// make nothing: a route and reflector made then would outlive the stop, the
// reflector's socket on a loop the stop frees, and the next start would
// carry the stream through it.
TEST(ServerStopOrder, ARegistrationRunBetweenTheStreamsAndLinksCleanupsLeavesNothingToTheNextStart)
{
    ConfigurationObjects::CorvaneServer configuration = testServerConfiguration();
    configuration.allowMulticastForwarding = true;
    configuration.multicastInterfaceName = "lo";
    // A busy machine must not refuse the test's link for its CPU load.
    configuration.limits.denyNewConnectionCpuThreshold = DaemonProcess::kNoCpuLimit;
    // The low-priority queue, where registrations wait, gets its turn after
    // every second normal task: a registration posted by the watcher below
    // runs before any stop step queued after it.
    configuration.normalTaskQueueBias = 2;
    Corvane server(configuration);
    ASSERT_TRUE(server.start());
    TaskExecutor& mainQueue = server.getMainQueue();
    Reflectors& reflectors = CorvaneTestAccess::reflectors(server);
    StreamRegistry& registry = CorvaneTestAccess::registry(server);
    auto onMainQueue = [&](const std::function<void()>& task) { return mainQueue.submitAndWait("probe", task); };

    uint64_t id = 0;
    ASSERT_TRUE(onMainQueue(
        [&]()
        {
            RefPtr<IConnection> link = server.admitWebSocketLink();
            id = link ? link->getId() : 0;
        }));
    ASSERT_NE(0u, id);
    // A reflector of its own, whose going shows that the streams were dropped.
    ASSERT_TRUE(server.onRegisterStream(id, 1, reflectedStream("before", "239.77.9.1", FreePorts::freeUdpPort()),
                                        RequestTicket()));
    ASSERT_TRUE(eventually(
        [&]()
        {
            size_t count = 0;
            onMainQueue([&]() { count = reflectors.count(); });
            return count == 1;
        }));

    // Watches from "cvMainQ" itself, between the stop's steps, for the
    // streams to be dropped; then the link registers again.
    std::atomic<bool> posted{false};
    std::atomic<bool> linkStillThere{false};
    int checks = 0;
    std::function<void()> watch = [&]()
    {
        if (reflectors.count() != 0)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (++checks < kWatchLimit)
                mainQueue.submit("watch", watch);
            return;
        }
        linkStillThere = CorvaneTestAccess::links(server).find(id) != nullptr;
        posted = server.onRegisterStream(id, 2, reflectedStream("after", "239.77.9.2", FreePorts::freeUdpPort()),
                                         RequestTicket());
    };
    ASSERT_TRUE(mainQueue.submit("watch", watch));
    server.stop();
    ASSERT_TRUE(posted);
    ASSERT_TRUE(linkStillThere);

    ASSERT_TRUE(server.start());
    size_t routes = 1;
    size_t reflectorsLeft = 1;
    ASSERT_TRUE(onMainQueue(
        [&]()
        {
            routes = registry.routeCount();
            reflectorsLeft = reflectors.count();
        }));
    EXPECT_EQ(0u, routes);
    EXPECT_EQ(0u, reflectorsLeft);
    server.stop();
}
