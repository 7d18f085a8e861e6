#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

class TaskExecutor;

namespace ConfigurationObjects
{
class CorvaneServer;
}

// The three reports written on "cmdAndReporting".
enum class ReportKind
{
    statusReport = 0,
    routeMap = 1,
    linkGraph = 2,
};

// Writes a report's file, then (only after a good write) hands it to the
// upload and runs the report's command. A report's body is built on the
// reporting queue from data its producer copied on "cvMainQ".
//
// Threads: submit runs on "cvMainQ"; deliver on "cmdAndReporting"; stop and
// reset on the starting thread. _pendingLock guards the pending builds.
class ReportWriter
{
  public:
    // What the writer hands to the poster: full URL, body, content type and
    // the seconds until the next update.
    using Upload = std::function<void(const std::string& url, const std::string& body, const char* contentType,
                                      int32_t nextUpdateSecs)>;
    // A report's body, built on the reporting queue.
    using Build = std::function<std::string()>;

    // Time a report command may take.
    static constexpr int64_t kCommandTimeoutMs = 15000;

    ReportWriter(const ConfigurationObjects::CorvaneServer& configuration, TaskExecutor& reportingQueue, Upload upload);
    ReportWriter(const ReportWriter&) = delete;
    ReportWriter& operator=(const ReportWriter&) = delete;

    // On "cvMainQ". At most one write per report waits on the queue: a newer
    // build replaces the waiting one, so a command slower than the interval
    // does not grow the queue. A queue that refuses the task drops the report.
    void submit(ReportKind kind, Build build);

    // On "cmdAndReporting" (tests call it directly): file, upload, command.
    // False when the file could not be written (the error line is logged).
    bool deliver(ReportKind kind, const std::string& body);

    // Cuts a running command short; commands started later end at once.
    void stop() { _stopping.store(true); }
    void reset() { _stopping.store(false); }

  private:
    void runPending(int slot);

    // Constant after construction.
    const ConfigurationObjects::CorvaneServer& _configuration;
    TaskExecutor& _reportingQueue;
    const Upload _upload;

    std::atomic<bool> _stopping{false};

    // _pendingLock protects the following state: per report, the build that
    // waits for the reporting queue, and whether a task for it is queued.
    std::mutex _pendingLock;
    Build _pending[3];
    bool _queued[3] = {false, false, false};
};
