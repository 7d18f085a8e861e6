/*
 * Announces one service over multicast DNS and answers questions about it. Starting builds the
 * names, records and a ready-made announcement, and only then opens the socket, so packet handling
 * finds finished records. From there two paths run: the periodic tick queues the stored
 * announcement when its interval has passed, and a received datagram is parsed into questions that
 * are matched against four names, rate limited and answered from the same records. The name slot
 * number ties it together, as it indexes the names, the reply records and the time stamps of the
 * last answers.
 */
#include "discovery/MdnsManager.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <string.h>
#include <sys/socket.h>

#include "shared/ILogger.h"
#include "shared/ReferencedBuffer.h"
#include "shared/SafeString.h"
#include "shared/UdpSocketConnection.h"
#include "shared/Utils.h"
#include "shared/UtilsNet.h"

namespace
{

const char* const kTag = "MdnsManager";

// Doubles as the filter for question types: a null result makes answer() drop the question before
// its name is even read.
const char* typeName(uint16_t type)
{
    switch (type)
    {
    case DnsCodec::kTypeA:
        return "A";
    case DnsCodec::kTypePtr:
        return "PTR";
    case DnsCodec::kTypeTxt:
        return "TXT";
    case DnsCodec::kTypeAaaa:
        return "AAAA";
    case DnsCodec::kTypeSrv:
        return "SRV";
    case DnsCodec::kTypeAny:
        return "ANY";
    default:
        return nullptr;
    }
}

// Names read from the network may hold any byte; a log line must not carry
// terminal control sequences or line breaks from a stranger.
void copyPrintable(const char* text, size_t length, char* out)
{
    for (size_t i = 0; i < length; ++i)
    {
        unsigned char c = static_cast<unsigned char>(text[i]);
        out[i] = (c < 0x20 || c == 0x7F) ? '?' : text[i];
    }
}

// Takes the place of a real send function when a message is only to be built or measured. It
// stores the length through `context` and reports the whole message as sent, so the codec sees a
// success and nothing reaches the network.
int keepLength(int, const uint8_t*, size_t length, int, const sockaddr*, socklen_t, void* context)
{
    *static_cast<size_t*>(context) = length;
    return static_cast<int>(length);
}

// The netmask of the interface address, 0 when the address is not found.
in_addr_t netmaskOf(in_addr address)
{
    in_addr_t mask = 0;
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return 0;
    for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next)
    {
        // The system lists interfaces without an address too, with a null ifa_addr, so the
        // pointers are tested before the family is read.
        if (entry->ifa_addr == nullptr || entry->ifa_netmask == nullptr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        if (reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr == address.s_addr)
        {
            mask = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr;
            break;
        }
    }
    freeifaddrs(list);
    return mask;
}

} // namespace

MdnsManager::MdnsManager() : _clock(&Utils::steadyNowMs) {}

MdnsManager::~MdnsManager()
{
    stop();
}

bool MdnsManager::setName(NameSlot slot, const std::string& text)
{
    // One byte of the capacity is kept for the terminator, so the longest accepted name has
    // kNameCapacity - 1 characters. answer() extracts names from questions with the same bound.
    if (text.size() >= kNameCapacity)
    {
        CV_LOGE(kTag, "{%p} mdns name '%s' is longer than %zu characters", static_cast<void*>(this), text.c_str(),
                kNameCapacity - 1);
        return false;
    }
    memcpy(_names[slot], text.data(), text.size());
    _names[slot][text.size()] = '\0'; // for log lines; the records use the length
    _nameLengths[slot] = text.size();
    return true;
}

// Maps a name slot to the record that carries that name: the enumeration name and the service name
// lead to PTR records, the instance name to SRV and the host name to A.
const DnsCodec::Record& MdnsManager::answerRecord(size_t slot) const
{
    switch (slot)
    {
    case kEnumerationSlot:
        return _enumerationRecord;
    case kServiceSlot:
        return _records[kPtrSlot];
    case kInstanceSlot:
        return _records[kSrvSlot];
    default:
        return _records[kASlot];
    }
}

