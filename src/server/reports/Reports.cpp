/*
 * Collects the server's figures on "cvMainQ" and turns them into the status report, route map,
 * link graph and stream statistics export. The first three copy what they need into a data struct
 * and give ReportWriter a closure that builds the text on the reporting queue, so that work never
 * touches live tables. The export runs as a loop instead: a one-shot timer submits a collection to
 * "cvMainQ", the answer returns through _answers and the _collected event, is written and posted
 * on the event loop, and only then is the timer armed again. _running gates the export;
 * _answerLock guards _answers and _collected.
 */
#include "server/reports/Reports.h"

#include <event2/event.h>

#include <algorithm>
#include <cstdio>

#include <utility>

#include "config/CorvaneServer.h"
#include "server/CorvanePosting.h"
#include "server/IEventBaseSource.h"
#include "server/ServerStatistics.h"
#include "server/links/LinkTable.h"
#include "server/reports/LinkGraph.h"
#include "server/reports/ReportFile.h"
#include "server/reports/ReportSchedule.h"
#include "server/reports/RouteMap.h"
#include "server/reports/StatusReportPoster.h"
#include "server/streams/StreamRegistry.h"
#include "shared/BufferPool.h"
#include "shared/ILogger.h"
#include "shared/ProcessMonitor.h"
#include "shared/TaskExecutor.h"
#include "shared/Utils.h"
#include "shared/UtilsNet.h"

namespace
{

constexpr const char* kTag = "Corvane";
constexpr uint64_t kMsPerSecond = 1000;
constexpr double kBitsPerByte = 8.0;
// The export's collection task counts under the show commands' id.
constexpr unsigned kFunctionStreamStatsExport = kFunctionShow;
// Replaced in the export's file name by the running file number.
constexpr const char* kFileNumberMarker = "${file_num}";

void uploadReport(const ConfigurationObjects::CorvaneServer& configuration, const std::string& url,
                  const std::string& body, const char* contentType, int32_t nextUpdateSecs)
{
    StatusReportPoster::postAsync(globalLogger, kTag, url, body, contentType, configuration.statusUpload,
                                  nextUpdateSecs);
}

bool startsWithHttp(const std::string& url)
{
    return url.compare(0, 7, "http://") == 0;
}

} // namespace

// The upload closure captures the configuration reference and not this, so it depends only on the
// configuration's lifetime. A null version is kept as an empty string, since constructing a
// std::string from null is undefined.
Reports::Reports(const ConfigurationObjects::CorvaneServer& configuration, const char* version,
                 const ServerStatistics& statistics, const LinkTable& links, StreamRegistry& registry,
                 ReportSchedule& schedule, TaskExecutor& mainQueue, TaskExecutor& reportingQueue,
                 BufferPool& bufferPool, const Sys::ProcessMonitor& processMonitor, IEventBaseSource& eventBases,
                 PeerSnapshotSource peers)
    : Subsystem(configuration), _version(version != nullptr ? version : ""), _statistics(statistics), _links(links),
      _registry(registry), _schedule(schedule), _mainQueue(mainQueue), _reportingQueue(reportingQueue),
      _bufferPool(bufferPool), _processMonitor(processMonitor), _eventBases(eventBases), _peers(std::move(peers)),
      _writer(configuration, reportingQueue,
              [&configuration](const std::string& url, const std::string& body, const char* type, int32_t next)
              { uploadReport(configuration, url, body, type, next); })
{
}

// The order matters: _running has to be true before the timer is armed, because exportStreamStats
// and rearmExportTimer both give up while it is false.
void Reports::start()
{
    _writer.reset();
    _running.store(true);
    const ConfigurationObjects::StatusUploadConfiguration& upload = _configuration.statusUpload;
    // Only a warning: the upload stays configured and goes on.
    if (!upload.apiKey.empty() && startsWithHttp(upload.baseUrl))
        CV_LOGW(kTag, "statusUpload.apiKey is sent in clear text to an http:// baseUrl; use https://");
    startStreamStatsExportTimer();
}

// Only flips flags and so does not block. From here a timer that fires submits nothing, a
// collected answer is discarded by finishStreamStatsExport, and the timer is not armed again.
void Reports::beginStop()
{
    _running.store(false);
    _writer.stop();
}

void Reports::stop()
{
    stopStreamStatsExportTimer();
}

// ---------------------------------------------------------------------------
// Status report

