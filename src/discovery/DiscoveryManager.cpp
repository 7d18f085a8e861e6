/*
 * Finds talk groups and devices on the network, reports them to a listener and advertises the
 * node's own groups over SAP. Sockets pass datagrams to onPacketReceived, which queues them for
 * dispatch on the executor; the handler for the cookie then updates _groups or _assets, or starts
 * HTTP interrogations of a device. Interrogation results go to the listener, and documents given
 * to the configuration methods become assets. tick has to be called regularly: it ages entries,
 * sends due adverts and deletes finished fetches. The maps are shared under the recursive lock of
 * GlobalVars, which is held during listener callbacks too.
 */
#include "discovery/DiscoveryManager.h"

#include <arpa/inet.h>
#include <string.h>
#include <strings.h>

#include <cctype>
#include <mutex>
#include <vector>

#include "discovery/CistechAnnouncement.h"
#include "discovery/PelorinParser.h"
#include "discovery/PlatformServiceDiscovery.h"
#include "discovery/SapAdvert.h"
#include "discovery/SsdpNotice.h"
#include "discovery/TrelliswareParser.h"
#include "shared/CryptoBasics.h"
#include "shared/GlobalVars.h"
#include "shared/HttpParser.h"
#include "shared/IDiscoveryListener.h"
#include "shared/ILogger.h"
#include "shared/ReferencedBuffer.h"
#include "shared/TaskExecutor.h"
#include "shared/UdpSocketConnection.h"
#include "shared/UrlRetriever.h"
#include "shared/Utils.h"

namespace
{

const char* const kTag = "DiscoveryManager";
using Lock = std::lock_guard<std::recursive_mutex>;

// The size check has to come with the bounded compare: without it "abc" would match "abcd", since
// just the first size() characters are looked at.
bool sameIgnoringCase(const std::string& first, const std::string& second)
{
    return first.size() == second.size() && strncasecmp(first.c_str(), second.c_str(), first.size()) == 0;
}

// A zero or negative lifetime ends at once, because tick keeps an entry while its expiry is
// greater than now. With now 5000, a lifetime of 30000 gives 35000 and one of -1 gives 5000.
uint64_t expiryAfter(int64_t now, int64_t ms)
{
    return static_cast<uint64_t>(now) + static_cast<uint64_t>(ms > 0 ? ms : 0);
}

// The subtraction wraps in unsigned arithmetic and the cast brings the sign back: expiry 1000 and
// now 1500 give -500, so the log shows how long ago an entry lapsed.
long diffOf(uint64_t expiry, uint64_t now)
{
    return static_cast<long>(static_cast<int64_t>(expiry - now));
}

} // namespace

// Whether the interrogations of one run may still report, and which fetches
// they have in flight. Shared by the manager and its interrogations, which
// may outlive it; guarded by the record's lock.
struct DiscoveryManager::InterrogationGate
{
    // Set to false by stopInterrogations and not set back; start makes a new gate instead.
    bool open = true;
    // These pointers are also listed in the in-flight set of GlobalVars. The size of this set is
    // what kMaxFetchesInFlight limits.
    std::set<UrlRetriever*> fetches;
};

// One device interrogation, shared by its fetches; the completion of its last
// fetch frees it.
struct DiscoveryManager::Interrogation
{
    // Kept here because the completion callback has no manager to ask for the lock.
    GlobalVars* globals = nullptr;
    std::shared_ptr<InterrogationGate> gate;
    IDiscoveryListener* listener = nullptr;
    // The Pelorin document or, for trellisware, the radio configuration; it stays empty when that
    // fetch fails.
    std::string firstBody;
    std::string secondBody;
    // Bits of the fetches that have ended, whether well or badly; the interrogation is over when
    // they equal expected.
    unsigned completed = 0;
    unsigned expected = 0;
    // One bad fetch sets it for the whole interrogation, so a trellisware result is reported with
    // both bodies or not at all.
    bool failed = false;
    std::string serviceId;
};

DiscoveryManager::DiscoveryManager(GlobalVars& globals)
    : _globals(globals), _clock(&Utils::steadyNowMs), _gate(std::make_shared<InterrogationGate>())
{
}

// stop reports the assets and groups still kept and takes the lock, so the listener and GlobalVars
// must outlive the manager.
DiscoveryManager::~DiscoveryManager()
{
    stop();
}

// Takes effect with the next advert: sendSapAdvert copies the name under the same lock.
void DiscoveryManager::setToolName(const std::string& name)
{
    Lock guard(_globals.getLock());
    _toolName = name;
}

void DiscoveryManager::setNodeId(const std::string& nodeId)
{
    Lock guard(_globals.getLock());
    _nodeId = nodeId;
}

// Stores the configuration, then checks the enabled methods in turn and returns at the first
// missing value; a disabled method may lack its certificate or interface name. start and the
// packet handlers read _configuration without a lock, so call this while discovery is stopped.
bool DiscoveryManager::configure(const ConfigurationObjects::DiscoveryConfiguration* configuration)
{
    if (configuration == nullptr)
    {
        CV_LOGW(kTag, "no configuration provided");
        return false;
    }
    _configuration = *configuration;
    const ConfigurationObjects::DiscoveryConfiguration& c = _configuration;
    if (c.pelorin.enabled && c.pelorin.security.certificate.empty())
    {
        CV_LOGE(kTag, "no X.509 certificate provided for pelorin");
        return false;
    }
    if (c.pelorin.enabled && c.pelorin.security.key.empty())
    {
        CV_LOGE(kTag, "no X.509 private key provided for pelorin");
        return false;
    }
    if (c.ssdp.enabled && c.ssdp.interfaceName.empty())
    {
        CV_LOGE(kTag, "no interfaceName provided for ssdp");
        return false;
    }
    if (c.sap.enabled && c.sap.interfaceName.empty())
    {
        CV_LOGE(kTag, "no interfaceName provided for sap");
        return false;
    }
    if (c.cistech.enabled && c.cistech.interfaceName.empty())
    {
        CV_LOGE(kTag, "no interfaceName provided for cistech");
        return false;
    }
    if (c.trellisware.enabled && c.trellisware.security.certificate.empty())
    {
        CV_LOGE(kTag, "no X.509 certificate provided for trellisware");
        return false;
    }
    return true;
}

