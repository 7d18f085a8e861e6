#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <event2/listener.h>

#include "server/Corvane.h"
#include "shared/TestCertsHelpers.h"

// Reaches what the server owns itself and shows nobody: its loops, its
// listener, its stop-time step runner, and the subsystems whose events stop
// frees.
class CorvaneTestAccess
{
  public:
    static IoEventLoops& ioLoops(Corvane& server) { return server._ioLoops; }
    static evconnlistener* tcpListener(Corvane& server) { return server._tcpListener; }
    static UdpMedia& media(Corvane& server) { return server._media; }
    static QuicTransport& quic(Corvane& server) { return server._quic; }
    static Reports& reports(Corvane& server) { return server._reports; }
    // Owned by "cvMainQ": read them in a task there.
    static Reflectors& reflectors(Corvane& server) { return server._reflectors; }
    static StreamRegistry& registry(Corvane& server) { return server._streams.registry(); }
    // Owned by "cvMainQ": look links up in a task there.
    static LinkTable& links(Corvane& server) { return server._links; }
    static void runOnMainQueue(Corvane& server, const char* name, const std::function<void()>& task)
    {
        server.runOnMainQueue(name, task);
    }
};

// A minimal server configuration for tests: the test PKI's leaf as identity,
// ephemeral port, one i/o loop, no configuration-check semaphore, no
// watchdog abort, no far-end verification, no UDP media.
inline ConfigurationObjects::CorvaneServer testServerConfiguration()
{
    ConfigurationObjects::CorvaneServer configuration;
    configuration.id = "test-node";
    configuration.listenPort = 0;
    configuration.ipFamily = 4;
    configuration.ioPools = 1;
    configuration.configurationCheckSignalName.clear();
    configuration.watchdog.abortOnHang = false;
    configuration.tls.verifyPeers = false;
    configuration.certificate.certificate = TestCerts::pki().leaf.certificatePem;
    configuration.certificate.key = TestCerts::pki().leaf.keyPem;
    // UDP media binds a fixed port: tests that use it choose one.
    configuration.udpStreaming.enabled = false;
    return configuration;
}

// The port the server's TCP listener is bound to; -1 without a listener.
inline int listeningPort(Corvane& server)
{
    evconnlistener* listener = CorvaneTestAccess::tcpListener(server);
    if (listener == nullptr)
        return -1;
    sockaddr_in address = {};
    socklen_t length = sizeof(address);
    if (getsockname(evconnlistener_get_fd(listener), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return -1;
    return ntohs(address.sin_port);
}

// Polls pred every 10 ms, at most timeoutMs.
inline bool eventually(const std::function<bool()>& pred, int timeoutMs = 20000)
{
    for (int waited = 0; waited < timeoutMs; waited += 10)
    {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pred();
}

struct ThreadInfo
{
    std::string name;
    std::string blockedMask; // SigBlk, hexadecimal
};

inline std::vector<ThreadInfo> processThreads()
{
    std::vector<ThreadInfo> threads;
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr)
        return threads;
    while (dirent* entry = readdir(dir))
    {
        if (entry->d_name[0] == '.')
            continue;
        const std::string base = std::string("/proc/self/task/") + entry->d_name;
        ThreadInfo info;
        std::ifstream comm(base + "/comm");
        std::getline(comm, info.name);
        std::ifstream status(base + "/status");
        std::string line;
        while (std::getline(status, line))
        {
            if (line.compare(0, 7, "SigBlk:") == 0)
                info.blockedMask = line.substr(line.find_first_not_of(" \t", 7));
        }
        if (!info.name.empty())
            threads.push_back(info);
    }
    closedir(dir);
    return threads;
}

// Threads the server starts, by name.
inline bool isServerThreadName(const std::string& name)
{
    return name.compare(0, 4, "iod-") == 0 || name == "cvMainQ" || name == "cvMainQ-WD" || name == "cmdAndReporting" ||
           name == "processMonitor" || name == "mainTimer";
}

inline int serverThreadCount()
{
    int count = 0;
    for (const ThreadInfo& thread : processThreads())
        count += isServerThreadName(thread.name) ? 1 : 0;
    return count;
}
