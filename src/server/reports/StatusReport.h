#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "server/reports/PeerSnapshot.h"
#include "shared/IPoolBase.h"
#include "shared/TaskExecutor.h"

// An exponential moving average of a growing counter's increase between two
// samples: it follows the increase per report, not per second.
struct MovingAverage
{
    double ema = 0;
    double lastValue = 0;
    uint64_t lastTimeMs = 0;

    // Counts only when time has moved on since the last sample.
    void update(double value, uint64_t nowMs);
};

// The count slots of "cvMainQ" the report shows, in slot order.
constexpr int kStatusReportCountSlots = 5;

// Everything the status report shows, copied on "cvMainQ" so that the JSON
// is built elsewhere. Plain data: nothing in it points back into the server.
struct StatusReportData
{
    std::string id;
    std::string name;
    std::string domainName;
    std::string hostName;
    std::string instanceId;
    std::string version;
    int64_t nowMs = 0; // wall clock
    int64_t processStartMs = 0;
    int32_t intervalSecs = 0;

    uint64_t connectionsActive = 0;
    uint64_t connectionsDenied = 0;
    uint64_t connectionsTotal = 0;
    uint64_t healthChecks = 0;
    double healthChecksRateEma = 0;

    bool includeLinks = false;
    bool includeClientLinkDetails = false;
    bool includePeerLinkDetails = false;
    // Counted only with includeLinks.
    uint64_t clientLinks = 0;
    uint64_t nonClientLinks = 0;
    std::vector<std::string> clientAddresses;
    PeerSnapshot peers;

    uint32_t maxClients = 0;
    uint32_t maxPeers = 0;
    uint32_t maxMulticastReflectors = 0;
    uint32_t maxRegisteredStreams = 0;
    uint32_t maxStreamPaths = 0;

    PoolStats pool;

    TaskExecutor::Statistics queue;
    TaskExecutor::CountSlotStats slots[kStatusReportCountSlots];
    uint32_t normalTaskBias = 0;
    double opsRateEma = 0;

    uint64_t routes = 0;
    uint64_t paths = 0;
    uint64_t reflectors = 0;
    uint64_t blobsReceived = 0;
    uint64_t blobBytesReceived = 0;
    uint64_t blobsSent = 0;
    uint64_t blobBytesSent = 0;

    uint64_t messagesReceived = 0;
    uint64_t bytesReceived = 0;
    double rxRateEma = 0;
    uint64_t messagesSent = 0;
    uint64_t bytesSent = 0;
    double txRateEma = 0;
    double throughputRateEma = 0;

    double cpuLoad = 0;
    double cpuLoadSmoothed = 0;
};

// The status report: one compact JSON object, keys in ascending byte order,
// no line break. Invalid UTF-8 in a text is replaced, never thrown on.
std::string buildStatusReport(const StatusReportData& data);
