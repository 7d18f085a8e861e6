#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "config/CorvaneServer.h"
#include "server/IoEventLoops.h"
#include "server/ServerTls.h"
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
class Corvane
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
    static constexpr int kMainQueueStartMode = 3;    // raised priority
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

private:
    friend class CorvaneTestAccess;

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
    event* _udpSocketEvent = nullptr;    // bound to an i/o base

    event* _quicListenerEvent = nullptr;           // bound to an i/o base
    event* _streamStatsExportTimerEvent = nullptr;    // bound to an i/o base

    // Report state, owned by "cvMainQ" once running.
    uint64_t _nextStatusReportDueMs = 0;
    uint64_t _lastLinkGraphMs = 0;
    bool _linkGraphDirty = true;
    uint64_t _lastRouteMapMs = 0;
    bool _routeMapDirty = true;
    bool _showStatsInHousekeeping = false;

    Statistics _statistics;
};

// The value rounded up (towards +infinity) to the given number of decimals.
double roundUpToDecimals(int decimals, double value);
