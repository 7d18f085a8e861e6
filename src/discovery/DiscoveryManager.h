#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#include "config/DiscoveryConfiguration.h"
#include "discovery/DiscoveredRecords.h"
#include "shared/BufferPool.h"
#include "shared/IPacketReceiver.h"
#include "shared/IPooledPacket.h"
#include "shared/LogBudget.h"
#include "shared/ReferenceCountedObject.h"

class GlobalVars;
class IDatagramSocketConnection;
class IDiscoveryListener;
class TaskExecutor;
class UrlRetriever;
struct event_base;

// Listens on the local network for devices and groups (SSDP notices of
// Pelorin cores, SAP group announcements, Cistech gv1 channels), interrogates
// devices over HTTP(S), keeps what it hears with an expiry and reports it
// through the listener. It can also announce groups of its own over SAP.
//
// Threads: wiring, configure and start run on the starting thread before any
// datagram arrives; stop on the stopping thread. The sockets' i/o threads
// only allocate buffers and post one bounded task per datagram to the
// executor ("cvMainQ"), where the handlers and tick run one at a time.
// Interrogations complete on their fetches' own threads. The lock of the
// GlobalVars record guards the maps, the two texts, the interrogation gate
// and the record's fetch collections; listener calls made under it may take
// it again.
class DiscoveryManager : public ReferenceCountedObject, public IPacketReceiver
{
  public:
    // Context ids of the sockets.
    static constexpr uint64_t kContextSsdp = 1;
    static constexpr uint64_t kContextSap = 2;
    static constexpr uint64_t kContextCistech = 3;

    // What a crowded or hostile network can make us keep.
    static constexpr size_t kMaxGroups = 4096;
    static constexpr size_t kMaxAssets = 1024;
    static constexpr size_t kMaxServices = 256;
    static constexpr size_t kMaxFetchesInFlight = 4;
    // A cap that keeps refusing is reported at most this often.
    static constexpr int64_t kCapWarningSpacingMs = 60000;
    static constexpr uint64_t kNeverExpires = ~0ull;

    static constexpr const char* kPelorinCoreType = "_tvspelorincore._tcp";
    static constexpr const char* kTrelliswareType = "_cheetahs._tcp";
    static constexpr const char* kTrelliswareRadioPath = "/raw/tww/configuration";
    static constexpr const char* kTrelliswareVoiceGatewayPath = "/raw/voice_gateway/configuration";
    static constexpr int kTrelliswarePort = 443;

    // Completion bits of an interrogation's fetches.
    static constexpr unsigned kPelorinFetch = 1;
    static constexpr unsigned kRadioFetch = 2;
    static constexpr unsigned kVoiceGatewayFetch = 4;

    using Clock = int64_t (*)();

    struct AssetEntry
    {
        uint64_t expiry = 0;
        ConfigurationObjects::TalkgroupAsset asset;
        std::string json;
        std::string hostingServiceId; // empty: goes only by time or at stop
    };
    struct GroupEntry
    {
        uint64_t expiry = 0;
        ConfigurationObjects::OstrelDiscoveredGroup group;
        std::string json;
    };
    struct ServiceEntry
    {
        uint64_t expiry = 0;
        ConfigurationObjects::PlatformDiscoveredService service;
    };
    struct AdvertisedGroup
    {
        uint64_t sapInterval = 0; // 0: not over SAP
        uint64_t sapDue = 0;
        uint64_t ssdpInterval = 0; // 0: not over SSDP
        uint64_t ssdpDue = 0;
        int32_t type = 0;
        std::string rxAddress;
        int32_t rxPort = 0;
        std::string txAddress;
        int32_t txPort = 0;
    };

    // The record must outlive the manager and every interrogation it starts.
    explicit DiscoveryManager(GlobalVars& globals);
    ~DiscoveryManager() override;

    // Wiring, before configure and start.
    void setTaskExecutor(TaskExecutor* executor) { _executor = executor; }
    void setPacketAllocator(IPooledPacket::IAllocator* allocator) { _allocator = allocator; }
    void setListener(IDiscoveryListener* listener) { _listener = listener; }
    void setEventBase(event_base* base) { _base = base; }
    void setToolName(const std::string& name);
    void setNodeId(const std::string& nodeId);
    // The time base of expiries and advert schedules (steady milliseconds).
    void setClock(Clock clock) { _clock = clock; }

    bool configure(const ConfigurationObjects::DiscoveryConfiguration* configuration);
    bool start();
    // Always true. Stops the sockets, then every interrogation in flight
    // (outside the record's lock, since their completions take it), and
    // reports every asset and group as gone. No listener call follows it.
    bool stop();
    // Once a second, on the executor, in every state.
    void tick();
    bool isRunning() const { return _running.load(); }

