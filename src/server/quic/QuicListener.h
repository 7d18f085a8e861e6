#pragma once

#include <sys/socket.h>

#include <atomic>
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
    // The owner sets the session's sink; false refuses the connection.
    virtual bool onQuicSessionAccepted(const RefPtr<QuicSession>& session) = 0;
    // An accepted session is over (not called by stop).
    virtual void onQuicSessionFinished(QuicSession& session) = 0;
};

// One UDP socket with a persistent libevent read event on an i/o loop; routes
// each datagram to its connection by the destination connection id and
// accepts new connections from Initial packets.
//
// start and stop run on the starting thread; everything else on the loop.
// _sessionsLock guards the connection-id table.
class QuicListener : public IQuicSessionHost
{
  public:
    QuicListener(const QuicTlsSettings& tls, IQuicListenerOwner& owner) : _tls(tls), _owner(owner) {}
    ~QuicListener() override;
    QuicListener(const QuicListener&) = delete;
    QuicListener& operator=(const QuicListener&) = delete;

    // Binds address (its port 0 picks one); false, with the error line
    // written, when the socket or event cannot be made.
    bool start(event_base* base, const sockaddr* address, socklen_t addressLength, int ttl);
    // Marks the listener closed, frees the read event outside the lock, then
    // shuts every accepted connection down and closes the socket they share.
    void stop();

    int port() const { return _port; }
    size_t sessionCount();

    // IQuicSessionHost
    void addSessionId(const std::string& cid, QuicSession* session) override;
    void removeSessionId(const std::string& cid) override;
    void onSessionFinished(QuicSession& session) override;

  private:
    static void cb_OnRead(int fd, short what, void* ctx);
    void onReadable();
    void onDatagram(const uint8_t* bytes, size_t count, const sockaddr* from, socklen_t fromLength);

    // Constant after start.
    const QuicTlsSettings& _tls;
    IQuicListenerOwner& _owner;
    event_base* _base = nullptr;
    int _socket = -1;
    int _port = 0;
    sockaddr_storage _local = {};
    socklen_t _localLength = 0;
    event* _readEvent = nullptr;
    std::atomic<bool> _closed{false};

    // _sessionsLock protects the following state.
    std::mutex _sessionsLock;
    std::unordered_map<std::string, RefPtr<QuicSession>> _byConnectionId;
};