// Creates a socket, points it at its receive address and starts it on the shared event base. The
// cookie comes back with the socket's datagrams and selects the handler in dispatch. tx is given
// for a socket that also sends and is null otherwise.
bool DiscoveryManager::openSocket(IDatagramSocketConnection*& slot, const char* name, uint64_t cookie,
                                  const std::string& interfaceName, const ConfigurationObjects::NetworkAddress& rx,
                                  const ConfigurationObjects::NetworkAddress* tx, const char* failure)
{
    UdpSocketConnection* socket = new UdpSocketConnection(name, IDatagramSocketConnection::kModePackets,
                                                          static_cast<IPacketReceiver*>(this), cookie);
    socket->setNicName(interfaceName);
    socket->setRxAddress(rx.address);
    socket->setRxPort(rx.port);
    if (tx != nullptr)
    {
        socket->setTxAddress(tx->address);
        socket->setTxPort(tx->port);
    }
    socket->setEventBase(_base);
    // Stored before start is tried, so that closeSockets finds and frees a socket that failed to
    // start.
    slot = socket;
    if (!socket->start())
    {
        CV_LOGE(kTag, "%s", failure);
        return false;
    }
    return true;
}

// Opens the sockets of the enabled methods one after another; the first failure skips the rest and
// undoes what was opened. A call while running returns true and changes nothing, so a new
// configuration needs a stop in between.
bool DiscoveryManager::start()
{
    if (_running.load())
        return true;
    {
        // A gate closed by an earlier stop is replaced, not reopened: interrogations left from
        // that run hold the old gate and must stay silent.
        Lock guard(_globals.getLock());
        if (!_gate->open)
            _gate = std::make_shared<InterrogationGate>();
    }
    // Set before the sockets open, because dispatch drops datagrams while this is false and the
    // first one may arrive as soon as a socket is up.
    _running.store(true);
    const ConfigurationObjects::DiscoveryConfiguration& c = _configuration;

    bool opened = true;
    if (c.pelorin.enabled)
    {
        CV_LOGI(kTag, "discovering via pelorin");
        // Both Pelorin sockets use the SSDP cookie, so a notice sent to SSDP's well-known
        // multicast group and one sent as a broadcast end up in the same handler. The && below
        // keeps the second socket from being opened when the first fails.
        ConfigurationObjects::NetworkAddress multicast;
        multicast.address = "239.255.255.250";
        multicast.port = 1900;
        ConfigurationObjects::NetworkAddress broadcast;
        broadcast.address = "255.255.255.255";
        broadcast.port = 1900;
        opened = openSocket(_pelorinMulticastSocket, "PelorinMC", kContextSsdp, c.pelorin.interfaceName, multicast,
                            nullptr, "failed to start udp socket connection for pelorin multicast") &&
                 openSocket(_pelorinBroadcastSocket, "PelorinBC", kContextSsdp, c.pelorin.interfaceName, broadcast,
                            nullptr, "failed to start udp socket connection for pelorin broadcast");
    }
    else
        CV_LOGI(kTag, "pelorin discovery has been disabled");

    if (opened && c.ssdp.enabled)
    {
        CV_LOGI(kTag, "discovering on ssdp");
        opened = openSocket(_ssdpSocket, "SSDP", kContextSsdp, c.ssdp.interfaceName, c.ssdp.address, nullptr,
                            "failed to start udp socket connection for ssdp");
    }
    else if (opened)
        CV_LOGI(kTag, "ssdp discovery has been disabled");

    if (opened && c.sap.enabled)
    {
        CV_LOGI(kTag, "discovering on sap");
        // SAP is the one method given a transmit address: sendSapAdvert sends the node's own
        // adverts through this socket, to the address it listens on.
        opened = openSocket(_sapSocket, "SAP/SDP", kContextSap, c.sap.interfaceName, c.sap.address, &c.sap.address,
                            "failed to start udp socket connection for sap");
    }
    else if (opened)
        CV_LOGI(kTag, "sap discovery has been disabled");

    if (opened && c.cistech.enabled)
    {
        CV_LOGI(kTag, "discovering for cistech gv1");
        opened = openSocket(_cistechSocket, "CISTECH", kContextCistech, c.cistech.interfaceName, c.cistech.address,
                            nullptr, "failed to start udp socket connection for cistech");
    }
    else if (opened)
        CV_LOGI(kTag, "cistech gv1 discovery has been disabled");

    if (!opened)
    {
        // stop closes the sockets opened so far and sets _running back to false, so a later start
        // is not taken for a repeated one.
        stop();
        return false;
    }

    // Comes after the sockets, so service discovery is not started when one of them failed.
    if (c.trellisware.enabled)
    {
        CV_LOGI(kTag, "discovering for trellisware");
        platformStartServiceDiscovery(kTrelliswareType, nullptr);
    }
    else
        CV_LOGI(kTag, "trellisware discovery has been disabled");
    return true;
}

// Works for a start that got halfway and for repeated calls: empty slots are passed over, and a
// closed one is set to null.
void DiscoveryManager::closeSockets()
{
    for (IDatagramSocketConnection** slot :
         {&_pelorinMulticastSocket, &_pelorinBroadcastSocket, &_ssdpSocket, &_sapSocket, &_cistechSocket})
    {
        if (*slot == nullptr)
            continue;
        (*slot)->stop();
        delete *slot;
        *slot = nullptr;
    }
}

// Closes the gate, so interrogations still running end without a report, and takes over their
// fetches.
void DiscoveryManager::stopInterrogations()
{
    // A fetch's completion takes the record's lock on the fetch's thread, and
    // stopping a fetch waits for that thread: take the fetches out under the
    // lock, stop them outside it.
    std::vector<UrlRetriever*> fetches;
    {
        Lock guard(_globals.getLock());
        _gate->open = false;
        for (UrlRetriever* fetch : _gate->fetches)
        {
            // Leaving both sets tells onInterrogationComplete that this fetch is no longer its to
            // hand to tick; otherwise it would be deleted here and there as well.
            _globals.getInFlightFetches().erase(fetch);
            fetches.push_back(fetch);
        }
        _gate->fetches.clear();
    }
    for (UrlRetriever* fetch : fetches)
    {
        fetch->stop();
        delete fetch;
    }
}

