#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

// Reading and writing DNS messages (RFC 1035) with the multicast DNS
// conventions (RFC 6762: cache-flush bit in a record's class, unicast-response
// bit in a question's class). Stateless free functions on caller-supplied
// buffers: nothing here allocates, so they may run on any thread.
//
// Readers never read outside the message: a name is invalid when a label or a
// pointer target lies outside it, after 16 pointers in a row, or after 65
// labels (the final zero label included).
namespace DnsCodec
{

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypePtr = 12;
constexpr uint16_t kTypeTxt = 16;
constexpr uint16_t kTypeAaaa = 28;
constexpr uint16_t kTypeSrv = 33;
constexpr uint16_t kTypeAny = 255;

constexpr uint16_t kClassIn = 1;
constexpr uint16_t kClassAny = 255;
// A record's cache-flush bit; in a question the unicast-response bit.
constexpr uint16_t kClassTopBit = 0x8000;

constexpr uint16_t kFlagsResponse = 0x8000;              // QR
constexpr uint16_t kFlagsAuthoritativeResponse = 0x8400; // QR and AA

constexpr size_t kHeaderSize = 12;
constexpr size_t kMaxPointerJumps = 16;
constexpr size_t kMaxLabels = 65;
constexpr size_t kMaxLabelLength = 63;
// A name on the wire, its length bytes and zero label included.
constexpr size_t kMaxNameLength = 255;
constexpr size_t kMaxTxtString = 255;
constexpr size_t kCompressionSlots = 16;
// The builders refuse a smaller buffer outright.
constexpr size_t kMinMessageCapacity = 48;
// TTL of the answer record of a unicast answer and default of its others.
constexpr uint32_t kUnicastAnswerTtl = 10;
constexpr uint32_t kDefaultMulticastTtl = 60;

// The DNS-SD service-enumeration query (RFC 6763 section 9): id 0, flags 0,
// one question for "_services._dns-sd._udp.local" of type PTR, class 0x8001.
constexpr size_t kServiceEnumerationQuerySize = 46;
extern const uint8_t kServiceEnumerationQuery[kServiceEnumerationQuerySize];
constexpr size_t kServiceEnumerationNameOffset = kHeaderSize;

// What the writers are given for one record. Texts are dotted names (a final
// dot optional) or TXT key and value, none of them zero-terminated.
struct Record
{
    const char* name = nullptr;
    size_t nameLength = 0;
    uint32_t type = 0;
    uint16_t rclass = 0; // 0: not set yet
    uint32_t ttl = 0;    // 0: not set yet

    // PTR target, SRV target.
    const char* target = nullptr;
    size_t targetLength = 0;
    // SRV.
    uint16_t priority = 0;
    uint16_t weight = 0;
    uint16_t port = 0;
    // A (sockaddr_in) and AAAA (sockaddr_in6): only the address bytes are written.
    sockaddr_storage address{};
    // TXT: one string "key=value".
    const char* key = nullptr;
    size_t keyLength = 0;
    const char* value = nullptr;
    size_t valueLength = 0;
};

// Offsets of label starts already written into the message being built; once
// all 16 slots are used the oldest is replaced.
struct CompressionTable
{
    uint16_t offsets[kCompressionSlots] = {};
    size_t count = 0;
    size_t next = 0;

