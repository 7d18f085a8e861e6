// Entry points of the server: threads that learn of an event copy it into a
// task for "cvMainQ" and never touch relay state themselves.

#include <algorithm>
#include <cctype>
#include <memory>

#include <nlohmann/json.hpp>

#include "server/CorvanePosting.h"
#include "server/InboundMessage.h"
#include "server/OutboundMessage.h"
#include "shared/ILogger.h"
#include "shared/ReferencedBuffer.h"
#include "shared/Utils.h"

namespace
{

constexpr const char* kTag = "Corvane";
// The stand-in for a withheld secret in a logged document.
constexpr const char* kWithheld = "";

using FrameRef = RefPtr<ReferencedBuffer>;
using MessagePtr = std::unique_ptr<ProtocolUtils::InboundMessage>;

std::string toUpper(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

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

void Corvane::countReceivedMessage(uint64_t bytes)
{
    _statistics.messagesReceived.fetch_add(1, std::memory_order_relaxed);
    _statistics.bytesReceived.fetch_add(bytes, std::memory_order_relaxed);
}

const ConfigurationObjects::TcpNetworkTxOptions& Corvane::getTcpTxOptions()
{
    return _configuration.tcpTxOptions;
}

evdns_base* Corvane::getDnsBase(event_base*)
{
    return _dnsBase;
}

int Corvane::getStreamIdPrivacyType()
{
    return _configuration.streamIdPrivacyType;
}

void Corvane::updateUdpFanOut(IConnection*)
{
    // UDP media: chooses between UDP and TCP fan-out for the link.
}

// ---------------------------------------------------------------------------
// Link events

void Corvane::onOutboundPeerConnectionEstablished(uint64_t id)
{
    postToMainQueue(
        "onOutboundPeerConnectionEstablished",
        [this, id]()
        {
            _cvMainQ.incrementFunctionCount(kFunctionLinksStreamsPeers);
            handleOutboundPeerEstablished(id);
        },
        0, kSlotConnections, true);
}

void Corvane::onOutboundPeerConnectionLost(uint64_t id)
{
    postToMainQueue(
        "onOutboundPeerConnectionLost",
        [this, id]()
        {
            _cvMainQ.incrementFunctionCount(kFunctionLinksStreamsPeers);
            handleOutboundPeerLost(id);
            // Whatever kind a link is, a lost one leaves the table and gives
            // back its place and its tokens.
            handleConnectionClosed(id);
            dropClosedLink(id);
        },
        0, kSlotConnections, true);
}

void Corvane::onInboundPeerConnectionEstablished(uint64_t id)
{
    postToMainQueue(
        "onInboundPeerConnectionEstablished",
        [this, id]()
        {
            _cvMainQ.incrementFunctionCount(kFunctionLinksStreamsPeers);
            handleInboundPeerEstablished(id);
        },
        0, kSlotConnections, true);
}

void Corvane::onInboundPeerConnectionLost(uint64_t id)
{
    postToMainQueue(
        "onInboundPeerConnectionLost",
        [this, id]()
        {
            _cvMainQ.incrementFunctionCount(kFunctionLinksStreamsPeers);
            handleInboundPeerLost(id);
            handleConnectionClosed(id);
            dropClosedLink(id);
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
            handleConnectionClosed(id);
            dropClosedLink(id);
        },
        0, kSlotConnections, true);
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
            fanOutStreamMessage(source, id, held.get(), fromPeer, fromMeshLeaf, farEndDomain);
        },
        TaskExecutor::kBounded, kSlotStreamPackets, false);
    return true;
}

void Corvane::onRequestSendToWebSocket(uint64_t id, ReferencedBuffer* frame)
{
    postToMainQueue(
        "onRequestSendToWebSocket", [this, id, held = FrameRef(frame)]() { sendToWebSocket(id, held.get()); }, 0,
        kSlotNone, true);
}

// ---------------------------------------------------------------------------
// Requests of the links' handlers

bool Corvane::onRegisterStream(uint64_t id, uint32_t requestValue, const RegisterStreamRequest& request)
{
    return postToMainQueue(
        "onRegisterStream",
        [this, id, requestValue, request]()
        {
            _cvMainQ.incrementFunctionCount(kFunctionLinksStreamsPeers);
            registerStream(id, requestValue, request);
        },
        TaskExecutor::kLowPriority, kSlotStreams, true);
}

bool Corvane::onUnregisterStream(uint64_t id, uint32_t requestValue, uint16_t serverToken)
{
    // The same queue as registrations: an unregistration must never overtake
    // the registration it undoes.
    return postToMainQueue(
        "onUnregisterStream",
        [this, id, requestValue, serverToken]()
        {
            _cvMainQ.incrementFunctionCount(kFunctionLinksStreamsPeers);
            unregisterStream(id, requestValue, serverToken);
        },
        TaskExecutor::kLowPriority, kSlotStreams, true);
}

