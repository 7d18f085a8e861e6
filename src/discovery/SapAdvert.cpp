/*
 * Reads and writes group announcements, so that what one half builds the other half accepts. On
 * receipt checkHeader judges the fixed header, parseBody splits the text behind it and computes
 * the digest, and checkBody decides on the result. For sending, groupLine formats each group and
 * buildPacket joins the lines, digests them and puts the header in front. Both directions feed the
 * digest the same way: the shared text first, then the lines without their line breaks, in body
 * order. A change to one side must be matched on the other.
 */
#include "discovery/SapAdvert.h"

#include <string.h>

#include <cctype>

#include "shared/Digester.h"
#include "shared/Utils.h"

namespace SapAdvert
{

namespace
{

constexpr uint8_t kVersionMask = 0xE0;
constexpr uint8_t kVersionOne = 0x20;
constexpr uint8_t kAddressTypeBit = 0x10;
constexpr uint8_t kReservedBit = 0x08;
constexpr uint8_t kMessageTypeBit = 0x04;
constexpr uint8_t kEncryptedBit = 0x02;
constexpr uint8_t kCompressedBit = 0x01;
constexpr size_t kMaxPort = 65535;

bool startsWith(const std::string& line, const char* prefix, size_t prefixLength)
{
    // A line shorter than the prefix compares unequal, so no length check is needed first.
    return line.compare(0, prefixLength, prefix) == 0;
}

template <size_t N> bool startsWith(const std::string& line, const char (&prefix)[N])
{
    // N counts the literal's closing zero, which a line does not contain; N - 1 leaves it out.
    return startsWith(line, prefix, N - 1);
}

template <size_t N> std::string rest(const std::string& line, const char (&)[N])
{
    return line.substr(N - 1);
}

void toUpper(std::string& text)
{
    // The cast to unsigned char is required: toupper is undefined for negative values, which bytes
    // above 127 are where char is signed.
    for (char& c : text)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
}

int32_t portOf(const std::string& token)
{
    // Port 0 stands for "no usable port": a refused number and one above 65535, such as 70000,
    // both end here, and parseGroupFields relies on it.
    uint32_t value = 0;
    if (!Utils::parseUnsigned(token.c_str(), &value) || value > kMaxPort)
        return 0;
    return static_cast<int32_t>(value);
}

} // namespace

HeaderCheck checkHeader(const uint8_t* packet, size_t length)
{
    // Eight bytes cover the flags, authentication length, hash and origin, so the field checks
    // below stay within the packet. The full header size is tested only later, which lets a short
    // packet with bad flags report the flags.
    if (length < 8)
        return HeaderCheck::kTooSmall;
    const uint8_t flags = packet[0];
    // Only the top three bits count here: 0x20 passes this and every flag check below, while 0x30
    // passes this one and is refused for its address type bit.
    if ((flags & kVersionMask) != kVersionOne)
        return HeaderCheck::kVersion;
    if (flags & kAddressTypeBit)
        return HeaderCheck::kAddressType;
    if (flags & kReservedBit)
        return HeaderCheck::kReserved;
    if (flags & kMessageTypeBit)
        return HeaderCheck::kMessageType;
    if (flags & kEncryptedBit)
        return HeaderCheck::kEncrypted;
    if (flags & kCompressedBit)
        return HeaderCheck::kCompressed;
    if (packet[1] != 0)
        return HeaderCheck::kAuthLength;
    if (packet[2] == 0 && packet[3] == 0)
        return HeaderCheck::kHash;
    // Must come before the payload type comparison, which reads up to offset 36. A packet of
    // exactly 37 bytes is refused too, as it has no body.
    if (length <= kHeaderSize)
        return HeaderCheck::kNoBody;
    // The size includes the closing zero, so a longer type that merely begins with the same text
    // does not match.
    if (memcmp(packet + 8, kPayloadType, sizeof(kPayloadType)) != 0)
        return HeaderCheck::kPayloadType;
    return HeaderCheck::kAccepted;
}

const char* headerWarning(HeaderCheck check)
{
    switch (check)
    {
    case HeaderCheck::kAccepted:
        return nullptr;
    case HeaderCheck::kTooSmall:
        return "{%p} inbound sap packet is too small";
    case HeaderCheck::kVersion:
        return "{%p} inbound sap packet has an invalid or unsupported version";
    case HeaderCheck::kAddressType:
        return "{%p} inbound sap packet has an invalid or unsupported address type";
    case HeaderCheck::kReserved:
        return "{%p} inbound sap packet has an invalid or unsupported 'reserved' field";
    case HeaderCheck::kMessageType:
        return "{%p} inbound sap packet has an invalid or unsupported 'messageType' field";
    case HeaderCheck::kEncrypted:
        return "{%p} inbound sap packet has an invalid or unsupported 'encrypted' field";
    case HeaderCheck::kCompressed:
        return "{%p} inbound sap packet has an invalid or unsupported 'compressed' field";
    case HeaderCheck::kAuthLength:
        return "{%p} inbound sap packet has an invalid or unsupported 'auth_len' field";
    case HeaderCheck::kHash:
        return "{%p} inbound sap packet has an invalid or unsupported 'hash' field";
    case HeaderCheck::kNoBody:
        return "{%p} inbound sap packet failed size check #1";
    case HeaderCheck::kPayloadType:
        return "{%p} inbound sap packet has an invalid or unsupported payload mime type";
    }
    // Reached only for a value outside the enumerators; without a default label a compiler can
    // warn when a new one lacks its text.
    return nullptr;
}

size_t parseGroupFields(const char* text, size_t length, Group& out)
{
    out = Group();
    size_t extra = 0;
    size_t position = 0;
    for (size_t index = 0;; ++index)
    {
        // An empty token (a blank first, two blanks in a row, or the end of
        // the text) ends the walk.
        size_t end = position;
        while (end < length && text[end] != ' ')
            ++end;
        // Stops without error, so the remaining fields keep their defaults: "g1  1" with two
        // blanks yields only the id G1.
        if (end == position)
            break;
        const std::string token(text + position, end - position);
        switch (index)
        {
        case 0:
            out.id = token;
            toUpper(out.id);
            break;
        case 1:
            if (!Utils::parseInt(token.c_str(), &out.type))
                out.type = 0;
            break;
        case 2:
            out.rxAddress = token;
            break;
        case 3:
            out.rxPort = portOf(token);
            break;
        case 4:
            out.txAddress = token;
            break;
        case 5:
            out.txPort = portOf(token);
            break;
        // Counted rather than refused, so a group line with added fields stays readable: eight
        // tokens give six fields and a result of 2.
        default:
            ++extra;
            break;
        }
        if (end >= length)
            break;
        position = end + 1;
    }
    if (out.txAddress.empty() || out.txPort == 0)
    {
        out.txAddress = out.rxAddress;
        out.txPort = out.rxPort;
    }
    return extra;
}

void parseBody(const char* body, size_t length, const std::string& digestText, Advert& out)
{
    out = Advert();
    // The body is read as text: a zero byte ends it.
    const size_t textLength = strnlen(body, length);

    Crypto::Digester digester;
    // A digest that cannot be started does not stop the reading; the lines are still parsed and
    // digestComputed stays false.
    const bool digesting = digester.init() && digester.update(digestText.data(), digestText.size());

    size_t position = 0;
    while (position < textLength)
    {
        // Swallows a whole run of breaks, so CR LF, a lone LF and blank lines all separate alike.
        while (position < textLength && (body[position] == '\r' || body[position] == '\n'))
            ++position;
        size_t end = position;
        while (end < textLength && body[end] != '\r' && body[end] != '\n')
            ++end;
        // Only trailing line breaks lead here, since any other character would have made the line
        // non-empty.
        if (end == position)
            break;
        const std::string line(body + position, end - position);
        position = end;

        const bool isDigestLine = startsWith(line, kDigestPrefix);
        // Fed before the line is interpreted, so that time lines and unknown lines are covered as
        // well. The digest line is left out because it carries the result.
        if (digesting && !isDigestLine)
            digester.update(line.data(), line.size());

        if (startsWith(line, "t="))
            continue;
        if (startsWith(line, kToolPrefix))
            out.tool = rest(line, kToolPrefix);
        else if (startsWith(line, kNodePrefix))
        {
            out.node = rest(line, kNodePrefix);
            toUpper(out.node);
        }
        else if (isDigestLine)
            out.receivedDigest = rest(line, kDigestPrefix);
        else if (startsWith(line, kGroupPrefix))
        {
            Group group;
            const size_t prefixLength = sizeof(kGroupPrefix) - 1;
            const size_t extra = parseGroupFields(line.c_str() + prefixLength, line.size() - prefixLength, group);
            // One entry per extra token: two tokens too many put the same line in the list twice.
            // The group itself is kept either way.
            for (size_t i = 0; i < extra; ++i)
                out.extendedGroupLines.push_back(line);
            out.groups.push_back(std::move(group));
        }
        else
            out.unknownLines.push_back(line);
    }

    if (digesting && digester.finalize())
    {
        out.digestComputed = true;
        out.computedDigest = digester.getDigestHex();
    }
}

BodyCheck checkBody(const Advert& advert)
{
    // Tested before the digest, so an advert failing both is reported as having no node.
    if (advert.node.empty())
        return BodyCheck::kNoNode;
    if (advert.digestComputed && advert.computedDigest != advert.receivedDigest)
        return BodyCheck::kDigestMismatch;
    return BodyCheck::kAccepted;
}

std::string groupLine(const Group& group)
{
    std::string line(kGroupPrefix);
    line += group.id;
    line += ' ';
    line += std::to_string(group.type);
    line += ' ';
    line += group.rxAddress;
    line += ' ';
    line += std::to_string(group.rxPort);
    // Both transmit fields are written when either differs, because the reader tells fields apart
    // by position alone. When left out, parseGroupFields fills them from the receive pair.
    if (group.rxAddress != group.txAddress || group.rxPort != group.txPort)
    {
        line += ' ';
        line += group.txAddress;
        line += ' ';
        line += std::to_string(group.txPort);
    }
    return line;
}

bool buildPacket(const std::vector<std::string>& groupLines, const std::string& node, const std::string& tool,
                 const std::string& digestText, uint32_t originNetworkOrder, std::vector<uint8_t>& packet,
                 std::string& body)
{
    std::vector<std::string> lines(groupLines);
    // Always present, so the body is never empty and the packet always exceeds the bare header
    // that checkHeader refuses.
    lines.emplace_back(kTimeLine);
    if (!node.empty())
        lines.push_back(kNodePrefix + node);
    if (!tool.empty())
        lines.push_back(kToolPrefix + tool);

    Crypto::Digester digester;
    const bool digesting = digester.init() && digester.update(digestText.data(), digestText.size());
    body.clear();
    for (const std::string& line : lines)
    {
        // The line breaks are appended to the body but not digested, matching parseBody. A line
        // passed in must therefore hold no CR or LF of its own: the reader would split it there
        // and compute another digest.
        if (digesting)
            digester.update(line.data(), line.size());
        body += line;
        body += "\r\n";
    }
    const bool digested = digesting && digester.finalize();
    if (digested)
    {
        body += kDigestPrefix;
        body += digester.getDigestHex();
        body += "\r\n";
    }

    // Readers refuse a hash of 0, and its value is not otherwise checked: a
    // body whose CRC comes out 0 is sent with 1 rather than never heard.
    uint16_t hash = Utils::crc16(body.data(), body.size());
    if (hash == 0)
        hash = 1;
    // Sized once for header and body, so the copies below fit exactly: a 100-byte body gives 137
    // bytes.
    packet.assign(kHeaderSize + body.size(), 0);
    packet[0] = kVersionOne;
    packet[1] = 0;
    // High byte first: a hash of 0x1234 is sent as 0x12, 0x34.
    packet[2] = static_cast<uint8_t>(hash >> 8);
    packet[3] = static_cast<uint8_t>(hash & 0xFF);
    // Copied byte for byte, as the value is already in network order; swapping it here would
    // reverse the address.
    memcpy(packet.data() + 4, &originNetworkOrder, 4);
    memcpy(packet.data() + 8, kPayloadType, sizeof(kPayloadType));
    memcpy(packet.data() + kHeaderSize, body.data(), body.size());
    return digested;
}

} // namespace SapAdvert
