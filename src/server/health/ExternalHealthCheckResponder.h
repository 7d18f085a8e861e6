#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "shared/LogBudget.h"
#include "shared/OstrelSemaphore.h"

class IExternalHealthCheckNotifications;

// Accepts TCP connections on a port so that a load balancer sees the server
// alive. Each accepted connection is counted through the notification target
// and either closed at once or kept, drained and closed once the far end goes
// away. Nothing is ever written back.
//
// start and stop run on one thread (the server's start/stop thread). The
// listening socket is owned by the acceptor thread; the kept sockets are
// shared by the acceptor and the reader under _keptLock; the wake-up
// descriptor is written once by stop and read by nobody, so it stays readable
// and wakes both threads from any wait.
class ExternalHealthCheckResponder
{
  public:
    // Kept connections beyond this many close the oldest first, so that a
    // far end that never closes cannot use up the process's descriptors.
    static constexpr size_t kMaxKeptSockets = 64;

    ExternalHealthCheckResponder(int port, bool immediateClose, IExternalHealthCheckNotifications* notifications);
    virtual ~ExternalHealthCheckResponder();
    ExternalHealthCheckResponder(const ExternalHealthCheckResponder&) = delete;
    ExternalHealthCheckResponder& operator=(const ExternalHealthCheckResponder&) = delete;

    // Starts the acceptor and the reader and returns once both run; true also
    // when already running. False, with an error line, for a port outside
    // 1-65535 or when the threads cannot be set up. A port that cannot be
    // bound yet is retried while running and does not fail start.
    bool start();
    // Wakes and joins both threads and closes every socket; nothing when not
    // running. Never waits on the network.
    void stop();

    bool isRunning() const { return _running.load(); }

  private:
    // A kept connection; the id tells a descriptor apart from a later
    // connection that reuses its number.
    struct KeptSocket
    {
        int fd;
        uint64_t id;
    };

    void runAcceptor();
    void runReader();
    bool openListeningSocket();
    // The line of a failed call on the way to listening, with errno's text.
    void logListenFailure(const char* call);
    void closeListeningSocket();
    void keepSocket(int fd);
    // True when stop has been asked for; waits up to ms for it first.
    bool waitForStop(int ms);
    void closeKeptSocketLocked(size_t index);
    void closeAllKeptSockets();

    // Constant after construction.
    const int _port;
    const bool _immediateClose;
    IExternalHealthCheckNotifications* const _notifications;

    // Written by start and stop only, while no thread of the responder runs.
    int _wakeFd = -1;
    std::thread _acceptor;
    std::thread _reader;
    // Given by each thread once it runs.
    OstrelSemaphore _started;

    std::atomic<bool> _running{false};

    // Owned by the acceptor thread.
    int _listenSocket = -1;
    // A port that stays busy is retried every second for as long as it is.
    LogBudget _listenLog{"ExternalHealthCheckResponder", "lines about a port that cannot be listened on",
                         LOG_LEVEL_ERROR};
    uint64_t _acceptedCount = 0;

    // _keptLock protects the following state.
    std::mutex _keptLock;
    std::vector<KeptSocket> _kept; // oldest first
    uint64_t _nextKeptId = 0;
};
