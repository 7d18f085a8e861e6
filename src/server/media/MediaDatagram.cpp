/*
 * Lays out and checks the UDP media path's datagrams and settles its configuration, with no state
 * kept between calls. The header functions share two big-endian helpers, so writer and reader
 * agree on any host. The receive checks are pure functions: the caller keeps the last counter and
 * the last report time and passes them in. resolveSettings works through the configuration in a
 * fixed order, and each step sees the corrections of those before it.
 */
#include "server/media/MediaDatagram.h"

#include <algorithm>
#include <cstdio>

#include "config/TransportSettings.h"
#include "server/wire/MessageType.h"
#include "server/wire/WireFrame.h"
#include "shared/CryptoTransformer.h"

namespace MediaDatagram
{

namespace
{

void putBigEndian(uint8_t* out, uint64_t value, size_t bytes)
{
    // The highest byte goes first: for 4 bytes the shifts are 24, 16, 8 and 0.
    for (size_t i = 0; i < bytes; ++i)
        out[i] = static_cast<uint8_t>(value >> (8 * (bytes - 1 - i)));
}

uint64_t getBigEndian(const uint8_t* in, size_t bytes)
{
    uint64_t value = 0;
    for (size_t i = 0; i < bytes; ++i)
        value = (value << 8) | in[i];
    return value;
}

std::string formatted(const char* format, int value)
{
    char line[160];
    std::snprintf(line, sizeof(line), format, value);
    return line;
}

} // namespace

void writeInnerHeader(uint8_t* out, uint8_t op, uint64_t sessionId, uint32_t counter)
{
    out[0] = kVersion;
    out[1] = 0;
    out[2] = op;
    putBigEndian(out + 3, sessionId, 8);
    putBigEndian(out + 11, counter, 4);
}

bool readInnerHeader(const uint8_t* data, size_t length, InnerHeader& header)
{
    // On false the caller's header is left untouched. The version is copied but not judged here.
    if (data == nullptr || length < kInnerHeaderSize)
        return false;
    header.version = data[0];
    header.op = data[2];
    header.sessionId = getBigEndian(data + 3, 8);
    header.counter = static_cast<uint32_t>(getBigEndian(data + 11, 4));
    return true;
}

CounterVerdict checkCounter(uint32_t lastCounter, uint32_t counter)
{
    if (lastCounter == 0)
        return CounterVerdict::accept;
    if (counter == 0 || counter == lastCounter)
        return CounterVerdict::drop;
    uint32_t distance = 0;
    if (counter > lastCounter)
    {
        distance = counter - lastCounter;
        // Half the range or more ahead counts as behind: with 5 accepted last, 4294967290 is a
        // late datagram from before the wrap.
        if (distance >= 0x80000000u)
            return CounterVerdict::drop;
    }
    else
    {
        // Across the wrap: 4294967295 is followed by 1, so one step is lost.
        distance = counter - lastCounter - 1;
        // From 4294967290 to 3 the distance is 8, five steps to the top and three after it, so it
        // is accepted. From 100 to 90 it is -11 when read as signed, so it is dropped.
        if (static_cast<int32_t>(distance) < 0)
            return CounterVerdict::drop;
    }
    // After 100, counter 124 is a plain accept and 125 is the first to report a gap.
    return distance > kResyncGap ? CounterVerdict::acceptAfterGap : CounterVerdict::accept;
}

bool isForwardableFrame(const uint8_t* frame, size_t length)
{
    // This must come first: it covers the header reads below and keeps the subtraction from the
    // length from wrapping.
    if (frame == nullptr || length < ProtocolUtils::kFrameHeaderSize + ProtocolUtils::kStreamTokenSize)
        return false;
    // The header arrives in network order.
    const uint16_t opcode = static_cast<uint16_t>(getBigEndian(frame + 2, 2));
    const size_t declared = static_cast<size_t>(getBigEndian(frame + 8, 2));
    return frame[0] == ProtocolUtils::kProtocolVersion &&
           opcode == static_cast<uint16_t>(MessageType::forwardStreamMessage) &&
           declared == length - ProtocolUtils::kFrameHeaderSize && declared <= ProtocolUtils::kMaxFramePayload;
}

uint64_t usabilityWindowMs(int keepaliveSecs)
{
    // Zero and negative intervals land here too. The window is continuous at the border, since 5
    // seconds also give 15000; from 60 seconds on it stays at 180000.
    if (keepaliveSecs <= 4)
        return 15000;
    return static_cast<uint64_t>(std::min(keepaliveSecs, 60)) * 3000;
}

bool isWithinUsabilityWindow(uint64_t lastOkMs, uint64_t nowMs, int keepaliveSecs)
{
    if (lastOkMs == 0)
        return true;
    // The first comparison guards the unsigned subtraction, which would wrap to a huge value for a
    // later stamp.
    return nowMs >= lastOkMs && nowMs - lastOkMs <= usabilityWindowMs(keepaliveSecs);
}

int cipherForCryptoType(int cryptoType)
{
    switch (cryptoType)
    {
    case ConfigurationObjects::sharedKeyAes256FullIv:
    case ConfigurationObjects::sharedKeyAes256IdxIv:
        return Crypto::kCipherAes256Cbc;
    case ConfigurationObjects::sharedKeyChaCha20FullIv:
    case ConfigurationObjects::sharedKeyChaCha20IdxIv:
        return Crypto::kCipherChaCha20;
    default:
        // 0 is the mark for "unsupported" that resolveSettings and MediaCrypto::makeTransformers
        // test for.
        return 0;
    }
}

bool usesIvTable(int cryptoType)
{
    return cryptoType == ConfigurationObjects::sharedKeyAes256IdxIv ||
           cryptoType == ConfigurationObjects::sharedKeyChaCha20IdxIv;
}

Settings resolveSettings(const ConfigurationObjects::CorvaneUdpStreaming& configuration, int ipFamily,
                         std::vector<std::string>& warnings)
{
    Settings settings;
    // A port of 0 or below turns streaming off just as the switch does.
    settings.enabled = configuration.enabled && configuration.listenPort > 0;
    settings.cryptoType = configuration.cryptoType;
    settings.listenPort = configuration.listenPort;
    settings.ipv4 = configuration.ipv4.enabled;
    settings.ipv6 = configuration.ipv6.enabled;
    settings.ipv4ExternalPort = configuration.ipv4.external.port;
    settings.ipv6ExternalPort = configuration.ipv6.external.port;
    settings.keepaliveSecs = configuration.keepaliveIntervalSecs;

    if (settings.enabled)
    {
        // An interval out of range is replaced, not clamped: both 3 and 90 become 15.
        if (settings.keepaliveSecs < kMinKeepaliveSecs || settings.keepaliveSecs > kMaxKeepaliveSecs)
        {
            settings.keepaliveSecs = kDefaultKeepaliveSecs;
            warnings.push_back(
                formatted("udpStreaming.keepaliveIntervalSecs invalid, defaulted to %d", kDefaultKeepaliveSecs));
        }
        if (settings.ipv6ExternalPort == 0)
            settings.ipv6ExternalPort = settings.listenPort;
        // The IPv4 port stays 0 when IPv4 is off or ipFamily is neither 4 nor 6.
        if (settings.ipv4ExternalPort == 0 && settings.ipv4 && (ipFamily == 4 || ipFamily == 6))
            settings.ipv4ExternalPort = settings.listenPort;

        if (ipFamily == 4 && settings.ipv4 && settings.ipv6)
        {
            warnings.push_back(
                "udpStreaming on ipv6 has been enabled but only listening on ipv4 - disabling ipv6 udp streaming");
            // Only IPv6 is dropped; IPv4 is on in this branch, so the check below does not disable
            // streaming.
            settings.ipv6 = false;
        }
        if (!settings.ipv4 && !settings.ipv6)
        {
            warnings.push_back(
                "udp streaming enabled but neither ipv4 or ipv6 streaming is enabled - disabling udp streaming");
            settings.enabled = false;
        }
    }
    // Enabled is tested again because the block above may have cleared it, so only the first
    // reason for disabling is reported.
    if (settings.enabled && cipherForCryptoType(settings.cryptoType) == 0)
    {
        warnings.push_back("udp streaming crypto not supported - disabling udp streaming");
        settings.enabled = false;
    }
    if (settings.enabled && usesIvTable(settings.cryptoType))
    {
        // The wire format clients depend on: kept, but never silently.
        warnings.push_back(formatted("udp streaming cryptoType %d takes its IVs from a fixed table under one key, "
                                     "so IVs repeat between messages - use cryptoType 1 or 3 where clients allow",
                                     settings.cryptoType));
    }
    // Comes last, after any line that gives the reason; when the configuration itself left
    // streaming off, it is the only line added.
    if (!settings.enabled)
        warnings.push_back("Ostrel client UDP streaming disabled - media streams will not be optimized");
    return settings;
}

} // namespace MediaDatagram
