#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "shared/CryptoTransformer.h"
#include "shared/LogBudget.h"

class ReferencedBuffer;
struct event;
struct event_base;

// The UDP media socket as the senders hold it: the descriptor is closed when
// the last holder lets go, so a loop that is sending never sees it closed
// under it, nor reused by another descriptor.
class MediaSendSocket
{
  public:
    explicit MediaSendSocket(int fd) : _fd(fd) {}
    ~MediaSendSocket();
    MediaSendSocket(const MediaSendSocket&) = delete;
    MediaSendSocket& operator=(const MediaSendSocket&) = delete;
    int fd() const { return _fd; }

  private:
    const int _fd;
};

// The datagrams for the UDP media clients that one i/o loop serves. The
// fan-out on "cvMainQ" decides who gets what and numbers each datagram with
// its client's counter; it stages them here, and publishes what it staged
// once per stream message. The loop's thread then encrypts each datagram
// with its own encryptor and sends the lot with as few sendmmsg calls as the
// batch size allows. A client's datagrams always go through the same outbox
// (media and keepalive answers alike), so they leave in counter order and
// the client's replay check never sees one late.
//
// The loop is woken when a publish finds the outbox idle, and not again
// while it drains; a publish from a task executor's worker wakes it only
// once the worker has run the tasks queued behind it.
//
// A socket whose send buffer is full refuses the rest of a drain with one
// call: what is left of it is dropped, and the loop tries again with the
// next publish.
//
// Staging belongs to the one thread that publishes ("cvMainQ") and takes no
// lock. _lock protects _queue, _armed and _socket; _draining, the encryptor
// and the sealing buffers belong to the loop's thread (the loop the outbox
// is on: a move hands them over); _wake and _base change only in moveTo, on
// the staging thread.
class MediaOutbox
{
  public:
    // Datagrams sealed and sent per sendmmsg call, at most.
    static constexpr size_t kSendBatch = 64;

    // One datagram to be: the client's session, its counter and op, the
    // body that follows the inner header (a reference held on it), and where
    // it goes.
    struct Datagram
    {
        ReferencedBuffer* body;
        uint64_t linkId;
        uint64_t sessionId;
        uint32_t counter;
        uint8_t op;
        socklen_t addressLength;
        union
        {
            sockaddr any;
            sockaddr_in v4;
            sockaddr_in6 v6;
        } address;
    };

    // Made on the thread that stages, before the loop could drain; freed
    // while the loop does not run.
    MediaOutbox(event_base* base, std::unique_ptr<Crypto::Transformer> encryptor);
    // Releases whatever is still staged or queued; nothing is sent.
    ~MediaOutbox();
    MediaOutbox(const MediaOutbox&) = delete;
    MediaOutbox& operator=(const MediaOutbox&) = delete;

    // The staging thread.
    event_base* base() const { return _base; }
    // The staging thread, while base and the outbox's current loop run (or
    // neither does): the outbox's wake-up goes to base's loop, which sends
    // from then on, queued datagrams first. Waits for a drain in progress on
    // the current loop to end.
    void moveTo(event_base* base);

    // The staging thread. Takes a reference on body; address is an IPv4 or
    // IPv6 address of addressLength bytes.
    void stage(ReferencedBuffer& body, uint64_t linkId, uint64_t sessionId, uint32_t counter, uint8_t op,
               const sockaddr_storage& address, socklen_t addressLength);
    bool hasStaged() const { return !_staged.empty(); }
    // Hands what was staged to the loop.
    void publish();

    // Any thread: the socket datagrams leave from; null drops them (with
    // their error line). Datagrams queued before a change leave from the
    // socket in place when the loop sends them.
    void setSocket(std::shared_ptr<MediaSendSocket> socket);

    // Datagrams published and not yet sent or dropped; any thread.
    size_t queuedCount() const { return _inFlight.load(std::memory_order_acquire); }

  private:
    static void wake(void* outbox);
    static void cb_OnWake(int fd, short what, void* ctx);
    void drain();
    // Seals and sends datagrams [first, first + count) of _draining; 0, or
    // the errno of a full send buffer, with the rest of the batch dropped.
    int sendBatch(int fd, size_t first, size_t count);
    // One datagram dropped, for the reason error (an errno).
    void failed(const Datagram& datagram, int error);
    static void releaseAll(std::vector<Datagram>& datagrams);
    static event* newWakeEvent(event_base* base, MediaOutbox* outbox);

    event_base* _base;
    event* _wake = nullptr;

    // Any thread: a refused datagram is one line, and a sender faster than
    // the kernel refuses thousands a second.
    LogBudget _failureLog{"Corvane", "failed media datagram sends", LOG_LEVEL_ERROR};

    std::vector<Datagram> _staged; // the staging thread

    std::mutex _lock;
    std::vector<Datagram> _queue;
    std::shared_ptr<MediaSendSocket> _socket;
    // Set from the publish that wakes the loop until a drain finds the queue
    // empty; publishes meanwhile wake nobody.
    bool _armed = false;
    std::atomic<size_t> _inFlight{0};

    // The loop's thread.
    std::unique_ptr<Crypto::Transformer> _encryptor;
    std::vector<Datagram> _draining;
    std::vector<uint8_t> _sealed;
    // Of each message of a batch, the index of its datagram in _draining.
    std::vector<size_t> _sentIndex;
    std::unique_ptr<mmsghdr[]> _messages;
    std::unique_ptr<iovec[]> _pieces;
};