// Shuts down the sources first: sockets, then platform discovery, then fetches. After that the
// records are reported as gone and dropped, since a source still running could add entries again.
// Advertised groups are forgotten too and have to be advertised anew. Called again, it has nothing
// left to report.
bool DiscoveryManager::stop()
{
    _running.store(false);
    closeSockets();
    if (_configuration.trellisware.enabled)
        platformStopServiceDiscovery(kTrelliswareType, nullptr);
    stopInterrogations();

    Lock guard(_globals.getLock());
    for (const auto& asset : _assets)
    {
        if (_listener != nullptr)
            _listener->onAssetUndiscovered(asset.second.asset.group.id.c_str(), asset.second.json.c_str());
    }
    _assets.clear();
    _advertisedGroups.clear();
    for (const auto& group : _groups)
    {
        if (_listener != nullptr)
            _listener->onGroupUndiscovered(group.second.group.id.c_str(), group.second.json.c_str());
    }
    _groups.clear();
    // Services go without a callback of their own; the listener learns about assets and groups.
    _services.clear();
    return true;
}

// ---------------------------------------------------------------------------
// Datagrams

ReferencedBuffer* DiscoveryManager::allocatePacketBuffer(uint64_t, const uint8_t* data, size_t length)
{
    return _pool.allocate(data, length);
}

// Does no parsing on the calling thread: the buffer goes to the executor. The manager takes over
// the caller's reference to buffer, so the early returns have to release it.
bool DiscoveryManager::onPacketReceived(uint64_t cookie, ReferencedBuffer* buffer)
{
    if (buffer == nullptr || buffer->payload().data() == nullptr || buffer->payload().size() == 0)
    {
        if (buffer != nullptr)
            buffer->release();
        if (_datagramLog.admit(this))
            CV_LOGW(kTag, "{%p} no data in inbound packet", static_cast<void*>(this));
        return true;
    }
    // With no executor the datagram is dropped, not handled on the calling thread.
    if (_executor == nullptr)
    {
        buffer->release();
        return true;
    }
    // Bounded: a flood of datagrams is dropped at the queue's bound rather
    // than growing it. A refused task dies with this call, and with it both
    // references.
    RefPtr<DiscoveryManager> self(this);
    // adopt takes over the caller's reference without adding one, so this path has no release of
    // its own. self keeps the manager alive until the task has run.
    RefPtr<ReferencedBuffer> held = RefPtr<ReferencedBuffer>::adopt(buffer);
    _executor->submit(
        "onPacketReceived", [self, held, cookie]() { self->dispatch(cookie, held.get()); }, TaskExecutor::kBounded);
    return true;
}

// The executor's side of onPacketReceived. What the handlers return is not looked at.
void DiscoveryManager::dispatch(uint64_t cookie, ReferencedBuffer* buffer)
{
    // A datagram queued before stop is dropped: nothing reaches the listener
    // after it.
    if (!_running.load())
        return;
    switch (cookie)
    {
    case kContextSsdp:
        processSsdpPacket(buffer);
        break;
    case kContextSap:
        processSapPacket(buffer);
        break;
    case kContextCistech:
        processCistechPacket(buffer);
        break;
    default:
        if (_datagramLog.admit(this))
            CV_LOGE(kTag, "{%p} packet receiver received a packet for an unknown context", static_cast<void*>(this));
        break;
    }
}

// This callback and the two after it just log, on the executor, and hold a reference to the
// manager until the task is done.
bool DiscoveryManager::onPacketReceiverConnected(uint64_t)
{
    RefPtr<DiscoveryManager> self(this);
    if (_executor != nullptr)
        _executor->submit("onPacketReceiverConnected", [self]()
                          { CV_LOGD(kTag, "{%p} packet receiver is connected", static_cast<void*>(self.get())); });
    return true;
}

bool DiscoveryManager::onPacketReceiverConnectFailed(uint64_t)
{
    RefPtr<DiscoveryManager> self(this);
    if (_executor != nullptr)
        _executor->submit("onPacketReceiverConnectFailed", [self]()
                          { CV_LOGW(kTag, "{%p} packet receiver connection failed", static_cast<void*>(self.get())); });
    return true;
}

bool DiscoveryManager::onPacketReceiverDisconnected(uint64_t)
{
    RefPtr<DiscoveryManager> self(this);
    if (_executor != nullptr)
        _executor->submit("onPacketReceiverDisconnected", [self]()
                          { CV_LOGD(kTag, "{%p} packet receiver disconnected", static_cast<void*>(self.get())); });
    return true;
}

// Tells whether a map with size entries may take one more and, when it may not, spaces the
// warnings by kCapWarningSpacingMs. With max 3, sizes 0 to 2 have room and size 3 has none.
// Assets, groups and services have separate lastWarningMs values, guarded by the lock that the
// callers hold. Entries already known are refreshed without asking here.
bool DiscoveryManager::hasRoom(size_t size, size_t max, const char* what, int64_t& lastWarningMs)
{
    if (size < max)
        return true;
    const int64_t now = _clock();
    if (lastWarningMs == 0 || now - lastWarningMs >= kCapWarningSpacingMs)
    {
        // 0 stands for not warned yet, so a clock reading of 0 is stored as 1.
        lastWarningMs = now != 0 ? now : 1;
        CV_LOGW(kTag, "{%p} already keeping %zu discovered %s - ignoring further ones", static_cast<void*>(this), max,
                what);
    }
    return false;
}

// ---------------------------------------------------------------------------
// Ageing and advertising

void DiscoveryManager::removeAssetsOfService(const std::string& id)
{
    // Assets heard from cistech carry no hosting service, so an empty id would match them and
    // remove them.
    if (id.empty())
        return;
    // The same thread may hold it already: tick and processSsdpPacket call in here with the lock
    // taken.
    Lock guard(_globals.getLock());
    for (auto it = _assets.begin(); it != _assets.end();)
    {
        // The asset's id comes from the device's document and the service's from a notice or the
        // platform, so the two may differ in case.
        if (!sameIgnoringCase(it->second.hostingServiceId, id))
        {
            ++it;
            continue;
        }
        CV_LOGW(kTag, "asset '%s' has removed due to it's hosting service being removed",
                Utils::loggable(it->first).c_str());
        // The callback gets pointers into the entry's strings, so it has to come before the erase.
        if (_listener != nullptr)
            _listener->onAssetUndiscovered(it->second.asset.group.id.c_str(), it->second.json.c_str());
        it = _assets.erase(it);
    }
}

