#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "config/CorvaneServer.h"
#include "config/PeeringConfiguration.h"
#include "server/IoEventLoops.h"
#include "server/ServerStatistics.h"
#include "server/StreamHooks.h"
#include "server/advertising/MdnsAdvertising.h"
#include "server/discovery/NetworkDiscovery.h"
#include "server/health/HealthCheck.h"
#include "server/housekeeping/Housekeeping.h"
#include "server/links/IConnection.h"
#include "server/links/IConnectionOwner.h"
#include "server/links/LinkTable.h"
#include "server/links/Links.h"
#include "server/media/UdpMedia.h"
#include "server/peers/PeerLinks.h"
#include "server/peers/TlsPeerLinkFactory.h"
#include "server/quic/QuicTransport.h"
#include "server/reflectors/Reflectors.h"
#include "server/reports/ReportSchedule.h"
#include "server/reports/Reports.h"
#include "server/streams/StreamRegistry.h"
#include "server/streams/Streams.h"
#include "server/tls/ServerTls.h"
#include "server/websocket/WebSockets.h"
#include "shared/BlobPacket.h"
#include "shared/BufferPool.h"
#include "shared/IDiscoveryListener.h"
#include "shared/IExternalHealthCheckNotifications.h"
#include "shared/IPacketReceiver.h"
#include "shared/IPooledPacket.h"
#include "shared/PeriodicTimer.h"
#include "shared/ProcessMonitor.h"
#include "shared/SignalListener.h"
#include "shared/TaskExecutor.h"
#include "shared/ThreadsafeObjectPool.h"

struct event_base;
struct evconnlistener;
struct evdns_base;
struct sockaddr;

