/*
 * Decides whether a new client connection may be taken and carries an accepted socket to the main
 * queue, where its link is built, started and entered in the table. The socket travels inside the
 * posted task, acceptConnection checks the limits and creates the link, and dropClosedLink or
 * cleanupConnections takes links out again. _linkTable is changed without a lock, so those steps
 * belong on the main queue, and _linkCount repeats its size as an atomic. QUIC links are kept
 * apart, in a list with its own mutex.
 */
#include "server/Admission.h"

#include <unistd.h>

#include <utility>

#include "server/Connection.h"
#include "server/CorvanePosting.h"
#include "server/MessageType.h"
#include "server/OutboundMessage.h"
#include "shared/ILogger.h"
#include "shared/Utils.h"
#include "shared/UtilsNet.h"

namespace
{

constexpr const char* kTag = "Corvane";

// An accepted socket on its way to "cvMainQ": closed unless taken, so that a
// refused or dropped accept task cannot leak it. Used by one thread at a
// time: the poster, then the task.
class OwnedSocket
{
  public:
    explicit OwnedSocket(int socket) : _socket(socket) {}
    // The source is left at -1, so just one of the two objects closes the descriptor.
    OwnedSocket(OwnedSocket&& other) noexcept : _socket(std::exchange(other._socket, -1)) {}
    OwnedSocket(const OwnedSocket&) = delete;
    OwnedSocket& operator=(const OwnedSocket&) = delete;
    OwnedSocket& operator=(OwnedSocket&&) = delete;
    ~OwnedSocket()
    {
        // Descriptor 0 is valid, so only negative values mean empty.
        if (_socket >= 0)
            ::close(_socket);
    }
    // Ownership passes to the caller; the destructor then does nothing and a second call returns
    // -1.
    int take() { return std::exchange(_socket, -1); }

  private:
    int _socket;
};

} // namespace

// Tests cpu, low queue, normal queue and link count in that order; the first limit reached decides
// and writes the one warning. It works on the sample alone, so it can be called without a server.
bool Admission::admits(const ConfigurationObjects::CorvaneServerLimits& limits, const Sample& sample)
{
    const double cpuThreshold = limits.denyNewConnectionCpuThreshold;
    if (sample.smoothedCpu >= cpuThreshold)
    {
        CV_LOGW(kTag,
                "cannot accept incoming connection: smoothed cpu of %.2f%% (instant %.2f%%) exceeds threshold of "
                "%.2f%%",
                sample.smoothedCpu, sample.instantCpu, cpuThreshold);
        return false;
    }
    // Reaching a threshold is enough to refuse. Unlike the link limit below, 0 does not mean
    // unlimited here: an empty queue already meets it.
    if (sample.lowPriorityDepth >= limits.lowPriorityQueueThreshold)
    {
        CV_LOGW(kTag, "cannot accept incoming connection: queue low priority depth of %lu exceeds threshold of %lu",
                static_cast<unsigned long>(sample.lowPriorityDepth),
                static_cast<unsigned long>(limits.lowPriorityQueueThreshold));
        return false;
    }
    if (sample.normalPriorityDepth >= limits.normalPriorityQueueThreshold)
    {
        CV_LOGW(kTag, "cannot accept incoming connection: queue normal priority depth of %lu exceeds threshold of %lu",
                static_cast<unsigned long>(sample.normalPriorityDepth),
                static_cast<unsigned long>(limits.normalPriorityQueueThreshold));
        return false;
    }
    // The cast makes the sum 64 bits wide. With 100 clients and 20 peers the limit is 120: at 119
    // links one more is admitted, at 120 it is refused. If both are 0 there is no limit.
    const uint64_t limit = static_cast<uint64_t>(limits.maxClients) + limits.maxPeers;
    if (limit == 0 || sample.linkCount < limit)
        return true;
    CV_LOGW(kTag, "cannot accept incoming connection: maximum connections of %zu meets or exceeds threshold of %zu",
            static_cast<size_t>(sample.linkCount), static_cast<size_t>(limit));
    return false;
}

// The figures are read one after another, so the sample is a close picture and not one instant.
// The instant cpu serves the log line alone; the smoothed value decides.
bool Corvane::canAcceptIncomingConnection()
{
    Admission::Sample sample;
    sample.smoothedCpu = _processMonitor.getSmoothedLoad();
    sample.instantCpu = _processMonitor.getLoad();
    const TaskExecutor::Statistics queues = _cvMainQ.getStatistics();
    sample.lowPriorityDepth = queues.lowPriorityQueueDepth;
    sample.normalPriorityDepth = queues.normalPriorityQueueDepth;
    sample.linkCount = _linkCount.load();
    return Admission::admits(_configuration.limits, sample);
}

void Corvane::processIncomingConnection(int socket)
{
    // A negative value stands for a link without a descriptor, so there is nothing to set options
    // on.
    if (socket >= 0)
    {
        const ConfigurationObjects::TcpNetworkTxOptions& options = _configuration.tcpTxOptions;
        Utils::setSocketTtl(socket, options.ttl);
        Utils::setSocketQos(socket, options.priority);
    }
    // No line on refusal: the executor is stopping, and the socket closes
    // with the refused task.
    postToMainQueue(
        "processIncomingConnection",
        [this, owned = OwnedSocket(socket)]() mutable { acceptConnection(owned.take(), 0, nullptr); }, 0,
        kSlotConnections, false);
}

