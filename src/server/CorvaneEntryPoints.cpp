// Entry points of the server: threads that learn of an event copy it into a
// task for "cvMainQ" and never touch relay state themselves. A task that
// makes state goes through postWhileRunning, so that none made once a stop
// has begun outlives it.

#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/CorvanePosting.h"
#include "server/ShowCommands.h"
#include "server/wire/InboundMessage.h"
#include "server/wire/OutboundMessage.h"
#include "shared/ILogger.h"
#include "shared/LogBudget.h"
#include "shared/ReferencedBuffer.h"
#include "shared/Utils.h"
#include "shared/UtilsNet.h"

namespace
{

constexpr const char* kTag = "Corvane";
// The stand-in for a withheld secret in a logged document.
constexpr const char* kWithheld = "";

using FrameRef = RefPtr<ReferencedBuffer>;
using MessagePtr = std::unique_ptr<ProtocolUtils::InboundMessage>;

// A text handed over as a pointer, copied for a task; a missing one is empty.
std::string textOf(const char* text)
{
    return text != nullptr ? std::string(text) : std::string();
}

// An accepted socket on its way to "cvMainQ": closed unless taken, so that a
// refused or dropped accept task cannot leak it. Used by one thread at a
// time: the poster, then the task.
class OwnedSocket
{
  public:
    explicit OwnedSocket(int socket) : _socket(socket) {}
    OwnedSocket(OwnedSocket&& other) noexcept : _socket(std::exchange(other._socket, -1)) {}
    OwnedSocket(const OwnedSocket&) = delete;
    OwnedSocket& operator=(const OwnedSocket&) = delete;
    OwnedSocket& operator=(OwnedSocket&&) = delete;
    ~OwnedSocket()
    {
        if (_socket >= 0)
            ::close(_socket);
    }
    int take() { return std::exchange(_socket, -1); }

  private:
    int _socket;
};

void withholdKey(nlohmann::json& value, const char* key)
{
    if (value.is_object())
    {
        for (auto it = value.begin(); it != value.end(); ++it)
        {
            if (it.key() == key)
                it.value() = kWithheld;
            else
                withholdKey(it.value(), key);
        }
    }
    else if (value.is_array())
    {
        for (nlohmann::json& element : value)
            withholdKey(element, key);
    }
}

} // namespace

// Every value of key in the JSON text replaced by an empty text. A text that
// is not JSON may hold the secret anywhere, so none of it is kept.
namespace
{

// An asset's group may carry its media password and its cluster's private
// key; neither belongs in a log line.
std::string withholdAssetSecrets(const std::string& assetJson)
{
    return Redaction::withholdJsonKey(Redaction::withholdJsonKey(assetJson, "cryptoPassword"), "certificateKey");
}

} // namespace

std::string Redaction::withholdJsonKey(const std::string& text, const char* key)
{
    nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
    if (document.is_discarded())
        return std::string();
    withholdKey(document, key);
    return document.dump();
}

// ---------------------------------------------------------------------------
// Services read on the links' threads

const ConfigurationObjects::TcpNetworkTxOptions& Corvane::getTcpTxOptions()
{
    return _configuration.tcpTxOptions;
}

evdns_base* Corvane::getDnsBase(event_base*)
{
    return _dnsBase;
}

LinkOutbox* Corvane::getLinkOutbox(event_base* base)
{
    return _ioLoops.outboxFor(base);
}

int Corvane::getStreamIdPrivacyType()
{
    return _configuration.streamIdPrivacyType;
}

// ---------------------------------------------------------------------------
// Link events

void Corvane::onOutboundPeerConnectionEstablished(uint64_t id)
{
    postWhileRunning(
        "onOutboundPeerConnectionEstablished",
        [this, id]()
        {
            _cvMainQ.incrementFunctionCount(kFunctionLinksStreamsPeers);
            _peers.onOutboundPeerConnectionEstablished(id);
        },
        0, kSlotConnections, true);
}

void Corvane::onOutboundPeerConnectionLost(uint64_t id)
{
    // Whatever kind a link is, a lost one leaves the table and gives back its
    // place and its tokens.
    postToMainQueue(
        "onOutboundPeerConnectionLost",
        [this, id]()
        {
            _cvMainQ.incrementFunctionCount(kFunctionLinksStreamsPeers);
            // The tracker keeps the link object for its next dial.
            _peers.onOutboundPeerConnectionLost(id);
        },
        0, kSlotConnections, true);
}

