/*
 * Lets tests drive a server's private connection handling and adjust its housekeeping flags and
 * timestamps. Calls that admit links, count them or clean them up go through onMainQueue, which
 * hands the work to the server's own queue runner; the plain accessors act at once on the calling
 * thread. The free helpers find the bound port and wait for asynchronous results.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

#include <event2/listener.h>

#include "CorvaneTestAccess.h"
#include "server/Corvane.h"

// Reaches the server's admission, link table and housekeeping state.
class CorvaneRequestsTestAccess
{
  public:
    // This and the other reference-returning accessors expose the live member, so a test can
    // overwrite it as well as read it.
    static ConfigurationObjects::CorvaneServer& configuration(Corvane& server) { return server._configuration; }
    static bool& linkGraphDirty(Corvane& server) { return server._linkGraphDirty; }
    static bool& routeMapDirty(Corvane& server) { return server._routeMapDirty; }
    static uint64_t& lastLinkGraphMs(Corvane& server) { return server._lastLinkGraphMs; }
    static uint64_t& lastRouteMapMs(Corvane& server) { return server._lastRouteMapMs; }
    static void markReportsDueIfStale(Corvane& server, uint64_t nowMs) { server.markReportsDueIfStale(nowMs); }
    static std::atomic<bool>& udpStreamingEnabled(Corvane& server) { return server._udpStreamingEnabled; }

    static void processIncomingConnection(Corvane& server, int socket) { server.processIncomingConnection(socket); }

    // Runs on "cvMainQ" (or inline when it is not running).
    static void onMainQueue(Corvane& server, const std::function<void()>& task)
    {
        CorvaneTestAccess::runOnMainQueue(server, "test", task);
    }
    // The id of the accepted link without a socket, 0 when refused.
    static uint64_t acceptWithoutSocket(Corvane& server)
    {
        // The task fills this local by reference, so the result is valid only because the task has
        // run before onMainQueue returns.
        uint64_t id = 0;
        onMainQueue(server,
                    [&]()
                    {
                        RefPtr<IConnection> link = server.acceptConnection(-1, 0, nullptr);
                        id = link ? link->getId() : 0;
                    });
        return id;
    }
    // The link made for an accepted socket, null when refused.
    static RefPtr<IConnection> acceptSocket(Corvane& server, int socket)
    {
        RefPtr<IConnection> link;
        onMainQueue(server, [&]() { link = server.acceptConnection(socket, 0, nullptr); });
        return link;
    }
    static size_t linkTableSize(Corvane& server)
    {
        size_t size = 0;
        onMainQueue(server, [&]() { size = server._linkTable.size(); });
        return size;
    }
    static void cleanupConnections(Corvane& server)
    {
        onMainQueue(server, [&]() { server.cleanupConnections(); });
    }
};

// Asks the socket itself, since a configured port of 0 leaves the choice to the system; -1 means
// the lookup failed.
inline int listeningPort(Corvane& server)
{
    sockaddr_in address = {};
    socklen_t length = sizeof(address);
    if (getsockname(evconnlistener_get_fd(CorvaneTestAccess::tcpListener(server)),
                    reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return -1;
    return ntohs(address.sin_port);
}

// Polls pred every 10 ms, at most timeoutMs.
inline bool eventually(const std::function<bool()>& pred, int timeoutMs = 20000)
{
    // Only the sleeps are counted, so a slow pred stretches the real wait. With timeoutMs 25, pred
    // runs at 0, 10 and 20, then once more after the loop.
    for (int waited = 0; waited < timeoutMs; waited += 10)
    {
        if (pred())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Catches a condition met during the last sleep, and gives a zero timeout its single try.
    return pred();
}
