/*
 * Builds the status report's JSON text from a StatusReportData and keeps the arithmetic of the
 * moving averages. buildStatusReport assembles one tree, taking the larger parts from
 * linksSection, queueSection and poolSection, and dumpReportJson turns it into text. The builders
 * only read the data passed in, so they need no lock. MovingAverage::update is the one stateful
 * piece: its result depends on the sample before, so its calls must come in time order.
 */
#include "server/reports/StatusReport.h"

#include <cmath>

#include "server/reports/ReportJson.h"

namespace
{

constexpr int kRoundDecimals = 3;
constexpr double kMsPerSecond = 1000.0;
// Indexed by slot number, so the order must match data.slots. When the slot count grows, a name
// must be added too: a shorter list still compiles and leaves a null name.
const char* const kSlotNames[kStatusReportCountSlots] = {"streamPackets", "houseKeeping", "connections", "streams",
                                                         "rt"};

// Rounds up, not to nearest: 1.2341 becomes 1235 / 1000 = 1.235, and 0.0001 shows as 0.001. Being
// ceil, it moves negative values towards zero: -1.2349 gives -1.234.
double rounded(double value)
{
    const double scale = std::pow(10.0, kRoundDecimals);
    return std::ceil(value * scale) / scale;
}

// Share of a limit in percent; a limit of 0 means none and gives 0.
double percentageOf(uint64_t count, uint32_t limit)
{
    if (limit == 0)
        return 0;
    // Not capped at 100: 3 of 2 gives 150. 1 of 3 gives 33.334 through the rounding up.
    return rounded(static_cast<double>(count) / static_cast<double>(limit) * 100.0);
}

nlohmann::json peerEntry(const PeerTrackerSnapshot& peer)
{
    nlohmann::json entry = nlohmann::json::object();
    entry["failedConnections"] = peer.failedConnections;
    entry["id"] = peer.id;
    // Goes out as a number, so readers of the report depend on the numeric values of the states.
    entry["state"] = static_cast<uint64_t>(peer.state);
    // Without a live link the entry ends after three keys. Readers must take the absence of
    // "address" and the rest as "not connected", not as empty values.
    if (!peer.hasLiveLink)
        return entry;
    entry["address"] = peer.address;
    entry["allowsTraffic"] = peer.allowsTraffic;
    entry["caps"] = peer.capabilities;
    entry["domainName"] = peer.farEndDomainName;
    entry["name"] = peer.farEndName;
    entry["type"] = peer.isMeshLeaf ? 2 : 1;
    if (peer.supportsPeerRt)
    {
        entry["procMs"] = peer.procMs;
        entry["rtMs"] = peer.rtMs;
        entry["rtRating"] = peer.rtRating;
    }
    return entry;
}

nlohmann::json linksSection(const StatusReportData& data)
{
    nlohmann::json clients = nlohmann::json::object();
    clients["count"] = data.clientLinks;
    if (data.includeClientLinkDetails)
        clients["list"] = data.clientAddresses;

    // Example with three peers: one outbound and live, one outbound but down, one live leaf
    // without an outbound link. That gives configured 2, configuredConnected 1, leafConnected 1
    // and a count of 3.
    uint64_t configured = 0;
    uint64_t configuredConnected = 0;
    uint64_t leafConnected = 0;
    nlohmann::json list = nlohmann::json::array();
    for (const PeerTrackerSnapshot& peer : data.peers)
    {
        if (peer.hasOutboundLink)
            ++configured;
        // The conditional yields a reference to one of the two counters, so a live peer is counted
        // exactly once, as a leaf or as configured.
        if (peer.hasLiveLink)
            ++(peer.isMeshLeaf ? leafConnected : configuredConnected);
        if (data.includePeerLinkDetails)
            list.push_back(peerEntry(peer));
    }
    nlohmann::json peers = nlohmann::json::object();
    peers["configuredConnectedCount"] = configuredConnected;
    peers["configuredCount"] = configured;
    peers["count"] = static_cast<uint64_t>(data.peers.size());
    peers["leafConnectedCount"] = leafConnected;
    if (data.includePeerLinkDetails)
        peers["list"] = std::move(list);

    nlohmann::json links = nlohmann::json::object();
    links["clients"] = std::move(clients);
    links["peers"] = std::move(peers);
    return links;
}

// Three arguments of the same type in the order average, maximum, minimum: swapping two at a call
// compiles without complaint.
nlohmann::json timings(uint64_t average, uint64_t maximum, uint64_t minimum)
{
    nlohmann::json entry = nlohmann::json::object();
    entry["avgExecNanos"] = average;
    entry["maxExecNanos"] = maximum;
    entry["minExecNanos"] = minimum;
    return entry;
}

nlohmann::json queueSection(const StatusReportData& data)
{
    const TaskExecutor::Statistics& q = data.queue;
    nlohmann::json detailed = nlohmann::json::object();
    for (int slot = 0; slot < kStatusReportCountSlots; ++slot)
    {
        const TaskExecutor::CountSlotStats& s = data.slots[slot];
        detailed[kSlotNames[slot]] = timings(s.avgExecNanos, s.maxExecNanos, s.minExecNanos);
    }
    // Starts from the timings of the whole queue; the keys below are added to that same object,
    // next to the three it already has.
    nlohmann::json queue = timings(q.avgExecNanos, q.maxExecNanos, q.minExecNanos);
    queue["detailedTimings"] = std::move(detailed);
    queue["lowPriorityQueueDepth"] = q.lowPriorityQueueDepth;
    queue["lowPriorityQueueFailures"] = q.lowPriorityQueueFailures;
    queue["lowPriorityQueueMaxDepth"] = q.lowPriorityQueueMaxDepth;
    queue["normalPriorityQueueDepth"] = q.normalPriorityQueueDepth;
    queue["normalPriorityQueueFailures"] = q.normalPriorityQueueFailures;
    queue["normalPriorityQueueMaxDepth"] = q.normalPriorityQueueMaxDepth;
    queue["normalTaskBias"] = data.normalTaskBias;
    queue["ops"] = {{"count", q.ops}, {"rateEma", rounded(data.opsRateEma)}};
    queue["spuriousWakeups"] = q.spuriousWakeups;
    queue["wakeUps"] = q.wakeUps;
    return queue;
}

nlohmann::json poolSection(const PoolStats& pool)
{
    nlohmann::json entry = nlohmann::json::object();
    // The active count is signed. Below zero it is shown as 0, because the cast would turn -1 into
    // the largest 64-bit number.
    entry["activeObjects"] = static_cast<uint64_t>(pool.active < 0 ? 0 : pool.active);
    entry["allocationDenials"] = pool.denied;
    entry["allocations"] = pool.allocated;
    entry["cacheHits"] = pool.hits;
    entry["cacheMisses"] = pool.misses;
    entry["denialPercentage"] = rounded(pool.deniedPercent);
    entry["hitPercentage"] = rounded(pool.hitPercent);
    entry["maxActiveObjects"] = pool.maxActive;
    entry["maxPooledBytes"] = pool.maxPoolBytes;
    entry["missPercentage"] = rounded(pool.missPercent);
    entry["pooledBytes"] = pool.pooledBytes;
    entry["pooledObjects"] = pool.pooledCount;
    entry["releases"] = pool.released;
    return entry;
}

nlohmann::json traffic(uint64_t bytes, uint64_t packets)
{
    return {{"bytes", bytes}, {"packets", packets}};
}

} // namespace

