/*
 * Builds announcement datagrams by hand and checks how they are parsed, how the sender address is
 * read and how a channel becomes a talkgroup asset. Two helpers put a text behind the signature
 * and pass the bytes to the parser, so most parsing cases deal only with text. The asset test
 * skips parsing and fills a channel directly; it computes the identifier first because buildAsset
 * takes it as an argument.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>
#include <vector>

#include "discovery/CistechAnnouncement.h"
#include "shared/Digester.h"

namespace
{

// Bytes before the text that the signature does not cover stay zero. The signature has to end at
// or before kTextOffset, or the copy would overrun the buffer.
std::vector<uint8_t> announcement(const std::string& text)
{
    std::vector<uint8_t> datagram(CistechAnnouncement::kTextOffset, 0);
    memcpy(datagram.data() + CistechAnnouncement::kSignatureOffset, CistechAnnouncement::kSignature,
           sizeof(CistechAnnouncement::kSignature));
    datagram.insert(datagram.end(), text.begin(), text.end());
    return datagram;
}

CistechAnnouncement::Parse parse(const std::vector<uint8_t>& datagram, CistechAnnouncement::Channel& channel)
{
    return CistechAnnouncement::parse(datagram.data(), datagram.size(), channel);
}

} // namespace

// A datagram of 33 bytes is reported as having no signature, not as a separate size error, while
// 34 bytes without any text are accepted. One flipped bit at byte 20 is enough to lose the
// signature.
TEST(Cistech, SignatureAndSizeBoundary)
{
    CistechAnnouncement::Channel channel;
    std::vector<uint8_t> datagram = announcement("");
    datagram.resize(33);
    EXPECT_EQ(CistechAnnouncement::Parse::kNoSignature, parse(datagram, channel));
    datagram.resize(34);
    EXPECT_EQ(CistechAnnouncement::Parse::kAccepted, parse(datagram, channel));
    datagram[20] ^= 1;
    EXPECT_EQ(CistechAnnouncement::Parse::kNoSignature, parse(datagram, channel));
}

// The two separators may be mixed within one text. An unfinished text is still accepted: one that
// stops at 239.2 gives that partial address and an empty port. Text after a third separator is
// dropped, and a leading separator means an empty name.
TEST(Cistech, FieldsBetweenEitherSeparator)
{
    struct Case
    {
        const char* name;
        std::string text;
        const char* channelName;
        const char* address;
        const char* port;
    };
    const Case cases[] = {
        {"Quotes", "Ch1\"239.2.3.4\"5000", "Ch1", "239.2.3.4", "5000"},
        {"Hyphens", "Ch1-239.2.3.4-5000", "Ch1", "239.2.3.4", "5000"},
        {"Mixed", "Ch1\"239.2.3.4-5000", "Ch1", "239.2.3.4", "5000"},
        {"SeparatorFirst", "\"239.2.3.4\"5000", "", "239.2.3.4", "5000"},
        {"ZeroByteEndsAField",
         std::string("Ch1\"239.2.3.4\"50\0"
                     "00",
                     17),
         "Ch1", "239.2.3.4", "50"},
        {"EndOfDatagram", "Ch1\"239.2", "Ch1", "239.2", ""},
        {"TrailingSeparator", "Ch1\"239.2.3.4\"5000\"junk", "Ch1", "239.2.3.4", "5000"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CistechAnnouncement::Channel channel;
        ASSERT_EQ(CistechAnnouncement::Parse::kAccepted, parse(announcement(c.text), channel));
        EXPECT_EQ(c.channelName, channel.name);
        EXPECT_EQ(c.address, channel.address);
        EXPECT_EQ(c.port, channel.port);
    }
}

// The limit applies to name, address and port alike; the last three checks move the 64-byte field
// through those positions.
TEST(Cistech, FieldsOverSixtyThreeBytesAreRefused)
{
    const std::string longest(63, 'n');
    const std::string tooLong(64, 'n');
    CistechAnnouncement::Channel channel;
    EXPECT_EQ(CistechAnnouncement::Parse::kAccepted, parse(announcement(longest + "\"1.2.3.4\"1"), channel));
    EXPECT_EQ(longest, channel.name);
    EXPECT_EQ(CistechAnnouncement::Parse::kFieldTooLong, parse(announcement(tooLong + "\"1.2.3.4\"1"), channel));
    EXPECT_EQ(CistechAnnouncement::Parse::kFieldTooLong, parse(announcement("a\"" + tooLong + "\"1"), channel));
    EXPECT_EQ(CistechAnnouncement::Parse::kFieldTooLong, parse(announcement("a\"1.2.3.4\"" + tooLong), channel));
}

TEST(Cistech, OnlyAnIpv4SenderIsAccepted)
{
    std::string source;
    sockaddr_storage storage{};
    sockaddr_in* v4 = reinterpret_cast<sockaddr_in*>(&storage);
    v4->sin_family = AF_INET;
    inet_pton(AF_INET, "10.0.0.9", &v4->sin_addr);
    const uint8_t* side = reinterpret_cast<const uint8_t*>(&storage);
    EXPECT_EQ(CistechAnnouncement::Source::kAccepted, CistechAnnouncement::sourceAddress(side, 128, source));
    EXPECT_EQ("10.0.0.9", source);
    // A length of 16 is enough for a sockaddr_in, yet it counts as missing; the accepted call
    // above passes 128.
    EXPECT_EQ(CistechAnnouncement::Source::kMissing, CistechAnnouncement::sourceAddress(side, 16, source));
    EXPECT_EQ(CistechAnnouncement::Source::kMissing, CistechAnnouncement::sourceAddress(nullptr, 0, source));

    sockaddr_storage other{};
    sockaddr_in6* v6 = reinterpret_cast<sockaddr_in6*>(&other);
    v6->sin6_family = AF_INET6;
    inet_pton(AF_INET6, "::ffff:10.0.0.9", &v6->sin6_addr);
    EXPECT_EQ(CistechAnnouncement::Source::kNotIpv4,
              CistechAnnouncement::sourceAddress(reinterpret_cast<const uint8_t*>(&other), 128, source));
}

// Port text that gives no usable port still yields an asset, with its ports at 0. RTCP takes the
// next port, so 5000 gives 5001; 65535 has no next port and gives 0.
TEST(Cistech, AssetDescribesTheChannel)
{
    struct Case
    {
        const char* name;
        const char* port;
        int32_t expectedPort;
        int32_t expectedRtcpPort;
    };
    const Case cases[] = {
        {"Ordinary", "5000", 5000, 5001},
        {"HighestPort", "65535", 65535, 0},
        {"PortTooLarge", "70000", 0, 0},
        {"PortNotANumber", "abc", 0, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        CistechAnnouncement::Channel channel{"Ch1", "239.2.3.4", c.port};
        const std::string id = CistechAnnouncement::identifier(channel, "10.0.0.9");
        // The identifier hashes the port as text, not as a number, so "70000" and "abc" get
        // different identifiers although both assets end up with port 0.
        const std::string text = std::string("Ch1|239.2.3.4|") + c.port + "@10.0.0.9";
        EXPECT_EQ(Crypto::md5Hex(text.data(), text.size()), id);
        ConfigurationObjects::TalkgroupAsset asset;
        CistechAnnouncement::buildAsset(channel, id, asset);
        EXPECT_EQ(id, asset.nodeId);
        EXPECT_EQ(id, asset.group.id);
        EXPECT_EQ(1u, asset.group.type);
        EXPECT_EQ("Ch1", asset.group.name);
        EXPECT_EQ("com.tervalon.ostrel.pelorin.cistech", asset.group.source);
        EXPECT_EQ("239.2.3.4", asset.group.rx.address);
        EXPECT_EQ("239.2.3.4", asset.group.tx.address);
        EXPECT_EQ(c.expectedPort, asset.group.rx.port);
        EXPECT_EQ(c.expectedPort, asset.group.tx.port);
        EXPECT_EQ(c.expectedRtcpPort, asset.group.rtcpPresenceRx.port);
        EXPECT_EQ(1, asset.group.txAudio.encoder);
        EXPECT_EQ(20, asset.group.txAudio.framingMs);
    }
}
