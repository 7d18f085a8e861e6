#pragma once

#include <fcntl.h>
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
//
// A test often draws several ports before it starts the servers that bind
// them, and a daemon on a loaded machine may take seconds to bind its port:
// a probe alone would offer that port again, to this process or to another
// test process running at once. So a port offered stays taken until the
// process exits: in this process by a set, across processes by a lock on its
// byte of one file every test process shares.
namespace FreePorts
{

// Ports are drawn from the kAllowedBelowEphemeral ports below the range.
constexpr int kAllowedBelowEphemeral = 16384;
constexpr int kLowestPort = 1024;
constexpr int kDraws = 256;
constexpr const char* kLockFile = "/tmp/cv-test-ports.lock";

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

// Takes port for this process's life, unless another process holds it. The
// locks are the process's own (fcntl record locks): a child forked to run a
// daemon holds none, and a process that exits, however, drops all of them.
// Their file is opened once and never closed, since closing any descriptor
// of it would drop them all. Without the file, only the probe guards.
inline bool lockAcrossProcesses(int port)
{
    static const int fd = ::open(kLockFile, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return true;
    struct flock byte = {};
    byte.l_type = F_WRLCK;
    byte.l_whence = SEEK_SET;
    byte.l_start = port;
    byte.l_len = 1;
    return ::fcntl(fd, F_SETLK, &byte) == 0;
}

// A port of the given type (SOCK_STREAM or SOCK_DGRAM) in [low, high], free
// a moment ago and offered to no test process before; -1 when none was
// found.
inline int freePortIn(int type, int low, int high)
{
    std::random_device seed;
    std::mt19937 draw(seed() ^ static_cast<unsigned>(::getpid()));
    std::uniform_int_distribution<int> ports(low, high);
    static std::mutex lock;
    static std::set<int> offered;
    std::lock_guard<std::mutex> guard(lock);
    for (int i = 0; i < kDraws; ++i)
    {
        const int port = ports(draw);
        if (offered.count(port) == 0 && bindsEverywhere(type, port) && lockAcrossProcesses(port))
        {
            offered.insert(port);
            return port;
        }
    }
    return -1;
}

// A port outside the ephemeral range, as freePortIn.
inline int freePort(int type)
{
    const int high = ephemeralRangeStart() - 1;
    const int low = high - kAllowedBelowEphemeral + 1 > kLowestPort ? high - kAllowedBelowEphemeral + 1 : kLowestPort;
    return freePortIn(type, low, high);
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