// Periodic upkeep. Under the lock it picks up finished fetches, ages the three maps and collects
// due adverts; deleting the fetches and sending wait until the lock is released.
void DiscoveryManager::tick()
{
    const uint64_t now = static_cast<uint64_t>(_clock());
    std::vector<UrlRetriever*> finished;
    std::vector<std::string> groupLines;
    {
        Lock guard(_globals.getLock());
        std::list<UrlRetriever*>& done = _globals.getFinishedFetches();
        finished.assign(done.begin(), done.end());
        done.clear();

        // Services are aged before assets. storeAssets marks its assets kNeverExpires, so they go
        // here together with their service and not in the loop that follows.
        for (auto it = _services.begin(); it != _services.end();)
        {
            if (it->second.expiry > now)
            {
                ++it;
                continue;
            }
            const std::string id = it->first;
            CV_LOGW(kTag, "service '%s' has disappeared (diff=%ld)", Utils::loggable(id).c_str(),
                    diffOf(it->second.expiry, now));
            removeAssetsOfService(id);
            it = _services.erase(it);
        }
        for (auto it = _assets.begin(); it != _assets.end();)
        {
            if (it->second.expiry > now)
            {
                ++it;
                continue;
            }
            CV_LOGW(kTag, "asset '%s' has disappeared (diff=%ld)", Utils::loggable(it->first).c_str(),
                    diffOf(it->second.expiry, now));
            if (_listener != nullptr)
                _listener->onAssetUndiscovered(it->second.asset.group.id.c_str(), it->second.json.c_str());
            it = _assets.erase(it);
        }
        for (auto it = _groups.begin(); it != _groups.end();)
        {
            if (it->second.expiry > now)
            {
                ++it;
                continue;
            }
            CV_LOGW(kTag, "group '%s' has disappeared (diff=%ld)", Utils::loggable(it->first).c_str(),
                    diffOf(it->second.expiry, now));
            if (_listener != nullptr)
                _listener->onGroupUndiscovered(it->second.group.id.c_str(), it->second.json.c_str());
            it = _groups.erase(it);
        }
        // An interval of 0 means the group is not advertised by that method. The next time is
        // counted from now and not from the missed one, so a late tick sends one advert rather
        // than catching up on several.
        for (auto& entry : _advertisedGroups)
        {
            AdvertisedGroup& advertised = entry.second;
            if (advertised.sapInterval != 0 && now >= advertised.sapDue)
            {
                advertised.sapDue = now + randomizedAdvertisingInterval(advertised.sapInterval);
                SapAdvert::Group group;
                group.id = entry.first;
                group.type = advertised.type;
                group.rxAddress = advertised.rxAddress;
                group.rxPort = advertised.rxPort;
                group.txAddress = advertised.txAddress;
                group.txPort = advertised.txPort;
                // The lines of all groups due in this tick travel in one packet.
                groupLines.push_back(SapAdvert::groupLine(group));
            }
            if (advertised.ssdpInterval != 0 && now >= advertised.ssdpDue)
            {
                advertised.ssdpDue = now + randomizedAdvertisingInterval(advertised.ssdpInterval);
                CV_LOGD(kTag, "advertising group %s on ssdp", entry.first.c_str());
            }
        }
    }
    // Deleting a fetch joins its thread: outside the lock.
    for (UrlRetriever* fetch : finished)
        delete fetch;
    if (!groupLines.empty())
        sendSapAdvert(groupLines);
}

// Spreads adverts over the upper half of the interval, so nodes that started together drift apart.
// An interval of 10000 has half 5000 and gives 5000 to 9999. An interval of 3 has half 1 and gives
// 1, since a remainder by 1 is 0. An interval of 1 has half 0 and is returned as it is, because a
// remainder by 0 is undefined.
uint64_t DiscoveryManager::randomizedAdvertisingInterval(uint64_t interval)
{
    const uint64_t half = interval / 2;
    // An interval below 2 leaves no range to pick from.
    const uint64_t result = half == 0 ? interval : Crypto::randomUint64() % half + half;
    CV_LOGD(kTag, "randomizedAdvertisingInterval %lu results in %lu", static_cast<unsigned long>(interval),
            static_cast<unsigned long>(result));
    return result;
}

// Registers a group once; a later call with the same id changes nothing, so new addresses need an
// unadvertiseGroup first. The intervals are taken from the configuration at this moment, and a
// later configure does not reach groups already registered. The first SAP advert leaves with the
// tick that finds it due, not from here.
void DiscoveryManager::advertiseGroup(const std::string& id, int32_t type, const std::string& rxAddress, int32_t rxPort,
                                      const std::string& txAddress, int32_t txPort)
{
    void* self = this;
    CV_LOGD(kTag, "{%p} advertiseGroup %s", self, id.c_str());
    Lock guard(_globals.getLock());
    if (_advertisedGroups.count(id) != 0)
        return;
    CV_LOGD(kTag, "{%p} advertiseGroup adding %s", self, id.c_str());
    AdvertisedGroup entry;
    entry.type = type;
    entry.rxAddress = rxAddress;
    entry.rxPort = rxPort;
    entry.txAddress = txAddress;
    entry.txPort = txPort;
    const uint64_t now = static_cast<uint64_t>(_clock());
    const ConfigurationObjects::Advertising& ssdp = _configuration.ssdp.advertising;
    // Needs the method and its advertising switched on and a positive interval; the same goes for
    // SAP below. Otherwise the group is kept without a due time, and a negative interval does not
    // get to the unsigned cast, where it would turn into a huge one.
    if (_configuration.ssdp.enabled && ssdp.enabled && ssdp.intervalMs > 0)
    {
        entry.ssdpInterval = static_cast<uint64_t>(ssdp.intervalMs);
        entry.ssdpDue = now + randomizedAdvertisingInterval(entry.ssdpInterval);
    }
    const ConfigurationObjects::Advertising& sap = _configuration.sap.advertising;
    if (_configuration.sap.enabled && sap.enabled && sap.intervalMs > 0)
    {
        entry.sapInterval = static_cast<uint64_t>(sap.intervalMs);
        entry.sapDue = now + randomizedAdvertisingInterval(entry.sapInterval);
    }
    _advertisedGroups[id] = entry;
}

// An unknown id is ignored. Nothing is sent to withdraw the group: another node running this code
// drops it once its ageTimeoutMs has passed without an advert.
void DiscoveryManager::unadvertiseGroup(const std::string& id)
{
    void* self = this;
    CV_LOGD(kTag, "{%p} unadvertiseGroup %s", self, id.c_str());
    Lock guard(_globals.getLock());
    auto it = _advertisedGroups.find(id);
    if (it == _advertisedGroups.end())
        return;
    CV_LOGD(kTag, "{%p} unadvertiseGroup removed %s", self, id.c_str());
    _advertisedGroups.erase(it);
}

