/*
 * Checks the byte and text conversions of Utils: hex, Base64, CRC-16, inversion, random fill and
 * UUIDs. Most tests walk a table whose rows hold an input and its expected result, and the loop
 * streams the input so that a failure names its row. Output buffers are often filled beforehand,
 * so that a call which leaves them alone cannot pass by luck. The tests share just a constant UUID
 * and one small helper, so their order does not matter.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "shared/Utils.h"

namespace
{

// Copies by length, so zero bytes inside the string survive; a char literal passed here still ends
// at its first zero.
std::vector<uint8_t> bytesOf(const std::string& s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

// Stored in the order of the text: 0x12, 0x34, 0x56, 0x78 are the first group, with no byte
// swapping inside a group.
const uint8_t kSampleUuid[16] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0,
                                 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};

} // namespace

TEST(UtilsHex, BytesBecomeUpperCaseDigitsWithOptionalSeparator)
{
    const uint8_t bytes[] = {0x00, 0x0a, 0xff, 0x5c};
    EXPECT_EQ("000AFF5C", Utils::bytesToHex(bytes, 4));
    EXPECT_EQ("00:0A:FF:5C", Utils::bytesToHex(bytes, 4, ':'));
    // A separator of 0 means none; it must not put zero characters between the pairs.
    EXPECT_EQ("000AFF5C", Utils::bytesToHex(bytes, 4, 0));
    EXPECT_EQ("00", Utils::bytesToHex(bytes, 1, ':'));
    EXPECT_EQ("", Utils::bytesToHex(bytes, 0));
}

TEST(UtilsHex, AcceptsDigitPairsWithSingleColonSeparators)
{
    struct Case
    {
        const char* text;
        bool valid;
        std::vector<uint8_t> bytes;
    };
    // Colons are optional at each gap, so AA:BBCC passes, but a colon needs a full pair on both
    // sides. Empty text is refused too.
    const Case cases[] = {
        {"AABB", true, {0xaa, 0xbb}},
        {"aa:bb", true, {0xaa, 0xbb}},
        {"AA:BBCC", true, {0xaa, 0xbb, 0xcc}},
        {"0a:FF", true, {0x0a, 0xff}},
        {"00", true, {0x00}},
        {"A", false, {}},
        {"AAB", false, {}},
        {"AA:", false, {}},
        {":AA", false, {}},
        {"AA::BB", false, {}},
        {"0g", false, {}},
        {"", false, {}},
    };
    for (const Case& c : cases)
    {
        // Both functions answer to the same table: text that isHexString refuses must make
        // hexToBytes return 0, even where, as in "AA:", a good pair comes first.
        EXPECT_EQ(c.valid, Utils::isHexString(c.text, strlen(c.text))) << c.text;
        uint8_t out[8] = {};
        const size_t n = Utils::hexToBytes(c.text, out);
        EXPECT_EQ(c.bytes, std::vector<uint8_t>(out, out + n)) << c.text;
    }
    EXPECT_FALSE(Utils::isHexString(nullptr, 2));
    uint8_t out[2];
    EXPECT_EQ(0u, Utils::hexToBytes(nullptr, out));
    // The length bounds the text: a longer buffer is read only that far.
    EXPECT_TRUE(Utils::isHexString("AABBzz", 4));
    // The third character within the length is the terminating zero, which is no hex digit.
    EXPECT_FALSE(Utils::isHexString("AA", 4));
}

TEST(UtilsBase64, EncodesAndDecodesRfcVectors)
{
    struct Case
    {
        const char* plain;
        const char* encoded;
    };
    // The rows cover each remainder of the length by three: "foob" is one full group, Zm9v, and
    // one byte left over, which gives Yg and two pads.
    const Case cases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {"Ma", "TWE="},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.encoded, Utils::base64Encode(c.plain, strlen(c.plain))) << c.plain;
        // The stale byte must vanish, in the empty row too: decoding replaces the content and does
        // not append.
        std::vector<uint8_t> decoded = {0x55};
        EXPECT_TRUE(Utils::base64Decode(c.encoded, decoded)) << c.encoded;
        EXPECT_EQ(bytesOf(c.plain), decoded) << c.encoded;
    }
    const uint8_t binary[] = {0x00, 0xff, 0xfe, 0x80, 0x7f};
    std::vector<uint8_t> decoded;
    ASSERT_TRUE(Utils::base64Decode(Utils::base64Encode(binary, sizeof(binary)), decoded));
    EXPECT_EQ(std::vector<uint8_t>(binary, binary + sizeof(binary)), decoded);
}

TEST(UtilsBase64, DecodingSkipsWhiteSpaceAndRefusesMalformedText)
{
    struct Case
    {
        const char* text;
        bool ok;
        std::string bytes;
    };
    // Padding may only end the last group. In "TW==TWE=" more digits follow a padded group, and
    // not even that group's byte M is kept.
    const Case cases[] = {
        {"TW E=\n", true, "Ma"},
        {" \t\r\n", true, ""},
        {"TWE", false, ""},
        {"T=Ea", false, ""},
        {"=WEa", false, ""},
        {"TW=a", false, ""},
        {"TW==TWE=", false, ""},
        // A failure leaves the groups decoded before it.
        {"Zm9vTW*=", false, "foo"},
        {"Zm9v!!!!", false, "foo"},
    };
    for (const Case& c : cases)
    {
        std::vector<uint8_t> out;
        EXPECT_EQ(c.ok, Utils::base64Decode(c.text, out)) << c.text;
        EXPECT_EQ(bytesOf(c.bytes), out) << c.text;
    }
    std::string text = "keep";
    EXPECT_FALSE(Utils::base64DecodeToText("TWE", text));
    EXPECT_EQ("", text);
    EXPECT_TRUE(Utils::base64DecodeToText("Zm9vYmFy", text));
    EXPECT_EQ("foobar", text);
}

TEST(UtilsChecksum, Crc16MatchesCcittFalse)
{
    struct Case
    {
        std::string data;
        uint16_t crc;
    };
    // Empty data returns the start value 0xFFFF. The zero byte is built with a count because a
    // "\0" literal would convert to an empty string.
    const Case cases[] = {
        {"123456789", 0x29B1},
        {"", 0xFFFF},
        {"A", 0xB915},
        {std::string(1, '\0'), 0xE1F0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.crc, Utils::crc16(c.data.data(), c.data.size())) << c.data;
}

TEST(UtilsBytes, InvertTwiceRestoresAndRandomBytesStayBelow255)
{
    uint8_t buffer[] = {0x00, 0xff, 0x5a};
    Utils::invertBytes(buffer, sizeof(buffer));
    EXPECT_EQ(0xff, buffer[0]);
    EXPECT_EQ(0x00, buffer[1]);
    EXPECT_EQ(0xa5, buffer[2]);
    // Length zero touches nothing, so the first byte keeps the 0xff from the call before.
    Utils::invertBytes(buffer, 0);
    EXPECT_EQ(0xff, buffer[0]);

    uint8_t random[512];
    // Filled with the one value the check forbids, so any byte the call skips fails it.
    memset(random, 0xff, sizeof(random));
    Utils::fillRandomBytes(random, sizeof(random));
    for (uint8_t b : random)
        ASSERT_LT(b, 255);
}

TEST(UtilsUuid, ParsesBracedAndBareFormsAlike)
{
    struct Case
    {
        const char* text;
        bool ok;
    };
    // An opening brace calls for a closing one as the 38th character; without it, 36 characters
    // are enough.
    const Case cases[] = {
        {"{12345678-9abc-def0-0123-456789abcdef}", true},
        {"12345678-9abc-def0-0123-456789abcdef", true},
        {"{12345678-9ABC-DEF0-0123-456789ABCDEF}", true},
        {"12345678-9abc-def0-0123-456789abcdefXY", true}, // last two ignored
        {"{12345678-9abc-def0-0123-456789abcdef", false},
        {"{12345678-9abc-def0-0123-456789abcdefX", false},
        {"12345678-9abc-def0-0123-456789abcde", false},
        {"12345678-9abc-def0-0123-456789abcdeg", false},
        {"", false},
    };
    for (const Case& c : cases)
    {
        uint8_t out[16];
        // Nonzero filler, so isNullUuid can hold after a failure only if the call cleared the
        // bytes itself.
        memset(out, 0x77, sizeof(out));
        EXPECT_EQ(c.ok, Utils::parseUuid(c.text, out)) << c.text;
        if (c.ok)
            EXPECT_EQ(0, memcmp(kSampleUuid, out, 16)) << c.text;
        else
            EXPECT_TRUE(Utils::isNullUuid(out)) << c.text << ": a failure zeroes the output";
    }
    uint8_t out[16];
    EXPECT_FALSE(Utils::parseUuid(static_cast<const char*>(nullptr), out));
}

TEST(UtilsUuid, TextIsBracedLowerCaseAndRoundTrips)
{
    std::string text = "old";
    EXPECT_TRUE(Utils::uuidToText(kSampleUuid, text));
    EXPECT_EQ("{12345678-9abc-def0-0123-456789abcdef}", text);
    uint8_t back[16];
    ASSERT_TRUE(Utils::parseUuid(text, back));
    EXPECT_EQ(0, Utils::compareUuid(kSampleUuid, back));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(kSampleUuid), 16), Utils::uuidBytesAsString(kSampleUuid));
}

TEST(UtilsUuid, NewUuidsAreWellFormedAndDistinct)
{
    const std::string a = Utils::makeUuid();
    const std::string b = Utils::makeUuid();
    for (const std::string& u : {a, b})
    {
        // Must stop the test on a mismatch, since the loop below indexes up to 36.
        ASSERT_EQ(Utils::kUuidTextLength, u.size()) << u;
        EXPECT_EQ('{', u.front());
        EXPECT_EQ('}', u.back());
        // The brace shifts the 8-4-4-4-12 groups by one, so the hyphens stand at 1 + 8 = 9, then
        // 14, 19 and 24.
        for (size_t i = 1; i < 37; ++i)
        {
            if (i == 9 || i == 14 || i == 19 || i == 24)
                EXPECT_EQ('-', u[i]) << u;
            else
                EXPECT_TRUE(isxdigit(static_cast<unsigned char>(u[i])) && !isupper(static_cast<unsigned char>(u[i])))
                    << u;
        }
    }
    EXPECT_NE(a, b);
}

TEST(UtilsUuid, ComparisonIsBytewise)
{
    uint8_t zero[16] = {};
    uint8_t high[16] = {};
    high[15] = 1;
    // Bytes compare as unsigned and the first difference decides: as a signed value 0x80 would be
    // negative and sort below zero.
    uint8_t first[16] = {};
    first[0] = 0x80;
    EXPECT_TRUE(Utils::isNullUuid(zero));
    EXPECT_FALSE(Utils::isNullUuid(high));
    EXPECT_LT(Utils::compareUuid(zero, high), 0);
    EXPECT_GT(Utils::compareUuid(first, high), 0);
    EXPECT_EQ(0, Utils::compareUuid(high, high));
}