void Corvane::onInboundPeerConnectionEstablished(uint64_t id)
{
    postWhileRunning(
        "onInboundPeerConnectionEstablished",
        [this, id]()
        {
            _cvMainQ.incrementFunctionCount(kFunctionLinksStreamsPeers);
            _peers.onInboundPeerConnectionEstablished(id);
        },
        0, kSlotConnections, true);
}

void Corvane::onInboundPeerConnectionLost(uint64_t id)
{
    // Whatever kind a link is, a lost one leaves the table and gives back its
    // place and its tokens.
    postToMainQueue(
        "onInboundPeerConnectionLost",
        [this, id]()
        {
            _cvMainQ.incrementFunctionCount(kFunctionLinksStreamsPeers);
            _peers.onInboundPeerConnectionLost(id);
            _clientLinks.dropClosedLink(id);
        },
        0, kSlotConnections, true);
}

void Corvane::onConnectionClosed(uint64_t id)
{
    postToMainQueue(
        "onConnectionClosed",
        [this, id]()
        {
            _cvMainQ.incrementFunctionCount(kFunctionLinksStreamsPeers);
            const RefPtr<IConnection> link = _links.find(id);
            _clientLinks.dropClosedLink(id);
            // Only a peer link can have carried a domain's traffic, and the
            // choice walks the link table: a client's close must not cost
            // a look at every link held.
            if (link && link->isPeer())
                _peers.selectDomainTrafficFlowPeer();
        },
        0, kSlotConnections, true);
}

void Corvane::onConnectionUp(uint64_t)
{
    // Only the link graph cares: it shows clients once they are up.
    postToMainQueue(
        "onConnectionUp",
        [this]()
        {
            _cvMainQ.incrementFunctionCount(kFunctionLinksStreamsPeers);
            _reportSchedule.markLinksChanged();
        },
        0, kSlotConnections, false);
}

// ---------------------------------------------------------------------------
// Stream messages

bool Corvane::onForwardStreamMessage(ForwardingSource source, uint64_t id, ReferencedBuffer* frame, bool fromPeer,
                                     bool fromMeshLeaf, DomainId farEndDomain)
{
    // Media is bounded: on a full queue it is dropped rather than queued.
    postToMainQueue(
        "onForwardStreamMessage",
        [this, source, id, held = FrameRef::adopt(frame), fromPeer, fromMeshLeaf, farEndDomain]()
        {
            _cvMainQ.incrementFunctionCount(kFunctionStreamFanOut);
            _streams.forward(source, id, held.get(), fromPeer, fromMeshLeaf, farEndDomain);
        },
        TaskExecutor::kBounded, kSlotStreamPackets, false);
    return true;
}

void Corvane::onRequestSendToWebSocket(uint64_t id, ReferencedBuffer* frame)
{
    // The fan-out runs on "cvMainQ" and hands its frames straight to the
    // transport's own queue: a task per frame and link there would fill the
    // queue's bound, and stream messages arriving meanwhile would be dropped.
    if (TaskExecutor::_tlsCurrent == &_cvMainQ)
    {
        _webSockets.send(id, frame);
        return;
    }
    postToMainQueue(
        "onRequestSendToWebSocket", [this, id, held = FrameRef(frame)]() { _webSockets.send(id, held.get()); }, 0,
        kSlotNone, true);
}

RefPtr<IConnection> Corvane::admitWebSocketLink()
{
    _cvMainQ.incrementFunctionCount(kFunctionLinksStreamsPeers);
    return _clientLinks.acceptConnection(-1, 0, nullptr);
}

void Corvane::onOutboundWebSocketEstablished(IConnection& link)
{
    // Queued before stop dropped the links: kept, the link would outlive the
    // stop in the link table.
    if (!_running.load())
    {
        link.stop();
        return;
    }
    // The peer mesh enters the link in the table, as for any transport.
    onOutboundPeerConnectionEstablished(link.getId());
}

// ---------------------------------------------------------------------------
// Requests of the links' handlers

bool Corvane::onRegisterStream(uint64_t id, uint32_t requestValue, const RegisterStreamRequest& request,
                               RequestTicket ticket)
{
    return postWhileRunning(
        "onRegisterStream",
        [this, id, requestValue, request, held = std::move(ticket)]()
        {
            _cvMainQ.incrementFunctionCount(kFunctionLinksStreamsPeers);
            _streams.registerStream(id, requestValue, request);
        },
        TaskExecutor::kLowPriority, kSlotStreams, true);
}

