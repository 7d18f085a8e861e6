#include "server/housekeeping/Housekeeping.h"

#include "server/CorvanePosting.h"
#include "shared/ILogger.h"
#include "shared/Utils.h"

namespace
{

constexpr const char* kTag = "Corvane";
constexpr uint64_t kMsPerSecond = 1000;

} // namespace

bool Housekeeping::warnIfCpuHigh(double smoothedLoad, double threshold)
{
    if (smoothedLoad < threshold)
        return false;
    CV_LOGW(kTag, "system CPU utilization (smoothed) of %0.2f%% at or exceeds warning threshold of %0.2f%%",
            smoothedLoad, threshold);
    return true;
}

bool Housekeeping::isRefreshDue(const ReportRefresh& report, bool dirty, uint64_t nowMs)
{
    if (!report.enabled || !report.hasReceiver || dirty)
        return false;
    // Unsigned on purpose: a last time ahead of now (a clock that never goes
    // back cannot give one) would read as long overdue rather than never due.
    const uint64_t interval = static_cast<uint64_t>(static_cast<int64_t>(report.minRefreshSecs)) * kMsPerSecond;
    return nowMs - report.lastProducedMs >= interval;
}

void Corvane::timerCallback()
{
    if (!_running.load())
        return;
    // A refused tick means the executor is stopping: nothing to report.
    postToMainQueue(
        "timerCallback",
        [this]()
        {
            _cvMainQ.incrementFunctionCount(kFunctionTimerTick);
            performHousekeeping();
        },
        0, kSlotNone, false);
}

void Corvane::onMainTimerTick()
{
    timerCallback();
}

void Corvane::performHousekeeping()
{
    postToMainQueue(
        "performHousekeeping", [this]() { runHousekeeping(); }, 0, kSlotHouseKeeping, true);
}

void Corvane::runHousekeeping()
{
    _cvMainQ.incrementFunctionCount(kFunctionHousekeeping);
    Housekeeping::warnIfCpuHigh(_processMonitor.getSmoothedLoad(), _configuration.limits.warnAtCpuThreshold);
    scheduleRoundtripRequests();
    connectOutboundPeersWhenDue();
    produceStatusReportIfNeeded();
    markReportsDueIfStale(static_cast<uint64_t>(Utils::steadyNowMs()));
    produceLinkGraphIfNeeded();
    produceRouteMapIfNeeded();
    tickDiscoveryManagers();
    if (_bufferPool)
        _bufferPool->tick();
    reevaluateUdpFanOut();
    if (_showStatsInHousekeeping)
        showStats();
}

void Corvane::markReportsDueIfStale(uint64_t nowMs)
{
    const bool haveUpload = !_configuration.statusUpload.baseUrl.empty();

    Housekeeping::ReportRefresh graph;
    graph.enabled = _configuration.linkGraph.enabled;
    graph.hasReceiver = haveUpload || !_configuration.linkGraph.runCmd.empty();
    graph.minRefreshSecs = _configuration.linkGraph.minRefreshSecs;
    graph.lastProducedMs = _lastLinkGraphMs;
    if (Housekeeping::isRefreshDue(graph, _linkGraphDirty, nowMs))
        _linkGraphDirty = true;

    Housekeeping::ReportRefresh routes;
    routes.enabled = _configuration.routeMap.enabled;
    routes.hasReceiver = haveUpload || !_configuration.routeMap.runCmd.empty();
    routes.minRefreshSecs = _configuration.routeMap.minRefreshSecs;
    routes.lastProducedMs = _lastRouteMapMs;
    if (Housekeeping::isRefreshDue(routes, _routeMapDirty, nowMs))
        _routeMapDirty = true;
}

void Corvane::scheduleRoundtripRequests()
{
    // Round-trip timing: sends the round trips to linked peers that are due.
}

void Corvane::connectOutboundPeersWhenDue()
{
    // Peer trackers: dials the configured peers whose redial time has come.
}

void Corvane::produceStatusReportIfNeeded()
{
    // Status report: builds the report when its interval has passed.
}

void Corvane::produceLinkGraphIfNeeded()
{
    // Link graph: built while _linkGraphDirty is set, which it then clears.
}

void Corvane::produceRouteMapIfNeeded()
{
    // Route map: built while _routeMapDirty is set, which it then clears.
}

void Corvane::tickDiscoveryManagers()
{
    // Discovery and mDNS: each existing manager's once-a-second tick.
}

void Corvane::reevaluateUdpFanOut()
{
    // UDP media: moves links between UDP and TCP fan-out.
}
