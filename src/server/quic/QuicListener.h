#pragma once

#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "server/quic/QuicSession.h"

struct event;
struct event_base;

// Told of every connection the listener accepts, on the listener's loop.
class IQuicListenerOwner
{
  public:
    virtual ~IQuicListenerOwner() = default;
    // A client's first Initial, before its handshake starts; false refuses
    // the connection.
    virtual bool onQuicSessionAccepted(const RefPtr<QuicSession>& session) = 0;
    // An accepted session completed its handshake: from here on the owner
    // alone keeps it going (it sets the sink, if it did not already).
    virtual void onQuicSessionEstablished(const RefPtr<QuicSession>& session) = 0;
    // An accepted session is over (not called by stop).
    virtual void onQuicSessionFinished(QuicSession& session) = 0;
};

// How many handshakes the listener carries before they complete.
struct QuicHandshakeLimits
{
    // An Initial that would start one more is dropped.
    size_t maxHalfOpen = kQuicMaxHalfOpenHandshakes;
    // From this many on, a client must follow a Retry first.
    size_t retryFrom = kQuicRetryFromHalfOpen;
    // A source holding this many must follow a Retry first, and an Initial
    // that would start one more whose address a Retry proved is dropped.
    size_t maxHalfOpenPerSource = kQuicMaxHalfOpenPerSource;
};

// One UDP socket with a persistent libevent read event on an i/o loop; routes
// each datagram to its connection by the destination connection id and
// accepts new connections from Initial packets, within its handshake limits.
//
// start and stop run on the starting thread; everything else on the loop.
// _sessionsLock guards the connection-id table, the half-open set and the
// count of calls to the owner under way.
class QuicListener : public IQuicSessionHost
{
  public:
    QuicListener(const QuicTlsSettings& tls, IQuicListenerOwner& owner, const QuicHandshakeLimits& limits = {})
        : _tls(tls), _owner(owner), _limits(limits)
    {
    }
    ~QuicListener() override;
    QuicListener(const QuicListener&) = delete;
    QuicListener& operator=(const QuicListener&) = delete;

    // Binds address (its port 0 picks one); false, with the error line
    // written, when the socket or event cannot be made.
    bool start(event_base* base, const sockaddr* address, socklen_t addressLength, int ttl);
    // Marks the listener closed, frees the read event outside the lock, waits
    // for the owner's calls under way, then shuts every accepted connection
    // down and closes the socket they share. Once it returns, no session
    // calls the listener again: it may be deleted.
    void stop();

    int port() const { return _port; }
    size_t sessionCount();
    // Handshakes started and neither complete nor over.
    size_t halfOpenCount();
    // Retry packets sent since start.
    uint64_t retriesSent() const { return _retriesSent; }

    // IQuicSessionHost
    void addSessionId(const std::string& cid, QuicSession* session) override;
    void removeSessionId(const std::string& cid) override;
    void onSessionEstablished(QuicSession& session) override;
    void onSessionFinished(QuicSession& session) override;

  private:
    static void cb_OnRead(int fd, short what, void* ctx);
    void onReadable();
    void onDatagram(const uint8_t* bytes, size_t count, const sockaddr* from, socklen_t fromLength);
    // A new connection's first Initial: within the limits, a handshake
    // starts or the client is asked to retry; past them nothing is kept.
    void onInitial(const uint8_t* bytes, size_t count, const sockaddr* from, socklen_t fromLength);
    void sendRetry(const ngtcp2_pkt_hd& header, const sockaddr* from, socklen_t fromLength);
    void sendInvalidToken(const ngtcp2_pkt_hd& header, const sockaddr* from, socklen_t fromLength);
    // Takes session off the half-open handshakes; false when it was not one.
    bool dropHalfOpenLocked(QuicSession* session);
    // Ends a call to the owner counted in _ownerCalls.
    void endOwnerCall();

    // Constant after start.
    const QuicTlsSettings& _tls;
    IQuicListenerOwner& _owner;
    const QuicHandshakeLimits _limits;
    // Keys the Retry tokens; new at every start.
    uint8_t _retrySecret[32] = {};
    event_base* _base = nullptr;
    int _socket = -1;
    int _port = 0;
    sockaddr_storage _local = {};
    socklen_t _localLength = 0;
    event* _readEvent = nullptr;
    std::atomic<bool> _closed{false};
    std::atomic<uint64_t> _retriesSent{0};

    // _sessionsLock protects the following state.
    std::mutex _sessionsLock;
    std::unordered_map<std::string, RefPtr<QuicSession>> _byConnectionId;
    // Each half-open handshake with its source (see sourceKey) and whether
    // it came with a Retry's token; per source, how many it holds and how
    // many of them proved its address (proven <= all; a source holding none
    // has no entry).
    struct HalfOpen
    {
        std::string source;
        bool proven = false;
    };
    struct SourceHalfOpen
    {
        size_t all = 0;
        size_t proven = 0;
    };
    std::unordered_map<QuicSession*, HalfOpen> _halfOpen;
    std::unordered_map<std::string, SourceHalfOpen> _halfOpenBySource;
    // Calls to the owner under way on the loop; each starts only for a
    // session still in the tables.
    size_t _ownerCalls = 0;
    std::condition_variable _ownerCallsEnded;
};