// The lists are windows into _records and depend on its order: SRV, then A, then the TXT records
// without a gap. With 3 TXT records the service name brings 5 extra records (SRV, A, 3 TXT), the
// instance name 4 (A, 3 TXT) and the host name the 3 TXT. Reordering the record slots would change
// what goes out with an answer.
DnsCodec::RecordList MdnsManager::additionalRecords(size_t slot) const
{
    switch (slot)
    {
    case kEnumerationSlot:
        return DnsCodec::RecordList{};
    case kServiceSlot:
        return DnsCodec::RecordList{&_records[kSrvSlot], 2 + _txtCount};
    case kInstanceSlot:
        return DnsCodec::RecordList{&_records[kASlot], 1 + _txtCount};
    default:
        return DnsCodec::RecordList{&_records[kFirstTxtSlot], _txtCount};
    }
}

// The records hold pointers into _names and _txtAccepted, so the names are set first and must stay
// unchanged while the records are in use. False means a name was too long or could not be encoded;
// a TXT record that does not fit is only dropped with a warning.
bool MdnsManager::buildRecords()
{
    void* self = this;
    if (_ttl < 1)
    {
        // A TTL of 0 would announce "this service is gone" at every tick.
        CV_LOGW(kTag, "{%p} mdns ttl of %d seconds is below 1 - using %u seconds", self, _ttl, kDefaultTtl);
        _effectiveTtl = kDefaultTtl;
    }
    else
    {
        _effectiveTtl = static_cast<uint32_t>(_ttl);
    }

    // Questions are compared with the names as dotted text with a final dot.
    std::string service = _serviceName;
    if (service.empty() || service.back() != '.')
        service += '.';
    // With host "cam" and service "_http._tcp.local" the slots hold "_http._tcp.local.",
    // "cam._http._tcp.local." and "cam.local.".
    if (!setName(kEnumerationSlot, kEnumerationName) || !setName(kServiceSlot, service) ||
        !setName(kInstanceSlot, _hostName + "." + service) || !setName(kHostSlot, _hostName + ".local."))
        return false;

    memset(&_address, 0, sizeof(_address));
    _address.sin_family = AF_INET;
    _address.sin_port = htons(static_cast<uint16_t>(_port));
    std::string addressText;
    // When the interface has no IPv4 address the zeroed address stays. The netmask is then 0 as
    // well, which makes isOnLink() refuse every sender, so answers go out by multicast.
    if (getFirstIpForNicByName(_interfaceName.c_str(), AF_INET, addressText))
        inet_pton(AF_INET, addressText.c_str(), &_address.sin_addr);
    _netmask = _address.sin_addr.s_addr == 0 ? 0 : netmaskOf(_address.sin_addr);
    safeStrCopy(_addressText, sizeof(_addressText),
                Utils::sockAddrToText(reinterpret_cast<const sockaddr*>(&_address)).c_str());

    _enumerationRecord = DnsCodec::Record();
    _enumerationRecord.name = _names[kEnumerationSlot];
    _enumerationRecord.nameLength = _nameLengths[kEnumerationSlot];
    _enumerationRecord.type = DnsCodec::kTypePtr;
    _enumerationRecord.ttl = _effectiveTtl;
    _enumerationRecord.target = _names[kServiceSlot];
    _enumerationRecord.targetLength = _nameLengths[kServiceSlot];

    // All slots are reset, including the TXT ones, so nothing from an earlier start survives in a
    // record that is not filled below.
    for (DnsCodec::Record& record : _records)
    {
        record = DnsCodec::Record();
        record.ttl = _effectiveTtl;
    }
    DnsCodec::Record& ptr = _records[kPtrSlot];
    ptr.name = _names[kServiceSlot];
    ptr.nameLength = _nameLengths[kServiceSlot];
    ptr.type = DnsCodec::kTypePtr;
    ptr.target = _names[kInstanceSlot];
    ptr.targetLength = _nameLengths[kInstanceSlot];

    DnsCodec::Record& srv = _records[kSrvSlot];
    srv.name = _names[kInstanceSlot];
    srv.nameLength = _nameLengths[kInstanceSlot];
    srv.type = DnsCodec::kTypeSrv;
    srv.port = static_cast<uint16_t>(_port);
    srv.target = _names[kHostSlot];
    srv.targetLength = _nameLengths[kHostSlot];

    DnsCodec::Record& a = _records[kASlot];
    a.name = _names[kHostSlot];
    a.nameLength = _nameLengths[kHostSlot];
    a.type = DnsCodec::kTypeA;
    memcpy(&a.address, &_address, sizeof(_address));

    _txtAccepted.clear();
    // The TXT records point into the strings of this vector. Growing it would move the strings and
    // leave those pointers dangling, so room for the maximum is reserved up front, and the count
    // check in the loop below keeps the vector within it.
    _txtAccepted.reserve(kMaxTxtRecords);
    _txtCount = 0;
    // Tried before any TXT record is added, so a failure here is put down to the names and not to
    // the TXT data.
    if (!writeAnnouncement() || !answersFit())
    {
        CV_LOGE(kTag, "{%p} cannot write the mdns names of '%s' and '%s' (empty label, or label over 63 bytes)", self,
                _names[kInstanceSlot], _names[kHostSlot]);
        return false;
    }

    for (const std::pair<std::string, std::string>& pair : _txtPairs)
    {
        const char* reason = nullptr;
        // The count is tested first because acceptTxtRecord() writes to the next slot of _records
        // without a check of its own. In the length test the 1 stands for the "=" between key and
        // value: a key of 5 bytes may have a value of 249 bytes, but not of 250.
        if (_txtCount == kMaxTxtRecords)
            reason = "more than 16 TXT records";
        else if (pair.first.size() + 1 + pair.second.size() > DnsCodec::kMaxTxtString)
            reason = "longer than 255 bytes";
        else if (!acceptTxtRecord(pair.first, pair.second))
            reason = "the announcement would exceed 2048 bytes";
        if (reason != nullptr)
            CV_LOGW(kTag, "{%p} dropping mdns TXT record '%s': %s", self, pair.first.c_str(), reason);
    }
    // A rejected TXT record leaves the buffer and length of its failed trial behind, so the
    // announcement is written once more with the accepted set.
    return writeAnnouncement();
}