bool Corvane::onUnregisterStream(uint64_t id, uint32_t requestValue, uint16_t serverToken, RequestTicket ticket)
{
    // The same queue as registrations: an unregistration must never overtake
    // the registration it undoes.
    return postToMainQueue(
        "onUnregisterStream",
        [this, id, requestValue, serverToken, held = std::move(ticket)]()
        {
            _cvMainQ.incrementFunctionCount(kFunctionLinksStreamsPeers);
            _streams.unregisterStream(id, requestValue, serverToken);
        },
        TaskExecutor::kLowPriority, kSlotStreams, true);
}

bool Corvane::onRoundtrip(uint64_t id, uint32_t requestValue, uint64_t clientTs, uint64_t receivedNs,
                          RequestTicket ticket)
{
    return postToMainQueue(
        "onRoundtrip",
        [this, id, requestValue, clientTs, receivedNs, held = std::move(ticket)]()
        {
            _cvMainQ.incrementFunctionCount(kFunctionRoundtrip);
            _clientLinks.answerRoundtrip(id, requestValue, clientTs, receivedNs);
        },
        TaskExecutor::kLowPriority, kSlotRoundtrips, true);
}

bool Corvane::onRoundtripResponse(uint64_t id, uint32_t rtMs, uint32_t rating)
{
    return postToMainQueue(
        "onRoundtripResponse",
        [this, id, rtMs, rating]()
        {
            _cvMainQ.incrementFunctionCount(kFunctionRoundtrip);
            _peers.recordRoundtripResponse(id, rtMs, rating);
        },
        TaskExecutor::kLowPriority, kSlotRoundtrips, true);
}

void Corvane::onPeerHello(uint64_t id, uint32_t requestValue, const std::string& farEndId, const std::string& name,
                          const std::string& domainName, DomainId domain)
{
    postWhileRunning(
        "onPeerHello",
        [this, id, requestValue, farEndId, name, domainName, domain]()
        {
            _cvMainQ.incrementFunctionCount(kFunctionLinksStreamsPeers);
            _peers.onPeerHello(id, requestValue, farEndId, name, domainName, domain);
        },
        0, kSlotConnections, false);
}

void Corvane::onPeerHelloResponse(uint64_t id, uint32_t requestValue, const std::string& farEndId,
                                  const std::string& name, const std::string& domainName, DomainId domain)
{
    postWhileRunning(
        "onPeerHelloResponse",
        [this, id, requestValue, farEndId, name, domainName, domain]()
        {
            _cvMainQ.incrementFunctionCount(kFunctionLinksStreamsPeers);
            _peers.onPeerHelloResponse(id, requestValue, farEndId, name, domainName, domain);
        },
        0, kSlotConnections, true);
}

void Corvane::onPeerSubscriptionRequest(uint64_t id, ProtocolUtils::InboundMessage* message, RequestTicket ticket)
{
    // The task owns the message, so a refused post deletes it too.
    postWhileRunning(
        "onPeerSubscriptionRequest",
        [this, id, owned = MessagePtr(message), held = std::move(ticket)]()
        {
            _cvMainQ.incrementFunctionCount(kFunctionLinksStreamsPeers);
            _peers.onPeerSubscriptionRequest(id, *owned);
        },
        0, kSlotStreams, true);
}

void Corvane::onPeerUnsubscriptionRequest(uint64_t id, ProtocolUtils::InboundMessage* message, RequestTicket ticket)
{
    // The task owns the message, so a refused post deletes it too.
    postToMainQueue(
        "onPeerUnsubscriptionRequest",
        [this, id, owned = MessagePtr(message), held = std::move(ticket)]()
        {
            _cvMainQ.incrementFunctionCount(kFunctionLinksStreamsPeers);
            _peers.onPeerUnsubscriptionRequest(id, *owned);
        },
        0, kSlotStreams, true);
}

void Corvane::onPeerBlockStreamsRequest(uint64_t id, ProtocolUtils::InboundMessage* message, RequestTicket ticket)
{
    // The task owns the message, so a refused post deletes it too.
    postToMainQueue(
        "onPeerBlockStreamsRequest",
        [this, id, owned = MessagePtr(message), held = std::move(ticket)]()
        {
            _cvMainQ.incrementFunctionCount(kFunctionLinksStreamsPeers);
            _peers.onPeerBlockStreamsRequest(id, *owned, true);
        },
        0, kSlotStreams, true);
}

