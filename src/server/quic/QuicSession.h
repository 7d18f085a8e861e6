#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include "shared/ReferenceCountedObject.h"

struct event;
struct event_base;

// The application protocol both ends must name; nothing else is accepted.
constexpr const char* kQuicAlpn = "tvs-corvane-v1";
// The exporter label of the 32 bytes of keying material the "sig" covers.
constexpr const char* kQuicKeyingLabel = "EXTRACTOR-tervalon-cvtls";
constexpr size_t kQuicKeyingMaterialLength = 32;
// Every connection id this server issues has this length: short-header
// packets carry no length, so the listener can route them only by it.
constexpr size_t kQuicServerCidLength = 18;
// Transport close codes: 0x100 plus the TLS alert.
constexpr uint64_t kQuicCloseNoApplicationProtocol = 0x178;
constexpr uint64_t kQuicCloseCertificateRequired = 0x174;
// An idle connection is dropped after this long; keep-alive packets every
// kQuicKeepAliveMs keep a quiet peer link (round trips only every 60 s)
// well inside it.
constexpr uint64_t kQuicIdleTimeoutMs = 180000;
constexpr uint64_t kQuicKeepAliveMs = 20000;
// Receive credit: per stream and per connection. Credit is handed back as
// the frame parser consumes bytes, so this bounds the bytes in flight to us.
constexpr uint64_t kQuicStreamWindowBytes = 256 * 1024;
constexpr uint64_t kQuicConnectionWindowBytes = 1024 * 1024;
// A handshake not complete this long after the client's first packet is
// given up, and everything it held goes with it.
constexpr uint64_t kQuicHandshakeTimeoutMs = 10000;
// Handshakes the listener carries at once before they complete; an Initial
// past them is dropped unanswered (its client sends it again later).
constexpr size_t kQuicMaxHalfOpenHandshakes = 256;
// From this many half-open handshakes on, a new client must first prove its
// address: it is answered with a Retry, and only an Initial carrying the
// token of that Retry starts a handshake.
constexpr size_t kQuicRetryFromHalfOpen = 32;
// Half-open handshakes one source (an IPv4 address, or an IPv6 /64, which
// one host commonly owns whole) may start before it must follow a Retry, and
// may hold at once with its address proven by one; an Initial with a Retry's
// token past them is dropped unanswered. A Retry proves only that the sender
// receives at its address, so without this one sender could hold every
// handshake slot; Initials forged under an address count only towards its
// Retry, so they never keep out the client that is there.
constexpr size_t kQuicMaxHalfOpenPerSource = 16;
// How long a Retry token is good for, from the Retry to the client's next
// Initial.
constexpr uint64_t kQuicRetryTokenLifetimeMs = 10000;

// ngtcp2's clock: monotonic nanoseconds.
ngtcp2_tstamp quicNow();

// Checks a far end's certificates (DER, leaf first); true accepts them.
using QuicCertificateCheck = std::function<bool(const std::vector<std::vector<uint8_t>>& chain)>;

// TLS settings of one side: the identity, whether the far end must present
// a certificate, and its check. Shared by every session made from it; must
// outlive them.
class QuicTlsSettings
{
  public:
    QuicTlsSettings();
    ~QuicTlsSettings();
    QuicTlsSettings(const QuicTlsSettings&) = delete;
    QuicTlsSettings& operator=(const QuicTlsSettings&) = delete;

    // PEM texts; the certificate text may carry intermediates after the leaf.
    // False, with the reason in error, when GnuTLS refuses them.
    bool setIdentity(const std::string& certificatePem, const std::string& keyPem, std::string& error);
    void setRequireFarEndCertificate(bool require) { _requireFarEndCertificate = require; }
    void setCertificateCheck(QuicCertificateCheck check) { _check = std::move(check); }
    // The protocol a client offers (tests offer others).
    void setClientAlpn(const std::string& alpn) { _clientAlpn = alpn; }

    gnutls_certificate_credentials_t credentials() const { return _credentials; }
    bool requireFarEndCertificate() const { return _requireFarEndCertificate; }
    const QuicCertificateCheck& certificateCheck() const { return _check; }
    const std::string& clientAlpn() const { return _clientAlpn; }

  private:
    gnutls_certificate_credentials_t _credentials = nullptr;
    bool _requireFarEndCertificate = false;
    QuicCertificateCheck _check;
    std::string _clientAlpn = kQuicAlpn;
};

class QuicSession;