// Adds the record on trial, rebuilds the announcement and the possible answers, and takes the
// record back if any of them no longer fits. A later, shorter record can therefore still be
// accepted after a long one was refused.
bool MdnsManager::acceptTxtRecord(const std::string& key, const std::string& value)
{
    _txtAccepted.emplace_back(key, value);
    DnsCodec::Record& txt = _records[kFirstTxtSlot + _txtCount];
    txt.name = _names[kInstanceSlot];
    txt.nameLength = _nameLengths[kInstanceSlot];
    txt.type = DnsCodec::kTypeTxt;
    txt.key = _txtAccepted.back().first.data();
    txt.keyLength = _txtAccepted.back().first.size();
    txt.value = _txtAccepted.back().second.data();
    txt.valueLength = _txtAccepted.back().second.size();
    // Counted before the trial, since additionalRecords() takes the length of its lists from
    // _txtCount.
    ++_txtCount;
    if (writeAnnouncement() && answersFit())
        return true;
    --_txtCount;
    _txtAccepted.pop_back();
    txt.type = 0;
    return false;
}

bool MdnsManager::writeAnnouncement()
{
    // Unsolicited response: the service pointer as answer, SRV, A and the TXT
    // set as additional records, the unique ones with the cache-flush bit.
    _announcementLength = 0;
    return DnsCodec::buildMulticastMessage(&keepLength, _announcement, kAnnouncementCapacity, _records[kPtrSlot],
                                           DnsCodec::RecordList{}, additionalRecords(kServiceSlot),
                                           DnsCodec::kClassTopBit | DnsCodec::kClassIn, _effectiveTtl,
                                           &_announcementLength) == 0;
}

bool MdnsManager::answersFit()
{
    // Every answer that can be asked for is tried once, so that no question
    // goes unanswered for want of room.
    std::vector<uint8_t> scratch(kAnswerCapacity);
    size_t length = 0;
    for (size_t slot = 0; slot < kNameSlotCount; ++slot)
    {
        // The unicast form is tried separately because it is also built from the question's type
        // and name. Each slot's own name serves as the question here, and that is the name a
        // matching question will have.
        if (DnsCodec::answerUnicast(&keepLength, nullptr, 0, scratch.data(), scratch.size(), 0, DnsCodec::kTypeAny,
                                    _names[slot], _nameLengths[slot], answerRecord(slot), DnsCodec::RecordList{},
                                    additionalRecords(slot), &length) != 0 ||
            DnsCodec::answerMulticast(&keepLength, scratch.data(), scratch.size(), answerRecord(slot),
                                      DnsCodec::RecordList{}, additionalRecords(slot), &length) != 0)
            return false;
    }
    return true;
}

