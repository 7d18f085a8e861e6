#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <event2/thread.h>

#include "server/CorvaneTestAccess.h"
#include "server/QueueGate.h"
#include "server/RelayClient.h"
#include "server/StreamsHarness.h"
#include "server/links/Admission.h"
#include "server/links/Connection.h"
#include "server/quic/QuicRelayClient.h"
#include "shared/FreePorts.h"
#include "shared/RecordingLogger.h"

namespace
{

struct AdmissionCase
{
    const char* what;
    double smoothedCpu;
    uint64_t lowDepth;
    uint64_t normalDepth;
    uint64_t links;
    uint32_t maxClients;
    uint32_t maxPeers;
    bool admitted;
    const char* line; // the refusal's warning, when refused
};

TEST(Admission, ChecksRunInOrderAndTheFirstRefusalWins)
{
    const AdmissionCase cases[] = {
        {"all clear", 10, 0, 0, 0, 2, 1, true, nullptr},
        {"no link limit", 10, 0, 0, 100000, 0, 0, true, nullptr},
        {"cpu at the threshold", 75, 0, 0, 0, 0, 0, false,
         "cannot accept incoming connection: smoothed cpu of 75.00% (instant 12.50%) exceeds threshold of 75.00%"},
        {"cpu just below", 74.99, 0, 0, 0, 0, 0, true, nullptr},
        {"cpu wins over the queues", 90, 64, 256, 3, 2, 1, false,
         "cannot accept incoming connection: smoothed cpu of 90.00% (instant 12.50%) exceeds threshold of 75.00%"},
        {"low-priority depth at the threshold", 10, 64, 0, 0, 0, 0, false,
         "cannot accept incoming connection: queue low priority depth of 64 exceeds threshold of 64"},
        {"low-priority depth just below", 10, 63, 0, 0, 0, 0, true, nullptr},
        {"low wins over normal", 10, 70, 300, 0, 0, 0, false,
         "cannot accept incoming connection: queue low priority depth of 70 exceeds threshold of 64"},
        {"normal depth at the threshold", 10, 0, 256, 0, 0, 0, false,
         "cannot accept incoming connection: queue normal priority depth of 256 exceeds threshold of 256"},
        {"links at the limit", 10, 0, 0, 3, 2, 1, false,
         "cannot accept incoming connection: maximum connections of 3 meets or exceeds threshold of 3"},
        {"links below the limit", 10, 0, 0, 2, 2, 1, true, nullptr},
        {"peers alone set the limit", 10, 0, 0, 1, 0, 1, false,
         "cannot accept incoming connection: maximum connections of 1 meets or exceeds threshold of 1"},
    };
    RecordingLogger log;
    for (const AdmissionCase& c : cases)
    {
        SCOPED_TRACE(c.what);
        log.clear();
        ConfigurationObjects::CorvaneServerLimits limits;
        limits.maxClients = c.maxClients;
        limits.maxPeers = c.maxPeers;
        Admission::Sample sample;
        sample.smoothedCpu = c.smoothedCpu;
        sample.instantCpu = 12.5;
        sample.lowPriorityDepth = c.lowDepth;
        sample.normalPriorityDepth = c.normalDepth;
        sample.linkCount = c.links;
        EXPECT_EQ(c.admitted, Admission::admits(limits, sample));
        if (c.line != nullptr)
            EXPECT_EQ(1, log.count('W', c.line));
        else
            EXPECT_TRUE(log.lines().empty());
    }
}

class Accepting : public ::testing::Test
{
  protected:
    Accepting()
    {
        // A busy test machine must not refuse links by its CPU load.
        _h.configuration.limits.denyNewConnectionCpuThreshold = 101;
        _h.configuration.limits.maxClients = 2;
        _h.configuration.limits.maxPeers = 0;
    }

    // The id of the accepted link without a socket, 0 when refused.
    uint64_t acceptWithoutSocket()
    {
        RefPtr<IConnection> link = _h.clientLinks.acceptConnection(-1, 0, nullptr);
        return link ? link->getId() : 0;
    }

