/*
 * Runs one QUIC connection on ngtcp2 and GnuTLS, with one bidirectional stream carrying bytes
 * between a sink and the far end. accept builds a server session on a borrowed socket, dial a
 * client with its own. Datagrams enter through readDatagramLocked, where ngtcp2's callbacks fill
 * buffers and set flags; service then passes these to the sink, flushes packets, re-arms the timer
 * and reports to the host. queueFrame and resumeReceiving just change state under _lock and
 * activate the timer, so that the loop does the work. _lock guards the connection and _sinkLock
 * the sink, and service calls the sink without holding _lock.
 */
#include "server/quic/QuicSession.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <event2/event.h>
#include <event2/util.h>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "shared/ILogger.h"
#include "shared/UtilsNet.h"

namespace
{
const char* const kTag = "QuicCv";
// TLS 1.3 only; the middlebox compatibility mode has no place in QUIC.
const char* const kPriorities = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";
// Packets written per service before the loop is given back.
constexpr int kMaxPacketsPerFlush = 512;
// Chunks offered to ngtcp2 in one write; later chunks wait for the next write.
constexpr size_t kMaxVecs = 16;
// Size of the buffer for one outgoing packet. flushLocked lowers it to ngtcp2's own limit when
// that is smaller.
constexpr size_t kMaxDatagramBytes = 1500;
// Bounds one read callback. The read event is persistent, so datagrams left in the socket bring
// the callback back.
constexpr int kMaxDatagramsPerRead = 64;

// False when GnuTLS has no random bytes to give; accept, dial and cb_newConnectionId then give up
// rather than use a predictable id or token.
bool randomBytes(uint8_t* bytes, size_t count)
{
    return gnutls_rnd(GNUTLS_RND_RANDOM, bytes, count) == 0;
}

// Keeps the raw bytes, zeros included, since the length is passed along. Adding and removing an id
// both go through here, so their keys match.
std::string cidKey(const uint8_t* bytes, size_t count)
{
    return std::string(reinterpret_cast<const char*>(bytes), count);
}

// The window ceilings are the same constants fillParams uses as starting windows, so ngtcp2's
// automatic tuning cannot grow them. Together they bound what the far end may send before service
// returns credit.
void fillSettings(ngtcp2_settings& settings)
{
    ngtcp2_settings_default(&settings);
    // Must come from the same clock as every later time stamp given to ngtcp2.
    settings.initial_ts = quicNow();
    settings.max_stream_window = kQuicStreamWindowBytes;
    settings.max_window = kQuicConnectionWindowBytes;
    settings.handshake_timeout = kQuicHandshakeTimeoutMs * NGTCP2_MILLISECONDS;
}

// Leaves the number of bidirectional streams to the caller: accept allows the client one, dial
// allows the server none.
void fillParams(ngtcp2_transport_params& params)
{
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = kQuicStreamWindowBytes;
    params.initial_max_stream_data_bidi_remote = kQuicStreamWindowBytes;
    params.initial_max_data = kQuicConnectionWindowBytes;
    params.initial_max_streams_uni = 0;
    params.max_idle_timeout = kQuicIdleTimeoutMs * NGTCP2_MILLISECONDS;
}
} // namespace

// Monotonic time in nanoseconds, so a change of the wall clock cannot fire or stall QUIC's timers.
// For example, 5 s and 250 ns give 5000000250.
ngtcp2_tstamp quicNow()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<ngtcp2_tstamp>(ts.tv_sec) * NGTCP2_SECONDS + static_cast<ngtcp2_tstamp>(ts.tv_nsec);
}

QuicTlsSettings::QuicTlsSettings()
{
    gnutls_certificate_allocate_credentials(&_credentials);
}

QuicTlsSettings::~QuicTlsSettings()
{
    if (_credentials != nullptr)
        gnutls_certificate_free_credentials(_credentials);
}

// Loads the PEM chain and key from memory. The casts exist because a GnuTLS datum has no const
// form; the texts are input only. On failure error holds the reason.
bool QuicTlsSettings::setIdentity(const std::string& certificatePem, const std::string& keyPem, std::string& error)
{
    // The constructor cannot report a failed allocation, so it shows up here.
    if (_credentials == nullptr)
    {
        error = "no credentials";
        return false;
    }
    gnutls_datum_t certificate = {reinterpret_cast<unsigned char*>(const_cast<char*>(certificatePem.data())),
                                  static_cast<unsigned>(certificatePem.size())};
    gnutls_datum_t key = {reinterpret_cast<unsigned char*>(const_cast<char*>(keyPem.data())),
                          static_cast<unsigned>(keyPem.size())};
    const int rv =
        gnutls_certificate_set_x509_key_mem2(_credentials, &certificate, &key, GNUTLS_X509_FMT_PEM, nullptr, 0);
    if (rv < 0)
    {
        error = gnutls_strerror(rv);
        return false;
    }
    return true;
}

QuicSession::QuicSession(const QuicTlsSettings& tls, IQuicSessionHost* host, event_base* base, int socket,
                         bool ownsSocket)
    : _tls(tls), _host(host), _base(base), _socket(socket), _ownsSocket(ownsSocket)
{
    // The ngtcp2 crypto helpers get from the TLS session to the connection through this reference.
    // The getter reads _conn at each call, so it can be set before _conn exists.
    _connRef.get_conn = cb_getConn;
    _connRef.user_data = this;
}

QuicSession::~QuicSession()
{
    // Comes first: it ends the events, whose callbacks use the connection and the TLS session
    // freed below. It also tidies up after an accept or dial that failed half way.
    shutdown();
    if (_conn != nullptr)
        ngtcp2_conn_del(_conn);
    if (_tlsSession != nullptr)
        gnutls_deinit(_tlsSession);
}

