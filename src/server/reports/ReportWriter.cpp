/*
 * Takes report builds from one queue and writes, uploads and announces them on another. submit
 * parks a build in its kind's slot and queues at most one task for it; runPending takes the build
 * out and deliver does the slow work without the lock. The slot number is the ReportKind value, so
 * the enum, the two arrays of three and the switches here must be changed together.
 */
#include "server/reports/ReportWriter.h"

#include <utility>

#include "config/CorvaneServer.h"
#include "server/reports/ReportFile.h"
#include "server/reports/StatusReportPoster.h"
#include "shared/ILogger.h"
#include "shared/TaskExecutor.h"
#include "shared/Utils.h"

namespace
{

constexpr const char* kTag = "Corvane";

// Holds references into the configuration, not copies, so a target must not outlive it.
struct ReportTarget
{
    const std::string& fileName;
    const std::string& runCmd;
    const char* uploadName;
    const char* contentType;
    int32_t nextUpdateSecs;
    const char* taskName;
};

ReportTarget targetOf(const ConfigurationObjects::CorvaneServer& configuration, ReportKind kind)
{
    switch (kind)
    {
    case ReportKind::routeMap:
        return {configuration.routeMap.fileName,       configuration.routeMap.runCmd, "cv-routes", "application/json",
                configuration.routeMap.minRefreshSecs, "produceRouteMapIfNeeded"};
    case ReportKind::linkGraph:
        return {configuration.linkGraph.fileName,       configuration.linkGraph.runCmd, "cv-links", "text/vnd.graphviz",
                configuration.linkGraph.minRefreshSecs, "produceLinkGraphIfNeeded"};
    case ReportKind::statusReport:
    default:
        return {configuration.statusReport.fileName,     configuration.statusReport.runCmd, "cv", "application/json",
                configuration.statusReport.intervalSecs, "produceStatusReportIfNeeded"};
    }
}

void logWriteFailure(ReportKind kind, const std::string& fileName)
{
    switch (kind)
    {
    case ReportKind::routeMap:
        CV_LOGE(kTag, "failed to write route map to '%s'", fileName.c_str());
        break;
    case ReportKind::linkGraph:
        CV_LOGE(kTag, "failed to write link graph report to '%s'", fileName.c_str());
        break;
    case ReportKind::statusReport:
    default:
        CV_LOGE(kTag, "failed to write status report to '%s'", fileName.c_str());
        break;
    }
}

} // namespace

// The configuration and the queue are kept by reference and must outlive the writer. The upload
// may be an empty function; deliver then skips that step.
ReportWriter::ReportWriter(const ConfigurationObjects::CorvaneServer& configuration, TaskExecutor& reportingQueue,
                           Upload upload)
    : _configuration(configuration), _reportingQueue(reportingQueue), _upload(std::move(upload))
{
}

void ReportWriter::submit(ReportKind kind, Build build)
{
    const int slot = static_cast<int>(kind);
    std::lock_guard<std::mutex> guard(_pendingLock);
    // This comes before the _queued test, so a task already waiting picks up the newest build.
    _pending[slot] = std::move(build);
    if (_queued[slot])
        return;
    _queued[slot] = true;
    const ReportTarget target = targetOf(_configuration, kind);
    // Posted under the lock, so that a task cannot find its slot still
    // marked free; the worker takes the same lock only when it runs.
    if (!_reportingQueue.submit(
            target.taskName, [this, slot]() { runPending(slot); }, 0, 0, -1))
    {
        // With no task coming, the slot must be free again, or later submits would return early
        // for good.
        _queued[slot] = false;
        _pending[slot] = nullptr;
    }
}

void ReportWriter::runPending(int slot)
{
    Build build;
    {
        std::lock_guard<std::mutex> guard(_pendingLock);
        build = std::move(_pending[slot]);
        _pending[slot] = nullptr;
        // Freed before the build runs. If B and C are submitted while A's command is still
        // running, B queues a new task, C replaces B, and C is written next.
        _queued[slot] = false;
    }
    if (build)
        deliver(static_cast<ReportKind>(slot), build());
}

bool ReportWriter::deliver(ReportKind kind, const std::string& body)
{
    const ReportTarget target = targetOf(_configuration, kind);
    // A failed write ends the delivery here, so neither the upload nor the command sees a report
    // that is not in the file.
    if (!writeReportFile(target.fileName, body))
    {
        logWriteFailure(kind, target.fileName);
        return false;
    }

    const std::string& baseUrl = _configuration.statusUpload.baseUrl;
    if (!baseUrl.empty() && _upload)
    {
        _upload(StatusReportPoster::makeUrl(baseUrl, target.uploadName), body, target.contentType,
                target.nextUpdateSecs < 0 ? 0 : target.nextUpdateSecs);
    }

    if (!target.runCmd.empty() && !_stopping.load())
    {
        // The log shows the command as configured: environment references
        // may carry secrets and stay unexpanded there.
        const std::string shown = Utils::replaceAll(target.runCmd, "${fn}", target.fileName);
        // The file name is put in first, so the expansion never meets the ${fn} marker itself.
        const std::string command = Utils::expandEnvironmentReferences(shown.c_str());
        CV_LOGD(kTag, "launching '%s'", shown.c_str());
        Utils::runCommand(globalLogger, kTag, command.c_str(), kCommandTimeoutMs, shown.c_str(), &_stopping);
    }
    // True stands for the written file alone; the results of the upload and the command are not
    // reported.
    return true;
}