    StreamsHarness _h;
};

TEST_F(Accepting, OnlyAdmittedLinksConsumeConnectionIds)
{
    RecordingLogger log;
    EXPECT_EQ(1u, acceptWithoutSocket());
    EXPECT_EQ(2u, acceptWithoutSocket());
    EXPECT_EQ(0u, acceptWithoutSocket());
    EXPECT_EQ(1, log.count('W', "client connection request denied due to limits"));

    _h.configuration.limits.maxClients = 3;
    EXPECT_EQ(3u, acceptWithoutSocket());

    EXPECT_EQ(3u, _h.links.count());
    EXPECT_EQ(3u, _h.links.size());
    EXPECT_EQ(3u, _h.statistics.connectionsTotal());
    EXPECT_EQ(1u, _h.statistics.connectionsDenied());
}

TEST_F(Accepting, CleanupEmptiesTheLinkTableAndMarksTheReportsDue)
{
    _h.clientLinks.stop();
    _h.clientLinks.prepare();
    _h.reports.linkGraphProduced(0);
    _h.reports.routeMapProduced(0);
    ASSERT_EQ(1u, acceptWithoutSocket());
    _h.clientLinks.stop();
    EXPECT_EQ(0u, _h.links.count());
    EXPECT_EQ(0u, _h.links.size());
    EXPECT_TRUE(_h.reports.linkGraphDirty());
    EXPECT_TRUE(_h.reports.routeMapDirty());
}

class AcceptingServer : public ::testing::Test
{
  protected:
    AcceptingServer() : _server(configuration()) {}
    ~AcceptingServer() override { _server.stop(); }

    static ConfigurationObjects::CorvaneServer configuration()
    {
        ConfigurationObjects::CorvaneServer c = testServerConfiguration();
        // A busy test machine must not refuse links by its CPU load.
        c.limits.denyNewConnectionCpuThreshold = 101;
        c.limits.maxClients = 2;
        c.limits.maxPeers = 0;
        return c;
    }

    Corvane _server;
};

TEST_F(AcceptingServer, TcpLinkEntersTheTableAndLeavesItWhenClosed)
{
    ASSERT_TRUE(_server.start());
    const int port = listeningPort(_server);
    ASSERT_GT(port, 0);

    const int client = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(client, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)));

    EXPECT_TRUE(eventually([this]() { return _server.getLinkCount() == 1; }));
    EXPECT_EQ(1u, _server.getStatistics().connectionsTotal());

    close(client);
    // The count follows the link table's size.
    EXPECT_TRUE(eventually([this]() { return _server.getLinkCount() == 0; }));
}

// A websocket peer link whose connect completed just before stop reaches
// "cvMainQ" after the links were dropped: it is stopped, not admitted.
TEST_F(AcceptingServer, WebSocketPeerLinkEstablishedAfterStopStaysOutOfTheTable)
{
    ASSERT_TRUE(_server.start());
    _server.stop();
    RefPtr<Connection> link = RefPtr<Connection>::adopt(new Connection(nullptr, 77, -1, &_server, nullptr));
    link->setType(ctPeerOutbound);
    _server.onOutboundWebSocketEstablished(*link);
    EXPECT_EQ(0u, _server.getLinkCount());
}

