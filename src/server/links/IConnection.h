#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>

#include <openssl/ssl.h>

#include "server/links/IConnectionOwner.h"
#include "server/links/IReferencedBufferQueue.h"
#include "shared/ReferenceCountedObject.h"

struct event_base;

namespace ConfigurationObjects
{
class CertificateDescriptor;
}

enum ConnectionType : int
{
    ctClient = 1,       // every accepted link starts as a client
    ctPeerOutbound = 2, // a peer link this server dialled
    ctPeerInbound = 3,  // an accepted link whose peer hello was accepted
};

// What carries a link's frames.
enum TransportProtocol : int
{
    tpTcpTls = 0,
    tpWebSocket = 1,
    tpQuic = 2,
};

// What log lines about a link add after its id to say what carries it:
// " via websocket" for the websocket transport, nothing for the others.
inline const char* transportLogSuffix(int protocol)
{
    return protocol == tpWebSocket ? " via websocket" : "";
}

// One client or peer link as the server sees it. Reference counted: the
// server's link table holds one reference, and a task that reaches a link
// from another thread holds one while it uses it.
class IConnection : public IReferencedBufferQueue, public virtual ReferenceCountedObject
{
  public:
    ~IConnection() override = default;

    virtual bool start() = 0;
    virtual void stop() = 0;
    // Shuts the socket down in both directions so that the transport's own
    // event path ends the link; closing stays with the transport.
    virtual void shutdownSocket() = 0;
    // On "cvMainQ": the output check that queueing runs, for a link nothing
    // more is queued to (a receiver that stopped reading once traffic ended).
    virtual void checkOutputLimit() = 0;
    // Any thread: whether a warning the far end can cause at will is logged
    // (see WarningBudget); false once the link used up its budget.
    virtual bool admitFarEndWarning() = 0;
    virtual uint64_t getId() = 0;
    virtual ConnectionType getType() = 0;
    virtual void setType(ConnectionType type) = 0;
    virtual bool isLinkUp() = 0;
    virtual void setLinkUp(bool up) = 0;
    virtual bool isClient() = 0;
    virtual bool isPeer() = 0;
    virtual bool isNonLeafPeerInDomain(DomainId domain) = 0;

    virtual void addClientToken(uint16_t token) = 0;
    virtual void removeClientToken(uint16_t token) = 0;
    virtual uint16_t getFirstClientToken() = 0;
    virtual void addPeerToken(const std::string& key) = 0;
    virtual void removePeerToken(const std::string& key) = 0;
    virtual bool getFirstPeerToken(std::string& key) = 0;
    virtual void addSubscribedToPeerKey(const std::string& key) = 0;
    virtual void removeSubscribedToPeerKey(const std::string& key) = 0;
    virtual bool isSubscribedToPeerKey(const std::string& key) = 0;
    virtual void clearSubscribedToPeerKeys() = 0;

    virtual void setFarEndId(const std::string& id) = 0;
    virtual std::string getFarEndId() = 0;
    virtual void setFarEndName(const std::string& name) = 0;
    virtual std::string getFarEndName() = 0;
    virtual void setRemoteHost(const std::string& host) = 0;
    virtual std::string getRemoteHost() = 0;
    virtual void setRemotePort(int port) = 0;
    virtual int getRemotePort() = 0;
    virtual void setWebSocketPath(const std::string& path) = 0;
    virtual std::string getWebSocketPath() = 0;
    virtual void setSni(const char* sni) = 0;
    virtual std::string getSni() = 0;
    virtual DomainId getFarEndDomain() = 0;
    virtual std::string getFarEndDomainName() = 0;
    virtual bool isMeshLeaf() = 0;
    virtual void setForceIsMeshLeaf(bool force) = 0;
    virtual size_t getKeyingMaterialLength() = 0;
    virtual const uint8_t* getKeyingMaterial() = 0;
    // For transports that run their own TLS (websocket, QUIC): the material
    // exported when the session was established; at most the link's length
    // is kept, the rest zero.
    virtual void setKeyingMaterial(const uint8_t* material, size_t length) = 0;
    // For transports that queue a link's frames themselves (websocket): bytes
    // handed over minus bytes written, so the link's output limit applies.
    virtual void addTransportPendingBytes(int64_t delta) = 0;
    virtual SSL_CTX* getSslContext() = 0;
    virtual void setAllowsTraffic(bool allows) = 0;
    virtual bool allowsTraffic() = 0;
    virtual std::string getAddress() = 0;
    // A copy of the description of the certificate the far end presented on
    // its TLS session; false when it presented none (or the link is not up).
    virtual bool getFarEndCertificate(ConfigurationObjects::CertificateDescriptor& description) = 0;
    virtual bool isAllowedByFarEndGroupRestrictions(const char* key) = 0;

