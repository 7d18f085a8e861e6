#include "server/reports/ReportSchedule.h"

#include "config/CorvaneServer.h"
#include "server/housekeeping/Housekeeping.h"

void ReportSchedule::reset()
{
    _nextStatusReportDueMs = 0;
    _lastLinkGraphMs = 0;
    _lastRouteMapMs = 0;
    _linkGraphDirty = true;
    _routeMapDirty = true;
}

void ReportSchedule::markDueIfStale(const ConfigurationObjects::CorvaneServer& configuration, uint64_t nowMs)
{
    const bool haveUpload = !configuration.statusUpload.baseUrl.empty();

    Housekeeping::ReportRefresh graph;
    graph.enabled = configuration.linkGraph.enabled;
    graph.hasReceiver = haveUpload || !configuration.linkGraph.runCmd.empty();
    graph.minRefreshSecs = configuration.linkGraph.minRefreshSecs;
    graph.lastProducedMs = _lastLinkGraphMs;
    if (Housekeeping::isRefreshDue(graph, _linkGraphDirty, nowMs))
        _linkGraphDirty = true;

    Housekeeping::ReportRefresh routes;
    routes.enabled = configuration.routeMap.enabled;
    routes.hasReceiver = haveUpload || !configuration.routeMap.runCmd.empty();
    routes.minRefreshSecs = configuration.routeMap.minRefreshSecs;
    routes.lastProducedMs = _lastRouteMapMs;
    if (Housekeeping::isRefreshDue(routes, _routeMapDirty, nowMs))
        _routeMapDirty = true;
}