// Builds one packet for the given lines and sends it on the SAP socket. tick calls it after
// releasing the lock, which is taken again just long enough to copy the two names.
void DiscoveryManager::sendSapAdvert(const std::vector<std::string>& groupLines)
{
    std::string node;
    std::string tool;
    {
        Lock guard(_globals.getLock());
        node = _nodeId;
        tool = _toolName;
    }
    uint32_t origin = 0;
    in_addr address{};
    // origin stays 0 when the configured SAP address is not dotted IPv4. s_addr is in network byte
    // order and is passed on that way.
    if (inet_pton(AF_INET, _configuration.sap.address.address.c_str(), &address) == 1)
        origin = address.s_addr;
    std::vector<uint8_t> packet;
    std::string body;
    if (!SapAdvert::buildPacket(groupLines, node, tool, _configuration.sap.sharedDigestText, origin, packet, body))
        CV_LOGE(kTag, "could not setup digester for sap/sdp advert");
    // There is no SAP socket while discovery is stopped or SAP is disabled, and the advert is then
    // dropped.
    if (_sapSocket == nullptr)
        return;
    IPooledPacket* out = _allocator != nullptr ? _allocator->allocatePacket(1) : nullptr;
    if (out == nullptr)
    {
        CV_LOGE(kTag, "could not allocate a packet for sap/sdp advert");
        return;
    }
    out->setData(packet.data(), packet.size());
    _sapSocket->sendIfNotEmpty(out);
    CV_LOGD(kTag, "sending sap/sdp advert \n%s", body.c_str());
}

// ---------------------------------------------------------------------------
// SAP

bool DiscoveryManager::processSapPacket(ReferencedBuffer* buffer)
{
    void* self = this;
    const uint8_t* data = buffer->payload().data();
    const size_t length = buffer->payload().size();
    // A refused header is the one case that returns false; a datagram dropped further down still
    // counts as handled.
    const SapAdvert::HeaderCheck check = SapAdvert::checkHeader(data, length);
    if (check != SapAdvert::HeaderCheck::kAccepted)
    {
        // The text from headerWarning is the format string itself and gets self as its one
        // argument, so a new text there may hold a single %p and no other conversion.
        if (_sapLog.admit(self))
            CV_LOGW(kTag, SapAdvert::headerWarning(check), self);
        return false;
    }
    SapAdvert::Advert advert;
    // The subtraction is unsigned and would wrap for a datagram shorter than kHeaderSize, so the
    // header check has to come first.
    SapAdvert::parseBody(reinterpret_cast<const char*>(data) + SapAdvert::kHeaderSize, length - SapAdvert::kHeaderSize,
                         _configuration.sap.sharedDigestText, advert);
    if (!advert.digestComputed)
        CV_LOGE(kTag, "could not setup digester for sap/sdp advert");
    for (const std::string& line : advert.unknownLines)
    {
        if (_sapLog.admit(self))
            CV_LOGW(kTag, "{%p} cannot understand sap/sdp [%s]", self, Utils::loggable(line).c_str());
    }
    for (const std::string& line : advert.extendedGroupLines)
    {
        if (_sapLog.admit(self))
            CV_LOGW(kTag, "{%p} sap group advert extended beyond understood tokens [%s]", self,
                    Utils::loggable(line).c_str());
    }

    // The body is judged before _groups is touched. An advert without a node is dropped in
    // silence, one with a wrong digest may leave a log line, and neither refreshes a group.
    switch (SapAdvert::checkBody(advert))
    {
    case SapAdvert::BodyCheck::kNoNode:
        return true;
    case SapAdvert::BodyCheck::kDigestMismatch:
        if (_sapLog.admit(self))
            CV_LOGW(kTag, "{%p} digest does not check out", self);
        return true;
    case SapAdvert::BodyCheck::kAccepted:
        break;
    }
    if (advert.groups.empty())
        return true;

    const int64_t now = _clock();
    Lock guard(_globals.getLock());
    for (const SapAdvert::Group& heard : advert.groups)
    {
        auto it = _groups.find(heard.id);
        const bool known = it != _groups.end();
        if (!known)
        {
            // At the cap a new group is skipped while the loop goes on, so known groups later in
            // the same advert are still refreshed.
            if (!hasRoom(_groups.size(), kMaxGroups, "groups", _lastGroupCapWarningMs))
                continue;
            it = _groups.emplace(heard.id, GroupEntry()).first;
        }
        GroupEntry& entry = it->second;
        // The fields are written for known groups too, so a changed address reaches the listener
        // in the JSON of the rediscovered callback.
        entry.group.id = heard.id;
        entry.group.type = heard.type;
        entry.group.rx.address = heard.rxAddress;
        entry.group.rx.port = heard.rxPort;
        entry.group.tx.address = heard.txAddress;
        entry.group.tx.port = heard.txPort;
        entry.json = ConfigurationObjects::toJsonText(entry.group);
        entry.expiry = expiryAfter(now, _configuration.sap.ageTimeoutMs);
        const std::string shown = Utils::loggable(heard.id);
        if (known)
        {
            if (_detailLog.admit(self))
                CV_LOGD(kTag, "{%p} rediscovered group [%s]", self, shown.c_str());
            if (_listener != nullptr)
                _listener->onGroupRediscovered(entry.group.id.c_str(), entry.json.c_str());
        }
        else
        {
            if (_detailLog.admit(self))
                CV_LOGD(kTag, "{%p} discovered group [%s]", self, shown.c_str());
            if (_listener != nullptr)
                _listener->onGroupDiscovered(entry.group.id.c_str(), entry.json.c_str());
        }
        // Another advert has just announced a group we advertise, so our own turn is put off. With
        // an interval of 10000 and now 20000 it moves to between 25000 and 29999, and hearing the
        // group again before then moves it on once more. alwaysAdvertise turns this off.
        auto advertised = _advertisedGroups.find(heard.id);
        if (!_configuration.sap.advertising.alwaysAdvertise && advertised != _advertisedGroups.end() &&
            advertised->second.sapInterval != 0)
        {
            if (_detailLog.admit(self))
                CV_LOGD(kTag, "{%p} advertised group %s is advertised by another - optimizing our own advertisement",
                        self, shown.c_str());
            advertised->second.sapDue =
                static_cast<uint64_t>(now) + randomizedAdvertisingInterval(advertised->second.sapInterval);
        }
    }
    return true;
}

