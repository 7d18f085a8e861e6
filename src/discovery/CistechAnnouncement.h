#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "discovery/DiscoveredRecords.h"

// Cistech gv1 channel announcements: a DNS-style datagram naming the service
// gv1._roip._tcp.local, followed at offset 46 by the text
// name<sep>address<sep>port, where a separator is '"' or '-'. Pure functions,
// no state, any thread.
namespace CistechAnnouncement
{

constexpr size_t kSignatureOffset = 13;
constexpr uint8_t kSignature[] = {'g', 'v', '1', 5,   '_', 'r', 'o', 'i', 'p', 4,
                                  '_', 't', 'c', 'p', 5,   'l', 'o', 'c', 'a', 'l'};
constexpr size_t kMinimumLength = kSignatureOffset + sizeof(kSignature) + 1; // 34
constexpr size_t kTextOffset = 46;
// Longer fields make the datagram refused rather than cut: a cut name or
// address would describe another channel.
constexpr size_t kMaxFieldLength = 63;
constexpr const char* kGroupSource = "com.tervalon.ostrel.pelorin.cistech";

enum class Parse
{
    kAccepted,
    kNoSignature,
    kFieldTooLong,
};

struct Channel
{
    std::string name;
    std::string address;
    std::string port;
};

Parse parse(const uint8_t* datagram, size_t length, Channel& out);

// The sender's IPv4 address in dotted decimal from a datagram's side area (a
// socket address). False when the area is too small to hold one, or the
// address is not IPv4.
enum class Source
{
    kAccepted,
    kMissing,
    kNotIpv4,
};
Source sourceAddress(const uint8_t* side, size_t sideLength, std::string& out);

// MD5 hex of name|address|port@source: one asset per channel and sender.
std::string identifier(const Channel& channel, const std::string& source);
void buildAsset(const Channel& channel, const std::string& identifier, ConfigurationObjects::TalkgroupAsset& out);

} // namespace CistechAnnouncement