    virtual bool isUdpStreamingAccepted() = 0;
    virtual bool supportsUdpStreaming() = 0;
    virtual void resetUdpStreaming() = 0;
    // Leaves UDP media until the far end accepts it again: clears its
    // acceptance, address and accepted time, keeps capability, offers and
    // counters.
    virtual void suspendUdpStreaming() = 0;
    virtual uint32_t getUdpRxCounter() = 0;
    virtual uint32_t getUdpTxCounter() = 0;
    virtual uint64_t getUdpAcceptedTime() = 0;

    virtual bool isPeerAuthRequired() = 0;
    virtual size_t getAuthChallengeLength() = 0;
    virtual const uint8_t* getAuthChallenge() = 0;
    virtual void setVerifyPeerCertificates(bool verify) = 0;
    virtual void setConnectionTimeoutSecs(int seconds) = 0;
    virtual void setOutboundLeafPolicy(int policy) = 0;
    virtual int getOutboundLeafPolicy() = 0;
    virtual event_base* getEventBase() = 0;
    virtual void setEventBase(event_base* base) = 0;
    virtual IConnectionOwner* getServer() = 0;
    virtual int getTransportProtocol() = 0;
    virtual void setTransportProtocol(int protocol) = 0;
    virtual void setDialInProgress(bool inProgress) = 0;
    virtual bool isDialInProgress() = 0;
    virtual void setRedialStepMs(uint64_t ms) = 0;
    virtual uint64_t getRedialStepMs() = 0;
    virtual void setNextDialTime(uint64_t ms) = 0;
    virtual uint64_t getNextDialTime() = 0;
    virtual bool supportsApi() = 0;
    virtual bool supportsPeerRt() = 0;
    virtual bool supportsInterDomainRouting() = 0;
    virtual bool supportsTokenBlocking() = 0;
    virtual bool supportsNoMessageSigning() = 0;
    // Records a round trip this server sends on the link, before it is sent:
    // the link takes only answers to round trips it recorded.
    virtual void noteRoundtripSent(uint64_t clientTs) = 0;
    virtual uint32_t getRtMs() = 0;
    virtual uint32_t getRtRating() = 0;
    virtual float getProcMs() = 0;
    virtual std::set<std::string> getCapabilities() = 0;
    virtual void setIsWebSocket(bool webSocket) = 0;
    virtual bool isWebSocket() = 0;
    virtual void setUseTlsForWebSocket(bool useTls) = 0;
    virtual bool getUseTlsForWebSocket() = 0;
    virtual void setAcceptedWebSocket(bool accepted) = 0;
    virtual bool isAcceptedWebSocket() = 0;
    virtual void addBlockedToken(uint16_t token) = 0;
    virtual void removeBlockedToken(uint16_t token) = 0;
    virtual bool isTokenBlocked(uint16_t token) = 0;
    virtual void clearBlockedTokens() = 0;
    virtual std::set<uint16_t> getClientTokens() = 0;
    virtual std::set<std::string> getPeerTokens() = 0;
    virtual std::set<std::string> getSubscribedToPeerKeys() = 0;
    virtual std::set<uint16_t> getBlockedTokens() = 0;
    virtual std::string getDisplayName() = 0;
    virtual bool echoesOwnMessages() = 0;
    virtual int getSocketFamily() = 0;
    // The frame parser; every transport feeds the bytes it receives here.
    // While as many of the link's requests wait as may, the parser holds
    // back what follows: the transport stops receiving while
    // isHoldingFrames(), and calls resumeHeldFrames, on the thread that
    // feeds, once the link asks it to (the websocket transport's resume
    // request, QuicSession::resumeReceiving). False from either ends the link.
    virtual bool feedReceivedBytes(const void* bytes, size_t count) = 0;
    virtual bool resumeHeldFrames() = 0;
    virtual bool isHoldingFrames() = 0;
    virtual void close() = 0;
    virtual void setUdpRxCounter(uint32_t counter) = 0;
    virtual void setUdpAddress(const sockaddr_storage& address) = 0;
    virtual void setUdpAcceptedTime(uint64_t ms) = 0;
    virtual void setUdpTxCounter(uint32_t counter) = 0;
    virtual void setAuthChallenge(const uint8_t* bytes, size_t count) = 0;
    // Stops the link, then drops the caller's reference.
    virtual void stopAndRelease() = 0;
    virtual bool hasUdpAddress() = 0;
    virtual size_t getUdpAddressLength() = 0;
    virtual sockaddr_storage getUdpAddress() = 0;
    virtual uint64_t getLastUdpOkRoundtripTime() = 0;
    virtual void setUdpFanOut(bool udp) = 0;
    // Sends a copy of a stream frame carrying the peer's token for the stream.
    virtual void sendMediaPacket(ReferencedBuffer* frame, uint16_t peerToken) = 0;
};
