#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "server/Subsystem.h"
#include "server/media/MediaCrypto.h"
#include "server/media/MediaDatagram.h"
#include "server/media/MediaOutbox.h"
#include "server/media/MediaSessions.h"
#include "server/streams/StreamFanOut.h"
#include "shared/LogBudget.h"
#include "shared/ReferenceCountedObject.h"

class BufferPool;
class IConnection;
class IEventBaseSource;
class LinkTable;
class ReferencedBuffer;
class ServerStatistics;
class Streams;
class TaskExecutor;
struct event;

// Stream media over UDP: the media socket, the per-run crypto, the session
// ids that name links in datagrams, and the choice between UDP and the link
// for each client of the fan-out.
//
// Constant after prepare: the settings and the crypto set-up (the decryptor
// is used only on the socket's i/o thread; each i/o loop's outbox encrypts
// with an encryptor of its own). The streaming switch and the socket-open
// flag are atomic: the links' entry points and the i/o thread read them.
// Everything else is owned by "cvMainQ"; the socket's i/o thread only
// receives, decrypts into its own buffer, checks the datagram against its
// copy of the sessions (which "cvMainQ" keeps up to date by posting) and
// posts what can be delivered. "cvMainQ" routes: it
// decides who gets a datagram and numbers it, and hands it to an outbox on
// the socket's i/o loop, which seals and sends it. The socket is opened and
// closed only on "cvMainQ"; the outboxes hold it while they send, so its
// descriptor closes when the last of them lets go, never under a sender. The
// i/o thread stops reading before it asks for a reopen.
class UdpMedia : public Subsystem, public IUdpFanOut
{
  public:
    // Receive buffer asked for the media socket.
    static constexpr int kSocketReceiveBufferBytes = 4 * 1024 * 1024;
    // Longest wait of a reopen for a sender to let go of the closed socket,
    // which holds the port until then.
    static constexpr int kClosedSocketWaitMs = 1000;
    // Send buffer asked for the media socket.
    static constexpr int kSocketSendBufferBytes = 4 * 1024 * 1024;

    // How prepare sets up the run's crypto for a crypto type; false turns
    // streaming off. By default a fresh password and what derives from it.
    using CryptoSetUp = std::function<bool(MediaCrypto& crypto, int cryptoType)>;

    UdpMedia(const ConfigurationObjects::CorvaneServer& configuration, LinkTable& links, Streams& streams,
             ServerStatistics& statistics, BufferPool& bufferPool, TaskExecutor& mainQueue,
             IEventBaseSource& eventBases, CryptoSetUp cryptoSetUp = nullptr);
    ~UdpMedia() override;

    // Settings, warnings and crypto; never refuses the start. A crypto that
    // cannot be set up turns streaming off: media never goes out in clear.
    bool prepare() override;
    // Opens the socket on "cvMainQ" and waits for it.
    void start() override;
    // Closes the socket on "cvMainQ" (inline when that executor has stopped)
    // and frees its event; before the i/o loops' bases are freed.
    void stop() override;
    // Drops the crypto and the session table, after the executors stopped.
    void release() override;
    // Takes over the socket's read event in place of the current one; stop frees it.
    void adoptSocketEvent(event* socketEvent);

    // Any thread.
    bool isStreamingEnabled() const { return _streamingEnabled.load(); }
    bool isSocketOpen() const { return _socketOpen.load(); }
    const MediaDatagram::Settings& settings() const { return _settings; }
    // The bound local port, 0 while the socket is closed.
    int localPort() const { return _localPort.load(); }

    // On "cvMainQ".
    void openSocket();
    void closeSocket();
    // Tells the link where and how to stream (serverMediaStreamingInfo).
    void sendStreamingInfo(uint64_t linkId);
    // The link's fan-out mode follows the use decision, when it is a client
    // of some route.
    void updateFanOut(uint64_t linkId);
    void reevaluateFanOut();
    // Housekeeping's tick: every client's mode against the use window, and
    // the sessions of links that are gone are forgotten.
    void tick();
    // What the i/o thread asks for after a receive error: clients on UDP are
    // told to fall back, the socket is reopened and every capable link is
    // offered UDP again.
    void recoverFromSocketError();
    // One datagram the i/o thread found deliverable (its session known, its
    // counter fresh after lastCounter, its op one a client sends), posted
    // with the link its session names; body holds its body (a stream frame
    // is marked as in network order).
    void processDatagram(uint64_t sessionId, uint64_t linkId, uint8_t op, uint32_t counter, uint32_t lastCounter,
                         const RefPtr<ReferencedBuffer>& body, const sockaddr_storage& source, size_t bytesRead);

