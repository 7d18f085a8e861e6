/*
 * Checks the rules for media datagrams: which counters and frames pass, how long a UDP report
 * keeps counting, what the start settings are corrected to, and how MediaCrypto seals and opens a
 * datagram. Most groups run one test body over a constant table, so a new rule is usually a new
 * row. The rules are called directly, with counters and times passed in, and no socket or clock
 * takes part. The crypto vectors are opened under a fixed key and IV table, so that the results
 * can be compared byte for byte.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "config/TransportSettings.h"
#include "server/WireBytes.h"
#include "server/media/MediaCrypto.h"
#include "server/media/MediaDatagram.h"
#include "shared/CryptoTransformer.h"

using namespace MediaDatagram;
using WireBytes::Bytes;

namespace
{

// Reads two digits per byte, so "0100" gives 01 00. An odd last digit is dropped, and a pair that
// does not begin like a hex number makes std::stoi throw.
Bytes fromHex(const std::string& hex)
{
    Bytes bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// ---------------------------------------------------------------------------
// Receive counters

struct CounterCase
{
    // Becomes part of the test's name, so it must be unique in its table and hold only characters
    // that GoogleTest allows there. The same goes for the other tables.
    const char* name;
    // 0 stands for nothing accepted yet; any counter is then taken, even 0.
    uint32_t last;
    uint32_t counter;
    CounterVerdict verdict;
};

class CounterCheck : public ::testing::TestWithParam<CounterCase>
{
};

TEST_P(CounterCheck, AcceptsOnlyFreshCountersAcrossTheWrap)
{
    EXPECT_EQ(GetParam().verdict, checkCounter(GetParam().last, GetParam().counter));
}

// What decides is how many steps counter lies ahead of last, modulo 2^32 and with zero left out.
// From 7, 31 is 24 steps and quiet, 40 is 33 steps and a gap. From 1, 0x80000000 is 0x7FFFFFFF
// steps and passes, 0x80000001 is half the space and is dropped. Across the wrap the skipped zero
// takes one step off: from 0x90000000 to 0x10000000 the plain difference is 0x80000000, but only
// 0x7FFFFFFF steps, so it still passes. Late counters look like huge steps ahead and are dropped.
const CounterCase kCounterCases[] = {
    {"FirstDatagramAnyCounter", 0, 12345, CounterVerdict::accept},
    {"FirstDatagramCounterZero", 0, 0, CounterVerdict::accept},
    {"NextInSequence", 7, 8, CounterVerdict::accept},
    {"Replay", 7, 7, CounterVerdict::drop},
    {"Late", 7, 5, CounterVerdict::drop},
    {"ZeroNeverSent", 7, 0, CounterVerdict::drop},
    {"GapOf24Quiet", 7, 31, CounterVerdict::accept},
    {"GapOf33Resyncs", 7, 40, CounterVerdict::acceptAfterGap},
    {"HalfTheSpaceAheadIsForged", 1, 0x80000001u, CounterVerdict::drop},
    {"JustBelowHalfTheSpace", 1, 0x80000000u, CounterVerdict::acceptAfterGap},
    {"WrapSkipsZero", 0xFFFFFFFFu, 1, CounterVerdict::accept},
    {"WrapWithSmallGap", 0xFFFFFFFEu, 3, CounterVerdict::accept},
    {"WrapWithLargeGap", 0xFFFFFFF0u, 40, CounterVerdict::acceptAfterGap},
    {"OldFromBeforeWrapAfterWrap", 3, 0xFFFFFFFEu, CounterVerdict::drop},
    {"JustBelowHalfTheSpaceAcrossTheWrap", 0x90000000u, 0x10000000u, CounterVerdict::acceptAfterGap},
    {"HalfTheSpaceAcrossTheWrapIsForged", 0x90000000u, 0x10000001u, CounterVerdict::drop},
};

INSTANTIATE_TEST_SUITE_P(Table, CounterCheck, ::testing::ValuesIn(kCounterCases),
                         [](const ::testing::TestParamInfo<CounterCase>& info) { return info.param.name; });

// The sending side of the same rule: 0 is never sent, because checkCounter reads it as nothing
// received yet. So 0xFFFFFFFF is followed by 1.
TEST(TransmitCounter, RunsFromOneAndWrapsPastZero)
{
    EXPECT_EQ(1u, nextCounter(0));
    EXPECT_EQ(2u, nextCounter(1));
    EXPECT_EQ(1u, nextCounter(0xFFFFFFFFu));
    EXPECT_EQ(0xFFFFFFFFu, nextCounter(0xFFFFFFFEu));
}

TEST(SessionIds, StayBelowTwoToThe53)
{
    const uint64_t samples[] = {0, 1, UINT64_MAX, kSessionIdLimit, kSessionIdLimit - 1, 0xDEADBEEFCAFEF00Dull};
    for (uint64_t bits : samples)
        EXPECT_LT(sessionIdFromRandom(bits), kSessionIdLimit) << bits;
    // The limit itself comes out as 0, so the surplus high bits are cut off and the value is not
    // clamped to the largest id.
    EXPECT_EQ(0u, sessionIdFromRandom(kSessionIdLimit)); // drawn again by the caller
}

// ---------------------------------------------------------------------------
// Layouts

TEST(InnerHeader, IsBigEndianAndReadsBack)
{
    uint8_t out[kInnerHeaderSize];
    writeInnerHeader(out, kOpKeepaliveResponse, 0x0011223344556677ull, 0x8899AABBu);
    // Fifteen bytes in all: the version in one, the op in two, the session id in eight and the
    // counter in four. The digits of the id and the counter all differ in position, so a swapped
    // or shifted byte would show.
    EXPECT_EQ(fromHex("010002001122334455667788"
                      "99aabb"),
              Bytes(out, out + sizeof(out)));

    InnerHeader header;
    ASSERT_TRUE(readInnerHeader(out, sizeof(out), header));
    EXPECT_EQ(1, header.version);
    EXPECT_EQ(kOpKeepaliveResponse, header.op);
    EXPECT_EQ(0x0011223344556677ull, header.sessionId);
    EXPECT_EQ(0x8899AABBu, header.counter);
    // One byte short of a header is refused.
    EXPECT_FALSE(readInnerHeader(out, kInnerHeaderSize - 1, header));
}

// ---------------------------------------------------------------------------
// Frames a media datagram may carry

struct FrameCase
{
    const char* name;
    Bytes frame;
    bool forwardable;
};

class FrameCheck : public ::testing::TestWithParam<FrameCase>
{
};

TEST_P(FrameCheck, OnlyWholeStreamMessagesPass)
{
    const Bytes& frame = GetParam().frame;
    EXPECT_EQ(GetParam().forwardable, isForwardableFrame(frame.data(), frame.size()));
}

// The shortest payload that passes: the token with no media behind it.
const Bytes kToken = {0x12, 0x34};

// The header takes ten bytes, so the token alone makes 12 and passes, while one payload byte makes
// 11 and fails. Where a sixth argument is given, it is the length written in the header: 2 over
// ten bytes, 200 over two, and 0x0200, which is 2 with its bytes swapped. Opcode 0x0109 has 9 as
// its low byte, so a check of that byte alone would let it through. The row over the limit states
// its length truly, so only the size can refuse it.
const FrameCase kFrameCases[] = {
    {"TokenOnly", WireBytes::wireFrame(9, 0, kToken), true},
    {"TokenAndMedia", WireBytes::wireFrame(9, 7, WireBytes::concat({kToken, Bytes(100, 0xAB)})), true},
    {"LargestPayload", WireBytes::wireFrame(9, 0, Bytes(31744, 1)), true},
    {"PayloadOverLimit", WireBytes::wireFrame(9, 0, Bytes(31745, 1), 1, 0, 31745), false},
    {"ElevenBytes", WireBytes::wireFrame(9, 0, Bytes(1, 0x12)), false},
    {"HeaderOnly", WireBytes::wireFrame(9, 0, Bytes()), false},
    {"VersionTwo", WireBytes::wireFrame(9, 0, kToken, 2), false},
    {"RegisterStreamOpcode", WireBytes::wireFrame(1, 0, kToken), false},
    {"ControlOpcodeInHighByte", WireBytes::wireFrame(0x0109, 0, kToken), false},
    {"LengthTooShort", WireBytes::wireFrame(9, 0, Bytes(10, 1), 1, 0, 2), false},
    {"LengthTooLong", WireBytes::wireFrame(9, 0, kToken, 1, 0, 200), false},
    {"HostOrderLength", WireBytes::wireFrame(9, 0, kToken, 1, 0, 0x0200), false},
};

INSTANTIATE_TEST_SUITE_P(Table, FrameCheck, ::testing::ValuesIn(kFrameCases),
                         [](const ::testing::TestParamInfo<FrameCase>& info) { return info.param.name; });

// ---------------------------------------------------------------------------
// Use window

struct WindowCase
{
    const char* name;
    int keepaliveSecs;
    // 0 means that no report has come yet, which counts as usable at any time.
    uint64_t lastOkMs;
    uint64_t nowMs;
    bool usable;
};

class UsabilityWindow : public ::testing::TestWithParam<WindowCase>
{
};

// The window as a server started with the configured keepalive interval applies it.
TEST_P(UsabilityWindow, FollowsTheLastUdpReport)
{
    const WindowCase& c = GetParam();
    ConfigurationObjects::CorvaneUdpStreaming configuration;
    configuration.ipv6.enabled = false;
    configuration.keepaliveIntervalSecs = c.keepaliveSecs;
    std::vector<std::string> warnings;
    // The interval is corrected before the window is worked out, so 3 and 600 are both judged as
    // 15.
    const Settings settings = resolveSettings(configuration, 4, warnings);
    EXPECT_EQ(c.usable, isWithinUsabilityWindow(c.lastOkMs, c.nowMs, settings.keepaliveSecs));
}

// The window is three intervals long and its last millisecond still counts: 15 seconds give 45000
// ms, so 1045000 passes after a report at 1000000 and 1045001 does not. 60 seconds give 180000 ms.
// A report time later than now is not usable.
const WindowCase kWindowCases[] = {
    {"NoReportYet", 15, 0, 1000000, true},
    {"FreshReport", 15, 1000000, 1000000, true},
    {"Keepalive3AtEdge", 3, 1000000, 1045000, true},
    {"Keepalive3PastEdge", 3, 1000000, 1045001, false},
    {"Keepalive15AtEdge", 15, 1000000, 1045000, true},
    {"Keepalive15PastEdge", 15, 1000000, 1045001, false},
    {"Keepalive60AtEdge", 60, 1000000, 1180000, true},
    {"Keepalive60PastEdge", 60, 1000000, 1180001, false},
    {"Keepalive600CorrectedTo15", 600, 1000000, 1045001, false},
    {"ReportInTheFuture", 15, 2000000, 1000000, false},
};

INSTANTIATE_TEST_SUITE_P(Table, UsabilityWindow, ::testing::ValuesIn(kWindowCases),
                         [](const ::testing::TestParamInfo<WindowCase>& info) { return info.param.name; });

// Called without the correction made at start, so the limits of the window itself show: 4 seconds
// would give 12 and are raised to 15, 5 give exactly 15, and 61 would give 183 and are cut to 180.
TEST(UsabilityWindowLength, ThreeKeepalivesBetweenFifteenAndOneEightySeconds)
{
    EXPECT_EQ(15000u, usabilityWindowMs(3));
    EXPECT_EQ(15000u, usabilityWindowMs(4));
    EXPECT_EQ(15000u, usabilityWindowMs(5));
    EXPECT_EQ(45000u, usabilityWindowMs(15));
    EXPECT_EQ(180000u, usabilityWindowMs(60));
    EXPECT_EQ(180000u, usabilityWindowMs(61));
}

// ---------------------------------------------------------------------------
// Crypto types

TEST(CryptoTypes, MapToTheTransformersCipher)
{
    // Types 1 and 2 share one cipher, 3 and 4 the other, and the even one of each pair takes its
    // IVs from the table. 0 and 5 lie just outside the range: they have no cipher, and 0 must not
    // pass for a table type merely because it is even.
    struct
    {
        int type;
        int cipher;
        bool table;
    } const cases[] = {
        {1, Crypto::kCipherAes256Cbc, false},
        {2, Crypto::kCipherAes256Cbc, true},
        {3, Crypto::kCipherChaCha20, false},
        {4, Crypto::kCipherChaCha20, true},
        {0, 0, false},
        {5, 0, false},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.cipher, cipherForCryptoType(c.type)) << c.type;
        EXPECT_EQ(c.table, usesIvTable(c.type)) << c.type;
    }
}

// ---------------------------------------------------------------------------
// Start settings

struct SettingsCase
{
    const char* name;
    // Changes only what the case is about and leaves the rest at the defaults. A plain function
    // pointer is enough, as the lambdas capture nothing.
    void (*configure)(ConfigurationObjects::CorvaneUdpStreaming&);
    int ipFamily;
    bool enabled;
    int keepaliveSecs;
    bool ipv4;
    bool ipv6;
    // How each expected warning begins, in the order given; one warning more or fewer fails the
    // case.
    std::vector<std::string> warningStarts;
};

class StartSettings : public ::testing::TestWithParam<SettingsCase>
{
};

TEST_P(StartSettings, CorrectAndWarnAsStartDoes)
{
    const SettingsCase& c = GetParam();
    ConfigurationObjects::CorvaneUdpStreaming configuration;
    c.configure(configuration);
    std::vector<std::string> warnings;
    const Settings settings = resolveSettings(configuration, c.ipFamily, warnings);
    EXPECT_EQ(c.enabled, settings.enabled);
    // With streaming off the remaining settings are not compared, so the zeros in those rows claim
    // nothing about them.
    if (c.enabled)
    {
        EXPECT_EQ(c.keepaliveSecs, settings.keepaliveSecs);
        EXPECT_EQ(c.ipv4, settings.ipv4);
        EXPECT_EQ(c.ipv6, settings.ipv6);
    }
    // Must stop the test on a mismatch, since the loop indexes both lists by the same i.
    ASSERT_EQ(c.warningStarts.size(), warnings.size());
    // find gives 0 only when the warning begins with the expected text; whatever follows it is
    // free to differ.
    for (size_t i = 0; i < warnings.size(); ++i)
        EXPECT_EQ(0u, warnings[i].find(c.warningStarts[i])) << warnings[i];
}

// Ends the warnings of every case that comes out disabled, after the particular reason where there
// is one.
const char* const kOff = "Ostrel client UDP streaming disabled - media streams will not be optimized";
const char* const kIpv6Off =
    "udpStreaming on ipv6 has been enabled but only listening on ipv4 - disabling ipv6 udp streaming";

// The defaults have both families on, so rows for an IPv4 server switch IPv6 off to keep its
// warning out of their lists. Disabled and NoPort leave it on and still expect kOff alone: they
// are settled before the families are looked at.
const SettingsCase kSettingsCases[] = {
    {"IPv4Default",
     [](ConfigurationObjects::CorvaneUdpStreaming& c) { c.ipv6.enabled = false; },
     4,
     true,
     15,
     true,
     false,
     {}},
    {"Ipv6DroppedOnIpv4Server",
     [](ConfigurationObjects::CorvaneUdpStreaming&) {},
     4,
     true,
     15,
     true,
     false,
     {kIpv6Off}},
    {"Ipv6Server", [](ConfigurationObjects::CorvaneUdpStreaming&) {}, 6, true, 15, true, true, {}},
    {"KeepaliveTooShort",
     [](ConfigurationObjects::CorvaneUdpStreaming& c)
     {
         c.ipv6.enabled = false;
         c.keepaliveIntervalSecs = 3;
     },
     4,
     true,
     15,
     true,
     false,
     {"udpStreaming.keepaliveIntervalSecs invalid, defaulted to 15"}},
    {"KeepaliveTooLong",
     [](ConfigurationObjects::CorvaneUdpStreaming& c)
     {
         c.ipv6.enabled = false;
         // Just past the longest interval kept, which is 60. It falls back to the default 15 and
         // is not cut to 60.
         c.keepaliveIntervalSecs = 61;
     },
     4,
     true,
     15,
     true,
     false,
     {"udpStreaming.keepaliveIntervalSecs invalid, defaulted to 15"}},
    {"KeepaliveSixty",
     [](ConfigurationObjects::CorvaneUdpStreaming& c)
     {
         c.ipv6.enabled = false;
         c.keepaliveIntervalSecs = 60;
     },
     4,
     true,
     60,
     true,
     false,
     {}},
    {"Disabled",
     [](ConfigurationObjects::CorvaneUdpStreaming& c) { c.enabled = false; },
     4,
     false,
     0,
     false,
     false,
     {kOff}},
    {"NoPort",
     [](ConfigurationObjects::CorvaneUdpStreaming& c) { c.listenPort = 0; },
     4,
     false,
     0,
     false,
     false,
     {kOff}},
    {"NeitherFamily",
     [](ConfigurationObjects::CorvaneUdpStreaming& c)
     {
         c.ipv4.enabled = false;
         c.ipv6.enabled = false;
     },
     4,
     false,
     0,
     false,
     false,
     {"udp streaming enabled but neither ipv4 or ipv6 streaming is enabled - disabling udp streaming", kOff}},
    {"UnknownCryptoType",
     [](ConfigurationObjects::CorvaneUdpStreaming& c)
     {
         c.ipv6.enabled = false;
         // The first value past the four known types; it turns streaming off and is not replaced
         // by a default.
         c.cryptoType = 5;
     },
     4,
     false,
     0,
     false,
     false,
     {"udp streaming crypto not supported - disabling udp streaming", kOff}},
    {"AesIvTableWarns",
     [](ConfigurationObjects::CorvaneUdpStreaming& c)
     {
         c.ipv6.enabled = false;
         // A table type still starts, with every setting as usual; the warning is all that sets it
         // apart from type 3.
         c.cryptoType = 2;
     },
     4,
     true,
     15,
     true,
     false,
     {"udp streaming cryptoType 2 takes its IVs from a fixed table"}},
    {"ChaChaIvTableWarns",
     [](ConfigurationObjects::CorvaneUdpStreaming& c)
     {
         c.ipv6.enabled = false;
         c.cryptoType = 4;
     },
     4,
     true,
     15,
     true,
     false,
     {"udp streaming cryptoType 4 takes its IVs from a fixed table"}},
    {"ChaChaFullIvQuiet",
     [](ConfigurationObjects::CorvaneUdpStreaming& c)
     {
         c.ipv6.enabled = false;
         c.cryptoType = 3;
     },
     4,
     true,
     15,
     true,
     false,
     {}},
};

INSTANTIATE_TEST_SUITE_P(Table, StartSettings, ::testing::ValuesIn(kSettingsCases),
                         [](const ::testing::TestParamInfo<SettingsCase>& info) { return info.param.name; });

TEST(StartSettingsPorts, ZeroExternalPortsBecomeTheListenPort)
{
    ConfigurationObjects::CorvaneUdpStreaming configuration;
    configuration.listenPort = 7555;
    configuration.ipv4.external.port = 0;
    configuration.ipv6.external.port = 9000;
    std::vector<std::string> warnings;
    // IPv4 has no external port and takes the listen port 7555; IPv6 has one of its own and keeps
    // 9000.
    Settings settings = resolveSettings(configuration, 6, warnings);
    EXPECT_EQ(7555, settings.ipv4ExternalPort);
    EXPECT_EQ(9000, settings.ipv6ExternalPort);

    configuration.ipv4.enabled = false;
    configuration.ipv6.external.port = 0;
    settings = resolveSettings(configuration, 6, warnings);
    // A family that is off gets 0 and does not take the listen port.
    EXPECT_EQ(0, settings.ipv4ExternalPort);
    EXPECT_EQ(7555, settings.ipv6ExternalPort);
}

// ---------------------------------------------------------------------------
// Known vectors: datagrams made with the openssl command line from the key
// 00 01 .. 1f, the IV 10 11 .. 1f (full-IV types) or, for the indexed types,
// a 128-byte table whose byte i is 7i + 3 and the offset 60, which wraps
// within the 64 bytes used for IVs.

const char* const kInner = "0100000000123456789abc000000076b6e6f776e20766563746f7220626f6479";

struct VectorCase
{
    const char* name;
    int cryptoType;
    const char* datagram;
};

// Sets up MediaCrypto with the key and table the vectors were made with. The table is handed over
// for every type, also for those that carry the whole IV in the datagram.
class KnownVectors : public ::testing::TestWithParam<VectorCase>
{
  protected:
    void SetUp() override
    {
        for (uint8_t i = 0; i < 32; ++i)
            _key[i] = i;
        // The cast keeps the low eight bits: entry 37 is 262, stored as 6.
        for (size_t i = 0; i < sizeof(_table); ++i)
            _table[i] = static_cast<uint8_t>(i * 7 + 3);
        // A fatal failure in SetUp keeps the test body from running on a crypto that is not ready.
        ASSERT_TRUE(_crypto.setUpWithKey(GetParam().cryptoType, _key, _table, sizeof(_table)));
    }

    uint8_t _key[32];
    uint8_t _table[128];
    MediaCrypto _crypto;
};

TEST_P(KnownVectors, DecryptToTheInnerMessage)
{
    const Bytes datagram = fromHex(GetParam().datagram);
    // Decryption may need more room than the message takes, so the buffer gets the transformer's
    // overhead on top and is cut to the returned length afterwards. A returned 0 leaves it empty
    // and fails the comparison.
    Bytes out(datagram.size() + Crypto::kTransformerOutputOverhead);
    const size_t length = _crypto.decrypt(datagram.data(), datagram.size(), out.data());
    out.resize(length);
    EXPECT_EQ(fromHex(kInner), out);

    InnerHeader header;
    ASSERT_TRUE(readInnerHeader(out.data(), out.size(), header));
    EXPECT_EQ(0x123456789ABCull, header.sessionId);
    EXPECT_EQ(7u, header.counter);
}

TEST_P(KnownVectors, OwnDatagramsOpenAndCarryTheirIvField)
{
    const Bytes inner = fromHex(kInner);
    // Split after the 15 header bytes, with 17 of body behind them, as two separate buffers: the
    // pieces must be sealed as one run of 32 bytes.
    const Crypto::Transformer::Source pieces[] = {{inner.data(), 15}, {inner.data() + 15, 17}};
    Bytes sealed(inner.size() + kSendOverhead);
    const size_t sealedLength = _crypto.encrypt(pieces, 2, sealed.data());
    ASSERT_GT(sealedLength, 0u);
    // kSendOverhead has to cover the IV field and the padding together. Type 1 needs the most, 16
    // bytes of IV and 16 of padding on these 32 bytes.
    ASSERT_LE(sealedLength, sealed.size());
    if (usesIvTable(GetParam().cryptoType))
    {
        EXPECT_LT((sealed[0] << 8 | sealed[1]), 64); // an offset into the first half of the table
    }

    // Opened by the same object that sealed it, so the IV field just written must be enough to
    // find the IV again.
    Bytes out(sealedLength + Crypto::kTransformerOutputOverhead);
    out.resize(_crypto.decrypt(sealed.data(), sealedLength, out.data()));
    EXPECT_EQ(inner, out);
}

TEST_P(KnownVectors, TamperedIvFieldDoesNotOpenToTheMessage)
{
    Bytes datagram = fromHex(GetParam().datagram);
    // Byte 1 lies in the IV field of both layouts. For the indexed types it turns offset 60 into
    // 61, for the others it changes the IV itself. The test asks for a different result, not for a
    // length of 0.
    datagram[1] ^= 0x01;
    Bytes out(datagram.size() + Crypto::kTransformerOutputOverhead);
    out.resize(_crypto.decrypt(datagram.data(), datagram.size(), out.data()));
    EXPECT_NE(fromHex(kInner), out);
}

// The inner message is 32 bytes, so the AES rows hold 48 bytes of ciphertext, a whole block of
// padding being added, and the ChaCha20 rows hold 32. In front stand 16 bytes of IV, or the two
// bytes 00 3c, which are the offset 60.
const VectorCase kVectors[] = {
    {"Aes256FullIv", 1,
     "101112131415161718191a1b1c1d1e1f8cda0e4d339bc9139711c0a08c6514f65b40b6e159bb85269b6c18d22cda7d9182a7eb65b3a24c"
     "56269dd2dbc82e8a3c"},
    {"Aes256IdxIv", 2,
     "003c4e015847f472ee5660c4ef3a373dff424ceda35ed9ee20ea5f7d55c9816407fd91c59297f28fa424cf845dfdd09e17c2"},
    {"ChaCha20FullIv", 3,
     "101112131415161718191a1b1c1d1e1f7156dfd55afa1efcb5380c65b4ad5bfc7a647f8c7bd4472ec6dec48954fba7a8"},
    {"ChaCha20IdxIv", 4, "003c357c57b5662bd02a43414fdd3c7b40d98c90c63e4be927bdeaf09ce7b49ec766"},
};

INSTANTIATE_TEST_SUITE_P(Table, KnownVectors, ::testing::ValuesIn(kVectors),
                         [](const ::testing::TestParamInfo<VectorCase>& info) { return info.param.name; });

TEST(MediaCryptoSetUp, MakesAPasswordAndTableOfTheAdvertisedSizes)
{
    // One type of each cipher and IV kind; a table takes a second to derive.
    for (int type : {1, 4})
    {
        MediaCrypto crypto;
        ASSERT_TRUE(crypto.setUp(type)) << type;
        EXPECT_GE(crypto.password().size(), 256u);
        EXPECT_LE(crypto.password().size(), 510u);
        // npos means that no character falls outside the upper-case hex digits.
        EXPECT_EQ(std::string::npos, crypto.password().find_first_not_of("0123456789ABCDEF"));
        if (usesIvTable(type))
        {
            EXPECT_GE(crypto.bytesInIvField(), 8192u);
            EXPECT_LE(crypto.bytesInIvField(), 40959u);
        }
        else
        {
            // A type that sends its whole IV has no table to report.
            EXPECT_EQ(0u, crypto.bytesInIvField());
        }
    }
}

// Each loop's encryptor is made from a copy of the key the object keeps in
// itself. One that ends without release (a start that failed after the
// crypto was set up) must not leave that copy in memory.
TEST(MediaCryptoSetUp, ItsEndWipesTheKeyItKept)
{
    uint8_t key[MediaCrypto::kKeyBytes];
    // A rising run from 0xC0, which other contents of the object are unlikely to match by chance.
    for (size_t i = 0; i < sizeof(key); ++i)
        key[i] = static_cast<uint8_t>(0xC0 + i);
    // Raw bytes that outlive the object built in them, so they can still be read after its
    // destructor has run. They need the object's alignment for the placement new.
    alignas(MediaCrypto) unsigned char storage[sizeof(MediaCrypto)];
    const auto holdsKey = [&]()
    {
        // Read through volatile: the object's end is no reason to skip it.
        std::vector<unsigned char> bytes(sizeof(storage));
        const volatile unsigned char* at = storage;
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = at[i];
        return std::search(bytes.begin(), bytes.end(), key, key + sizeof(key)) != bytes.end();
    };
    MediaCrypto* crypto = new (storage) MediaCrypto();
    // Type 1 carries its IV in the datagram, so it is set up without a table.
    ASSERT_TRUE(crypto->setUpWithKey(1, key, nullptr, 0));
    ASSERT_NE(nullptr, crypto->newEncryptor());
    // Without this the last check would also pass for an object that never held the key within its
    // own bytes.
    ASSERT_TRUE(holdsKey()); // what the case looks for is there while it lives
    // Called by hand because the storage is not from the heap: only the destructor runs, with no
    // release before it.
    crypto->~MediaCrypto();
    EXPECT_FALSE(holdsKey());
}

TEST(MediaCryptoSetUp, RefusesAnUnknownTypeAndStaysUnready)
{
    MediaCrypto crypto;
    EXPECT_FALSE(crypto.setUp(7));
    EXPECT_FALSE(crypto.isReady());
    uint8_t out[64];
    // The source is the first 15 bytes and the output starts at 32, so they do not overlap. A
    // crypto that was never set up answers with length 0.
    const Crypto::Transformer::Source piece = {out, 15};
    EXPECT_EQ(0u, crypto.encrypt(&piece, 1, out + 32));
}

} // namespace
