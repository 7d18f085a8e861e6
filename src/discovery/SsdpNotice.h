#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

// SSDP NOTIFY datagrams of Pelorin devices: "NOTIFY * " (any case), then
// HTTP-style header lines naming the device ("X-PELORIN-ID"), its
// configuration version ("X-PELORIN-CV"), where its configuration document
// lives ("LOCATION") and how long the notice holds ("CACHE-CONTROL" max-age).
// Pure functions, no state, any thread.
namespace SsdpNotice
{

constexpr size_t kMaxHeaders = 64;
// Values that do not fit make the notice ignored: a cut id or location would
// name another device or document.
constexpr size_t kIdCapacity = 256;
constexpr size_t kLocationCapacity = 1024;
// The cache-control value is searched within its first 255 characters.
constexpr size_t kCacheControlCapacity = 256;
constexpr int64_t kDefaultMaxAgeSecs = 900;
constexpr int64_t kMaxMaxAgeSecs = 86400;

struct Notice
{
    char id[kIdCapacity] = {};
    char location[kLocationCapacity] = {};
    uint32_t version = 0;
    // In [1, kMaxMaxAgeSecs]; kDefaultMaxAgeSecs when absent or below 1.
    int64_t maxAgeSecs = kDefaultMaxAgeSecs;
};

// False for anything but a complete notice: another first line, no header
// block, a version not above 0, an empty (or too long) id or location.
bool parse(const uint8_t* datagram, size_t length, Notice& out);

// True when host is an IP address literal equal to the source's address: a
// device may only point us at itself, never at a third machine.
bool hostIsSource(const char* host, const sockaddr* source, size_t sourceLength);

} // namespace SsdpNotice
