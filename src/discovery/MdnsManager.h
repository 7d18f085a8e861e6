#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "discovery/DnsCodec.h"
#include "shared/BufferPool.h"
#include "shared/IPacketReceiver.h"
#include "shared/IPooledPacket.h"
#include "shared/ReferenceCountedObject.h"

class IDatagramSocketConnection;
struct event_base;

// Makes the server findable on its link with multicast DNS and DNS-SD: it
// announces one service instance ("<host>.<service>") with its SRV, A and TXT
// records on 224.0.0.251:5353 and answers the questions that name it.
//
// Threads: settings, TXT pairs, start, stop, tick and announcements run on
// "cvMainQ" (the owner's thread). Records and the announcement are written by
// start before the socket runs and only read afterwards, so queries are
// answered on the socket's i/o thread without a lock. The multicast answer
// times are owned by that i/o thread.
class MdnsManager : public ReferenceCountedObject, public IPacketReceiver
{
  public:
    static constexpr const char* kGroupAddress = "224.0.0.251";
    static constexpr int kGroupPort = 5353;
    static constexpr size_t kMaxTxtRecords = 16;
    static constexpr size_t kAnnouncementCapacity = 2048;
    // Room for a dotted name of at most 255 characters and its zero.
    static constexpr size_t kNameCapacity = 256;
    // Any answer holds at most the announcement's records and the question.
    static constexpr size_t kAnswerCapacity = 2560;
    static_assert(kAnswerCapacity >= kAnnouncementCapacity + kNameCapacity + 4, "answer area too small");
    static constexpr uint32_t kDefaultTtl = 60;
    // A multicast answer for one name and record type goes out at most this often.
    static constexpr int64_t kMulticastAnswerSpacingMs = 1000;
    // A unicast answer for one name goes out at most this often, whoever
    // asks; a question asking for one sooner is answered to the group (and
    // so falls under the multicast spacing). One query is answered at most
    // once per name, however many questions it repeats.
    static constexpr int64_t kUnicastAnswerSpacingMs = 250;
    static constexpr const char* kEnumerationName = "_services._dns-sd._udp.local.";

    using Clock = int64_t (*)();

    MdnsManager();
    ~MdnsManager() override;

    // Settings, before start.
    void setHostName(const std::string& hostName) { _hostName = hostName; }
    void setServiceName(const std::string& serviceName) { _serviceName = serviceName; }
    void setInterfaceName(const std::string& interfaceName) { _interfaceName = interfaceName; }
    void setPort(int32_t port) { _port = port; }
    // Below 1 start takes the default of 60 seconds.
    void setTtl(int32_t ttl) { _ttl = ttl; }
    void addTxtRecord(const std::string& key, const std::string& value) { _txtPairs.emplace_back(key, value); }
    void setPacketAllocator(IPooledPacket::IAllocator* allocator) { _allocator = allocator; }
    void setEventBase(event_base* base) { _base = base; }
    // The time base of announcements and answer spacing (steady milliseconds).
    void setClock(Clock clock) { _clock = clock; }

    bool start();
    bool stop();
    // Once a second, on "cvMainQ".
    void tick();
    void announceIfNeeded();
    // Derives the names and records and writes the announcement; false with
    // an error line when a name cannot be written.
    bool buildRecords();

    bool isRunning() const { return _running.load(); }
    const uint8_t* announcement() const { return _announcement; }
    size_t announcementLength() const { return _announcementLength; }
    uint32_t effectiveTtl() const { return _effectiveTtl; }
    size_t txtRecordCount() const { return _txtCount; }
    int64_t announcementIntervalMs() const { return static_cast<int64_t>(_effectiveTtl - _effectiveTtl / 4) * 1000; }

    bool onPacketReceiverConnected(uint64_t cookie) override;
    bool onPacketReceiverConnectFailed(uint64_t cookie) override;
    bool onPacketReceiverDisconnected(uint64_t cookie) override;
    bool onPacketReceived(uint64_t cookie, ReferencedBuffer* buffer) override;
    ReferencedBuffer* allocatePacketBuffer(uint64_t cookie, const uint8_t* data, size_t length) override;

