#include "server/quic/QuicListener.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <event2/event.h>
#include <event2/util.h>
#include <gnutls/crypto.h>

#include "shared/ILogger.h"

namespace
{
const char* const kTag = "Corvane";
// Datagrams taken per read event before the loop is given back.
constexpr int kMaxDatagramsPerEvent = 64;
constexpr size_t kMaxDatagramBytes = 65536;

// The source a half-open handshake is counted against: an IPv4 address (also
// when mapped into IPv6), or the /64 prefix of an IPv6 address.
std::string sourceKey(const sockaddr* from)
{
    if (from->sa_family == AF_INET)
    {
        const in_addr& address = reinterpret_cast<const sockaddr_in*>(from)->sin_addr;
        return std::string(reinterpret_cast<const char*>(&address), sizeof(address));
    }
    if (from->sa_family != AF_INET6)
        return std::string();
    const in6_addr& address = reinterpret_cast<const sockaddr_in6*>(from)->sin6_addr;
    const char* bytes = reinterpret_cast<const char*>(address.s6_addr);
    if (IN6_IS_ADDR_V4MAPPED(&address))
        return std::string(bytes + 12, 4);
    return std::string(bytes, 8);
}
} // namespace

QuicListener::~QuicListener()
{
    stop();
}

bool QuicListener::start(event_base* base, const sockaddr* address, socklen_t addressLength, int ttl)
{
    _base = base;
    _closed = false;
    if (gnutls_rnd(GNUTLS_RND_KEY, _retrySecret, sizeof(_retrySecret)) != 0)
    {
        CV_LOGE(kTag, "QUIC Retry secret not made");
        return false;
    }
    _socket = ::socket(address->sa_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (_socket < 0)
    {
        CV_LOGE(kTag, "QUIC UDP socket() failed");
        return false;
    }
    // No SO_REUSEADDR: on a datagram socket it would let a second server
    // bind this port as well and take part of the clients.
    if (ttl <= 0)
        ttl = 64;
    if (address->sa_family == AF_INET6)
        setsockopt(_socket, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &ttl, sizeof(ttl));
    else
        setsockopt(_socket, IPPROTO_IP, IP_TTL, &ttl, sizeof(ttl));
    if (::bind(_socket, address, addressLength) != 0)
    {
        const int error = errno;
        int port = 0;
        if (address->sa_family == AF_INET6)
            port = ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port);
        else
            port = ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
        if (error == EADDRINUSE)
            CV_LOGE(kTag, "UDP port %d is in use - QUIC is off", port);
        else
            CV_LOGE(kTag, "QUIC bind() failed on UDP port %d errno=%d", port, error);
        stop();
        return false;
    }
    _localLength = sizeof(_local);
    getsockname(_socket, reinterpret_cast<sockaddr*>(&_local), &_localLength);
    if (_local.ss_family == AF_INET6)
        _port = ntohs(reinterpret_cast<sockaddr_in6*>(&_local)->sin6_port);
    else
        _port = ntohs(reinterpret_cast<sockaddr_in*>(&_local)->sin_port);
    _readEvent = event_new(base, _socket, EV_READ | EV_PERSIST, cb_OnRead, this);
    if (_readEvent == nullptr || event_add(_readEvent, nullptr) != 0)
    {
        CV_LOGE(kTag, "event_new() for QUIC listener failed");
        stop();
        return false;
    }
    return true;
}

void QuicListener::stop()
{
    _closed = true;
    // Outside the lock: event_free waits for a running callback, which may
    // be waiting for the lock.
    if (_readEvent != nullptr)
    {
        event_free(_readEvent);
        _readEvent = nullptr;
    }
    std::unordered_map<std::string, RefPtr<QuicSession>> sessions;
    {
        std::unique_lock<std::mutex> lock(_sessionsLock);
        sessions.swap(_byConnectionId);
        _halfOpen.clear();
        _halfOpenBySource.clear();
        // A session that finished took itself out of the tables and shut
        // itself down before its call to the owner, so the shutdowns below
        // would not wait for that call, and after it the session calls
        // nothing here. With the tables empty no new call starts.
        _ownerCallsEnded.wait(lock, [this]() { return _ownerCalls == 0; });
    }
    // Each far end is told, while the socket is still open: a QUIC peer or
    // client otherwise holds its link until its idle time-out runs out.
    for (auto& entry : sessions)
    {
        entry.second->close();
        entry.second->shutdown();
    }
    sessions.clear();
    // The accepted connections sent on this socket; they never close it.
    if (_socket >= 0)
    {
        ::close(_socket);
        _socket = -1;
    }
}