StatusReportData Reports::collectStatusReport(uint64_t nowMs)
{
    const ConfigurationObjects::CorvaneServerStatusReportConfiguration& settings = _configuration.statusReport;
    StatusReportData data;
    data.id = _configuration.id;
    data.name = _configuration.name;
    data.domainName = _configuration.domainName;
    data.hostName = Utils::getHostName();
    data.instanceId = _instanceId;
    data.version = _version;
    // The report's own time stamp is taken from systemNowMs; the nowMs parameter drives the rates
    // below and the due time in produceStatusReportIfNeeded. Do not swap the two.
    data.nowMs = Utils::systemNowMs();
    data.processStartMs = _processStartMs;
    data.intervalSecs = settings.intervalSecs;

    data.queue = _mainQueue.getStatistics();
    for (int slot = 0; slot < kStatusReportCountSlots; ++slot)
        _mainQueue.getCountSlotStats(slot, data.slots[slot]);
    data.normalTaskBias = _configuration.normalTaskQueueBias;

    data.healthChecks = _statistics.healthChecks();
    data.messagesReceived = _statistics.messagesReceived();
    data.bytesReceived = _statistics.bytesReceived();
    data.messagesSent = _statistics.messagesSent();
    data.bytesSent = _statistics.bytesSent();
    // The rates are fed running totals together with the time, and ema is read only after the
    // update. Collecting therefore changes state: an extra call to this method would add a sample
    // to all five rates. Byte totals are turned into bits first, so 1000 bytes count as 8000.
    _healthCheckRate.update(static_cast<double>(data.healthChecks), nowMs);
    _opsRate.update(static_cast<double>(data.queue.ops), nowMs);
    _rxRate.update(static_cast<double>(data.bytesReceived) * kBitsPerByte, nowMs);
    _txRate.update(static_cast<double>(data.bytesSent) * kBitsPerByte, nowMs);
    _throughputRate.update(static_cast<double>(data.bytesReceived + data.bytesSent) * kBitsPerByte, nowMs);
    data.healthChecksRateEma = _healthCheckRate.ema;
    data.opsRateEma = _opsRate.ema;
    data.rxRateEma = _rxRate.ema;
    data.txRateEma = _txRate.ema;
    data.throughputRateEma = _throughputRate.ema;

    data.connectionsActive = _links.size();
    data.connectionsDenied = _statistics.connectionsDenied();
    data.connectionsTotal = _statistics.connectionsTotal();

    data.includeLinks = settings.includeLinks;
    data.includeClientLinkDetails = settings.includeClientLinkDetails;
    data.includePeerLinkDetails = settings.includePeerLinkDetails;
    if (settings.includeLinks)
    {
        // Whatever is not ctClient counts as a non-client link. Whether the link is up plays no
        // part, which is why the address list below is asked for with false: it then covers the
        // same clients as the count.
        _links.forEach([&data](IConnection& link)
                       { ++(link.getType() == ctClient ? data.clientLinks : data.nonClientLinks); });
        if (settings.includeClientLinkDetails)
            data.clientAddresses = clientAddresses(false);
        // The peer source may be an empty function, and calling that would throw; the peer list
        // then stays empty.
        if (_peers)
            data.peers = _peers();
    }

    const ConfigurationObjects::CorvaneServerLimits& limits = _configuration.limits;
    data.maxClients = limits.maxClients;
    data.maxPeers = limits.maxPeers;
    data.maxMulticastReflectors = limits.maxMulticastReflectors;
    data.maxRegisteredStreams = limits.maxRegisteredStreams;
    data.maxStreamPaths = limits.maxStreamPaths;

    _bufferPool.getStats(data.pool);

    data.routes = _registry.routeCount();
    for (const auto& entry : _registry.routes())
    {
        const StreamRoute& route = entry.second;
        // Two paths are counted per client and per peer of a route, and two more for its
        // reflector. A route with 3 clients, 1 peer and a reflector adds 2 * (3 + 1) + 2 = 10.
        data.paths += 2 * (route.clients.size() + route.peers.size());
        if (route.reflector != nullptr)
        {
            data.paths += 2;
            ++data.reflectors;
        }
    }
    data.blobsReceived = _statistics.blobsReceived();
    data.blobBytesReceived = _statistics.blobBytesReceived();
    data.blobsSent = _statistics.blobsSent();
    data.blobBytesSent = _statistics.blobBytesSent();

    data.cpuLoad = _processMonitor.getLoad();
    data.cpuLoadSmoothed = _processMonitor.getSmoothedLoad();
    return data;
}

