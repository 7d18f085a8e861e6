#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "server/Subsystem.h"
#include "server/reports/PeerSnapshot.h"
#include "server/reports/ReportWriter.h"
#include "server/reports/RouteMap.h"
#include "server/reports/StatusReport.h"
#include "server/reports/StreamStats.h"

class BufferPool;
class IEventBaseSource;
class LinkTable;
class ReportSchedule;
class ServerStatistics;
class StreamRegistry;
class TaskExecutor;
struct event;

namespace Sys
{
class ProcessMonitor;
}

// The periodic reports: status report, link graph and route map (data
// copied on "cvMainQ", text built and written on "cmdAndReporting"), and the
// stream-statistics export on an i/o loop's timer.
//
// Owned by "cvMainQ" but for: the export timer and the file number (the
// timer's i/o thread; start and stop on the starting thread, the loops not
// running); the export's answers (guarded); the writer (see ReportWriter);
// the running flag (atomic).
class Reports : public Subsystem
{
  public:
    // What the peer mesh shows of its trackers, copied on "cvMainQ".
    using PeerSnapshotSource = std::function<PeerSnapshot()>;

    // Stream-statistics export interval when none (below 1 s) is configured.
    static constexpr int32_t kDefaultExportIntervalSecs = 60;

    Reports(const ConfigurationObjects::CorvaneServer& configuration, const char* version,
            const ServerStatistics& statistics, const LinkTable& links, StreamRegistry& registry,
            ReportSchedule& schedule, TaskExecutor& mainQueue, TaskExecutor& reportingQueue, BufferPool& bufferPool,
            const Sys::ProcessMonitor& processMonitor, IEventBaseSource& eventBases, PeerSnapshotSource peers);

    // Before start, on the starting thread: what the process knows of itself.
    void setProcessIdentity(const std::string& instanceId, int64_t processStartMs)
    {
        _instanceId = instanceId;
        _processStartMs = processStartMs;
    }

    // Starting thread, loops running: the warning on an upload key sent in
    // clear, and the export timer.
    void start() override;
    // First thing of the stop sequence, any thread: cuts a running report
    // command short and ends the exports.
    void beginStop();
    // After the i/o loops exited: frees the export timer.
    void stop() override;
    // Makes timer, bound to an i/o loop, the export timer that stop frees.
    void adoptExportTimer(event* timer)
    {
        stopStreamStatsExportTimer();
        _exportTimer = timer;
    }

    // On "cvMainQ", from housekeeping: each produces its report when due.
    void produceStatusReportIfNeeded(uint64_t nowMs);
    void produceRouteMapIfNeeded(uint64_t nowMs);
    void produceLinkGraphIfNeeded(uint64_t nowMs);

    // Any thread but "cvMainQ", which it never waits for: one export. The
    // counters are collected by a task on "cvMainQ", which hands them back
    // to the timer's loop; the file and the upload are made there, and then
    // the timer is armed again. False when no collection was asked for.
    bool exportStreamStats();
    // The stream-statistics file for entries at path, in the configured
    // format; false (with its line) when it cannot be written whole.
    bool writeStreamStatsFile(const std::string& path, const std::vector<StreamStatsEntry>& entries);

    // On "cvMainQ": the plain data a report is built from (the producers'
    // share of the work there). Collecting the status report moves its
    // moving averages on.
    StatusReportData collectStatusReport(uint64_t nowMs);
    RouteMapData collectRouteMap();

    bool isStreamStatsExportConfigured() const;
    int32_t streamStatsExportIntervalSecs() const;

  private:
    static void cb_streamStatsExportTimer(int, short, void* context);
    static void cb_streamStatsCollected(int, short, void* context);
    // On the timer's loop: the file and the upload of one collection.
    void finishStreamStatsExport(std::vector<StreamStatsEntry>& entries);
    void rearmExportTimer();
    void startStreamStatsExportTimer();
    void stopStreamStatsExportTimer();
    bool addExportTimer();

    // On "cvMainQ".
    std::vector<StreamStatsEntry> collectStreamStats();
    // The client links' addresses (only those that are up, when asked) in
    // connection order.
    std::vector<std::string> clientAddresses(bool onlyUp) const;

    // Constant after construction.
    const std::string _version;
    const ServerStatistics& _statistics;
    const LinkTable& _links;
    StreamRegistry& _registry;
    ReportSchedule& _schedule;
    TaskExecutor& _mainQueue;
    TaskExecutor& _reportingQueue;
    BufferPool& _bufferPool;
    const Sys::ProcessMonitor& _processMonitor;
    IEventBaseSource& _eventBases;
    const PeerSnapshotSource _peers;

    // Set before start.
    std::string _instanceId;
    int64_t _processStartMs = 0;

    ReportWriter _writer;
    std::atomic<bool> _running{false};

    // Owned by "cvMainQ": the status report's moving averages.
    MovingAverage _healthCheckRate;
    MovingAverage _opsRate;
    MovingAverage _rxRate;
    MovingAverage _txRate;
    MovingAverage _throughputRate;

    // The export timer's: created and freed while its loop does not run.
    event* _exportTimer = nullptr;
    uint32_t _fileNumber = 0;

    // _answerLock protects the following state. _collected is the event on
    // the timer's loop that takes the answers; "cvMainQ" activates it, and
    // stop frees it, possibly while a collection still runs.
    std::mutex _answerLock;
    event* _collected = nullptr;
    std::deque<std::vector<StreamStatsEntry>> _answers;
};
