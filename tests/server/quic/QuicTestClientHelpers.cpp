/*
 * Provides the client side of the QUIC tests: an event loop on its own thread, a sink that turns
 * session callbacks into bounded waits, and three kinds of client built on both. Callbacks store
 * what they saw under the sink's lock and signal, while the test thread sleeps on the condition
 * variable until the state it wants is there. One client talks normally, one set sends an Initial
 * and then stays behind a paused loop, and one set dials through local relay sockets that withhold
 * the server's handshake packets. Sessions are given the owner's loop and sink, so the destructors
 * shut sessions down while those members still exist.
 */
#include "QuicTestClientHelpers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include <event2/event.h>
#include <event2/thread.h>

namespace
{

// Whether /proc/net/udp or udp6 lists a socket with local port port.
bool udpPortListed(int port)
{
    char wanted[8];
    // The kernel tables print ports as four upper-case hex digits, so port 4433 becomes ":1151".
    // Colon, digits and terminator take six of the eight bytes.
    std::snprintf(wanted, sizeof(wanted), ":%04X", port);
    for (const char* table : {"/proc/net/udp", "/proc/net/udp6"})
    {
        // A table that cannot be opened yields no lines and simply counts as not listing the port,
        // as on a host without IPv6.
        std::ifstream file(table);
        std::string line;
        std::getline(file, line); // the heading
        while (std::getline(file, line))
        {
            // "  sl  local_address rem_address ...": the local address is the
            // second field, its port after the colon.
            const size_t start = line.find(':');
            // The first colon ends the slot number, so the address starts at the next non-blank.
            // From "  12: 0100007F:1151 00000000:0000" this cuts out "0100007F:1151".
            const size_t local = line.find_first_not_of(' ', start + 1);
            const size_t end = line.find(' ', local);
            if (local == std::string::npos || end == std::string::npos)
                continue;
            const std::string address = line.substr(local, end - local);
            // Comparing just the last five characters serves both tables, whose addresses differ
            // in length. The colon in the pattern ties the match to the whole port.
            if (address.size() > 5 && address.compare(address.size() - 5, 5, wanted) == 0)
                return true;
        }
    }
    return false;
}

} // namespace

// Looks once per 20 ms step and once more after the last sleep, so a timeout of 0 still gives one
// look. With 50 it looks four times over about 60 ms; the time spent reading the tables is not
// counted.
bool waitForUdpPortBound(int port, int timeoutMs)
{
    constexpr int kStepMs = 20;
    for (int waited = 0; waited < timeoutMs; waited += kStepMs)
    {
        if (udpPortListed(port))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(kStepMs));
    }
    return udpPortListed(port);
}

TestEventLoop::TestEventLoop()
{
    // Runs once per process, and has to come before the base is created: libevent gives a base its
    // locks only if threading was set up first. Without them the test thread could not add events
    // to a running loop.
    static const int threadsReady = evthread_use_pthreads();
    (void)threadsReady;
    _base = event_base_new();
    // A new base has no events, and without this flag the loop would return at once, before any
    // session is attached.
    _thread = std::thread([this] { event_base_loop(_base, EVLOOP_NO_EXIT_ON_EMPTY); });
}

TestEventLoop::~TestEventLoop()
{
    // The exit is queued as an event, so it also takes effect if the thread has not entered the
    // loop yet. The join has to come before the free, since the thread uses the base until it
    // returns.
    event_base_loopexit(_base, nullptr);
    _thread.join();
    event_base_free(_base);
}

// Queues cb_Pause on the loop thread and returns once that callback reports that it is inside, so
// the caller knows no other callback is running. A stuck loop delays the caller by at most 20
// seconds.
void TestEventLoop::pause()
{
    std::unique_lock<std::mutex> guard(_pauseLock);
    // Set before the callback is queued; otherwise the callback could find the flag false and
    // leave straight away. The lock stays held until the wait below releases it.
    _paused = true;
    event_base_once(_base, -1, EV_TIMEOUT, cb_Pause, this, nullptr);
    _pauseChanged.wait_for(guard, std::chrono::seconds(20), [this] { return _inPause; });
}

