/*
 * Reads and writes DNS messages, as multicast DNS uses them, in buffers the caller supplies.
 * Incoming messages go through parseMessage, which steps over names with a bounded label walker
 * and hands questions and records to a callback as offsets into the message, not as copies.
 * Outgoing ones start in answerUnicast or buildMulticastMessage, which write the header and then
 * the records front to back and pass the finished bytes to a send function. The writers share one
 * compression table per message, so a name can point back to an earlier one. Each writer returns
 * the next free position, or null when something does not fit or is invalid, and that null is
 * carried through to a result of -1 with nothing sent.
 */
#include "discovery/DnsCodec.h"

#include <algorithm>

#include <netinet/in.h>
#include <string.h>

#include <initializer_list>

namespace DnsCodec
{

// A complete query message: a 12-byte header announcing one question, the name
// _services._dns-sd._udp.local as length-prefixed labels, then type PTR and class 0x8001, whose
// top bit asks for a unicast reply in multicast DNS. That makes 12 + 30 + 4 = 46 bytes.
// parseMessage also compares incoming question names with the name inside it, so the layout must
// stay in step with kServiceEnumerationNameOffset.
const uint8_t kServiceEnumerationQuery[kServiceEnumerationQuerySize] = {
    0x00, 0x00,     0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, // header
    9,    '_',      's',  'e',  'r',  'v',  'i',  'c',  'e',  's',              //
    7,    '_',      'd',  'n',  's',  '-',  's',  'd',                          //
    4,    '_',      'u',  'd',  'p',                                            //
    5,    'l',      'o',  'c',  'a',  'l',  0,                                  //
    0x00, kTypePtr, 0x80, 0x01};

namespace
{

// Stands for "end not known yet" in the walker, since 0 and every small number are possible
// offsets.
constexpr size_t kNoOffset = static_cast<size_t>(-1);
// A compression pointer holds a 14-bit offset.
constexpr size_t kMaxPointerTarget = 0x3FFF;

// DNS numbers are big-endian: the bytes 0x80 0x01 give 0x8001. There is no bounds check here, so
// callers compare with the message length first.
uint16_t read16(const uint8_t* p)
{
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

uint32_t read32(const uint8_t* p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// Returns the position after the number, so that writes can be chained. The caller must already
// have made sure of the room.
uint8_t* write16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
    return p + 2;
}

uint8_t* write32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
    return p + 4;
}

// The position must lie within the buffer or just at its end; beyond that the unsigned subtraction
// would wrap to a huge room. The writers keep to this by checking before they advance.
size_t roomLeft(const uint8_t* start, size_t capacity, const uint8_t* position)
{
    return capacity - static_cast<size_t>(position - start);
}

// DNS names compare without regard to ASCII case only. Bytes of 0x80 and above, such as UTF-8
// text, stay as they are, and the locale plays no part.
uint8_t lowerAscii(uint8_t c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<uint8_t>(c + ('a' - 'A')) : c;
}

// Walks the labels of one name, following compression pointers. Every label
// handed out lies wholly inside the message; the walk fails after 16 pointers
// in a row or on the 66th label, so a pointer loop always ends.
class NameWalker
{
  public:
    NameWalker(const uint8_t* message, size_t length, size_t offset) : _m(message), _length(length), _pos(offset) {}