// Connects that drip a TLS record and never finish their handshake take
// table places, but never the last one a client needs: each new link takes
// the place of the oldest of them, while a link that delivered a frame
// keeps its own.
TEST(AdmissionOfLinksSettingUp, ConnectsThatNeverHandshakeNeverKeepAClientOut)
{
    const TestCerts::Pki& pki = TestCerts::pki();
    ConfigurationObjects::CorvaneServer configuration = testServerConfiguration();
    configuration.limits.denyNewConnectionCpuThreshold = 101;
    configuration.limits.maxClients = 3;
    configuration.limits.maxPeers = 0;
    // A chain the clients verify.
    configuration.certificate.certificate = pki.leaf.certificatePem + pki.intermediate.certificatePem;
    Corvane server(configuration);
    ASSERT_TRUE(server.start());
    const int port = listeningPort(server);
    ASSERT_GT(port, 0);

    // Connected, said hello and answered: the link has delivered frames.
    auto settledClient = [&](uint32_t requestValue)
    {
        std::unique_ptr<RelayClients::RelayClient> c = RelayClients::helloClient(port);
        const bool answered = c->connected() && c->request(10, 11, requestValue, {{"clientTs", 1}}).is_object();
        EXPECT_TRUE(answered) << "client " << requestValue;
        return c;
    };
    // The first bytes of a TLS record announcing 512 more.
    const uint8_t recordStart[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01};
    std::vector<int> drippers;
    auto dripper = [&]()
    {
        const int fd = DaemonProcess::connectLoopback(port);
        EXPECT_GE(fd, 0);
        drippers.push_back(fd);
        EXPECT_EQ(static_cast<ssize_t>(sizeof(recordStart)),
                  ::send(fd, recordStart, sizeof(recordStart), MSG_NOSIGNAL));
        return fd;
    };
    // Closed by the server: the far end reads its end of the stream.
    auto closedByServer = [](int fd)
    {
        pollfd p = {fd, POLLIN, 0};
        char byte;
        return ::poll(&p, 1, 20000) == 1 && ::recv(fd, &byte, 1, 0) <= 0;
    };

    std::unique_ptr<RelayClients::RelayClient> first = settledClient(1);
    const int oldest = dripper();
    dripper();
    ASSERT_TRUE(eventually([&]() { return server.getLinkCount() == 3; }));

    std::unique_ptr<RelayClients::RelayClient> second = settledClient(2);
    EXPECT_TRUE(closedByServer(oldest));
    std::unique_ptr<RelayClients::RelayClient> third = settledClient(3);
    EXPECT_TRUE(closedByServer(drippers[1]));

    // Every place is a client's now: the next connect is refused, and the
    // clients stay.
    const int refused = DaemonProcess::connectLoopback(port);
    ASSERT_GE(refused, 0);
    drippers.push_back(refused);
    EXPECT_TRUE(closedByServer(refused));
    EXPECT_TRUE(first->request(10, 11, 4, {{"clientTs", 1}}).is_object());
    EXPECT_EQ(3u, server.getLinkCount());
    for (int fd : drippers)
        ::close(fd);
    server.stop();
}