// ---------------------------------------------------------------------------
// Cistech

bool DiscoveryManager::processCistechPacket(ReferencedBuffer* buffer)
{
    void* self = this;
    if (_detailLog.admit(self))
        CV_LOGD(kTag, "{%p} packet receiver processing cistech packet", self);
    CistechAnnouncement::Channel channel;
    switch (CistechAnnouncement::parse(buffer->payload().data(), buffer->payload().size(), channel))
    {
    case CistechAnnouncement::Parse::kNoSignature:
        if (_detailLog.admit(self))
            CV_LOGD(kTag, "{%p} packet does not contain cistech gv1 signature", self);
        return true;
    case CistechAnnouncement::Parse::kFieldTooLong:
        if (_datagramLog.admit(self))
            CV_LOGW(kTag, "{%p} cistech gv1 announcement has a field longer than %zu bytes", self,
                    CistechAnnouncement::kMaxFieldLength);
        return true;
    case CistechAnnouncement::Parse::kAccepted:
        break;
    }
    std::string source;
    switch (CistechAnnouncement::sourceAddress(buffer->sideBuffer().data(), buffer->sideBuffer().size(), source))
    {
    case CistechAnnouncement::Source::kMissing:
        if (_datagramLog.admit(self))
            CV_LOGE(kTag, "{%p} no source ip address information", self);
        return true;
    case CistechAnnouncement::Source::kNotIpv4:
        if (_datagramLog.admit(self))
            CV_LOGE(kTag, "{%p} source ip address could not be determined", self);
        return true;
    case CistechAnnouncement::Source::kAccepted:
        break;
    }
    // The id is derived from name, address, port and sender, so a channel with a changed port
    // counts as a new asset, and the old one lapses by age.
    const std::string id = CistechAnnouncement::identifier(channel, source);
    const int64_t now = _clock();

    Lock guard(_globals.getLock());
    auto it = _assets.find(id);
    const bool known = it != _assets.end();
    if (!known)
    {
        if (!hasRoom(_assets.size(), kMaxAssets, "assets", _lastAssetCapWarningMs))
            return true;
        // Built just once, as an equal id stands for equal channel fields. hostingServiceId is not
        // filled in, so these assets end by age and not with a service.
        AssetEntry entry;
        CistechAnnouncement::buildAsset(channel, id, entry.asset);
        entry.json = ConfigurationObjects::groupToJsonText(entry.asset.group);
        it = _assets.emplace(id, std::move(entry)).first;
    }
    // Set for new and known assets alike; tick removes the asset when no further announcement
    // moves this on in time.
    it->second.expiry = expiryAfter(now, _configuration.cistech.ageTimeoutMs);
    if (known)
    {
        if (_detailLog.admit(self))
            CV_LOGD(kTag, "{%p} rediscovered asset [%s]", self, Utils::loggable(id).c_str());
        if (_listener != nullptr)
            _listener->onAssetRediscovered(it->second.asset.group.id.c_str(), it->second.json.c_str());
    }
    else
    {
        if (_detailLog.admit(self))
            CV_LOGD(kTag, "{%p} discovered asset [%s]", self, Utils::loggable(id).c_str());
        if (_listener != nullptr)
            _listener->onAssetDiscovered(it->second.asset.group.id.c_str(), it->second.json.c_str());
    }
    return true;
}

// ---------------------------------------------------------------------------
// SSDP and interrogation

bool DiscoveryManager::processSsdpPacket(ReferencedBuffer* buffer)
{
    void* self = this;
    SsdpNotice::Notice notice;
    // Datagrams that do not parse as a notice are passed over without a log line; the sockets also
    // receive other traffic sent to the same port.
    if (!SsdpNotice::parse(buffer->payload().data(), buffer->payload().size(), notice))
        return true;

    // A notice may only send us to the device that sent it: a location on
    // another machine would make us fetch from wherever a stranger says.
    std::string location(notice.location);
    // The parser takes a writable buffer and is given the copy, so notice.location keeps its text
    // for service.uri below.
    ParsedUrl url;
    const SmartBuffer<unsigned char>& side = buffer->sideBuffer();
    if (parseUrl(&url, &location[0]) != 0 || url.host == nullptr ||
        !SsdpNotice::hostIsSource(url.host, reinterpret_cast<const sockaddr*>(side.data()), side.size()))
    {
        if (_detailLog.admit(self))
            CV_LOGD(kTag, "{%p} ssdp notice of '%s' names a location other than its sender - ignored", self,
                    Utils::loggable(notice.id).c_str());
        return true;
    }

    const int64_t now = _clock();
    // Seconds become milliseconds: a maximum age of 1800 gives a lifetime of 1800000.
    const uint64_t expiry = expiryAfter(now, notice.maxAgeSecs * 1000);
    std::string json;
    {
        Lock guard(_globals.getLock());
        auto it = _services.find(notice.id);
        if (it != _services.end())
        {
            // An equal or lower version just extends the lifetime, so repeated notices do not
            // cause repeated fetches. With version 5 kept, a notice with 5 ends here, and one with
            // 6 goes on to be interrogated again.
            if (it->second.service.configurationVersion >= notice.version)
            {
                it->second.expiry = expiry;
                return true;
            }
            // The assets belong to the outdated configuration and are reported as gone; storing
            // the new document brings the current ones in. Erasing the entry also frees a place,
            // so a newer version of a known service gets past hasRoom even when the map was full.
            removeAssetsOfService(notice.id);
            _services.erase(it);
        }
        if (!hasRoom(_services.size(), kMaxServices, "services", _lastServiceCapWarningMs))
            return true;
        if (_detailLog.admit(self))
            CV_LOGD(kTag, "{%p} ssdp pelorin device %s, cv=%ld, location=%s, validAgeSecs=%ld", self,
                    Utils::loggable(notice.id).c_str(), static_cast<long>(notice.version),
                    Utils::loggable(notice.location).c_str(), static_cast<long>(notice.maxAgeSecs));
        ServiceEntry entry;
        entry.expiry = expiry;
        ConfigurationObjects::PlatformDiscoveredService& service = entry.service;
        service.id = notice.id;
        service.type = kPelorinCoreType;
        service.name = "SSDP Device";
        service.uri = notice.location;
        service.configurationVersion = notice.version;
        // The interrogation starts from the JSON form that the platform callbacks also use. The
        // text is made under the lock and handed on after its release, so fetches are not started
        // with the lock held.
        json = ConfigurationObjects::toJsonText(service);
        _services.emplace(notice.id, std::move(entry));
    }
    platformServiceDiscovered(notice.id, json.c_str());
    return true;
}

