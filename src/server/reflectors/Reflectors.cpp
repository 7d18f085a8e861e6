// Multicast reflectors: a stream bridged to a multicast group, both ways.

#include "server/reflectors/Reflectors.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>

#include "config/CorvaneServer.h"
#include "config/NetworkSettings.h"
#include "server/IEventBaseSource.h"
#include "server/streams/GroupRestrictions.h"
#include "server/streams/StreamRegistry.h"
#include "server/wire/MessageType.h"
#include "server/wire/WireFrame.h"
#include "shared/BufferPool.h"
#include "shared/ILogger.h"
#include "shared/LogBudget.h"
#include "shared/ReferencedBuffer.h"
#include "shared/UdpSocketConnection.h"
#include "shared/Utils.h"

namespace
{

constexpr const char* kTag = "Corvane";
constexpr int kMaxPort = 65535;
// Well-known multicast DNS port: the advertiser listens there.
constexpr int kMdnsPort = 5353;

// The configuration's directionRestriction is cast straight to an integer and compared with these
// values, so the numbers must agree with that type. In create(), a value other than 1 or 2 leaves
// both directions on.
enum Direction : int32_t
{
    bothWays = 0,
    receiveOnly = 1, // the group's traffic enters the stream; nothing goes to the group
    sendOnly = 2     // the stream goes to the group; nothing is received
};

// The family of a multicast group address, or AF_UNSPEC when the text is not
// one, or is one of the link-local control ranges (224.0.0.0/24, ff01::/16,
// ff02::/16) whose listeners are the hosts' own protocols (mDNS among them).
int usableGroupFamily(const std::string& text)
{
    in_addr v4;
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1)
    {
        const uint32_t address = ntohl(v4.s_addr);
        const bool multicast = (address >> 28) == 0xE;
        const bool localControl = (address >> 8) == 0xE00000;
        return multicast && !localControl ? AF_INET : AF_UNSPEC;
    }
    in6_addr v6;
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1)
    {
        const bool multicast = v6.s6_addr[0] == 0xFF;
        // The second byte decides here: ff02::fb carries 0x02 and is refused, while ff05::1
        // carries 0x05 and is accepted.
        const bool localControl = v6.s6_addr[0] == 0xFF && (v6.s6_addr[1] == 0x01 || v6.s6_addr[1] == 0x02);
        return multicast && !localControl ? AF_INET6 : AF_UNSPEC;
    }
    return AF_UNSPEC;
}

// Destinations are handed over as "<address>:<port>". A port that is not a
// whole number 0..65535 would reach the socket cut to 16 bits.
bool splitDestination(const std::string& text, std::string& address, int& port)
{
    // The last colon is the separator because an IPv6 address has colons of its own:
    // "ff05::1:5004" splits into "ff05::1" and 5004. An empty address or an empty port fails, and
    // the outputs are written only on success.
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size())
        return false;
    uint32_t number = 0;
    // The range is tested on the full 32-bit number, before any narrowing: 70000 cut to 16 bits
    // would otherwise pass as port 4464.
    if (!Utils::parseUnsigned(text.c_str() + colon + 1, &number) || number > static_cast<uint32_t>(kMaxPort))
        return false;
    address = text.substr(0, colon);
    port = static_cast<int>(number);
    return true;
}

std::string toUpper(std::string text)
{
    // The character goes in as unsigned char because std::toupper is undefined for negative
    // values, which a plain char can hold for bytes above 127.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return text;
}

} // namespace

Reflectors::Reflectors(const ConfigurationObjects::CorvaneServer& configuration, IEventBaseSource& eventBases,
                       IPacketReceiver& receiver, BufferPool& bufferPool, StreamRegistry& registry,
                       const GroupRestrictions& groupRestrictions, Inject inject)
    : Subsystem(configuration), _eventBases(eventBases), _receiver(receiver), _bufferPool(bufferPool),
      _registry(registry), _groupRestrictions(groupRestrictions), _inject(std::move(inject))
{
}

Reflectors::~Reflectors() = default;