// What a session tells its user. Called on the session's event loop (but
// see onQuicSessionEnded), never under the session's lock, and never after
// QuicSession::setSink(nullptr) has returned. The session holds a reference
// on the sink while it calls it, so a call never runs the sink's destructor.
class IQuicSessionSink : public virtual ReferenceCountedObject
{
  public:
    ~IQuicSessionSink() override = default;
    virtual void onQuicHandshakeDone(QuicSession& session) = 0;
    // Bytes of the frame stream, in order. False closes the session.
    virtual bool onQuicStreamBytes(QuicSession& session, const uint8_t* bytes, size_t count) = 0;
    // Asked after each call above: while true the sink holds bytes back, and
    // the session hands the far end no credit for them until a call of
    // onQuicReceiveResumed (after resumeReceiving) finds it false again.
    virtual bool isQuicReceiveHeld() { return false; }
    // After resumeReceiving: the sink lets held bytes go on. False closes
    // the session.
    virtual bool onQuicReceiveResumed(QuicSession&) { return true; }
    // Once, when the connection is over (closed by either end, idle, error).
    // A sink set on a session that is already over is told at once, from
    // setSink, on the thread that sets it.
    virtual void onQuicSessionEnded(QuicSession& session) = 0;
};

// What an accepted session needs of its listener; called on the listener's
// loop, possibly under the session's lock.
class IQuicSessionHost
{
  public:
    virtual ~IQuicSessionHost() = default;
    virtual void addSessionId(const std::string& cid, QuicSession* session) = 0;
    virtual void removeSessionId(const std::string& cid) = 0;
    // The handshake completed; not called for a session already over.
    virtual void onSessionEstablished(QuicSession& session) = 0;
    // The session is over; the host drops it.
    virtual void onSessionFinished(QuicSession& session) = 0;
};

// One QUIC connection (ngtcp2 with GnuTLS) carrying the frame stream on the
// client's first bidirectional stream: an accepted one, fed datagrams by its
// listener and sending on the listener's socket, or a dialled one with a UDP
// socket and read event of its own.
//
// Every ngtcp2 and GnuTLS call, the send queue and the events run under
// _lock; the sink is called outside it, under _sinkLock. The connection is
// driven on its event loop's thread; other threads only queue bytes and
// wake it.
class QuicSession : public ReferenceCountedObject
{
  public:
    // An accepted connection for the Initial packet hd. socket is the
    // listener's and is never closed here. retriedFrom: the destination
    // connection id of the client's first Initial when hd carries the token
    // of a Retry, else null. Null when ngtcp2 or GnuTLS refuse.
    static RefPtr<QuicSession> accept(const QuicTlsSettings& tls, IQuicSessionHost* host, event_base* base, int socket,
                                      const sockaddr* local, socklen_t localLength, const sockaddr* remote,
                                      socklen_t remoteLength, const ngtcp2_pkt_hd& hd,
                                      const ngtcp2_cid* retriedFrom = nullptr);
    // Dials remote from a UDP socket of its own (closed by shutdown).
    static RefPtr<QuicSession> dial(const QuicTlsSettings& tls, event_base* base, const sockaddr* remote,
                                    socklen_t remoteLength, const std::string& serverName, int ttl,
                                    IQuicSessionSink* sink, std::string& error);

    // Received bytes and the handshake's end wait for a sink: a session may
    // get its user after its first packets, or after its end, which the new
    // sink is then told of before this returns.
    void setSink(IQuicSessionSink* sink);

    // Any thread: asks the sink, on the session's loop, to let held bytes
    // go on (see IQuicSessionSink::isQuicReceiveHeld).
    void resumeReceiving();

    // Any thread: queues one whole frame (never split, never partly sent).
    // droppable bytes are dropped (false) while the unacknowledged output is
    // at or past limitBytes; others always go.
    bool queueFrame(const uint8_t* bytes, size_t count, bool droppable, size_t limitBytes);
    // Bytes queued and not yet acknowledged.
    size_t pendingBytes();
    // Any thread: ends the connection with an application close.
    void close();
    // Any thread but the loop's: stops the session for good. Frees the events
    // outside the lock (libevent waits for a running callback, which may
    // wait for the lock), detaches the sink and closes a dialled socket.
    void shutdown();

    // The listener's loop: reads the first datagram of a connection that is
    // not admitted and answers with CONNECTION_REFUSED only, before any of
    // the handshake goes out.
    void refuse(const uint8_t* bytes, size_t count, const sockaddr* remote, socklen_t remoteLength);
    // The listener's loop: one received datagram.
    void onDatagram(const uint8_t* bytes, size_t count, const sockaddr* remote, socklen_t remoteLength);

    bool isHandshakeDone() const { return _handshakeDone; }
    bool isFinished() const { return _finished; }
    // Valid once the handshake is done.
    const uint8_t* keyingMaterial() const { return _keyingMaterial; }
    std::vector<std::vector<uint8_t>> farEndCertificates();
    std::string remoteAddressText() const;
    int remoteFamily() const { return _remote.ss_family; }
    // The close code the far end sent (0 when none).
    uint64_t farEndCloseCode() const { return _farEndCloseCode; }
    // The close code this end sent (0 when none).
    uint64_t sentCloseCode() const { return _sentCloseCode; }
    const std::vector<std::string>& connectionIds() const { return _cids; }

