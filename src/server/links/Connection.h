#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <nlohmann/json_fwd.hpp>
#include <openssl/ssl.h>

#include "config/CertificateDescriptor.h"
#include "server/links/IConnection.h"
#include "server/links/RequestGauge.h"
#include "server/quic/QuicSession.h"
#include "server/websocket/WebSocketFrames.h"
#include "server/wire/FrameParser.h"
#include "shared/LogBudget.h"

class AsyncAddressResolver;
class LinkOutbox;
struct bufferevent;
struct evbuffer;
struct evbuffer_cb_info;
struct evbuffer_cb_entry;
struct event;
struct event_base;

// Bytes a link may have waiting in its output before stream messages to it
// are dropped: about 20000 typical stream messages, far more than a reader
// that keeps up ever has queued, small enough that a stalled reader cannot
// grow the process without bound.
constexpr size_t kLinkOutputLimitBytes = 4 * 1024 * 1024;
// How long a link may stay over its output limit before it is closed.
constexpr int64_t kLinkOverLimitCloseMs = 10000;
// An accepted link that has not finished its TLS handshake and sent one
// whole frame within this time of its accept is closed, however its bytes
// trickle in: a connect that never handshakes, or drips, would otherwise
// hold its descriptor, memory and client slot for good.
constexpr int kFirstFrameTimeoutSecs = 10;
// After its first frame, an accepted link's frame (a raw websocket's
// message) must be whole within this time of its first byte, or the link is
// closed. The largest frame takes that long only below about 3 KB/s.
constexpr int kFrameTimeoutSecs = 10;
// Control messages still go out over the limit, but a far end that keeps
// asking for replies it does not read is closed once its output reaches this
// many times the limit, and nothing more is queued for it.
constexpr size_t kLinkOutputHardLimitFactor = 2;
// Length of the keying material exported from an established TLS session.
constexpr size_t kKeyingMaterialLength = 32;
// Read size of the TLS bufferevent callback.
constexpr size_t kLinkReadChunkBytes = 8192;