// Gathers id and address pairs, sorts them by id and then strips the ids. With onlyUp, clients
// whose link is not up are left out; the link graph asks for that, the status report does not.
std::vector<std::string> Reports::clientAddresses(bool onlyUp) const
{
    std::vector<std::pair<uint64_t, std::string>> clients;
    _links.forEach(
        [&clients, onlyUp](IConnection& link)
        {
            if (link.getType() == ctClient && (!onlyUp || link.isLinkUp()))
                clients.emplace_back(link.getId(), link.getAddress());
        });
    // Connection order: ids grow with every accepted link.
    std::sort(clients.begin(), clients.end());
    std::vector<std::string> addresses;
    addresses.reserve(clients.size());
    for (auto& client : clients)
        addresses.push_back(std::move(client.second));
    return addresses;
}

// Returns at once until the due time is reached, so it can be called as often as the caller likes.
// The due time is 0 after a reset, which makes the first call produce a report.
void Reports::produceStatusReportIfNeeded(uint64_t nowMs)
{
    const ConfigurationObjects::CorvaneServerStatusReportConfiguration& settings = _configuration.statusReport;
    if (!settings.enabled || nowMs < _schedule.nextStatusReportDueMs())
        return;
    StatusReportData data = collectStatusReport(nowMs);
    // Counted from now and not from the previous due time, so a late report shifts the following
    // ones instead of causing a burst to catch up. With an interval of 60 and nowMs at 100000 the
    // next one is due at 160000.
    _schedule.statusReportProduced(nowMs + static_cast<uint64_t>(settings.intervalSecs) * kMsPerSecond);
    // The closure owns its data, so the build needs nothing from this object or from "cvMainQ".
    _writer.submit(ReportKind::statusReport, [data = std::move(data)]() { return buildStatusReport(data); });
}

// ---------------------------------------------------------------------------
// Route map and link graph

namespace
{

// Decides for the route map and the link graph alike. A refused report keeps its dirty flag, so a
// later call tries again. With a minimum of 30 seconds and the last report at 100000, a call at
// 120000 is refused and one at 130000 passes.
bool refreshAllowed(bool dirty, bool enabled, int32_t minRefreshSecs, uint64_t lastMs, uint64_t nowMs)
{
    if (!dirty || !enabled)
        return false;
    // A negative setting counts as 0, meaning no minimum; cast directly it would become a huge
    // interval.
    const uint64_t interval = static_cast<uint64_t>(minRefreshSecs < 0 ? 0 : minRefreshSecs) * kMsPerSecond;
    return nowMs - lastMs >= interval;
}

} // namespace

void Reports::produceRouteMapIfNeeded(uint64_t nowMs)
{
    const ConfigurationObjects::CorvaneServerRouteMap& settings = _configuration.routeMap;
    if (!refreshAllowed(_schedule.routeMapDirty(), settings.enabled, settings.minRefreshSecs,
                        _schedule.lastRouteMapMs(), nowMs))
        return;
    // Clears the dirty flag and records the time at hand-over, not when the file is written. A
    // change marked after this point sets the flag again and leads to another report.
    _schedule.routeMapProduced(nowMs);
    RouteMapData data = collectRouteMap();
    // The build moves its data out and so yields a full map only once; the closure is mutable for
    // that reason. ReportWriter::runPending calls a build a single time.
    _writer.submit(ReportKind::routeMap, [data = std::move(data)]() mutable { return buildRouteMap(std::move(data)); });
}

// Copies the routes one by one so that the map can be built away from the registry. Routes with an
// empty key are included here, unlike in collectStreamStats.
RouteMapData Reports::collectRouteMap()
{
    RouteMapData data;
    data.id = _configuration.id;
    data.name = _configuration.name;
    data.version = _version;
    data.nowMs = Utils::systemNowMs();
    data.routes.reserve(_registry.routeCount());
    for (const auto& entry : _registry.routes())
    {
        const StreamRoute& route = entry.second;
        RouteSnapshot snapshot;
        snapshot.key = route.key;
        snapshot.token = entry.first;
        snapshot.clients = route.clients.size();
        snapshot.peers = route.peers.size();
        snapshot.reflector = route.reflector != nullptr;
        snapshot.rxAddress = route.multicastRxAddress;
        snapshot.rxPort = route.multicastRxPort;
        snapshot.txAddress = route.multicastTxAddress;
        snapshot.txPort = route.multicastTxPort;
        // These are the counters that collectStreamStats sets to zero when
        // resetCountersAfterExport is on; the map then shows the traffic since the last
        // collection, not since the route began.
        snapshot.rxBlobs = route.rxBlobs;
        snapshot.rxBytes = route.rxBytes;
        snapshot.txBlobs = route.txBlobs;
        snapshot.txBytes = route.txBytes;
        data.routes.push_back(std::move(snapshot));
    }
    return data;
}