    // The send path handed to the codec; context is the manager.
    static int sendMessage(int kind, const uint8_t* bytes, size_t length, int flags, const sockaddr* to,
                           socklen_t toLength, void* context);

  protected:
    // The "MDNS" socket, stopped and configured but for the receiver's side.
    virtual IDatagramSocketConnection* createSocket();

  private:
    // Record slots: the service pointer, SRV, A, then the TXT records, so
    // that every answer's additional records are one run of the array.
    static constexpr size_t kPtrSlot = 0;
    static constexpr size_t kSrvSlot = 1;
    static constexpr size_t kASlot = 2;
    static constexpr size_t kFirstTxtSlot = 3;
    // The names that are answered, in the order they are compared.
    enum NameSlot : size_t
    {
        kEnumerationSlot,
        kServiceSlot,
        kInstanceSlot,
        kHostSlot,
        kNameSlotCount
    };

    // One received query: the names already answered for it.
    struct Query
    {
        MdnsManager* manager;
        bool answered[kNameSlotCount];
    };

    static int onEntry(DnsCodec::SendFunction send, const sockaddr* from, socklen_t fromLength,
                       const DnsCodec::Entry& entry, const uint8_t* message, size_t length, void* context);
    void answer(Query& query, const DnsCodec::Entry& entry, const uint8_t* message, size_t length, const sockaddr* from,
                socklen_t fromLength);
    bool isOnLink(const sockaddr* from, socklen_t fromLength) const;
    // False with an error line when no packet could be had.
    bool queueMulticast(const uint8_t* bytes, size_t length, bool announcement);
    bool writeAnnouncement();
    bool answersFit();
    bool acceptTxtRecord(const std::string& key, const std::string& value);
    bool setName(NameSlot slot, const std::string& text);
    // The record answering a name, and its additional records.
    const DnsCodec::Record& answerRecord(size_t slot) const;
    DnsCodec::RecordList additionalRecords(size_t slot) const;

    // Constant after construction.
    Clock _clock;

    // Settings and records: written on "cvMainQ" while stopped, read-only while running.
    std::string _hostName;
    std::string _serviceName;
    std::string _interfaceName;
    int32_t _port = 0;
    int32_t _ttl = static_cast<int32_t>(kDefaultTtl);
    std::vector<std::pair<std::string, std::string>> _txtPairs;
    IPooledPacket::IAllocator* _allocator = nullptr;
    event_base* _base = nullptr;

    uint32_t _effectiveTtl = kDefaultTtl;
    char _names[kNameSlotCount][kNameCapacity] = {};
    size_t _nameLengths[kNameSlotCount] = {};
    sockaddr_in _address{};
    in_addr_t _netmask = 0; // network order; 0 with _address 0: nothing is on the link
    char _addressText[64] = {};
    // The accepted TXT pairs (capacity reserved, never moved while running);
    // the TXT records point into them.
    std::vector<std::pair<std::string, std::string>> _txtAccepted;
    size_t _txtCount = 0;
    DnsCodec::Record _enumerationRecord;
    DnsCodec::Record _records[kFirstTxtSlot + kMaxTxtRecords];
    uint8_t _announcement[kAnnouncementCapacity] = {};
    size_t _announcementLength = 0;

    // Owned by "cvMainQ"; the socket's pointer is read by its own i/o thread
    // only while it runs.
    IDatagramSocketConnection* _socket = nullptr;
    std::atomic<bool> _running{false};
    bool _announcedSinceStart = false;
    int64_t _lastAnnouncementMs = 0;

    // Owned by the socket's i/o thread.
    int64_t _lastMulticastAnswerMs[kNameSlotCount] = {};
    bool _multicastAnswered[kNameSlotCount] = {};
    int64_t _lastUnicastAnswerMs[kNameSlotCount] = {};
    bool _unicastAnswered[kNameSlotCount] = {};

    BufferPool _pool;
};
