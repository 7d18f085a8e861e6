/*
 * Tests the SAP advert code: the header check, the reading of group fields and body lines, the
 * digest over the body, and the building of whole packets. Header cases start from a valid packet
 * made by headerWith and alter at most one part of it, while body cases are usually signed by
 * signedBody and read by parse, after which checkBody gives the verdict on what was collected. The
 * helpers compute the digest on their own, so a parser that hashes other bytes shows up as a
 * mismatch. Later tests run the other way, from buildPacket back through the header check and the
 * parser.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "config/DiscoveryConfiguration.h"
#include "discovery/SapAdvert.h"
#include "shared/Digester.h"
#include "shared/Utils.h"

using SapAdvert::HeaderCheck;

namespace
{

// The shared text goes into the digest ahead of the body lines, so both sides need the same one;
// OtherSharedText below is refused for that reason.
const std::string kDigestText = ConfigurationObjects::kDefaultSapSharedDigestText;

// Builds a header that checkHeader accepts when flags is 0x20 and at least one body byte follows.
// The hash is a fixed value and not the CRC of the body, so these cases also show that checkHeader
// does not compare the two.
std::vector<uint8_t> headerWith(uint8_t flags, size_t bodyLength)
{
    std::vector<uint8_t> packet(SapAdvert::kHeaderSize + bodyLength, 'x');
    packet[0] = flags;
    packet[1] = 0;
    // Two non-zero bytes, so that a case can clear one of them and still leave a usable hash.
    packet[2] = 0x12;
    packet[3] = 0x34;
    memset(packet.data() + 4, 0, 4);
    // sizeof takes in the closing zero of the text, which belongs to the header:
    // PayloadTypeZeroByte overwrites it at byte 36 and must be refused.
    memcpy(packet.data() + 8, SapAdvert::kPayloadType, sizeof(SapAdvert::kPayloadType));
    return packet;
}

// Hashes the shared text and then each line without its CR LF, with nothing in between, so the
// form of the line breaks does not affect the digest. The digest line itself must not be passed
// in.
std::string digestOf(const std::vector<std::string>& lines, const std::string& shared = kDigestText)
{
    Crypto::Digester digester;
    // EXPECT and not ASSERT, because GoogleTest's fatal assertions cannot be used in a function
    // that returns a value.
    EXPECT_TRUE(digester.init());
    digester.update(shared.data(), shared.size());
    for (const std::string& line : lines)
        digester.update(line.data(), line.size());
    digester.finalize();
    return digester.getDigestHex();
}

// A body of the given lines (CR LF after each) closed by their digest line.
std::string signedBody(const std::vector<std::string>& lines)
{
    std::string body;
    for (const std::string& line : lines)
        body += line + "\r\n";
    return body + "a=ostreldigest:" + digestOf(lines) + "\r\n";
}

// Returns what parseBody collected into a fresh advert. A wrong digest or a missing node does not
// show here; it comes out when the caller hands the advert to checkBody.
SapAdvert::Advert parse(const std::string& body, const std::string& shared = kDigestText)
{
    SapAdvert::Advert advert;
    SapAdvert::parseBody(body.data(), body.size(), shared, advert);
    return advert;
}

// One variation of the packet from headerWith. A negative changedByte leaves the bytes alone, and
// a null warning means that headerWarning must have no text for the verdict.
struct HeaderCase
{
    const char* name;
    uint8_t flags;
    size_t length;   // whole packet; 0 keeps header plus one body byte
    int changedByte; // -1 none
    uint8_t changedValue;
    HeaderCheck expected;
    const char* warning;
};

class Header : public ::testing::TestWithParam<HeaderCase>
{
};

} // namespace

// Asks headerWarning about the expected verdict and not the returned one, so a wrong verdict and a
// wrong text fail independently.
TEST_P(Header, RefusesWithItsWarning)
{
    const HeaderCase& c = GetParam();
    std::vector<uint8_t> packet = headerWith(c.flags, 1);
    if (c.changedByte >= 0)
        packet[static_cast<size_t>(c.changedByte)] = c.changedValue;
    // The cut comes after the byte change. 37 leaves the bare header, and 38 is the same size as
    // the default of header plus one byte.
    if (c.length != 0)
        packet.resize(c.length);
    EXPECT_EQ(c.expected, SapAdvert::checkHeader(packet.data(), packet.size()));
    const char* warning = SapAdvert::headerWarning(c.expected);
    if (c.warning == nullptr)
        EXPECT_EQ(nullptr, warning);
    else
        EXPECT_STREQ(c.warning, warning);
}

// The flags byte holds the version in its top three bits and one flag in each bit below: 0x20 is
// version 1 with nothing set, 0x40 is version 2, and 0x30, 0x28, 0x24, 0x22 and 0x21 each add a
// single bit to 0x20. ZeroHash clears byte 2 alone, which leaves 0x0034 and is still accepted. The
// case names become test names, so they must be unique and consist of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Sap, Header,
    ::testing::Values(HeaderCase{"Accepted", 0x20, 38, -1, 0, HeaderCheck::kAccepted, nullptr},
                      HeaderCase{"SevenBytes", 0x20, 7, -1, 0, HeaderCheck::kTooSmall,
                                 "{%p} inbound sap packet is too small"},
                      HeaderCase{"VersionTwo", 0x40, 0, -1, 0, HeaderCheck::kVersion,
                                 "{%p} inbound sap packet has an invalid or unsupported version"},
                      HeaderCase{"AddressType", 0x30, 0, -1, 0, HeaderCheck::kAddressType,
                                 "{%p} inbound sap packet has an invalid or unsupported address type"},
                      HeaderCase{"Reserved", 0x28, 0, -1, 0, HeaderCheck::kReserved,
                                 "{%p} inbound sap packet has an invalid or unsupported 'reserved' field"},
                      HeaderCase{"MessageType", 0x24, 0, -1, 0, HeaderCheck::kMessageType,
                                 "{%p} inbound sap packet has an invalid or unsupported 'messageType' field"},
                      HeaderCase{"Encrypted", 0x22, 0, -1, 0, HeaderCheck::kEncrypted,
                                 "{%p} inbound sap packet has an invalid or unsupported 'encrypted' field"},
                      HeaderCase{"Compressed", 0x21, 0, -1, 0, HeaderCheck::kCompressed,
                                 "{%p} inbound sap packet has an invalid or unsupported 'compressed' field"},
                      HeaderCase{"AuthLength", 0x20, 0, 1, 1, HeaderCheck::kAuthLength,
                                 "{%p} inbound sap packet has an invalid or unsupported 'auth_len' field"},
                      HeaderCase{"ZeroHash", 0x20, 0, 2, 0, HeaderCheck::kAccepted, nullptr},
                      HeaderCase{"HeaderOnly37", 0x20, 37, -1, 0, HeaderCheck::kNoBody,
                                 "{%p} inbound sap packet failed size check #1"},
                      HeaderCase{"PayloadType", 0x20, 0, 10, 'X', HeaderCheck::kPayloadType,
                                 "{%p} inbound sap packet has an invalid or unsupported payload mime type"},
                      HeaderCase{"PayloadTypeZeroByte", 0x20, 0, 36, 'x', HeaderCheck::kPayloadType,
                                 "{%p} inbound sap packet has an invalid or unsupported payload mime type"}),
    [](const ::testing::TestParamInfo<HeaderCase>& info) { return std::string(info.param.name); });

// Stands outside the table because a HeaderCase can change just one byte, and this needs bytes 2
// and 3 both cleared.
TEST(Sap, HashOfZeroIsRefusedOnlyWhenBothBytesAreZero)
{
    std::vector<uint8_t> packet = headerWith(0x20, 1);
    packet[2] = 0;
    packet[3] = 0;
    EXPECT_EQ(HeaderCheck::kHash, SapAdvert::checkHeader(packet.data(), packet.size()));
    EXPECT_STREQ("{%p} inbound sap packet has an invalid or unsupported 'hash' field",
                 SapAdvert::headerWarning(HeaderCheck::kHash));
}

namespace
{

// fields is the text behind the prefix of a group line. extra is what parseGroupFields returns:
// the number of tokens left over after the sixth.
struct TokenCase
{
    const char* name;
    const char* fields;
    const char* id;
    int32_t type;
    const char* rxAddress;
    int32_t rxPort;
    const char* txAddress;
    int32_t txPort;
    size_t extra;
};

class Tokens : public ::testing::TestWithParam<TokenCase>
{
};

} // namespace

TEST_P(Tokens, ReadTheGroupFields)
{
    const TokenCase& c = GetParam();
    SapAdvert::Group group;
    EXPECT_EQ(c.extra, SapAdvert::parseGroupFields(c.fields, strlen(c.fields), group));
    EXPECT_EQ(c.id, group.id);
    EXPECT_EQ(c.type, group.type);
    EXPECT_EQ(c.rxAddress, group.rxAddress);
    EXPECT_EQ(c.rxPort, group.rxPort);
    EXPECT_EQ(c.txAddress, group.txAddress);
    EXPECT_EQ(c.txPort, group.txPort);
}

INSTANTIATE_TEST_SUITE_P(
    Sap, Tokens,
    ::testing::Values(
        TokenCase{"FourFieldsCopyReceivePair", "abc 5 239.1.1.1 5000", "ABC", 5, "239.1.1.1", 5000, "239.1.1.1", 5000,
                  0},
        TokenCase{"SixFields", "g1 2 239.1.1.1 5000 239.1.1.2 6000", "G1", 2, "239.1.1.1", 5000, "239.1.1.2", 6000, 0},
        TokenCase{"SeventhTokenIgnored", "g1 2 239.1.1.1 5000 239.1.1.2 6000 more", "G1", 2, "239.1.1.1", 5000,
                  "239.1.1.2", 6000, 1},
        TokenCase{"TwoBlanksEndTheWalk", "g1  2 239.1.1.1 5000", "G1", 0, "", 0, "", 0, 0},
        TokenCase{"LeadingBlankEndsTheWalk", " g1 2", "", 0, "", 0, "", 0, 0},
        TokenCase{"Empty", "", "", 0, "", 0, "", 0, 0},
        TokenCase{"PortTooLarge", "g1 1 239.1.1.1 70000", "G1", 1, "239.1.1.1", 0, "239.1.1.1", 0, 0},
        TokenCase{"HighestPort", "g1 1 239.1.1.1 65535", "G1", 1, "239.1.1.1", 65535, "239.1.1.1", 65535, 0},
        TokenCase{"TypeNotANumber", "g1 5x 239.1.1.1 5000", "G1", 0, "239.1.1.1", 5000, "239.1.1.1", 5000, 0},
        TokenCase{"NegativeType", "g1 -3 239.1.1.1 5000", "G1", -3, "239.1.1.1", 5000, "239.1.1.1", 5000, 0},
        TokenCase{"ZeroTransmitPortTakesReceivePair", "g1 1 239.1.1.1 5000 239.9.9.9 0", "G1", 1, "239.1.1.1", 5000,
                  "239.1.1.1", 5000, 0}),
    [](const ::testing::TestParamInfo<TokenCase>& info) { return std::string(info.param.name); });

// Mixes known, unknown and overlong lines in one body. Lines the parser cannot read still count
// for the digest: signedBody hashed them, and leaving them out would end in a mismatch.
TEST(Sap, BodyKeepsNodeToolAndGroupsAndReportsWhatItCannotRead)
{
    const std::vector<std::string> lines = {"a=ostrelgroup:abc 5 239.1.1.1 5000",
                                            "a=ostrelgroup:def 6 239.1.1.2 5002 239.1.1.3 5004 extra",
                                            "t=0 0",
                                            "x=unknown",
                                            "a=ostrelnode:node-7",
                                            "a=tool:Corvane 1.0"};
    // Runs of CR and LF are one break; empty lines do not exist.
    std::string body = signedBody(lines);
    // Inserted after signing; the digest still matches because the extra breaks form no line.
    body.insert(0, "\r\n\n");
    const SapAdvert::Advert advert = parse(body);
    ASSERT_EQ(2u, advert.groups.size());
    EXPECT_EQ("ABC", advert.groups[0].id);
    EXPECT_EQ("DEF", advert.groups[1].id);
    EXPECT_EQ("239.1.1.3", advert.groups[1].txAddress);
    // Group ids and the node come back in upper case, the tool text as it was written.
    EXPECT_EQ("NODE-7", advert.node);
    EXPECT_EQ("Corvane 1.0", advert.tool);
    EXPECT_EQ(std::vector<std::string>{"x=unknown"}, advert.unknownLines);
    // The whole line is reported, although its first six fields were kept as group DEF.
    EXPECT_EQ(std::vector<std::string>{lines[1]}, advert.extendedGroupLines);
    EXPECT_EQ(SapAdvert::BodyCheck::kAccepted, SapAdvert::checkBody(advert));
}

// The digest must match exactly, including the case of its letters, and a body without a digest
// line counts as a mismatch. The node is judged separately: NoNodeLine is signed correctly and
// gets kNoNode.
TEST(Sap, DigestDecidesWhetherTheAdvertIsKept)
{
    const std::vector<std::string> lines = {"a=ostrelgroup:abc 5 239.1.1.1 5000", "a=ostrelnode:n1"};
    std::string lowerDigest = digestOf(lines);
    // tolower needs a value in the range of unsigned char, so a plain char, which may be negative,
    // is converted first.
    for (char& c : lowerDigest)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    struct Case
    {
        const char* name;
        std::string body;
        std::string shared;
        SapAdvert::BodyCheck expected;
    };
    // LineChangedAfterSigning signs a body with n2 and then adds a second node line behind the
    // digest line. The mismatch shows that lines after the digest are still taken into account.
    const Case cases[] = {
        {"RightDigest", signedBody(lines), kDigestText, SapAdvert::BodyCheck::kAccepted},
        {"LowerCaseDigest", lines[0] + "\r\n" + lines[1] + "\r\na=ostreldigest:" + lowerDigest + "\r\n", kDigestText,
         SapAdvert::BodyCheck::kDigestMismatch},
        {"NoDigestLine", lines[0] + "\r\n" + lines[1] + "\r\n", kDigestText, SapAdvert::BodyCheck::kDigestMismatch},
        {"OtherSharedText", signedBody(lines), "{00000000-0000-0000-0000-000000000000}",
         SapAdvert::BodyCheck::kDigestMismatch},
        {"LineChangedAfterSigning", signedBody({lines[0], "a=ostrelnode:n2"}) + "a=ostrelnode:n1\r\n", kDigestText,
         SapAdvert::BodyCheck::kDigestMismatch},
        {"NoNodeLine", signedBody({lines[0]}), kDigestText, SapAdvert::BodyCheck::kNoNode},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, SapAdvert::checkBody(parse(c.body, c.shared)));
    }
}

// The hidden group sits behind a zero byte. Were it read, there would be two groups and the digest
// would no longer fit.
TEST(Sap, ZeroByteEndsTheBody)
{
    std::string body = signedBody({"a=ostrelgroup:abc 5 239.1.1.1 5000", "a=ostrelnode:n1"});
    // Built as a one-character string, since appending the literal "\0" would add nothing.
    body += std::string(1, '\0') + "a=ostrelgroup:hidden 1 239.1.1.9 1\r\n";
    const SapAdvert::Advert advert = parse(body);
    ASSERT_EQ(1u, advert.groups.size());
    EXPECT_EQ(SapAdvert::BodyCheck::kAccepted, SapAdvert::checkBody(advert));
}

// Follows two groups from groupLine to a packet and back. groupLine writes four fields when the
// transmit pair equals the receive pair and six otherwise, which fits the way the parser fills in
// a missing pair.
TEST(Sap, WrittenAdvertReadsBackWithItsGroups)
{
    SapAdvert::Group same;
    same.id = "G1";
    same.type = 3;
    same.rxAddress = same.txAddress = "239.1.1.1";
    same.rxPort = same.txPort = 5000;
    SapAdvert::Group different = same;
    different.id = "G2";
    different.txAddress = "239.1.1.2";
    different.txPort = 6000;
    EXPECT_EQ("a=ostrelgroup:G1 3 239.1.1.1 5000", SapAdvert::groupLine(same));
    EXPECT_EQ("a=ostrelgroup:G2 3 239.1.1.1 5000 239.1.1.2 6000", SapAdvert::groupLine(different));

    std::vector<uint8_t> packet;
    std::string body;
    ASSERT_TRUE(SapAdvert::buildPacket({SapAdvert::groupLine(same), SapAdvert::groupLine(different)}, "N1",
                                       "Corvane 1.0", kDigestText, 0x0A0B0C0D, packet, body));
    ASSERT_EQ(SapAdvert::kHeaderSize + body.size(), packet.size());
    EXPECT_EQ(0x20, packet[0]);
    EXPECT_EQ(0, packet[1]);
    // The hash covers the whole body with its digest line and is stored high byte first: 0x1234
    // would put 0x12 into byte 2 and 0x34 into byte 3.
    const uint16_t hash = Utils::crc16(body.data(), body.size());
    EXPECT_EQ(hash >> 8, packet[2]);
    EXPECT_EQ(hash & 0xFF, packet[3]);
    EXPECT_EQ(0, memcmp(packet.data() + 8, SapAdvert::kPayloadType, sizeof(SapAdvert::kPayloadType)));
    // With start 0, rfind can match at the front only, so a result of 0 means that the body begins
    // with the first group.
    EXPECT_EQ(0u, body.rfind("a=ostrelgroup:G1", 0));
    EXPECT_NE(std::string::npos, body.find("\r\nt=0 0\r\na=ostrelnode:N1\r\na=tool:Corvane 1.0\r\na=ostreldigest:"));
    EXPECT_EQ("\r\n", body.substr(body.size() - 2));

    ASSERT_EQ(HeaderCheck::kAccepted, SapAdvert::checkHeader(packet.data(), packet.size()));
    SapAdvert::Advert advert;
    SapAdvert::parseBody(reinterpret_cast<const char*>(packet.data()) + SapAdvert::kHeaderSize,
                         packet.size() - SapAdvert::kHeaderSize, kDigestText, advert);
    EXPECT_EQ(SapAdvert::BodyCheck::kAccepted, SapAdvert::checkBody(advert));
    ASSERT_EQ(2u, advert.groups.size());
    EXPECT_EQ(6000, advert.groups[1].txPort);
    // The t= line that buildPacket adds has to count as known.
    EXPECT_TRUE(advert.unknownLines.empty());
}

// An id of 150 characters gives a line of 196, well above the 127 asserted below. The id is in
// upper case because parsing raises it; a lower-case one would not compare equal afterwards.
TEST(Sap, LongGroupLinesAreNeverCutAndStillCheckOut)
{
    SapAdvert::Group group;
    group.id = std::string(150, 'Q');
    group.type = 1;
    group.rxAddress = "239.1.1.1";
    group.rxPort = 5000;
    group.txAddress = "239.1.1.2";
    group.txPort = 5002;
    const std::string line = SapAdvert::groupLine(group);
    ASSERT_GT(line.size(), 127u);
    std::vector<uint8_t> packet;
    std::string body;
    ASSERT_TRUE(SapAdvert::buildPacket({line}, "N1", "", kDigestText, 0, packet, body));
    SapAdvert::Advert advert;
    SapAdvert::parseBody(body.data(), body.size(), kDigestText, advert);
    EXPECT_EQ(SapAdvert::BodyCheck::kAccepted, SapAdvert::checkBody(advert));
    ASSERT_EQ(1u, advert.groups.size());
    EXPECT_EQ(group.id, advert.groups[0].id);
    EXPECT_EQ(5002, advert.groups[0].txPort);
}

// 0x29B1 is the well-known check value for these nine digits of the CRC-16 with polynomial 0x1021
// and start value 0xFFFF. The length 9 leaves out the closing zero of the array.
TEST(Sap, HashIsTheCcittCrcOfTheBody)
{
    const char text[] = "123456789";
    EXPECT_EQ(0x29B1, Utils::crc16(text, 9));
}

// checkHeader refuses a hash of zero, so buildPacket has to write some other value when the CRC
// comes out as 0.
TEST(Sap, BodyWhoseCrcIsZeroIsStillSentWithAHash)
{
    // This tool text makes the CRC-16 of the whole body (digest line
    // included) come out 0.
    std::vector<uint8_t> packet;
    std::string body;
    ASSERT_TRUE(
        SapAdvert::buildPacket({"a=ostrelgroup:G1 1 239.1.1.1 5000"}, "N1", "t124043", kDigestText, 0, packet, body));
    // Guards the premise: the tool text fits this exact group line, node and shared text, and a
    // change to one of them calls for a new tool text.
    ASSERT_EQ(0, Utils::crc16(body.data(), body.size()));
    EXPECT_EQ(HeaderCheck::kAccepted, SapAdvert::checkHeader(packet.data(), packet.size()));
}
