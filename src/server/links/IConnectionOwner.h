#pragma once

#include <cstdint>
#include <string>

#include "server/links/RequestGauge.h"

class BufferPool;
class IConnection;
class LinkOutbox;
class ReferencedBuffer;
struct evdns_base;
struct x509_st;
typedef struct x509_st X509;
struct event_base;

namespace ConfigurationObjects
{
class TcpNetworkTxOptions;
}

namespace ProtocolUtils
{
class InboundMessage;
}

// Numeric id of a domain name in the server's domain table.
typedef uint32_t DomainId;

// Where a stream message handed to the server came from.
enum class ForwardingSource : int
{
    link = 0,
    reflector = 1,
};

// The fields of a registerStream request, copied for the server's task
// (a missing text is empty).
struct RegisterStreamRequest
{
    std::string leafId;
    std::string missionId;
    std::string streamId;
    uint16_t clientToken = 0;
    std::string deviceId;
    std::string nodeId;
    uint32_t securityLevel = 0;
    bool forwardToUnicastMesh = false;
    std::string multicastReflectRxAddress;
    // As sent; a value beyond 65535 is -1, never wrapped onto another port.
    int32_t multicastReflectRxPort = 0;
    std::string multicastReflectTxAddress;
    int32_t multicastReflectTxPort = 0;
};

// What a link needs of the server that owns it. The entry points run on the
// link's thread (an i/o event loop) and only post work to the server's own
// executor; a buffer or message handed to one belongs to it from the call on.
class QuicTlsSettings;

class IConnectionOwner
{
  public:
    virtual ~IConnectionOwner() = default;

    // Services read on the link's thread.
    virtual BufferPool* getBufferPool() = 0;
    virtual void countReceivedMessage(uint64_t bytes) = 0;
    virtual const ConfigurationObjects::TcpNetworkTxOptions& getTcpTxOptions() = 0;
    // Resolver for outbound host names on base; null resolves synchronously.
    virtual evdns_base* getDnsBase(event_base* base) = 0;
    // The outbox through which other threads hand frames to the links of
    // base; null when there is none (links then write from the caller's
    // thread).
    virtual LinkOutbox* getLinkOutbox(event_base*) { return nullptr; }
    virtual int getStreamIdPrivacyType() = 0;
    // The TLS settings of outbound QUIC links made without settings of
    // their own; null when there are none.
    virtual const QuicTlsSettings* getQuicClientSettings() { return nullptr; }
    // Identity and policy the request handlers consult. The defaults suit an
    // owner without domains or UDP media: no own id, every domain id 0.
    virtual std::string getServerId() { return std::string(); }
    virtual DomainId getOwnDomain() { return 0; }
    virtual DomainId internDomain(const std::string&) { return 0; }
    virtual bool isFarEndDomainAllowed(const std::string&) { return true; }
    // The UDP media crypto type of this server run (1 to 4); 0 when none.
    virtual int getUdpCryptoType() { return 0; }
    // The whole far-end certificate check of the server's TLS links; an owner
    // that cannot check trusts nothing.
    virtual bool verifyFarEndCertificate(X509*) { return false; }
    // Asks the server to re-evaluate how streams reach the link.
    virtual void updateUdpFanOut(IConnection* link) = 0;

    // Link events, each with the link's id.
    virtual void onOutboundPeerConnectionEstablished(uint64_t id) = 0;
    virtual void onOutboundPeerConnectionLost(uint64_t id) = 0;
    virtual void onInboundPeerConnectionEstablished(uint64_t id) = 0;
    virtual void onInboundPeerConnectionLost(uint64_t id) = 0;
    virtual void onConnectionClosed(uint64_t id) = 0;
    // The link's TLS handshake completed: it counts as up from now on.
    virtual void onConnectionUp(uint64_t /*id*/) {}

    // Stream messages; the frame's reference passes to the server, which
    // answers true even when it drops the frame.
    virtual bool onForwardStreamMessage(ForwardingSource source, uint64_t id, ReferencedBuffer* frame, bool fromPeer,
                                        bool fromMeshLeaf, DomainId farEndDomain) = 0;
    // Frames of links driven by the websocket transport; takes a reference of its own.
    virtual void onRequestSendToWebSocket(uint64_t id, ReferencedBuffer* frame) = 0;
    // A websocket link stopped: its transport ends the connection.
    virtual void onRequestCloseWebSocket(uint64_t) {}
    // Any thread: the link held frames back and may go on (WebSockets::resume).
    virtual void onRequestResumeWebSocket(uint64_t) {}
    // An outbound websocket link starts: false when it cannot be dialled.
    virtual bool onRequestConnectWebSocket(IConnection*, bool) { return false; }

    // Requests of the link's handlers. A message handed over belongs to the
    // server, which deletes it.
    // The ticket counts the request against the link until the task that
    // answers it is done (see RequestGauge): the task holds it.
    virtual bool onRegisterStream(uint64_t id, uint32_t requestValue, const RegisterStreamRequest& request,
                                  RequestTicket ticket) = 0;
    virtual bool onUnregisterStream(uint64_t id, uint32_t requestValue, uint16_t serverToken, RequestTicket ticket) = 0;
    virtual bool onRoundtrip(uint64_t id, uint32_t requestValue, uint64_t clientTs, uint64_t receivedNs,
                             RequestTicket ticket) = 0;
    virtual bool onRoundtripResponse(uint64_t id, uint32_t rtMs, uint32_t rating) = 0;
    virtual void onPeerHello(uint64_t id, uint32_t requestValue, const std::string& farEndId, const std::string& name,
                             const std::string& domainName, DomainId domain) = 0;
    virtual void onPeerHelloResponse(uint64_t id, uint32_t requestValue, const std::string& farEndId,
                                     const std::string& name, const std::string& domainName, DomainId domain) = 0;
    virtual void onPeerSubscriptionRequest(uint64_t id, ProtocolUtils::InboundMessage* message) = 0;
    virtual void onPeerUnsubscriptionRequest(uint64_t id, ProtocolUtils::InboundMessage* message) = 0;
    virtual void onPeerBlockStreamsRequest(uint64_t id, ProtocolUtils::InboundMessage* message) = 0;
    virtual void onPeerUnblockStreamsRequest(uint64_t id, ProtocolUtils::InboundMessage* message) = 0;
    virtual void sendServerMediaStreamingInfo(uint64_t id) = 0;
    virtual bool onPeerLoopDetectionCheck(uint64_t id, ProtocolUtils::InboundMessage* message) = 0;
    virtual bool onApiMessage(uint64_t id, ProtocolUtils::InboundMessage* message) = 0;
};
