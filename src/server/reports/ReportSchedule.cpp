/*
 * Keeps the dirty flags and times that decide when reports are produced again. markDueIfStale only
 * ever sets a flag; clearing is left to the producers' linkGraphProduced and routeMapProduced,
 * which also store the time compared here, so both must use the same clock.
 */
#include "server/reports/ReportSchedule.h"

#include <string>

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
    // One upload address serves both reports, while the command is looked up per report.
    const bool haveUpload = !configuration.statusUpload.baseUrl.empty();
    auto markIfDue =
        [&](bool enabled, const std::string& runCmd, int32_t minRefreshSecs, uint64_t lastProducedMs, bool& dirty)
    {
        Housekeeping::ReportRefresh report;
        report.enabled = enabled;
        report.hasReceiver = haveUpload || !runCmd.empty();
        report.minRefreshSecs = minRefreshSecs;
        report.lastProducedMs = lastProducedMs;
        if (Housekeeping::isRefreshDue(report, dirty, nowMs))
            dirty = true;
    };
    markIfDue(configuration.linkGraph.enabled, configuration.linkGraph.runCmd, configuration.linkGraph.minRefreshSecs,
              _lastLinkGraphMs, _linkGraphDirty);
    markIfDue(configuration.routeMap.enabled, configuration.routeMap.runCmd, configuration.routeMap.minRefreshSecs,
              _lastRouteMapMs, _routeMapDirty);
}