bool Corvane::onRoundtrip(uint64_t id, uint32_t requestValue, uint64_t clientTs, uint64_t receivedNs)
{
    return postToMainQueue(
        "onRoundtrip",
        [this, id, requestValue, clientTs, receivedNs]()
        {
            _cvMainQ.incrementFunctionCount(kFunctionRoundtrip);
            answerRoundtrip(id, requestValue, clientTs, receivedNs);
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
            recordRoundtripResponse(id, rtMs, rating);
        },
        TaskExecutor::kLowPriority, kSlotRoundtrips, true);
}

void Corvane::onPeerHello(uint64_t id, uint32_t requestValue, const std::string& farEndId, const std::string& name,
                          const std::string& domainName, DomainId domain)
{
    postToMainQueue(
        "onPeerHello",
        [this, id, requestValue, upperId = toUpper(farEndId), name, domainName, domain]()
        {
            _cvMainQ.incrementFunctionCount(kFunctionLinksStreamsPeers);
            handlePeerHello(id, requestValue, upperId, name, domainName, domain);
        },
        0, kSlotConnections, false);
}

void Corvane::onPeerHelloResponse(uint64_t id, uint32_t requestValue, const std::string& farEndId,
                                  const std::string& name, const std::string& domainName, DomainId domain)
{
    postToMainQueue(
        "onPeerHelloResponse",
        [this, id, requestValue, upperId = toUpper(farEndId), name, domainName, domain]()
        {
            _cvMainQ.incrementFunctionCount(kFunctionLinksStreamsPeers);
            handlePeerHelloResponse(id, requestValue, upperId, name, domainName, domain);
        },
        0, kSlotConnections, true);
}

void Corvane::onPeerSubscriptionRequest(uint64_t id, ProtocolUtils::InboundMessage* message)
{
    postToMainQueue(
        "onPeerSubscriptionRequest",
        [this, id, owned = MessagePtr(message)]()
        {
            _cvMainQ.incrementFunctionCount(kFunctionLinksStreamsPeers);
            handlePeerSubscription(id, *owned);
        },
        0, kSlotStreams, true);
}

void Corvane::onPeerUnsubscriptionRequest(uint64_t id, ProtocolUtils::InboundMessage* message)
{
    postToMainQueue(
        "onPeerUnsubscriptionRequest",
        [this, id, owned = MessagePtr(message)]()
        {
            _cvMainQ.incrementFunctionCount(kFunctionLinksStreamsPeers);
            handlePeerUnsubscription(id, *owned);
        },
        0, kSlotStreams, true);
}

void Corvane::onPeerBlockStreamsRequest(uint64_t id, ProtocolUtils::InboundMessage* message)
{
    postToMainQueue(
        "onPeerBlockStreamsRequest",
        [this, id, owned = MessagePtr(message)]()
        {
            _cvMainQ.incrementFunctionCount(kFunctionLinksStreamsPeers);
            handlePeerBlockStreams(id, *owned);
        },
        0, kSlotStreams, true);
}

void Corvane::onPeerUnblockStreamsRequest(uint64_t id, ProtocolUtils::InboundMessage* message)
{
    postToMainQueue(
        "onPeerUnblockStreamsRequest",
        [this, id, owned = MessagePtr(message)]()
        {
            _cvMainQ.incrementFunctionCount(kFunctionLinksStreamsPeers);
            handlePeerUnblockStreams(id, *owned);
        },
        0, kSlotStreams, true);
}

void Corvane::sendServerMediaStreamingInfo(uint64_t id)
{
    if (!_udpStreamingEnabled.load())
        return;
    postToMainQueue(
        "sendServerMediaStreamingInfo",
        [this, id]()
        {
            _cvMainQ.incrementFunctionCount(kFunctionLinksStreamsPeers);
            sendMediaStreamingInfoTo(id);
        },
        0, kSlotConnections, true);
}

bool Corvane::onPeerLoopDetectionCheck(uint64_t id, ProtocolUtils::InboundMessage* message)
{
    MessagePtr owned(message);
    if (_configuration.disableLoopDetection)
        return true;
    postToMainQueue(
        "onPeerLoopDetectionCheck",
        [this, id, owned = std::move(owned)]()
        {
            _cvMainQ.incrementFunctionCount(kFunctionLoopDetectionCheck);
            checkForLoop(id, *owned);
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
            dropLoopedLink(id);
        },
        TaskExecutor::kFront, kSlotConnections, true);
}