// Wakes the callback and returns without waiting for it to leave, so the loop may start running
// again slightly later.
void TestEventLoop::resume()
{
    std::lock_guard<std::mutex> guard(_pauseLock);
    _paused = false;
    _pauseChanged.notify_all();
}

// Blocking here is what holds the loop: libevent runs a base's callbacks on the thread inside its
// loop, so no socket or timer event is served meanwhile.
void TestEventLoop::cb_Pause(int, short, void* ctx)
{
    TestEventLoop* self = static_cast<TestEventLoop*>(ctx);
    std::unique_lock<std::mutex> guard(self->_pauseLock);
    self->_inPause = true;
    self->_pauseChanged.notify_all();
    // The wait gives up the lock, which lets resume take it. A hold ends by itself after 60
    // seconds, so a test cannot rely on a longer pause.
    self->_pauseChanged.wait_for(guard, std::chrono::seconds(60), [self] { return !self->_paused; });
    self->_inPause = false;
}

void RecordingQuicSink::onQuicHandshakeDone(QuicSession&)
{
    std::lock_guard<std::mutex> guard(_lock);
    _handshakeDone = true;
    _changed.notify_all();
}

bool RecordingQuicSink::onQuicStreamBytes(QuicSession&, const uint8_t* bytes, size_t count)
{
    std::lock_guard<std::mutex> guard(_lock);
    _received.insert(_received.end(), bytes, bytes + count);
    _changed.notify_all();
    return true;
}

void RecordingQuicSink::onQuicSessionEnded(QuicSession&)
{
    std::lock_guard<std::mutex> guard(_lock);
    _ended = true;
    _changed.notify_all();
}

bool RecordingQuicSink::waitForHandshake(int timeoutMs)
{
    std::unique_lock<std::mutex> guard(_lock);
    return _changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [this] { return _handshakeDone; });
}

// Counts the bytes held now, not all that ever arrived: after takeReceived has emptied the buffer,
// a wait for 1 needs a new byte. The end of the session does not cut this wait short.
bool RecordingQuicSink::waitForBytes(size_t count, int timeoutMs)
{
    std::unique_lock<std::mutex> guard(_lock);
    return _changed.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                             [this, count] { return _received.size() >= count; });
}

bool RecordingQuicSink::waitForEnd(int timeoutMs)
{
    std::unique_lock<std::mutex> guard(_lock);
    return _changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), [this] { return _ended; });
}

std::vector<uint8_t> RecordingQuicSink::received()
{
    std::lock_guard<std::mutex> guard(_lock);
    return _received;
}

// Appends to what the caller already has. The end of the session also wakes it, but bytes that
// came before the end are still handed out first; false means a timeout, or an ended session with
// nothing left.
bool RecordingQuicSink::takeReceived(std::vector<uint8_t>& into, int timeoutMs)
{
    std::unique_lock<std::mutex> guard(_lock);
    if (!_changed.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                           [this] { return !_received.empty() || _ended; }))
        return false;
    if (_received.empty())
        return false;
    into.insert(into.end(), _received.begin(), _received.end());
    _received.clear();
    return true;
}

bool RecordingQuicSink::ended()
{
    std::lock_guard<std::mutex> guard(_lock);
    return _ended;
}

QuicTestClient::QuicTestClient(const std::string& certificatePem, const std::string& keyPem, const std::string& alpn)
{
    std::string error;
    if (!certificatePem.empty())
        _tls.setIdentity(certificatePem, keyPem, error);
    _tls.setClientAlpn(alpn);
}

QuicTestClient::~QuicTestClient()
{
    if (_session != nullptr)
        _session->shutdown();
}

// True means that the session was created, not that the handshake is done; waitForHandshake tells
// that. The methods send, close and session dereference _session, so they need a dial that
// succeeded.
bool QuicTestClient::dial(int port)
{
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string error;
    _session = QuicSession::dial(_tls, _loop.base(), reinterpret_cast<sockaddr*>(&address), sizeof(address),
                                 "localhost", 0, &_sink, error);
    if (_session == nullptr)
        return false;
    return true;
}

