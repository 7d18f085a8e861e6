#include "server/housekeeping/Housekeeping.h"

#include "config/CorvaneServer.h"
#include "server/reports/ReportSchedule.h"
#include "shared/BufferPool.h"
#include "shared/ILogger.h"
#include "shared/ProcessMonitor.h"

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

void Housekeeping::run(uint64_t nowMs)
{
    warnAboutCpu();
    markReportsDue(nowMs);
    tickPoolAndLinks();
    showStatsIfAsked();
}

void Housekeeping::warnAboutCpu()
{
    warnIfCpuHigh(_processMonitor.getSmoothedLoad(), _configuration.limits.warnAtCpuThreshold);
}

void Housekeeping::markReportsDue(uint64_t nowMs)
{
    _reports.markDueIfStale(_configuration, nowMs);
}

void Housekeeping::tickPoolAndLinks()
{
    _bufferPool.tick();
    // A receiver that stopped reading once traffic ended has nothing more
    // queued to it, so queueing alone would never close it.
    _links.forEach([](IConnection& link) { link.checkOutputLimit(); });
}

void Housekeeping::showStatsIfAsked()
{
    if (_showStatsInHousekeeping && _showStats)
        _showStats();
}
