#pragma once

#include <cstdint>

// The decisions housekeeping takes each second, apart from the server state
// they read.
namespace Housekeeping
{

// Writes the CPU warning when the smoothed system load (percent) is at or
// above the threshold; true when it did.
bool warnIfCpuHigh(double smoothedLoad, double threshold);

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
bool isRefreshDue(const ReportRefresh& report, bool dirty, uint64_t nowMs);

} // namespace Housekeeping
