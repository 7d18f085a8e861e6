/*
 * Turns the server's state into the text of the operator's dumps, and runs the developer tests.
 * The statistics path works on copied values: peerLinesOf flattens the peer snapshot into lines of
 * the type StatsSnapshot carries, and formatStats prints that snapshot. The routing and connection
 * dumps read the live registry and links instead; both first turn the routes inside out with
 * membershipsOf, then walk the links in id order. Each formatter returns a finished string and
 * prints nothing itself, which leaves the output to writeToStandardOutput.
 */
#include "server/ShowCommands.h"

#include <algorithm>
#include <cstdio>
#include <locale>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

#include "server/peers/PeerConnectionTracker.h"
#include "shared/ILogger.h"
#include "shared/UdpSocketConnection.h"
#include "shared/Utils.h"

namespace
{

constexpr const char* kTag = "Corvane";

// Taken while the program is loaded, before main: as good as the process's
// own start for an uptime in whole seconds, and the same for every user.
const int64_t kLoadedAtMs = Utils::steadyNowMs();

// A stream in the environment's locale, or the classic one when the
// environment names a locale that is not installed (std::locale("") throws).
void imbueEnvironmentLocale(std::ostringstream& out)
{
    try
    {
        out.imbue(std::locale(""));
    }
    catch (const std::runtime_error&)
    {
        out.imbue(std::locale::classic());
    }
}

// Built on the first call and shared by later ones, so the dumps can stream it repeatedly without
// making a new string.
const std::string& rule()
{
    static const std::string text(ShowCommands::kRuleWidth, '-');
    return text;
}

// What a link takes part in, read from the routes.
struct Membership
{
    // Sets, so that the dump lists tokens and keys in ascending order and a link entered twice in
    // one route shows that route once.
    std::set<uint16_t> clientTokens;
    std::set<std::string> peerKeys;
};

// Inverts the registry's token-to-route map in one pass, giving link id to Membership, so that the
// dumps need not search all routes again for each link. If routes 5 and 9 both list the client
// with id 3, the entry for 3 gets clientTokens {5, 9}. A link that is in no route gets no entry at
// all, so callers must look it up with find and cope with a miss.
std::map<uint64_t, Membership> membershipsOf(const StreamRegistry& registry)
{
    std::map<uint64_t, Membership> memberships;
    for (const auto& entry : registry.routes())
    {
        for (const RefPtr<IConnection>& client : entry.second.clients)
            memberships[client->getId()].clientTokens.insert(entry.first);
        for (const PeerRouteEntry& peer : entry.second.peers)
            memberships[peer.link->getId()].peerKeys.insert(entry.second.key);
    }
    return memberships;
}

// Sorting by id keeps the order of the dump independent of the table's own. The pointers are plain
// and hold no reference, so the result is good only while the links stay in the table; the callers
// use it up within one call on "cvMainQ".
std::vector<IConnection*> linksById(const LinkTable& links)
{
    std::vector<IConnection*> sorted;
    links.forEach([&sorted](IConnection& link) { sorted.push_back(&link); });
    std::sort(sorted.begin(), sorted.end(), [](IConnection* a, IConnection* b) { return a->getId() < b->getId(); });
    return sorted;
}

// The first two lists come from the routes, the last two from the link itself. A heading is
// written even when its list is empty, so every connection has the same four sections.
void appendMemberLists(std::ostringstream& out, const Membership& membership, IConnection& link)
{
    out << "   client tokens:\n";
    for (uint16_t token : membership.clientTokens)
        out << "     " << token << "\n";
    out << "   peer tokens:\n";
    for (const std::string& key : membership.peerKeys)
        out << "     " << key << "\n";
    out << "   subscribed to peer key set:\n";
    for (const std::string& key : link.getSubscribedToPeerKeys())
        out << "     " << key << "\n";
    out << "   blocked token set:\n";
    for (uint16_t token : link.getBlockedTokens())
        out << "     " << token << "\n";
}

// A transport that is not enabled listens on no port, whatever its setting.
std::string portOrOff(bool enabled, int32_t port)
{
    return enabled ? std::to_string(port) : std::string("off");
}

// How %p looks depends on the platform's C library; snprintf keeps within the buffer and
// terminates the text whatever its length.
std::string pointerText(const void* pointer)
{
    char text[32];
    snprintf(text, sizeof(text), "%p", pointer);
    return text;
}

} // namespace

