#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Group announcements over SAP: a 37-byte header (flags, authentication
// length, message hash, IPv4 origin, payload type) and a body of text lines,
// each group on an "a=ostrelgroup:" line, closed by a SHA-256 digest over a
// shared text and every other line. Pure functions, no state, any thread.
namespace SapAdvert
{

constexpr size_t kHeaderSize = 37;
// With its zero byte it fills offsets 8 to 36.
constexpr const char kPayloadType[] = "application/vnd.tervalon.eap";
static_assert(sizeof(kPayloadType) == kHeaderSize - 8, "payload type must fill the header");

constexpr const char kGroupPrefix[] = "a=ostrelgroup:";
constexpr const char kNodePrefix[] = "a=ostrelnode:";
constexpr const char kToolPrefix[] = "a=tool:";
constexpr const char kDigestPrefix[] = "a=ostreldigest:";
constexpr const char kTimeLine[] = "t=0 0";

// The header checks, in the order they are made; the first failure wins.
enum class HeaderCheck
{
    kAccepted,
    kTooSmall,
    kVersion,
    kAddressType,
    kReserved,
    kMessageType,
    kEncrypted,
    kCompressed,
    kAuthLength,
    kHash,
    kNoBody,
    kPayloadType,
};

HeaderCheck checkHeader(const uint8_t* packet, size_t length);
// The warning written for a refused header: a format taking the reader's
// address ("{%p} ..."); null for kAccepted.
const char* headerWarning(HeaderCheck check);

struct Group
{
    std::string id; // upper case
    int32_t type = 0;
    std::string rxAddress;
    int32_t rxPort = 0;
    std::string txAddress;
    int32_t txPort = 0;
};

// Reads the fields of a group line (the text after the prefix). Returns the
// number of tokens beyond the six understood ones, which are ignored.
size_t parseGroupFields(const char* text, size_t length, Group& out);

struct Advert
{
    std::string tool;
    std::string node; // upper case
    std::string receivedDigest;
    std::vector<Group> groups;
    // Lines of no known kind, and group lines with tokens beyond the six
    // understood ones (one entry per extra token), for the reader's warnings.
    std::vector<std::string> unknownLines;
    std::vector<std::string> extendedGroupLines;
    // False when the digest could not be started: the advert is then taken
    // unchecked.
    bool digestComputed = false;
    std::string computedDigest; // upper-case hex
};

// Splits the body (up to its first zero byte) into lines at runs of CR and LF
// and reads every line, feeding the digest with digestText first and then
// every line but the digest line.
void parseBody(const char* body, size_t length, const std::string& digestText, Advert& out);
// Whether the reader keeps the advert: a node line is required, and a
// computed digest must equal the received one byte for byte.
enum class BodyCheck
{
    kAccepted,
    kNoNode,
    kDigestMismatch,
};
BodyCheck checkBody(const Advert& advert);

// "a=ostrelgroup:" with id, type and the receive pair, and the transmit pair
// only when it differs from the receive pair. Never cut, however long.
std::string groupLine(const Group& group);

// The whole packet for the given lines: the time line, the node and tool
// lines when not empty, then the digest line. False when the digest could
// not be started: the body then carries no digest line. body receives the
// text after the header. The hash is the body's CRC-16, or 1 where that is 0.
bool buildPacket(const std::vector<std::string>& groupLines, const std::string& node, const std::string& tool,
                 const std::string& digestText, uint32_t originNetworkOrder, std::vector<uint8_t>& packet,
                 std::string& body);

} // namespace SapAdvert
