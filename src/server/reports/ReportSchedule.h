#pragma once

#include <cstdint>

namespace ConfigurationObjects
{
class CorvaneServer;
}

// When the periodic reports are next due: the status report's due time and,
// for the link graph and the route map, the time each was last produced and
// whether what it shows has changed since.
//
// Owned by "cvMainQ": the subsystems that change links or routes mark it
// there, housekeeping reads it there.
class ReportSchedule
{
  public:
    // Start's state: nothing produced yet, both reports due.
    void reset();

    // A link came or went: both reports show links.
    void markLinksChanged()
    {
        _linkGraphDirty = true;
        _routeMapDirty = true;
    }
    // A route's traffic changed.
    void markRoutesChanged() { _routeMapDirty = true; }

    // Marks a report that has not changed as due all the same when it has a
    // receiver beyond its file and its minimum refresh interval has passed.
    void markDueIfStale(const ConfigurationObjects::CorvaneServer& configuration, uint64_t nowMs);

    bool linkGraphDirty() const { return _linkGraphDirty; }
    bool routeMapDirty() const { return _routeMapDirty; }
    uint64_t nextStatusReportDueMs() const { return _nextStatusReportDueMs; }
    uint64_t lastLinkGraphMs() const { return _lastLinkGraphMs; }
    uint64_t lastRouteMapMs() const { return _lastRouteMapMs; }
    // What a report producer records when it hands its report over.
    void statusReportProduced(uint64_t nextDueMs) { _nextStatusReportDueMs = nextDueMs; }
    void linkGraphProduced(uint64_t nowMs)
    {
        _lastLinkGraphMs = nowMs;
        _linkGraphDirty = false;
    }
    void routeMapProduced(uint64_t nowMs)
    {
        _lastRouteMapMs = nowMs;
        _routeMapDirty = false;
    }

  private:
    uint64_t _nextStatusReportDueMs = 0;
    uint64_t _lastLinkGraphMs = 0;
    bool _linkGraphDirty = true;
    uint64_t _lastRouteMapMs = 0;
    bool _routeMapDirty = true;
};
