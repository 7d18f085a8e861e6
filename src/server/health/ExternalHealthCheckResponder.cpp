/*
 * Runs a TCP port on two threads. The acceptor opens the listening socket, tries again until that
 * works, and passes each new connection to an immediate close or to the kept list. The reader
 * polls a copy of that list, discards what arrives and closes sockets whose far end is gone. start
 * makes the wake-up descriptor before the threads that poll it; stop clears _running, writes to
 * the descriptor and joins both threads before freeing what they share.
 */
#include "server/health/ExternalHealthCheckResponder.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include "shared/IExternalHealthCheckNotifications.h"
#include "shared/ILogger.h"
#include "shared/Platform.h"

namespace
{

constexpr const char* kTag = "ExternalHealthCheckResponder";
constexpr int kListenBacklog = 5;
constexpr int kListenRetryStepMs = 100;
// The wait before listening again grows by one step per failure: 0, 100, 200 and so on up to 1000
// ms, and starts over at 0 once the port listens.
constexpr int kListenRetryMaxMs = 1000;
// Out of descriptors: accepting again at once would only fail again.
constexpr int kAcceptBackoffMs = 1000;
constexpr int kReaderWaitMs = 1000;
constexpr size_t kReadChunk = 256;
constexpr uint64_t kCountLogEvery = 10;
constexpr int kMinPort = 1;
constexpr int kMaxPort = 65535;

void shutAndClose(int fd)
{
    // close alone would not wake a poll that already waits on this descriptor; shutdown does, so
    // the reader notices when the acceptor drops a socket it is polling.
    shutdown(fd, SHUT_RDWR);
    close(fd);
}

} // namespace

ExternalHealthCheckResponder::ExternalHealthCheckResponder(int port, bool immediateClose,
                                                           IExternalHealthCheckNotifications* notifications)
    : _port(port), _immediateClose(immediateClose), _notifications(notifications)
{
}

ExternalHealthCheckResponder::~ExternalHealthCheckResponder()
{
    // Destroying a std::thread that is still joinable terminates the process, so both are joined
    // here when the owner did not call stop.
    stop();
}

bool ExternalHealthCheckResponder::start()
{
    if (_running.load())
        return true;
    // The port is later cast to 16 bits, where 70000 would silently become 4464.
    if (_port < kMinPort || _port > kMaxPort)
    {
        CV_LOGE(kTag, "{%p} port %d is outside %d-%d", static_cast<void*>(this), _port, kMinPort, kMaxPort);
        return false;
    }
    CV_LOGD(kTag, "{%p} starting on port %d", static_cast<void*>(this), _port);

    _wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (_wakeFd < 0)
    {
        CV_LOGE(kTag, "{%p} eventfd() on port %d failed", static_cast<void*>(this), _port);
        return false;
    }
    // Set before the threads exist, because their loops end as soon as they see false. A failed
    // eventfd() returns earlier and leaves it false, so stop then has nothing to undo.
    _running.store(true);

    _acceptor = std::thread([this]() { runAcceptor(); });
    _started.wait();
    _reader = std::thread([this]() { runReader(); });
    _started.wait();

    CV_LOGD(kTag, "{%p} started", static_cast<void*>(this));
    return true;
}

void ExternalHealthCheckResponder::stop()
{
    if (!_running.load())
        return;
    CV_LOGD(kTag, "{%p} stopping", static_cast<void*>(this));

    // Cleared before the write, so that a thread woken by the descriptor already finds the flag
    // false.
    _running.store(false);
    // Both threads wait on the wake-up descriptor besides their sockets; it
    // is never read, so it stays readable until it is closed below.
    const uint64_t one = 1;
    while (write(_wakeFd, &one, sizeof(one)) < 0 && errno == EINTR)
    {
    }
    // Joined before the cleanup below: a running acceptor could still keep another socket after
    // the list is emptied, and both threads poll _wakeFd until they return.
    _acceptor.join();
    _reader.join();

    closeAllKeptSockets();
    close(_wakeFd);
    _wakeFd = -1;
    CV_LOGD(kTag, "{%p} stopped", static_cast<void*>(this));
}