// The caller owns the returned socket; it is kept in _socket and deleted by stop(). The socket
// gets this object as its packet receiver.
IDatagramSocketConnection* MdnsManager::createSocket()
{
    UdpSocketConnection* socket = new UdpSocketConnection("MDNS", IDatagramSocketConnection::kModePackets, this, 0);
    socket->setNicName(_interfaceName);
    socket->setTxAddress(kGroupAddress);
    socket->setTxPort(kGroupPort);
    socket->setRxAddress(kGroupAddress);
    socket->setRxPort(kGroupPort);
    socket->setAuxInt(30);
    // Browsers and other responders on this host send from the interface's
    // address and port 5353 too, and must hear the group answers; what the
    // socket then hears of its own sending is answers, which are never
    // answered.
    socket->setReceivesOwnHost(true);
    socket->setEventBase(_base);
    return socket;
}

// Returns true without doing anything when already running. _running is set last, so tick() queues
// nothing until the records and the socket are ready, and a failure on the way goes through stop()
// to remove a half-started socket.
bool MdnsManager::start()
{
    if (_running.load())
        return true;
    if (!buildRecords())
    {
        stop();
        return false;
    }
    // Forgets the answers of an earlier run, so that the first question for each name is not held
    // back by an old time stamp.
    for (size_t slot = 0; slot < kNameSlotCount; ++slot)
    {
        _multicastAnswered[slot] = false;
        _unicastAnswered[slot] = false;
    }
    _announcedSinceStart = false;
    _lastAnnouncementMs = 0;

    _socket = createSocket();
    if (_socket == nullptr || !_socket->start())
    {
        CV_LOGE(kTag, "{%p} could not start the mdns socket on '%s'", static_cast<void*>(this), _interfaceName.c_str());
        stop();
        return false;
    }
    _running.store(true);
    return true;
}

// _running is cleared before the socket goes, so a later tick() does nothing. The socket is
// stopped before it is deleted, and the pointer is nulled, which lets the destructor and the
// failure paths of start() call this again without effect.
bool MdnsManager::stop()
{
    _running.store(false);
    if (_socket != nullptr)
    {
        _socket->stop();
        delete _socket;
        _socket = nullptr;
    }
    return true;
}

void MdnsManager::tick()
{
    if (_running.load())
        announceIfNeeded();
}

void MdnsManager::announceIfNeeded()
{
    if (!_running.load())
        return;
    // The first tick after start announces at once, whatever the clock says.
    int64_t now = _clock();
    if (_announcedSinceStart && now - _lastAnnouncementMs < announcementIntervalMs())
        return;
    if (!queueMulticast(_announcement, _announcementLength, true))
        return; // tried again at the next tick
    _announcedSinceStart = true;
    // The time is stored only once the packet was handed over. After a failed attempt the old
    // value stays, so the interval does not start anew.
    _lastAnnouncementMs = now;
    CV_LOGD(kTag, "{%p} sending mdns announcement", static_cast<void*>(this));
}

// True means the packet was handed to the socket, not that it has left the host. `announcement`
// only selects the log text.
bool MdnsManager::queueMulticast(const uint8_t* bytes, size_t length, bool announcement)
{
    IPooledPacket* packet = _allocator != nullptr ? _allocator->allocatePacket(1) : nullptr;
    if (packet == nullptr)
    {
        if (announcement)
            CV_LOGE(kTag, "{%p} could not allocate a packet for mdns announcement", static_cast<void*>(this));
        else
            CV_LOGE(kTag, "{%p} could not allocate a packet for mdns sendto", static_cast<void*>(this));
        return false;
    }
    packet->setData(bytes, length);
    IDatagramSocketConnection* socket = _socket;
    if (socket == nullptr)
    {
        // Without a socket nobody takes the packet over, so it is given back here. On the normal
        // path it is passed to the socket and not released by this method.
        packet->release();
        return false;
    }
    socket->sendIfNotEmpty(packet);
    return true;
}

