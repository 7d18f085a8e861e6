// The reports' cost: what each takes on "cvMainQ" (copying the plain data)
// and in all (copying, then building the text on the reporting queue).

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "../tests/server/StreamsHarness.h"
#include "server/links/Connection.h"
#include "server/reports/Reports.h"
#include "server/reports/RouteMap.h"
#include "server/reports/StatusReport.h"

namespace
{

// Measures two reports over a server populated in memory, with links that discard what they are
// sent. ReportsSetup fills the server before the timed loop starts, so registration is not part of
// the figures. Each benchmark then collects repeatedly from that unchanged population, and the
// Total variants pass the collected data straight to the matching build function. Both steps run
// on the benchmark's own thread, so subtracting the collect-only figure from the total gives the
// approximate cost of building the text.
class SinkLink : public Connection
{
  public:
    SinkLink(uint64_t id, IConnectionOwner* owner) : Connection(nullptr, id, -1, owner, nullptr) {}
    void enqueue(ReferencedBuffer*) override {}
};

// A server with links client links and routes streams spread over them.
struct ReportsSetup
{
    // linkCount must be at least 1 when routeCount is above 0, because streams are assigned by a
    // remainder on the number of links.
    explicit ReportsSetup(int linkCount, int routeCount)
    {
        server.configuration.id = "BENCH";
        server.configuration.disableMessageSigning = true;
        server.configuration.statusReport.includeLinks = true;
        server.configuration.statusReport.includeClientLinkDetails = true;
        server.streams.prepare();
        for (int i = 0; i < linkCount; ++i)
        {
            RefPtr<SinkLink> link = RefPtr<SinkLink>::adopt(new SinkLink(server.links.nextId(), &server.owner));
            server.add(link.get());
            links.push_back(link);
        }
        RegisterStreamRequest request;
        request.leafId = "leaf";
        for (int i = 0; i < routeCount; ++i)
        {
            request.streamId = "bench-stream-" + std::to_string(i);
            // Round robin: with 8 links, stream 9 goes to links[1], and 1000 streams give each
            // link 125.
            server.streams.registerStream(links[static_cast<size_t>(i) % links.size()]->getId(), 1, request);
        }
    }

    StreamsHarness server;
    TaskExecutor reporting;
    std::vector<RefPtr<SinkLink>> links;
    // Declared last because members are initialised in declaration order, and this one is built
    // from server and reporting.
    Reports reports{server.configuration,      "1.0",
                    server.statistics,         server.links,
                    server.streams.registry(), server.reports,
                    server.mainQueue,          reporting,
                    server.bufferPool,         server.processMonitor,
                    server.eventBases,         []() { return PeerSnapshot(); }};
};

void BM_StatusReportOnMainQueue(benchmark::State& state)
{
    ReportsSetup setup(static_cast<int>(state.range(0)), 0);
    // Advanced before each call, so the first report is collected at 1001 and the next at 2001.
    uint64_t now = 1;
    for (auto _ : state)
        benchmark::DoNotOptimize(setup.reports.collectStatusReport(now += 1000));
}
BENCHMARK(BM_StatusReportOnMainQueue)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_StatusReportTotal(benchmark::State& state)
{
    ReportsSetup setup(static_cast<int>(state.range(0)), 0);
    uint64_t now = 1;
    for (auto _ : state)
        benchmark::DoNotOptimize(buildStatusReport(setup.reports.collectStatusReport(now += 1000)));
}
BENCHMARK(BM_StatusReportTotal)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_RouteMapOnMainQueue(benchmark::State& state)
{
    // The link count stays at 8, so only the number of routes differs between the runs.
    ReportsSetup setup(8, static_cast<int>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(setup.reports.collectRouteMap());
}
BENCHMARK(BM_RouteMapOnMainQueue)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

void BM_RouteMapTotal(benchmark::State& state)
{
    ReportsSetup setup(8, static_cast<int>(state.range(0)));
    for (auto _ : state)
        benchmark::DoNotOptimize(buildRouteMap(setup.reports.collectRouteMap()));
}
BENCHMARK(BM_RouteMapTotal)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

} // namespace

// Outside the unnamed namespace because it defines the program's main.
BENCHMARK_MAIN();