namespace ShowCommands
{

std::atomic<bool> ignoreUdpMediaTraffic{false};

// Copies what it needs out of the snapshot, one line per tracker in the same order, so the result
// does not depend on the trackers afterwards.
std::vector<PeerLine> peerLinesOf(const PeerSnapshot& peers)
{
    std::vector<PeerLine> lines;
    lines.reserve(peers.size());
    for (const PeerTrackerSnapshot& peer : peers)
    {
        PeerLine line;
        line.id = peer.id;
        line.name = peer.name;
        line.domainName = peer.domainName;
        line.state = PeerConnectionTracker::stateName(peer.state);
        line.isStatic = peer.hasOutboundLink;
        line.hasLiveLink = peer.hasLiveLink;
        line.allowsTraffic = peer.allowsTraffic;
        // Set from the protocol alone, whether or not a link is live; formatStats is what hides
        // the name when there is none.
        switch (peer.transportProtocol)
        {
        case tpTcpTls:
            line.transport = "tcp";
            break;
        case tpWebSocket:
            line.transport = "ws";
            break;
        case tpQuic:
            line.transport = "quic";
            break;
        default:
            line.transport = "-";
            break;
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

// Integer division drops the fraction: 1999 ms after loading is still 1 second, and anything under
// 1000 ms is 0.
int64_t uptimeSecs()
{
    return (Utils::steadyNowMs() - kLoadedAtMs) / 1000;
}

// Works on the snapshot alone and touches no live state. The locale is set before the first number
// is written, because it affects only what is streamed after it.
std::string formatStats(const StatsSnapshot& s)
{
    std::ostringstream out;
    imbueEnvironmentLocale(out);
    // Without the lower bound, a dump in the first second would divide by zero. At uptime 0 the
    // divisor is 1, so 50 blobs show as a rate of 50; at uptime 10, 500 blobs also show as 50. The
    // uptime line itself prints the unclamped value.
    const double divisor = static_cast<double>(std::max(s.uptimeSecs, kMinRateDivisorSecs));
    const TaskExecutor::Statistics& q = s.queue;

    out << "\n\t---Corvane Stats--------------\n";
    out << "\tuptime secs..................." << s.uptimeSecs << "\n";
    out << "\tlp queue depth................" << q.lowPriorityQueueDepth << "\n";
    out << "\tlp queue max depth............" << q.lowPriorityQueueMaxDepth << "\n";
    out << "\tnp queue depth................" << q.normalPriorityQueueDepth << "\n";
    out << "\tnp queue max depth............" << q.normalPriorityQueueMaxDepth << "\n\n";
    out << "\tqueue wakeups................." << q.wakeUps << "\n";
    out << "\tqueue spurious wakeups........" << q.spuriousWakeups << "\n";
    out << "\tqueue ops....................." << q.ops << "\n";
    // Nanoseconds over 1e6 are milliseconds: 2500000 prints with 2.5 ms beside it, the decimal
    // mark following the locale.
    out << "\tqueue min exec nanos.........." << q.minExecNanos << " (" << (static_cast<double>(q.minExecNanos) / 1e6)
        << " ms)\n";
    out << "\tqueue max exec nanos.........." << q.maxExecNanos << " (" << (static_cast<double>(q.maxExecNanos) / 1e6)
        << " ms)\n";
    out << "\tqueue avg exec nanos.........." << q.avgExecNanos << " (" << (static_cast<double>(q.avgExecNanos) / 1e6)
        << " ms)\n\n";
    out << "\tlp queue denials.............." << q.lowPriorityQueueFailures << "\n";
    out << "\tnp queue denials.............." << q.normalPriorityQueueFailures << "\n\n";
    out << "\tlifetime connections.........." << s.connectionsTotal << "\n";
    out << "\tactive connections............" << s.activeConnections << "\n";
    out << "\tdenied connections............" << s.connectionsDenied << "\n\n";
    out << "\tthroughput\n";
    // Both directions added together and averaged over the whole uptime, not over a recent
    // interval. The stream keeps its default six significant digits, so a rate above 999999
    // switches to scientific notation.
    out << "\t\tblob packets overall........" << static_cast<double>(s.blobsReceived + s.blobsSent) / divisor << "\n";
    out << "\t\tblob bytes overall.........." << static_cast<double>(s.bytesReceived + s.bytesSent) / divisor << "\n\n";
    out << "\trx\n";
    out << "\t\tpackets....................." << s.messagesReceived << "\n";
    out << "\t\tbytes......................." << s.bytesReceived << "\n";
    out << "\ttx\n";
    out << "\t\tpackets....................." << s.messagesSent << "\n";
    out << "\t\tbytes......................." << s.bytesSent << "\n";
    out << "\n\t---Streams---------------------------------------\n";
    out << "\tstream tokens.........." << s.streamTokens << "\n";
    out << "\tused tokens............" << s.usedTokens << "\n";
    out << "\tstreamLinks............" << s.streamLinks << "\n";
    out << "\t\t---blobs\n";
    out << "\t\trx\n";
    out << "\t\t\tblobs.................." << s.blobsReceived << "\n";
    out << "\t\t\tbytes.................." << s.blobBytesReceived << "\n";
    out << "\t\ttx\n";
    out << "\t\t\tblobs.................." << s.blobsSent << "\n";
    out << "\t\t\tbytes.................." << s.blobBytesSent << "\n";
    out << "\n\t---Peers---------------------------------------\n";
    out << "\tmapSize.........." << s.peers.size() << "\n";
    out << "\t\t---peers\n";
    for (const PeerLine& peer : s.peers)
    {
        // Transport and traffic mean something only with a live link. A dynamic peer without one
        // ends in ", dynamic, -, ?", while one linked over TCP that may not carry traffic ends in
        // ", dynamic, tcp, -".
        out << "\t\t" << peer.id << ", " << peer.name << ", " << peer.domainName << ", " << peer.state
            << (peer.isStatic ? ", static" : ", dynamic") << ", " << (peer.hasLiveLink ? peer.transport : "-") << ", "
            << (peer.hasLiveLink ? (peer.allowsTraffic ? "traffic" : "-") : "?") << "\n";
    }
    return out.str();
}

// Unlike formatStats this does not take up the environment's locale, whose digit grouping could
// turn a port such as 7000 into 7,000.
std::string formatConfiguration(const ConfigurationObjects::CorvaneServer& configuration,
                                const std::vector<PeerAddress>& peers)
{
    std::ostringstream out;
    out << "id........................" << configuration.id << "\n";
    out << "listenPort................" << configuration.listenPort << "\n";
    out << "wsListenPort................"
        << portOrOff(configuration.websocket.enabled, configuration.websocket.listenPort) << "\n";
    out << "quicListenPort.............." << portOrOff(configuration.quic.enabled, configuration.quic.listenPort)
        << "\n";
    out << "quicEnabled................." << (configuration.quic.enabled ? "true" : "false") << "\n";
    out << "ioPools..................." << configuration.ioPools << "\n";
    out << "peers....................." << peers.size() << "\n\n";
    for (const PeerAddress& peer : peers)
        out << peer.id << " @ " << peer.address << ":" << peer.port << "\n";
    return out.str();
}

// Built from live registry and link state in a single call, so all sections describe the same
// moment as long as nothing else changes that state meanwhile, which running on "cvMainQ" ensures.
std::string formatRouting(const StreamRegistry& registry, const LinkTable& links,
                          const std::vector<ReflectorLine>& reflectors)
{
    const std::map<uint64_t, Membership> memberships = membershipsOf(registry);
    std::ostringstream out;
    out << "\n\n\n";

    out << "\n---Used Tokens--------------\n";
    for (uint16_t token : registry.usedTokens())
        out << token << "\n";

    out << "\n---Stream Tokens--------------\n";
    // Copied into an ordered map so that the lines come out sorted by stream key.
    const std::map<std::string, uint16_t> streamTokens(registry.streamTokens().begin(), registry.streamTokens().end());
    for (const auto& entry : streamTokens)
        out << entry.first << "=" << entry.second << "\n";

    out << "\n---Reflectors-----------------\n";
    for (const ReflectorLine& reflector : reflectors)
        out << reflector.key << ": useCount=" << reflector.useCount << ", " << pointerText(reflector.socket) << "\n";

    out << "\n---Connections-----------------\n";
    for (IConnection* link : linksById(links))
    {
        out << "id=" << link->getId() << ", type=" << static_cast<int>(link->getType()) << "\n";
        const auto found = memberships.find(link->getId());
        // A link without routes gets an empty Membership, so its headings still appear; the
        // temporary lives until the call returns.
        appendMemberLists(out, found != memberships.end() ? found->second : Membership(), *link);
    }

    out << "\n---Routing Map--------------\n";
    // Orders the routes by token without copying them. The map points into the registry, which
    // must therefore not change before the loop below is done.
    const std::map<uint16_t, const StreamRoute*> routes = [&registry]()
    {
        std::map<uint16_t, const StreamRoute*> sorted;
        for (const auto& entry : registry.routes())
            sorted[entry.first] = &entry.second;
        return sorted;
    }();
    for (const auto& entry : routes)
    {
        const StreamRoute& route = *entry.second;
        out << rule() << "\n" << entry.first;
        // The pair is shown only when both addresses and both ports are set; one missing part
        // makes the route "no-multicast". The receive side stands before the slash and the
        // transmit side after it, each port joined to its address by a dot.
        if (!route.multicastRxAddress.empty() && route.multicastRxPort > 0 && !route.multicastTxAddress.empty() &&
            route.multicastTxPort > 0)
        {
            out << " - multicast @ " << route.multicastRxAddress << "." << route.multicastRxPort << "/"
                << route.multicastTxAddress << "." << route.multicastTxPort;
        }
        else
        {
            out << " - no-multicast";
        }
        if (route.reflector != nullptr)
        {
            out << ", reflector: " << pointerText(route.reflector);
            // Filled by the reflector; each further destination is added to the same line as
            // address.port.
            std::vector<IDatagramSocketConnection::TxTarget> extra;
            route.reflector->getAdditionalTx(extra);
            for (const IDatagramSocketConnection::TxTarget& target : extra)
                out << ", " << target.address << "." << target.port;
        }
        else
            out << ", no reflector";
        out << "\n";
        out << "\n   ---Clients\n";
        for (const RefPtr<IConnection>& client : route.clients)
            out << "   id=" << client->getId() << ", type=" << static_cast<int>(client->getType()) << "\n";
        out << "\n   ---Peers\n";
        for (const PeerRouteEntry& peer : route.peers)
        {
            // The key shown is the route's own, so every peer under one route is listed as wanting
            // the same key.
            out << "   [" << peer.link->getFarEndId() << "] from [" << peer.link->getFarEndDomainName() << "] wants ["
                << route.key << "]" << (peer.link->allowsTraffic() ? " traffic" : "-") << "\n";
        }
    }
    out << rule() << "\n\n\n";
    return out.str();
}

// The connection part of formatRouting on its own, with the far end's id and domain and the
// traffic permission added to each link's line.
std::string formatConnections(const StreamRegistry& registry, const LinkTable& links)
{
    const std::map<uint64_t, Membership> memberships = membershipsOf(registry);
    std::ostringstream out;
    out << "\n---Connections-----------------\n";
    for (IConnection* link : linksById(links))
    {
        out << "\n";
        out << "   id=" << link->getId() << ", peerId=" << link->getFarEndId() << ", mn=" << link->getFarEndDomainName()
            << ", mid=" << link->getFarEndDomain() << ", type=" << static_cast<int>(link->getType()) << ", "
            << (link->allowsTraffic() ? "traffic" : "-") << "\n";
        const auto found = memberships.find(link->getId());
        appendMemberLists(out, found != memberships.end() ? found->second : Membership(), *link);
    }
    out << rule() << "\n\n\n";
    return out.str();
}

void runDevTest(int number, const std::function<void()>& closeUdpMediaSocket)
{
    CV_LOGD(kTag, "devTest(%d)", number);
    switch (number)
    {
    // Valid numbers with no action beyond the log line above.
    case 1:
    case 2:
    case 3:
        break;
    case 4:
        CV_LOGI(kTag, "devTest(%d): closing socket", number);
        // Through its owner, so that nothing closes the descriptor twice
        // or reads a number the kernel has given to another socket.
        if (closeUdpMediaSocket)
            closeUdpMediaSocket();
        break;
    case 5:
        // The separate load and store make a correct toggle only because "cvMainQ" is the sole
        // writer; with a second writer a flip could be lost. Relaxed order is enough, since the
        // flag guards no other data.
        if (ignoreUdpMediaTraffic.load(std::memory_order_relaxed))
        {
            CV_LOGI(kTag, "devTest(%d): will accept udp traffic", number);
            ignoreUdpMediaTraffic.store(false, std::memory_order_relaxed);
        }
        else
        {
            CV_LOGI(kTag, "devTest(%d): will ignore udp traffic", number);
            ignoreUdpMediaTraffic.store(true, std::memory_order_relaxed);
        }
        break;
    default:
        CV_LOGF(kTag, "devTest(%d) undefined", number);
        break;
    }
}

void writeToStandardOutput(const std::string& text)
{
    // stdio holds stdout's lock for the whole call, and the logger writes
    // through the same stream.
    fwrite(text.data(), 1, text.size(), stdout);
    // When stdout is a pipe or a file it is usually fully buffered, and the dump could otherwise
    // sit unseen until later output pushes it out.
    fflush(stdout);
}

} // namespace ShowCommands
