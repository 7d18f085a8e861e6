#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "config/CorvaneServer.h"
#include "server/links/LinkTable.h"
#include "server/reports/PeerSnapshot.h"
#include "server/streams/StreamRegistry.h"
#include "shared/TaskExecutor.h"

// The operator's dumps: each is built whole as text on "cvMainQ" (where the
// state it reads lives) and written to standard output in one piece, so that
// log lines written meanwhile land before or after it, never inside.
namespace ShowCommands
{

// Set by developer test 5: the UDP media path drops version-1 datagrams
// while it is set. Written on "cvMainQ", read on the i/o threads.
extern std::atomic<bool> ignoreUdpMediaTraffic;

// A rate's divisor: uptimes below one second count as one.
constexpr int64_t kMinRateDivisorSecs = 1;
constexpr size_t kRuleWidth = 99;

// One peer tracker as the statistics show it.
struct PeerLine
{
    std::string id;
    std::string name;
    std::string domainName;
    std::string state;     // "pcsNotLinked" ...
    bool isStatic = false; // has an outbound link
    std::string transport; // "tcp", "ws", "quic", "-" without a live link
    bool hasLiveLink = false;
    bool allowsTraffic = false;
};

// Everything the statistics show, read on "cvMainQ".
struct StatsSnapshot
{
    int64_t uptimeSecs = 0;
    TaskExecutor::Statistics queue;
    uint64_t connectionsTotal = 0;
    uint64_t activeConnections = 0;
    uint64_t connectionsDenied = 0;
    uint64_t messagesReceived = 0;
    uint64_t bytesReceived = 0;
    uint64_t messagesSent = 0;
    uint64_t bytesSent = 0;
    size_t streamTokens = 0;
    size_t usedTokens = 0;
    size_t streamLinks = 0;
    uint64_t blobsReceived = 0;
    uint64_t blobBytesReceived = 0;
    uint64_t blobsSent = 0;
    uint64_t blobBytesSent = 0;
    std::vector<PeerLine> peers;
};

// One multicast reflector as the routing dump shows it.
struct ReflectorLine
{
    std::string key;
    int useCount = 0;
    const void* socket = nullptr; // its socket connection, shown as a pointer
};

// One configured peer as the configuration dump shows it.
struct PeerAddress
{
    std::string id;
    std::string address;
    int port = 0;
};

// The statistics' lines of the peer trackers the reports take.
std::vector<PeerLine> peerLinesOf(const PeerSnapshot& peers);

// Whole seconds since the process was loaded.
int64_t uptimeSecs();

// Numbers in the environment's locale when it is installed (digit groups
// included), else in the classic one. The process-wide locale is never
// touched, so no other output changes.
std::string formatStats(const StatsSnapshot& stats);
std::string formatConfiguration(const ConfigurationObjects::CorvaneServer& configuration,
                                const std::vector<PeerAddress>& peers);
// On "cvMainQ": route reflectors and the reflector table are read there.
std::string formatRouting(const StreamRegistry& registry, const LinkTable& links,
                          const std::vector<ReflectorLine>& reflectors);
// On "cvMainQ".
std::string formatConnections(const StreamRegistry& registry, const LinkTable& links);

// The developer test n: logs; 4 calls closeUdpMediaSocket, 5 toggles
// ignoreUdpMediaTraffic. On "cvMainQ".
void runDevTest(int number, const std::function<void()>& closeUdpMediaSocket);

// One write of the whole text, under the standard output lock the logger
// takes too.
void writeToStandardOutput(const std::string& text);

} // namespace ShowCommands