// A client that writes registrations as fast as it can holds no more of
// the low-priority queue, where they wait, than one link may have waiting:
// far below the admission threshold, so it alone never turns others away.
// So on every way in, and under a threshold set lower than the default.
// "cvMainQ" is held up while the client writes, so that
// the link takes all it will take before the worker next records the
// queue's depth; then every registration is answered, in order.
TEST(AdmissionUnderFlood, OneClientNeverFillsTheLowPriorityQueueToTheThreshold)
{
    enum class Way
    {
        tls,
        upgradedTls,
        webSocketPort,
        quic,
    };
    const struct
    {
        const char* name;
        Way way;
        uint32_t threshold; // 0: the default
    } ways[] = {{"tls", Way::tls, 0},
                {"websocket upgrade on the tls port", Way::upgradedTls, 0},
                {"websocket port", Way::webSocketPort, 0},
                {"quic", Way::quic, 0},
                {"tls under a lowered threshold", Way::tls, 20}};
    const TestCerts::Pki& pki = TestCerts::pki();
    for (const auto& w : ways)
    {
        SCOPED_TRACE(w.name);
        ConfigurationObjects::CorvaneServer configuration = testServerConfiguration();
        configuration.limits.denyNewConnectionCpuThreshold = 101;
        if (w.threshold != 0)
            configuration.limits.lowPriorityQueueThreshold = w.threshold;
        const uint32_t perLink = RequestGauge::limitUnder(configuration.limits.lowPriorityQueueThreshold);
        // A chain the clients verify.
        configuration.certificate.certificate = pki.leaf.certificatePem + pki.intermediate.certificatePem;
        configuration.tls.caCertificates = {pki.root.certificatePem};
        configuration.websocket.enabled = w.way == Way::webSocketPort;
        configuration.websocket.listenPort = FreePorts::freeTcpPort();
        configuration.websocket.certificate = configuration.certificate;
        configuration.quic.enabled = w.way == Way::quic;
        configuration.quic.listenPort = FreePorts::freeUdpPort();
        Corvane server(configuration);
        ASSERT_TRUE(server.start());

        std::unique_ptr<RelayClients::FrameClient> flooder;
        if (w.way == Way::quic)
            flooder.reset(new QuicRelayClient(configuration.quic.listenPort));
        else if (w.way == Way::webSocketPort)
            flooder.reset(new RelayClients::RelayClient(configuration.websocket.listenPort, pki.leaf,
                                                        pki.root.certificate.get(),
                                                        RelayClients::Carriage::webSocketPort));
        else
            flooder.reset(new RelayClients::RelayClient(listeningPort(server), pki.leaf, pki.root.certificate.get(),
                                                        w.way == Way::tls ? RelayClients::Carriage::tls
                                                                          : RelayClients::Carriage::upgradedTls));
        ASSERT_TRUE(flooder->connected());
        ASSERT_TRUE(flooder->send(
            WireBytes::wireFrame(19, 0, DaemonProcess::jsonPayload({{"capabilities", nlohmann::json::array()}}))));
        ASSERT_TRUE(eventually([&]() { return server.getStatistics().messagesReceived() == 1; }));

        QueueGate gate;
        ASSERT_TRUE(gate.hold(server.getMainQueue()));

        constexpr uint32_t kRequests = 300;
        for (uint32_t i = 1; i <= kRequests; ++i)
        {
            ASSERT_TRUE(flooder->send(WireBytes::wireFrame(
                1, i,
                DaemonProcess::jsonPayload(
                    {{"leafId", "leaf"}, {"streamId", "flood-" + std::to_string(i)}, {"clientToken", i}}))));
        }
        EXPECT_TRUE(eventually([&]() { return server.getStatistics().messagesReceived() >= 1 + perLink; }));
        gate.open();
        for (uint32_t i = 1; i <= kRequests; ++i)
        {
            RelayClients::Frame reply;
            ASSERT_TRUE(flooder->receive(2, reply)) << "answer " << i;
            ASSERT_EQ(i, reply.requestValue);
        }
        const uint64_t deepest = server.getMainQueue().getStatistics().lowPriorityQueueMaxDepth;
        EXPECT_LE(deepest, perLink);
        EXPECT_LT(deepest, configuration.limits.lowPriorityQueueThreshold);
        server.stop();
    }
}

