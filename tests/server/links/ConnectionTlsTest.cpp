#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/thread.h>
#include <openssl/ssl.h>

#include "config/CertificateDescriptor.h"
#include "config/CorvaneServer.h"
#include "server/FakeConnectionOwner.h"
#include "server/LoopbackTls.h"
#include "server/WireBytes.h"
#include "server/housekeeping/Housekeeping.h"
#include "server/links/Connection.h"
#include "server/links/LinkTable.h"
#include "server/reports/ReportSchedule.h"
#include "server/websocket/WebSocketClient.h"
#include "server/wire/WireFrame.h"
#include "shared/ProcessMonitor.h"
#include "shared/RecordingLogger.h"
#include "shared/TaskExecutor.h"
#include "shared/TestCertsHelpers.h"

using Bytes = std::vector<uint8_t>;
using WireBytes::wireFrame;

namespace
{

using namespace LoopbackTls;

// Test access to the link's bufferevent.
class InspectableConnection : public Connection
{
  public:
    using Connection::Connection;
    bufferevent* transport() const { return getBufferevent(); }
};

class TlsLinks : public ::testing::Test
{
  protected:
    // Frames sent from other threads reach the links through their loop's
    // outbox, as in the server.
    TlsLinks() { _owner.outboxes = {&_dialLoop.outbox(), &_acceptLoop.outbox()}; }

    struct Pair
    {
        RefPtr<InspectableConnection> outbound;
        RefPtr<InspectableConnection> inbound;
    };

    void TearDown() override
    {
        for (auto& link : _links)
            link->stop();
        _links.clear();
        for (SSL* session : _slowSessions)
            SSL_free(session);
        for (int fd : _slowReaders)
            ::close(fd);
    }

    RefPtr<InspectableConnection> track(InspectableConnection* link)
    {
        RefPtr<InspectableConnection> handle = RefPtr<InspectableConnection>::adopt(link);
        _links.push_back(handle);
        return handle;
    }

    // A dialled peer link and the accepted link at the other end, both up.
    Pair connectPair(uint64_t outboundId, uint64_t inboundId)
    {
        Pair pair;
        pair.outbound = track(new InspectableConnection(_client.get(), outboundId, -1, &_owner, _dialLoop.base()));
        pair.outbound->setType(ctPeerOutbound);
        pair.outbound->setRemoteHost("127.0.0.1");
        pair.outbound->setRemotePort(_listener.port());
        pair.outbound->setSni("localhost");
        pair.outbound->setConnectionTimeoutSecs(60);
        EXPECT_TRUE(pair.outbound->start());
        const int fd = _listener.accept();
        EXPECT_GE(fd, 0);
        pair.inbound = track(new InspectableConnection(_server.get(), inboundId, fd, &_owner, _acceptLoop.base()));
        pair.inbound->setType(ctPeerInbound);
        EXPECT_TRUE(pair.inbound->start());
        EXPECT_TRUE(_owner.waitForEvent("outboundEstablished", outboundId));
        EXPECT_TRUE(_owner.waitForEvent("inboundEstablished", inboundId));
        return pair;
    }

    // A plain client socket connected to the listener (closed at tear-down)
    // and, in accepted, its accepted end (-1 when the connect failed).
    int connectClient(int& accepted)
    {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        _slowReaders.push_back(fd);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(_listener.port()));
        accepted = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 ? _listener.accept() : -1;
        return fd;
    }