// One client or peer link over TLS on TCP (a libevent OpenSSL bufferevent).
//
// Threads: the transport callbacks, reads, frame parsing and the request
// handlers run on the i/o event loop of the link's event base; start and stop
// run on the server's executor ("cvMainQ"), except the connect of an outbound
// dial whose host name needed a lookup, which the loop makes once the lookup
// answers (ConnectionResolve.cpp). The send path (enqueue) runs on any
// thread; a TLS link's output is written on its loop's thread only: a frame
// sent from another thread travels through the loop's LinkOutbox. _setsLock
// guards the token sets, the far end's id, name, domain name and capability
// names, the address, the far end's certificate description and the pending
// round trips. The flags and figures a handler writes and "cvMainQ" reads at
// any time (capabilities, mesh leaf, domain, round-trip figures, UDP
// acceptance) are atomic. The rest is written by one side before the other
// reads it: the dial settings and the challenge before start, the keying
// material, socket family and group restrictions before the entry point that
// lets the server read them is called.
class Connection : public IConnection,
                   private IFrameSink,
                   private WebSocketFrames::IPayloadSink,
                   private IQuicSessionSink
{
  public:
    // tlsContext is referenced, not taken over: the link takes a reference
    // of its own (SSL_CTX_up_ref) and frees it when destroyed, so a creator
    // that made a context for this link alone frees its own reference after
    // construction. socket is an accepted TCP socket (closed by the link) or -1.
    Connection(SSL_CTX* tlsContext, uint64_t id, int socket, IConnectionOwner* server, event_base* base);

    // IReferencedBufferQueue
    void enqueue(ReferencedBuffer* frame) override;
    bool isAvailable() override { return true; }

    // IConnection
    bool start() override;
    void stop() override;
    void shutdownSocket() override;
    uint64_t getId() override { return _id; }
    ConnectionType getType() override { return _type.load(); }
    void setType(ConnectionType type) override { _type = type; }
    bool isLinkUp() override { return _linkUp; }
    void setLinkUp(bool up) override { _linkUp = up; }
    bool isClient() override { return _type == ctClient; }
    bool isPeer() override { return _type == ctPeerOutbound || _type == ctPeerInbound; }
    bool isNonLeafPeerInDomain(DomainId domain) override;

    void addClientToken(uint16_t token) override;
    void removeClientToken(uint16_t token) override;
    uint16_t getFirstClientToken() override;
    void addPeerToken(const std::string& key) override;
    void removePeerToken(const std::string& key) override;
    bool getFirstPeerToken(std::string& key) override;
    void addSubscribedToPeerKey(const std::string& key) override;
    void removeSubscribedToPeerKey(const std::string& key) override;
    bool isSubscribedToPeerKey(const std::string& key) override;
    void clearSubscribedToPeerKeys() override;

    void setFarEndId(const std::string& id) override;
    std::string getFarEndId() override;
    void setFarEndName(const std::string& name) override;
    std::string getFarEndName() override;
    // The dial target: "cvMainQ" may change it while the link's loop or
    // the websocket transport dials with it.
    void setRemoteHost(const std::string& host) override;
    std::string getRemoteHost() override;
    void setRemotePort(int port) override { _remotePort = port; }
    int getRemotePort() override { return _remotePort; }
    void setWebSocketPath(const std::string& path) override;
    std::string getWebSocketPath() override;
    void setSni(const char* sni) override;
    std::string getSni() override;
    DomainId getFarEndDomain() override { return _farEndDomain; }
    std::string getFarEndDomainName() override;
    bool isMeshLeaf() override { return _isMeshLeaf; }
    void setForceIsMeshLeaf(bool force) override { _forceIsMeshLeaf = force; }
    size_t getKeyingMaterialLength() override { return kKeyingMaterialLength; }
    const uint8_t* getKeyingMaterial() override { return _keyingMaterial; }
    void setKeyingMaterial(const uint8_t* material, size_t length) override;
    void addTransportPendingBytes(int64_t delta) override { _transportPendingBytes += delta; }
    SSL_CTX* getSslContext() override { return _tlsContext.load(); }
    void setAllowsTraffic(bool) override {}
    bool allowsTraffic() override { return true; }
    std::string getAddress() override;
    bool getFarEndCertificate(ConfigurationObjects::CertificateDescriptor& description) override;
    bool isAllowedByFarEndGroupRestrictions(const char* key) override;

    bool isUdpStreamingAccepted() override { return _udpStreamingAccepted; }
    bool supportsUdpStreaming() override { return _supportsUdpStreaming; }
    void resetUdpStreaming() override;
    void suspendUdpStreaming() override;
    uint32_t getUdpRxCounter() override { return _udpRxCounter; }
    uint32_t getUdpTxCounter() override { return _udpTxCounter; }
    uint64_t getUdpAcceptedTime() override { return _udpAcceptedTime; }

    bool isPeerAuthRequired() override { return !_peerAuthChallenge.empty(); }
    size_t getAuthChallengeLength() override { return _peerAuthChallenge.size(); }
    const uint8_t* getAuthChallenge() override;
    void setVerifyPeerCertificates(bool verify) override { _verifyPeerCertificates = verify; }
    void setConnectionTimeoutSecs(int seconds) override { dial().connectionTimeoutSecs = seconds; }
    // Before start: the first-frame limit of an accepted link (0: none).
    void setFirstFrameTimeoutSecs(int seconds) { _firstFrameTimeoutSecs = seconds; }
    // Before start: the limit of an accepted link's later frames (0: none).
    void setFrameTimeoutSecs(int seconds) { _frameTimeoutSecs = seconds; }
    // Any thread: an accepted TLS link that has not yet delivered a whole
    // frame (its handshake may not even have finished).
    bool isAwaitingFirstFrame() const { return _awaitingFirstFrame; }
    void setOutboundLeafPolicy(int policy) override { dial().outboundLeafPolicy = policy; }
    int getOutboundLeafPolicy() override { return _dial ? _dial->outboundLeafPolicy : 0; }
    event_base* getEventBase() override { return _eventBase; }
    void setEventBase(event_base* base) override { _eventBase = base; }
    IConnectionOwner* getServer() override { return _server; }
    int getTransportProtocol() override { return _transportProtocol; }
    void setTransportProtocol(int protocol) override { _transportProtocol = protocol; }
    void setDialInProgress(bool inProgress) override { dial().inProgress = inProgress; }
    bool isDialInProgress() override { return _dial && _dial->inProgress; }
    void setRedialStepMs(uint64_t ms) override { dial().redialStepMs = ms; }
    uint64_t getRedialStepMs() override { return _dial ? _dial->redialStepMs : 0; }
    void setNextDialTime(uint64_t ms) override { dial().nextDialTime = ms; }
    uint64_t getNextDialTime() override { return _dial ? _dial->nextDialTime : 0; }
    bool supportsApi() override { return _supportsApi; }
    bool supportsPeerRt() override { return _supportsPeerRt; }
    bool supportsInterDomainRouting() override { return _supportsInterDomainRouting; }
    bool supportsTokenBlocking() override { return _supportsTokenBlocking; }
    bool supportsNoMessageSigning() override { return _supportsNoMessageSigning; }
    uint32_t getRtMs() override { return _rtMs; }
    uint32_t getRtRating() override { return _rtRating; }
    float getProcMs() override { return _procMs; }
    std::set<std::string> getCapabilities() override;
    void setIsWebSocket(bool webSocket) override { _isWebSocket = webSocket; }
    bool isWebSocket() override { return _isWebSocket; }
    void setUseTlsForWebSocket(bool useTls) override { _useTlsForWebSocket = useTls; }
    bool getUseTlsForWebSocket() override { return _useTlsForWebSocket; }
    void setAcceptedWebSocket(bool accepted) override { _acceptedWebSocket = accepted; }
    bool isAcceptedWebSocket() override { return _acceptedWebSocket; }
    void addBlockedToken(uint16_t token) override;
    void removeBlockedToken(uint16_t token) override;
    bool isTokenBlocked(uint16_t token) override;
    void clearBlockedTokens() override;
    std::set<uint16_t> getClientTokens() override;
    std::set<std::string> getPeerTokens() override;
    std::set<std::string> getSubscribedToPeerKeys() override;
    std::set<uint16_t> getBlockedTokens() override;
    std::string getDisplayName() override;
    bool echoesOwnMessages() override { return false; }
    int getSocketFamily() override { return _socketFamily; }
    bool feedReceivedBytes(const void* bytes, size_t count) override;
    bool resumeHeldFrames() override { return settleHeldFrames(); }
    bool isHoldingFrames() override { return _parser.isHolding(); }
    void close() override;
    void setUdpRxCounter(uint32_t counter) override { _udpRxCounter = counter; }
    void setUdpAddress(const sockaddr_storage& address) override;
    void setUdpAcceptedTime(uint64_t ms) override { _udpAcceptedTime = ms; }
    void setUdpTxCounter(uint32_t counter) override { _udpTxCounter = counter; }
    void setAuthChallenge(const uint8_t* bytes, size_t count) override;
    void stopAndRelease() override;
    bool hasUdpAddress() override { return _udpAddressLength != 0; }
    size_t getUdpAddressLength() override { return _udpAddressLength; }
    sockaddr_storage getUdpAddress() override;
    uint64_t getLastUdpOkRoundtripTime() override { return _lastUdpOkRoundtripTime; }
    void setUdpFanOut(bool udp) override;
    void sendMediaPacket(ReferencedBuffer* frame, uint16_t peerToken) override;

    // The outbox's calls, on the link's loop thread: writes a frame queued
    // under generation (skipped when the link stopped since), or forgets it.
    void writeQueued(ReferencedBuffer& frame, uint64_t generation);
    void discardQueued(ReferencedBuffer& frame);

    // Output back-pressure: past limitBytes waiting, stream messages to the
    // link are dropped; a link over the limit for closeAfterMs is closed.
    void setOutputLimit(size_t limitBytes, int64_t closeAfterMs);
    uint64_t getDroppedStreamMessages() const { return _droppedStreamMessages; }
    // Bytes waiting in the transport's output and in the loop's outbox.
    size_t getPendingOutputBytes();
    void checkOutputLimit() override;
    bool admitFarEndWarning() override;
    // The text of the last framing error.
    std::string getLastFramingError() const { return _parser.lastError(); }

    // Records a round trip this server sent on the link; only an answer
    // carrying the clientTs of one of the last kMaxPendingRoundtrips such
    // round trips is accepted.
    void noteRoundtripSent(uint64_t clientTs) override;
    // Set once a hello, peerHello or peerHello_Response has been accepted:
    // no websocket upgrade is looked for afterwards.
    bool isProtocolSettled() const { return _protocolSettled; }
    // Set once the link has completed a peer hello in either direction.
    bool hasCompletedPeerHello() const { return _peerHelloCompleted; }
    // Set once the far end upgraded the accepted link to a raw websocket.
    bool isRawWebSocket() const { return _rawWebSocket; }
    static constexpr size_t kMaxPendingRoundtrips = 8;
    // The rating (1 to 100) of a round trip of rtMs milliseconds.
    static uint32_t rateRoundtripMs(uint32_t rtMs);

    // On "cvMainQ", before the link is used: its frames travel on the QUIC
    // connection the listener accepted; base is the listener's loop.
    void attachQuicConnection(QuicSession* session, event_base* base);
    // Before start, for an outbound QUIC link: the TLS settings it dials
    // with (its own identity). Without them the owner's are used.
    void setQuicClientSettings(std::shared_ptr<const QuicTlsSettings> settings)
    {
        _quicClientSettings = std::move(settings);
    }

    // Requests of this link waiting on "cvMainQ"; reading stops while there
    // are too many.
    const RequestGauge& getRequestGauge() const { return *_requests; }
    // Before start: how many may wait before reading stops.
    void setRequestLimit(uint32_t limit) { _requests->setLimit(limit); }

    // The bufferevent callbacks; ctx is the link.
    static void cb_OnRead(bufferevent* bev, void* ctx);
    static void cb_OnWrite(bufferevent* bev, void* ctx);
    static void cb_OnEvent(bufferevent* bev, short what, void* ctx);
    // Counts the bytes the transport wrote out of the link's output.
    static void cb_OnOutputDrained(evbuffer* buffer, const evbuffer_cb_info* info, void* ctx);

  protected:
    ~Connection() override;
    bufferevent* getBufferevent() const { return _bufferevent; }

  private:
    // IFrameSink: the dispatcher. Takes over the frame.
    bool onFrame(ReferencedBuffer* frame) override;
    bool acceptsMoreFrames() const override { return !_requests->isFull(); }
    bool dispatchMessage(ReferencedBuffer* frame);
    // WebSocketFrames::IPayloadSink: a raw websocket's frame bytes.
    bool onPayload(const uint8_t* bytes, size_t length) override;
    // One read's bytes, through the websocket decoder on a raw websocket.
    bool consumeReceivedBytes(const unsigned char* bytes, size_t count);
    // While the parser holds frames back: the gauge stays paused (its resume
    // action asks the transport to call again), or the requests drained
    // meanwhile and the held frames go on. False when they end the link.
    bool settleHeldFrames();
    // The resume action of a link another transport feeds; any thread.
    void askTransportToResume();
    // Answers a websocket upgrade read as the link's first bytes; false when
    // the request is not one (the bytes then go to the frame parser).
    bool answerWebSocketUpgrade(const unsigned char* bytes, size_t count);

    // The request handlers: each takes over the frame; false closes the link.
    bool handleIncoming_registerStream(ReferencedBuffer* frame);
    bool handleIncoming_unregisterStream(ReferencedBuffer* frame);
    bool handleIncoming_blockStream(ReferencedBuffer* frame);
    bool handleIncoming_unblockStream(ReferencedBuffer* frame);
    bool handleIncoming_roundtrip(ReferencedBuffer* frame);
    bool handleIncoming_roundtrip_Response(ReferencedBuffer* frame);
    bool handleIncoming_peerHello(ReferencedBuffer* frame);
    bool handleIncoming_peerHello_Response(ReferencedBuffer* frame);
    bool handleIncoming_peerStreamSubscribe(ReferencedBuffer* frame);
    bool handleIncoming_peerStreamUnsubscribe(ReferencedBuffer* frame);
    bool handleIncoming_udpStreamingAccepted(ReferencedBuffer* frame);
    bool handleIncoming_udpStreamingNotAccepted(ReferencedBuffer* frame);
    bool handleIncoming_hello(ReferencedBuffer* frame);
    bool handleIncoming_udpStreamingSenderReport(ReferencedBuffer* frame);
    bool handleIncoming_udpStreamingReceiverReport(ReferencedBuffer* frame);
    bool handleIncoming_udpStreamingProbe_Request(ReferencedBuffer* frame);
    bool handleIncoming_loopDetectionCheck(ReferencedBuffer* frame);
    bool handleIncoming_peerAuth_Response(ReferencedBuffer* frame);
    bool handleIncoming_apiMessage(ReferencedBuffer* frame);

    void resetCapabilities();
    // False, with the refusal's line, for a far-end domain name longer than
    // any DNS name.
    bool acceptableDomainName(const std::string& domainName);
    // Applies a hello's capability list; false (the link is closed) when an
    // element is not a text, after the earlier elements took effect.
    bool negotiateCapabilities(const nlohmann::json& capabilities);
    void applyStreamIdPrivacy(std::string& streamId);
    // Messages meant for peer links: false, with the frame logged and
    // released as an unsupported one, on a link that has not completed a
    // peer hello.
    bool admitPeerOnlyMessage(ReferencedBuffer* frame);
    // A peer-only message whose body the server handles: admitted, parsed
    // and handed to deliver; false (the link closes) for a body that does
    // not parse, else deliver's answer.
    bool handOverPeerMessage(ReferencedBuffer* frame, const char* handler,
                             bool (*deliver)(IConnectionOwner& server, uint64_t id,
                                             ProtocolUtils::InboundMessage* message, RequestTicket ticket));
    // Client stream registrations: refused the same way on a link that has
    // completed a peer hello, whose tokens would belong to no client.
    bool admitClientOnlyMessage(ReferencedBuffer* frame);
    // Logs the frame as an unsupported one and releases it.
    void releaseUnsupported(ReferencedBuffer* frame);
    bool takePendingRoundtrip(uint64_t clientTs);
    bool processReadEvent();
    // Stops reading while too many requests wait; false when they drained
    // meanwhile and reading goes on. The read thread only.
    bool pauseReading();
    // The read thread's half of resuming: reading on, and the input that
    // waited in the transport handled.
    static void cb_OnResumeReading(int fd, short what, void* ctx);
    void processCloseEvent();
    // The one report of a link that ended, by what it is: a client closed,
    // an outbound or inbound peer lost. Every transport ends here once.
    void reportLost();
    // The link's half of a transport event other than a bare connect: a
    // client is closed, a peer reported lost. Touches no bufferevent.
    void reportTransportDown(short what);
    // False when the link could not be set up and has been reported down.
    bool onConnected(bufferevent* bev);
    // The one line of a TLS handshake that failed on bev, with its reason:
    // the far-end check's, else OpenSSL's. A far end that only went away
    // gets a debug line.
    void logHandshakeFailure(bufferevent* bev);
    void setAddressFromSocket(int fd);
    // Ends the link through its event loop, as a transport error would.
    void scheduleTransportClose();
    // Starts the over-limit clock, or closes the link once it has run for
    // the limit's time.
    void noteOutputOverLimit(size_t pending);
    // The output limit's verdict on one frame with pending bytes waiting:
    // false when the frame is not to be written.
    bool admitToOutput(const ReferencedBuffer& frame, size_t pending);
    static void cb_OnScheduledClose(int fd, short what, void* ctx);
    // The read thread, after a read: arms the frame limit for a frame that
    // has begun since the last one was whole, drops it once none is begun.
    void updateFrameDeadline();
    // stop: frees the deadline once no read callback can arm it again.
    void stopDeadline();
    // The link's loop: an accepted link's first frame or a later one was not
    // whole in time.
    static void cb_OnDeadline(int fd, short what, void* ctx);
    // Writes a frame ready for the wire into the transport's output; under
    // _outputLock, on the link's loop thread when the link has an outbox.
    void writeToTransport(bufferevent* bev, ReferencedBuffer& frame);
    // On the link's loop thread, after a write to the bufferevent: has the
    // transport write it in this turn of the loop.
    void flushOutputNow();
    std::string collectOpenSslErrors();

    // QUIC: the send path's half (cvMainQ) and the session's calls (the
    // listener's loop).
    void writeQuic(QuicSession* session, ReferencedBuffer* frame);
    void checkQuicHandshake(QuicSession& session);
    void stopQuic();
    // The outbound dial: resolves off "cvMainQ", then dials on the link's
    // loop. False, with its line, when it cannot begin.
    bool connectQuic();
    RefPtr<QuicSession> quicSession();
    void dialQuic(const sockaddr_storage& address);
    // What an outbound QUIC link dials with; null when QUIC is not available.
    const QuicTlsSettings* quicClientSettings();

    // Outbound host names are looked up on a resolver thread that the link's
    // loop polls; the dial follows on that loop (dialResolved). False when
    // the lookup cannot begin. "cvMainQ" never waits for a name.
    bool resolveThenDial(const std::string& host);
    static void cb_OnResolvePoll(int fd, short what, void* ctx);
    // The link's loop, once the lookup ended: addresses is empty when it
    // found nothing or gave up.
    void dialResolved(const std::string& host, const std::vector<sockaddr_storage>& addresses);
    // Ends a pending lookup; no poll runs and no dial follows once it returns.
    void cancelResolve();
    // Connects the TLS bufferevent to host through the server's DNS base;
    // false, with its line, when the connect call fails.
    bool connectTls(const std::string& host);
    void onQuicHandshakeDone(QuicSession& session) override;
    bool onQuicStreamBytes(QuicSession& session, const uint8_t* bytes, size_t count) override;
    bool isQuicReceiveHeld() override { return _parser.isHolding(); }
    bool onQuicReceiveResumed(QuicSession&) override { return _running && settleHeldFrames(); }
    void onQuicSessionEnded(QuicSession& session) override;

    // Identity and transport.
    const uint64_t _id;
    std::atomic<ConnectionType> _type{ctClient};
    IConnectionOwner* const _server;
    event_base* _eventBase;
    std::atomic<SSL_CTX*> _tlsContext{nullptr};
    SSL* _tlsSession = nullptr; // owned by the bufferevent once it exists
    int _socket;
    bool _socketHandedOver = false; // the bufferevent closes the accepted socket
    int _socketFamily = 0;
    bufferevent* _bufferevent = nullptr;
    // _quicLock protects the QUIC connection: set by attachQuicConnection
    // or the outbound dial on the link's loop, dropped by stop.
    std::mutex _quicLock;
    RefPtr<QuicSession> _quicSession;
    // Set before the first start, kept until the link goes.
    std::shared_ptr<const QuicTlsSettings> _quicClientSettings;
    // What only a dialled link uses, apart from host and port. Links made
    // without an accepted socket have it from the start; a setter makes it
    // for any other, on "cvMainQ", where the dial settings are kept.
    struct DialState
    {
        std::string webSocketPath;
        std::string sni;
        int connectionTimeoutSecs = 0;
        int outboundLeafPolicy = 0;
        bool inProgress = false;
        uint64_t redialStepMs = 0;
        uint64_t nextDialTime = 0;
        // The lookup of an outbound dial: set up by start on "cvMainQ",
        // polled on the link's loop, ended by the poll or by stop, whose
        // event_free waits for a running poll. While resolver is set the link
        // holds a reference on itself.
        event* resolveEvent = nullptr;
        AsyncAddressResolver* resolver = nullptr;
        std::string resolveHost;
        int resolvePolls = 0;
    };
    DialState& dial();
    std::unique_ptr<DialState> _dial;
    // The one-shot event of a scheduled close; made and freed on the send
    // path's thread (start, stop and the send path).
    event* _closeEvent = nullptr;
    // Made by start and freed by stop, before the bufferevent: activated by
    // whoever answers the request that ends a pause.
    event* _resumeReadEvent = nullptr;
    const std::shared_ptr<RequestGauge> _requests = std::make_shared<RequestGauge>();
    LogBudget _warnings{"Connection", "warnings caused by this link"};

    // State.
    std::atomic<bool> _running{false};
    std::atomic<bool> _closed{false};
    std::atomic<bool> _socketShutDown{false};
    std::atomic<bool> _closeScheduled{false};
    std::atomic<bool> _linkUp{false};
    bool _authenticated = true;
    std::string _peerAuthChallenge;
    uint8_t _keyingMaterial[kKeyingMaterialLength] = {};

    // Far end; the texts are under _setsLock.
    std::atomic<DomainId> _farEndDomain{0};
    std::atomic<bool> _isMeshLeaf{false};
    bool _forceIsMeshLeaf = false;
    int _groupRestrictionType = 0;
    std::set<std::string> _groupRestrictionElements;
    bool _verifyPeerCertificates = false;

    // Dial target. _targetLock protects the host and the dial state's SNI
    // and websocket path.
    std::mutex _targetLock;
    std::string _remoteHost;
    std::atomic<int> _remotePort{0};
    int _transportProtocol = tpTcpTls;
    int _firstFrameTimeoutSecs = kFirstFrameTimeoutSecs;
    int _frameTimeoutSecs = kFrameTimeoutSecs;
    // Set by start on an accepted TLS link; the link's read thread clears it.
    std::atomic<bool> _awaitingFirstFrame{false};
    // An accepted TLS link's one timer for both limits, made by start and
    // freed by stop: running from the accept until the first frame, then
    // from the first byte of a frame until it is whole. The flags belong to
    // the read thread: the timer runs for a begun frame, and a frame became
    // whole since it was set.
    event* _deadlineEvent = nullptr;
    bool _frameDeadlineArmed = false;
    bool _frameDelivered = false;
    bool _isWebSocket = false;
    bool _useTlsForWebSocket = false;
    bool _acceptedWebSocket = false;

    // Capabilities and round trip; the names are under _setsLock.
    std::atomic<bool> _supportsUdpStreaming{false};
    std::atomic<bool> _supportsPeerRt{false};
    std::atomic<bool> _supportsApi{false};
    std::atomic<bool> _supportsInterDomainRouting{false};
    std::atomic<bool> _supportsTokenBlocking{false};
    std::atomic<bool> _supportsNoMessageSigning{false};
    std::set<int> _udpCryptoOffers; // the handlers' thread
    std::atomic<uint32_t> _rtMs{0};
    std::atomic<uint32_t> _rtRating{0};
    std::atomic<float> _procMs{-1};

    // UDP media.
    std::atomic<bool> _udpStreamingAccepted{false};
    // Only the two families a media address can have: a sockaddr_storage
    // would cost every link 100 bytes more.
    union UdpAddress
    {
        sockaddr_in v4;
        sockaddr_in6 v6;
    };
    UdpAddress _udpAddress = {};
    size_t _udpAddressLength = 0;
    uint32_t _udpRxCounter = 0;
    uint32_t _udpTxCounter = 0;
    std::atomic<uint64_t> _lastUdpOkRoundtripTime{0};
    std::atomic<uint64_t> _udpAcceptedTime{0};
    std::atomic<bool> _fanOutModeKnown{false};
    std::atomic<bool> _fanOutUdp{false};

    // Output back-pressure; touched by the send path and housekeeping's
    // tick. -1 while the output is under the limit.
    size_t _outputLimitBytes = kLinkOutputLimitBytes;
    int64_t _overLimitCloseMs = kLinkOverLimitCloseMs;
    std::atomic<int64_t> _overLimitSinceMs{-1};
    std::atomic<uint64_t> _droppedStreamMessages{0};
    // Bytes a websocket transport holds for the link.
    std::atomic<int64_t> _transportPendingBytes{0};

    // The outbox of the link's loop, taken by start; null when the owner has
    // none (the send path then writes from the caller's thread).
    LinkOutbox* _outbox = nullptr;
    // Bytes of frames in the outbox for this link.
    std::atomic<size_t> _queuedBytes{0};
    // The link's whole output: bytes in the outbox and in the transport's
    // output buffer. Counted when a frame is admitted and when the transport
    // drains them, so that the send path reads it without the transport's
    // lock, and a frame moving from the outbox to the transport is counted
    // once throughout.
    std::atomic<int64_t> _outputBytes{0};
    evbuffer_cb_entry* _outputWatch = nullptr; // start and stop
    // Raised by stop: frames queued before it are never written.
    std::atomic<uint64_t> _outputGeneration{0};
    // _outputLock keeps stop from freeing the bufferevent while a loop's
    // write uses it; taken before the bufferevent's own lock.
    std::mutex _outputLock;

    // Frame parser; the link's read thread only.
    FrameParser _parser;

    // Request handler state; the link's read thread writes it.
    std::atomic<bool> _protocolSettled{false};
    std::atomic<bool> _peerHelloCompleted{false};
    // A client that asked for a registration never becomes a peer.
    std::atomic<bool> _registrationRequested{false};

    // Raw websocket. The upgrade is looked for only while no byte has
    // reached the frame parser: a frame's bytes may begin with "GET /" at a
    // read boundary. The read thread sets _rawWebSocket before the far end
    // can have asked for anything the send path answers.
    std::atomic<bool> _rawWebSocket{false};
    bool _bytesParsed = false; // the read thread
    struct RawWebSocket
    {
        WebSocketFrames::Decoder rx; // the read thread
        std::vector<uint8_t> tx;     // the writes, under _outputLock
    };
    // Made by the read thread with the upgrade's answer, before it sets
    // _rawWebSocket, and kept until the link is freed.
    std::unique_ptr<RawWebSocket> _webSocket;

    // _setsLock protects the following state.
    std::mutex _setsLock;
    // Oldest first; a vector, as a deque allocates on construction.
    std::vector<uint64_t> _pendingRoundtrips;
    std::set<uint16_t> _clientTokens;
    // A peer link's stream keys; made by the first one added.
    struct PeerKeys
    {
        std::set<std::string> tokens;
        std::set<std::string> subscribed;
    };
    PeerKeys& peerKeys();
    std::unique_ptr<PeerKeys> _peerKeys;
    std::set<uint16_t> _blockedTokens;
    std::string _address;
    std::string _farEndId;
    std::string _farEndName;
    std::string _farEndDomainName;
    std::set<std::string> _capabilityNames;
    // A TLS far end's certificate, described when first asked for and kept
    // from then on: the session holds the certificate anyway, and a
    // description made for every link would cost about 2 KiB each.
    std::unique_ptr<ConfigurationObjects::CertificateDescriptor> _farEndCertificate;
    X509* _farEndLeaf = nullptr;
};