bool QuicTestClient::send(const std::vector<uint8_t>& bytes)
{
    return _session->queueFrame(bytes.data(), bytes.size(), false, 0);
}

void QuicTestClient::close()
{
    _session->close();
}

bool SilentQuicClients::dial(int port, int count, const char* sourceAddress)
{
    // The loop is held before the first session exists, so no answer from the server can be
    // processed. A later dial finds it held already.
    if (!_paused)
        _loop.pause();
    _paused = true;
    sockaddr_in server = {};
    server.sin_family = AF_INET;
    server.sin_port = htons(static_cast<uint16_t>(port));
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sockaddr_in target = server;
    // With a forged source the sessions dial a local capture socket instead of the server, and
    // forwardInitial resends each datagram from _forged. On failure both sockets stay in their
    // members for the destructor to close.
    if (sourceAddress != nullptr)
    {
        // One forging socket, made at the first such dial.
        if (_forged >= 0)
            return false;
        sockaddr_in forged = {};
        forged.sin_family = AF_INET;
        _forged = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (_forged < 0 || inet_pton(AF_INET, sourceAddress, &forged.sin_addr) != 1 ||
            ::bind(_forged, reinterpret_cast<sockaddr*>(&forged), sizeof(forged)) != 0)
            return false;
        // Port 0 lets the kernel pick a free port; getsockname then writes it into target, which
        // the sessions dial.
        target.sin_port = 0;
        socklen_t length = sizeof(target);
        _capture = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (_capture < 0 || ::bind(_capture, reinterpret_cast<sockaddr*>(&target), sizeof(target)) != 0 ||
            getsockname(_capture, reinterpret_cast<sockaddr*>(&target), &length) != 0)
            return false;
    }
    for (int i = 0; i < count; ++i)
    {
        std::string error;
        // The dial sends the Initial itself, on this thread.
        RefPtr<QuicSession> session = QuicSession::dial(_tls, _loop.base(), reinterpret_cast<sockaddr*>(&target),
                                                        sizeof(target), "localhost", 0, &_sink, error);
        if (session == nullptr)
            return false;
        _sessions.push_back(session);
        // Forwarding directly after each dial keeps the capture socket's datagrams in step with
        // the clients, one taken per client.
        if (sourceAddress != nullptr && !forwardInitial(server))
            return false;
    }
    return true;
}

bool SilentQuicClients::forwardInitial(const sockaddr_in& server)
{
    pollfd ready = {_capture, POLLIN, 0};
    if (::poll(&ready, 1, kQuicWaitMs) != 1)
        return false;
    // Larger than any UDP payload over IPv4, so recv cannot cut the datagram short.
    std::vector<uint8_t> datagram(65536);
    const ssize_t count = ::recv(_capture, datagram.data(), datagram.size(), 0);
    return count > 0 && ::sendto(_forged, datagram.data(), static_cast<size_t>(count), 0,
                                 reinterpret_cast<const sockaddr*>(&server), sizeof(server)) == count;
}

SilentQuicClients::~SilentQuicClients()
{
    // Shut down while the loop is held: nothing more is sent.
    for (RefPtr<QuicSession>& session : _sessions)
        session->shutdown();
    _sessions.clear();
    // The loop's own destructor joins its thread, which would otherwise stay in the pause callback
    // until its time limit ran out.
    if (_paused)
        _loop.resume();
    for (int socket : {_capture, _forged})
        if (socket >= 0)
            ::close(socket);
}

// The relay thread uses the sockets in _relays, so it is joined before they are closed. It sees
// the flag within about one 20 ms poll; it was not started if dial failed while making the relays.
RetryFollowingQuicClients::~RetryFollowingQuicClients()
{
    _stopping = true;
    if (_thread.joinable())
        _thread.join();
    for (RefPtr<QuicSession>& session : _sessions)
        session->shutdown();
    _sessions.clear();
    for (Relay& relay : _relays)
        ::close(relay.socket);
}