    // An accepted client link whose far end completed its handshake and then
    // never reads; both socket buffers are kept small.
    struct SlowReader
    {
        RefPtr<InspectableConnection> link;
        SSL* session = nullptr;
        int fd = -1;
    };
    SlowReader slowReader(uint64_t id, size_t limit)
    {
        SlowReader reader;
        reader.fd = socket(AF_INET, SOCK_STREAM, 0);
        _slowReaders.push_back(reader.fd);
        int small = 4096;
        setsockopt(reader.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(_listener.port()));
        if (connect(reader.fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
            return reader;
        const int accepted = _listener.accept();
        if (accepted < 0)
            return reader;
        setsockopt(accepted, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
        RefPtr<InspectableConnection> link =
            track(new InspectableConnection(_server.get(), id, accepted, &_owner, _acceptLoop.base()));
        link->setOutputLimit(limit, 60000);
        // It never sends a frame; that limit has a test of its own.
        link->setFirstFrameTimeoutSecs(0);
        if (!link->start())
            return reader;
        reader.session = SSL_new(_client.get());
        _slowSessions.push_back(reader.session);
        SSL_set_fd(reader.session, reader.fd);
        if (SSL_connect(reader.session) != 1)
            return reader;
        reader.link = link;
        return reader;
    }

    FakeConnectionOwner _owner;
    SslCtxPtr _server = serverContext();
    SslCtxPtr _client = clientContext();
    Listener _listener;
    EventLoop _dialLoop;
    EventLoop _acceptLoop;
    std::vector<RefPtr<InspectableConnection>> _links;
    std::vector<SSL*> _slowSessions;
    std::vector<int> _slowReaders;
};

TEST_F(TlsLinks, ExchangeFramesBothWaysWithEqualKeyingMaterial)
{
    Pair pair = connectPair(1, 2);

    const uint8_t* a = pair.outbound->getKeyingMaterial();
    const uint8_t* b = pair.inbound->getKeyingMaterial();
    ASSERT_EQ(32u, pair.outbound->getKeyingMaterialLength());
    EXPECT_EQ(0, std::memcmp(a, b, 32));
    EXPECT_NE(Bytes(32, 0), Bytes(a, a + 32));
    EXPECT_NE("", pair.inbound->getAddress());
    EXPECT_EQ(AF_INET, pair.inbound->getSocketFamily());
    // The dialling side knows the certificate the accepting side presented;
    // the accepting side asked for none.
    ConfigurationObjects::CertificateDescriptor presented;
    ASSERT_TRUE(pair.outbound->getFarEndCertificate(presented));
    EXPECT_NE(std::string::npos, presented.subject.find("localhost"));
    EXPECT_EQ(TestCerts::pki().leaf.certificatePem, presented.certificatePem);
    EXPECT_FALSE(pair.inbound->getFarEndCertificate(presented));

    const Bytes toServer = wireFrame(9, 258, {0x00, 0x01, 'h', 'i'});
    const Bytes toPeer = wireFrame(9, 7, Bytes(3000, 0x33));
    for (int i = 0; i < 20; ++i)
    {
        ReferencedBuffer* up = hostFrame(_owner.pool, toServer);
        pair.outbound->enqueue(up);
        up->release();
        ReferencedBuffer* down = hostFrame(_owner.pool, toPeer);
        pair.inbound->enqueue(down);
        down->release();
    }
    ASSERT_TRUE(_owner.waitFor([&] { return _owner.receivedFromLocked(1) == 20 && _owner.receivedFromLocked(2) == 20; },
                               kWaitMs));
    for (const auto& r : _owner.receivedCopy())
    {
        EXPECT_TRUE(r.fromPeer);
        // The receiving link hands frames over in host order, as they were built.
        EXPECT_EQ(r.id == 2 ? hostOrder(toServer) : hostOrder(toPeer), r.frame);
    }
}

TEST_F(TlsLinks, MarkedFrameReachesSeveralLinksUnchanged)
{
    Pair first = connectPair(11, 12);
    Pair second = connectPair(21, 22);

    const Bytes wire = wireFrame(9, 0x01020304, {0x00, 0x09, 1, 2, 3});
    ReferencedBuffer* frame = hostFrame(_owner.pool, wire);
    ASSERT_TRUE(ProtocolUtils::markHeaderInNetworkOrder(*frame));
    first.inbound->enqueue(frame);
    second.inbound->enqueue(frame);
    first.inbound->enqueue(frame);
    EXPECT_EQ(wire, Bytes(frame->payload().data(), frame->payload().data() + frame->payload().size()));
    frame->release();

    ASSERT_TRUE(_owner.waitFor([&] { return _owner.receivedFromLocked(11) == 2 && _owner.receivedFromLocked(21) == 1; },
                               kWaitMs));
    for (const auto& r : _owner.receivedCopy())
        EXPECT_EQ(hostOrder(wire), r.frame);
}

TEST_F(TlsLinks, SlowReaderHitsItsOutputLimitWithoutHoldingUpAnotherLink)
{
    Pair healthy = connectPair(31, 32);

    constexpr size_t kLimit = 64 * 1024;
    SlowReader reader = slowReader(40, kLimit);
    ASSERT_TRUE(reader.link);
    RefPtr<InspectableConnection> slow = reader.link;

    const Bytes stream = wireFrame(9, 0, Bytes(198, 0x44)); // a 200-byte stream message payload
    ReferencedBuffer* frame = hostFrame(_owner.pool, stream);
    ASSERT_TRUE(ProtocolUtils::markHeaderInNetworkOrder(*frame));
    size_t largestBacklog = 0;
    for (int i = 0; i < 200000 && slow->getDroppedStreamMessages() < 100; ++i)
    {
        slow->enqueue(frame);
        largestBacklog = std::max(largestBacklog, slow->getPendingOutputBytes());
        if (i % 500 == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_GE(slow->getDroppedStreamMessages(), 100u);
    // At most one frame beyond the limit is ever queued.
    EXPECT_LE(largestBacklog, kLimit + stream.size());

    // Control messages still go out over the limit; the healthy link is unaffected.
    const size_t before = slow->getPendingOutputBytes();
    ReferencedBuffer* control = hostFrame(_owner.pool, wireFrame(11, 1, {'{', '}'}));
    slow->enqueue(control);
    control->release();
    EXPECT_EQ(before + 12, slow->getPendingOutputBytes());
    for (int i = 0; i < 50; ++i)
        healthy.inbound->enqueue(frame);
    EXPECT_TRUE(_owner.waitFor([&] { return _owner.receivedFromLocked(31) == 50; }, kWaitMs));
    EXPECT_EQ(0, _owner.eventCount("closed", 40));

    // Staying over the limit closes the link through its event path.
    slow->setOutputLimit(kLimit, 0);
    for (int i = 0; i < 5000 && _owner.eventCount("closed", 40) == 0; ++i)
    {
        slow->enqueue(frame);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(_owner.waitForEvent("closed", 40));
    EXPECT_EQ(0, _owner.eventCount("inboundLost", 32));
    frame->release();
}

TEST_F(TlsLinks, RepliesNobodyReadsCannotGrowOutputPastTwiceTheLimit)
{
    constexpr size_t kLimit = 16 * 1024;
    SlowReader reader = slowReader(45, kLimit);
    ASSERT_TRUE(reader.link);
    RecordingLogger log;

    const Bytes reply = wireFrame(11, 1, Bytes(100, '1'));
    size_t largestBacklog = 0;
    for (int i = 0; i < 100000 && _owner.eventCount("closed", 45) == 0; ++i)
    {
        ReferencedBuffer* frame = hostFrame(_owner.pool, reply);
        reader.link->enqueue(frame);
        frame->release();
        largestBacklog = std::max(largestBacklog, reader.link->getPendingOutputBytes());
        if (i % 200 == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(_owner.waitForEvent("closed", 45));
    EXPECT_LE(largestBacklog, 2 * kLimit + reply.size());
    EXPECT_TRUE(log.mentions("times the link's limit; closing the link"));
}

TEST_F(TlsLinks, StalledReceiverWithNoFurtherTrafficIsClosedOnHousekeepingsTick)
{
    constexpr size_t kLimit = 16 * 1024;
    SlowReader reader = slowReader(46, kLimit);
    ASSERT_TRUE(reader.link);

    // Over the limit but under twice it, and then nothing more is queued.
    // Topped up until the socket's buffers are full: on a busy machine the
    // loop may hand the kernel much of what was queued only afterwards.
    const Bytes reply = wireFrame(11, 1, Bytes(100, '1'));
    for (int round = 0; round < 100 && reader.link->getPendingOutputBytes() < kLimit + 2048; ++round)
    {
        for (int i = 0; i < 100000 && reader.link->getPendingOutputBytes() < kLimit + 4096; ++i)
        {
            ReferencedBuffer* frame = hostFrame(_owner.pool, reply);
            reader.link->enqueue(frame);
            frame->release();
            if (i % 200 == 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_GE(reader.link->getPendingOutputBytes(), kLimit);
    // The clock started with the first frame over the limit; the time it
    // allows is now over.
    reader.link->setOutputLimit(kLimit, 0);
    EXPECT_EQ(0, _owner.eventCount("closed", 46));

    LinkTable links;
    links.insert(RefPtr<IConnection>(reader.link.get()));
    const ConfigurationObjects::CorvaneServer configuration;
    const Sys::ProcessMonitor monitor;
    ReportSchedule reports;
    Housekeeping housekeeping(configuration, monitor, _owner.pool, reports, links, nullptr);
    // The frames reach the link's output on its loop: on a busy machine the
    // clock may start only with a tick, and the next tick closes the link.
    bool closed = false;
    for (int tick = 0; tick < 100 && !closed; ++tick)
    {
        housekeeping.run(1000);
        closed = _owner.waitForEvent("closed", 46, 200);
    }
    EXPECT_TRUE(closed);
    links.removeAll();
}

TEST_F(TlsLinks, AcceptedLinkWithoutHandshakeOrFirstFrameIsClosedAfterTheLimit)
{
    const struct
    {
        const char* what;
        uint64_t id;
        bool handshake;
    } cases[] = {{"connect that never handshakes", 47, false}, {"handshake but no frame", 48, true}};
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        int accepted = -1;
        const int fd = connectClient(accepted);
        ASSERT_GE(accepted, 0);
        RefPtr<InspectableConnection> link =
            track(new InspectableConnection(_server.get(), c.id, accepted, &_owner, _acceptLoop.base()));
        link->setFirstFrameTimeoutSecs(1);
        ASSERT_TRUE(link->start());
        if (c.handshake)
        {
            SSL* session = SSL_new(_client.get());
            _slowSessions.push_back(session);
            SSL_set_fd(session, fd);
            ASSERT_EQ(1, SSL_connect(session));
        }
        EXPECT_TRUE(_owner.waitForEvent("closed", c.id));
    }
}

// A far end that trickles its bytes in, each one sooner than the limit,
// is closed all the same: before its first frame by the time since its
// accept, after it by the time since the frame it left unfinished began.
TEST_F(TlsLinks, DrippingFarEndIsClosedByItsDeadlineHoweverOftenBytesArrive)
{
    enum class Setup
    {
        none,           // the drip is the TLS handshake itself
        tls,            // handshake, then the drip
        tlsFrame,       // handshake and one whole frame, then the drip
        upgrade,        // websocket upgrade on the TLS port, then the drip
        upgradeMessage, // upgrade and one whole message, then the drip
    };
    // An opcode the link answers nothing to: whole, it is only counted.
    const Bytes unsupported = wireFrame(200, 0, {});
    // Longer than the drips of the longest wait: never whole.
    const Bytes frame = wireFrame(10, 7, Bytes(1000, '{'));
    Bytes clientHello = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01, 0xfc, 0x03, 0x03};
    clientHello.resize(200, 0);
    const struct
    {
        const char* what;
        Setup setup;
        Bytes drip; // sent one byte at a time; empty: nothing at all
    } cases[] = {
        {"partial TLS record", Setup::none, clientHello},
        {"frame header and payload after the handshake", Setup::tls, frame},
        {"second frame", Setup::tlsFrame, frame},
        {"upgraded link that never sends a frame", Setup::upgrade, {}},
        {"upgraded link dripping a message", Setup::upgrade, WebSocketClient::clientMessage(frame)},
        {"upgraded link dripping its second message", Setup::upgradeMessage, WebSocketClient::clientMessage(frame)},
    };
    // Three bytes a second restart any limit measured from the last byte.
    constexpr int kDripMs = 300;
    constexpr int kMaxDrips = 20000 / kDripMs;
    uint64_t id = 60;
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        ++id;
        int accepted = -1;
        const int fd = connectClient(accepted);
        ASSERT_GE(accepted, 0);
        RefPtr<InspectableConnection> link =
            track(new InspectableConnection(_server.get(), id, accepted, &_owner, _acceptLoop.base()));
        link->setFirstFrameTimeoutSecs(1);
        link->setFrameTimeoutSecs(1);
        ASSERT_TRUE(link->start());
        SSL* session = nullptr;
        if (c.setup != Setup::none)
        {
            session = SSL_new(_client.get());
            _slowSessions.push_back(session);
            SSL_set_fd(session, fd);
            ASSERT_EQ(1, SSL_connect(session));
        }
        const bool upgraded = c.setup == Setup::upgrade || c.setup == Setup::upgradeMessage;
        ASSERT_TRUE(!upgraded || WebSocketClient::upgradeOverTls(session));
        if (c.setup == Setup::tlsFrame || c.setup == Setup::upgradeMessage)
        {
            const Bytes whole = c.setup == Setup::tlsFrame ? unsupported : WebSocketClient::clientMessage(unsupported);
            ASSERT_EQ(static_cast<int>(whole.size()), SSL_write(session, whole.data(), static_cast<int>(whole.size())));
            // Whole, the first frame ends the limit since the accept.
            for (int wait = 0; wait < 2000 && link->isAwaitingFirstFrame(); ++wait)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ASSERT_FALSE(link->isAwaitingFirstFrame());
        }
        bool closed = false;
        for (int drip = 0; drip < kMaxDrips && !closed; ++drip)
        {
            if (!c.drip.empty())
            {
                const uint8_t byte = c.drip[static_cast<size_t>(drip)];
                if (session != nullptr)
                    SSL_write(session, &byte, 1);
                else
                    ::send(fd, &byte, 1, MSG_NOSIGNAL);
            }
            closed = _owner.waitForEvent("closed", id, kDripMs);
        }
        EXPECT_TRUE(closed);
    }
}

// A client writes registrations and never reads; the server has answered
// none of them yet. On either carriage the link takes exactly as many as
// may wait, holds back the rest of its read, and reads no further until
// they are answered; then the rest come in, every one of them.
TEST_F(TlsLinks, ClientWritingRequestsFasterThanTheyAreAnsweredIsReadNoFurther)
{
    constexpr int kRequests = 2000;
    const struct
    {
        const char* carriage;
        uint64_t id;
        bool webSocket;
    } carriages[] = {{"tls", 49, false}, {"websocket over tls", 149, true}};
    for (const auto& c : carriages)
    {
        SCOPED_TRACE(c.carriage);
        _owner.holdRequests = true;
        int accepted = -1;
        const int fd = connectClient(accepted);
        ASSERT_GE(accepted, 0);
        RefPtr<InspectableConnection> link =
            track(new InspectableConnection(_server.get(), c.id, accepted, &_owner, _acceptLoop.base()));
        ASSERT_TRUE(link->start());
        SSL* session = SSL_new(_client.get());
        _slowSessions.push_back(session);
        SSL_set_fd(session, fd);
        ASSERT_EQ(1, SSL_connect(session));
        if (c.webSocket)
        {
            ASSERT_TRUE(WebSocketClient::upgradeOverTls(session));
        }

        // A message of the carriage per frame.
        auto carried = [&](const Bytes& frame) { return c.webSocket ? WebSocketClient::clientMessage(frame) : frame; };
        const Bytes hello = carried(wireFrame(19, 0, Bytes{'{', '}'}));
        ASSERT_EQ(static_cast<int>(hello.size()), SSL_write(session, hello.data(), static_cast<int>(hello.size())));
        Bytes flood;
        for (int i = 1; i <= kRequests; ++i)
        {
            const std::string body =
                "{\"leafId\":\"leaf\",\"streamId\":\"S" + std::to_string(i) + "\",\"clientToken\":1}";
            const Bytes frame = carried(wireFrame(1, static_cast<uint32_t>(i), Bytes(body.begin(), body.end())));
            flood.insert(flood.end(), frame.begin(), frame.end());
        }
        // Written from its own thread: once the server stops reading, the
        // write waits in TCP until the requests are answered.
        std::thread writer([&] { SSL_write(session, flood.data(), static_cast<int>(flood.size())); });
        // A failed check must not leave the writer waiting on a paused link.
        struct Join
        {
            std::thread& thread;
            int fd;
            ~Join()
            {
                ::shutdown(fd, SHUT_RDWR);
                thread.join();
            }
        } join{writer, fd};

        ASSERT_TRUE(_owner.waitFor([&] { return _owner.heldTickets.size() >= RequestGauge::kMaxRequestsInFlight; }));
        for (int i = 0; i < kWaitMs && !link->getRequestGauge().isPaused(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(link->getRequestGauge().isPaused());
        EXPECT_EQ(static_cast<int>(RequestGauge::kMaxRequestsInFlight), _owner.eventCount("registerStream", c.id));
        // Nothing more is read while paused.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(static_cast<int>(RequestGauge::kMaxRequestsInFlight), _owner.eventCount("registerStream", c.id));

        _owner.answerHeldRequests();
        EXPECT_TRUE(_owner.waitForEventCount("registerStream", c.id, kRequests));
        EXPECT_EQ(0, _owner.eventCount("closed", c.id));
        EXPECT_EQ(0u, link->getRequestGauge().inFlight());
    }
}

TEST_F(TlsLinks, ShutdownSocketLeavesClosingToTheTransport)
{
    RecordingLogger log;
    Pair pair = connectPair(51, 52);
    const int fd = bufferevent_getfd(pair.inbound->transport());
    ASSERT_GT(fd, 0);

    pair.inbound->shutdownSocket();
    // The far end sees the link go, and the near end reports it through its
    // own event path, quietly.
    EXPECT_TRUE(_owner.waitForEvent("outboundLost", 51));
    EXPECT_TRUE(_owner.waitForEvent("inboundLost", 52));
    EXPECT_FALSE(log.mentions("inbound connection lost to"));
    // Still open until the transport is freed, which closes it once.
    EXPECT_NE(-1, fcntl(fd, F_GETFD));
    pair.inbound->stop();
    // The transport finishes freeing itself on its loop.
    bool closed = false;
    for (int i = 0; i < kWaitMs / 10 && !closed; ++i)
    {
        closed = fcntl(fd, F_GETFD) == -1 && errno == EBADF;
        if (!closed)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(closed);
}

// A peering document may move a peer to another host while its link's loop
// reads the target (its loss lines, a dial): the loop reads a whole target.
TEST_F(TlsLinks, ADialTargetChangedWhileTheLinkReportsItsLossIsReadWhole)
{
    Pair pair = connectPair(61, 62);
    std::atomic<bool> lost{false};
    std::thread retarget(
        [&]()
        {
            for (int i = 0; !lost && i < 1000000; ++i)
            {
                pair.outbound->setRemoteHost(i % 2 == 0 ? "localhost" : "127.0.0.1");
                pair.outbound->setRemotePort(_listener.port() + i % 2);
                pair.outbound->setSni(i % 2 == 0 ? "peer.example" : "localhost");
            }
        });
    pair.inbound->shutdownSocket();
    EXPECT_TRUE(_owner.waitForEvent("outboundLost", 61));
    lost = true;
    retarget.join();
}

TEST_F(TlsLinks, WriteFailureClosesTheLinkWithoutEndingTheProcess)
{
    Pair pair = connectPair(61, 62);
    // A frozen output refuses every write, as an exhausted one would.
    evbuffer_freeze(bufferevent_get_output(pair.inbound->transport()), 0);
    RecordingLogger log;
    ReferencedBuffer* frame = hostFrame(_owner.pool, wireFrame(9, 0, {0, 1}));
    pair.inbound->enqueue(frame);
    frame->release();
    EXPECT_TRUE(_owner.waitForEvent("inboundLost", 62));
    char expected[64];
    snprintf(expected, sizeof(expected), "{%p} bufferevent_write failed", static_cast<void*>(pair.inbound.get()));
    EXPECT_EQ(1, log.count('E', expected));
}

TEST_F(TlsLinks, AcceptedLinkClosesItsSocketWhenItNeverStarts)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    {
        RefPtr<Connection> link = RefPtr<Connection>::adopt(new Connection(_server.get(), 70, fd, &_owner, nullptr));
        RecordingLogger log;
        EXPECT_FALSE(link->start());
    }
    EXPECT_EQ(-1, fcntl(fd, F_GETFD));
}

TEST_F(TlsLinks, StartNeverReplacesALiveTransport)
{
    Pair pair = connectPair(81, 82);
    RecordingLogger log;
    for (InspectableConnection* link : {pair.outbound.get(), pair.inbound.get()})
    {
        bufferevent* live = link->transport();
        EXPECT_FALSE(link->start());
        EXPECT_EQ(live, link->transport());
    }
    EXPECT_EQ(2, static_cast<int>(log.lines().size()));
    EXPECT_TRUE(log.mentions("start refused: the link is running; stop it first"));

    // Both ends still carry frames.
    ReferencedBuffer* frame = hostFrame(_owner.pool, wireFrame(9, 3, {0, 1, 'x'}));
    pair.outbound->enqueue(frame);
    frame->release();
    EXPECT_TRUE(_owner.waitFor([&] { return _owner.receivedFromLocked(82) == 1; }));
}

TEST_F(TlsLinks, FailedConnectLeavesTheLinkStoppedAndReadyToStartAgain)
{
    RefPtr<InspectableConnection> link =
        track(new InspectableConnection(_client.get(), 91, -1, &_owner, _dialLoop.base()));
    link->setType(ctPeerOutbound);
    link->setRemoteHost("127.0.0.1");
    link->setRemotePort(0); // refused by the connect call itself
    RecordingLogger log;
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        EXPECT_FALSE(link->start());
        EXPECT_EQ(nullptr, link->transport());
    }
    EXPECT_EQ(2, log.count('E', "start() could not connect to '127.0.0.1:0'"));
    EXPECT_FALSE(log.mentions("start refused"));
}

// A close the send path scheduled is still waiting on the link's loop when
// the link is stopped and the loop freed: nothing of the link may be kept.
TEST_F(TlsLinks, CloseScheduledJustBeforeStopKeepsNoReference)
{
    // Ends as the server's loops do: what is still queued is dropped unrun.
    std::unique_ptr<EventLoop> loop(new EventLoop(false));
    RefPtr<InspectableConnection> outbound =
        track(new InspectableConnection(_client.get(), 101, -1, &_owner, _dialLoop.base()));
    outbound->setType(ctPeerOutbound);
    outbound->setRemoteHost("127.0.0.1");
    outbound->setRemotePort(_listener.port());
    ASSERT_TRUE(outbound->start());
    const int fd = _listener.accept();
    ASSERT_GE(fd, 0);
    RefPtr<InspectableConnection> inbound =
        RefPtr<InspectableConnection>::adopt(new InspectableConnection(_server.get(), 102, fd, &_owner, loop->base()));
    inbound->setType(ctPeerInbound);
    ASSERT_TRUE(inbound->start());
    ASSERT_TRUE(_owner.waitForEvent("inboundEstablished", 102));

    // The loop is held inside a callback of its own, told to end after it.
    struct Gate
    {
        std::atomic<bool> entered{false};
        std::atomic<bool> open{false};
    } gate;
    ASSERT_EQ(0, event_base_once(
                     loop->base(), -1, EV_TIMEOUT,
                     [](int, short, void* context)
                     {
                         Gate* held = static_cast<Gate*>(context);
                         held->entered = true;
                         for (int i = 0; i < kWaitMs && !held->open; ++i)
                             std::this_thread::sleep_for(std::chrono::milliseconds(1));
                     },
                     &gate, nullptr));
    for (int i = 0; i < kWaitMs && !gate.entered; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(gate.entered);

    // A refused write schedules the close on the held loop.
    RecordingLogger log;
    evbuffer_freeze(bufferevent_get_output(inbound->transport()), 0);
    ReferencedBuffer* frame = hostFrame(_owner.pool, wireFrame(9, 0, {0, 1}));
    inbound->enqueue(frame);
    frame->release();
    ASSERT_TRUE(log.mentions("bufferevent_write failed"));
    inbound->stop();
    event_base_loopbreak(loop->base());
    gate.open = true;
    loop.reset();

    EXPECT_EQ(0, _owner.eventCount("inboundLost", 102));
    EXPECT_EQ(1, inbound->getRefCount());
}

} // namespace

namespace
{

// Holds a loop's thread inside a callback until opened: nothing queued for
// the loop's links is written meanwhile. While held, work handed to run() is
// done on the loop's thread, inside the hold.
class LoopHold
{
  public:
    explicit LoopHold(event_base* base)
    {
        event_base_once(base, -1, EV_TIMEOUT, &LoopHold::held, this, nullptr);
        waitUntil(_entered);
    }
    ~LoopHold() { open(); }
    LoopHold(const LoopHold&) = delete;
    LoopHold& operator=(const LoopHold&) = delete;

    bool isHeld() const { return _entered && !_left; }
    // Runs work on the held loop's thread and waits for it.
    void run(std::function<void()> work)
    {
        {
            std::lock_guard<std::mutex> guard(_lock);
            _work = std::move(work);
        }
        _workDone = false;
        _workReady = true;
        waitUntil(_workDone);
    }
    void open()
    {
        _open = true;
        waitUntil(_left);
    }

  private:
    static void waitUntil(const std::atomic<bool>& flag)
    {
        for (int i = 0; i < kWaitMs && !flag; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    static void held(int, short, void* context)
    {
        LoopHold* self = static_cast<LoopHold*>(context);
        self->_entered = true;
        for (int i = 0; i < 4 * kWaitMs && !self->_open; ++i)
        {
            if (self->_workReady.exchange(false))
            {
                std::function<void()> work;
                {
                    std::lock_guard<std::mutex> guard(self->_lock);
                    work.swap(self->_work);
                }
                work();
                self->_workDone = true;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        self->_left = true;
    }

    std::atomic<bool> _entered{false};
    std::atomic<bool> _open{false};
    std::atomic<bool> _left{false};
    std::atomic<bool> _workReady{false};
    std::atomic<bool> _workDone{false};
    std::mutex _lock;
    std::function<void()> _work;
};

// The sequence number a test frame carries in its payload.
Bytes numberedStreamFrame(uint32_t n)
{
    return wireFrame(9, 0, {0x00, 0x07, uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
}

uint32_t sequenceOf(const Bytes& hostFrame)
{
    const size_t at = hostFrame.size() - 4;
    return (uint32_t(hostFrame[at]) << 24) | (uint32_t(hostFrame[at + 1]) << 16) | (uint32_t(hostFrame[at + 2]) << 8) |
           uint32_t(hostFrame[at + 3]);
}

// Frames waiting for their loop already count as the link's output: the
// limit drops stream messages, and keeps control messages, before any of
// them reached the transport.
TEST_F(TlsLinks, FramesWaitingForTheLoopCountTowardsTheOutputLimit)
{
    Pair pair = connectPair(81, 82);
    constexpr size_t kLimit = 4096;
    pair.inbound->setOutputLimit(kLimit, 60000);
    const Bytes stream = wireFrame(9, 0, Bytes(190, 0x44));
    ReferencedBuffer* frame = hostFrame(_owner.pool, stream);
    ASSERT_TRUE(ProtocolUtils::markHeaderInNetworkOrder(*frame));
    size_t admitted = 0;
    {
        LoopHold hold(_acceptLoop.base());
        ASSERT_TRUE(hold.isHeld());
        const size_t before = pair.inbound->getPendingOutputBytes();
        ASSERT_LT(before, kLimit);
        for (int i = 0; i < 100; ++i)
            pair.inbound->enqueue(frame);
        admitted = (kLimit - before + stream.size() - 1) / stream.size();
        EXPECT_EQ(100 - admitted, pair.inbound->getDroppedStreamMessages());
        EXPECT_EQ(before + admitted * stream.size(), pair.inbound->getPendingOutputBytes());
        EXPECT_EQ(admitted, _acceptLoop.outbox().queuedCount());

        ReferencedBuffer* control = hostFrame(_owner.pool, wireFrame(11, 1, {'{', '}'}));
        pair.inbound->enqueue(control);
        control->release();
        EXPECT_EQ(before + admitted * stream.size() + 12, pair.inbound->getPendingOutputBytes());
    }
    frame->release();
    EXPECT_TRUE(_owner.waitFor([&] { return _owner.receivedFromLocked(81) == admitted; }, kWaitMs));
    for (int i = 0; i < kWaitMs && pair.inbound->getPendingOutputBytes() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(0u, pair.inbound->getPendingOutputBytes());
    EXPECT_EQ(admitted, _owner.receivedFrom(81));
}

// A frame written on the link's own loop never overtakes one another thread
// queued for it before; with nothing queued it goes out at once.
TEST_F(TlsLinks, FramesFromTheLoopAndFromOtherThreadsKeepTheirOrder)
{
    Pair pair = connectPair(83, 84);
    RefPtr<InspectableConnection> link = pair.inbound;
    auto send = [&](uint32_t n)
    {
        ReferencedBuffer* frame = hostFrame(_owner.pool, numberedStreamFrame(n));
        link->enqueue(frame);
        frame->release();
    };
    // The first frame from this thread makes the loop drain its outbox once.
    send(0);
    ASSERT_TRUE(_owner.waitFor([&] { return _owner.receivedFromLocked(83) == 1; }, kWaitMs));

    struct Round
    {
        const char* name;
        bool queuedFirst; // a frame from this thread waits in the outbox
    };
    const Round rounds[] = {{"loop behind a queued frame", true}, {"loop with nothing queued", false}};
    uint32_t next = 1;
    for (int repeat = 0; repeat < 50; ++repeat)
    {
        for (const Round& round : rounds)
        {
            SCOPED_TRACE(round.name);
            // The last round's frames are written before the loop is held
            // again: otherwise the hold may come first and they still wait.
            ASSERT_TRUE(_owner.waitFor([&] { return _acceptLoop.outbox().queuedCount() == 0; }, kWaitMs));
            LoopHold hold(_acceptLoop.base());
            ASSERT_TRUE(hold.isHeld());
            if (round.queuedFirst)
                send(next++);
            const uint32_t fromLoop = next++;
            size_t queuedDuringWrite = 0;
            hold.run(
                [&]
                {
                    send(fromLoop);
                    queuedDuringWrite = _acceptLoop.outbox().queuedCount();
                });
            // Behind a queued frame the loop's own frame queues too; alone it
            // is written straight away.
            EXPECT_EQ(round.queuedFirst ? 2u : 0u, queuedDuringWrite);
        }
    }
    ASSERT_TRUE(_owner.waitFor([&] { return _owner.receivedFromLocked(83) == next; }, kWaitMs));
    const auto received = _owner.receivedCopy();
    std::vector<uint32_t> order;
    for (const auto& r : received)
        order.push_back(sequenceOf(r.frame));
    std::vector<uint32_t> expected(next);
    for (uint32_t i = 0; i < next; ++i)
        expected[i] = i;
    EXPECT_EQ(expected, order);
}

// A link stopped while frames wait for its loop writes none of them and
// keeps no reference: every frame goes back to the pool.
TEST_F(TlsLinks, StoppedLinkDropsWhatStillWaitsForItsLoop)
{
    Pair pair = connectPair(85, 86);
    const int references = pair.inbound->getRefCount();
    PoolStats before;
    _owner.pool.getStats(before);
    {
        LoopHold hold(_acceptLoop.base());
        ASSERT_TRUE(hold.isHeld());
        for (uint32_t n = 0; n < 50; ++n)
        {
            ReferencedBuffer* frame = hostFrame(_owner.pool, numberedStreamFrame(n));
            pair.inbound->enqueue(frame);
            frame->release();
        }
        ASSERT_EQ(50u, _acceptLoop.outbox().queuedCount());
        pair.inbound->stop();
        EXPECT_EQ(0u, pair.inbound->getPendingOutputBytes());
    }
    EXPECT_TRUE(_owner.waitForEvent("outboundLost", 85));
    // The loop takes the queue whole and releases each entry's frame and link
    // only once it has gone through them all: wait for the last reference,
    // not for an empty queue.
    PoolStats after;
    for (int i = 0; i < kWaitMs && (_acceptLoop.outbox().queuedCount() != 0 || after.active != before.active ||
                                    pair.inbound->getRefCount() != references);
         ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        _owner.pool.getStats(after);
    }
    EXPECT_EQ(before.active, after.active);
    EXPECT_EQ(references, pair.inbound->getRefCount());
    EXPECT_EQ(0u, _owner.receivedFrom(85));
}

// Frames a task executor's worker queues wake their loop once the worker
// idles, not while it still runs the task that queued them.
TEST_F(TlsLinks, FramesFromAnExecutorTaskWaitForTheWorkerToIdle)
{
    Pair pair = connectPair(87, 88);
    TaskExecutor executor;
    executor.start(0);
    size_t queuedAtTheTaskEnd = 0;
    ASSERT_TRUE(executor.submitAndWait("burst",
                                       [&]
                                       {
                                           for (uint32_t n = 0; n < 20; ++n)
                                           {
                                               ReferencedBuffer* frame = hostFrame(_owner.pool, numberedStreamFrame(n));
                                               pair.inbound->enqueue(frame);
                                               frame->release();
                                           }
                                           // Time the loop would have had to drain a
                                           // woken outbox.
                                           std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                           queuedAtTheTaskEnd = _acceptLoop.outbox().queuedCount();
                                       }));
    EXPECT_EQ(20u, queuedAtTheTaskEnd);
    EXPECT_TRUE(_owner.waitFor([&] { return _owner.receivedFromLocked(87) == 20; }, kWaitMs));
    executor.stop();
}

} // namespace