    void advertiseGroup(const std::string& id, int32_t type, const std::string& rxAddress, int32_t rxPort,
                        const std::string& txAddress, int32_t txPort);
    void unadvertiseGroup(const std::string& id);
    // In [interval / 2, interval); an interval below 2 is returned as is.
    static uint64_t randomizedAdvertisingInterval(uint64_t interval);

    void platformServiceDiscovered(const char* id, const char* serviceJson);
    void platformServiceRediscovered(const char* id, const char* serviceJson);
    void platformServiceUndiscovered(const char* id);

    // The datagram handlers, on the executor. Each reads the buffer only
    // within its length; the caller keeps its reference.
    bool processSsdpPacket(ReferencedBuffer* buffer);
    bool processSapPacket(ReferencedBuffer* buffer);
    bool processCistechPacket(ReferencedBuffer* buffer);

    // Turn fetched documents into assets hosted by the device they name.
    void processPelorinConfiguration(const char* document);
    void processTrelliswareConfiguration(const char* radioConfiguration, const char* voiceGatewayConfiguration);

    size_t assetCount();
    size_t groupCount();
    size_t serviceCount();
    size_t advertisedGroupCount();

    bool onPacketReceiverConnected(uint64_t cookie) override;
    bool onPacketReceiverConnectFailed(uint64_t cookie) override;
    bool onPacketReceiverDisconnected(uint64_t cookie) override;
    bool onPacketReceived(uint64_t cookie, ReferencedBuffer* buffer) override;
    ReferencedBuffer* allocatePacketBuffer(uint64_t cookie, const uint8_t* data, size_t length) override;

  private:
    struct InterrogationGate;
    struct Interrogation;

    void dispatch(uint64_t cookie, ReferencedBuffer* buffer);
    bool openSocket(IDatagramSocketConnection*& slot, const char* name, uint64_t cookie,
                    const std::string& interfaceName, const ConfigurationObjects::NetworkAddress& rx,
                    const ConfigurationObjects::NetworkAddress* tx, const char* failure);
    void closeSockets();
    void stopInterrogations();
    void removeAssetsOfService(const std::string& id);
    void startFetch(Interrogation* interrogation, unsigned bit, const char* url, const char* host, int port, bool https,
                    const ConfigurationObjects::SecurityCertificate* security, const ConfigurationObjects::Tls* tls);
    static void onInterrogationComplete(UrlRetriever* fetch, unsigned bit);
    void storeAssets(const std::vector<ConfigurationObjects::TalkgroupAsset>& assets);
    // False, with a warning at most once per kCapWarningSpacingMs, when the
    // map already holds max entries.
    bool hasRoom(size_t size, size_t max, const char* what, int64_t& lastWarningMs);
    void sendSapAdvert(const std::vector<std::string>& groupLines);

    // Constant after construction.
    GlobalVars& _globals;

    // Wiring and configuration: written before start, read-only while running.
    Clock _clock;
    TaskExecutor* _executor = nullptr;
    IPooledPacket::IAllocator* _allocator = nullptr;
    IDiscoveryListener* _listener = nullptr;
    event_base* _base = nullptr;
    ConfigurationObjects::DiscoveryConfiguration _configuration;

    std::atomic<bool> _running{false};

    // Written by start and stop; the SAP socket is also used by tick on the
    // executor, which never runs beside them in the server.
    IDatagramSocketConnection* _pelorinMulticastSocket = nullptr;
    IDatagramSocketConnection* _pelorinBroadcastSocket = nullptr;
    IDatagramSocketConnection* _ssdpSocket = nullptr;
    IDatagramSocketConnection* _sapSocket = nullptr;
    IDatagramSocketConnection* _cistechSocket = nullptr;

    // The record's lock protects the following state.
    std::string _toolName;
    std::string _nodeId;
    std::map<std::string, AssetEntry> _assets;
    std::map<std::string, AdvertisedGroup> _advertisedGroups;
    std::map<std::string, GroupEntry> _groups;
    std::map<std::string, ServiceEntry> _services;
    std::shared_ptr<InterrogationGate> _gate;
    int64_t _lastGroupCapWarningMs = 0;
    int64_t _lastAssetCapWarningMs = 0;
    int64_t _lastServiceCapWarningMs = 0;

    BufferPool _pool;

    // Any thread. Datagrams prove no sender: each kind of line anyone on the
    // network can cause has one budget for all senders.
    LogBudget _datagramLog{"DiscoveryManager", "warnings about unreadable datagrams"};
    LogBudget _sapLog{"DiscoveryManager", "warnings about sap/sdp adverts"};
    LogBudget _ssdpLog{"DiscoveryManager", "warnings about ssdp notices"};
    LogBudget _detailLog{"DiscoveryManager", "debug lines about datagrams", LOG_LEVEL_DEBUG};
};