// Makes every relay first, then starts the relay thread, then dials one session through each
// relay. The thread lists the sockets once at its start, so _relays must be complete by then. Call
// it once per object: assigning over a running std::thread ends the process.
bool RetryFollowingQuicClients::dial(const char* sourceAddress, int port, int count)
{
    _server.sin_family = AF_INET;
    _server.sin_port = htons(static_cast<uint16_t>(port));
    _server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<sockaddr_in> relayAddresses;
    for (int i = 0; i < count; ++i)
    {
        Relay relay;
        relay.socket = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        socklen_t length = sizeof(address);
        if (relay.socket < 0 || inet_pton(AF_INET, sourceAddress, &address.sin_addr) != 1 ||
            ::bind(relay.socket, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            getsockname(relay.socket, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        {
            // This socket is not in _relays yet, so the destructor would not close it.
            if (relay.socket >= 0)
                ::close(relay.socket);
            return false;
        }
        _relays.push_back(relay);
        relayAddresses.push_back(address);
    }
    _thread = std::thread([this] { relay(); });
    for (const sockaddr_in& address : relayAddresses)
    {
        std::string error;
        RefPtr<QuicSession> session = QuicSession::dial(_tls, _loop.base(), reinterpret_cast<const sockaddr*>(&address),
                                                        sizeof(address), "localhost", 0, &_sink, error);
        if (session == nullptr)
            return false;
        _sessions.push_back(session);
    }
    return true;
}

// Passes client datagrams to the server from the relay's own socket, so the server sees
// sourceAddress as the peer, and sends back one Retry per client.
void RetryFollowingQuicClients::relay()
{
    // Bounded: the test ends it long before.
    constexpr int kStepMs = 20;
    // Gives 30000 steps, ten minutes if every poll runs its full 20 ms.
    constexpr int kMaxSteps = 600000 / kStepMs;
    std::vector<pollfd> polls;
    for (const Relay& relay : _relays)
        polls.push_back({relay.socket, POLLIN, 0});
    std::vector<uint8_t> datagram(65536);
    for (int step = 0; step < kMaxSteps && !_stopping; ++step)
    {
        if (::poll(polls.data(), polls.size(), kStepMs) <= 0)
            continue;
        for (size_t i = 0; i < polls.size(); ++i)
        {
            if ((polls[i].revents & POLLIN) == 0)
                continue;
            // The same index fits both vectors, because polls was filled in the order of _relays
            // and neither changes while the thread runs.
            Relay& relay = _relays[i];
            sockaddr_storage from = {};
            socklen_t fromLength = sizeof(from);
            const ssize_t count = ::recvfrom(relay.socket, datagram.data(), datagram.size(), 0,
                                             reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (count <= 0)
                continue;
            const sockaddr_in& source = reinterpret_cast<const sockaddr_in&>(from);
            // Both directions arrive on one socket, and the sender's address and port tell them
            // apart: what does not come from _server is taken as the client's.
            const bool fromServer =
                source.sin_port == _server.sin_port && source.sin_addr.s_addr == _server.sin_addr.s_addr;
            if (!fromServer)
            {
                // The client's first Initial after the Retry carries its token.
                if (relay.retried && !relay.answered)
                    ++_retriedInitials;
                // The first Initial leaves this false, the first datagram after the Retry is
                // counted and sets it, and later ones are not counted again.
                relay.answered = relay.retried;
                relay.client = source;
                ::sendto(relay.socket, datagram.data(), static_cast<size_t>(count), 0,
                         reinterpret_cast<const sockaddr*>(&_server), sizeof(_server));
                continue;
            }
            // Long header of type Retry (QUIC version 1): passed on; the
            // server's handshake packets are not.
            const bool isRetry = (datagram[0] & 0xf0) == 0xf0;
            // The mask keeps the long-header, fixed and two type bits: 0xf5 gives 0xf0, a Retry,
            // while an Initial such as 0xc3 gives 0xc0 and is dropped.
            if (isRetry && !relay.retried)
            {
                relay.retried = true;
                ::sendto(relay.socket, datagram.data(), static_cast<size_t>(count), 0,
                         reinterpret_cast<const sockaddr*>(&relay.client), sizeof(sockaddr_in));
            }
        }
    }
}
