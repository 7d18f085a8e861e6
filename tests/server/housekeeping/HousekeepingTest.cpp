/*
 * Tests the CPU load warning, the rules for when an unchanged report must be produced again, and
 * the timer tick that sets housekeeping going. The first three tests are tables that pass in loads
 * and clock values, so no row waits for real time and the boundaries can be hit exactly. The last
 * one starts a server and reads the counters of its main queue, because the work behind a tick
 * runs there and not in the caller.
 */
#include <gtest/gtest.h>

#include <string>

#include "server/CorvanePosting.h"
#include "server/CorvaneTestAccess.h"
#include "server/housekeeping/Housekeeping.h"
#include "server/reports/ReportSchedule.h"
#include "shared/RecordingLogger.h"

namespace
{

TEST(Housekeeping, CpuWarningAtOrAboveTheThreshold)
{
    const struct
    {
        double load;
        double threshold;
        const char* line;
    } cases[] = {
        {70, 65, "system CPU utilization (smoothed) of 70.00% at or exceeds warning threshold of 65.00%"},
        {65, 65, "system CPU utilization (smoothed) of 65.00% at or exceeds warning threshold of 65.00%"},
        {64.99, 65, nullptr},
        {0, 65, nullptr},
    };
    RecordingLogger log;
    for (const auto& c : cases)
    {
        // Each row starts with an empty log, otherwise a warning from an earlier row would fail
        // the rows that expect silence.
        log.clear();
        EXPECT_EQ(c.line != nullptr, Housekeeping::warnIfCpuHigh(c.load, c.threshold)) << c.load;
        if (c.line != nullptr)
            EXPECT_EQ(1, log.count('W', c.line));
        else
            EXPECT_TRUE(log.lines().empty());
    }
}

TEST(Housekeeping, UnchangedReportIsDueOnlyWithAReceiverAfterItsInterval)
{
    // Times are in milliseconds and intervals in seconds. With 30 s, a report produced at 970000
    // is exactly 30000 ms old and due, while one produced at 970001 is 29999 ms old and not. A
    // last time of 0 makes the age 1000000 ms, so a report never produced is due at once.
    const uint64_t now = 1000000;
    const struct
    {
        const char* what;
        bool enabled;
        bool receiver;
        int32_t minRefreshSecs;
        uint64_t lastMs;
        bool dirty;
        bool due;
    } cases[] = {
        {"interval passed", true, true, 30, now - 30000, false, true},
        {"interval not yet passed", true, true, 30, now - 29999, false, false},
        {"written only to its file", true, false, 30, 0, false, false},
        {"disabled", false, true, 30, 0, false, false},
        {"already dirty", true, true, 30, 0, true, false},
        {"never produced", true, true, 30, 0, false, true},
    };
    for (const auto& c : cases)
    {
        Housekeeping::ReportRefresh report;
        report.enabled = c.enabled;
        report.hasReceiver = c.receiver;
        report.minRefreshSecs = c.minRefreshSecs;
        report.lastProducedMs = c.lastMs;
        EXPECT_EQ(c.due, Housekeeping::isRefreshDue(report, c.dirty, now)) << c.what;
    }
}

TEST(Housekeeping, ReportsAreMarkedDueByTheirOwnSettings)
{
    const uint64_t now = 500000;
    const struct
    {
        const char* what;
        std::string baseUrl;
        std::string graphCmd;
        bool routesEnabled;
        bool graphDue;
        bool routesDue;
    } cases[] = {
        {"graph command, no upload", "", "dot ${fn}", true, true, false},
        {"no command, no upload", "", "", true, false, false},
        {"upload refreshes both", "https://status.example/", "", true, true, true},
        {"route map disabled", "https://status.example/", "", false, true, false},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        ConfigurationObjects::CorvaneServer configuration = testServerConfiguration();
        ReportSchedule schedule;
        configuration.statusUpload.baseUrl = c.baseUrl;
        configuration.linkGraph.enabled = true;
        configuration.linkGraph.runCmd = c.graphCmd;
        configuration.linkGraph.minRefreshSecs = 60;
        configuration.routeMap.enabled = c.routesEnabled;
        configuration.routeMap.minRefreshSecs = 10;
        // Both produced 20 s ago and unchanged since.
        schedule.linkGraphProduced(now - 20000);
        schedule.routeMapProduced(now - 20000);

        // Each by its own interval: 20 s passes the route map's 10, not the graph's 60.
        schedule.markDueIfStale(configuration, now);
        // Holds in every row, since the graph is 20 s old and its interval is 60 s.
        EXPECT_FALSE(schedule.linkGraphDirty());
        EXPECT_EQ(c.routesDue, schedule.routeMapDirty());

        // The graph is now 20 + 40 = 60 s old, which just reaches its interval, so only its
        // command or the upload decides the result.
        schedule.markDueIfStale(configuration, now + 40000);
        EXPECT_EQ(c.graphDue, schedule.linkGraphDirty());
    }
}

TEST(Housekeeping, TimerTickRunsHousekeepingOnlyWhileRunning)
{
    Corvane server(testServerConfiguration());
    RecordingLogger log;
    server.timerCallback();
    EXPECT_TRUE(log.lines().empty());

    ASSERT_TRUE(server.start());
    TaskExecutor& queue = server.getMainQueue();
    server.timerCallback();
    // The tick may return before the queue has run the work, so the slot is polled; a false return
    // counts as not yet.
    EXPECT_TRUE(eventually(
        [&]()
        {
            TaskExecutor::CountSlotStats stats;
            return queue.getCountSlotStats(kSlotHouseKeeping, stats) && stats.count >= 1;
        }));
    std::map<uint32_t, uint64_t> counts = queue.getFunctionCountsById();
    EXPECT_GE(counts[kFunctionTimerTick], 1u);
    EXPECT_GE(counts[kFunctionHousekeeping], 1u);
    server.stop();

    // Drops what starting and stopping logged, so the check below sees the late tick alone.
    log.clear();
    server.timerCallback();
    EXPECT_FALSE(log.mentions("TaskExecutor enqueue failure"));
}

} // namespace
