#pragma once

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <event2/listener.h>

#include "server/Corvane.h"
#include "shared/TestCertsHelpers.h"

// Reaches the server's private state and steps for tests.
class CorvaneTestAccess
{
  public:
    static bool applyTlsSettings(Corvane& server) { return server.applyTlsSettings(); }
    static IoEventLoops& ioLoops(Corvane& server) { return server._ioLoops; }
    static evconnlistener* tcpListener(Corvane& server) { return server._tcpListener; }
    static event*& streamStatsExportTimerEvent(Corvane& server) { return server._streamStatsExportTimerEvent; }
    static event*& udpSocketEvent(Corvane& server) { return server._udpSocketEvent; }
    static void runOnMainQueue(Corvane& server, const char* name, const std::function<void()>& task)
    {
        server.runOnMainQueue(name, task);
    }
};

// A minimal server configuration for tests: the test PKI's leaf as identity,
// ephemeral port, one i/o loop, no configuration-check semaphore, no
// watchdog abort, no far-end verification.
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
    return configuration;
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
