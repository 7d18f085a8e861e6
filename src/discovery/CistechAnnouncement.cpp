/*
 * Turns an announcement datagram into a talkgroup asset. parse extracts the channel's texts and
 * sourceAddress renders the sender's IPv4 address; identifier hashes both results, and buildAsset
 * combines the channel with that identifier. No state is kept between calls.
 */
#include "discovery/CistechAnnouncement.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>

#include "shared/Digester.h"
#include "shared/Utils.h"

namespace CistechAnnouncement
{

namespace
{

bool isSeparator(uint8_t c)
{
    return c == '"' || c == '-';
}

// Reads one field from position up to a separator, a zero byte or the end,
// and steps over the separator. False when the field is too long.
bool readField(const uint8_t* datagram, size_t length, size_t& position, std::string& out)
{
    size_t end = position;
    while (end < length && datagram[end] != 0 && !isSeparator(datagram[end]))
        ++end;
    // A field of exactly kMaxFieldLength passes. On failure neither `position` nor `out` has
    // changed.
    if (end - position > kMaxFieldLength)
        return false;
    out.assign(reinterpret_cast<const char*>(datagram) + position, end - position);
    // A zero byte is stepped over like a separator. At the end, position equals length, so further
    // fields read as empty and still succeed.
    position = end < length ? end + 1 : end;
    return true;
}

} // namespace

Parse parse(const uint8_t* datagram, size_t length, Channel& out)
{
    out = Channel();
    // The length test must come first, and kMinimumLength must cover the signature, to keep memcmp
    // inside the datagram.
    if (length < kMinimumLength || memcmp(datagram + kSignatureOffset, kSignature, sizeof(kSignature)) != 0)
        return Parse::kNoSignature;
    if (length <= kTextOffset)
        return Parse::kAccepted;
    size_t position = kTextOffset;
    // Order matters: Ops"host-5000 gives name Ops, address host and port 5000. When a field is too
    // long, the earlier ones remain in `out`.
    if (!readField(datagram, length, position, out.name) || !readField(datagram, length, position, out.address) ||
        !readField(datagram, length, position, out.port))
        return Parse::kFieldTooLong;
    return Parse::kAccepted;
}

Source sourceAddress(const uint8_t* side, size_t sideLength, std::string& out)
{
    if (side == nullptr || sideLength <= 16)
        return Source::kMissing;
    sockaddr_storage address{};
    // Copying avoids reading through a possibly misaligned pointer; the cap protects the local,
    // and a shorter input leaves zeros behind it.
    memcpy(&address, side, sideLength < sizeof(address) ? sideLength : sizeof(address));
    if (address.ss_family != AF_INET)
        return Source::kNotIpv4;
    char text[INET_ADDRSTRLEN] = {};
    const sockaddr_in* v4 = reinterpret_cast<const sockaddr_in*>(&address);
    if (inet_ntop(AF_INET, &v4->sin_addr, text, sizeof(text)) == nullptr)
        return Source::kNotIpv4;
    out = text;
    return Source::kAccepted;
}

std::string identifier(const Channel& channel, const std::string& source)
{
    // For example Ops|host|5000@sender. The port enters as text, so 5000 and 05000 give different
    // identifiers.
    const std::string text = channel.name + "|" + channel.address + "|" + channel.port + "@" + source;
    return Crypto::md5Hex(text.data(), text.size());
}

void buildAsset(const Channel& channel, const std::string& identifier, ConfigurationObjects::TalkgroupAsset& out)
{
    out.clear();
    uint32_t parsed = 0;
    const bool valid = Utils::parseUnsigned(channel.port.c_str(), &parsed) && parsed < 65536;
    const int32_t port = valid ? static_cast<int32_t>(parsed) : 0;

    ConfigurationObjects::Group& group = out.group;
    out.nodeId = identifier;
    group.type = 1;
    group.id = identifier;
    group.name = channel.name;
    group.source = kGroupSource;
    group.rx.address = channel.address;
    group.rx.port = port;
    group.tx.address = channel.address;
    group.tx.port = port;
    group.rtcpPresenceRx.address = channel.address;
    // RTCP conventionally uses the port after RTP: 5000 gives 5001, while 65535 has no successor
    // and gives 0, as does an invalid port.
    group.rtcpPresenceRx.port = valid && parsed <= 65534 ? port + 1 : 0;
    group.txAudio.encoder = 1;
    group.txAudio.framingMs = 20;
}

} // namespace CistechAnnouncement