void Corvane::onPeerUnblockStreamsRequest(uint64_t id, ProtocolUtils::InboundMessage* message, RequestTicket ticket)
{
    // The task owns the message, so a refused post deletes it too.
    postToMainQueue(
        "onPeerUnblockStreamsRequest",
        [this, id, owned = MessagePtr(message), held = std::move(ticket)]()
        {
            _cvMainQ.incrementFunctionCount(kFunctionLinksStreamsPeers);
            _peers.onPeerBlockStreamsRequest(id, *owned, false);
        },
        0, kSlotStreams, true);
}

void Corvane::sendServerMediaStreamingInfo(uint64_t id)
{
    if (!_media.isStreamingEnabled())
        return;
    postWhileRunning(
        "sendServerMediaStreamingInfo",
        [this, id]()
        {
            _cvMainQ.incrementFunctionCount(kFunctionLinksStreamsPeers);
            _media.sendStreamingInfo(id);
        },
        0, kSlotConnections, true);
}

void Corvane::updateUdpFanOut(IConnection* link)
{
    // The routes belong to "cvMainQ"; the handlers that ask run on i/o threads.
    postToMainQueue(
        "updateUdpFanOut", [this, id = link->getId()]() { _media.updateFanOut(id); }, 0, kSlotConnections, false);
}

bool Corvane::onPeerLoopDetectionCheck(uint64_t id, ProtocolUtils::InboundMessage* message, RequestTicket ticket)
{
    MessagePtr owned(message);
    if (_configuration.disableLoopDetection)
        return true;
    postToMainQueue(
        "onPeerLoopDetectionCheck",
        [this, id, owned = std::move(owned), held = std::move(ticket)]()
        {
            _cvMainQ.incrementFunctionCount(kFunctionLoopDetectionCheck);
            _peers.checkForLoop(id, *owned);
        },
        0, kSlotConnections, true);
    return true;
}

bool Corvane::onApiMessage(uint64_t, ProtocolUtils::InboundMessage* message)
{
    delete message;
    return true;
}

void Corvane::onLoopDetected(uint64_t id)
{
    postToMainQueue(
        "onLoopDetected",
        [this, id]()
        {
            _cvMainQ.incrementFunctionCount(kFunctionLinksStreamsPeers);
            _peers.dropLoopedLink(id);
        },
        TaskExecutor::kFront, kSlotConnections, true);
}

// ---------------------------------------------------------------------------
// Console and discovery

// The dumps read relay state, so they run on "cvMainQ" and write from there.
void Corvane::showStats(const std::function<void()>& written)
{
    postToMainQueue(
        "showStats",
        [this, written]()
        {
            _cvMainQ.incrementFunctionCount(kFunctionShow);
            ShowCommands::StatsSnapshot stats;
            stats.uptimeSecs = ShowCommands::uptimeSecs();
            stats.queue = _cvMainQ.getStatistics();
            stats.connectionsTotal = _statistics.connectionsTotal();
            stats.activeConnections = _links.count();
            stats.connectionsDenied = _statistics.connectionsDenied();
            stats.messagesReceived = _statistics.messagesReceived();
            stats.bytesReceived = _statistics.bytesReceived();
            stats.messagesSent = _statistics.messagesSent();
            stats.bytesSent = _statistics.bytesSent();
            const StreamRegistry& registry = _streams.registry();
            stats.streamTokens = registry.streamTokens().size();
            stats.usedTokens = registry.usedTokens().size();
            stats.streamLinks = registry.routeCount();
            stats.blobsReceived = _statistics.blobsReceived();
            stats.blobBytesReceived = _statistics.blobBytesReceived();
            stats.blobsSent = _statistics.blobsSent();
            stats.blobBytesSent = _statistics.blobBytesSent();
            // The trackers as the status report takes them.
            stats.peers = ShowCommands::peerLinesOf(_peers.snapshot());
            ShowCommands::writeToStandardOutput(ShowCommands::formatStats(stats));
            if (written)
                written();
        },
        0, kSlotNone, true);
}

void Corvane::showConfiguration(const std::function<void()>& written)
{
    postToMainQueue(
        "showConfiguration",
        [this, written]()
        {
            _cvMainQ.incrementFunctionCount(kFunctionShow);
            std::vector<ShowCommands::PeerAddress> peers;
            for (const ConfigurationObjects::CorvanePeer& peer : _peers.currentPeering().peers)
                peers.push_back({peer.id, peer.host.address, peer.host.port});
            ShowCommands::writeToStandardOutput(ShowCommands::formatConfiguration(_configuration, peers));
            if (written)
                written();
        },
        0, kSlotNone, true);
}