bool Reflectors::isMulticastAllowed(const char* rxAddress, int rxPort, const char* txAddress, int txPort) const
{
    if (!_configuration.allowMulticastForwarding)
        return false;
    if (rxAddress == nullptr || txAddress == nullptr || rxAddress[0] == '\0' || txAddress[0] == '\0' || rxPort <= 0 ||
        txPort <= 0)
        return false;

    const ConfigurationObjects::NetworkAddressRestrictionList& list = _configuration.multicastRestrictions;
    // An undefined list type means no list applies, so the entries are not even looked at.
    if (list.type == ConfigurationObjects::kindUndefined)
        return true;
    const bool whitelist = list.type == ConfigurationObjects::kindWhitelist;
    // An empty whitelist permits nothing, and an empty list of the other kind forbids nothing.
    if (list.elements.empty())
        return !whitelist;

    for (const ConfigurationObjects::NetworkAddressRxTx& element : list.elements)
    {
        if (element.rx.port == rxPort && element.tx.port == txPort && element.rx.address == rxAddress &&
            element.tx.address == txAddress)
            return whitelist;
    }
    return !whitelist;
}

const char* Reflectors::refuseLinkAddressing(const std::string& rxAddress, int rxPort, const std::string& txAddress,
                                             int txPort) const
{
    // The checks run from the addresses to the ports, and the first that fails supplies the
    // reason. The results are string literals, so the caller has nothing to free.
    const int rxFamily = usableGroupFamily(rxAddress);
    const int txFamily = usableGroupFamily(txAddress);
    if (rxFamily == AF_UNSPEC || txFamily == AF_UNSPEC)
        return "not a usable multicast group";
    if (rxFamily != txFamily)
        return "groups of different address families";
    if (rxPort < 1 || rxPort > kMaxPort || txPort < 1 || txPort > kMaxPort)
        return "port out of range";

    // Only features that are switched on add their port. Port 5353, for example, is refused while
    // advertising is enabled, but otherwise only if another enabled feature is configured on it.
    // Just the receive port is compared with this set; the transmit port may equal one of them.
    std::set<int> ownPorts;
    if (_configuration.udpStreaming.enabled)
        ownPorts.insert(_configuration.udpStreaming.listenPort);
    if (_configuration.quic.enabled)
        ownPorts.insert(_configuration.quic.listenPort);
    if (_configuration.advertising.enabled)
        ownPorts.insert(kMdnsPort);
    const ConfigurationObjects::DiscoveryConfiguration& discovery = _configuration.discovery;
    if (discovery.ssdp.enabled)
        ownPorts.insert(discovery.ssdp.address.port);
    if (discovery.sap.enabled)
        ownPorts.insert(discovery.sap.address.port);
    if (discovery.cistech.enabled)
        ownPorts.insert(discovery.cistech.address.port);
    if (ownPorts.count(rxPort) != 0)
        return "receive port is one of the server's own";
    return nullptr;
}

void Reflectors::setupStaticReflectors()
{
    for (const ConfigurationObjects::CorvaneReflector& entry : _configuration.staticReflectors)
    {
        // Upper-cased before the group check and the registration, so that ids differing only in
        // case name the same stream.
        const std::string key = toUpper(entry.id);
        const char* rx = entry.rx.address.c_str();
        const char* tx = entry.tx.address.c_str();
        // A refused entry is logged and skipped by itself; the entries after it are still set up.
        if (key.empty() || !_groupRestrictions.isGroupAllowed(key))
        {
            CV_LOGE(kTag, "cannot setup static reflector %s @ %s:%i/%s:%d - locally restricted", key.c_str(), rx,
                    entry.rx.port, tx, entry.tx.port);
            continue;
        }
        if (!isMulticastAllowed(rx, entry.rx.port, tx, entry.tx.port))
        {
            CV_LOGE(kTag, "cannot setup static reflector %s @ %s:%i/%s:%d - multicast not allowed", key.c_str(), rx,
                    entry.rx.port, tx, entry.tx.port);
            continue;
        }
        CV_LOGD(kTag, "wiring-up static reflector %s @ %s:%i/%s:%d", key.c_str(), rx, entry.rx.port, tx, entry.tx.port);
        std::vector<std::string> extraDestinations;
        for (const ConfigurationObjects::NetworkAddress& destination : entry.additionalTx)
            extraDestinations.push_back(destination.address + ":" + std::to_string(destination.port));
        // No socket is opened here. The registry receives the addressing, and the reflector itself
        // is made in attach().
        _registry.addStreamParticipant(key, true, nullptr, entry.rx.address, entry.rx.port, entry.tx.address,
                                       entry.tx.port, 0, entry.multicastInterfaceName, extraDestinations,
                                       static_cast<int32_t>(entry.directionRestriction));
    }
}