// Weighs the increase since the last sample by the time passed, so a longer gap gives the new
// increase less weight. Example: ema 50, lastValue 100, then 600 after 9 s: alpha is 2 / (9 + 1) =
// 0.2, and ema becomes 500 * 0.2 + 50 * 0.8 = 140. The first sample is measured from value 0 at
// time 0.
void MovingAverage::update(double value, uint64_t nowMs)
{
    // The times are unsigned, so an earlier nowMs would wrap to a huge gap. Skipping also leaves
    // lastValue alone: the increase is not lost but counted with the next accepted sample.
    if (nowMs <= lastTimeMs)
        return;
    const double alpha = 2.0 / (static_cast<double>(nowMs - lastTimeMs) / kMsPerSecond + 1.0);
    ema = (value - lastValue) * alpha + ema * (1.0 - alpha);
    lastValue = value;
    lastTimeMs = nowMs;
}

std::string buildStatusReport(const StatusReportData& data)
{
    nlohmann::json report = nlohmann::json::object();
    report["connections"] = {
        {"active", data.connectionsActive}, {"denied", data.connectionsDenied}, {"total", data.connectionsTotal}};
    report["domainName"] = data.domainName;
    report["healthChecks"] = {{"count", data.healthChecks}, {"rateEma", rounded(data.healthChecksRateEma)}};
    report["hostName"] = data.hostName;
    report["id"] = data.id;
    report["instanceId"] = data.instanceId;
    if (data.includeLinks)
        report["links"] = linksSection(data);
    // The link counts are collected only with includeLinks. Without it both loads are reported as
    // 0 percent, which then does not mean that nobody is connected.
    const uint64_t clients = data.includeLinks ? data.clientLinks : 0;
    const uint64_t peers = data.includeLinks ? data.nonClientLinks : 0;
    report["loadPercentages"] = {{"clients", percentageOf(clients, data.maxClients)},
                                 {"paths", percentageOf(data.paths, data.maxStreamPaths)},
                                 {"peers", percentageOf(peers, data.maxPeers)},
                                 {"reflectors", percentageOf(data.reflectors, data.maxMulticastReflectors)},
                                 {"streams", percentageOf(data.routes, data.maxRegisteredStreams)}};
    report["memory"] = {{"primaryBufferPool", poolSection(data.pool)}};
    report["name"] = data.name;
    report["queue"] = queueSection(data);
    // A braced list whose elements are all pairs starting with a string becomes a JSON object; an
    // element of another shape would turn the whole list into an array.
    report["routing"] = {{"blobs",
                          {{"rx", traffic(data.blobBytesReceived, data.blobsReceived)},
                           {"tx", traffic(data.blobBytesSent, data.blobsSent)}}},
                         {"paths", data.paths},
                         {"streams", data.routes}};
    nlohmann::json rx = traffic(data.bytesReceived, data.messagesReceived);
    rx["rateEma"] = rounded(data.rxRateEma);
    report["rx"] = std::move(rx);
    report["systemCpuLoad"] = data.cpuLoad;
    report["systemCpuLoadSmoothed"] = data.cpuLoadSmoothed;
    report["throughput"] = {{"bytes", data.bytesReceived + data.bytesSent},
                            {"rateEma", rounded(data.throughputRateEma)}};
    // The next report is announced from the truncated second: nowMs 12999 with an interval of 60
    // gives ts 12 and tsNext 72. A negative interval counts as 0, so tsNext equals ts.
    const uint64_t ts = static_cast<uint64_t>(data.nowMs < 0 ? 0 : data.nowMs / 1000);
    report["ts"] = ts;
    report["tsNext"] = ts + static_cast<uint64_t>(data.intervalSecs < 0 ? 0 : data.intervalSecs);
    nlohmann::json tx = traffic(data.bytesSent, data.messagesSent);
    tx["rateEma"] = rounded(data.txRateEma);
    report["tx"] = std::move(tx);
    // nowMs is wall clock time, so setting the clock back can put it before the process start; the
    // uptime is then 0.
    const int64_t uptimeMs = data.nowMs - data.processStartMs;
    report["uptime"] = static_cast<uint64_t>(uptimeMs < 0 ? 0 : uptimeMs / 1000);
    report["version"] = data.version;
    return dumpReportJson(report, 0);
}