size_t QuicListener::sessionCount()
{
    std::lock_guard<std::mutex> guard(_sessionsLock);
    std::vector<QuicSession*> seen;
    for (auto& entry : _byConnectionId)
    {
        bool known = false;
        for (QuicSession* s : seen)
            known = known || s == entry.second.get();
        if (!known)
            seen.push_back(entry.second.get());
    }
    return seen.size();
}

size_t QuicListener::halfOpenCount()
{
    std::lock_guard<std::mutex> guard(_sessionsLock);
    return _halfOpen.size();
}

bool QuicListener::dropHalfOpenLocked(QuicSession* session)
{
    auto it = _halfOpen.find(session);
    if (it == _halfOpen.end())
        return false;
    auto source = _halfOpenBySource.find(it->second.source);
    if (source != _halfOpenBySource.end())
    {
        if (it->second.proven)
            --source->second.proven;
        if (--source->second.all == 0)
            _halfOpenBySource.erase(source);
    }
    _halfOpen.erase(it);
    return true;
}

void QuicListener::addSessionId(const std::string& cid, QuicSession* session)
{
    std::lock_guard<std::mutex> guard(_sessionsLock);
    if (!_closed)
        _byConnectionId[cid] = RefPtr<QuicSession>(session);
}

void QuicListener::removeSessionId(const std::string& cid)
{
    RefPtr<QuicSession> removed;
    std::lock_guard<std::mutex> guard(_sessionsLock);
    auto it = _byConnectionId.find(cid);
    if (it != _byConnectionId.end())
    {
        removed = std::move(it->second);
        _byConnectionId.erase(it);
    }
}

void QuicListener::endOwnerCall()
{
    // Told under the lock: once stop sees none left, it may delete this.
    std::lock_guard<std::mutex> guard(_sessionsLock);
    if (--_ownerCalls == 0)
        _ownerCallsEnded.notify_all();
}

void QuicListener::onSessionEstablished(QuicSession& session)
{
    {
        std::lock_guard<std::mutex> guard(_sessionsLock);
        if (!dropHalfOpenLocked(&session))
            return;
        ++_ownerCalls;
    }
    _owner.onQuicSessionEstablished(RefPtr<QuicSession>(&session));
    endOwnerCall();
}

void QuicListener::onSessionFinished(QuicSession& session)
{
    std::vector<RefPtr<QuicSession>> removed;
    {
        std::lock_guard<std::mutex> guard(_sessionsLock);
        dropHalfOpenLocked(&session);
        for (auto it = _byConnectionId.begin(); it != _byConnectionId.end();)
        {
            if (it->second.get() == &session)
            {
                removed.push_back(std::move(it->second));
                it = _byConnectionId.erase(it);
            }
            else
                ++it;
        }
        if (removed.empty())
            return;
        ++_ownerCalls;
    }
    // Its events go with it; the caller holds a reference until it returns.
    removed.front()->shutdown();
    _owner.onQuicSessionFinished(session);
    endOwnerCall();
}

void QuicListener::cb_OnRead(int, short, void* ctx)
{
    static_cast<QuicListener*>(ctx)->onReadable();
}

