// What an accept costs "cvMainQ" while many links are still setting up:
// each iteration admits a socket as a TLS link and drops it again, beside a
// crowd of links that never get past their handshake. Their i/o loop does
// not run, so none of them ever delivers a frame or reaches its deadline,
// and the crowd stays whole however long a case runs.

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <event2/thread.h>

#include "../tests/server/CorvaneTestAccess.h"
#include "../tests/server/StreamsHarness.h"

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

// The links subsystem with a TLS identity, no link limit and an i/o loop
// that is made but stopped, holding settingUp links that never handshake.
struct AcceptSetup
{
    explicit AcceptSetup(int settingUp)
    {
        evthread_use_pthreads();
        server.configuration = testServerConfiguration();
        // A busy machine must not refuse links by its CPU load.
        server.configuration.limits.denyNewConnectionCpuThreshold = 101;
        server.configuration.limits.maxClients = 0;
        server.configuration.limits.maxPeers = 0;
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

} // namespace

BENCHMARK_MAIN();