// ---------------------------------------------------------------------------
// Console and discovery

void Corvane::showStats()
{
    postToMainQueue(
        "showStats",
        [this]()
        {
            _cvMainQ.incrementFunctionCount(kFunctionShow);
            writeShowOutput("stats");
        },
        0, kSlotNone, true);
}

void Corvane::showConfiguration()
{
    postToMainQueue(
        "showConfiguration",
        [this]()
        {
            _cvMainQ.incrementFunctionCount(kFunctionShow);
            writeShowOutput("configuration");
        },
        0, kSlotNone, true);
}

void Corvane::showRouting()
{
    postToMainQueue(
        "showRouting",
        [this]()
        {
            _cvMainQ.incrementFunctionCount(kFunctionShow);
            writeShowOutput("routing");
        },
        0, kSlotNone, true);
}

void Corvane::showConnections()
{
    postToMainQueue(
        "showConnections",
        [this]()
        {
            _cvMainQ.incrementFunctionCount(kFunctionShow);
            writeShowOutput("connections");
        },
        0, kSlotNone, true);
}

void Corvane::showQueueFunctionCounts()
{
    postToMainQueue(
        "showQueueFunctionCounts",
        [this]()
        {
            _cvMainQ.incrementFunctionCount(kFunctionShow);
            writeShowOutput("queueFunctionCounts");
        },
        0, kSlotNone, true);
}

void Corvane::devTest(int number)
{
    postToMainQueue(
        "devTest", [this, number]() { runDevTest(number); }, 0, kSlotNone, true);
}

void Corvane::onAssetDiscovered(const std::string& id, const std::string& assetJson)
{
    postToMainQueue(
        "onAssetDiscovered",
        [id, assetJson]()
        {
            CV_LOGD(kTag, "TODO: onAssetDiscovered %s=[%s]", id.c_str(),
                    Redaction::withholdJsonKey(assetJson, "cryptoPassword").c_str());
        },
        0, kSlotNone, true);
}

void Corvane::onAssetRediscovered(const std::string& id, const std::string& assetJson)
{
    postToMainQueue(
        "onAssetRediscovered",
        [id, assetJson]()
        {
            CV_LOGD(kTag, "TODO: onAssetRediscovered %s=[%s]", id.c_str(),
                    Redaction::withholdJsonKey(assetJson, "cryptoPassword").c_str());
        },
        0, kSlotNone, true);
}

void Corvane::onAssetUndiscovered(const std::string& id, const std::string& assetJson)
{
    postToMainQueue(
        "onAssetUndiscovered",
        [id, assetJson]()
        {
            CV_LOGD(kTag, "TODO: onAssetUndiscovered %s=[%s]", id.c_str(),
                    Redaction::withholdJsonKey(assetJson, "cryptoPassword").c_str());
        },
        0, kSlotNone, true);
}

void Corvane::onForwardTrelliswareQueryToActiveDiscoveryManager(const std::string& first, const std::string& second)
{
    postToMainQueue(
        "onForwardTrelliswareQueryToActiveDiscoveryManager",
        [first, second]()
        {
            CV_LOGW(kTag, "TODO: onForwardTrelliswareQueryToActiveDiscoveryManager %s %s",
                    Redaction::withholdJsonKey(first, "comsec_key").c_str(),
                    Redaction::withholdJsonKey(second, "comsec_key").c_str());
        },
        0, kSlotNone, true);
}

void Corvane::applyLoadedPeeringConfiguration(const ConfigurationObjects::PeeringConfiguration& peering)
{
    postToMainQueue(
        "applyLoadedPeeringConfiguration",
        [this, peering]()
        {
            _cvMainQ.incrementFunctionCount(kFunctionApplyPeering);
            applyPeeringConfiguration(peering);
        },
        0, kSlotNone, true);
}

// ---------------------------------------------------------------------------
// Answered on the caller's thread

ReferencedBuffer* Corvane::allocatePacketBuffer(void*, const void* data, size_t length)
{
    return _datagramPool.allocate(data, length);
}

BlobPacket* Corvane::allocatePacket(int kind)
{
    if (kind != 1)
        return nullptr;
    return static_cast<BlobPacket*>(_packetPool.allocate());
}

bool Corvane::onPacketReceiverConnected(void*)
{
    CV_LOGD(kTag, "onPacketReceiverConnected");
    return true;
}

bool Corvane::onPacketReceiverConnectFailed(void*)
{
    CV_LOGE(kTag, "onPacketReceiverConnectFailed");
    return true;
}

bool Corvane::onPacketReceiverDisconnected(void*)
{
    CV_LOGD(kTag, "onPacketReceiverDisconnected");
    return true;
}

