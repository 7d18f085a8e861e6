#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/quic/QuicSession.h"

struct event_base;

// Waits, up to timeoutMs, until some process of this network namespace has a
// UDP socket bound to port (a daemon's listener comes up after its TCP one).
bool waitForUdpPortBound(int port, int timeoutMs = 30000);

// An event loop on a thread of its own, for QUIC ends in tests.
class TestEventLoop
{
  public:
    TestEventLoop();
    ~TestEventLoop();
    event_base* base() const { return _base; }
    // Holds the loop in a callback until resume: the end stops reading,
    // acknowledging and handing back credit.
    void pause();
    void resume();

  private:
    static void cb_Pause(int fd, short what, void* ctx);

    event_base* _base = nullptr;
    std::mutex _pauseLock;
    std::condition_variable _pauseChanged;
    bool _paused = false;
    bool _inPause = false;
    std::thread _thread;
};

// How long a QUIC end waits for what it expects: generous, since a datagram
// lost on a loaded machine is sent again only after QUIC's back-off.
constexpr int kQuicWaitMs = 20000;

// Collects what a session reports; waits are bounded and event-driven.
class RecordingQuicSink : public IQuicSessionSink
{
  public:
    // Lives on the stack of its user.
    void onLastRelease() override {}
    void onQuicHandshakeDone(QuicSession& session) override;
    bool onQuicStreamBytes(QuicSession& session, const uint8_t* bytes, size_t count) override;
    void onQuicSessionEnded(QuicSession& session) override;

    bool waitForHandshake(int timeoutMs = kQuicWaitMs);
    bool waitForBytes(size_t count, int timeoutMs = kQuicWaitMs);
    bool waitForEnd(int timeoutMs = kQuicWaitMs);
    std::vector<uint8_t> received();
    // Moves out what arrived so far, waiting up to timeoutMs for anything.
    bool takeReceived(std::vector<uint8_t>& into, int timeoutMs);
    bool ended();

  private:
    std::mutex _lock;
    std::condition_variable _changed;
    bool _handshakeDone = false;
    bool _ended = false;
    std::vector<uint8_t> _received;
};

// A QUIC client made from the same libraries as the server: dials 127.0.0.1
// on its own loop thread.
class QuicTestClient
{
  public:
    // An identity from PEM texts (empty: none); alpn is what it offers.
    QuicTestClient(const std::string& certificatePem, const std::string& keyPem, const std::string& alpn = kQuicAlpn);
    ~QuicTestClient();

    bool dial(int port);
    bool waitForHandshake() { return _sink.waitForHandshake(); }
    bool send(const std::vector<uint8_t>& bytes);
    bool waitForBytes(size_t count, int timeoutMs = kQuicWaitMs) { return _sink.waitForBytes(count, timeoutMs); }
    bool waitForEnd() { return _sink.waitForEnd(); }
    std::vector<uint8_t> received() { return _sink.received(); }
    bool takeReceived(std::vector<uint8_t>& into, int timeoutMs) { return _sink.takeReceived(into, timeoutMs); }
    QuicSession& session() { return *_session; }
    TestEventLoop& loop() { return _loop; }
    void close();

  private:
    QuicTlsSettings _tls;
    TestEventLoop _loop;
    RecordingQuicSink _sink;
    RefPtr<QuicSession> _session;
};

// Clients that each send their first Initial (a real ClientHello under a
// fresh connection id, from a port of their own) and then fall silent: their
// loop is held, so they answer nothing, not even a Retry. To the server each
// is a handshake that never completes.
class SilentQuicClients
{
  public:
    // False when a client could not be dialled. With sourceAddress (any
    // 127.x.y.z; one such dial per set of clients), the Initials reach the
    // server from one socket bound there, as a sender that forges that
    // address sends them: what the server answers is never read.
    bool dial(int port, int count, const char* sourceAddress = nullptr);
    // Lets the loop go, then ends every client without a word to the server.
    ~SilentQuicClients();

  private:
    // Takes the Initial the last client sent to _capture and sends it on
    // from _forged.
    bool forwardInitial(const sockaddr_in& server);

    QuicTlsSettings _tls;
    TestEventLoop _loop;
    RecordingQuicSink _sink;
    bool _paused = false;
    std::vector<RefPtr<QuicSession>> _sessions;
    int _capture = -1;
    int _forged = -1;
};

// Clients that follow the server's Retry and then never complete: each dials
// through a relay of its own bound to sourceAddress (any 127.x.y.z), which
// hands the client the server's Retry and drops everything else the server
// sends. To the server each is a handshake from sourceAddress that proved its
// address and then stalls.
class RetryFollowingQuicClients
{
  public:
    ~RetryFollowingQuicClients();
    // False when a relay or client could not be made.
    bool dial(const char* sourceAddress, int port, int count);
    // Initials that carried a Retry's token, sent on to the server.
    int retriedInitialsRelayed() const { return _retriedInitials; }

  private:
    struct Relay
    {
        int socket = -1;
        sockaddr_in client = {};
        // The Retry was passed on; the client answered it.
        bool retried = false;
        bool answered = false;
    };
    void relay();

    QuicTlsSettings _tls;
    TestEventLoop _loop;
    RecordingQuicSink _sink;
    std::vector<RefPtr<QuicSession>> _sessions;
    std::vector<Relay> _relays;
    sockaddr_in _server = {};
    std::atomic<bool> _stopping{false};
    std::atomic<int> _retriedInitials{0};
    std::thread _thread;
};