void Reflectors::attach(uint16_t token, StreamRoute& route, const std::string& rxAddress, int32_t rxPort,
                        const std::string& txAddress, int32_t txPort, bool fromConfiguration,
                        const std::string& interfaceName, const std::vector<std::string>& extraDestinations,
                        int32_t directionRestriction)
{
    // Returns that give up leave route.reflector untouched, so the stream simply has no group.
    // This permission check applies to configured and link-supplied addressing alike.
    if (!isMulticastAllowed(rxAddress.c_str(), rxPort, txAddress.c_str(), txPort))
        return;
    // Only addressing from a link faces the stricter test. The operator's own entries may name,
    // for instance, a link-local group that a link may not.
    if (!fromConfiguration)
    {
        const char* refusal = refuseLinkAddressing(rxAddress, rxPort, txAddress, txPort);
        if (refusal != nullptr)
        {
            CV_LOGW(kTag, "no reflector for %s @ %s:%d/%s:%d - %s", Utils::loggable(route.key).c_str(),
                    Utils::loggable(rxAddress).c_str(), rxPort, Utils::loggable(txAddress).c_str(), txPort, refusal);
            return;
        }
    }

    CV_LOGD(kTag, "may need to create a reflector");
    auto found = _reflectors.find(route.key);
    if (found != _reflectors.end())
    {
        // The key alone decides on reuse: the existing socket keeps its first addressing,
        // interface and direction, and those in this call are not applied. The added use has to be
        // given back by one dropUse().
        ++found->second.useCount;
        route.reflector = found->second.connection.get();
        return;
    }
    // Tested after the lookup, so a full table still lets routes join reflectors that exist; only
    // a new key is turned away, the 251st for a limit of 250.
    if (_reflectors.size() >= kMaxReflectors)
    {
        CV_LOGE(kTag, "too many reflectors - max is %zu", kMaxReflectors);
        return;
    }
    route.reflector = create(token, route.key, rxAddress, rxPort, txAddress, txPort, interfaceName, extraDestinations,
                             directionRestriction);
}

UdpSocketConnection* Reflectors::create(uint16_t token, const std::string& key, const std::string& rxAddress,
                                        int32_t rxPort, const std::string& txAddress, int32_t txPort,
                                        const std::string& interfaceName,
                                        const std::vector<std::string>& extraDestinations, int32_t directionRestriction)
{
    // The token given here comes back as the cookie of onDatagram(), which is how a received
    // datagram finds its stream without a look at the table.
    std::unique_ptr<UdpSocketConnection> connection(
        new UdpSocketConnection(("REFL:" + key).c_str(), IDatagramSocketConnection::kModeBuffers, &_receiver, token));
    connection->setEventBase(_eventBases.getLeastLoadedEventBase());
    // Outgoing buffers are whole stream frames. Skipping the prefix sends the group only the
    // media: a 172-byte frame leaves as 160 bytes.
    connection->setTxOffset(kFramePrefix);
    connection->setNicName(!interfaceName.empty() ? interfaceName : _configuration.multicastInterfaceName);
    connection->setRxAddress(rxAddress);
    connection->setRxPort(rxPort);
    connection->setTxAddress(txAddress);
    connection->setTxPort(txPort);
    connection->setTxPriority(_configuration.multicastTxOptions.priority);
    // A configured value below 1 is handed on as -1, so 0 is not passed through as a TTL.
    connection->setTtl(_configuration.multicastTxOptions.ttl >= 1 ? _configuration.multicastTxOptions.ttl : -1);
    if (directionRestriction == receiveOnly)
        connection->setTxEnabled(false);
    else if (directionRestriction == sendOnly)
        connection->setRxEnabled(false);
    // A receive-only reflector sends nothing, so its extra destinations are neither parsed nor
    // reported when malformed.
    if (directionRestriction != receiveOnly)
    {
        for (const std::string& text : extraDestinations)
        {
            std::string address;
            int port = 0;
            if (splitDestination(text, address, port))
                connection->addAdditionalTx(address, port);
            else
                CV_LOGE(kTag, "reflector %s: destination '%s' is not <address>:<port> (0 to 65535) - skipped",
                        Utils::loggable(key).c_str(), Utils::loggable(text).c_str());
        }
    }

    // The table takes ownership, and the caller gets a plain pointer to the same object. That
    // pointer is good until dropUse() removes the last use or stop() clears the table.
    Reflector& entry = _reflectors[key];
    entry.useCount = 1;
    entry.connection = std::move(connection);
    // A socket that cannot be opened logs its own failure; the reflector
    // stays registered and carries nothing.
    entry.connection->start();
    return entry.connection.get();
}