    // On "cvMainQ", for the message prepared last: the use decision.
    bool isUsable(IConnection& link) override;
    // The fan-out's UDP branch, on "cvMainQ": sendPrepared stages the
    // client's datagram in its loop's outbox, publishPrepared hands every
    // outbox's share of the message to its loop.
    bool prepareDatagram(ReferencedBuffer& frame) override;
    bool sendPrepared(IConnection& link) override;
    void publishPrepared() override;

    // Datagrams handed to the loops and not yet sent; any thread, for tests
    // and benchmarks.
    size_t datagramsInFlight() const;

    // On "cvMainQ": the session id the link was told, 0 when none.
    uint64_t sessionIdOf(uint64_t linkId) const;

  private:
    static void cb_socket(int fd, short what, void* context);
    // The socket's i/o thread.
    void onSocketEvent(int fd, short what);

    bool usableAt(IConnection& link, uint64_t nowMs);
    bool isClientOfAnyRoute(IConnection& link) const;
    uint64_t sessionFor(uint64_t linkId);
    // The outbox that sends to link, the same for the link's life; null when
    // there is none.
    MediaOutbox* outboxFor(IConnection& link);
    // The outboxes, each with its own encryptor; made once, when the socket
    // first opens.
    void makeOutboxes();
    // At stop, on "cvMainQ", while the bases still exist.
    void freeOutboxes();
    // A non-blocking datagram socket with its options; -1 when given up.
    int makeSocket(int family);
    bool openIpv6();
    bool openIpv4();
    // Binds the socket and arms its read event; on failure gives the socket up.
    bool bindAndArm(int fd, const sockaddr* address, socklen_t addressLength);
    void giveUpSocket(int fd);
    void closeSocketOnMainQueue();

    // Constant after construction.
    LinkTable& _links;
    Streams& _streams;
    ServerStatistics& _statistics;
    BufferPool& _bufferPool;
    TaskExecutor& _mainQueue;
    IEventBaseSource& _eventBases;
    const CryptoSetUp _cryptoSetUp;

    // Written by prepare, read-only afterwards.
    MediaDatagram::Settings _settings;
    MediaCrypto _crypto;

    // Any thread.
    std::atomic<bool> _streamingEnabled{false};
    std::atomic<bool> _socketOpen{false};
    std::atomic<int> _localPort{0};
    // Set by the socket's i/o thread when it asked "cvMainQ" to reopen the
    // socket, cleared when the reopen starts.
    std::atomic<bool> _reopenAsked{false};

    // The socket's i/o thread: one datagram and its plaintext.
    std::vector<uint8_t> _receiveBuffer;
    std::vector<uint8_t> _decryptBuffer;
    // Changed by "cvMainQ" through posts, read by the socket's i/o thread.
    MediaSessions _sessions;

    // Any thread. Datagrams prove no sender, so each line anyone can cause
    // has one budget for all of them.
    LogBudget _versionLog{"Corvane", "datagrams of an unsupported version"};
    LogBudget _sessionLog{"Corvane", "datagrams naming an unknown session"};
    LogBudget _opLog{"Corvane", "datagrams of an invalid op"};
    LogBudget _replayLog{"Corvane", "debug lines about replayed datagrams", LOG_LEVEL_DEBUG};
    LogBudget _unreadableLog{"Corvane", "debug lines about unreadable datagrams", LOG_LEVEL_DEBUG};

    // Owned by "cvMainQ". _socket is the descriptor _sendSocket holds (-1
    // when none); the read event is on one loop.
    int _socket = -1;
    event* _socketEvent = nullptr;
    std::shared_ptr<MediaSendSocket> _sendSocket;
    // The socket closed last, while a sender may still hold it.
    std::weak_ptr<MediaSendSocket> _closedSocket;
    std::vector<std::unique_ptr<MediaOutbox>> _outboxes;
    // The message of the fan-out in progress, and the outboxes it staged in.
    ReferencedBuffer* _preparedFrame = nullptr;
    uint64_t _preparedNowMs = 0;
    std::vector<MediaOutbox*> _stagedOutboxes;
    // Session id -> link id, and back. Random ids, so that a datagram cannot
    // name another client's session by counting.
    std::unordered_map<uint64_t, uint64_t> _linkBySession;
    std::unordered_map<uint64_t, uint64_t> _sessionByLink;
};
