/*
 * Checks the DNS codec in both directions: hand-built messages go through its name and message
 * readers, and what its writers produce is compared byte for byte or decoded by the separate
 * DnsWire helpers. Most groups are tables, where a case struct holds input and expected result, a
 * function or list supplies the rows, and one parameterized test runs them all. Names are placed
 * at offset 12, directly after the header, except where a case needs another offset, and
 * compression pointers in the expected bytes rely on that. Parsing and sending report through
 * callbacks, so a recorder and a capturing sender passed as the context pointer collect what the
 * codec hands out.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "discovery/DnsCodec.h"
#include "discovery/DnsWireHelpers.h"

using DnsWire::Bytes;
using DnsWire::concat;
using DnsWire::header;
using DnsWire::u16;
using DnsWire::u32;

namespace
{

// A message whose name starts at offset 12, after a blank header.
Bytes atTwelve(const Bytes& nameBytes)
{
    // The header is 12 bytes long, so a pointer written as 0xC0, 12 in the cases refers to the
    // first byte of nameBytes.
    return concat({header(0, 0, 0, 0, 0, 0), nameBytes});
}

// count pointers in a row, the first at offset 12, each to the next, the last
// to a plain name.
Bytes pointerChain(size_t count)
{
    // A pointer takes two bytes, so pointer i sits at 12 + 2 * i and the plain name starts at 12 +
    // 2 * count. With 16 pointers the last one sits at 42 and points to 44, where a.local begins.
    Bytes m = header(0, 0, 0, 0, 0, 0);
    for (size_t i = 0; i < count; ++i)
    {
        size_t next = 12 + 2 * (i + 1);
        // The two top bits mark a pointer and the other 14 bits hold the offset. The high part
        // must stay below 0x40 or it would run into the marker, which the short chains here never
        // approach.
        m.push_back(static_cast<uint8_t>(0xC0 | (next >> 8)));
        m.push_back(static_cast<uint8_t>(next));
    }
    Bytes tail = DnsWire::name("a.local");
    m.insert(m.end(), tail.begin(), tail.end());
    return m;
}

// Builds a name of one-letter labels with no compression, so only the label count can make it
// invalid. Each label takes two bytes: 64 labels and the closing zero fill offsets 12 to 140, far
// below the 255-byte limit on a name.
Bytes manyLabels(size_t labels)
{
    Bytes m = header(0, 0, 0, 0, 0, 0);
    for (size_t i = 0; i < labels; ++i)
    {
        m.push_back(1);
        m.push_back('x');
    }
    m.push_back(0);
    return m;
}

// One name to read and what all three readers must report about it. For an invalid name the end
// field is not used, because the test then expects the offset to stay at start.
struct ReadCase
{
    const char* name;
    Bytes message;
    size_t start;
    bool valid;
    size_t end; // offset after the name in its own stream
    std::string text;
};

// GoogleTest finds this overload through the namespace of the case type, so it must stay beside
// the struct. Without it a failing case would be printed as a dump of raw bytes instead of its
// name.
void PrintTo(const ReadCase& c, std::ostream* os)
{
    *os << c.name;
}

std::vector<ReadCase> readCases()
{
    // This pointer refers to itself, so a reader that followed it without a limit would never end.
    Bytes selfPointer = atTwelve({0xC0, 12});
    // The message is 14 bytes long, so offset 14 is the first one outside it. This catches a
    // bounds check that accepts a target equal to the length.
    Bytes pointerToLength = atTwelve({0xC0, 14});
    // Every round of this loop passes a real label before the pointer at 14 leads back to 12, so a
    // check for pointers that lead straight to pointers would not catch it.
    Bytes labelPointerLoop = atTwelve({1, 'a', 0xC0, 12});
    // The length byte promises five characters but the message ends after two.
    Bytes labelPastEnd = atTwelve({5, 'a', 'b'});
    // The message ends between the two bytes of the pointer, so the second one must not be read.
    Bytes halfPointer = atTwelve({0xC0});
    // b.local takes 9 bytes and fills offsets 12 to 20, so the second name starts at 21. It is the
    // label a followed by a pointer to 12, which reads as a.b.local.
    Bytes compressed = concat({header(0, 0, 0, 0, 0, 0), DnsWire::name("b.local"), Bytes{1, 'a', 0xC0, 12}});
    std::string sixtyFour;
    for (int i = 0; i < 64; ++i)
        sixtyFour += "x.";
    // The end offset counts only bytes in the name's own place, never those reached through a
    // pointer. So the chain of 16 pointers ends at 14, just after its first pointer, although the
    // text comes from offset 44.
    return {
        {"Plain", atTwelve(DnsWire::name("srv1.local")), 12, true, 24, "srv1.local."},
        {"PointerLoop", selfPointer, 12, false, 0, ""},
        {"PointerEqualToLength", pointerToLength, 12, false, 0, ""},
        {"LabelPointerLoop", labelPointerLoop, 12, false, 0, ""},
        {"LabelPastEnd", labelPastEnd, 12, false, 0, ""},
        {"HalfPointer", halfPointer, 12, false, 0, ""},
        {"SixteenPointers", pointerChain(16), 12, true, 14, "a.local."},
        {"SeventeenPointers", pointerChain(17), 12, false, 0, ""},
        // 64 labels and the zero label make the 65 allowed.
        {"SixtyFiveLabels", manyLabels(64), 12, true, 12 + 64 * 2 + 1, sixtyFour},
        {"SixtySixLabels", manyLabels(65), 12, false, 0, ""},
        {"EndsAfterFirstPointer", compressed, 21, true, compressed.size(), "a.b.local."},
    };
}

class NameReading : public testing::TestWithParam<ReadCase>
{
};

// Runs skipping, extracting and comparing on the same name, since all three must agree on what is
// valid. Each must move the offset past a good name and leave it untouched on a bad one.
TEST_P(NameReading, ValidatesAndExtracts)
{
    const ReadCase& c = GetParam();
    const size_t start = c.start;
    size_t offset = start;
    EXPECT_EQ(c.valid, DnsCodec::skipName(c.message.data(), c.message.size(), offset));
    EXPECT_EQ(c.valid ? c.end : start, offset);

    char text[256];
    offset = start;
    size_t length = DnsCodec::extractName(c.message.data(), c.message.size(), offset, text, sizeof(text) - 1);
    // A failed extraction has to return length 0 to match the empty expected text. The string is
    // built from the returned length, so the test doesn't depend on a terminating zero.
    EXPECT_EQ(c.text, std::string(text, length));
    EXPECT_EQ(c.valid ? c.end : start, offset);

    // The name is compared with itself, so the result can be false only because the name is
    // malformed. Each side gets its own offset, as the comparison advances both.
    size_t a = start;
    size_t b = start;
    EXPECT_EQ(c.valid,
              DnsCodec::namesEqual(c.message.data(), c.message.size(), a, c.message.data(), c.message.size(), b));
}

// The last argument turns the case name into part of the test name. GoogleTest accepts only
// letters, digits and underscores there and requires the names to be unique within a table.
INSTANTIATE_TEST_SUITE_P(Table, NameReading, testing::ValuesIn(readCases()),
                         [](const testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

// Comparing names ignores letter case, but reusing a suffix for compression requires the same
// case, since a pointer would otherwise change the spelling a reader gets back.
TEST(NameComparison, IgnoresCaseButCompressionDoesNot)
{
    Bytes upper = atTwelve(DnsWire::name("_SERVICES._DNS-SD._UDP.LOCAL"));
    size_t a = 12;
    size_t b = DnsCodec::kServiceEnumerationNameOffset;
    EXPECT_TRUE(DnsCodec::namesEqual(upper.data(), upper.size(), a, DnsCodec::kServiceEnumerationQuery,
                                     DnsCodec::kServiceEnumerationQuerySize, b));
    EXPECT_EQ(upper.size(), a);
    // The fixed query ends with two bytes of type and two of class, so its name stops four bytes
    // before the end.
    EXPECT_EQ(DnsCodec::kServiceEnumerationQuerySize - 4, b);

    DnsCodec::CompressionTable table;
    table.add(12);
    const std::string lower = "_services._dns-sd._udp.local";
    EXPECT_EQ(-1, DnsCodec::findCompressedSuffix(table, upper.data(), upper.size(), lower.data(), lower.size()));
    const std::string same = "_SERVICES._DNS-SD._UDP.LOCAL";
    EXPECT_EQ(12, DnsCodec::findCompressedSuffix(table, upper.data(), upper.size(), same.data(), same.size()));

    // Only the very last letter differs, so a comparison that stopped early or looked at label
    // lengths alone would wrongly succeed.
    Bytes other = atTwelve(DnsWire::name("_services._dns-sd._udp.locaX"));
    a = 12;
    b = DnsCodec::kServiceEnumerationNameOffset;
    EXPECT_FALSE(DnsCodec::namesEqual(other.data(), other.size(), a, DnsCodec::kServiceEnumerationQuery,
                                      DnsCodec::kServiceEnumerationQuerySize, b));
}

// Names written with one shared compression table, so a later name can point into an earlier one.
struct WriteCase
{
    const char* name;
    std::vector<std::string> names; // written one after the other from offset 12
    Bytes expected;                 // bytes from offset 12; empty: the last write fails
};

void PrintTo(const WriteCase& c, std::ostream* os)
{
    *os << c.name;
}

std::vector<WriteCase> writeCases()
{
    const std::string label63(63, 'a');
    const std::string label64(64, 'a');
    // The text has 253 characters: three labels of 63, three dots and a label of 61. On the wire
    // that is 3 * 64 + 62 + 1 = 255 bytes, exactly the limit, and one more letter makes 256.
    const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'a');
    std::string labels64 = "a";
    for (int i = 1; i < 64; ++i)
        labels64 += ".a";
    // In the suffix case srv1 fills offsets 12 to 16, _corvane 17 to 25 and _tcp 26 to 30, so
    // local starts at 31 and the second name points there. The root name expects a single zero
    // byte, which keeps it distinct from an empty expectation, meaning refusal.
    return {
        {"Single", {"srv1.local."}, DnsWire::name("srv1.local")},
        {"FinalDotMakesNoDifference", {"srv1.local"}, DnsWire::name("srv1.local")},
        // srv1 is labelled again: the earlier srv1 stands for srv1._corvane._tcp.local.
        {"SuffixCompression",
         {"srv1._corvane._tcp.local.", "srv1.local."},
         concat({DnsWire::name("srv1._corvane._tcp.local"), Bytes{4, 's', 'r', 'v', '1', 0xC0, 31}})},
        {"WholeNameCompressed",
         {"_corvane._tcp.local.", "_corvane._tcp.local."},
         concat({DnsWire::name("_corvane._tcp.local"), Bytes{0xC0, 12}})},
        {"CaseCountsForCompression",
         {"a.local.", "b.LOCAL."},
         concat({DnsWire::name("a.local"), DnsWire::name("b.LOCAL")})},
        {"Label63", {label63 + ".local."}, DnsWire::name(label63 + ".local")},
        {"Label64Refused", {label64 + ".local."}, {}},
        {"EmptyLabelRefused", {"a..local."}, {}},
        {"LeadingDotRefused", {".local."}, {}},
        {"DoubleFinalDotRefused", {"local.."}, {}},
        {"Root", {"."}, Bytes{0}},
        // Readers refuse names over 255 bytes or 64 labels: never write one.
        {"Longest", {name253}, DnsWire::name(name253)},
        {"OverLongRefused", {name253 + "b"}, {}},
        {"SixtyFourLabels", {labels64}, DnsWire::name(labels64)},
        {"SixtyFiveLabelsRefused", {"a." + labels64}, {}},
    };
}

class NameWriting : public testing::TestWithParam<WriteCase>
{
};

TEST_P(NameWriting, WritesCompressedLabels)
{
    const WriteCase& c = GetParam();
    uint8_t buffer[600] = {};
    DnsCodec::CompressionTable table;
    // Writing starts after room for a header because the expected pointers count from the start of
    // the message, not from the first name.
    uint8_t* p = buffer + 12;
    for (const std::string& text : c.names)
    {
        p = DnsCodec::writeName(buffer, sizeof(buffer), p, text.data(), text.size(), table);
        // A refused name yields null, which must not be passed on as the next write position.
        // Leaving the loop also keeps the null for the check below.
        if (p == nullptr)
            break;
    }
    if (c.expected.empty())
    {
        EXPECT_EQ(nullptr, p);
        return;
    }
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(c.expected, Bytes(buffer + 12, p));
}

INSTANTIATE_TEST_SUITE_P(Table, NameWriting, testing::ValuesIn(writeCases()),
                         [](const testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.name); });

// The table tests run under the suite name Table/NameWriting, so this plain test can use the same
// name without a clash.
TEST(NameWriting, RefusesWhenOutOfRoom)
{
    DnsCodec::CompressionTable table;
    const std::string text = "srv1.local";
    // srv1.local takes 12 bytes; the room left must exceed each label + 1.
    for (size_t capacity = 4; capacity < 20; ++capacity)
    {
        // The extra byte behind the stated capacity is a guard: the writer is told about capacity
        // bytes only, so any change to the 0xEE shows an overrun, even in rounds where the write
        // is refused.
        std::vector<uint8_t> buffer(capacity + 1, 0xEE);
        // A fresh table for each round, since offsets remembered from the previous round would
        // refer to a buffer that no longer exists.
        table = DnsCodec::CompressionTable();
        uint8_t* p = DnsCodec::writeName(buffer.data(), capacity, buffer.data(), text.data(), text.size(), table);
        EXPECT_EQ(capacity >= 12, p != nullptr) << capacity;
        EXPECT_EQ(0xEE, buffer[capacity]) << "wrote past the capacity " << capacity;
    }
}

// The table works as a ring. Offsets 100 to 115 fill its 16 slots, then 116 goes into slot 0, so
// the count stays at 16 and the next slot to replace is 1.
TEST(NameWriting, CompressionTableKeepsTheSixteenNewest)
{
    DnsCodec::CompressionTable table;
    for (size_t i = 0; i < 17; ++i)
        table.add(100 + i);
    EXPECT_EQ(16u, table.count);
    EXPECT_EQ(116, table.offsets[0]); // the oldest (100) was replaced
    EXPECT_EQ(1u, table.next);
}

// Makes a TXT record for one key and value, leaving class and TTL unset so that defaults can
// apply. The record refers to the caller's characters, so key and value must outlive it.
DnsCodec::Record txt(const char* key, const char* value)
{
    DnsCodec::Record r;
    r.name = "srv1._corvane._tcp.local.";
    r.nameLength = strlen(r.name);
    r.type = DnsCodec::kTypeTxt;
    r.key = key;
    r.keyLength = strlen(key);
    r.value = value;
    r.valueLength = strlen(value);
    return r;
}

// The own values are given to every record of the pairs and the default values to the writer. The
// last two fields are what the single written record must carry.
struct TxtCase
{
    const char* name;
    std::vector<std::pair<std::string, std::string>> pairs;
    uint16_t ownClass;
    uint32_t ownTtl;
    uint16_t defaultClass;
    uint32_t defaultTtl;
    bool writes;
    std::vector<std::string> strings;
    uint16_t rclass;
    uint32_t ttl;
};

void PrintTo(const TxtCase& c, std::ostream* os)
{
    *os << c.name;
}

std::vector<TxtCase> txtCases()
{
    // This value has 251 characters, so that key, equals sign and value together make 255, the
    // most a one-byte length can express. The longer key keyx brings the string to 256 and is
    // refused.
    std::string value255(255 - 4, 'v');
    // An own class of 0 means unset. Otherwise only the bits of 0x8001 survive, so 0x40FF becomes
    // 0x0001. A default TTL of 0 replaces even an own TTL of 30, which lets a goodbye message
    // withdraw records whatever their TTL.
    return {
        {"Version", {{"ver", "1.263.9117"}}, 0, 0, 1, 60, true, {"ver=1.263.9117"}, 1, 60},
        {"EmptyValueKeepsTheEquals", {{"domain", ""}}, 0, 0, 1, 60, true, {"domain="}, 1, 60},
        {"PairsShareOneRecord",
         {{"ver", "1"}, {"cfsha1", "AB:CD"}, {"domain", "x"}},
         0,
         0,
         0x8001,
         120,
         true,
         {"ver=1", "cfsha1=AB:CD", "domain=x"},
         0x8001,
         120},
        {"OwnClassAndTtlWin", {{"k", "v"}}, 0x8001, 30, 1, 60, true, {"k=v"}, 0x8001, 30},
        {"ClassKeepsOnlyCacheFlushAndIn", {{"k", "v"}}, 0x40FF, 30, 1, 60, true, {"k=v"}, 0x0001, 30},
        {"DefaultTtlZeroWins", {{"k", "v"}}, 0, 30, 1, 0, true, {"k=v"}, 1, 0},
        {"LongestString", {{"key", value255}}, 0, 0, 1, 60, true, {"key=" + value255}, 1, 60},
        {"StringOver255Refused", {{"keyx", value255}}, 0, 0, 1, 60, false, {}, 0, 0},
    };
}

class TxtWriting : public testing::TestWithParam<TxtCase>
{
};

TEST_P(TxtWriting, WritesOneRecordOfStrings)
{
    const TxtCase& c = GetParam();
    std::vector<DnsCodec::Record> records;
    // The loop variable must be a reference: the records keep pointers into these strings, and a
    // copy would be gone after each round.
    for (const auto& pair : c.pairs)
    {
        records.push_back(txt(pair.first.c_str(), pair.second.c_str()));
        records.back().rclass = c.ownClass;
        records.back().ttl = c.ownTtl;
    }
    // A non-TXT record in the list is passed over.
    DnsCodec::Record a;
    a.type = DnsCodec::kTypeA;
    records.insert(records.begin(), a);

    uint8_t buffer[1024];
    DnsCodec::CompressionTable table;
    uint8_t* p = DnsCodec::writeTxtRecords(buffer, sizeof(buffer), buffer + 12, records.data(), records.size(),
                                           c.defaultClass, c.defaultTtl, table);
    if (!c.writes)
    {
        EXPECT_EQ(nullptr, p);
        return;
    }
    ASSERT_NE(nullptr, p);
    // The writer leaves the first 12 bytes alone, so a response header announcing one answer is
    // put there to make the buffer decodable. Had each pair become its own record, the bytes after
    // the first would not fit that count.
    memcpy(buffer, header(0, 0x8400, 0, 1, 0, 0).data(), 12);
    DnsWire::Message m = DnsWire::decode(buffer, static_cast<size_t>(p - buffer));
    ASSERT_TRUE(m.ok);
    ASSERT_EQ(1u, m.answers.size());
    EXPECT_EQ("srv1._corvane._tcp.local.", m.answers[0].name);
    EXPECT_EQ(DnsCodec::kTypeTxt, m.answers[0].type);
    EXPECT_EQ(c.rclass, m.answers[0].rclass);
    EXPECT_EQ(c.ttl, m.answers[0].ttl);
    EXPECT_EQ(c.strings, m.answers[0].strings);
    EXPECT_EQ(2u, DnsCodec::countRecords(records.data(), records.size())); // the A record and the TXT set
}

INSTANTIATE_TEST_SUITE_P(Table, TxtWriting, testing::ValuesIn(txtCases()),
                         [](const testing::TestParamInfo<TxtCase>& info) { return std::string(info.param.name); });

// With no TXT record to write, the position comes back unchanged, which callers can tell apart
// from the null that means failure.
TEST(TxtWriting, NothingWithoutTxtRecordsAndNullWhenOutOfRoom)
{
    uint8_t buffer[64];
    DnsCodec::CompressionTable table;
    DnsCodec::Record a;
    a.type = DnsCodec::kTypeA;
    EXPECT_EQ(buffer + 12, DnsCodec::writeTxtRecords(buffer, sizeof(buffer), buffer + 12, &a, 1, 1, 60, table));
    EXPECT_EQ(1u, DnsCodec::countRecords(&a, 1));

    DnsCodec::Record r = txt("ver", "1.263.9117");
    // From offset 12: name 26, fixed fields 10, string 1 + 14 bytes.
    EXPECT_EQ(nullptr, DnsCodec::writeTxtRecords(buffer, 62, buffer + 12, &r, 1, 1, 60, table));
    // The refused attempt may have left offsets in the table. With those, the name could shrink to
    // a pointer and the size would no longer be the full 12 + 26 + 10 + 15 = 63 bytes.
    table = DnsCodec::CompressionTable();
    EXPECT_EQ(buffer + 63, DnsCodec::writeTxtRecords(buffer, 63, buffer + 12, &r, 1, 1, 60, table));
}

struct RecordDefaultsCase
{
    const char* name;
    uint32_t type;
    uint16_t ownClass;
    uint32_t ownTtl;
    uint16_t defaultClass;
    uint32_t defaultTtl;
    uint16_t rclass;
    uint32_t ttl;
};

void PrintTo(const RecordDefaultsCase& c, std::ostream* os)
{
    *os << c.name;
}

class RecordDefaults : public testing::TestWithParam<RecordDefaultsCase>
{
};

// The defaults are filled into the record itself, so the test reads the outcome from the same
// object it passed in.
TEST_P(RecordDefaults, FillUnsetClassAndTtl)
{
    const RecordDefaultsCase& c = GetParam();
    DnsCodec::Record r;
    r.type = c.type;
    r.rclass = c.ownClass;
    r.ttl = c.ownTtl;
    DnsCodec::applyRecordDefaults(r, c.defaultClass, c.defaultTtl);
    EXPECT_EQ(c.rclass, r.rclass);
    EXPECT_EQ(c.ttl, r.ttl);
}

// A PTR record loses the cache-flush bit, turning 0x8001 into 1, because several hosts may share a
// PTR name and one answer must not flush the others. For the stray bits, 0x7FFF reduced to the
// bits of 0x8001 leaves 1.
INSTANTIATE_TEST_SUITE_P(
    Table, RecordDefaults,
    testing::Values(RecordDefaultsCase{"UnsetTakesDefaults", DnsCodec::kTypeSrv, 0, 0, 0x8001, 60, 0x8001, 60},
                    RecordDefaultsCase{"OwnValuesKept", DnsCodec::kTypeA, 1, 120, 0x8001, 60, 1, 120},
                    RecordDefaultsCase{"PtrNeverCacheFlush", DnsCodec::kTypePtr, 0, 0, 0x8001, 60, 1, 60},
                    RecordDefaultsCase{"ZeroDefaultTtlWins", DnsCodec::kTypeA, 0, 120, 1, 0, 1, 0},
                    RecordDefaultsCase{"StrayClassBitsDropped", DnsCodec::kTypeA, 0x7FFF, 5, 1, 60, 1, 5}),
    [](const testing::TestParamInfo<RecordDefaultsCase>& info) { return std::string(info.param.name); });

// What the parse callback saw.
struct Seen
{
    DnsCodec::EntryKind kind;
    uint16_t type;
    uint16_t rclass;
    std::string name;
};

struct Recorder
{
    std::vector<Seen> seen;
    // Far above the number of entries in any case here, so the parse runs to its end unless a test
    // lowers it.
    size_t stopAfter = 1000;
};

// The parse callback. It reads the name at once, because the entry holds only an offset into the
// message, and returns nonzero to stop the parse once enough entries are stored.
int record(DnsCodec::SendFunction, const sockaddr*, socklen_t, const DnsCodec::Entry& entry, const uint8_t* message,
           size_t length, void* context)
{
    Recorder* recorder = static_cast<Recorder*>(context);
    char text[256];
    size_t offset = entry.nameOffset;
    size_t n = DnsCodec::extractName(message, length, offset, text, sizeof(text) - 1);
    recorder->seen.push_back(Seen{entry.kind, entry.type, entry.rclass, std::string(text, n)});
    return recorder->seen.size() >= recorder->stopAfter ? 1 : 0;
}

// Builds a record of class 1 and TTL 60 whose length field always matches its data. A record with
// a false length has to be put together by hand.
Bytes rr(const std::string& owner, uint16_t type, const Bytes& data)
{
    return concat({DnsWire::name(owner), u16(type), u16(1), u32(60), u16(static_cast<uint16_t>(data.size())), data});
}

struct ParseCase
{
    const char* name;
    Bytes message;
    // Additional records are handed to the callback but not included in this count, so it can be
    // smaller than the number of seen entries.
    size_t handed;
    std::vector<std::string> seen; // "<kind>:<type>:<name>"
};

void PrintTo(const ParseCase& c, std::ostream* os)
{
    *os << c.name;
}

std::vector<ParseCase> parseCases()
{
    Bytes q = DnsWire::question("srv1.local", DnsCodec::kTypeA, 1);
    Bytes a = rr("srv1.local", DnsCodec::kTypeA, {10, 0, 0, 1});
    Bytes enumeration(DnsCodec::kServiceEnumerationQuery,
                      DnsCodec::kServiceEnumerationQuery + DnsCodec::kServiceEnumerationQuerySize);
    Bytes enumerationResponse = enumeration;
    // Byte 2 is the high byte of the flags. 0x84 sets the response bit and the authoritative bit,
    // so the same question must now be ignored.
    enumerationResponse[2] = 0x84;
    // Header bits beside QR (RD, TC, AA in the high flags byte) leave a query a query.
    const auto enumerationWithFlags = [&enumeration](uint8_t high)
    {
        Bytes message = enumeration;
        message[2] = high;
        return message;
    };
    // The length field announces 40 bytes of data but only two follow.
    Bytes shortData = concat({DnsWire::name("x.local"), u16(1), u16(1), u32(60), u16(40), Bytes{1, 2}});
    // The digit before the first colon is the section: 0 question, 1 answer, 2 authority, 3
    // additional. A broken or missing entry ends the parse, so nothing after it is handed over,
    // even a valid question behind one of class 3. Counts in the header are upper limits: three
    // announced questions with one present give one entry.
    return {
        {"ElevenBytesIgnored", Bytes(11, 0), 0, {}},
        {"HeaderOnly", header(1, 0, 0, 0, 0, 0), 0, {}},
        {"OneQuestion", concat({header(1, 0, 1, 0, 0, 0), q}), 1, {"0:1:srv1.local."}},
        {"ThreeAnnouncedOneHeld", concat({header(1, 0, 3, 0, 0, 0), q}), 1, {"0:1:srv1.local."}},
        {"QuestionCutInTypeAndClass", concat({header(1, 0, 1, 0, 0, 0), DnsWire::name("srv1.local"), u16(1)}), 0, {}},
        {"ChaosClassEndsQuestions", concat({header(1, 0, 2, 0, 0, 0), DnsWire::question("a.local", 1, 3), q}), 0, {}},
        {"AnyClassAndUnicastBitTaken",
         concat(
             {header(1, 0, 2, 0, 0, 0), DnsWire::question("a.local", 1, 255), DnsWire::question("b.local", 1, 0x8001)}),
         2,
         {"0:1:a.local.", "0:1:b.local."}},
        {"EnumerationQuery", enumeration, 1, {"0:12:_services._dns-sd._udp.local."}},
        {"EnumerationInResponseIgnored", enumerationResponse, 0, {}},
        {"EnumerationInResponseWithoutAaIgnored", enumerationWithFlags(0x80), 0, {}},
        {"EnumerationWithRdAnswered", enumerationWithFlags(0x01), 1, {"0:12:_services._dns-sd._udp.local."}},
        {"EnumerationWithAaAnswered", enumerationWithFlags(0x04), 1, {"0:12:_services._dns-sd._udp.local."}},
        {"EnumerationWithTcAnswered", enumerationWithFlags(0x02), 1, {"0:12:_services._dns-sd._udp.local."}},
        {"QuestionsOfResponseIgnored", concat({header(1, 0x8400, 1, 1, 0, 0), q, a}), 1, {"1:1:srv1.local."}},
        {"SectionsInOrderAdditionalNotCounted",
         concat({header(1, 0, 1, 1, 1, 1), q, a, rr("ns.local", 1, {10, 0, 0, 2}), rr("x.local", 1, {10, 0, 0, 3})}),
         3,
         {"0:1:srv1.local.", "1:1:srv1.local.", "2:1:ns.local.", "3:1:x.local."}},
        {"AnswerDataPastEndNotHanded", concat({header(1, 0x8400, 0, 2, 0, 0), a, shortData}), 1, {"1:1:srv1.local."}},
        {"MissingAnswerStopsBeforeAuthority", concat({header(1, 0x8400, 0, 2, 1, 0), a}), 1, {"1:1:srv1.local."}},
        {"TruncatedRecordHeader", concat({header(1, 0x8400, 0, 1, 0, 0), DnsWire::name("a.local"), u16(1)}), 0, {}},
    };
}

class MessageParsing : public testing::TestWithParam<ParseCase>
{
};

TEST_P(MessageParsing, HandsOverEntries)
{
    const ParseCase& c = GetParam();
    Recorder recorder;
    EXPECT_EQ(c.handed,
              DnsCodec::parseMessage(nullptr, c.message.data(), c.message.size(), &record, &recorder, nullptr, 0));
    std::vector<std::string> seen;
    for (const Seen& s : recorder.seen)
        seen.push_back(std::to_string(static_cast<int>(s.kind)) + ":" + std::to_string(s.type) + ":" + s.name);
    EXPECT_EQ(c.seen, seen);
}

INSTANTIATE_TEST_SUITE_P(Table, MessageParsing, testing::ValuesIn(parseCases()),
                         [](const testing::TestParamInfo<ParseCase>& info) { return std::string(info.param.name); });

// The entry that makes the callback stop still counts, so stopping at the second of three
// questions returns 2.
TEST(MessageParsing, CallbackStopsTheParse)
{
    Bytes m = concat({header(1, 0, 3, 0, 0, 0), DnsWire::question("a.local", 1, 1), DnsWire::question("b.local", 1, 1),
                      DnsWire::question("c.local", 1, 1)});
    Recorder recorder;
    recorder.stopAfter = 2;
    EXPECT_EQ(2u, DnsCodec::parseMessage(nullptr, m.data(), m.size(), &record, &recorder, nullptr, 0));
    EXPECT_EQ(2u, recorder.seen.size());
}

TEST(MessageParsing, EveryTruncationStaysInsideTheMessage)
{
    // Under the address sanitizer a read past any cut is reported.
    Bytes full = concat({header(7, 0, 1, 2, 0, 1), DnsWire::question("srv1._corvane._tcp.local", 12, 0x8001),
                         rr("srv1.local", 1, {10, 0, 0, 1}),
                         Bytes{0xC0, 12, 0, 33, 0, 1, 0, 0, 0, 60, 0, 8, 0, 0, 0, 0, 0x1D, 0x13, 0xC0, 12},
                         rr("x.local", 16, {3, 'a', '=', 'b'})});
    for (size_t cut = 0; cut <= full.size(); ++cut)
    {
        // Each cut is copied to its own allocation. Passing a shorter length for the full buffer
        // would hide an overrun, since the bytes behind the cut would still be valid memory.
        Bytes m(full.begin(), full.begin() + static_cast<long>(cut));
        Recorder recorder;
        size_t handed = DnsCodec::parseMessage(nullptr, m.data(), m.size(), &record, &recorder, nullptr, 0);
        // The full message must give 3: one question and two answers, with the additional record
        // left out. For shorter cuts the count is compared with itself, so only the upper bound
        // below applies to them.
        EXPECT_EQ(cut == full.size() ? 3u : handed, handed) << cut;
        EXPECT_LE(handed, 3u) << cut;
    }
}

// What the capturing sender received. Setting result to a negative number makes the next send fail
// with it.
struct Sent
{
    int calls = 0;
    int kind = -1;
    Bytes bytes;
    sockaddr_in to{};
    int result = 0;
};

// Stands in for the network send. It copies the bytes and address, since both belong to the
// caller, and counts the call even when it reports failure. A successful send returns the full
// length.
int capture(int kind, const uint8_t* bytes, size_t length, int, const sockaddr* to, socklen_t toLength, void* context)
{
    Sent* sent = static_cast<Sent*>(context);
    ++sent->calls;
    sent->kind = kind;
    sent->bytes.assign(bytes, bytes + length);
    if (to != nullptr && toLength >= sizeof(sockaddr_in))
        memcpy(&sent->to, to, sizeof(sockaddr_in));
    return sent->result < 0 ? sent->result : static_cast<int>(length);
}

// The records of srv1 advertising _corvane._tcp.local. on port 7443.
struct Srv1Records
{
    DnsCodec::Record ptr;
    DnsCodec::Record srv;
    DnsCodec::Record a;
    DnsCodec::Record txt;
    std::vector<DnsCodec::Record> additional;

    Srv1Records()
    {
        ptr.name = "_corvane._tcp.local.";
        ptr.nameLength = strlen(ptr.name);
        ptr.type = DnsCodec::kTypePtr;
        ptr.target = "srv1._corvane._tcp.local.";
        ptr.targetLength = strlen(ptr.target);
        ptr.ttl = 120;
        srv.name = ptr.target;
        srv.nameLength = ptr.targetLength;
        srv.type = DnsCodec::kTypeSrv;
        srv.port = 7443;
        srv.target = "srv1.local.";
        srv.targetLength = strlen(srv.target);
        srv.ttl = 120;
        a.name = srv.target;
        a.nameLength = srv.targetLength;
        // The A and TXT records get no TTL, so the tests can see which default each kind of answer
        // applies.
        a.type = DnsCodec::kTypeA;
        sockaddr_in* in = reinterpret_cast<sockaddr_in*>(&a.address);
        in->sin_family = AF_INET;
        inet_pton(AF_INET, "10.0.0.1", &in->sin_addr);
        // The leading colons are needed because the member txt hides the function of the same
        // name.
        txt = ::txt("ver", "1.263.9117");
        // These are copies, so a later change to srv, a or txt would not reach the additional
        // list.
        additional = {srv, a, txt};
    }
};

// A reply sent directly to one asker repeats its id and question. The PTR answer gets TTL 10 in
// place of its own 120, while in the additional section SRV keeps 120 and only records without a
// TTL take 10.
TEST(Answers, UnicastRepeatsTheQuestionWithShortAnswerTtl)
{
    Srv1Records r;
    sockaddr_in asker{};
    asker.sin_family = AF_INET;
    asker.sin_port = htons(40000);
    inet_pton(AF_INET, "10.0.0.9", &asker.sin_addr);
    uint8_t buffer[1024];
    Sent sent;
    const char* query = "_corvane._tcp.local.";
    ASSERT_EQ(0, DnsCodec::answerUnicast(&capture, reinterpret_cast<sockaddr*>(&asker), sizeof(asker), buffer,
                                         sizeof(buffer), 0x1234, DnsCodec::kTypePtr, query, strlen(query), r.ptr,
                                         DnsCodec::RecordList{}, DnsCodec::RecordList{r.additional.data(), 3}, &sent));
    EXPECT_EQ(DnsCodec::kSendToAddress, sent.kind);
    EXPECT_EQ(asker.sin_addr.s_addr, sent.to.sin_addr.s_addr);
    EXPECT_EQ(asker.sin_port, sent.to.sin_port);

    DnsWire::Message m = DnsWire::decode(sent.bytes);
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(0x1234, m.id);
    EXPECT_EQ(0x8400, m.flags);
    ASSERT_EQ(1u, m.questions.size());
    EXPECT_EQ("_corvane._tcp.local.", m.questions[0].name);
    EXPECT_EQ(DnsCodec::kTypePtr, m.questions[0].type);
    EXPECT_EQ(0x8001, m.questions[0].rclass);
    ASSERT_EQ(1u, m.answers.size());
    EXPECT_EQ(1, m.answers[0].rclass);
    EXPECT_EQ(10u, m.answers[0].ttl);
    EXPECT_EQ("srv1._corvane._tcp.local.", m.answers[0].target);
    ASSERT_EQ(3u, m.additional.size());
    EXPECT_EQ(DnsCodec::kTypeSrv, m.additional[0].type);
    EXPECT_EQ(120u, m.additional[0].ttl);
    EXPECT_EQ(1, m.additional[0].rclass);
    EXPECT_EQ(7443, m.additional[0].port);
    EXPECT_EQ("srv1.local.", m.additional[0].target);
    EXPECT_EQ(DnsCodec::kTypeA, m.additional[1].type);
    EXPECT_EQ(10u, m.additional[1].ttl); // no TTL of its own
    EXPECT_EQ((Bytes{10, 0, 0, 1}), m.additional[1].data);
    EXPECT_EQ(DnsCodec::kTypeTxt, m.additional[2].type);
    EXPECT_EQ(1, m.additional[2].rclass);
    EXPECT_EQ(std::vector<std::string>{"ver=1.263.9117"}, m.additional[2].strings);
}

TEST(Answers, MulticastHasNoQuestionAndTakesDefaults)
{
    Srv1Records r;
    uint8_t buffer[1024];
    Sent sent;
    // The list starts at its second element, leaving A and TXT, because SRV is the answer itself
    // here. Its own TTL of 120 is kept, unlike in the unicast reply.
    ASSERT_EQ(0, DnsCodec::answerMulticast(&capture, buffer, sizeof(buffer), r.srv, DnsCodec::RecordList{},
                                           DnsCodec::RecordList{r.additional.data() + 1, 2}, &sent));
    EXPECT_EQ(DnsCodec::kSendToGroup, sent.kind);
    DnsWire::Message m = DnsWire::decode(sent.bytes);
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(0, m.id);
    EXPECT_EQ(0x8400, m.flags);
    EXPECT_TRUE(m.questions.empty());
    ASSERT_EQ(1u, m.answers.size());
    EXPECT_EQ(120u, m.answers[0].ttl);
    EXPECT_EQ(1, m.answers[0].rclass);
    ASSERT_EQ(2u, m.additional.size());
    EXPECT_EQ(60u, m.additional[0].ttl); // the A record has none of its own
    EXPECT_EQ(1, m.additional[0].rclass);
    EXPECT_EQ(60u, m.additional[1].ttl);
}

TEST(Answers, NothingSentWhenTheMessageDoesNotFitOrSendFails)
{
    Srv1Records r;
    uint8_t buffer[1024];
    Sent sent;
    const char* query = "_corvane._tcp.local.";
    // The smallest form of this message needs 50 bytes: 12 for the header, 21 for the name, 10
    // fixed, and 7 for the target as srv1 plus a pointer. So 47 is too small.
    EXPECT_EQ(-1, DnsCodec::answerMulticast(&capture, buffer, 47, r.ptr, DnsCodec::RecordList{}, DnsCodec::RecordList{},
                                            &sent));
    // With names fully compressed, SRV would end at byte 75 and the A record needs 16 more, so 80
    // bytes run out within the additional records. A partly built message must not be sent.
    EXPECT_EQ(-1, DnsCodec::answerMulticast(&capture, buffer, 80, r.ptr, DnsCodec::RecordList{},
                                            DnsCodec::RecordList{r.additional.data(), 3}, &sent));
    // The repeated question adds 25 bytes, so even with full compression the message needs 124
    // bytes and 100 can't hold the TXT record.
    EXPECT_EQ(-1, DnsCodec::answerUnicast(&capture, nullptr, 0, buffer, 100, 1, 12, query, strlen(query), r.ptr,
                                          DnsCodec::RecordList{}, DnsCodec::RecordList{r.additional.data(), 3}, &sent));
    EXPECT_EQ(0, sent.calls);
    sent.result = -1;
    EXPECT_EQ(-1, DnsCodec::answerMulticast(&capture, buffer, sizeof(buffer), r.ptr, DnsCodec::RecordList{},
                                            DnsCodec::RecordList{}, &sent));
    // The counter is still the one checked above, so 1 means that the failing send was tried once,
    // without a retry, and its error was passed on.
    EXPECT_EQ(1, sent.calls);
}

} // namespace