// The codec's send function for real answers. Multicast messages are queued as pooled packets and
// count as sent once queued; a message to one address is written directly to the transmit socket.
// Returns the number of bytes, or -1 on failure.
int MdnsManager::sendMessage(int kind, const uint8_t* bytes, size_t length, int flags, const sockaddr* to,
                             socklen_t toLength, void* context)
{
    MdnsManager* self = static_cast<MdnsManager*>(context);
    if (kind != DnsCodec::kSendToAddress)
        return self->queueMulticast(bytes, length, false) ? static_cast<int>(length) : -1;
    IDatagramSocketConnection* socket = self->_socket;
    int fd = socket != nullptr ? socket->getTxSocket() : -1;
    if (fd < 0 || to == nullptr)
        return -1;
    // MSG_DONTWAIT makes a full send buffer a failure instead of a wait. answer() then stores no
    // time stamp, so the next question is not held back by an answer that never went out.
    ssize_t sent = sendto(fd, bytes, length, flags | MSG_DONTWAIT, to, toLength);
    return sent < 0 ? -1 : static_cast<int>(sent);
}

bool MdnsManager::isOnLink(const sockaddr* from, socklen_t fromLength) const
{
    if (from == nullptr || fromLength < sizeof(sockaddr_in) || from->sa_family != AF_INET || _netmask == 0)
        return false;
    in_addr_t sender = reinterpret_cast<const sockaddr_in*>(from)->sin_addr.s_addr;
    return (sender & _netmask) == (_address.sin_addr.s_addr & _netmask);
}

int MdnsManager::onEntry(DnsCodec::SendFunction, const sockaddr* from, socklen_t fromLength,
                         const DnsCodec::Entry& entry, const uint8_t* message, size_t length, void* context)
{
    // Only questions are acted on. Records in responses, including this object's own announcements
    // heard back from the group, are passed over.
    if (entry.kind == DnsCodec::EntryKind::Question)
    {
        Query& query = *static_cast<Query*>(context);
        query.manager->answer(query, entry, message, length, from, fromLength);
    }
    return 0;
}

// Answers at most one question. It passes through the filters in order: known type, one of the
// four names, matching record type, not yet answered in this datagram, and finally the spacing
// since the last answer for that name.
void MdnsManager::answer(Query& query, const DnsCodec::Entry& entry, const uint8_t* message, size_t length,
                         const sockaddr* from, socklen_t fromLength)
{
    const void* self = this;
    const char* type = typeName(entry.type);
    if (type == nullptr)
        return;
    char name[kNameCapacity];
    size_t offset = entry.nameOffset;
    size_t nameLength = DnsCodec::extractName(message, length, offset, name, kNameCapacity - 1);
    // In a multicast DNS question the top bit of the class is not part of the class; it says that
    // the asker would accept a unicast reply.
    const bool unicast = (entry.rclass & DnsCodec::kClassTopBit) != 0;
    if (globalLogger != nullptr && globalLogger->isEnabled(LOG_LEVEL_DEBUG))
    {
        char printable[kNameCapacity];
        copyPrintable(name, nameLength, printable);
        CV_LOGD(kTag, "{%p} query %s %.*s", self, type, static_cast<int>(nameLength), printable);
    }

    size_t slot = 0;
    // The lengths are compared first, so memcmp reads no further than either name goes. Ending at
    // kNameSlotCount means the question is about somebody else's name.
    while (slot < kNameSlotCount && (nameLength != _nameLengths[slot] || memcmp(name, _names[slot], nameLength) != 0))
        ++slot;
    if (slot == kNameSlotCount)
        return;
    const DnsCodec::Record& record = answerRecord(slot);
    if (entry.type != DnsCodec::kTypeAny && entry.type != record.type)
        return;
    // One datagram of a few bytes a question must not buy an answer of
    // hundreds of bytes per question.
    if (query.answered[slot])
        return;
    query.answered[slot] = true;

    // A unicast answer goes only to an asker on the link: anyone else could
    // aim the answers at a third party by forging the source address.
    const int64_t now = _clock();
    const bool direct = unicast && isOnLink(from, fromLength) &&
                        (!_unicastAnswered[slot] || now - _lastUnicastAnswerMs[slot] >= kUnicastAnswerSpacingMs);
    // Unicast and multicast answers have separate time stamps. A unicast request that comes too
    // soon after the last unicast answer, or from off the link, falls back to multicast and is
    // dropped only if that was also used too recently.
    if (!direct && _multicastAnswered[slot] && now - _lastMulticastAnswerMs[slot] < kMulticastAnswerSpacingMs)
        return;
    const char* how = direct ? "unicast" : "multicast";
    switch (slot)
    {
    case kEnumerationSlot:
        CV_LOGD(kTag, "{%p}   --> answer %.*s (%s)\n", self, static_cast<int>(_nameLengths[kServiceSlot]),
                _names[kServiceSlot], how);
        break;
    case kServiceSlot:
        CV_LOGD(kTag, "{%p}   --> answer %.*s (%s)\n", self, static_cast<int>(_nameLengths[kInstanceSlot]),
                _names[kInstanceSlot], how);
        break;
    case kInstanceSlot:
        CV_LOGD(kTag, "{%p}   --> answer %.*s port %d (%s)\n", self, static_cast<int>(_nameLengths[kHostSlot]),
                _names[kHostSlot], _port, how);
        break;
    default:
        CV_LOGD(kTag, "{%p}   --> answer %.*s IPv4 %.*s (%s)\n", self, static_cast<int>(_nameLengths[kHostSlot]),
                _names[kHostSlot], static_cast<int>(strlen(_addressText)), _addressText, how);
        break;
    }

    // Has the same capacity as the scratch buffer in answersFit(), where the answer for every slot
    // was already built once at start.
    uint8_t buffer[kAnswerCapacity];
    if (direct)
    {
        if (DnsCodec::answerUnicast(&MdnsManager::sendMessage, from, fromLength, buffer, sizeof(buffer), entry.id,
                                    entry.type, name, nameLength, record, DnsCodec::RecordList{},
                                    additionalRecords(slot), this) == 0)
        {
            _unicastAnswered[slot] = true;
            _lastUnicastAnswerMs[slot] = now;
        }
    }
    else if (DnsCodec::answerMulticast(&MdnsManager::sendMessage, buffer, sizeof(buffer), record,
                                       DnsCodec::RecordList{}, additionalRecords(slot), this) == 0)
    {
        _multicastAnswered[slot] = true;
        _lastMulticastAnswerMs[slot] = now;
    }
}

