#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "server/links/LinkTable.h"

class BufferPool;
class ReportSchedule;

namespace ConfigurationObjects
{
class CorvaneServer;
}

namespace Sys
{
class ProcessMonitor;
}

// What the server does once a second on "cvMainQ": the CPU warning, the
// reports' due marks, the buffer pool's tick, the links' output-limit check
// and, when asked for, the statistics on the console.
//
// Owned by "cvMainQ": run is called only there; the show-stats switch is
// set by start before the executor runs.
class Housekeeping
{
  public:
    Housekeeping(const ConfigurationObjects::CorvaneServer& configuration, const Sys::ProcessMonitor& processMonitor,
                 BufferPool& bufferPool, ReportSchedule& reports, const LinkTable& links,
                 std::function<void()> showStats)
        : _configuration(configuration), _processMonitor(processMonitor), _bufferPool(bufferPool), _reports(reports),
          _links(links), _showStats(std::move(showStats))
    {
    }
    Housekeeping(const Housekeeping&) = delete;
    Housekeeping& operator=(const Housekeeping&) = delete;

    // Set by start before "cvMainQ" runs.
    void setShowStatsInHousekeeping(bool show) { _showStatsInHousekeeping = show; }

    // On "cvMainQ": the steps below, in this order. The server calls them
    // one by one, between the other subsystems' periodic steps.
    void run(uint64_t nowMs);
    void warnAboutCpu();
    // The link graph and route map, due without a change when stale.
    void markReportsDue(uint64_t nowMs);
    // The buffer pool's tick and the links' output-limit check.
    void tickPoolAndLinks();
    void showStatsIfAsked();

    // Writes the CPU warning when the smoothed system load (percent) is at or
    // above the threshold; true when it did.
    static bool warnIfCpuHigh(double smoothedLoad, double threshold);

    // One periodic report (link graph or route map) as housekeeping sees it.
    struct ReportRefresh
    {
        bool enabled = false;
        // An upload base address or a command receives the report beyond its file.
        bool hasReceiver = false;
        int32_t minRefreshSecs = 0;
        uint64_t lastProducedMs = 0;
    };

    // True when a report that has not changed is due all the same: it has a
    // receiver beyond its file and its minimum refresh interval has passed.
    static bool isRefreshDue(const ReportRefresh& report, bool dirty, uint64_t nowMs);

  private:
    // Constant after construction.
    const ConfigurationObjects::CorvaneServer& _configuration;
    const Sys::ProcessMonitor& _processMonitor;
    BufferPool& _bufferPool;
    ReportSchedule& _reports;
    const LinkTable& _links;
    const std::function<void()> _showStats;

    bool _showStatsInHousekeeping = false;
};