void Corvane::showRouting(const std::function<void()>& written)
{
    postToMainQueue(
        "showRouting",
        [this, written]()
        {
            _cvMainQ.incrementFunctionCount(kFunctionShow);
            std::vector<ShowCommands::ReflectorLine> reflectors;
            _reflectors.forEach(
                [&reflectors](const std::string& key, int useCount, const void* socket) {
                    reflectors.push_back({key, useCount, socket});
                });
            ShowCommands::writeToStandardOutput(ShowCommands::formatRouting(_streams.registry(), _links, reflectors));
            if (written)
                written();
        },
        0, kSlotNone, true);
}

void Corvane::showConnections(const std::function<void()>& written)
{
    postToMainQueue(
        "showConnections",
        [this, written]()
        {
            _cvMainQ.incrementFunctionCount(kFunctionShow);
            ShowCommands::writeToStandardOutput(ShowCommands::formatConnections(_streams.registry(), _links));
            if (written)
                written();
        },
        0, kSlotNone, true);
}

void Corvane::showQueueFunctionCounts(const std::function<void()>& written)
{
    postToMainQueue(
        "showQueueFunctionCounts",
        [this, written]()
        {
            _cvMainQ.incrementFunctionCount(kFunctionShow);
            _cvMainQ.dumpFunctionCounts();
            if (written)
                written();
        },
        0, kSlotNone, true);
}

void Corvane::devTest(int number, const std::function<void()>& written)
{
    postToMainQueue(
        "devTest",
        [this, number, written]()
        {
            ShowCommands::runDevTest(number, [this]() { _media.closeSocket(); });
            if (written)
                written();
        },
        0, kSlotNone, true);
}

void Corvane::onAssetDiscovered(const char* id, const char* assetJson)
{
    postToMainQueue(
        "onAssetDiscovered",
        [id = textOf(id), assetJson = textOf(assetJson)]()
        {
            CV_LOGD(kTag, "TODO: onAssetDiscovered %s=[%s]", Utils::loggable(id).c_str(),
                    Utils::loggable(withholdAssetSecrets(assetJson)).c_str());
        },
        0, kSlotNone, true);
}

void Corvane::onAssetRediscovered(const char* id, const char* assetJson)
{
    postToMainQueue(
        "onAssetRediscovered",
        [id = textOf(id), assetJson = textOf(assetJson)]()
        {
            CV_LOGD(kTag, "TODO: onAssetRediscovered %s=[%s]", Utils::loggable(id).c_str(),
                    Utils::loggable(withholdAssetSecrets(assetJson)).c_str());
        },
        0, kSlotNone, true);
}

void Corvane::onAssetUndiscovered(const char* id, const char* assetJson)
{
    postToMainQueue(
        "onAssetUndiscovered",
        [id = textOf(id), assetJson = textOf(assetJson)]()
        {
            CV_LOGD(kTag, "TODO: onAssetUndiscovered %s=[%s]", Utils::loggable(id).c_str(),
                    Utils::loggable(withholdAssetSecrets(assetJson)).c_str());
        },
        0, kSlotNone, true);
}

void Corvane::onForwardTrelliswareQueryToActiveDiscoveryManager(const char* radioConfiguration,
                                                                const char* voiceGatewayConfiguration)
{
    postToMainQueue(
        "onForwardTrelliswareQueryToActiveDiscoveryManager",
        [first = textOf(radioConfiguration), second = textOf(voiceGatewayConfiguration)]()
        {
            // Every device on the network can cause this line.
            static LogBudget budget(kTag, "TODO: onForwardTrelliswareQueryToActiveDiscoveryManager lines");
            if (budget.admit(&budget))
                CV_LOGW(kTag, "TODO: onForwardTrelliswareQueryToActiveDiscoveryManager %s %s",
                        Utils::loggable(Redaction::withholdJsonKey(first, "comsec_key")).c_str(),
                        Utils::loggable(Redaction::withholdJsonKey(second, "comsec_key")).c_str());
        },
        0, kSlotNone, true);
}

void Corvane::applyLoadedPeeringConfiguration(const ConfigurationObjects::PeeringConfiguration& peering,
                                              uint64_t generation)
{
    postWhileRunning(
        "applyLoadedPeeringConfiguration",
        [this, peering, generation]()
        {
            _cvMainQ.incrementFunctionCount(kFunctionApplyPeering);
            // Reconciliation upper-cases the ids in the document it keeps.
            ConfigurationObjects::PeeringConfiguration applied = peering;
            _peers.applyPeering(applied, generation);
        },
        0, kSlotNone, true);
}

