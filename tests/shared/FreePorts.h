#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <random>
#include <set>

// Ports for servers that tests start on a port of their own choosing.
//
// A port the kernel handed out to bind(0) and that was closed again is free
// only for a moment: any socket that connects or sends without binding may
// get it next, and on a machine running many tests at once one does. Ports
// are therefore drawn below the kernel's ephemeral range, which it never
// hands out by itself, and probed on every address before they are offered.
// A test often draws several ports before it starts the servers that bind
// them, so a process is never offered the same port twice.
namespace FreePorts
{

// Ports are drawn from the kAllowedBelowEphemeral ports below the range.
constexpr int kAllowedBelowEphemeral = 16384;
constexpr int kLowestPort = 1024;
constexpr int kDraws = 256;

inline int ephemeralRangeStart()
{
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0;
    if (!(range >> low) || low <= kLowestPort)
        low = 32768;
    return low;
}

// True when a socket of the given type binds port on every IPv4 address.
inline bool bindsEverywhere(int type, int port)
{
    const int fd = ::socket(AF_INET, type, 0);
    if (fd < 0)
        return false;
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return bound;
}

// A port of the given type (SOCK_STREAM or SOCK_DGRAM) free a moment ago,
// outside the ephemeral range; -1 when none was found.
inline int freePort(int type)
{
    const int high = ephemeralRangeStart() - 1;
    const int low = high - kAllowedBelowEphemeral + 1 > kLowestPort ? high - kAllowedBelowEphemeral + 1 : kLowestPort;
    std::random_device seed;
    std::mt19937 draw(seed() ^ static_cast<unsigned>(::getpid()));
    std::uniform_int_distribution<int> ports(low, high);
    static std::mutex lock;
    static std::set<int> offered;
    std::lock_guard<std::mutex> guard(lock);
    for (int i = 0; i < kDraws; ++i)
    {
        const int port = ports(draw);
        if (offered.count(port) == 0 && bindsEverywhere(type, port))
        {
            offered.insert(port);
            return port;
        }
    }
    return -1;
}

inline int freeTcpPort()
{
    return freePort(SOCK_STREAM);
}

inline int freeUdpPort()
{
    return freePort(SOCK_DGRAM);
}

} // namespace FreePorts