void DiscoveryManager::platformServiceDiscovered(const char* id, const char* serviceJson)
{
    if (!_running.load())
        return;
    if (_detailLog.admit(this))
        CV_LOGD(kTag, "{%p} platformServiceDiscovered %s, %s", static_cast<void*>(this), Utils::loggable(id).c_str(),
                Utils::loggable(serviceJson).c_str());
    // First and repeated sightings are treated alike: both lead to an interrogation.
    platformServiceRediscovered(id, serviceJson);
}

void DiscoveryManager::platformServiceUndiscovered(const char* id)
{
    if (!_running.load())
        return;
    CV_LOGE(kTag, "{%p} TODO platformServiceUndiscovered %s", static_cast<void*>(this), Utils::loggable(id).c_str());
    // A null id becomes an empty one, for which nothing is removed.
    removeAssetsOfService(id != nullptr ? id : "");
}

// Chooses by the service's type how to question it: a Pelorin device gets one fetch of its URI, a
// trellisware device two fetches on fixed paths and a fixed port, and other types are refused. It
// does not wait for results, which are collected in onInterrogationComplete.
void DiscoveryManager::platformServiceRediscovered(const char* id, const char* serviceJson)
{
    void* self = this;
    if (!_running.load())
        return;
    if (_detailLog.admit(self))
        CV_LOGD(kTag, "{%p} platformServiceRediscovered %s, %s", self, Utils::loggable(id).c_str(),
                Utils::loggable(serviceJson).c_str());
    ConfigurationObjects::PlatformDiscoveredService service;
    if (!service.deserialize(serviceJson))
    {
        CV_LOGE(kTag, "{%p} platformServiceRediscovered failed to parse notification information", self);
        return;
    }
    const bool pelorin = service.type == kPelorinCoreType;
    if (!pelorin && service.type != kTrelliswareType)
    {
        CV_LOGW(kTag, "{%p} platformServiceRediscovered does not support '%s'", self,
                Utils::loggable(service.type).c_str());
        return;
    }

    // Belongs to its fetches from here on. Once startFetch has been called for the last bit, this
    // function must not touch it again, as the completion may already have deleted it.
    Interrogation* interrogation = new Interrogation();
    interrogation->globals = &_globals;
    interrogation->listener = _listener;
    interrogation->serviceId = id != nullptr ? id : "";
    interrogation->expected = pelorin ? kPelorinFetch : (kRadioFetch | kVoiceGatewayFetch);
    {
        // Takes the gate of the current run, so a stop silences this interrogation even when a
        // later start has put another gate in place.
        Lock guard(_globals.getLock());
        interrogation->gate = _gate;
    }
    if (pelorin)
    {
        // The 8 characters of the scheme are compared without regard to case. For a plain HTTP
        // location no client certificate or TLS settings are passed.
        const bool https = strncasecmp(service.uri.c_str(), "https://", 8) == 0;
        startFetch(interrogation, kPelorinFetch, service.uri.c_str(), service.address.address.c_str(),
                   service.address.port, https, https ? &_configuration.pelorin.security : nullptr,
                   https ? &_configuration.pelorin.tls : nullptr);
        return;
    }
    // The second fetch is started before the first can complete and free the
    // interrogation: both bits are expected from the start.
    startFetch(interrogation, kRadioFetch, kTrelliswareRadioPath, service.address.address.c_str(), kTrelliswarePort,
               true, &_configuration.trellisware.security, nullptr);
    startFetch(interrogation, kVoiceGatewayFetch, kTrelliswareVoiceGatewayPath, service.address.address.c_str(),
               kTrelliswarePort, true, &_configuration.trellisware.security, nullptr);
}

// Registers and starts one fetch of an interrogation. A fetch that is refused or cannot start is
// completed by a direct call, because the interrogation is freed only when its completed bits
// match the expected ones. The interrogation may therefore be gone when this returns.
void DiscoveryManager::startFetch(Interrogation* interrogation, unsigned bit, const char* url, const char* host,
                                  int port, bool https, const ConfigurationObjects::SecurityCertificate* security,
                                  const ConfigurationObjects::Tls* tls)
{
    UrlRetriever* fetch = new UrlRetriever();
    bool admitted = false;
    {
        Lock guard(_globals.getLock());
        // Checked and registered under one lock, so two callers cannot both take the last place. A
        // stop comes either before this, and the gate is found closed, or after it, and the fetch
        // is found in the set.
        admitted = interrogation->gate->open && interrogation->gate->fetches.size() < kMaxFetchesInFlight;
        if (admitted)
        {
            _globals.getInFlightFetches().insert(fetch);
            interrogation->gate->fetches.insert(fetch);
        }
    }
    fetch->setHost(host);
    fetch->setPort(port);
    fetch->setUrl(url);
    fetch->setHttps(https);
    if (security != nullptr)
        fetch->setClientCertificate(security->certificate.c_str(), security->key.c_str());
    if (tls != nullptr)
        fetch->setTls(*tls);
    fetch->setUserData(interrogation);
    // Captures the bit and not the manager; what the completion needs is reached through the user
    // data set above.
    fetch->setCompletionCallback([bit](UrlRetriever* done) { onInterrogationComplete(done, bit); });
    if (!admitted)
    {
        if (_ssdpLog.admit(this))
            CV_LOGW(kTag, "{%p} %zu device interrogations are already running - not starting another",
                    static_cast<void*>(this), kMaxFetchesInFlight);
        Lock guard(_globals.getLock());
        // Registered after all, past the cap, because onInterrogationComplete hands on for
        // deletion just those fetches it finds in both sets. The call below takes the fetch out
        // again. It locks as well, which the recursive mutex allows.
        _globals.getInFlightFetches().insert(fetch);
        interrogation->gate->fetches.insert(fetch);
        onInterrogationComplete(fetch, bit);
        return;
    }
    // A fetch that cannot start never calls its completion: run it here, so
    // that the interrogation fails rather than waits for ever.
    if (!fetch->fetchAsync())
        onInterrogationComplete(fetch, bit);
}