// Lists what ngtcp2 calls back. The cb_ handlers run inside ngtcp2 calls made with _lock held, so
// they change the session's state directly and must not take _lock themselves.
void QuicSession::fillCallbacks(ngtcp2_callbacks& callbacks, bool server)
{
    callbacks = {};
    if (server)
        callbacks.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    else
    {
        callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
        // A client may be told to retry with a token; the helper derives new Initial keys for the
        // server's new id.
        callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
    callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
    callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
    callbacks.update_key = ngtcp2_crypto_update_key_cb;
    callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    callbacks.handshake_completed = cb_handshakeCompleted;
    callbacks.recv_stream_data = cb_recvStreamData;
    callbacks.acked_stream_data_offset = cb_ackedStreamDataOffset;
    callbacks.stream_open = cb_streamOpen;
    callbacks.stream_close = cb_streamClose;
    callbacks.rand = cb_rand;
    callbacks.get_new_connection_id = cb_newConnectionId;
    callbacks.remove_connection_id = cb_removeConnectionId;
}

// Makes a server session from the parsed header of a client's Initial. The packet itself is not
// read here: it still has to go to onDatagram, or to refuse. Null on failure, with nothing
// registered at the host.
RefPtr<QuicSession> QuicSession::accept(const QuicTlsSettings& tls, IQuicSessionHost* host, event_base* base,
                                        int socket, const sockaddr* local, socklen_t localLength,
                                        const sockaddr* remote, socklen_t remoteLength, const ngtcp2_pkt_hd& hd,
                                        const ngtcp2_cid* retriedFrom)
{
    RefPtr<QuicSession> session(new QuicSession(tls, host, base, socket, false));
    QuicSession& self = *session;
    std::memcpy(&self._local, local, localLength);
    self._localLength = localLength;
    std::memcpy(&self._remote, remote, remoteLength);
    self._remoteLength = remoteLength;

    ngtcp2_cid scid;
    scid.datalen = kQuicServerCidLength;
    if (!randomBytes(scid.data, scid.datalen))
        return nullptr;

    ngtcp2_callbacks callbacks;
    fillCallbacks(callbacks, true);
    ngtcp2_settings settings;
    fillSettings(settings);
    ngtcp2_transport_params params;
    fillParams(params);
    // The client opens the one stream that carries frames.
    params.initial_max_streams_bidi = 1;
    // Example: a client first writes to id A and is told by a Retry to use id R, so this Initial
    // is addressed to R. Then retriedFrom is A, which becomes original_dcid, and R becomes
    // retry_scid. Without a Retry, hd.dcid is the original id itself.
    params.original_dcid = hd.dcid;
    if (retriedFrom != nullptr)
    {
        // The client checks both against the Retry it followed.
        params.original_dcid = *retriedFrom;
        params.retry_scid = hd.dcid;
        params.retry_scid_present = 1;
    }
    // This token belongs to the first id, scid; ids issued later get theirs in cb_newConnectionId.
    params.stateless_reset_token_present = 1;
    if (!randomBytes(params.stateless_reset_token, sizeof(params.stateless_reset_token)))
        return nullptr;

    ngtcp2_path path = {{reinterpret_cast<sockaddr*>(&self._local), self._localLength},
                        {reinterpret_cast<sockaddr*>(&self._remote), self._remoteLength},
                        nullptr};
    // Declared after session, so an early return unlocks before the reference is dropped; the
    // destructor's shutdown takes this same lock.
    std::lock_guard<std::mutex> guard(self._lock);
    // The ids swap roles: hd.scid, chosen by the client, is where packets to it are addressed, and
    // scid is what the client addresses once it has seen a reply.
    if (ngtcp2_conn_server_new(&self._conn, &hd.scid, &scid, &path, hd.version, &callbacks, &settings, &params, nullptr,
                               &self) != 0)
    {
        CV_LOGE(kTag, "{%p} ngtcp2_conn_server_new() failed", &self);
        return nullptr;
    }
    ngtcp2_conn_set_keep_alive_timeout(self._conn, kQuicKeepAliveMs * NGTCP2_MILLISECONDS);
    // Needs _conn, which setUpTls ties to the TLS session.
    if (!self.setUpTls(true, std::string()) || !self.createEvents())
        return nullptr;
    // Both ids lead here, because the client goes on using the id of its Initial until it learns
    // scid.
    self._cids.push_back(cidKey(scid.data, scid.datalen));
    self._cids.push_back(cidKey(hd.dcid.data, hd.dcid.datalen));
    if (host != nullptr)
    {
        // Done last, so a failed accept leaves no entry behind. The host is called with _lock
        // held, so it must not wait for _lock while holding its own lock.
        host->addSessionId(self._cids[0], &self);
        host->addSessionId(self._cids[1], &self);
    }
    return session;
}

// Opens a connected UDP socket and sends the first handshake packets before returning; the
// handshake itself finishes later on the loop. Null on failure, with the reason in error.
RefPtr<QuicSession> QuicSession::dial(const QuicTlsSettings& tls, event_base* base, const sockaddr* remote,
                                      socklen_t remoteLength, const std::string& serverName, int ttl,
                                      IQuicSessionSink* sink, std::string& error)
{
    // Non-blocking, because cb_OnRead reads until the socket has nothing more.
    const int fd = ::socket(remote->sa_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
    {
        error = "QUIC UDP socket failed";
        return nullptr;
    }
    // Zero or less keeps the system's default. IPv6 has the same limit under the name of hop
    // limit, with its own option.
    if (ttl > 0)
    {
        if (remote->sa_family == AF_INET6)
            setsockopt(fd, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &ttl, sizeof(ttl));
        else
            setsockopt(fd, IPPROTO_IP, IP_TTL, &ttl, sizeof(ttl));
    }
    // Sends nothing for UDP. It fixes the far end, picks the local address read below and lets the
    // kernel report an unreachable port on this socket.
    if (::connect(fd, remote, remoteLength) != 0)
    {
        error = "QUIC UDP connect failed";
        ::close(fd);
        return nullptr;
    }
    // From here on the session owns fd, so the early returns below close it through the
    // destructor.
    RefPtr<QuicSession> session(new QuicSession(tls, nullptr, base, fd, true));
    QuicSession& self = *session;
    self._server = false;
    // Before the first packet: the loop may finish the handshake at once.
    self._sink = sink;
    std::memcpy(&self._remote, remote, remoteLength);
    self._remoteLength = remoteLength;
    self._localLength = sizeof(self._local);
    // Asked after connect, when the kernel has chosen the local address that ngtcp2 needs for its
    // path.
    getsockname(fd, reinterpret_cast<sockaddr*>(&self._local), &self._localLength);

    ngtcp2_cid dcid;
    ngtcp2_cid scid;
    // A client has to address its first packets to something before it knows the server's id, so
    // it makes up a random one.
    dcid.datalen = kQuicServerCidLength;
    scid.datalen = kQuicServerCidLength;
    if (!randomBytes(dcid.data, dcid.datalen) || !randomBytes(scid.data, scid.datalen))
    {
        error = "no random bytes";
        return nullptr;
    }
    ngtcp2_callbacks callbacks;
    fillCallbacks(callbacks, false);
    ngtcp2_settings settings;
    fillSettings(settings);
    ngtcp2_transport_params params;
    fillParams(params);
    // The server may open no stream: cb_handshakeCompleted opens the one in use from this side.
    params.initial_max_streams_bidi = 0;

    ngtcp2_path path = {{reinterpret_cast<sockaddr*>(&self._local), self._localLength},
                        {reinterpret_cast<sockaddr*>(&self._remote), self._remoteLength},
                        nullptr};
    {
        // Held until the first packets are out. The read event may fire on the loop as soon as it
        // is added, and its callback then waits here for a fully set-up session.
        std::lock_guard<std::mutex> guard(self._lock);
        if (ngtcp2_conn_client_new(&self._conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks, &settings,
                                   &params, nullptr, &self) != 0)
        {
            error = "ngtcp2_conn_client_new() failed";
            return nullptr;
        }
        ngtcp2_conn_set_keep_alive_timeout(self._conn, kQuicKeepAliveMs * NGTCP2_MILLISECONDS);
        if (!self.setUpTls(false, serverName) || !self.createEvents())
        {
            error = "QUIC TLS set-up failed";
            return nullptr;
        }
        self._readEvent = event_new(base, fd, EV_READ | EV_PERSIST, cb_OnRead, &self);
        if (self._readEvent == nullptr || event_add(self._readEvent, nullptr) != 0)
        {
            error = "event_new failed for QUIC";
            return nullptr;
        }
        // Sends the first Initial; the timer armed next repeats it if it gets lost.
        self.flushLocked();
        self.rearmLocked();
    }
    return session;
}

// Creates the TLS session and ties it to _conn, which must exist already. A session left half
// configured by a failure is freed by the destructor.
bool QuicSession::setUpTls(bool server, const std::string& serverName)
{
    // QUIC does without TLS's EndOfEarlyData message, so GnuTLS must neither send nor expect it.
    const unsigned flags = (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA;
    if (gnutls_init(&_tlsSession, flags) != 0)
    {
        // Keeps the destructor from freeing a session that was never set up.
        _tlsSession = nullptr;
        CV_LOGE(kTag, "{%p} gnutls_init() failed", this);
        return false;
    }
    if (gnutls_priority_set_direct(_tlsSession, kPriorities, nullptr) != 0 ||
        gnutls_credentials_set(_tlsSession, GNUTLS_CRD_CERTIFICATE, _tls.credentials()) != 0)
    {
        CV_LOGE(kTag, "{%p} GnuTLS session set-up failed", this);
        return false;
    }
    const int configured = server ? ngtcp2_crypto_gnutls_configure_server_session(_tlsSession)
                                  : ngtcp2_crypto_gnutls_configure_client_session(_tlsSession);
    if (configured != 0)
    {
        CV_LOGE(kTag, "{%p} ngtcp2 crypto set-up failed", this);
        return false;
    }
    // One pointer serves two readers: ngtcp2's helpers find the connection through it, and
    // cb_verifyCertificate finds this session.
    gnutls_session_set_ptr(_tlsSession, &_connRef);
    gnutls_session_set_verify_function(_tlsSession, cb_verifyCertificate);
    const std::string alpn = server ? std::string(kQuicAlpn) : _tls.clientAlpn();
    gnutls_datum_t protocol = {reinterpret_cast<unsigned char*>(const_cast<char*>(alpn.data())),
                               static_cast<unsigned>(alpn.size())};
    // The server fails the handshake when the client offers no matching protocol. The client has
    // no such flag and relies on the comparison in cb_handshakeCompleted.
    if (gnutls_alpn_set_protocols(_tlsSession, &protocol, 1, server ? GNUTLS_ALPN_MANDATORY : 0) != 0)
    {
        CV_LOGE(kTag, "{%p} gnutls_alpn_set_protocols() failed", this);
        return false;
    }
    if (server && _tls.requireFarEndCertificate())
        gnutls_certificate_server_set_request(_tlsSession, GNUTLS_CERT_REQUIRE);
    if (!server && !serverName.empty())
        gnutls_server_name_set(_tlsSession, GNUTLS_NAME_DNS, serverName.data(), serverName.size());
    ngtcp2_conn_set_tls_native_handle(_conn, _tlsSession);
    return true;
}

// A timer with no descriptor. It serves both ngtcp2's deadlines and, through event_active,
// wake-ups from other threads. It is not persistent, so rearmLocked adds it again after each turn.
bool QuicSession::createEvents()
{
    _timer = event_new(_base, -1, 0, cb_OnTimer, this);
    if (_timer == nullptr)
    {
        CV_LOGE(kTag, "{%p} event_new failed for QUIC", this);
        return false;
    }
    return true;
}

// Replaces or, with null, detaches the sink. Calls to a sink are made under _sinkLock, so once
// this returns none is still running on the old one. For the same reason it must not be called
// from within a sink's callback.
void QuicSession::setSink(IQuicSessionSink* sink)
{
    {
        std::lock_guard<std::mutex> guard(_sinkLock);
        _sink = sink;
        // The loop sets _finished before it looks for a sink to tell, under
        // this lock: either it finds this one, or the end is seen here.
        if (sink != nullptr && _finished && !_endTold)
        {
            _endTold = true;
            sink->onQuicSessionEnded(*this);
        }
    }
    std::lock_guard<std::mutex> guard(_lock);
    // Bytes and a finished handshake wait while there is no sink; this wakes the loop to deliver
    // them.
    if (sink != nullptr && _timer != nullptr && !_shutDown)
        event_active(_timer, EV_TIMEOUT, 1);
}

// Takes a reference under the lock, so the sink outlives the call that follows even if it is
// detached meanwhile. Null without a sink.
RefPtr<IQuicSessionSink> QuicSession::currentSink()
{
    std::lock_guard<std::mutex> guard(_sinkLock);
    return RefPtr<IQuicSessionSink>(_sink);
}

// Copies a frame onto the end of the stream; false means it was not queued. Positions are stream
// offsets: _txBase is the oldest byte kept, _txSent the next to give to ngtcp2, _txEnd the end.
// Frames queued before the handshake wait for the stream to exist.
bool QuicSession::queueFrame(const uint8_t* bytes, size_t count, bool droppable, size_t limitBytes)
{
    {
        std::lock_guard<std::mutex> guard(_lock);
        if (_shutDown || _closing || _finished)
            return false;
        // Counts sent but unacknowledged bytes too, and not the new frame. With _txBase 1000 and a
        // limit of 4000, a droppable frame is refused at _txEnd 5000 but accepted at 4999,
        // whatever its size.
        if (droppable && _txEnd - _txBase >= limitBytes)
            return false;
        // Each frame has its own buffer, which must stay in place until acknowledged: ngtcp2 keeps
        // pointers into it for sending again.
        _txChunks.emplace_back(bytes, bytes + count);
        _txEnd += count;
        // Woken on its loop: ngtcp2 is driven on one thread only.
        if (_timer != nullptr)
            event_active(_timer, EV_TIMEOUT, 1);
    }
    return true;
}

void QuicSession::resumeReceiving()
{
    std::lock_guard<std::mutex> guard(_lock);
    if (_shutDown || _timer == nullptr)
        return;
    // Only noted here; service calls the sink's onQuicReceiveResumed on the loop and then returns
    // the credit it owed.
    _resumeWanted = true;
    event_active(_timer, EV_TIMEOUT, 1);
}

// Bytes queued and not yet released by an acknowledgement, so data already sent can still count.
size_t QuicSession::pendingBytes()
{
    std::lock_guard<std::mutex> guard(_lock);
    return static_cast<size_t>(_txEnd - _txBase);
}

// Writes the close packet at once, on the calling thread, with application code 0. Frames still
// queued are not sent, since flushLocked stops once _closing is set.
void QuicSession::close()
{
    std::lock_guard<std::mutex> guard(_lock);
    if (_shutDown || _closing || _conn == nullptr)
        return;
    _pendingCloseCode = 0;
    ngtcp2_connection_close_error error;
    ngtcp2_connection_close_error_set_application_error(&error, 0, nullptr, 0);
    closeLocked(error);
    // Lets service report the end on the loop.
    if (_timer != nullptr)
        event_active(_timer, EV_TIMEOUT, 1);
}

// Stops the session without sending a close or reporting an end. A second call returns at once.
void QuicSession::shutdown()
{
    event* timer = nullptr;
    event* readEvent = nullptr;
    {
        std::lock_guard<std::mutex> guard(_lock);
        if (_shutDown)
            return;
        // Set before the events are freed, so a callback still running gives up at its next check.
        _shutDown = true;
        _finished = true;
        timer = _timer;
        readEvent = _readEvent;
    }
    // Outside the lock: event_free waits for a running callback, and the
    // callbacks take the lock.
    if (readEvent != nullptr)
        event_free(readEvent);
    if (timer != nullptr)
        event_free(timer);
    {
        // Until here the pointers are stale, but code that uses them under the lock first stops at
        // _shutDown or _finished.
        std::lock_guard<std::mutex> guard(_lock);
        _timer = nullptr;
        _readEvent = nullptr;
    }
    setSink(nullptr);
    // Comes after the events that watch the descriptor are gone. A borrowed socket stays open for
    // the other sessions sharing it.
    if (_ownsSocket && _socket >= 0)
        ::close(_socket);
}

std::vector<std::vector<uint8_t>> QuicSession::farEndCertificates()
{
    std::lock_guard<std::mutex> guard(_lock);
    return _farEndCertificates;
}

std::string QuicSession::remoteAddressText() const
{
    return Utils::sockAddrToText(reinterpret_cast<const sockaddr*>(&_remote));
}

void QuicSession::onDatagram(const uint8_t* bytes, size_t count, const sockaddr* remote, socklen_t remoteLength)
{
    // The reports in service may make others drop their references; this one keeps the object
    // alive to the end.
    RefPtr<QuicSession> keep(this);
    {
        std::lock_guard<std::mutex> guard(_lock);
        readDatagramLocked(bytes, count, remote, remoteLength);
    }
    service(false);
}

// Turns a new client away. The datagram is read first because the keys that encrypt the close come
// from the client's Initial. service is not run, so neither sink nor host hears of it.
void QuicSession::refuse(const uint8_t* bytes, size_t count, const sockaddr* remote, socklen_t remoteLength)
{
    std::lock_guard<std::mutex> guard(_lock);
    readDatagramLocked(bytes, count, remote, remoteLength);
    closeWithTransportErrorLocked(NGTCP2_CONNECTION_REFUSED);
}

// Feeds one datagram to ngtcp2, whose callbacks run before the call returns, then turns the result
// into an open, finished or closing session. Anything arriving after the end is ignored.
void QuicSession::readDatagramLocked(const uint8_t* bytes, size_t count, const sockaddr* remote, socklen_t remoteLength)
{
    if (_shutDown || _conn == nullptr || _finished)
        return;
    sockaddr_storage from = {};
    std::memcpy(&from, remote, std::min<size_t>(remoteLength, sizeof(from)));
    ngtcp2_path path = {{reinterpret_cast<sockaddr*>(&_local), _localLength},
                        {reinterpret_cast<sockaddr*>(&from), remoteLength},
                        nullptr};
    ngtcp2_pkt_info info = {};
    const int rv = ngtcp2_conn_read_pkt(_conn, &path, &info, bytes, count, quicNow());
    if (rv == 0)
    {
        // cb_streamClose just sets this flag: ngtcp2 must not be asked to write from inside its
        // own callback, so the close is written here.
        if (_streamEnded)
        {
            ngtcp2_connection_close_error error;
            ngtcp2_connection_close_error_set_application_error(&error, 0, nullptr, 0);
            closeLocked(error);
        }
        return;
    }
    // The far end closed, or ngtcp2 wants the connection dropped silently; neither gets an answer.
    if (rv == NGTCP2_ERR_DRAINING || rv == NGTCP2_ERR_DROP_CONN)
    {
        noteFarEndCloseLocked();
        _finished = true;
        return;
    }
    // A callback chose a precise code before failing. Checked first, since rv would give just a
    // general failure.
    if (_pendingCloseCode != 0)
    {
        closeWithTransportErrorLocked(_pendingCloseCode);
        return;
    }
    ngtcp2_connection_close_error error;
    // QUIC carries a TLS alert as 0x100 plus its number: alert 42 is sent as 0x12a.
    if (rv == NGTCP2_ERR_CRYPTO)
        ngtcp2_connection_close_error_set_transport_error_tls_alert(&error, ngtcp2_conn_get_tls_alert(_conn), nullptr,
                                                                    0);
    else
        ngtcp2_connection_close_error_set_transport_error_liberr(&error, rv, nullptr, 0);
    CV_LOGD(kTag, "{%p} QUIC handshake err=%d", this, rv);
    closeLocked(error);
}

void QuicSession::noteFarEndCloseLocked()
{
    ngtcp2_connection_close_error error;
    ngtcp2_conn_get_connection_close_error(_conn, &error);
    _farEndCloseCode = error.error_code;
}

void QuicSession::closeWithTransportErrorLocked(uint64_t code)
{
    ngtcp2_connection_close_error error;
    ngtcp2_connection_close_error_set_transport_error(&error, code, nullptr, 0);
    closeLocked(error);
}

// Ends the session and tries to tell the far end. The first close wins: later calls leave its code
// in place.
void QuicSession::closeLocked(const ngtcp2_connection_close_error& error)
{
    if (_closing || _conn == nullptr)
        return;
    // Set before sending: if the send finds the port unreachable, farEndUnreachableLocked sees
    // _finished and does nothing more.
    _closing = true;
    _finished = true;
    _sentCloseCode = error.error_code;
    if (ngtcp2_conn_is_in_closing_period(_conn) || ngtcp2_conn_is_in_draining_period(_conn))
        return;
    uint8_t packet[kMaxDatagramBytes];
    ngtcp2_path_storage storage;
    ngtcp2_path_storage_zero(&storage);
    ngtcp2_pkt_info info = {};
    const ngtcp2_ssize written =
        ngtcp2_conn_write_connection_close(_conn, &storage.path, &info, packet, sizeof(packet), &error, quicNow());
    // With nothing written the session still ends; the far end then notices by its own time-out.
    if (written > 0)
        sendPacketLocked(packet, static_cast<size_t>(written));
}

void QuicSession::sendPacketLocked(const uint8_t* bytes, size_t count)
{
    ssize_t sent;
    // A connected socket knows its destination, while the shared one needs the address with each
    // packet.
    if (_ownsSocket)
        sent = ::send(_socket, bytes, count, 0);
    else
        sent = ::sendto(_socket, bytes, count, 0, reinterpret_cast<const sockaddr*>(&_remote), _remoteLength);
    // A full socket buffer loses the packet; QUIC's loss recovery sends its
    // content again.
    if (sent < 0 && errno == ECONNREFUSED)
        farEndUnreachableLocked();
}

void QuicSession::farEndUnreachableLocked()
{
    // Only a dialled session's socket is connected, and so told of the ICMP
    // "port unreachable" its packets met: nothing listens on the far end's
    // port any more, and a process that died (or was killed) there sent no
    // close. Its state went with it, so the session ends now rather than at
    // the idle time-out, with no close of its own (nobody would read it).
    if (!_ownsSocket || _finished || _conn == nullptr)
        return;
    CV_LOGD(kTag, "{%p} QUIC far end unreachable: nothing listens on its port - the session ends", this);
    // Also set so that a later closeLocked returns before writing a packet.
    _closing = true;
    _finished = true;
    // The loop's next turn reports the end, wherever this was found.
    if (_timer != nullptr)
        event_active(_timer, EV_TIMEOUT, 1);
}

// Writes what ngtcp2 has to send, such as acknowledgements, handshake data and repeats, along with
// new stream bytes from _txChunks. It stops when ngtcp2 has no more to send for now, at an error
// or at the round limit.
void QuicSession::flushLocked()
{
    if (_shutDown || _conn == nullptr || _closing || _finished)
        return;
    // Outside the loop on purpose: after NGTCP2_ERR_WRITE_MORE the packet is unfinished, and the
    // next round must go on filling the same buffer.
    uint8_t packet[kMaxDatagramBytes];
    const size_t packetLimit = std::min(sizeof(packet), ngtcp2_conn_get_max_tx_udp_payload_size(_conn));
    const ngtcp2_tstamp now = quicNow();
    bool streamBlocked = false;
    int packets = 0;
    // Rounds that complete no packet count towards the limit as well, which bounds the loop in
    // each case.
    for (; packets < kMaxPacketsPerFlush; ++packets)
    {
        ngtcp2_vec vecs[kMaxVecs];
        size_t vecCount = 0;
        // With -1 ngtcp2 writes packets without new stream data.
        int64_t streamId = -1;
        if (_streamId >= 0 && !streamBlocked && _txSent < _txEnd)
        {
            // Finds the first unsent byte by walking the chunks. With _txBase 1000, chunks of 300
            // and 500 bytes and _txSent 1100, the first chunk gives 200 bytes after a skip of 100,
            // and the second all 500.
            uint64_t chunkStart = _txBase;
            for (const std::vector<uint8_t>& chunk : _txChunks)
            {
                const uint64_t chunkEnd = chunkStart + chunk.size();
                if (chunkEnd > _txSent)
                {
                    const size_t skip = static_cast<size_t>(_txSent > chunkStart ? _txSent - chunkStart : 0);
                    vecs[vecCount].base = const_cast<uint8_t*>(chunk.data()) + skip;
                    vecs[vecCount].len = chunk.size() - skip;
                    if (++vecCount == kMaxVecs)
                        break;
                }
                chunkStart = chunkEnd;
            }
            streamId = _streamId;
        }
        ngtcp2_path_storage storage;
        ngtcp2_path_storage_zero(&storage);
        ngtcp2_pkt_info info = {};
        ngtcp2_ssize consumed = -1;
        const ngtcp2_ssize written =
            ngtcp2_conn_writev_stream(_conn, &storage.path, &info, packet, packetLimit, &consumed,
                                      NGTCP2_WRITE_STREAM_FLAG_MORE, streamId, vecs, vecCount, now);
        if (written < 0)
        {
            if (written == NGTCP2_ERR_STREAM_DATA_BLOCKED || written == NGTCP2_ERR_STREAM_SHUT_WR)
            {
                // Flow control or a shut stream stops the data, not the rest: the following rounds
                // still send acknowledgements and window updates.
                streamBlocked = true;
                continue;
            }
            if (written == NGTCP2_ERR_WRITE_MORE)
            {
                // These bytes are already in the unfinished packet, so offering them again would
                // send them twice.
                if (consumed > 0)
                    _txSent += static_cast<uint64_t>(consumed);
                continue;
            }
            ngtcp2_connection_close_error error;
            ngtcp2_connection_close_error_set_transport_error_liberr(&error, static_cast<int>(written), nullptr, 0);
            closeLocked(error);
            return;
        }
        if (consumed > 0)
            _txSent += static_cast<uint64_t>(consumed);
        // Nothing to send, or congestion control and pacing allow no more now; the timer or the
        // next datagram brings the loop back.
        if (written == 0)
            break;
        sendPacketLocked(packet, static_cast<size_t>(written));
        // The send may have found the far end gone.
        if (_finished)
            return;
    }
    // Tells ngtcp2's pacing when this burst went out; one time stamp covers the whole burst.
    ngtcp2_conn_update_pkt_tx_time(_conn, now);
    // More to send than one turn allows: come back after the loop's other
    // work.
    if (packets == kMaxPacketsPerFlush && _timer != nullptr)
        event_active(_timer, EV_TIMEOUT, 1);
}

// Sets the timer to ngtcp2's next deadline, replacing the previous one. It has to follow reading
// and writing, since both move the deadline.
void QuicSession::rearmLocked()
{
    if (_shutDown || _timer == nullptr || _conn == nullptr || _finished)
        return;
    const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(_conn);
    if (expiry == UINT64_MAX)
        return;
    const ngtcp2_tstamp now = quicNow();
    // An overdue deadline gives zero, where the unsigned difference would wrap to a huge wait.
    const ngtcp2_tstamp wait = expiry > now ? expiry - now : 0;
    // A wait of 1500000700 ns becomes 1 s and 500000 us. The lost 700 ns can fire the timer early;
    // service then finds the deadline still ahead and arms it again.
    timeval timeout = {static_cast<time_t>(wait / NGTCP2_SECONDS),
                       static_cast<suseconds_t>((wait % NGTCP2_SECONDS) / 1000)};
    event_add(_timer, &timeout);
}

// One turn on the loop. Each round takes the waiting input under _lock, gives it to the sink under
// _sinkLock, then settles credit under _lock again. A round with nothing to hand over flushes,
// re-arms and ends the loop; the reports to the host come last, with no lock held.
void QuicSession::service(bool timerFired)
{
    RefPtr<QuicSession> keep(this);
    for (int round = 0; round < 64; ++round)
    {
        RefPtr<IQuicSessionSink> sink = currentSink();
        std::vector<uint8_t> received;
        bool reportHandshake = false;
        bool resume = false;
        {
            std::lock_guard<std::mutex> guard(_lock);
            if (_shutDown)
                return;
            if (timerFired && round == 0 && _conn != nullptr && !_finished)
            {
                const ngtcp2_tstamp now = quicNow();
                // A wake-up through event_active arrives here as a timer too, so the deadline is
                // compared before it is handled.
                if (ngtcp2_conn_get_expiry(_conn) <= now)
                {
                    const int rv = ngtcp2_conn_handle_expiry(_conn, now);
                    // An idle connection ends silently, without a close packet.
                    if (rv == NGTCP2_ERR_IDLE_CLOSE)
                        _finished = true;
                    else if (rv != 0)
                    {
                        ngtcp2_connection_close_error error;
                        ngtcp2_connection_close_error_set_transport_error_liberr(&error, rv, nullptr, 0);
                        closeLocked(error);
                    }
                }
            }
            // Without a sink all of this stays put until setSink wakes the loop. No credit is
            // returned meanwhile, so the receive windows bound _received.
            if (sink != nullptr)
            {
                received.swap(_received);
                if (_handshakeDone && !_handshakeReported)
                    reportHandshake = _handshakeReported = true;
                resume = _resumeWanted;
                _resumeWanted = false;
            }
            if (received.empty() && !reportHandshake && !resume)
            {
                flushLocked();
                rearmLocked();
                break;
            }
        }
        bool keepOpen = true;
        bool held = false;
        {
            std::lock_guard<std::mutex> guard(_sinkLock);
            // A sink detached meanwhile no longer wants anything.
            if (_sink == sink.get())
            {
                // The order matters: the sink learns of the handshake before any bytes, and gets
                // to resume held input before newer bytes arrive.
                if (reportHandshake)
                    sink->onQuicHandshakeDone(*this);
                if (resume)
                    keepOpen = sink->onQuicReceiveResumed(*this);
                if (keepOpen && !received.empty())
                    keepOpen = sink->onQuicStreamBytes(*this, received.data(), received.size());
                // Asked after the bytes are delivered, since taking them may be what makes the
                // sink hold back.
                held = keepOpen && sink->isQuicReceiveHeld();
            }
        }
        // Released outside _sinkLock: the last reference may stop the sink,
        // which detaches itself.
        sink = nullptr;
        std::lock_guard<std::mutex> guard(_lock);
        // shutdown may have run while no lock was held.
        if (_shutDown || _conn == nullptr)
            return;
        if (!keepOpen)
        {
            ngtcp2_connection_close_error error;
            ngtcp2_connection_close_error_set_application_error(&error, 0, nullptr, 0);
            closeLocked(error);
        }
        else if (!_finished)
        {
            // Credit goes back only for consumed bytes: a slow parser, or a
            // sink holding back, slows the far end instead of growing this
            // buffer or the sink's.
            _creditOwed += received.size();
            // Example: 3000 bytes arrive and the sink holds, so 3000 stay owed. On resuming, a
            // round runs even without new bytes, adds 0 and returns the 3000 to both the stream's
            // and the connection's window.
            if (!held && _creditOwed > 0)
            {
                ngtcp2_conn_extend_max_stream_offset(_conn, _streamId, _creditOwed);
                ngtcp2_conn_extend_max_offset(_conn, _creditOwed);
                _creditOwed = 0;
            }
        }
    }
    // Told once, and not for a session that has already finished. A missing sink does not delay
    // it, so the host can still attach one then.
    if (!_finished && _handshakeDone && !_establishedReported)
    {
        _establishedReported = true;
        if (_host != nullptr)
            _host->onSessionEstablished(*this);
    }
    if (_finished && !_endReported)
    {
        // Separate from _endTold: this marks the loop's report as done, while _endTold stays false
        // if no sink was there, so that setSink can tell a later one.
        _endReported = true;
        RefPtr<IQuicSessionSink> sink = currentSink();
        {
            std::lock_guard<std::mutex> guard(_sinkLock);
            if (sink != nullptr && _sink == sink.get() && !_endTold)
            {
                _endTold = true;
                sink->onQuicSessionEnded(*this);
            }
        }
        sink = nullptr;
        // Comes last because the host may let go of the session; keep holds it until this method
        // returns.
        if (_host != nullptr)
            _host->onSessionFinished(*this);
    }
}

void QuicSession::cb_OnTimer(int, short, void* ctx)
{
    static_cast<QuicSession*>(ctx)->service(true);
}

// Read event of a dialled session: takes in a batch of datagrams, then runs service once for all
// of them.
void QuicSession::cb_OnRead(int fd, short, void* ctx)
{
    QuicSession* self = static_cast<QuicSession*>(ctx);
    RefPtr<QuicSession> keep(self);
    // Larger than any UDP payload, so no datagram is cut short.
    uint8_t datagram[65536];
    for (int i = 0; i < kMaxDatagramsPerRead; ++i)
    {
        sockaddr_storage from = {};
        socklen_t fromLength = sizeof(from);
        const ssize_t count =
            ::recvfrom(fd, datagram, sizeof(datagram), 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
        // The kernel reports an unreachable port on whichever call comes next, so it can show up
        // in a read as well as in a send.
        if (count < 0 && errno == ECONNREFUSED)
        {
            std::lock_guard<std::mutex> guard(self->_lock);
            self->farEndUnreachableLocked();
            break;
        }
        if (count <= 0)
            break;
        // Taken for each datagram, so other threads can queue frames in between.
        std::lock_guard<std::mutex> guard(self->_lock);
        self->readDatagramLocked(datagram, static_cast<size_t>(count), reinterpret_cast<sockaddr*>(&from), fromLength);
    }
    self->service(false);
}

ngtcp2_conn* QuicSession::cb_getConn(ngtcp2_crypto_conn_ref* ref)
{
    return static_cast<QuicSession*>(ref->user_data)->_conn;
}

// GnuTLS calls this during the handshake, while ngtcp2 reads a packet under _lock; a value other
// than 0 fails the handshake. The chain is kept as DER, in the order received, for
// farEndCertificates.
int QuicSession::cb_verifyCertificate(gnutls_session_t tls)
{
    ngtcp2_crypto_conn_ref* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(tls));
    QuicSession* self = static_cast<QuicSession*>(ref->user_data);
    unsigned count = 0;
    const gnutls_datum_t* list = gnutls_certificate_get_peers(tls, &count);
    std::vector<std::vector<uint8_t>> chain;
    for (unsigned i = 0; list != nullptr && i < count; ++i)
        chain.emplace_back(list[i].data, list[i].data + list[i].size);
    self->_farEndCertificates = chain;
    if (chain.empty())
    {
        if (self->_server && self->_tls.requireFarEndCertificate())
        {
            // Makes readDatagramLocked close with this code instead of the one derived from the
            // TLS alert.
            self->_pendingCloseCode = kQuicCloseCertificateRequired;
            return GNUTLS_E_CERTIFICATE_REQUIRED;
        }
        return 0;
    }
    const QuicCertificateCheck& check = self->_tls.certificateCheck();
    if (check && !check(chain))
        return GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR;
    return 0;
}

// Last checks and set-up before the session counts as established. Any failure makes the read that
// led here fail, and readDatagramLocked then closes the connection.
int QuicSession::cb_handshakeCompleted(ngtcp2_conn*, void* user)
{
    QuicSession* self = static_cast<QuicSession*>(user);
    gnutls_datum_t selected = {};
    const std::string wanted = self->_server ? std::string(kQuicAlpn) : self->_tls.clientAlpn();
    // The selected name is not zero-terminated, so length and bytes are compared.
    if (gnutls_alpn_get_selected_protocol(self->_tlsSession, &selected) != 0 || selected.size != wanted.size() ||
        std::memcmp(selected.data, wanted.data(), wanted.size()) != 0)
    {
        self->_pendingCloseCode = kQuicCloseNoApplicationProtocol;
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    if (self->_server && self->_tls.requireFarEndCertificate() && self->_farEndCertificates.empty())
    {
        self->_pendingCloseCode = kQuicCloseCertificateRequired;
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    // Both ends derive the same bytes from the TLS secrets and this label, with no extra context,
    // and nothing of them is sent.
    if (gnutls_prf_rfc5705(self->_tlsSession, std::strlen(kQuicKeyingLabel), kQuicKeyingLabel, 0, nullptr,
                           kQuicKeyingMaterialLength, reinterpret_cast<char*>(self->_keyingMaterial)) != 0)
    {
        CV_LOGE(kTag, "{%p} QUIC SSL_export_keying_material() failed", self);
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    if (!self->_server)
    {
        int64_t streamId = -1;
        if (ngtcp2_conn_open_bidi_stream(self->_conn, &streamId, nullptr) != 0)
            return NGTCP2_ERR_CALLBACK_FAILURE;
        // Opens the way for flushLocked, which holds queued frames while the id is negative. The
        // server learns its id in cb_streamOpen.
        self->_streamId = streamId;
    }
    // Set last, so that service never reports a handshake that failed a step above.
    self->_handshakeDone = true;
    return 0;
}

int QuicSession::cb_recvStreamData(ngtcp2_conn* conn, uint32_t, int64_t streamId, uint64_t, const uint8_t* data,
                                   size_t length, void* user, void*)
{
    QuicSession* self = static_cast<QuicSession*>(user);
    if (streamId != self->_streamId)
    {
        // Not the frame stream: consumed unread, its credit handed back.
        ngtcp2_conn_extend_max_stream_offset(conn, streamId, length);
        ngtcp2_conn_extend_max_offset(conn, length);
        return 0;
    }
    // ngtcp2 delivers the stream in order, so appending is enough. Credit for these bytes is left
    // to service, once the sink has taken them.
    self->_received.insert(self->_received.end(), data, data + length);
    return 0;
}

// Frees whole chunks once all their bytes are acknowledged. With _txBase 1000 and chunks of 300
// and 500 bytes, an acknowledgement up to 1500 drops the first and moves _txBase to 1300; the
// second ends at 1800 and stays.
int QuicSession::cb_ackedStreamDataOffset(ngtcp2_conn*, int64_t streamId, uint64_t offset, uint64_t length, void* user,
                                          void*)
{
    QuicSession* self = static_cast<QuicSession*>(user);
    if (streamId != self->_streamId)
        return 0;
    const uint64_t acknowledged = offset + length;
    while (!self->_txChunks.empty() && self->_txBase + self->_txChunks.front().size() <= acknowledged)
    {
        self->_txBase += self->_txChunks.front().size();
        self->_txChunks.pop_front();
    }
    return 0;
}

// Bit 0x2 of a stream id marks a unidirectional stream: a client's id 0 qualifies, its id 2 does
// not. Once _streamId is set, later streams do not replace it.
int QuicSession::cb_streamOpen(ngtcp2_conn* conn, int64_t streamId, void* user)
{
    QuicSession* self = static_cast<QuicSession*>(user);
    // The client's first bidirectional stream carries the frames.
    if (self->_server && self->_streamId < 0 && !ngtcp2_conn_is_local_stream(conn, streamId) && (streamId & 0x2) == 0)
        self->_streamId = streamId;
    return 0;
}

int QuicSession::cb_streamClose(ngtcp2_conn*, uint32_t, int64_t streamId, uint64_t, void* user, void*)
{
    QuicSession* self = static_cast<QuicSession*>(user);
    // The frame stream's end ends the link.
    if (streamId == self->_streamId)
    {
        CV_LOGD(kTag, "{%p} QUIC stream finished", self);
        self->_streamEnded = true;
    }
    return 0;
}

void QuicSession::cb_rand(uint8_t* dest, size_t length, const ngtcp2_rand_ctx*)
{
    randomBytes(dest, length);
}

// Issues a further id with its reset token. It has to reach the host at once, since the far end
// may address packets to it as soon as it is told.
int QuicSession::cb_newConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t length, void* user)
{
    QuicSession* self = static_cast<QuicSession*>(user);
    cid->datalen = length;
    if (!randomBytes(cid->data, length) || !randomBytes(token, NGTCP2_STATELESS_RESET_TOKENLEN))
        return NGTCP2_ERR_CALLBACK_FAILURE;
    self->_cids.push_back(cidKey(cid->data, cid->datalen));
    if (self->_host != nullptr)
        self->_host->addSessionId(self->_cids.back(), self);
    return 0;
}

// Takes a retired id out of both the session's list and the host's table, so the two stay in step.
int QuicSession::cb_removeConnectionId(ngtcp2_conn*, const ngtcp2_cid* cid, void* user)
{
    QuicSession* self = static_cast<QuicSession*>(user);
    const std::string key = cidKey(cid->data, cid->datalen);
    self->_cids.erase(std::remove(self->_cids.begin(), self->_cids.end(), key), self->_cids.end());
    if (self->_host != nullptr)
        self->_host->removeSessionId(key);
    return 0;
}