    void add(size_t offset);
};

enum class EntryKind : int
{
    Question = 0,
    Answer = 1,
    Authority = 2,
    Additional = 3
};

// One question or record handed to a parse callback. For a question the TTL
// is 0 and the data offset and length repeat the name's.
struct Entry
{
    EntryKind kind = EntryKind::Question;
    uint16_t id = 0;
    uint16_t type = 0;
    uint16_t rclass = 0;
    uint32_t ttl = 0;
    size_t nameOffset = 0;
    size_t nameLength = 0;
    size_t dataOffset = 0;
    size_t dataLength = 0;
};

// Send kinds.
constexpr int kSendToAddress = 0;
constexpr int kSendToGroup = 1;

// Sends a built message: kind kSendToAddress to the given address, kind
// kSendToGroup to the multicast group (address null, length 0). Answers the
// byte count, negative on failure.
using SendFunction = int (*)(int kind, const uint8_t* bytes, size_t length, int flags, const sockaddr* to,
                             socklen_t toLength, void* context);

// Called for every entry parseMessage hands over; non-zero stops the parse.
using EntryCallback = int (*)(SendFunction send, const sockaddr* from, socklen_t fromLength, const Entry& entry,
                              const uint8_t* message, size_t length, void* context);

// Moves offset past one name; false (offset unchanged) for an invalid name.
bool skipName(const uint8_t* message, size_t length, size_t& offset);

// Compares two names label by label, ignoring ASCII letter case. When equal,
// each offset moves past its own name.
bool namesEqual(const uint8_t* message, size_t length, size_t& offset, const uint8_t* other, size_t otherLength,
                size_t& otherOffset);

// Writes the dotted text of a name ("a.b.") into text, cut at capacity (no
// terminating zero). Answers the bytes written and moves offset past the
// name; 0 (offset unchanged) for an invalid name.
size_t extractName(const uint8_t* message, size_t length, size_t& offset, char* text, size_t capacity);

// The offset of a name already in message[0, length) that spells exactly the
// given dotted suffix (no final dot), byte for byte; -1 when none.
int findCompressedSuffix(const CompressionTable& table, const uint8_t* message, size_t length, const char* suffix,
                         size_t suffixLength);

// Writes a dotted name at position, compressed against the table, and records
// the labels it writes. Null when out of room, when a label is empty or longer
// than 63 bytes, or when the name is one the readers refuse (over 255 bytes on
// the wire, or more than 64 labels).
uint8_t* writeName(uint8_t* start, size_t capacity, uint8_t* position, const char* text, size_t textLength,
                   CompressionTable& table);

// Writes one resource record with the record's own class and TTL. A TXT
// record is left to writeTxtRecords (position returned unchanged). Null when
// out of room.
uint8_t* writeRecord(uint8_t* start, size_t capacity, uint8_t* position, CompressionTable& table, const Record& record);

// Fills an unset class or TTL (a default TTL of 0 wins), keeps only the bits
// 0x8001 of the class, and never lets a shared (PTR) record carry the
// cache-flush bit.
void applyRecordDefaults(Record& record, uint16_t rclass, uint32_t ttl);

// Writes every TXT record of the list as one resource record, one string per
// record. Position unchanged when there is none; null when out of room.
uint8_t* writeTxtRecords(uint8_t* start, size_t capacity, uint8_t* position, const Record* records, size_t count,
                         uint16_t rclass, uint32_t ttl, CompressionTable& table);

// The resource records a list makes: the non-TXT ones, plus one for all TXT.
size_t countRecords(const Record* records, size_t count);

// Hands every question, answer and authority record of a message, then the
// additional records, to the callback. Questions of a response (QR set) are
// not handed over. Answers the questions, answers and authority records
// handed over.
size_t parseMessage(SendFunction send, const uint8_t* message, size_t length, EntryCallback callback, void* context,
                    const sockaddr* from, socklen_t fromLength);

// One record section of parseMessage, from offset on; answers the records
// handed over and leaves offset after the last record read.
size_t parseRecords(EntryKind kind, uint16_t count, uint16_t id, SendFunction send, const uint8_t* message,
                    size_t length, size_t& offset, EntryCallback callback, void* context, const sockaddr* from,
                    socklen_t fromLength);

struct RecordList
{
    const Record* records = nullptr;
    size_t count = 0;
};

// Builds a response to one question sent straight to the asker: the question
// repeated with class 0x8001, the answer with class IN and TTL 10, the others
// with class IN and their own TTL (10 when none). 0 sent, -1 not.
int answerUnicast(SendFunction send, const sockaddr* to, socklen_t toLength, uint8_t* buffer, size_t capacity,
                  uint16_t queryId, uint16_t queryType, const char* queryName, size_t queryNameLength,
                  const Record& answer, RecordList authority, RecordList additional, void* context);

// Builds a multicast response (id 0, no question) whose records take the
// given class and TTL where they have none. 0 sent, -1 not.
int buildMulticastMessage(SendFunction send, uint8_t* buffer, size_t capacity, const Record& answer,
                          RecordList authority, RecordList additional, uint16_t rclass, uint32_t ttl, void* context);

// buildMulticastMessage with class IN and TTL 60 as defaults.
int answerMulticast(SendFunction send, uint8_t* buffer, size_t capacity, const Record& answer, RecordList authority,
                    RecordList additional, void* context);

} // namespace DnsCodec