void QuicListener::onReadable()
{
    std::vector<uint8_t> datagram(kMaxDatagramBytes);
    for (int i = 0; i < kMaxDatagramsPerEvent && !_closed; ++i)
    {
        sockaddr_storage from = {};
        socklen_t fromLength = sizeof(from);
        const ssize_t count =
            ::recvfrom(_socket, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        if (count <= 0)
            break;
        onDatagram(datagram.data(), static_cast<size_t>(count), reinterpret_cast<sockaddr*>(&from), fromLength);
    }
}

void QuicListener::onDatagram(const uint8_t* bytes, size_t count, const sockaddr* from, socklen_t fromLength)
{
    ngtcp2_version_cid ids;
    if (ngtcp2_pkt_decode_version_cid(&ids, bytes, count, kQuicServerCidLength) != 0)
        return;
    RefPtr<QuicSession> session;
    {
        std::lock_guard<std::mutex> guard(_sessionsLock);
        auto it = _byConnectionId.find(std::string(reinterpret_cast<const char*>(ids.dcid), ids.dcidlen));
        if (it != _byConnectionId.end())
            session = it->second;
    }
    if (session == nullptr)
        onInitial(bytes, count, from, fromLength);
    else
        session->onDatagram(bytes, count, from, fromLength);
}

void QuicListener::onInitial(const uint8_t* bytes, size_t count, const sockaddr* from, socklen_t fromLength)
{
    ngtcp2_pkt_hd header;
    if (ngtcp2_accept(&header, bytes, count) != 0)
        return;
    const std::string source = sourceKey(from);
    size_t halfOpen = 0;
    SourceHalfOpen fromSource;
    {
        std::lock_guard<std::mutex> guard(_sessionsLock);
        halfOpen = _halfOpen.size();
        auto it = _halfOpenBySource.find(source);
        if (it != _halfOpenBySource.end())
            fromSource = it->second;
    }
    ngtcp2_cid retriedFrom;
    const bool retried = header.token.len > 0 && header.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY;
    // Dropped unanswered: an answer would cost as much as the Initial it
    // answers, and the client sends its Initial again. Only handshakes that
    // proved the address count against a source here: anyone can send
    // Initials under an address they never receive at, and those must not
    // keep out the client that is there.
    if (halfOpen >= _limits.maxHalfOpen || (retried && fromSource.proven >= _limits.maxHalfOpenPerSource))
        return;
    if (retried)
    {
        if (ngtcp2_crypto_verify_retry_token(&retriedFrom, header.token.base, header.token.len, _retrySecret,
                                             sizeof(_retrySecret), header.version, from, fromLength, &header.dcid,
                                             kQuicRetryTokenLifetimeMs * NGTCP2_MILLISECONDS, quicNow()) != 0)
        {
            sendInvalidToken(header, from, fromLength);
            return;
        }
    }
    else if (halfOpen >= _limits.retryFrom || fromSource.all >= _limits.maxHalfOpenPerSource)
    {
        // Nothing is kept for the client until it comes back with the token,
        // which proves that it receives at its address. A source at its cap
        // is asked too, not ignored: its cap may be held by Initials forged
        // under its address.
        sendRetry(header, from, fromLength);
        return;
    }
    RefPtr<QuicSession> session =
        QuicSession::accept(_tls, this, _base, _socket, reinterpret_cast<const sockaddr*>(&_local), _localLength, from,
                            fromLength, header, retried ? &retriedFrom : nullptr);
    if (session == nullptr)
        return;
    if (!_owner.onQuicSessionAccepted(session))
    {
        // Read first: the close can be sent only under the keys the
        // client's Initial packet brings. A closed client stops retrying.
        session->refuse(bytes, count, from, fromLength);
        onSessionFinished(*session);
        return;
    }
    {
        std::lock_guard<std::mutex> guard(_sessionsLock);
        _halfOpen.emplace(session.get(), HalfOpen{source, retried});
        SourceHalfOpen& fromSourceNow = _halfOpenBySource[source];
        ++fromSourceNow.all;
        if (retried)
            ++fromSourceNow.proven;
    }
    session->onDatagram(bytes, count, from, fromLength);
}

void QuicListener::sendRetry(const ngtcp2_pkt_hd& header, const sockaddr* from, socklen_t fromLength)
{
    ngtcp2_cid retryCid;
    retryCid.datalen = kQuicServerCidLength;
    if (gnutls_rnd(GNUTLS_RND_NONCE, retryCid.data, retryCid.datalen) != 0)
        return;
    uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
    const ngtcp2_ssize tokenLength =
        ngtcp2_crypto_generate_retry_token(token, _retrySecret, sizeof(_retrySecret), header.version, from, fromLength,
                                           &retryCid, &header.dcid, quicNow());
    if (tokenLength < 0)
        return;
    uint8_t packet[NGTCP2_MAX_UDP_PAYLOAD_SIZE];
    const ngtcp2_ssize length =
        ngtcp2_crypto_write_retry(packet, sizeof(packet), header.version, &header.scid, &retryCid, &header.dcid, token,
                                  static_cast<size_t>(tokenLength));
    if (length < 0)
        return;
    if (::sendto(_socket, packet, static_cast<size_t>(length), 0, from, fromLength) == length)
        ++_retriesSent;
}

void QuicListener::sendInvalidToken(const ngtcp2_pkt_hd& header, const sockaddr* from, socklen_t fromLength)
{
    // Stateless, under the Initial keys of the client's own packet.
    uint8_t packet[NGTCP2_MAX_UDP_PAYLOAD_SIZE];
    const ngtcp2_ssize length = ngtcp2_crypto_write_connection_close(
        packet, sizeof(packet), header.version, &header.scid, &header.dcid, NGTCP2_INVALID_TOKEN, nullptr, 0);
    if (length > 0)
        ::sendto(_socket, packet, static_cast<size_t>(length), 0, from, fromLength);
}