void Reports::produceLinkGraphIfNeeded(uint64_t nowMs)
{
    const ConfigurationObjects::CorvaneServerLinkGraph& settings = _configuration.linkGraph;
    if (!refreshAllowed(_schedule.linkGraphDirty(), settings.enabled, settings.minRefreshSecs,
                        _schedule.lastLinkGraphMs(), nowMs))
        return;
    // As with the route map, the flag is cleared and the time stored before the data is copied.
    _schedule.linkGraphProduced(nowMs);

    LinkGraphData data;
    // The settings are copied along with the links, so buildLinkGraph never reads the
    // configuration.
    data.ownId = _configuration.id;
    data.isMeshLeaf = _configuration.isMeshLeaf;
    data.includeDigraphEnclosure = settings.includeDigraphEnclosure;
    data.includeClients = settings.includeClients;
    data.coreStyling = settings.coreCvStyling;
    data.leafStyling = settings.leafCvStyling;
    data.clientStyling = settings.clientStyling;
    // Only clients whose link is up get an edge in the graph.
    if (settings.includeClients)
        data.clientAddresses = clientAddresses(true);
    if (_peers)
        data.peers = _peers();
    _writer.submit(ReportKind::linkGraph, [data = std::move(data)]() { return buildLinkGraph(data); });
}

// ---------------------------------------------------------------------------
// Stream statistics export

bool Reports::isStreamStatsExportConfigured() const
{
    // An upload address is enough by itself: the statistics are then posted even with the file
    // export disabled or without a file name.
    const ConfigurationObjects::CorvaneServerStreamStatsExport& settings = _configuration.streamStatsExport;
    return (settings.enabled && !settings.fileName.empty()) || !_configuration.statusUpload.baseUrl.empty();
}

int32_t Reports::streamStatsExportIntervalSecs() const
{
    // Values below 1 fall back to the default; a timer with a zero interval would fire again
    // immediately and keep the loop busy.
    const int32_t interval = _configuration.streamStatsExport.intervalSecs;
    return interval < 1 ? kDefaultExportIntervalSecs : interval;
}

// Runs on "cvMainQ" as part of the task from exportStreamStats, since it reads the registry's
// counters and may change them.
std::vector<StreamStatsEntry> Reports::collectStreamStats()
{
    _mainQueue.incrementFunctionCount(kFunctionStreamStatsExport);
    const bool reset = _configuration.streamStatsExport.resetCountersAfterExport;
    std::vector<StreamStatsEntry> entries;
    entries.reserve(_registry.routeCount());
    for (auto& entry : _registry.routes())
    {
        StreamRoute& route = entry.second;
        // Skipped before the reset below, so the counters of a route without a key are left as
        // they are.
        if (route.key.empty())
            continue;
        entries.push_back({route.key, route.rxBlobs, route.rxBytes, route.txBlobs, route.txBytes});
        if (reset)
        {
            // Zeroed only after the entry has taken the values, and in the same task, so the next
            // export starts where this one ended.
            route.rxBlobs = 0;
            route.rxBytes = 0;
            route.txBlobs = 0;
            route.txBytes = 0;
        }
    }
    return entries;
}