void Corvane::onGroupDiscovered(const std::string&, const std::string&)
{
    CV_LOGE(kTag, "TODO: onGroupDiscovered");
}

void Corvane::onGroupRediscovered(const std::string&, const std::string&)
{
    CV_LOGE(kTag, "TODO: onGroupRediscovered");
}

void Corvane::onGroupUndiscovered(const std::string&, const std::string&)
{
    CV_LOGE(kTag, "TODO: onGroupUndiscovered");
}

void Corvane::onForwardPelorinQueryToActiveDiscoveryManager(const std::string&)
{
    CV_LOGF(kTag, "TODO: onForwardPelorinQueryToActiveDiscoveryManager");
}

// ---------------------------------------------------------------------------
// Work of later subsystems, run on "cvMainQ"

void Corvane::handleOutboundPeerEstablished(uint64_t)
{
    // Peer trackers: sends the peer hello on the new outbound link.
}

void Corvane::handleOutboundPeerLost(uint64_t)
{
    // Peer trackers: drops the outbound link and schedules the redial.
}

void Corvane::handleInboundPeerEstablished(uint64_t)
{
    // Peer trackers: nothing is due before the peer hello.
}

void Corvane::handleInboundPeerLost(uint64_t)
{
    // Peer trackers: drops the link's streams and subscriptions.
}

void Corvane::sendToWebSocket(uint64_t, ReferencedBuffer*)
{
    // Websocket transport: writes the frame to the link's session.
}

void Corvane::answerRoundtrip(uint64_t id, uint32_t requestValue, uint64_t clientTs, uint64_t receivedNs)
{
    auto found = _linkTable.find(id);
    if (found == _linkTable.end())
        return;
    RefPtr<IConnection> link = found->second;
    CV_LOGD(kTag, "onRoundtrip(%lu, peer=%s, clientTs=%lu)", static_cast<unsigned long>(id),
            link->getFarEndId().c_str(), static_cast<unsigned long>(clientTs));

    ProtocolUtils::OutboundMessage reply(_bufferPool.get(), MessageType::roundtrip_Response, link.get());
    reply.setJson(ProtocolUtils::Keys::clientTs, clientTs);
    reply.setJson(ProtocolUtils::Keys::serverIoRxTsNs, receivedNs);
    reply.setJson(ProtocolUtils::Keys::serverIoTxTsNs, static_cast<uint64_t>(Utils::steadyNowNs()));
    const size_t sent = reply.sendWithToken(requestValue);
    if (sent > 0)
    {
        ++_statistics.messagesSent;
        _statistics.bytesSent += sent;
    }
}

void Corvane::recordRoundtripResponse(uint64_t, uint32_t, uint32_t)
{
    // Round-trip timing: records the peer link's figures.
}

void Corvane::handlePeerHello(uint64_t, uint32_t, const std::string&, const std::string&, const std::string&, DomainId)
{
    // Peer trackers: admits the inbound peer and answers its hello.
}

void Corvane::handlePeerHelloResponse(uint64_t, uint32_t, const std::string&, const std::string&, const std::string&,
                                      DomainId)
{
    // Peer trackers: marks the outbound peer linked.
}

void Corvane::handlePeerSubscription(uint64_t, const ProtocolUtils::InboundMessage&)
{
    // Peer subscriptions: subscribes the peer to the named streams.
}

void Corvane::handlePeerUnsubscription(uint64_t, const ProtocolUtils::InboundMessage&)
{
    // Peer subscriptions: unsubscribes the peer.
}

void Corvane::handlePeerBlockStreams(uint64_t, const ProtocolUtils::InboundMessage&)
{
    // Blocking: blocks the named tokens towards the peer.
}

void Corvane::handlePeerUnblockStreams(uint64_t, const ProtocolUtils::InboundMessage&)
{
    // Blocking: unblocks the named tokens.
}

void Corvane::sendMediaStreamingInfoTo(uint64_t)
{
    // UDP media: sends serverMediaStreamingInfo on the link.
}

void Corvane::checkForLoop(uint64_t, const ProtocolUtils::InboundMessage&)
{
    // Loop detection: checks and passes on the path of the check.
}

void Corvane::dropLoopedLink(uint64_t)
{
    // Loop detection: drops the link that closed a loop.
}

void Corvane::applyPeeringConfiguration(const ConfigurationObjects::PeeringConfiguration&)
{
    // Peer trackers: reconciles the trackers with the loaded peer list.
}

void Corvane::writeShowOutput(const char*)
{
    // Console: writes the named show output.
}

void Corvane::runDevTest(int)
{
    // Console: the developer test of the given number.
}
