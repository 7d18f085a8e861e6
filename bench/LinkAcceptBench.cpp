// What an accept and a close cost "cvMainQ" while many links are held: each
// iteration admits a socket as a TLS link and drops it again, beside a crowd
// of links that never get past their handshake. Their i/o loop does not run,
// so none of them ever delivers a frame, reaches its deadline or closes, and
// the crowd stays whole however long a case runs.

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <event2/thread.h>

#include "../tests/server/CorvaneTestAccess.h"
#include "../tests/server/StreamsHarness.h"
#include "server/CorvanePosting.h"

namespace
{

// The most links setting up a process with 20,000 descriptors can hold beside
// the benchmark's own: each holds its socket.
constexpr int kMostSettingUp = 19000;
// A dropped link's socket is closed on its loop, which does not run here:
// every iteration keeps a descriptor until the case ends.
constexpr int kAccepts = 800;

// A socket for a link: one end of a pair whose far end is closed at once.
int linkSocket()
{
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
        return -1;
    ::close(pair[1]);
    return pair[0];
}

// The test configuration with no link limit.
ConfigurationObjects::CorvaneServer unlimitedConfiguration()
{
    ConfigurationObjects::CorvaneServer configuration = testServerConfiguration();
    // A busy machine must not refuse links by its CPU load.
    configuration.limits.denyNewConnectionCpuThreshold = 101;
    configuration.limits.maxClients = 0;
    configuration.limits.maxPeers = 0;
    return configuration;
}

// The links subsystem with a TLS identity, no link limit and an i/o loop
// that is made but stopped, holding settingUp links that never handshake.
struct AcceptSetup
{
    explicit AcceptSetup(int settingUp)
    {
        evthread_use_pthreads();
        server.configuration = unlimitedConfiguration();
        ready = server.tls.start(server.configuration);
        server.eventBases.start(1);
        server.eventBases.exitAndJoin();
        for (int i = 0; ready && i < settingUp; ++i)
            ready = acceptOne() != 0;
    }

    ~AcceptSetup()
    {
        // Links free their transports on the loop's base: before it goes.
        server.clientLinks.stop();
        server.eventBases.freeBases();
    }

    // The id of the admitted link, 0 when it was refused.
    uint64_t acceptOne()
    {
        const int socket = linkSocket();
        if (socket < 0)
            return 0;
        RefPtr<IConnection> link = server.clientLinks.acceptConnection(socket, 0, nullptr);
        return link ? link->getId() : 0;
    }

    StreamsHarness server;
    bool ready = false;
};

void BM_AcceptAndDropBesideLinksSettingUp(benchmark::State& state)
{
    AcceptSetup setup(static_cast<int>(state.range(0)));
    if (!setup.ready)
    {
        state.SkipWithError("the links setting up could not be made (descriptor limit?)");
        return;
    }
    for (auto _ : state)
    {
        const uint64_t id = setup.acceptOne();
        if (id == 0)
        {
            state.SkipWithError("an accept was refused");
            break;
        }
        setup.server.clientLinks.dropClosedLink(id);
    }
    state.counters["settingUp"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_AcceptAndDropBesideLinksSettingUp)
    ->Arg(0)
    ->Arg(kMostSettingUp)
    ->Iterations(kAccepts)
    ->Unit(benchmark::kMicrosecond);

// The server itself, started with no link limit, its one i/o loop halted
// and held links setting up. Its accepts and closes come through its own
// entry points, as the listener and a closing link post them.
struct ServerSetup
{
    explicit ServerSetup(int held) : server(unlimitedConfiguration())
    {
        ready = server.start();
        if (!ready)
            return;
        CorvaneTestAccess::ioLoops(server).exitAndJoin();
        for (int i = 0; ready && i < held; ++i)
            ready = acceptOne() != 0;
        ready = ready && server.getLinkCount() == static_cast<uint64_t>(held);
    }

    ~ServerSetup() { server.stop(); }

    // The id of the admitted link, 0 when there is none. Nothing else here
    // draws ids, so the links are numbered in accept order.
    uint64_t acceptOne()
    {
        const int socket = linkSocket();
        if (socket < 0)
            return 0;
        server.processIncomingConnection(socket);
        const uint64_t id = ++accepted;
        bool admitted = false;
        CorvaneTestAccess::runOnMainQueue(
            server, "admitted", [&]() { admitted = static_cast<bool>(CorvaneTestAccess::links(server).find(id)); });
        return admitted ? id : 0;
    }

    // Nanoseconds "cvMainQ" spent in accepts and closes so far.
    uint64_t connectionTaskNanos()
    {
        TaskExecutor::CountSlotStats stats;
        server.getMainQueue().getCountSlotStats(kSlotConnections, stats);
        return stats.count * stats.avgExecNanos;
    }

    Corvane server;
    uint64_t accepted = 0;
    bool ready = false;
};

// Wall time per accept and close, "cvMainQ"'s thread handing over included;
// the counter mainQueueUs is what the two tasks cost "cvMainQ" itself.
void BM_AcceptAndCloseBesideLinksHeld(benchmark::State& state)
{
    evthread_use_pthreads();
    ServerSetup setup(static_cast<int>(state.range(0)));
    if (!setup.ready)
    {
        state.SkipWithError("the links held could not be made (descriptor limit?)");
        return;
    }
    const uint64_t nanosBefore = setup.connectionTaskNanos();
    for (auto _ : state)
    {
        const uint64_t id = setup.acceptOne();
        if (id == 0)
        {
            state.SkipWithError("an accept was refused");
            break;
        }
        setup.server.onConnectionClosed(id);
    }
    // The last close has run once a task posted after it has.
    CorvaneTestAccess::runOnMainQueue(setup.server, "closed", []() {});
    if (setup.server.getLinkCount() != static_cast<uint64_t>(state.range(0)))
        state.SkipWithError("a closed link stayed in the table");
    const double nanos = static_cast<double>(setup.connectionTaskNanos() - nanosBefore);
    state.counters["held"] = static_cast<double>(state.range(0));
    state.counters["mainQueueUs"] = nanos / 1000.0 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_AcceptAndCloseBesideLinksHeld)
    ->Arg(0)
    ->Arg(kMostSettingUp)
    ->Iterations(kAccepts)
    ->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