bool ExternalHealthCheckResponder::waitForStop(int ms)
{
    if (!_running.load())
        return true;
    // With ms at 0 this only checks. A signal may end the wait early with false, which merely
    // makes the caller go on sooner.
    pollfd wake{_wakeFd, POLLIN, 0};
    const int rc = poll(&wake, 1, ms);
    return !_running.load() || (rc > 0 && (wake.revents & POLLIN) != 0);
}

bool ExternalHealthCheckResponder::openListeningSocket()
{
    closeListeningSocket();
    _listenSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (_listenSocket < 0)
    {
        logListenFailure("socket");
        return false;
    }
    const int reuse = 1;
    // Lets bind succeed while connections of an earlier run on this port still linger in
    // TIME_WAIT.
    if (setsockopt(_listenSocket, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse)) != 0)
    {
        logListenFailure("setsockopt");
        closeListeningSocket();
        return false;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(_port));
    if (bind(_listenSocket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
    {
        logListenFailure("bind");
        closeListeningSocket();
        return false;
    }
    if (listen(_listenSocket, kListenBacklog) != 0)
    {
        logListenFailure("listen");
        closeListeningSocket();
        return false;
    }
    return true;
}

void ExternalHealthCheckResponder::logListenFailure(const char* call)
{
    // Saved first, since the calls below may change errno. For the same reason callers log before
    // they close the socket.
    const int error = errno;
    if (_listenLog.admit(this))
        CV_LOGE(kTag, "{%p} %s() on port %d failed: %s", static_cast<void*>(this), call, _port, strerror(error));
}

void ExternalHealthCheckResponder::closeListeningSocket()
{
    if (_listenSocket >= 0)
    {
        close(_listenSocket);
        // The -1 makes a repeated call harmless: this runs before each open, after a failed step
        // and when the acceptor ends.
        _listenSocket = -1;
    }
}

void ExternalHealthCheckResponder::keepSocket(int fd)
{
    std::lock_guard<std::mutex> guard(_keptLock);
    _kept.push_back(KeptSocket{fd, _nextKeptId++});
    // With 64 sockets kept, the 65th is appended and index 0, the oldest, is closed.
    while (_kept.size() > kMaxKeptSockets)
        closeKeptSocketLocked(0);
}

// The caller holds _keptLock. Erasing shifts the later entries down by one, so an index or
// iterator taken before the call must not be used after it.
void ExternalHealthCheckResponder::closeKeptSocketLocked(size_t index)
{
    shutAndClose(_kept[index].fd);
    _kept.erase(_kept.begin() + static_cast<std::ptrdiff_t>(index));
}

void ExternalHealthCheckResponder::closeAllKeptSockets()
{
    std::lock_guard<std::mutex> guard(_keptLock);
    for (const KeptSocket& kept : _kept)
        shutAndClose(kept.fd);
    _kept.clear();
}

void ExternalHealthCheckResponder::runAcceptor()
{
    setCurrentThreadName("extHcAcceptor");
    _started.notify();

    int retryDelayMs = 0;
    while (_running.load())
    {
        // The first pass waits 0 ms, so a free port is opened at once. Later passes sleep on the
        // wake-up descriptor, and stop cuts the delay short.
        if (waitForStop(retryDelayMs))
            break;
        if (!openListeningSocket())
        {
            retryDelayMs = std::min(retryDelayMs + kListenRetryStepMs, kListenRetryMaxMs);
            continue;
        }
        retryDelayMs = 0;

        // The listening socket is non-blocking: a connection that goes away
        // between poll and accept must not block the thread where stop cannot
        // wake it.
        bool relisten = false;
        while (_running.load() && !relisten)
        {
            pollfd fds[2] = {{_wakeFd, POLLIN, 0}, {_listenSocket, POLLIN, 0}};
            const int rc = poll(fds, 2, -1);
            if (rc < 0)
            {
                if (errno != EINTR)
                    relisten = true;
                continue;
            }
            // Checked before the listening socket, so stop wins over waiting connections. The
            // break leaves just the inner loop; the outer one then ends because _running is
            // already false.
            if ((fds[0].revents & POLLIN) != 0)
                break;
            if (fds[1].revents == 0)
                continue;

            // On Linux an accepted socket does not inherit the non-blocking flag, so it is asked
            // for here; the reader calls recv while holding _keptLock and must not block there.
            const int fd = accept4(_listenSocket, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (fd < 0)
            {
                const int error = errno;
                // These concern a single connection or an interrupted call; the listening socket
                // is still good and goes back to poll.
                if (error == EINTR || error == ECONNABORTED || error == EAGAIN || error == EWOULDBLOCK)
                    continue;
                CV_LOGE(kTag, "{%p} accept() on port %d failed", static_cast<void*>(this), _port);
                // The listening socket stays open, so connections wait in its backlog meanwhile.
                // Errors not named here or above close it and open a new one.
                if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM)
                    waitForStop(kAcceptBackoffMs);
                else
                    relisten = true;
                continue;
            }

            if (_immediateClose)
                shutAndClose(fd);
            else
                keepSocket(fd);
            // Counted once the connection is handled, so that whoever sees
            // the count also sees the connection closed or kept.
            if (_notifications != nullptr)
                _notifications->onHealthCheckAccepted();
            ++_acceptedCount;
            if (_acceptedCount % kCountLogEvery == 0)
                CV_LOGD(kTag, "{%p} %lu health checks on port %d so far", static_cast<void*>(this),
                        static_cast<unsigned long>(_acceptedCount), _port);
        }
    }
    closeListeningSocket();
}

void ExternalHealthCheckResponder::runReader()
{
    setCurrentThreadName("extHcReader");
    _started.notify();

    std::vector<KeptSocket> copy;
    std::vector<pollfd> fds;
    while (_running.load())
    {
        {
            std::lock_guard<std::mutex> guard(_keptLock);
            // Copied so that poll runs without the lock; otherwise the acceptor could wait up to a
            // second to keep a socket.
            copy = _kept;
        }
        // The wake-up descriptor comes first; the wait also ends every second
        // so that sockets kept meanwhile join the set.
        fds.assign(1, pollfd{_wakeFd, POLLIN, 0});
        for (const KeptSocket& kept : copy)
            fds.push_back(pollfd{kept.fd, POLLIN, 0});
        const int rc = poll(fds.data(), fds.size(), kReaderWaitMs);
        // A time-out or an interrupted poll: the next round takes a fresh copy.
        if (rc <= 0)
            continue;
        if ((fds[0].revents & POLLIN) != 0)
            break;

        // The acceptor may have closed a copied socket since (the oldest
        // beyond the cap) and its number may belong to a newer connection:
        // each one is looked up by id under the lock before it is touched.
        std::lock_guard<std::mutex> guard(_keptLock);
        for (size_t i = 0; i < copy.size(); ++i)
        {
            // Entry 0 is the wake-up descriptor, so copy[i] belongs to fds[i + 1].
            const short events = fds[i + 1].revents;
            if (events == 0)
                continue;
            const auto found =
                std::find_if(_kept.begin(), _kept.end(), [&](const KeptSocket& kept) { return kept.id == copy[i].id; });
            if (found == _kept.end())
                continue;
            // A hang-up alone is not in this test: recv below first takes any bytes still waiting
            // and then reports the end with 0.
            bool closeIt = (events & (POLLERR | POLLNVAL)) != 0;
            if (!closeIt)
            {
                char buffer[kReadChunk];
                // One read per socket and round; the bytes are discarded. What remains makes the
                // next poll return at once: 600 bytes go as 256, 256 and 88.
                const ssize_t n = recv(found->fd, buffer, sizeof(buffer), 0);
                // 0 means the far end has closed its side. The listed errors only mean nothing
                // could be read now, so the socket stays.
                closeIt = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
            }
            if (closeIt)
                closeKeptSocketLocked(static_cast<size_t>(found - _kept.begin()));
        }
    }
}