// Takes over the socket in all cases: a refusal by the limits closes it here, otherwise the link
// does. Returns null when refused or when the link does not start.
RefPtr<IConnection> Corvane::acceptConnection(int socket, size_t challengeLength, const uint8_t* challenge)
{
    _cvMainQ.incrementFunctionCount(kFunctionLinksStreamsPeers);

    if (!canAcceptIncomingConnection())
    {
        ++_statistics.connectionsDenied;
        CV_LOGW(kTag, "client connection request denied due to limits");
        if (socket >= 0)
            ::close(socket);
        return nullptr;
    }

    // Counted before the start, so a link that fails to start shows up in both the total and the
    // denied count, while one refused by the limits is in the denied count alone.
    ++_statistics.connectionsTotal;
    _linkGraphDirty = true;
    _routeMapDirty = true;
    // The table is keyed by this counter and not by the descriptor, which the system reuses, so a
    // late drop for an old id cannot hit a newer link.
    const uint64_t id = _nextConnectionId.fetch_add(1);

    RefPtr<IConnection> link;
    if (socket < 0)
    {
        // A websocket link: its transport owns no descriptor of ours.
        link = RefPtr<IConnection>::adopt(new Connection(nullptr, id, -1, this, nullptr));
    }
    else
    {
        CV_LOGD(kTag, "new connection from %s", Utils::peerAddressText(socket).c_str());
        // The link owns the socket from here on and closes it when it goes.
        link = RefPtr<IConnection>::adopt(
            new Connection(getSslCtxForName("*"), id, socket, this, getLeastLoadedEventBase()));
    }

    // The challenge, type and permissions are all set before start, because the link may be active
    // as soon as that call is made.
    if (challengeLength > 0 && challenge != nullptr)
        link->setAuthChallenge(challenge, challengeLength);
    link->setType(ctClient);
    link->setVerifyPeerCertificates(_configuration.tls.verifyPeers);
    link->setAllowsTraffic(true);

    if (!link->start())
    {
        ++_statistics.connectionsDenied;
        CV_LOGW(kTag, "client connection request denied due to connection start failure");
        return nullptr;
    }

    // Entered after a successful start, so a failed link needs no removal.
    _linkTable[id] = link;
    _linkCount.store(_linkTable.size());

    if (link->isPeerAuthRequired())
    {
        ProtocolUtils::OutboundMessage message(getBufferPool(), MessageType::peerAuth, link.get());
        message.setString(ProtocolUtils::Keys::material,
                          Utils::bytesToHex(link->getAuthChallenge(), link->getAuthChallengeLength()));
        const size_t sent = message.send();
        // A result of 0 leaves the counters alone; the link stays in the table either way.
        if (sent > 0)
        {
            ++_statistics.messagesSent;
            _statistics.bytesSent += sent;
        }
    }
    return link;
}

// An unknown id is ignored, so a second drop of the same link changes nothing.
void Corvane::dropClosedLink(uint64_t id)
{
    auto it = _linkTable.find(id);
    if (it == _linkTable.end())
        return;
    // The local reference keeps the link alive past the erase. By the time stop runs, table and
    // count no longer include it, so a nested drop of the same id finds nothing.
    RefPtr<IConnection> link = std::move(it->second);
    _linkTable.erase(it);
    _linkCount.store(_linkTable.size());
    _linkGraphDirty = true;
    _routeMapDirty = true;
    link->stop();
}

void Corvane::cleanupConnections()
{
    _cvMainQ.incrementFunctionCount(kFunctionLinksStreamsPeers);
    _linkGraphDirty = true;
    _routeMapDirty = true;
    std::unordered_map<uint64_t, RefPtr<IConnection>> links;
    // The member table is emptied before the first stop, so a link that calls back into
    // dropClosedLink cannot alter the map being walked here.
    links.swap(_linkTable);
    _linkCount.store(0);
    for (auto& entry : links)
        entry.second->stop();
}

void Corvane::addQuicConnection(IConnection* link)
{
    std::lock_guard<std::mutex> guard(_quicLinksLock);
    // Built without adopt, so the list holds a reference of its own beside the caller's.
    _quicLinks.push_back(RefPtr<IConnection>(link));
}

void Corvane::removeQuicConnection(IConnection* link)
{
    // Declared outside the inner block so that it outlives the guard. It stays null when the link
    // is not in the list.
    RefPtr<IConnection> removed;
    {
        std::lock_guard<std::mutex> guard(_quicLinksLock);
        for (auto it = _quicLinks.begin(); it != _quicLinks.end(); ++it)
        {
            if (it->get() == link)
            {
                removed = std::move(*it);
                _quicLinks.erase(it);
                break;
            }
        }
    }
    // The list's reference goes here, outside the lock: the last release
    // may run the link's destructor, which stops it.
}