// The result tells the timer callback who arms the timer next. True means that a collection was
// accepted and cb_streamStatsCollected will do it; false means that no answer is coming and the
// caller has to.
bool Reports::exportStreamStats()
{
    const ConfigurationObjects::CorvaneServerStreamStatsExport& settings = _configuration.streamStatsExport;
    const bool writeFile = settings.enabled && !settings.fileName.empty();
    if ((!writeFile && _configuration.statusUpload.baseUrl.empty()) || !_running.load())
        return false;
    // The loop goes on serving its links while "cvMainQ" collects: the
    // answer comes back to it as an event. A refused or dropped collection
    // means the server is stopping: an empty export would tell the collector
    // every stream went quiet.
    return _mainQueue.submit(
        "exportStreamStats",
        [this]()
        {
            // Collected before the lock is taken, so the event loop never waits on _answerLock
            // while the registry is being walked.
            std::vector<StreamStatsEntry> entries = collectStreamStats();
            std::lock_guard<std::mutex> guard(_answerLock);
            // Null once the export has been stopped: nobody is left to take the answer. Holding
            // the lock over both the test and event_active keeps the event from being freed in
            // between.
            if (_collected == nullptr)
                return;
            _answers.push_back(std::move(entries));
            // Wakes the event loop; the event has no timeout or descriptor of its own.
            event_active(_collected, EV_TIMEOUT, 0);
        },
        0, kSlotHouseKeeping);
}

// Runs on the event loop after a collection. It empties the whole queue rather than taking one
// answer, because activating an event that is already active does not make it run twice.
void Reports::cb_streamStatsCollected(int, short, void* context)
{
    Reports* self = static_cast<Reports*>(context);
    for (;;)
    {
        std::vector<StreamStatsEntry> entries;
        {
            // The lock covers only the removal from the queue, so a slow file write cannot hold up
            // a collection on "cvMainQ".
            std::lock_guard<std::mutex> guard(self->_answerLock);
            if (self->_answers.empty())
                break;
            entries = std::move(self->_answers.front());
            self->_answers.pop_front();
        }
        self->finishStreamStatsExport(entries);
    }
    // Reached after the last answer is finished, so the interval runs from the end of one export
    // to the start of the next.
    self->rearmExportTimer();
}

// Sorts the entries in place, writes the file if one is configured and posts the same entries if
// there is an upload address. The two outputs are independent: a failed file write does not
// prevent the post.
void Reports::finishStreamStatsExport(std::vector<StreamStatsEntry>& entries)
{
    // The server may have begun to stop between the collection and this call; the entries are then
    // dropped.
    if (!_running.load())
        return;
    const ConfigurationObjects::CorvaneServerStreamStatsExport& settings = _configuration.streamStatsExport;
    const bool writeFile = settings.enabled && !settings.fileName.empty();
    const std::string& baseUrl = _configuration.statusUpload.baseUrl;
    // A stable order for readers, sorted here rather than on "cvMainQ".
    std::sort(entries.begin(), entries.end(),
              [](const StreamStatsEntry& a, const StreamStatsEntry& b) { return a.id < b.id; });

    // Without entries no file is written and no number is used up, yet the post below still goes
    // out with an empty list.
    if (writeFile && !entries.empty())
    {
        ++_fileNumber;
        char number[16];
        // Pads to six digits: number 7 turns "stats-${file_num}.csv" into "stats-000007.csv".
        // Larger numbers simply grow longer, and 16 bytes hold the ten digits of a 32-bit value. A
        // name without the marker stays the same, so each export replaces the previous file.
        snprintf(number, sizeof(number), "%06u", _fileNumber);
        writeStreamStatsFile(Utils::replaceAll(settings.fileName, kFileNumberMarker, number), entries);
    }
    if (!baseUrl.empty())
    {
        // Indent 0 gives compact JSON for the post; the JSON file is indented by 4.
        const std::string body =
            buildStreamStatsJson(entries, _configuration.id, _configuration.name, Utils::systemNowMs(), 0);
        StatusReportPoster::postJsonAsync(globalLogger, kTag, StatusReportPoster::makeUrl(baseUrl, "cv-streams"), body,
                                          _configuration.statusUpload, streamStatsExportIntervalSecs());
    }
}

// Builds the text in the configured format and hands it to writeReportFile, which replaces the
// file and does not append. A failure is logged twice, once with its cause and once with the path.
bool Reports::writeStreamStatsFile(const std::string& path, const std::vector<StreamStatsEntry>& entries)
{
    const int32_t format = _configuration.streamStatsExport.format;
    const int64_t timestampMs = Utils::systemNowMs();
    bool written = false;
    if (format == ConfigurationObjects::streamStatsCsv)
    {
        written = writeReportFile(path, buildStreamStatsCsv(entries, timestampMs));
        if (!written)
            CV_LOGE(kTag, "failed to write CSV stream stats entry to file");
    }
    else if (format == ConfigurationObjects::streamStatsJson)
    {
        written = writeReportFile(
            path, buildStreamStatsJson(entries, _configuration.id, _configuration.name, timestampMs, 4));
        if (!written)
            CV_LOGE(kTag, "failed to write JSON stream stats to file");
    }
    else
    {
        // An unknown format leaves written false and touches no file.
        CV_LOGE(kTag, "unsupported export format: %d", format);
    }
    if (written)
        CV_LOGD(kTag, "successfully exported %zu stream stats entries to file: %s (format: %d)", entries.size(),
                path.c_str(), format);
    else
        CV_LOGE(kTag, "failed to export stream stats to file: %s", path.c_str());
    return written;
}