// Runs as the fetch's callback or directly from startFetch. It records one result and, with the
// last bit, reports and frees the interrogation. The lock puts two fetches that end together in
// order, so exactly one of them sees the bits complete.
void DiscoveryManager::onInterrogationComplete(UrlRetriever* fetch, unsigned bit)
{
    Interrogation* interrogation = static_cast<Interrogation*>(fetch->getUserData());
    GlobalVars& globals = *interrogation->globals;
    Lock guard(globals.getLock());
    interrogation->completed |= bit;
    // An empty body counts as a failure even with status 200, so the listener is not handed an
    // empty document.
    if (fetch->getHttpStatus() == 200 && fetch->getResponseSize() > 0)
    {
        std::string body(fetch->getResponseData(), fetch->getResponseSize());
        if (bit == kVoiceGatewayFetch)
            interrogation->secondBody = std::move(body);
        else
            interrogation->firstBody = std::move(body);
    }
    else
        interrogation->failed = true;

    // A fetch that stop took over is deleted by stop, after it has joined
    // the fetch's thread; any other goes to the next tick.
    InterrogationGate& gate = *interrogation->gate;
    // The fetch cannot be deleted here, as that joins its thread, which may be the one running
    // this. The finished list leaves the deletion to tick.
    if (gate.fetches.erase(fetch) != 0 && globals.getInFlightFetches().erase(fetch) != 0)
        globals.getFinishedFetches().push_back(fetch);

    // For trellisware the first fetch to end leaves here, since its bit alone is not the expected
    // pair, and the object stays for the other one.
    if (interrogation->completed != interrogation->expected)
        return;
    // A closed gate holds back the report but not the clean-up at the end.
    const bool report = gate.open && interrogation->listener != nullptr;
    // Any device on the network can make interrogations fail: one budget
    // for all of them.
    static LogBudget failures(kTag, "failed interrogations");
    if (interrogation->expected == kPelorinFetch)
    {
        if (interrogation->failed)
        {
            if (failures.admit(&failures))
                CV_LOGE(kTag, "pelorin interrogation failed");
        }
        else
        {
            CV_LOGD(kTag, "pelorin interrogation succeeded");
            // The listener gets the document as received; nothing is stored until a document is
            // passed to processPelorinConfiguration. The text must be copied if it is needed after
            // the callback, as the interrogation that holds it is deleted below.
            if (report)
                interrogation->listener->onForwardPelorinQueryToActiveDiscoveryManager(
                    interrogation->firstBody.c_str());
        }
    }
    else if (interrogation->failed)
    {
        if (failures.admit(&failures))
            CV_LOGE(kTag, "trellisware interrogation failed");
    }
    else
    {
        CV_LOGD(kTag, "trellisware interrogation succeeded");
        // The radio configuration goes first and the voice gateway's second, the order in which
        // processTrelliswareConfiguration takes them.
        if (report)
            interrogation->listener->onForwardTrelliswareQueryToActiveDiscoveryManager(
                interrogation->firstBody.c_str(), interrogation->secondBody.c_str());
    }
    // The guard can still unlock after this: globals refers to the object outside the
    // interrogation, not to the member that held its pointer.
    delete interrogation;
}

// ---------------------------------------------------------------------------
// Documents to assets

void DiscoveryManager::storeAssets(const std::vector<ConfigurationObjects::TalkgroupAsset>& assets)
{
    void* self = this;
    // Held for the whole batch, so tick cannot remove entries halfway through. Assets missing from
    // the list are left alone; for a device known from SSDP, the old ones were removed when its
    // version rose.
    Lock guard(_globals.getLock());
    for (const ConfigurationObjects::TalkgroupAsset& asset : assets)
    {
        const std::string& id = asset.group.id;
        auto it = _assets.find(id);
        const bool known = it != _assets.end();
        if (!known)
        {
            if (!hasRoom(_assets.size(), kMaxAssets, "assets", _lastAssetCapWarningMs))
                continue;
            AssetEntry entry;
            // Set when the entry is made and kept afterwards. removeAssetsOfService compares it
            // with the service's id, which is what ties the asset to the lifetime of its service.
            entry.hostingServiceId = asset.nodeId;
            it = _assets.emplace(id, std::move(entry)).first;
        }
        AssetEntry& entry = it->second;
        // Replaced for known assets too, so the rediscovered callback carries the current JSON.
        entry.asset = asset;
        entry.json = ConfigurationObjects::groupToJsonText(entry.asset.group);
        entry.expiry = kNeverExpires;
        if (known)
        {
            if (_detailLog.admit(self))
                CV_LOGD(kTag, "{%p} rediscovered asset [%s]", self, Utils::loggable(id).c_str());
            if (_listener != nullptr)
                _listener->onAssetRediscovered(id.c_str(), entry.json.c_str());
        }
        else
        {
            if (_detailLog.admit(self))
                CV_LOGD(kTag, "{%p} discovered asset [%s]", self, Utils::loggable(id).c_str());
            if (_listener != nullptr)
                _listener->onAssetDiscovered(id.c_str(), entry.json.c_str());
        }
    }
}

// The document is parsed in full before anything is stored, so one that fails leaves the kept
// assets as they are.
void DiscoveryManager::processPelorinConfiguration(const char* document)
{
    std::vector<ConfigurationObjects::TalkgroupAsset> assets;
    if (!PelorinParser::parse(assets, document))
    {
        CV_LOGE(kTag, "failed to parse pelorin configuration");
        return;
    }
    storeAssets(assets);
}

// Both documents are parsed together into one list, and a failure stores nothing from either.
void DiscoveryManager::processTrelliswareConfiguration(const char* radioConfiguration,
                                                       const char* voiceGatewayConfiguration)
{
    std::vector<ConfigurationObjects::TalkgroupAsset> assets;
    if (!TrelliswareParser::parse(assets, radioConfiguration, voiceGatewayConfiguration))
    {
        CV_LOGE(kTag, "failed to parse trellisware configuration");
        return;
    }
    storeAssets(assets);
}

// Like the counts below, taken under the lock and possibly out of date once returned; entries
// whose time has run out count until the next tick removes them.
size_t DiscoveryManager::assetCount()
{
    Lock guard(_globals.getLock());
    return _assets.size();
}

size_t DiscoveryManager::groupCount()
{
    Lock guard(_globals.getLock());
    return _groups.size();
}

size_t DiscoveryManager::serviceCount()
{
    Lock guard(_globals.getLock());
    return _services.size();
}

size_t DiscoveryManager::advertisedGroupCount()
{
    Lock guard(_globals.getLock());
    return _advertisedGroups.size();
}
