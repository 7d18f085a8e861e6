#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/CorvaneServer.h"
#include "config/PeeringConfiguration.h"
#include "server/DomainTable.h"
#include "server/GroupRestrictions.h"
#include "server/IConnection.h"
#include "server/IConnectionOwner.h"
#include "server/IoEventLoops.h"
#include "server/ServerTls.h"
#include "server/StreamRegistry.h"
#include "shared/BlobPacket.h"
#include "shared/BufferPool.h"
#include "shared/ContentWatcher.h"
#include "shared/PeriodicTimer.h"
#include "shared/ProcessMonitor.h"
#include "shared/SignalListener.h"
#include "shared/TaskExecutor.h"
#include "shared/ThreadsafeObjectPool.h"

struct event;
struct event_base;
struct evconnlistener;
struct evdns_base;
struct sockaddr;

// The relay server: one object per process, owning every piece of relay
// state and every thread that serves it.
//
// Relay state belongs to "cvMainQ": only tasks running there touch it, and it
// has no lock. Construction, start, stop and destruction run on "main". The
// running flag and the counters written off "cvMainQ" are atomic; the i/o
// loops guard their own records; the TLS state is written by start and stop
// only and read by the i/o threads during handshakes.
class Corvane : public IConnectionOwner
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
    virtual ~Corvane();
    Corvane(const Corvane&) = delete;
    Corvane& operator=(const Corvane&) = delete;

    // True when the server runs; a second call on a running server changes
    // nothing. A refused start leaves everything it had started stopped.
    bool start();
    // Safe to call more than once, and on a server that never ran.
    void stop();
    bool isRunning() const { return _running.load(); }

    // The only way to obtain an i/o event loop; null while the loops do not exist.
    event_base* getLeastLoadedEventBase();

    bool isMulticastAllowed(const char* rxAddress, int rxPort, const char* txAddress, int txPort) const;

    void startWatchdog();
    void stopWatchdog();
    void resetStatistics();

    // The server's own copy, with start's defaults and clamps written back.
    const ConfigurationObjects::CorvaneServer& getConfiguration() const { return _configuration; }
    TaskExecutor& getMainQueue() { return _cvMainQ; }
    TaskExecutor& getReportingQueue() { return _cmdAndReporting; }
    BufferPool* getBufferPool() { return _bufferPool.get(); }
    const Sys::ProcessMonitor& getProcessMonitor() const { return _processMonitor; }

    // TLS (identities by server name and far-end verification).
    ServerTls& getTls() { return _tls; }
    SSL_CTX* getSslCtxForName(const char* name) { return _tls.getSslCtxForName(name); }
    bool verifyCertificate(X509* certificate, X509_STORE_CTX* storeContext)
    {
        return _tls.verifyCertificate(certificate, storeContext);
    }

    // Set by the constructor before any thread of the server exists; read by
    // the static TLS and websocket callbacks. Never cleared.
    static Corvane* _instance;

    // Statistics; the first three and the health-check count are written off "cvMainQ".
    struct Statistics
    {
        uint64_t connectionsTotal = 0;
        uint64_t connectionsDenied = 0;
        std::atomic<uint64_t> messagesReceived{0};
        std::atomic<uint64_t> bytesReceived{0};
        uint64_t messagesSent = 0;
        uint64_t bytesSent = 0;
        uint64_t blobsReceived = 0;
        uint64_t blobBytesReceived = 0;
        uint64_t blobsSent = 0;
        uint64_t blobBytesSent = 0;
        std::atomic<uint64_t> healthChecks{0};
    };
    Statistics& getStatistics() { return _statistics; }

    // Entry points: each copies what it is given into a task posted to
    // "cvMainQ" under its own name; a refused post releases what it carried.
    void countReceivedMessage(uint64_t bytes) override;
    const ConfigurationObjects::TcpNetworkTxOptions& getTcpTxOptions() override;
    evdns_base* getDnsBase(event_base* base) override;
    int getStreamIdPrivacyType() override;
    void updateUdpFanOut(IConnection* link) override;
    std::string getServerId() override { return _configuration.id; }
    // Domains: any thread.
    DomainId getOwnDomain() override { return _domains.getOwnDomain(); }
    DomainId internDomain(const std::string& name) override { return _domains.internDomain(name); }
    bool isFarEndDomainAllowed(const std::string& name) override { return _domains.isFarEndDomainAllowed(name); }
    int getUdpCryptoType() override { return _configuration.udpStreaming.cryptoType; }
    bool verifyFarEndCertificate(X509* certificate) override { return _tls.verifyCertificate(certificate, nullptr); }
    void onOutboundPeerConnectionEstablished(uint64_t id) override;
    void onOutboundPeerConnectionLost(uint64_t id) override;
    void onInboundPeerConnectionEstablished(uint64_t id) override;
    void onInboundPeerConnectionLost(uint64_t id) override;
    void onConnectionClosed(uint64_t id) override;
    bool onForwardStreamMessage(ForwardingSource source, uint64_t id, ReferencedBuffer* frame, bool fromPeer,
                                bool fromMeshLeaf, DomainId farEndDomain) override;
    void onRequestSendToWebSocket(uint64_t id, ReferencedBuffer* frame) override;
    bool onRegisterStream(uint64_t id, uint32_t requestValue, const RegisterStreamRequest& request) override;
    bool onUnregisterStream(uint64_t id, uint32_t requestValue, uint16_t serverToken) override;
    bool onRoundtrip(uint64_t id, uint32_t requestValue, uint64_t clientTs, uint64_t receivedNs) override;
    bool onRoundtripResponse(uint64_t id, uint32_t rtMs, uint32_t rating) override;
    void onPeerHello(uint64_t id, uint32_t requestValue, const std::string& farEndId, const std::string& name,
                     const std::string& domainName, DomainId domain) override;
    void onPeerHelloResponse(uint64_t id, uint32_t requestValue, const std::string& farEndId, const std::string& name,
                             const std::string& domainName, DomainId domain) override;
    void onPeerSubscriptionRequest(uint64_t id, ProtocolUtils::InboundMessage* message) override;
    void onPeerUnsubscriptionRequest(uint64_t id, ProtocolUtils::InboundMessage* message) override;
    void onPeerBlockStreamsRequest(uint64_t id, ProtocolUtils::InboundMessage* message) override;
    void onPeerUnblockStreamsRequest(uint64_t id, ProtocolUtils::InboundMessage* message) override;
    void sendServerMediaStreamingInfo(uint64_t id) override;
    bool onPeerLoopDetectionCheck(uint64_t id, ProtocolUtils::InboundMessage* message) override;
    bool onApiMessage(uint64_t id, ProtocolUtils::InboundMessage* message) override;
    void onLoopDetected(uint64_t id);
    void timerCallback();
    void performHousekeeping();
    void showStats();
    void showConfiguration();
    void showRouting();
    void showConnections();
    void showQueueFunctionCounts();
    void devTest(int number);
    void onAssetDiscovered(const std::string& id, const std::string& assetJson);
    void onAssetRediscovered(const std::string& id, const std::string& assetJson);
    void onAssetUndiscovered(const std::string& id, const std::string& assetJson);
    void onForwardTrelliswareQueryToActiveDiscoveryManager(const std::string& first, const std::string& second);
    void applyLoadedPeeringConfiguration(const ConfigurationObjects::PeeringConfiguration& peering);

    // Answered on the caller's thread.
    ReferencedBuffer* allocatePacketBuffer(void* cookie, const void* data, size_t length);
    BlobPacket* allocatePacket(int kind);
    void onHealthCheckAccepted() { _statistics.healthChecks.fetch_add(1); }
    bool onPacketReceiverConnected(void* cookie);
    bool onPacketReceiverConnectFailed(void* cookie);
    bool onPacketReceiverDisconnected(void* cookie);
    void onGroupDiscovered(const std::string& id, const std::string& groupJson);
    void onGroupRediscovered(const std::string& id, const std::string& groupJson);
    void onGroupUndiscovered(const std::string& id, const std::string& groupJson);
    void onForwardPelorinQueryToActiveDiscoveryManager(const std::string& text);

    // Admission. The check may run on any thread; the accept and the link
    // table belong to "cvMainQ".
    bool canAcceptIncomingConnection();
    RefPtr<IConnection> acceptConnection(int socket, size_t challengeLength, const uint8_t* challenge);
    uint64_t getLinkCount() const { return _linkCount.load(); }
    void addQuicConnection(IConnection* link);
    void removeQuicConnection(IConnection* link);

  private:
    friend class CorvaneTestAccess;
    friend class CorvaneRequestsTestAccess;
    friend class CorvaneStreamsTestAccess;

    // Work of the entry points whose subsystems come later; each body stays
    // empty until its subsystem is built.
    void handleOutboundPeerEstablished(uint64_t id);
    void handleOutboundPeerLost(uint64_t id);
    void handleInboundPeerEstablished(uint64_t id);
    void handleInboundPeerLost(uint64_t id);
    void handleConnectionClosed(uint64_t id);
    void fanOutStreamMessage(ForwardingSource source, uint64_t id, ReferencedBuffer* frame, bool fromPeer,
                             bool fromMeshLeaf, DomainId farEndDomain);
    void sendToWebSocket(uint64_t id, ReferencedBuffer* frame);
    void registerStream(uint64_t id, uint32_t requestValue, const RegisterStreamRequest& request);
    void unregisterStream(uint64_t id, uint32_t requestValue, uint16_t serverToken);
    void answerRoundtrip(uint64_t id, uint32_t requestValue, uint64_t clientTs, uint64_t receivedNs);
    void recordRoundtripResponse(uint64_t id, uint32_t rtMs, uint32_t rating);
    void handlePeerHello(uint64_t id, uint32_t requestValue, const std::string& farEndId, const std::string& name,
                         const std::string& domainName, DomainId domain);
    void handlePeerHelloResponse(uint64_t id, uint32_t requestValue, const std::string& farEndId,
                                 const std::string& name, const std::string& domainName, DomainId domain);
    void handlePeerSubscription(uint64_t id, const ProtocolUtils::InboundMessage& message);
    void handlePeerUnsubscription(uint64_t id, const ProtocolUtils::InboundMessage& message);
    void handlePeerBlockStreams(uint64_t id, const ProtocolUtils::InboundMessage& message);
    void handlePeerUnblockStreams(uint64_t id, const ProtocolUtils::InboundMessage& message);
    void sendMediaStreamingInfoTo(uint64_t id);
    void checkForLoop(uint64_t id, const ProtocolUtils::InboundMessage& message);
    void dropLoopedLink(uint64_t id);
    void writeShowOutput(const char* what);
    void runDevTest(int number);
    void applyPeeringConfiguration(const ConfigurationObjects::PeeringConfiguration& peering);
    // Takes a closed or lost link, of any kind, out of the link table and stops it.
    void dropClosedLink(uint64_t id);

    // Housekeeping, in the order it runs its steps.
    void runHousekeeping();
    void scheduleRoundtripRequests();
    void connectOutboundPeersWhenDue();
    void produceStatusReportIfNeeded();
    void markReportsDueIfStale(uint64_t nowMs);
    void produceLinkGraphIfNeeded();
    void produceRouteMapIfNeeded();
    void tickDiscoveryManagers();
    void reevaluateUdpFanOut();

    // Posts task to "cvMainQ"; false, with the fatal line when fatalLine is
    // set, when the executor refuses it. A refused task is destroyed, so
    // whatever it owns is released.
    template <class F> bool postToMainQueue(const char* name, F&& task, int flags, int countSlot, bool fatalLine);

    // Start, in the order the start sequence keeps.
    bool applyTlsSettings();
    void applyPoolLimits();
    void applyReportSettings();
    void applyLimitSettings();
    bool checkMulticastRestrictions();
    void startExecutors();
    bool resolveListenAddress(sockaddr* address, int& addressLength);
    bool startTcpListener(const sockaddr* address, int addressLength);
    void startDiscovery();
    void startMdns();
    bool startPeeringWatcherIfConfigured();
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
    static void cb_listenerAccept(evconnlistener* listener, int socket, sockaddr* address, int length, void* context);

    // Entry points of subsystems that start and stop with the server; each
    // does nothing until its subsystem is built.
    void prepareDomainTables();
    void prepareUdpMediaSettings();
    bool prepareGroupRestrictions();
    void reconcileConfiguredPeerTrackers();
    void openUdpMediaSocket();
    void initializeWebsockets();
    void startQuicListener();
    void startHealthCheckResponder();
    void configureAndStartDiscoveryManager();
    void createAndStartMdnsManager();
    void startPeeringWatcher(const std::string& source, int intervalSecs);
    void startStaticReflectors();
    void startStreamStatsExportTimer();
    void onMainTimerTick();
    void onConfigurationCheckSignal();
    void processIncomingConnection(int socket);
    void stopPeeringWatcher();
    void releaseDiscoveryManagers();
    void stopHealthCheckResponder();
    void stopPeerOutboundLinks();
    void stopQuicListenerEvent();
    void cleanupStreams();
    void cleanupConnections();
    void shutdownWebsockets();
    void stopQuicListener();
    void deletePeerConnectionTrackers();
    void closeUdpMediaSocket();
    void stopStreamStatsExportTimer();

    // Streams: registration policy, registry side effects and fan-out, on
    // "cvMainQ". The hooks into subsystems built later do nothing yet.
    class StreamHooks;
    static IStreamRegistryHooks* makeStreamHooks(Corvane& server);
    // Null when the far end meets the extended restrictions of key, else the refusal text.
    const char* checkFarEndRestrictions(IConnection* link, const std::string& key);
    void announceStreamToPeers(const std::string& key, uint16_t token, IConnection* link);
    void removeDuplicatePeerRoutingEntries(const std::string& farEndId, IConnection* link);
    void attachStreamReflector(uint16_t token, StreamRoute& route, const std::string& rxAddress, int32_t rxPort,
                               const std::string& txAddress, int32_t txPort, const std::string& interfaceName,
                               const std::vector<std::string>& extraDestinations, int32_t directionRestriction);
    void sendPeerUnsubscriptions(int scope, const std::string& key, uint16_t token, uint64_t removedLinkId);
    bool dropStreamReflectorUse(const std::string& key);
    void destroyStreamReflectors();
    void prepareUdpDatagram(const ReferencedBuffer& frame);
    bool chooseUdpFanOut(IConnection* link);
    bool sendUdpCopy(IConnection* link, const ReferencedBuffer& frame);
    uint64_t sendToSubscribedPeers(StreamRoute& route, uint64_t sourceId, ReferencedBuffer* frame, bool fromPeer,
                                   bool fromMeshLeaf, DomainId sourceDomain);
    uint64_t sendToReflector(StreamRoute& route, ReferencedBuffer* frame);

    ConfigurationObjects::CorvaneServer _configuration;
    std::atomic<bool> _running{false};

    TaskExecutor _cvMainQ;
    TaskExecutor _cmdAndReporting;
    PeriodicTimer _mainTimer;
    Sys::ProcessMonitor _processMonitor;
    std::unique_ptr<BufferPool> _bufferPool;
    BufferPool _datagramPool;
    ThreadsafeObjectPool<BlobPacket> _packetPool;

    IoEventLoops _ioLoops;
    evdns_base* _dnsBase = nullptr;
    evconnlistener* _tcpListener = nullptr;
    ServerTls _tls;
    const SSL_METHOD* _serverMethod = nullptr;
    const SSL_METHOD* _clientMethod = nullptr;

    std::atomic<uint64_t> _nextConnectionId{1};
    uint16_t _nextStreamToken = 0;

    std::unique_ptr<ContentWatcher> _peeringWatcher;
    Sys::SignalListener _configurationCheckListener;
    bool _configurationCheckListenerStarted = false;

    // UDP media: -1 is "no socket"; descriptor 0 is a valid socket.
    std::atomic<bool> _udpStreamingEnabled{false};
    bool _udpSocketOpen = false;
    int _udpSocket = -1;
    event* _udpSocketEvent = nullptr; // bound to an i/o base

    event* _quicListenerEvent = nullptr;           // bound to an i/o base
    event* _streamStatsExportTimerEvent = nullptr; // bound to an i/o base

    // Report state, owned by "cvMainQ" once running.
    uint64_t _nextStatusReportDueMs = 0;
    uint64_t _lastLinkGraphMs = 0;
    bool _linkGraphDirty = true;
    uint64_t _lastRouteMapMs = 0;
    bool _routeMapDirty = true;
    bool _showStatsInHousekeeping = false;

    Statistics _statistics;

    // Owned by "cvMainQ": every link by id, each entry holding one reference.
    // _linkCount follows its size for readers on other threads.
    std::unordered_map<uint64_t, RefPtr<IConnection>> _linkTable;
    std::atomic<uint64_t> _linkCount{0};

    // _quicLinksLock protects the following state.
    std::mutex _quicLinksLock;
    std::vector<RefPtr<IConnection>> _quicLinks;

    // Owned by "cvMainQ"; the policy is written by start and read-only afterwards.
    std::unique_ptr<IStreamRegistryHooks> _streamHooks{makeStreamHooks(*this)};
    StreamRegistry _streamRegistry{*_streamHooks};
    GroupRestrictions _groupRestrictions;
    DomainTable _domains;
};

// The value rounded up (towards +infinity) to the given number of decimals.
double roundUpToDecimals(int decimals, double value);