void Reports::cb_streamStatsExportTimer(int, short, void* context)
{
    Reports* self = static_cast<Reports*>(context);
    // Armed again once the answer is in, so that exports never pile up
    // behind a busy "cvMainQ".
    if (!self->exportStreamStats())
        self->rearmExportTimer();
}

// Does nothing without a timer, and nothing when one is already pending, since adding it again
// would push back its deadline. Both callbacks end here, directly or through each other's result,
// and the _running test is what ends the loop on a stop.
void Reports::rearmExportTimer()
{
    if (_exportTimer == nullptr || event_pending(_exportTimer, EV_TIMEOUT, nullptr) != 0)
        return;
    if (_running.load() && isStreamStatsExportConfigured() && !addExportTimer())
        CV_LOGE(kTag, "failed to reschedule stream stats export timer");
}

// Arms the timer for one shot and reads the interval afresh each time.
bool Reports::addExportTimer()
{
    timeval interval = {streamStatsExportIntervalSecs(), 0};
    return event_add(_exportTimer, &interval) == 0;
}

// Creates two events on the same base, so their callbacks run one after the other in that base's
// loop. One is the timer, the other is set off by a finished collection. If a step fails, what was
// created before it is released and the server runs on without the export.
void Reports::startStreamStatsExportTimer()
{
    if (!isStreamStatsExportConfigured())
        return;
    // Releases the events of an earlier start, whose pointers would otherwise be overwritten.
    stopStreamStatsExportTimer();
    event_base* base = _eventBases.getLeastLoadedEventBase();
    if (base == nullptr)
    {
        CV_LOGE(kTag, "failed to get event base for stream stats export timer");
        return;
    }
    // Descriptor -1 and no flags make a plain timer. Without EV_PERSIST it fires once per
    // event_add, which the arming after each export relies on.
    _exportTimer = event_new(base, -1, 0, cb_streamStatsExportTimer, this);
    if (_exportTimer == nullptr)
    {
        CV_LOGE(kTag, "failed to create stream stats export timer");
        return;
    }
    // Never added with a timeout; only event_active in the collection task triggers it.
    event* collected = event_new(base, -1, 0, cb_streamStatsCollected, this);
    if (collected == nullptr)
    {
        CV_LOGE(kTag, "failed to create stream stats export timer");
        event_free(_exportTimer);
        _exportTimer = nullptr;
        return;
    }
    {
        std::lock_guard<std::mutex> guard(_answerLock);
        // Published before the timer is armed, so the first collection already finds somewhere to
        // deliver its answer.
        _collected = collected;
    }
    if (!addExportTimer())
    {
        CV_LOGE(kTag, "failed to add stream stats export timer");
        {
            std::lock_guard<std::mutex> guard(_answerLock);
            // Cleared under the lock before the event is freed, so a collection task sees null
            // instead of a dangling pointer.
            _collected = nullptr;
        }
        event_free(collected);
        event_free(_exportTimer);
        _exportTimer = nullptr;
        return;
    }
    CV_LOGD(kTag, "started stream stats export timer with %d second interval", streamStatsExportIntervalSecs());
}

void Reports::stopStreamStatsExportTimer()
{
    {
        std::lock_guard<std::mutex> guard(_answerLock);
        if (_collected != nullptr)
        {
            event_del(_collected);
            event_free(_collected);
            _collected = nullptr;
        }
        // Answers not yet taken belong to the run that ends here; a later start must not export
        // them.
        _answers.clear();
    }
    // The usual case when called from startStreamStatsExportTimer on a first start, and it keeps a
    // repeated stop harmless.
    if (_exportTimer == nullptr)
        return;
    event_del(_exportTimer);
    event_free(_exportTimer);
    _exportTimer = nullptr;
    CV_LOGD(kTag, "stopped stream stats export timer");
}