// Takes the sender's address from the side buffer and runs the payload through the codec, which
// calls onEntry() with the Query as context. The buffer is released here once it has been parsed.
bool MdnsManager::onPacketReceived(uint64_t, ReferencedBuffer* buffer)
{
    if (buffer == nullptr)
        return true;
    const SmartBuffer<unsigned char>& side = buffer->sideBuffer();
    const sockaddr* from = nullptr;
    socklen_t fromLength = 0;
    // The size is checked before sa_family is read, and again for the larger IPv6 structure. If no
    // usable address is found, `from` is null or its length 0, and answers can then only go out by
    // multicast.
    if (side.size() >= sizeof(sockaddr_in))
    {
        from = reinterpret_cast<const sockaddr*>(side.data());
        if (from->sa_family == AF_INET)
            fromLength = sizeof(sockaddr_in);
        else if (from->sa_family == AF_INET6 && side.size() >= sizeof(sockaddr_in6))
            fromLength = sizeof(sockaddr_in6);
        else
            from = nullptr;
    }
    // A new Query for each datagram starts with no slot answered, so the limit of one answer per
    // name applies within a datagram and not across them.
    Query query{this, {}};
    DnsCodec::parseMessage(&MdnsManager::sendMessage, buffer->payload().data(),
                           static_cast<size_t>(buffer->payload().size()), &MdnsManager::onEntry, &query, from,
                           fromLength);
    // Comes after parsing because `from` and the payload both point into this buffer.
    buffer->release();
    return true;
}

// Supplies the buffers that come back through onPacketReceived(), which releases them.
ReferencedBuffer* MdnsManager::allocatePacketBuffer(uint64_t, const uint8_t* data, size_t length)
{
    return _pool.allocate(data, length);
}

bool MdnsManager::onPacketReceiverConnected(uint64_t)
{
    CV_LOGD(kTag, "{%p} onPacketReceiverConnected", static_cast<void*>(this));
    return true;
}

// A failed connection is only logged. _running stays set, so tick() goes on trying to announce.
bool MdnsManager::onPacketReceiverConnectFailed(uint64_t)
{
    CV_LOGE(kTag, "{%p} onPacketReceiverConnectFailed", static_cast<void*>(this));
    return true;
}

bool MdnsManager::onPacketReceiverDisconnected(uint64_t)
{
    CV_LOGD(kTag, "{%p} onPacketReceiverDisconnected", static_cast<void*>(this));
    return true;
}