  protected:
    ~QuicSession() override;

  private:
    QuicSession(const QuicTlsSettings& tls, IQuicSessionHost* host, event_base* base, int socket, bool ownsSocket);
    bool setUpTls(bool server, const std::string& serverName);
    RefPtr<IQuicSessionSink> currentSink();
    bool createEvents();

    // Drives the connection after input or a timer: handles expiry when due,
    // hands received bytes and the handshake to the sink, returns credit,
    // writes, re-arms the timer and reports the end.
    void service(bool timerFired);
    void readDatagramLocked(const uint8_t* bytes, size_t count, const sockaddr* remote, socklen_t remoteLength);
    void flushLocked();
    void rearmLocked();
    void closeLocked(const ngtcp2_connection_close_error& error);
    void closeWithTransportErrorLocked(uint64_t code);
    void sendPacketLocked(const uint8_t* bytes, size_t count);
    // A dialled session's packets met "port unreachable": it ends at once.
    void farEndUnreachableLocked();
    void noteFarEndCloseLocked();

    static ngtcp2_conn* cb_getConn(ngtcp2_crypto_conn_ref* ref);
    static int cb_verifyCertificate(gnutls_session_t tls);
    static void cb_OnTimer(int fd, short what, void* ctx);
    static void cb_OnRead(int fd, short what, void* ctx);
    static int cb_handshakeCompleted(ngtcp2_conn* conn, void* user);
    static int cb_recvStreamData(ngtcp2_conn* conn, uint32_t flags, int64_t streamId, uint64_t offset,
                                 const uint8_t* data, size_t length, void* user, void* streamUser);
    static int cb_ackedStreamDataOffset(ngtcp2_conn* conn, int64_t streamId, uint64_t offset, uint64_t length,
                                        void* user, void* streamUser);
    static int cb_streamOpen(ngtcp2_conn* conn, int64_t streamId, void* user);
    static int cb_streamClose(ngtcp2_conn* conn, uint32_t flags, int64_t streamId, uint64_t code, void* user,
                              void* streamUser);
    static void cb_rand(uint8_t* dest, size_t length, const ngtcp2_rand_ctx* context);
    static int cb_newConnectionId(ngtcp2_conn* conn, ngtcp2_cid* cid, uint8_t* token, size_t length, void* user);
    static int cb_removeConnectionId(ngtcp2_conn* conn, const ngtcp2_cid* cid, void* user);
    static void fillCallbacks(ngtcp2_callbacks& callbacks, bool server);

    // Constant after creation.
    const QuicTlsSettings& _tls;
    IQuicSessionHost* const _host;
    event_base* const _base;
    const int _socket;
    const bool _ownsSocket;
    bool _server = true;
    sockaddr_storage _local = {};
    socklen_t _localLength = 0;
    sockaddr_storage _remote = {};
    socklen_t _remoteLength = 0;
    ngtcp2_crypto_conn_ref _connRef = {};

    // _lock protects the following state.
    std::mutex _lock;
    ngtcp2_conn* _conn = nullptr;
    gnutls_session_t _tlsSession = nullptr;
    event* _timer = nullptr;
    event* _readEvent = nullptr;
    bool _shutDown = false;
    bool _closing = false;
    bool _streamEnded = false;
    int64_t _streamId = -1;
    std::vector<uint8_t> _received;
    // Frame-stream bytes the sink took while holding back: their credit
    // waits until it stops.
    uint64_t _creditOwed = 0;
    bool _resumeWanted = false;
    std::vector<std::vector<uint8_t>> _farEndCertificates;
    std::vector<std::string> _cids;
    uint64_t _pendingCloseCode = 0;
    // Send queue: whole frames, each at a stable address until ngtcp2 says
    // it was acknowledged. _txBase is the stream offset of the front chunk.
    std::deque<std::vector<uint8_t>> _txChunks;
    uint64_t _txBase = 0;
    uint64_t _txSent = 0;
    uint64_t _txEnd = 0;

    std::atomic<bool> _handshakeDone{false};
    bool _handshakeReported = false; // the loop's thread
    std::atomic<bool> _finished{false};
    bool _endReported = false;         // the loop's thread
    bool _establishedReported = false; // the loop's thread
    std::atomic<uint64_t> _farEndCloseCode{0};
    std::atomic<uint64_t> _sentCloseCode{0};
    uint8_t _keyingMaterial[kQuicKeyingMaterialLength] = {};

    // _sinkLock is held while the sink is called, and protects the following
    // state.
    std::mutex _sinkLock;
    IQuicSessionSink* _sink = nullptr;
    // A sink was told of the end: no other sink is told again.
    bool _endTold = false;
};