    // The next label (length 0: the final zero label); false when invalid.
    bool next(const uint8_t*& label, size_t& labelLength)
    {
        // The final zero label counts too, which is why writeName accepts only names with fewer
        // than kMaxLabels labels.
        if (++_labels > kMaxLabels)
            return false;
        size_t jumps = 0;
        for (;;)
        {
            if (_pos >= _length)
                return false;
            // A byte with both top bits set starts a two-byte pointer; anything lower is taken as
            // the length of a label.
            if (_m[_pos] < 0xC0)
                break;
            if (_pos + 1 >= _length)
                return false;
            // The low six bits of the first byte and the whole second byte form the offset from
            // the start of the message: 0xC0 0x0C leads to offset 12.
            size_t target = (static_cast<size_t>(_m[_pos] & 0x3F) << 8) | _m[_pos + 1];
            if (target >= _length)
                return false;
            // Only the first pointer fixes the end. A name with a pointer at offset 40 ends at 42
            // in its own stream, wherever the remaining labels are read from.
            if (_end == kNoOffset)
                _end = _pos + 2;
            // The count starts anew for each label, so this stops pointers that lead to pointers,
            // while a loop that passes through labels runs into the label limit.
            if (++jumps > kMaxPointerJumps)
                return false;
            _pos = target;
        }
        labelLength = _m[_pos];
        if (_pos + 1 + labelLength > _length)
            return false;
        label = _m + _pos + 1;
        if (labelLength == 0)
        {
            // No pointer was followed, so the name ends right after its zero byte. The position
            // stays on that byte, and a further call would give the zero label again.
            if (_end == kNoOffset)
                _end = _pos + 1;
        }
        else
        {
            _pos += 1 + labelLength;
        }
        return true;
    }

    // Where the name ends in the stream it started in: after its first
    // pointer, or after its zero label. Valid once next gave the zero label.
    size_t end() const { return _end; }