bool Reflectors::dropUse(const std::string& key)
{
    auto found = _reflectors.find(key);
    // An unknown key is normal for a stream that never got a reflector; false tells the caller
    // that no reflector holds the token.
    if (found == _reflectors.end())
        return false;
    // With two uses, the first call leaves 1 and returns true; the second reaches 0 and goes on to
    // stop the socket.
    if (--found->second.useCount > 0)
        return true;
    // Entries start at 1 and are erased on reaching 0, so a negative count means the bookkeeping
    // went wrong. The reflector is still taken down.
    if (found->second.useCount < 0)
        CV_LOGE(kTag, "reflector use count of %s fell below zero (%d)", key.c_str(), found->second.useCount);
    // Stopping waits for a read running on the loop; that read only posts,
    // bounded, so it cannot wait for this task in turn.
    found->second.connection->stop();
    // Erasing destroys the socket object, so it must follow the stop: until that returns, a read
    // on the loop may still be using it.
    _reflectors.erase(found);
    return false;
}

void Reflectors::stop()
{
    // Use counts are ignored here. Once the table is cleared, the pointers attach() stored in
    // routes lead nowhere, so no route may send through its reflector any more.
    for (auto& entry : _reflectors)
        entry.second.connection->stop();
    _reflectors.clear();
}

ReferencedBuffer* Reflectors::allocateDatagramBuffer(const uint8_t* data, size_t length)
{
    // Never more than a frame's payload can say; the socket reads far less.
    if (length + ProtocolUtils::kStreamTokenSize > ProtocolUtils::kMaxFramePayload)
        return nullptr;
    // The extra room lets onDatagram() complete the frame in place, without a second copy: 160
    // received bytes need a 172-byte buffer and start at offset 12.
    ReferencedBuffer* buffer = _bufferPool.allocate(nullptr, length + kFramePrefix);
    if (buffer == nullptr)
    {
        // The pool runs dry while a group floods faster than "cvMainQ" takes
        // its datagrams: anyone on the group's network can keep it so.
        static LogBudget budget(kTag, "failed datagram buffers", LOG_LEVEL_FATAL);
        // The budget is one static object shared by all reflectors. It holds back only the log
        // line; the caller gets null for each failed allocation.
        if (budget.admit(&budget))
            CV_LOGF(kTag, "cannot allocate a buffer in onPacketReceived");
        return nullptr;
    }
    std::memcpy(buffer->payload().data() + kFramePrefix, data, length);
    return buffer;
}

bool Reflectors::onDatagram(uint64_t cookie, ReferencedBuffer* buffer)
{
    if (buffer == nullptr)
        return false;
    unsigned char* frame = buffer->payload().data();
    ProtocolUtils::FrameHeader header;
    header.version = ProtocolUtils::kProtocolVersion;
    header.flags = 0;
    header.opcode = static_cast<uint16_t>(MessageType::forwardStreamMessage);
    header.requestValue = 0;
    // Only the header is subtracted, so the two token bytes count as payload: 160 media bytes give
    // 162. This relies on the buffer still having the size allocateDatagramBuffer() asked for,
    // whose limit check keeps the sum within a frame's payload.
    header.payloadLength = static_cast<uint16_t>(buffer->payload().size() - ProtocolUtils::kFrameHeaderSize);
    ProtocolUtils::writeHostHeader(frame, header);
    const uint16_t token = static_cast<uint16_t>(cookie);
    // High byte first: token 0x1234 is written as 0x12, then 0x34. The narrowing above loses
    // nothing, because create() passed in a 16-bit token.
    frame[ProtocolUtils::kFrameHeaderSize] = static_cast<unsigned char>(token >> 8);
    frame[ProtocolUtils::kFrameHeaderSize + 1] = static_cast<unsigned char>(token & 0xFF);
    // The reference passes on with this call, so the frame must be complete by now and the buffer
    // must not be touched afterwards.
    _inject(buffer);
    return true;
}