// ---------------------------------------------------------------------------
// Answered on the caller's thread

ReferencedBuffer* Corvane::allocatePacketBuffer(uint64_t, const uint8_t* data, size_t length)
{
    // Only reflectors deliver datagrams to the server.
    return _reflectors.allocateDatagramBuffer(data, length);
}

BlobPacket* Corvane::allocatePacket(int kind)
{
    if (kind != 1)
        return nullptr;
    return static_cast<BlobPacket*>(_packetPool.allocate());
}

bool Corvane::onPacketReceiverConnected(uint64_t)
{
    CV_LOGD(kTag, "onPacketReceiverConnected");
    return true;
}

bool Corvane::onPacketReceiverConnectFailed(uint64_t)
{
    CV_LOGE(kTag, "onPacketReceiverConnectFailed");
    return true;
}

bool Corvane::onPacketReceiverDisconnected(uint64_t)
{
    CV_LOGD(kTag, "onPacketReceiverDisconnected");
    return true;
}

bool Corvane::onPacketReceived(uint64_t cookie, ReferencedBuffer* buffer)
{
    return _reflectors.onDatagram(cookie, buffer);
}

void Corvane::onGroupDiscovered(const char*, const char*)
{
    // Every device on the network can cause this line.
    static LogBudget budget(kTag, "TODO: onGroupDiscovered lines");
    if (budget.admit(this))
        CV_LOGE(kTag, "TODO: onGroupDiscovered");
}

void Corvane::onGroupRediscovered(const char*, const char*)
{
    // Every device on the network can cause this line.
    static LogBudget budget(kTag, "TODO: onGroupRediscovered lines");
    if (budget.admit(this))
        CV_LOGE(kTag, "TODO: onGroupRediscovered");
}

void Corvane::onGroupUndiscovered(const char*, const char*)
{
    // Every device on the network can cause this line.
    static LogBudget budget(kTag, "TODO: onGroupUndiscovered lines");
    if (budget.admit(this))
        CV_LOGE(kTag, "TODO: onGroupUndiscovered");
}

void Corvane::onForwardPelorinQueryToActiveDiscoveryManager(const char*)
{
    // Every device on the network can cause this line.
    static LogBudget budget(kTag, "TODO: onForwardPelorinQueryToActiveDiscoveryManager lines");
    if (budget.admit(this))
        CV_LOGF(kTag, "TODO: onForwardPelorinQueryToActiveDiscoveryManager");
}

// ---------------------------------------------------------------------------
// Timer, housekeeping and accepted sockets

void Corvane::timerCallback()
{
    if (!_running.load())
        return;
    // A refused tick means the executor is stopping: nothing to report.
    postToMainQueue(
        "timerCallback",
        [this]()
        {
            _cvMainQ.incrementFunctionCount(kFunctionTimerTick);
            performHousekeeping();
        },
        0, kSlotNone, false);
}

void Corvane::performHousekeeping()
{
    postWhileRunning(
        "performHousekeeping",
        [this]()
        {
            _cvMainQ.incrementFunctionCount(kFunctionHousekeeping);
            const uint64_t nowMs = static_cast<uint64_t>(Utils::steadyNowMs());
            // The order of docs/server-requests.md: the status report is
            // built before the due marks, the mark is taken by the link graph
            // and route map of the same pass, and the statistics come last.
            _housekeeping.warnAboutCpu();
            _peers.scheduleRoundtripRequests(nowMs);
            _peers.connectOutboundPeersWhenDue(nowMs);
            _reports.produceStatusReportIfNeeded(nowMs);
            _housekeeping.markReportsDue(nowMs);
            _reports.produceLinkGraphIfNeeded(nowMs);
            _reports.produceRouteMapIfNeeded(nowMs);
            _discovery.tick();
            _advertising.tick();
            _housekeeping.tickPoolAndLinks();
            _media.tick();
            _housekeeping.showStatsIfAsked();
        },
        0, kSlotHouseKeeping, true);
}

void Corvane::processIncomingConnection(int socket)
{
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
        [this, owned = OwnedSocket(socket)]() mutable
        {
            _cvMainQ.incrementFunctionCount(kFunctionLinksStreamsPeers);
            _clientLinks.acceptConnection(owned.take(), 0, nullptr);
        },
        0, kSlotConnections, false);
}