  private:
    const uint8_t* _m;
    size_t _length;
    size_t _pos;
    size_t _end = kNoOffset;
    size_t _labels = 0;
};

// Length of the first label of a dotted text without final dot.
size_t firstLabelLength(const char* text, size_t length)
{
    const void* dot = memchr(text, '.', length);
    return dot == nullptr ? length : static_cast<size_t>(static_cast<const char*>(dot) - text);
}

// Writes the ten bytes between a record's name and its data: type, class, TTL and a data length of
// 0. The length is not known until the data has been written and compressed, so its place is
// handed back for the caller to fill in.
uint8_t* writeRecordFixed(uint8_t* start, size_t capacity, uint8_t* p, uint16_t type, uint16_t rclass, uint32_t ttl,
                          uint8_t*& dataLengthField)
{
    if (roomLeft(start, capacity, p) < 10)
        return nullptr;
    p = write16(p, type);
    p = write16(p, rclass);
    p = write32(p, ttl);
    dataLengthField = p;
    return write16(p, 0);
}

uint8_t* writeBytes(uint8_t* start, size_t capacity, uint8_t* p, const void* bytes, size_t count)
{
    if (roomLeft(start, capacity, p) < count)
        return nullptr;
    memcpy(p, bytes, count);
    return p + count;
}

// Writes 12 bytes without checking for room; the callers compare the capacity with
// kMinMessageCapacity first. The counts must match what is written afterwards, because a reader
// finds the sections by them alone.
uint8_t* writeHeader(uint8_t* p, uint16_t id, uint16_t questions, size_t answers, size_t authority, size_t additional)
{
    p = write16(p, id);
    p = write16(p, kFlagsAuthoritativeResponse);
    p = write16(p, questions);
    p = write16(p, static_cast<uint16_t>(answers));
    p = write16(p, static_cast<uint16_t>(authority));
    return write16(p, static_cast<uint16_t>(additional));
}

// Writes one record of any type, a TXT record as a set of one.
uint8_t* writeAnyRecord(uint8_t* start, size_t capacity, uint8_t* p, CompressionTable& table, const Record& record)
{
    if (record.type == kTypeTxt)
        return writeTxtRecords(start, capacity, p, &record, 1, record.rclass, record.ttl, table);
    return writeRecord(start, capacity, p, table, record);
}

} // namespace

void CompressionTable::add(size_t offset)
{
    // A pointer could not express such an offset. Leaving it out costs only compression: the name
    // is written in full when it occurs again.
    if (offset > kMaxPointerTarget)
        return;
    offsets[next] = static_cast<uint16_t>(offset);
    // The table is a ring: once all slots are taken, the oldest offset is overwritten, and count
    // stays at the number of slots.
    next = (next + 1) % kCompressionSlots;
    if (count < kCompressionSlots)
        ++count;
}

// Moves offset past the name as it lies in the stream, so a compressed name moves it just past its
// first pointer. On failure offset is unchanged.
bool skipName(const uint8_t* message, size_t length, size_t& offset)
{
    NameWalker walker(message, length, offset);
    const uint8_t* label;
    size_t labelLength;
    do
    {
        if (!walker.next(label, labelLength))
            return false;
    } while (labelLength != 0);
    offset = walker.end();
    return true;
}

// Walks both names in step, each with its own pointers, so a compressed name can equal one written
// out. Both offsets move past their names only when the names are equal; otherwise neither
// changes.
bool namesEqual(const uint8_t* message, size_t length, size_t& offset, const uint8_t* other, size_t otherLength,
                size_t& otherOffset)
{
    NameWalker a(message, length, offset);
    NameWalker b(other, otherLength, otherOffset);
    for (;;)
    {
        const uint8_t* labelA;
        const uint8_t* labelB;
        size_t lengthA;
        size_t lengthB;
        // Lengths are compared before bytes, so a name that is merely the beginning of the other
        // fails here, its zero label against a longer one.
        if (!a.next(labelA, lengthA) || !b.next(labelB, lengthB) || lengthA != lengthB)
            return false;
        for (size_t i = 0; i < lengthA; ++i)
        {
            if (lowerAscii(labelA[i]) != lowerAscii(labelB[i]))
                return false;
        }
        if (lengthA == 0)
            break;
    }
    offset = a.end();
    otherOffset = b.end();
    return true;
}

// Writes the labels with a dot after each and no terminating null, and returns the number of
// characters: "ab" and "local" give "ab.local.", 9. The result is 0 both for an invalid name,
// which leaves offset alone, and for the root name, which moves it.
size_t extractName(const uint8_t* message, size_t length, size_t& offset, char* text, size_t capacity)
{
    NameWalker walker(message, length, offset);
    size_t written = 0;
    for (;;)
    {
        const uint8_t* label;
        size_t labelLength;
        if (!walker.next(label, labelLength))
            return 0;
        if (labelLength == 0)
            break;
        size_t room = capacity - written;
        // A text that is too long is cut, not refused: with a capacity of 5, "ab.local." becomes
        // "ab.lo". The walk still goes on to the zero label, since the end of the name is needed
        // to move offset.
        size_t copied = labelLength < room ? labelLength : room;
        memcpy(text + written, label, copied);
        written += copied;
        if (copied == labelLength && written < capacity)
            text[written++] = '.';
    }
    offset = walker.end();
    return written;
}

// Gives the offset of a name already in the message that equals the whole suffix, or -1. Bytes are
// compared exactly, so a name in a different case is written out and keeps its spelling.
int findCompressedSuffix(const CompressionTable& table, const uint8_t* message, size_t length, const char* suffix,
                         size_t suffixLength)
{
    for (size_t i = 0; i < table.count; ++i)
    {
        size_t offset = table.offsets[i];
        if (offset >= length || message[offset] == 0)
            continue;
        NameWalker walker(message, length, offset);
        size_t pos = 0;
        bool matches = true;
        while (matches && pos < suffixLength)
        {
            size_t wanted = firstLabelLength(suffix + pos, suffixLength - pos);
            const uint8_t* label;
            size_t labelLength;
            matches = wanted != 0 && walker.next(label, labelLength) && labelLength == wanted &&
                      memcmp(label, suffix + pos, wanted) == 0;
            // Steps over the label and its dot. After the last label, which has no dot, this lands
            // one past the end and the loop stops.
            pos += wanted + 1;
        }
        const uint8_t* label;
        size_t labelLength;
        // The stored name must end where the suffix does.
        if (matches && walker.next(label, labelLength) && labelLength == 0)
            return static_cast<int>(offset);
    }
    return -1;
}

// Writes a dotted name label by label and replaces the rest by a pointer as soon as that rest is
// already in the message. After "a.local" at offset 12, the name "b.local" becomes 1 'b' 0xC0
// 0x0E, because "local" starts at offset 14. On null, bytes may already have been written and
// offsets added to the table, so the message has to be given up.
uint8_t* writeName(uint8_t* start, size_t capacity, uint8_t* position, const char* text, size_t textLength,
                   CompressionTable& table)
{
    // One final dot is optional: "a.local." and "a.local" give the same bytes. An empty text or a
    // lone dot gives the root name, a single zero byte.
    if (textLength > 0 && text[textLength - 1] == '.')
        --textLength;
    // Whatever part is compressed, the name as read must stay within what a
    // reader takes: a dotted text of n bytes is n + 2 bytes on the wire.
    if (textLength > 0 && (textLength + 2 > kMaxNameLength ||
                           static_cast<size_t>(std::count(text, text + textLength, '.')) + 1 >= kMaxLabels))
        return nullptr;
    uint8_t* p = position;
    size_t pos = 0;
    while (pos < textLength)
    {
        // The search sees only the bytes before p. Labels of the name now being written are
        // already in the table, but their name has no end within that length, so it cannot match
        // itself.
        int found = findCompressedSuffix(table, start, static_cast<size_t>(p - start), text + pos, textLength - pos);
        if (found >= 0)
        {
            if (roomLeft(start, capacity, p) < 2)
                return nullptr;
            // The pointer also ends the name, so no zero byte follows. The table keeps offsets up
            // to 0x3FFF only, so the offset cannot spill into the two marker bits.
            return write16(p, static_cast<uint16_t>(0xC000 | found));
        }
        size_t label = firstLabelLength(text + pos, textLength - pos);
        // An empty label would end the name early, and a length byte of 0x40
        // or more reads as a pointer or a reserved label type.
        if (label == 0 || label > kMaxLabelLength)
            return nullptr;
        // Asks for one byte more than the length byte and the label take, because at least the
        // final zero must still follow.
        if (roomLeft(start, capacity, p) <= label + 1)
            return nullptr;
        table.add(static_cast<size_t>(p - start));
        *p++ = static_cast<uint8_t>(label);
        memcpy(p, text + pos, label);
        p += label;
        pos += label;
        if (pos < textLength)
        {
            ++pos; // the dot
            if (pos == textLength)
                return nullptr; // "a..": an empty last label
        }
    }
    if (roomLeft(start, capacity, p) < 1)
        return nullptr;
    *p++ = 0;
    return p;
}

// Writes one record other than TXT, in the order name, fixed part, data. A TXT record gives the
// position back unchanged, since writeTxtRecords handles those. A type without a case below
// becomes a record with empty data.
uint8_t* writeRecord(uint8_t* start, size_t capacity, uint8_t* position, CompressionTable& table, const Record& record)
{
    if (record.type == kTypeTxt)
        return position;
    uint8_t* p = writeName(start, capacity, position, record.name, record.nameLength, table);
    if (p == nullptr)
        return nullptr;
    uint8_t* dataLengthField;
    p = writeRecordFixed(start, capacity, p, static_cast<uint16_t>(record.type), record.rclass, record.ttl,
                         dataLengthField);
    if (p == nullptr)
        return nullptr;
    uint8_t* data = p;
    switch (record.type)
    {
    case kTypeA:
        // The address in the socket structure is already in network byte order and is copied as it
        // stands.
        p = writeBytes(start, capacity, p, &reinterpret_cast<const sockaddr_in*>(&record.address)->sin_addr, 4);
        break;
    case kTypeAaaa:
        p = writeBytes(start, capacity, p, &reinterpret_cast<const sockaddr_in6*>(&record.address)->sin6_addr, 16);
        break;
    case kTypeSrv:
        if (roomLeft(start, capacity, p) < 6)
            return nullptr;
        p = write16(p, record.priority);
        p = write16(p, record.weight);
        p = write16(p, record.port);
        p = writeName(start, capacity, p, record.target, record.targetLength, table);
        break;
    case kTypePtr:
        p = writeName(start, capacity, p, record.target, record.targetLength, table);
        break;
    default:
        break;
    }
    if (p == nullptr)
        return nullptr;
    // Measured from what was really written: a PTR target that shrinks to a pointer has a data
    // length of 2, however long its text is.
    write16(dataLengthField, static_cast<uint16_t>(p - data));
    return p;
}

// Fills in a class or TTL the record leaves at 0. A default TTL of 0 overrides even the record's
// own value, because in multicast DNS a TTL of 0 announces that a record is going away and must
// hold for the whole message.
void applyRecordDefaults(Record& record, uint16_t rclass, uint32_t ttl)
{
    if (record.rclass == 0)
        record.rclass = rclass;
    if (record.ttl == 0 || ttl == 0)
        record.ttl = ttl;
    record.rclass &= kClassTopBit | kClassIn;
    // In a multicast response the top bit tells receivers to flush other records of the same name
    // and type. Several responders can share a PTR name, so a PTR record never carries it.
    if (record.type == kTypePtr)
        record.rclass &= kClassIn;
}

// Merges all TXT entries of the list into one record, each as a length-prefixed "key=value"
// string: key "a" with value "1" becomes 3 'a' '=' '1'. Name, class and TTL come from the first
// TXT entry. A list without any returns the position unchanged.
uint8_t* writeTxtRecords(uint8_t* start, size_t capacity, uint8_t* position, const Record* records, size_t count,
                         uint16_t rclass, uint32_t ttl, CompressionTable& table)
{
    uint8_t* p = position;
    uint8_t* dataLengthField = nullptr;
    uint8_t* data = nullptr;
    for (size_t i = 0; i < count; ++i)
    {
        const Record& record = records[i];
        if (record.type != kTypeTxt)
            continue;
        // Written on meeting the first TXT entry, so that a list without one leaves no empty
        // record behind.
        if (dataLengthField == nullptr)
        {
            p = writeName(start, capacity, p, record.name, record.nameLength, table);
            if (p == nullptr)
                return nullptr;
            uint16_t recordClass = static_cast<uint16_t>((record.rclass != 0 ? record.rclass : rclass) & 0x8001);
            uint32_t recordTtl = ttl == 0 ? 0 : (record.ttl != 0 ? record.ttl : ttl);
            p = writeRecordFixed(start, capacity, p, kTypeTxt, recordClass, recordTtl, dataLengthField);
            if (p == nullptr)
                return nullptr;
            data = p;
        }
        size_t stringLength = record.keyLength + 1 + record.valueLength;
        // The string also needs its length byte, so a string just as long as the room left does
        // not fit.
        if (stringLength > kMaxTxtString || stringLength >= roomLeft(start, capacity, p))
            return nullptr;
        *p++ = static_cast<uint8_t>(stringLength);
        memcpy(p, record.key, record.keyLength);
        p += record.keyLength;
        *p++ = '=';
        // memcpy must not be given a null pointer even for zero bytes, and an entry without a
        // value may have one. It is written as "key=".
        if (record.valueLength > 0)
            memcpy(p, record.value, record.valueLength);
        p += record.valueLength;
    }
    if (dataLengthField != nullptr)
        write16(dataLengthField, static_cast<uint16_t>(p - data));
    return p;
}

// Counts records as they will appear on the wire, where the TXT entries of a list form one record:
// two A and three TXT entries give 3. The header is written before the sections, so this must
// agree with writeSections.
size_t countRecords(const Record* records, size_t count)
{
    size_t result = 0;
    bool txt = false;
    for (size_t i = 0; i < count; ++i)
    {
        if (records[i].type == kTypeTxt)
            txt = true;
        else
            ++result;
    }
    return result + (txt ? 1 : 0);
}

// Hands up to count records to the callback and returns how many it handed over. The offset moves
// from record to record, so that the next section can continue from there. The fixed part after a
// name is type, class, TTL and data length, 10 bytes together.
size_t parseRecords(EntryKind kind, uint16_t count, uint16_t id, SendFunction send, const uint8_t* message,
                    size_t length, size_t& offset, EntryCallback callback, void* context, const sockaddr* from,
                    socklen_t fromLength)
{
    size_t handed = 0;
    for (uint16_t i = 0; i < count; ++i)
    {
        size_t nameOffset = offset;
        size_t fixed = offset;
        // skipName never ends beyond the message, so the subtraction cannot wrap.
        if (!skipName(message, length, fixed) || length - fixed < 10)
            break;
        Entry entry;
        entry.kind = kind;
        entry.id = id;
        entry.type = read16(message + fixed);
        entry.rclass = read16(message + fixed + 2);
        entry.ttl = read32(message + fixed + 4);
        entry.nameOffset = nameOffset;
        entry.nameLength = fixed - nameOffset;
        entry.dataOffset = fixed + 10;
        entry.dataLength = read16(message + fixed + 8);
        // Moves on before the data length is checked, so this can lie beyond the message; it is
        // not used to read until skipName has checked it.
        offset = entry.dataOffset + entry.dataLength;
        if (entry.dataLength > length - entry.dataOffset)
            continue; // the next record's name check ends the section
        ++handed;
        if (callback(send, from, fromLength, entry, message, length, context) != 0)
            break;
    }
    return handed;
}

// Reads the sections in wire order. They have no index, so each one starts where the one before it
// ended, and parsing stops where that place can no longer be known. A message shorter than the
// header gives 0.
size_t parseMessage(SendFunction send, const uint8_t* message, size_t length, EntryCallback callback, void* context,
                    const sockaddr* from, socklen_t fromLength)
{
    if (message == nullptr || length < kHeaderSize)
        return 0;
    const uint16_t id = read16(message);
    const uint16_t flags = read16(message + 2);
    const uint16_t questions = read16(message + 4);
    const uint16_t answers = read16(message + 6);
    const uint16_t authority = read16(message + 8);
    const uint16_t additional = read16(message + 10);

    size_t handed = 0;
    size_t offset = kHeaderSize;
    for (uint16_t i = 0; i < questions; ++i)
    {
        size_t end = offset;
        size_t enumerationOffset = kServiceEnumerationNameOffset;
        bool enumeration =
            namesEqual(message, length, end, kServiceEnumerationQuery, kServiceEnumerationQuerySize, enumerationOffset);
        if (!enumeration)
        {
            end = offset;
            if (!skipName(message, length, end))
                return handed;
        }
        // Type and class, two bytes each, must follow the name.
        if (length - end < 4)
            return handed;
        Entry entry;
        entry.kind = EntryKind::Question;
        entry.id = id;
        entry.type = read16(message + end);
        entry.rclass = read16(message + end + 2);
        entry.nameOffset = offset;
        entry.nameLength = end - offset;
        entry.dataOffset = offset;
        entry.dataLength = entry.nameLength;
        // The top bit of a question's class asks for a unicast reply and is not part of the class:
        // 0x8001 counts as class IN. The entry keeps the bit so that the callback can see it.
        const uint16_t plainClass = entry.rclass & static_cast<uint16_t>(~kClassTopBit);
        if (plainClass != kClassIn && plainClass != kClassAny)
            return handed;
        // Moves on before the response test, so that skipped questions are still stepped over and
        // the answers are found.
        offset = end + 4;
        // A response carries no questions to answer: answering the questions
        // of one responder would make two responders answer each other. Only
        // QR makes a response: browsers set RD or AA in plain queries.
        if ((flags & kFlagsResponse) != 0)
            continue;
        ++handed;
        if (callback(send, from, fromLength, entry, message, length, context) != 0)
            return handed;
    }

    size_t answered = parseRecords(EntryKind::Answer, answers, id, send, message, length, offset, callback, context,
                                   from, fromLength);
    handed += answered;
    // Fewer records than announced means that offset does not stand at the start of the next
    // section.
    if (answered < answers)
        return handed;
    size_t authoritative = parseRecords(EntryKind::Authority, authority, id, send, message, length, offset, callback,
                                        context, from, fromLength);
    handed += authoritative;
    if (authoritative == authority)
        parseRecords(EntryKind::Additional, additional, id, send, message, length, offset, callback, context, from,
                     fromLength);
    return handed;
}

namespace
{

// The authority and additional sections: each list's records other than TXT,
// with the class and TTL adjust gives them, then the list's TXT set with the
// given defaults.
template <typename Adjust>
uint8_t* writeSections(uint8_t* buffer, size_t capacity, uint8_t* p, CompressionTable& table, RecordList authority,
                       RecordList additional, uint16_t txtClass, uint32_t txtTtl, Adjust adjust)
{
    for (const RecordList& list : {authority, additional})
    {
        // A null position, from here or from the caller's earlier steps, ends all further writing
        // and is returned, so callers check once at the end.
        for (size_t i = 0; p != nullptr && i < list.count; ++i)
        {
            if (list.records[i].type == kTypeTxt)
                continue;
            // A copy, so that adjust does not change the caller's record.
            Record record = list.records[i];
            adjust(record);
            p = writeRecord(buffer, capacity, p, table, record);
        }
        if (p != nullptr)
            p = writeTxtRecords(buffer, capacity, p, list.records, list.count, txtClass, txtTtl, table);
    }
    return p;
}

} // namespace

// Answers one querier directly and repeats its id and question, by which a plain resolver matches
// a reply to its query. The query name comes right after the 12-byte header, so an answer with the
// same name and spelling shrinks to the pointer 0xC0 0x0C. Returns 0, or -1 when the message does
// not fit, a name is invalid or sending fails.
int answerUnicast(SendFunction send, const sockaddr* to, socklen_t toLength, uint8_t* buffer, size_t capacity,
                  uint16_t queryId, uint16_t queryType, const char* queryName, size_t queryNameLength,
                  const Record& answer, RecordList authority, RecordList additional, void* context)
{
    if (capacity < kMinMessageCapacity)
        return -1;
    CompressionTable table;
    uint8_t* p = writeHeader(buffer, queryId, 1, 1, countRecords(authority.records, authority.count),
                             countRecords(additional.records, additional.count));
    p = writeName(buffer, capacity, p, queryName, queryNameLength, table);
    if (p == nullptr || roomLeft(buffer, capacity, p) < 4)
        return -1;
    p = write16(p, queryType);
    p = write16(p, kClassTopBit | kClassIn);

    Record first = answer;
    // The answer's own class and TTL are replaced, unlike the TTLs of the other records, which are
    // kept unless 0. Without the top bit a plain resolver sees an ordinary class IN.
    first.rclass = kClassIn;
    first.ttl = kUnicastAnswerTtl;
    p = writeAnyRecord(buffer, capacity, p, table, first);
    p = writeSections(buffer, capacity, p, table, authority, additional, kClassIn, kUnicastAnswerTtl,
                      [](Record& record)
                      {
                          record.rclass = kClassIn;
                          if (record.ttl == 0)
                              record.ttl = kUnicastAnswerTtl;
                      });
    if (p == nullptr)
        return -1;
    return send(kSendToAddress, buffer, static_cast<size_t>(p - buffer), 0, to, toLength, context) < 0 ? -1 : 0;
}

// Builds a message to the group, with id 0 and no question, as multicast DNS responses have. The
// class and TTL are defaults for records that leave theirs at 0; passing a TTL of 0 turns the
// whole message into a withdrawal of its records.
int buildMulticastMessage(SendFunction send, uint8_t* buffer, size_t capacity, const Record& answer,
                          RecordList authority, RecordList additional, uint16_t rclass, uint32_t ttl, void* context)
{
    if (capacity < kMinMessageCapacity)
        return -1;
    CompressionTable table;
    uint8_t* p = writeHeader(buffer, 0, 0, 1, countRecords(authority.records, authority.count),
                             countRecords(additional.records, additional.count));
    Record first = answer;
    applyRecordDefaults(first, rclass, ttl);
    p = writeAnyRecord(buffer, capacity, p, table, first);
    p = writeSections(buffer, capacity, p, table, authority, additional, rclass, ttl,
                      [rclass, ttl](Record& record) { applyRecordDefaults(record, rclass, ttl); });
    if (p == nullptr)
        return -1;
    return send(kSendToGroup, buffer, static_cast<size_t>(p - buffer), 0, nullptr, 0, context) < 0 ? -1 : 0;
}

// Passes the class without the top bit, so records that name no class of their own do not make
// receivers flush what they hold from others.
int answerMulticast(SendFunction send, uint8_t* buffer, size_t capacity, const Record& answer, RecordList authority,
                    RecordList additional, void* context)
{
    return buildMulticastMessage(send, buffer, capacity, answer, authority, additional, kClassIn, kDefaultMulticastTtl,
                                 context);
}

} // namespace DnsCodec
