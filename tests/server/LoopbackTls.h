#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <event2/event.h>
#include <event2/thread.h>
#include <openssl/ssl.h>

#include "server/links/LinkOutbox.h"
#include "server/wire/WireFrame.h"
#include "shared/BufferPool.h"
#include "shared/TestCertsHelpers.h"

// Pieces of the link tests that run real TLS links on loopback: an i/o event
// loop on its own thread, a listening socket, the two TLS contexts, and frames
// as the server holds them.
namespace LoopbackTls
{

using Bytes = std::vector<uint8_t>;

constexpr int kWaitMs = 20000;

// A frame as the server holds it: header in host order.
inline ReferencedBuffer* hostFrame(BufferPool& pool, const Bytes& wire)
{
    ReferencedBuffer* frame = pool.allocate(wire.data(), wire.size());
    ProtocolUtils::swapHeaderByteOrder(frame->payload().data());
    return frame;
}

inline Bytes hostOrder(Bytes wire)
{
    ProtocolUtils::swapHeaderByteOrder(wire.data());
    return wire;
}

// One i/o event loop on its own thread.
class EventLoop
{
  public:
    // drain: whether callbacks still queued when the loop ends are run before
    // the base is freed; the server's own loops do not run them.
    explicit EventLoop(bool drain = true) : _drain(drain)
    {
        // As the process does at start-up: a write to a closed socket fails
        // instead of raising SIGPIPE.
        static const int threadsReady = (signal(SIGPIPE, SIG_IGN), evthread_use_pthreads());
        (void)threadsReady;
        _base = event_base_new();
        _outbox.reset(new LinkOutbox(_base));
        _thread = std::thread(
            [this]
            {
                // As the server's loops run: the outbox drives the turns.
                _outbox->runLoop();
                _done = true;
            });
    }
    ~EventLoop()
    {
        // A break that comes before the loop has started is forgotten by
        // it, so keep asking until it has ended.
        for (int i = 0; i < kWaitMs && !_done; ++i)
        {
            event_base_loopbreak(_base);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        _thread.join();
        // Callbacks still queued when the loop ended run here, on this thread:
        // a deferred bufferevent callback holds its transport (and its TLS
        // session) until it runs, and freeing the base would drop it unrun.
        for (int i = 0; _drain && i < kWaitMs && event_base_get_num_events(_base, EVENT_BASE_COUNT_ACTIVE) > 0; ++i)
            event_base_loop(_base, EVLOOP_NONBLOCK);
        _outbox.reset();
        event_base_free(_base);
    }
    event_base* base() const { return _base; }
    // The loop's outbox, as the server's loops have one.
    LinkOutbox& outbox() const { return *_outbox; }

  private:
    const bool _drain;
    event_base* _base;
    std::unique_ptr<LinkOutbox> _outbox;
    std::atomic<bool> _done{false};
    std::thread _thread;
};

struct SslCtxDeleter
{
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxDeleter>;

inline SslCtxPtr serverContext()
{
    SslCtxPtr context(SSL_CTX_new(TLS_server_method()));
    const TestCerts::Pki& pki = TestCerts::pki();
    SSL_CTX_use_certificate(context.get(), pki.leaf.certificate.get());
    SSL_CTX_use_PrivateKey(context.get(), pki.leaf.key.get());
    return context;
}

inline SslCtxPtr clientContext()
{
    SslCtxPtr context(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_NONE, nullptr);
    return context;
}

class Listener
{
  public:
    Listener()
    {
        _fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        listen(_fd, 16);
        socklen_t length = sizeof(address);
        getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &length);
        _port = ntohs(address.sin_port);
    }
    ~Listener() { ::close(_fd); }
    int port() const { return _port; }
    // -1 when nobody connects in time.
    int accept()
    {
        pollfd p = {_fd, POLLIN, 0};
        if (poll(&p, 1, kWaitMs) != 1)
            return -1;
        return ::accept(_fd, nullptr, nullptr);
    }

  private:
    int _fd;
    int _port = 0;
};

} // namespace LoopbackTls