// A peer link writing peer-only messages (subscriptions, unsubscriptions,
// blocks, unblocks, loop checks) as fast as it can is read only while it has
// fewer than its bound of them waiting on "cvMainQ": the rest wait in TCP,
// not in the server's queue. "cvMainQ" is held up while the peer writes;
// once it runs again every message is handled and reading goes on.
TEST(AdmissionUnderFlood, APeerLinkStopsBeingReadWhileItsPeerMessagesWait)
{
    const struct
    {
        const char* name;
        uint16_t opcode;
        std::function<nlohmann::json(uint32_t)> body;
    } kinds[] = {
        {"subscriptions", 14,
         [](uint32_t i) {
             return nlohmann::json{{"groups", {{{"key", "flood-" + std::to_string(i)}, {"token", i}}}}};
         }},
        {"unsubscriptions", 15,
         [](uint32_t i) {
             return nlohmann::json{{"groups", {{{"key", "flood-" + std::to_string(i)}, {"token", i}}}}};
         }},
        {"blocks", 5,
         [](uint32_t i) {
             return nlohmann::json{{"tokens", {i}}};
         }},
        {"unblocks", 7,
         [](uint32_t i) {
             return nlohmann::json{{"tokens", {i}}};
         }},
        {"loop checks", 23,
         [](uint32_t i) {
             return nlohmann::json{{"path", {{{"i", "OTHER"}, {"c", i}, {"p", "test-node"}, {"ts", i}}}}};
         }},
    };
    const TestCerts::Pki& pki = TestCerts::pki();
    for (const auto& kind : kinds)
    {
        SCOPED_TRACE(kind.name);
        ConfigurationObjects::CorvaneServer configuration = testServerConfiguration();
        configuration.limits.denyNewConnectionCpuThreshold = 101;
        const uint32_t perLink = RequestGauge::limitUnder(configuration.limits.lowPriorityQueueThreshold);
        // A chain the peer verifies.
        configuration.certificate.certificate = pki.leaf.certificatePem + pki.intermediate.certificatePem;
        configuration.tls.caCertificates = {pki.root.certificatePem};
        Corvane server(configuration);
        ASSERT_TRUE(server.start());

        RelayClients::RelayClient peer(listeningPort(server), pki.leaf, pki.root.certificate.get());
        ASSERT_TRUE(peer.connected());
        ASSERT_TRUE(peer.send(WireBytes::wireFrame(
            12, 1,
            DaemonProcess::jsonPayload(
                {{"id", "flooder"}, {"name", "flooder"}, {"capabilities", nlohmann::json::array()}}))));
        RelayClients::Frame answer;
        ASSERT_TRUE(peer.receive(13, answer)) << "the hello is answered";

        RefPtr<IConnection> link;
        CorvaneTestAccess::runOnMainQueue(server, "findPeerLink",
                                          [&]()
                                          {
                                              CorvaneTestAccess::links(server).forEach(
                                                  [&](IConnection& l)
                                                  {
                                                      if (l.isPeer())
                                                          link = RefPtr<IConnection>(&l);
                                                  });
                                          });
        ASSERT_TRUE(link);
        const RequestGauge& gauge = dynamic_cast<Connection&>(*link).getRequestGauge();

        QueueGate gate;
        ASSERT_TRUE(gate.hold(server.getMainQueue()));

        const uint64_t before = server.getStatistics().messagesReceived();
        constexpr uint32_t kMessages = 300;
        for (uint32_t i = 1; i <= kMessages; ++i)
            ASSERT_TRUE(peer.send(WireBytes::wireFrame(kind.opcode, 0, DaemonProcess::jsonPayload(kind.body(i)))));
        ASSERT_TRUE(eventually([&]() { return gauge.isPaused(); })) << "reading stops";
        // Once paused, nothing more is taken from the link.
        EXPECT_EQ(perLink, gauge.inFlight());
        EXPECT_EQ(before + perLink, server.getStatistics().messagesReceived());

        gate.open();
        EXPECT_TRUE(eventually([&]() { return server.getStatistics().messagesReceived() == before + kMessages; }));
        EXPECT_TRUE(eventually([&]() { return gauge.inFlight() == 0 && !gauge.isPaused(); }));
        link.reset();
        server.stop();
    }
}

// Descriptor 0 is a socket like any other: a refused one is closed, and an
// accepted one gets a TLS link; -1 alone means "no socket".
TEST_F(Accepting, DescriptorZeroIsAnAcceptedSocket)
{
    // A socket's link takes the "*" identity and an i/o loop.
    evthread_use_pthreads();
    ASSERT_TRUE(_h.tls.start(testServerConfiguration()));
    _h.eventBases.start(1);
    const int savedStdin = dup(0);
    ASSERT_GE(savedStdin, 0);
    struct Restore
    {
        int saved;
        ~Restore()
        {
            dup2(saved, 0);
            close(saved);
        }
    } restore{savedStdin};

    // Both places taken: the refused descriptor 0 is closed, not leaked.
    EXPECT_NE(0u, acceptWithoutSocket());
    EXPECT_NE(0u, acceptWithoutSocket());
    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
    ASSERT_EQ(0, dup2(pair[0], 0));
    close(pair[0]);
    EXPECT_FALSE(_h.clientLinks.acceptConnection(0, 0, nullptr));
    EXPECT_EQ(-1, fcntl(0, F_GETFD));
    close(pair[1]);
    _h.clientLinks.stop();
    _h.clientLinks.prepare();

    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
    ASSERT_EQ(0, dup2(pair[0], 0));
    close(pair[0]);
    RefPtr<IConnection> link = _h.clientLinks.acceptConnection(0, 0, nullptr);
    ASSERT_TRUE(link);
    EXPECT_NE(nullptr, link->getSslContext());
    EXPECT_NE(nullptr, link->getEventBase());
    // The link's transport closes descriptor 0 on its loop: the loops are
    // joined first, so that stdin is put back only after.
    _h.clientLinks.stop();
    _h.eventBases.exitAndJoin();
    link.reset();
    close(pair[1]);
    _h.eventBases.freeBases();
}

} // namespace