// The relay server: one object per process that owns the executors, the i/o
// loops and one object per subsystem, starts and stops them in order, and
// turns every event reported from another thread into a task on "cvMainQ".
// What happens in a task is the business of the subsystem it calls.
//
// Construction, start, stop and destruction run on "main". The running flag
// is atomic; relay state belongs to "cvMainQ" and lives in the subsystems,
// each of which says which thread owns its state.
class Corvane : public IPacketReceiver,
                public IDiscoveryListener,
                public IPooledPacket::IAllocator,
                public IExternalHealthCheckNotifications,
                public IConnectionOwner,
                public IWebSocketHost
{
  public:
    // Limits the pool tuning falls back to when a value is 0.
    static constexpr uint32_t kDefaultMaxPooledMb = 64;
    static constexpr uint32_t kDefaultMaxActiveObjects = 8192;
    static constexpr uint64_t kBytesPerMb = 1048576;
    static constexpr uint32_t kDefaultDenyNewConnectionCpuThreshold = 75;
    static constexpr uint32_t kDefaultMaxInboundBacklog = 64;
    // "normalTaskQueueBias" values outside this range leave the executor's own quota.
    static constexpr uint32_t kMinNormalTaskQueueBias = 2;
    static constexpr uint32_t kMaxNormalTaskQueueBias = 999;
    static constexpr int kDefaultPeeringCheckSecs = 60;
    static constexpr int kExcessivePeeringCheckBelowSecs = 30;
    static constexpr uint64_t kMainTimerIntervalMs = 1000;
    static constexpr int kMainQueueStartMode = 3; // raised priority
    static constexpr int kReportingQueueStartMode = 0;
    static constexpr int kMainQueueCountSlots = 5;
    static constexpr int kDrainPollMs = 100;
    static constexpr const char* kVersionText = "1.263.9117";

    explicit Corvane(const ConfigurationObjects::CorvaneServer& configuration);
    ~Corvane() override;
    Corvane(const Corvane&) = delete;
    Corvane& operator=(const Corvane&) = delete;

    // True when the server runs; a second call on a running server changes
    // nothing. A refused start leaves everything it had started stopped.
    bool start();
    // Safe to call more than once, and on a server that never ran.
    void stop();
    bool isRunning() const { return _running.load(); }
    // Before start: what the reports tell of the process.
    void setProcessIdentity(const std::string& instanceId, int64_t processStartMs)
    {
        _reports.setProcessIdentity(instanceId, processStartMs);
    }

    // The only way to obtain an i/o event loop; null while the loops do not exist.
    event_base* getLeastLoadedEventBase();

    bool isMulticastAllowed(const char* rxAddress, int rxPort, const char* txAddress, int txPort) const;

    void startWatchdog();
    void stopWatchdog();
    void resetStatistics() { _statistics.reset(); }

    // The server's own copy, with start's defaults and clamps written back.
    const ConfigurationObjects::CorvaneServer& getConfiguration() const { return _configuration; }
    TaskExecutor& getMainQueue() { return _cvMainQ; }
    TaskExecutor& getReportingQueue() { return _cmdAndReporting; }
    BufferPool* getBufferPool() override { return _bufferPool.get(); }
    const Sys::ProcessMonitor& getProcessMonitor() const { return _processMonitor; }
    ServerTls& getTls() { return _tls; }
    const ServerStatistics& getStatistics() const { return _statistics; }
    uint64_t getLinkCount() const { return _links.count(); }

    // Set by the constructor before any thread of the server exists, for
    // static callbacks that are given no server of their own. Never cleared.
    static Corvane* _instance;

    // Entry points: each copies what it is given into a task posted to
    // "cvMainQ" under its own name; a refused post releases what it carried.
    void countReceivedMessage(uint64_t bytes) override { _statistics.countReceived(bytes); }
    const ConfigurationObjects::TcpNetworkTxOptions& getTcpTxOptions() override;
    evdns_base* getDnsBase(event_base* base) override;
    LinkOutbox* getLinkOutbox(event_base* base) override;
    int getStreamIdPrivacyType() override;
    void updateUdpFanOut(IConnection* link) override;
    std::string getServerId() override { return _configuration.id; }
    // Domains: any thread.
    DomainId getOwnDomain() override { return _streams.domains().getOwnDomain(); }
    DomainId internDomain(const std::string& name) override { return _streams.domains().internDomain(name); }
    bool isFarEndDomainAllowed(const std::string& name) override
    {
        return _streams.domains().isFarEndDomainAllowed(name);
    }
    int getUdpCryptoType() override { return _configuration.udpStreaming.cryptoType; }
    bool verifyFarEndCertificate(X509* certificate) override { return _tls.verifyCertificate(certificate, nullptr); }
    void onOutboundPeerConnectionEstablished(uint64_t id) override;
    void onOutboundPeerConnectionLost(uint64_t id) override;
    void onInboundPeerConnectionEstablished(uint64_t id) override;
    void onInboundPeerConnectionLost(uint64_t id) override;
    void onConnectionClosed(uint64_t id) override;
    void onConnectionUp(uint64_t id) override;
    bool onForwardStreamMessage(ForwardingSource source, uint64_t id, ReferencedBuffer* frame, bool fromPeer,
                                bool fromMeshLeaf, DomainId farEndDomain) override;
    void onRequestSendToWebSocket(uint64_t id, ReferencedBuffer* frame) override;
    void onRequestCloseWebSocket(uint64_t id) override { _webSockets.close(id); }
    void onRequestResumeWebSocket(uint64_t id) override { _webSockets.resume(id); }
    bool onRequestConnectWebSocket(IConnection* link, bool useTls) override
    {
        return _webSockets.connect(link, useTls);
    }
    // IWebSocketHost: on "cvMainQ".
    RefPtr<IConnection> admitWebSocketLink() override;
    void onOutboundWebSocketEstablished(IConnection& link) override;
    void onWebSocketLinkDown(IConnection& link) override { link.close(); }
    bool onRegisterStream(uint64_t id, uint32_t requestValue, const RegisterStreamRequest& request,
                          RequestTicket ticket) override;
    bool onUnregisterStream(uint64_t id, uint32_t requestValue, uint16_t serverToken, RequestTicket ticket) override;
    bool onRoundtrip(uint64_t id, uint32_t requestValue, uint64_t clientTs, uint64_t receivedNs,
                     RequestTicket ticket) override;
    bool onRoundtripResponse(uint64_t id, uint32_t rtMs, uint32_t rating) override;
    void onPeerHello(uint64_t id, uint32_t requestValue, const std::string& farEndId, const std::string& name,
                     const std::string& domainName, DomainId domain) override;
    void onPeerHelloResponse(uint64_t id, uint32_t requestValue, const std::string& farEndId, const std::string& name,
                             const std::string& domainName, DomainId domain) override;
    void onPeerSubscriptionRequest(uint64_t id, ProtocolUtils::InboundMessage* message, RequestTicket ticket) override;
    void onPeerUnsubscriptionRequest(uint64_t id, ProtocolUtils::InboundMessage* message,
                                     RequestTicket ticket) override;
    void onPeerBlockStreamsRequest(uint64_t id, ProtocolUtils::InboundMessage* message, RequestTicket ticket) override;
    void onPeerUnblockStreamsRequest(uint64_t id, ProtocolUtils::InboundMessage* message,
                                     RequestTicket ticket) override;
    void sendServerMediaStreamingInfo(uint64_t id) override;
    bool onPeerLoopDetectionCheck(uint64_t id, ProtocolUtils::InboundMessage* message, RequestTicket ticket) override;
    bool onApiMessage(uint64_t id, ProtocolUtils::InboundMessage* message) override;
    void onLoopDetected(uint64_t id);
    // An accepted socket of the TCP listener, on the listener's i/o thread.
    void processIncomingConnection(int socket);
    void timerCallback();
    void performHousekeeping();
    // The console's dumps; written, when given, is called on "cvMainQ" once
    // the block is out.
    void showStats(const std::function<void()>& written = nullptr);
    void showConfiguration(const std::function<void()>& written = nullptr);
    void showRouting(const std::function<void()>& written = nullptr);
    void showConnections(const std::function<void()>& written = nullptr);
    void showQueueFunctionCounts(const std::function<void()>& written = nullptr);
    void devTest(int number, const std::function<void()>& written = nullptr);
    // Any thread: reconciles the peer trackers with the document on
    // "cvMainQ". generation orders documents of the peering watcher (an older
    // one is dropped); 0 applies the document whatever came before.
    void applyLoadedPeeringConfiguration(const ConfigurationObjects::PeeringConfiguration& peering,
                                         uint64_t generation = 0);

    // Discovery, each on the discovery manager's executor.
    void onAssetDiscovered(const char* id, const char* assetJson) override;
    void onAssetRediscovered(const char* id, const char* assetJson) override;
    void onAssetUndiscovered(const char* id, const char* assetJson) override;
    void onGroupDiscovered(const char* id, const char* groupJson) override;
    void onGroupRediscovered(const char* id, const char* groupJson) override;
    void onGroupUndiscovered(const char* id, const char* groupJson) override;
    void onForwardPelorinQueryToActiveDiscoveryManager(const char* document) override;
    void onForwardTrelliswareQueryToActiveDiscoveryManager(const char* radioConfiguration,
                                                           const char* voiceGatewayConfiguration) override;

    // Answered on the caller's thread.
    bool onPacketReceiverConnected(uint64_t cookie) override;
    bool onPacketReceiverConnectFailed(uint64_t cookie) override;
    bool onPacketReceiverDisconnected(uint64_t cookie) override;
    bool onPacketReceived(uint64_t cookie, ReferencedBuffer* buffer) override;
    ReferencedBuffer* allocatePacketBuffer(uint64_t cookie, const uint8_t* data, size_t length) override;
    BlobPacket* allocatePacket(int kind) override;
    void onHealthCheckAccepted() override { _statistics.countHealthCheck(); }

  private:
    friend class CorvaneTestAccess;

    // Posts task to "cvMainQ"; false, with the fatal line when fatalLine is
    // set, when the executor refuses it. A refused task is destroyed, so
    // whatever it owns is released.
    template <class F> bool postToMainQueue(const char* name, F&& task, int flags, int countSlot, bool fatalLine);
    // As postToMainQueue, for a task that makes relay state (a route, a
    // reflector, a peer entry, a media session, an outbound link): once a
    // stop has begun it is dropped when it comes to run. The stop's steps
    // run on "cvMainQ" after the running flag fell, so they clear what such
    // a task made before them; what it made after them would outlive the
    // stop, bound to i/o loops the stop frees.
    template <class F> bool postWhileRunning(const char* name, F&& task, int flags, int countSlot, bool fatalLine);

    // Start, in the order the start sequence keeps.
    void applyPoolLimits();
    void applyReportSettings();
    void applyLimitSettings();
    bool checkMulticastRestrictions();
    void startExecutors();
    bool resolveListenAddress(sockaddr* address, int& addressLength);
    // Writes the port it bound to "listenPort" of the server's own copy.
    bool startTcpListener(const sockaddr* address, int addressLength);
    void prepareDiscoverySettings();
    void prepareAdvertisingSettings();
    bool checkPeeringSource();
    bool checkStaticReflectors();
    void startConfigurationCheckListener();
    void failStart();

    void doStop();
    void stopIoEventLoops();
    void drainReportingQueue();

    // Runs task on "cvMainQ" and waits for it: every stop step that touches
    // relay state goes through here, so that it never races with a task still
    // running there. Runs inline when called on "cvMainQ" itself or when
    // "cvMainQ" is not running.
    void runOnMainQueue(const char* name, const std::function<void()>& task);

    static bool cb_mainTimer(void* context);

    // Declared first, its id already in upper case: the members below are
    // built from it, and some keep copies of what they read.
    ConfigurationObjects::CorvaneServer _configuration;
    std::atomic<bool> _running{false};

    // Executors, loops and the sources of their work.
    TaskExecutor _cvMainQ;
    TaskExecutor _cmdAndReporting;
    PeriodicTimer _mainTimer;
    Sys::ProcessMonitor _processMonitor;
    std::unique_ptr<BufferPool> _bufferPool{new BufferPool()};
    ThreadsafeObjectPool<BlobPacket> _packetPool;
    IoEventLoops _ioLoops;
    evdns_base* _dnsBase = nullptr;
    evconnlistener* _tcpListener = nullptr;
    Sys::SignalListener _configurationCheckListener;
    bool _configurationCheckListenerStarted = false;

    // State the subsystems share, each owned by "cvMainQ" but for what its
    // own header says.
    ServerStatistics _statistics;
    LinkTable _links;
    ReportSchedule _reportSchedule;
    // What the stream registry tells the peer, reflector and UDP media
    // subsystems; the reflectors and the peer mesh act on theirs.
    StreamHooks _streamHooks{_reflectors, &_peers};

    // The subsystems, in the order start prepares them.
    ServerTls _tls;
    Streams _streams{_configuration, _links, _statistics, _reportSchedule, _tls, *_bufferPool, _streamHooks};
    Links _clientLinks{_configuration, _links,          _statistics, _reportSchedule, _tls,    _ioLoops,
                       *_bufferPool,   _processMonitor, _cvMainQ,    *this,           _streams};
    TlsPeerLinkFactory _peerLinkFactory{_configuration, _tls, _links, *this};
    PeerLinks _peers{_configuration,
                     _links,
                     _streams.registry(),
                     _streams.groupRestrictions(),
                     _streams.domains(),
                     _statistics,
                     _reportSchedule,
                     *_bufferPool,
                     _ioLoops,
                     *this,
                     _peerLinkFactory,
                     _cmdAndReporting,
                     [this]() { return _clientLinks.canAcceptIncomingConnection(1); },
                     [this](const char* rx, int rxPort, const char* tx, int txPort)
                     { return isMulticastAllowed(rx, rxPort, tx, txPort); },
                     [this](const ConfigurationObjects::PeeringConfiguration& peering, uint64_t generation)
                     { applyLoadedPeeringConfiguration(peering, generation); }};
    UdpMedia _media{_configuration, _links, _streams, _statistics, *_bufferPool, _cvMainQ, _ioLoops};
    WebSockets _webSockets{_configuration, _tls, _cvMainQ, *this};
    QuicTransport _quic{_configuration, _tls, _ioLoops, _clientLinks, _statistics, _cvMainQ};
    HealthCheck _health{_configuration, *this};
    NetworkDiscovery _discovery{_configuration, kVersionText, *this, *this, _ioLoops, _cvMainQ};
    MdnsAdvertising _advertising{_configuration, kVersionText, *this, _ioLoops, _tls};
    Reflectors _reflectors{_configuration,
                           _ioLoops,
                           *this,
                           *_bufferPool,
                           _streams.registry(),
                           _streams.groupRestrictions(),
                           [this](ReferencedBuffer* frame)
                           { onForwardStreamMessage(ForwardingSource::reflector, 0, frame, false, false, 0); }};
    Reports _reports{_configuration, kVersionText, _statistics, _links, _streams.registry(), _reportSchedule, _cvMainQ,
                     _cmdAndReporting, *_bufferPool, _processMonitor, _ioLoops,
                     // The peer mesh's trackers; none until it runs.
                     [this]() { return _peers.snapshot(); }};
    Housekeeping _housekeeping{_configuration,  _processMonitor, *_bufferPool,
                               _reportSchedule, _links,          [this]() { showStats(); }};
};

// The value rounded up (towards +infinity) to the given number of decimals.
double roundUpToDecimals(int decimals, double value);
