// The relay as a client sees it: the real daemon on loopback, TLS clients
// that say hello, register, exchange stream messages and leave.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "server/DaemonProcess.h"
#include "server/MediaClient.h"
#include "server/RelayClient.h"
#include "server/WireBytes.h"
#include "server/links/AcceptPause.h"
#include "server/streams/RegistrationPolicy.h"
#include "shared/FreePorts.h"
#include "shared/Signatures.h"
#include "shared/TestCertsHelpers.h"
#include "shared/Utils.h"

using Bytes = std::vector<uint8_t>;
using RelayClients::Carriage;
using RelayClients::Frame;
using RelayClients::kReplyWaitMs;
using RelayClients::RelayClient;
using RelayClients::streamMessage;
using WireBytes::wireFrame;

using DaemonProcess::connectLoopback;
using DaemonProcess::jsonPayload;
using DaemonProcess::kNoCpuLimit;
using DaemonProcess::kStartWaitMs;

namespace
{

// The daemon in its own process group, stopped by SIGTERM and reaped.
class RelayDaemon : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (!DaemonProcess::built())
            GTEST_SKIP() << "corvaned is not built at " << DaemonProcess::binary();

        // A link the daemon closed must fail the test, not end it.
        ::signal(SIGPIPE, SIG_IGN);
        _files.reset(new RelayClients::RelayServerFiles());
        // The node id names process-wide objects (the configuration-check
        // semaphore): each daemon gets its own, as tests run in parallel.
        nlohmann::json configuration =
            _files->configuration("e2e-relay-" + std::to_string(::getpid()) + "-" + std::to_string(++_daemonsStarted));
        const nlohmann::json members = {
            {"groupRestrictions", {{"type", 2}, {"elements", {"forbidden"}}}},
            // The clients' certificate: O=Corvane Test, CN=localhost.
            {"extendedGroupRestrictions",
             {{{"id", "Cert-Blacklisted"},
               {"restrictions", {{{"type", 2}, {"elementsType", 5}, {"elements", {"O=Corvane Test"}}}}}},
              {{"id", "cert-whitelisted"},
               {"restrictions", {{{"type", 1}, {"elementsType", 5}, {"elements", {"O=Other", "CN=localhost$"}}}}}},
              {{"id", "cert-not-whitelisted"},
               {"restrictions", {{{"type", 1}, {"elementsType", 6}, {"elements", {"CN=localhost"}}}}}}}},
            // Tests run beside busy builds: admission must not refuse for CPU load.
            {"limits", {{"denyNewConnectionCpuThreshold", kNoCpuLimit}}},
        };
        configuration.update(members);
        configure(configuration);
        _configuration.reset(new TestCerts::TempFile(configuration.dump()));

        _port = FreePorts::freeTcpPort();
        ASSERT_TRUE(
            DaemonProcess::start(_configuration->path(), _port, outputPath(), _pid, maxDescriptors(), logLevel()));
    }

    // Changes a test's daemon configuration before the daemon starts.
    virtual void configure(nlohmann::json&) {}
    // Where the daemon's output goes (nowhere when empty).
    virtual std::string outputPath() { return std::string(); }
    virtual rlim_t maxDescriptors() { return 0; }
    virtual int logLevel() { return 1; }

    void TearDown() override { EXPECT_TRUE(DaemonProcess::stop(_pid)); }

    std::unique_ptr<RelayClient> client() { return RelayClients::helloClient(_port); }

    static uint16_t registered(RelayClient& c, const std::string& streamId, uint16_t clientToken, uint32_t requestValue)
    {
        return RelayClients::registerOnStream(c, streamId, clientToken, requestValue);
    }

    static int _daemonsStarted;
    int _port = 0;
    pid_t _pid = -1;
    std::unique_ptr<RelayClients::RelayServerFiles> _files;
    std::unique_ptr<TestCerts::TempFile> _configuration;
};

int RelayDaemon::_daemonsStarted = 0;

TEST_F(RelayDaemon, TwoClientsExchangeStreamMessagesByteForByte)
{
    std::unique_ptr<RelayClient> a = client();
    std::unique_ptr<RelayClient> b = client();
    ASSERT_TRUE(a->connected() && b->connected());
    const uint16_t token = registered(*a, "talkgroup-1", 0x0A01, 0x100);
    ASSERT_NE(0, token);
    EXPECT_EQ(token, registered(*b, "TALKGROUP-1", 0x0B01, 0x200));

    for (int i = 0; i < 5; ++i)
    {
        const Bytes fromA =
            streamMessage(0x1000 + i, token, "a-media-" + std::to_string(i) + std::string("\x00\xFF", 2));
        ASSERT_TRUE(a->send(fromA));
        Frame got;
        ASSERT_TRUE(b->receive(9, got)) << i;
        EXPECT_EQ(fromA, got.wire);

        const Bytes fromB = streamMessage(0x2000 + i, token, std::string(600 + i, static_cast<char>('b' + i)));
        ASSERT_TRUE(b->send(fromB));
        ASSERT_TRUE(a->receive(9, got)) << i;
        EXPECT_EQ(fromB, got.wire);
    }
    // Never echoed to the sender.
    EXPECT_TRUE(a->quiet());
    EXPECT_TRUE(b->quiet());

    // A round trip is answered on the same link with the request's header
    // value, the client's time unchanged and the server's two times.
    const nlohmann::json rt = a->request(10, 11, 0x300, {{"clientTs", 12345}});
    ASSERT_TRUE(rt.is_object());
    EXPECT_EQ(12345u, rt.value("clientTs", 0u));
    ASSERT_TRUE(rt.contains("serverIoRxTsNs") && rt.contains("serverIoTxTsNs"));
    EXPECT_LE(rt["serverIoRxTsNs"].get<uint64_t>(), rt["serverIoTxTsNs"].get<uint64_t>());
    EXPECT_TRUE(b->quiet());

    const nlohmann::json left = b->request(3, 4, 0x400, {{"serverToken", token}});
    ASSERT_TRUE(left.is_object());
    EXPECT_EQ("OK", left.value("result", std::string("?")));
    ASSERT_TRUE(a->send(streamMessage(0x500, token, "after-b-left")));
    EXPECT_TRUE(b->quiet());
    // After leaving, b cannot feed the stream.
    ASSERT_TRUE(b->send(streamMessage(0x501, token, "from-outside")));
    EXPECT_TRUE(a->quiet());
}

TEST_F(RelayDaemon, ThreeClientsAndOutsidersWhoCannotInject)
{
    std::unique_ptr<RelayClient> a = client();
    std::unique_ptr<RelayClient> b = client();
    std::unique_ptr<RelayClient> c = client();
    std::unique_ptr<RelayClient> refused = client();
    const uint16_t token = registered(*a, "group-3", 1, 1);
    EXPECT_EQ(token, registered(*b, "group-3", 2, 2));
    EXPECT_EQ(token, registered(*c, "group-3", 3, 3));
    const uint16_t other = registered(*refused, "other-group", 4, 4);
    EXPECT_NE(token, other);

    const nlohmann::json no =
        refused->request(1, 2, 5, {{"leafId", "leaf"}, {"streamId", "Forbidden"}, {"clientToken", 9}});
    ASSERT_TRUE(no.is_object());
    EXPECT_EQ(nlohmann::json({{"clientToken", 9}, {"result", "NotAllowed"}}), no);

    // Restrictions on the client's certificate fields.
    const struct
    {
        const char* streamId;
        const char* result;
    } certificateCases[] = {
        {"cert-blacklisted", "OnBlacklist"},
        {"cert-not-whitelisted", "NotOnWhitelist"},
        {"CERT-WHITELISTED", "OK"},
    };
    uint32_t requestValue = 100;
    for (const auto& certificateCase : certificateCases)
    {
        const nlohmann::json reply = refused->request(
            1, 2, ++requestValue, {{"leafId", "leaf"}, {"streamId", certificateCase.streamId}, {"clientToken", 9}});
        ASSERT_TRUE(reply.is_object());
        EXPECT_EQ(certificateCase.result, reply.value("result", std::string("?"))) << certificateCase.streamId;
    }

    // The refused link (registered elsewhere) names the token: nobody hears it.
    ASSERT_TRUE(refused->send(streamMessage(6, token, "injected")));
    // Nor can it leave the stream on the others' behalf.
    const nlohmann::json notHeld = refused->request(3, 4, 7, {{"serverToken", token}});
    ASSERT_TRUE(notHeld.is_object());
    EXPECT_EQ("OK", notHeld.value("result", std::string("?")));

    const Bytes fromC = streamMessage(8, token, "from-c");
    ASSERT_TRUE(c->send(fromC));
    Frame got;
    ASSERT_TRUE(a->receive(9, got));
    EXPECT_EQ(fromC, got.wire);
    ASSERT_TRUE(b->receive(9, got));
    EXPECT_EQ(fromC, got.wire);
    EXPECT_TRUE(c->quiet());
    EXPECT_TRUE(refused->quiet());

    // A closed client leaves the stream; the others go on.
    c.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const Bytes fromA = streamMessage(9, token, "after-c-closed");
    ASSERT_TRUE(a->send(fromA));
    ASSERT_TRUE(b->receive(9, got));
    EXPECT_EQ(fromA, got.wire);
    EXPECT_TRUE(a->quiet());
}

class RelayDaemonWithWebSockets : public RelayDaemon
{
  protected:
    void configure(nlohmann::json& configuration) override
    {
        _webSocketPort = FreePorts::freeTcpPort();
        configuration["websocket"] = {{"enabled", true},
                                      {"listenPort", _webSocketPort},
                                      {"requireTls", true},
                                      {"requireClientCertificate", true},
                                      {"certificate", configuration["certificate"]}};
    }
    int _webSocketPort = 0;
};

// The three ways in reach one another on one stream: every message of one
// arrives at the other two byte for byte, and each link's "sig" is over its
// own keying material.
TEST_F(RelayDaemonWithWebSockets, TlsUpgradedAndWebSocketPortClientsShareAStream)
{
    // The websocket listener comes up after the TLS one the start waited for.
    bool listening = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartWaitMs);
    while (!listening && std::chrono::steady_clock::now() < deadline)
    {
        const int fd = connectLoopback(_webSocketPort);
        listening = fd >= 0;
        if (listening)
            ::close(fd);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(listening);
    std::vector<std::unique_ptr<RelayClient>> clients;
    clients.push_back(RelayClients::helloClient(_port, Carriage::tls));
    clients.push_back(RelayClients::helloClient(_port, Carriage::upgradedTls));
    clients.push_back(RelayClients::helloClient(_webSocketPort, Carriage::webSocketPort));
    for (size_t i = 0; i < clients.size(); ++i)
        ASSERT_TRUE(clients[i]->connected()) << i;
    uint16_t token = 0;
    for (size_t i = 0; i < clients.size(); ++i)
    {
        const uint16_t got = registered(*clients[i], "mixed-1", static_cast<uint16_t>(0x0C01 + i), 0x100 + i);
        ASSERT_NE(0, got);
        if (token == 0)
            token = got;
        EXPECT_EQ(token, got);
    }

    for (int round = 0; round < 3; ++round)
    {
        for (size_t from = 0; from < clients.size(); ++from)
        {
            const Bytes message = streamMessage(0x1000 + round * 16 + from, token,
                                                std::string(100 + 700 * from, static_cast<char>('a' + round)) +
                                                    std::string("\x00\xFF", 2));
            ASSERT_TRUE(clients[from]->send(message));
            for (size_t to = 0; to < clients.size(); ++to)
            {
                if (to == from)
                    continue;
                Frame got;
                ASSERT_TRUE(clients[to]->receive(9, got)) << from << " -> " << to;
                EXPECT_EQ(message, got.wire) << from << " -> " << to;
            }
        }
    }
    for (auto& c : clients)
        EXPECT_TRUE(c->quiet());
}

class RelayDaemonWithTwoPlaces : public RelayDaemon
{
  protected:
    void configure(nlohmann::json& configuration) override
    {
        configuration["limits"]["maxClients"] = 2;
        configuration["limits"]["maxPeers"] = 0;
    }

    // A client the daemon admitted (it answers a round trip), trying again
    // while earlier links are still being given back; null when none was
    // admitted within the bound.
    std::unique_ptr<RelayClient> admittedClient(uint32_t requestValue)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartWaitMs);
        while (std::chrono::steady_clock::now() < deadline)
        {
            std::unique_ptr<RelayClient> c(
                new RelayClient(_port, TestCerts::pki().leaf, TestCerts::pki().root.certificate.get()));
            if (c->connected() && c->request(10, 11, requestValue, {{"clientTs", 1}}).is_object())
                return c;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return nullptr;
    }
};

// A client that turned itself into an inbound peer and left gives its place
// back like any other link: with room for two links, many such clients in a
// row still leave room for the next.
TEST_F(RelayDaemonWithTwoPlaces, LinksThatSaidPeerHelloAndLeftGiveBackTheirPlaces)
{
    for (uint32_t i = 0; i < 5; ++i)
    {
        std::unique_ptr<RelayClient> peer = admittedClient(0x600 + i);
        ASSERT_TRUE(peer) << "link " << i << " was not admitted";
        ASSERT_TRUE(peer->send(wireFrame(
            12, 0, jsonPayload({{"id", "far-node-" + std::to_string(i)}, {"name", "Far"}, {"domainName", ""}}))));
        // Answered after the hello was taken: the link is a peer now.
        ASSERT_TRUE(peer->request(10, 11, 0x700 + i, {{"clientTs", 2}}).is_object());
    }
    std::unique_ptr<RelayClient> last = admittedClient(0x800);
    ASSERT_TRUE(last) << "the link after the peers was not admitted";
}

// A client that writes registrations as fast as it can and reads nothing
// is read only as fast as they are answered: others are admitted meanwhile,
// and it gets every answer, in order, once it reads.
TEST_F(RelayDaemon, ClientFloodingRegistrationsWithoutReadingLeavesRoomForOthers)
{
    constexpr uint32_t kRequests = 1500;
    std::unique_ptr<RelayClient> flooder = client();
    ASSERT_TRUE(flooder->connected());
    Bytes flood;
    for (uint32_t i = 1; i <= kRequests; ++i)
    {
        const Bytes frame = wireFrame(
            1, i,
            jsonPayload({{"leafId", "leaf"}, {"streamId", "flood-" + std::to_string(i)}, {"clientToken", i & 0xFFFF}}));
        flood.insert(flood.end(), frame.begin(), frame.end());
    }
    std::thread writer([&] { flooder->send(flood); });
    {
        // A failed check must not leave the writer running: the flooder's
        // socket is shut, which ends its write, and the writer joined.
        struct Join
        {
            std::thread& thread;
            RelayClient& client;
            bool done = false;
            ~Join()
            {
                if (!done)
                    client.shutdown();
                thread.join();
            }
        } join{writer, *flooder};

        std::unique_ptr<RelayClient> other = client();
        ASSERT_TRUE(other->connected());
        EXPECT_TRUE(other->request(10, 11, 0x950, {{"clientTs", 4}}).is_object());
        join.done = true;
    }

    for (uint32_t i = 1; i <= kRequests; ++i)
    {
        Frame reply;
        ASSERT_TRUE(flooder->receive(2, reply)) << "answer " << i;
        ASSERT_EQ(i, reply.requestValue);
    }
}

// The daemon with one i/o loop and room for 64 descriptors, its log kept.
class RelayDaemonAtItsDescriptorLimit : public RelayDaemon
{
  protected:
    void configure(nlohmann::json& configuration) override { configuration["ioPools"] = 1; }
    std::string outputPath() override { return _output.path(); }
    rlim_t maxDescriptors() override { return 64; }
    int logLevel() override { return 2; }

    int linesMentioning(const std::string& fragment)
    {
        std::ifstream in(_output.path());
        int n = 0;
        for (std::string line; std::getline(in, line);)
            n += line.find(fragment) != std::string::npos ? 1 : 0;
        return n;
    }

    std::string output()
    {
        std::ifstream in(_output.path());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    TestCerts::TempFile _output{""};
};

// Connects that never handshake fill the descriptor table: the listener
// pauses with one line per pause instead of spinning on accept (libevent's
// own complaint would go straight to the output, many times a second), and
// a good client gets in once the descriptors are free again.
TEST_F(RelayDaemonAtItsDescriptorLimit, IdleConnectsPauseAcceptingAndAGoodClientGetsInAfterThem)
{
    constexpr int kIdleConnects = 100;
    std::vector<int> idle;
    for (int i = 0; i < kIdleConnects; ++i)
    {
        // Not waited for: past the daemon's backlog a connect would wait
        // for the kernel's retries.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(_port));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const int result = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        EXPECT_TRUE(result == 0 || errno == EINPROGRESS) << strerror(errno);
    }

    const auto started = std::chrono::steady_clock::now();
    const std::string pauseLine = "accepting pauses for";
    for (int waited = 0; waited < kReplyWaitMs && linesMentioning(pauseLine) == 0; waited += 50)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_GE(linesMentioning(pauseLine), 1) << "the listener never reached the descriptor limit:\n" << output();
    // Two more pauses' time at the limit.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * AcceptPause::kPauseMs + 500));
    const auto seconds =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count() /
        1000.0;
    EXPECT_LE(linesMentioning(pauseLine), static_cast<int>(seconds * 1000 / AcceptPause::kPauseMs) + 2);
    EXPECT_EQ(0, linesMentioning("Error from accept()"));

    for (int fd : idle)
        ::close(fd);
    // The daemon finds the closed connects when it accepts them or reads
    // from them; a client that keeps trying gets in.
    std::unique_ptr<RelayClient> good;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReplyWaitMs);
    while (!good && std::chrono::steady_clock::now() < deadline)
    {
        std::unique_ptr<RelayClient> c(
            new RelayClient(_port, TestCerts::pki().leaf, TestCerts::pki().root.certificate.get()));
        if (c->connected() && c->request(10, 11, 0x900, {{"clientTs", 3}}).is_object())
            good = std::move(c);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(good) << "no client was admitted after the idle connects left:\n" << output();
    EXPECT_NE(0, registered(*good, "after-the-flood", 7, 0x901));
}

} // namespace

// ---------------------------------------------------------------------------
// UDP media beside TLS

class RelayDaemonWithUdpMedia : public RelayDaemon
{
  protected:
    void configure(nlohmann::json& configuration) override
    {
        _mediaPort = FreePorts::freeUdpPort();
        configuration["udpStreaming"] = {{"enabled", true},
                                         {"cryptoType", 1},
                                         {"listenPort", _mediaPort},
                                         {"keepaliveIntervalSecs", 5},
                                         {"ipv4", {{"enabled", true}, {"external", {{"address", "127.0.0.1"}}}}},
                                         {"ipv6", {{"enabled", false}}}};
    }

    int _mediaPort = 0;
};

TEST_F(RelayDaemonWithUdpMedia, TlsClientAndUdpClientShareAStream)
{
    std::unique_ptr<RelayClient> tls = client();
    RelayClient udpSide(_port, TestCerts::pki().leaf, TestCerts::pki().root.certificate.get());
    ASSERT_TRUE(tls->connected() && udpSide.connected());
    ASSERT_TRUE(
        udpSide.send(wireFrame(19, 0, jsonPayload({{"capabilities", {"udpStreaming", "sharedKeyAes256FullIv"}}}))));

    Frame offerFrame;
    ASSERT_TRUE(udpSide.receive(16, offerFrame));
    const nlohmann::json offer = nlohmann::json::parse(offerFrame.payload.begin(), offerFrame.payload.end());
    EXPECT_EQ(_mediaPort, offer.value("port", 0));
    EXPECT_EQ(5, offer.value("keepaliveIntervalSecs", 0));
    std::shared_ptr<MediaCrypto> crypto = std::make_shared<MediaCrypto>();
    ASSERT_TRUE(MediaClientTesting::deriveClientCrypto(offer, *crypto));
    MediaClientTesting::MediaClient media;
    media.take(offer, crypto);
    uint32_t counter = 0;

    // The first keepalive is answered over UDP and confirmed over TLS.
    media.send(MediaDatagram::kOpKeepalive, ++counter, Bytes{'k', 'a'});
    MediaDatagram::InnerHeader header;
    Bytes body;
    ASSERT_TRUE(media.receive(header, body));
    EXPECT_EQ(MediaDatagram::kOpKeepaliveResponse, header.op);
    EXPECT_EQ(1u, header.counter);
    EXPECT_EQ((Bytes{'k', 'a'}), body);
    Frame accepted;
    ASSERT_TRUE(udpSide.receive(17, accepted));

    const uint16_t token = registered(*tls, "udp-group", 0x0A01, 0x100);
    ASSERT_EQ(token, registered(udpSide, "udp-group", 0x0B01, 0x200));
    // The client takes UDP; its round trip, answered after, shows the server has read it.
    ASSERT_TRUE(udpSide.send(wireFrame(17, 0, Bytes())));
    ASSERT_TRUE(udpSide.request(10, 11, 0x300, {{"clientTs", 1}, {"skuUdpRxOk", true}}).is_object());

    for (int i = 0; i < 3; ++i)
    {
        const Bytes fromTls = streamMessage(0x1000 + i, token, "tls-media-" + std::to_string(i));
        ASSERT_TRUE(tls->send(fromTls));
        ASSERT_TRUE(media.receive(header, body)) << i;
        EXPECT_EQ(MediaDatagram::kOpMedia, header.op);
        EXPECT_EQ(media.sessionId(), header.sessionId);
        EXPECT_EQ(fromTls, body);

        const Bytes fromUdp = streamMessage(0x2000 + i, token, std::string(300 + i, static_cast<char>('u' + i)));
        media.send(MediaDatagram::kOpMedia, ++counter, fromUdp);
        Frame got;
        ASSERT_TRUE(tls->receive(9, got)) << i;
        EXPECT_EQ(fromUdp, got.wire);
    }
    // Media for the UDP client went over UDP only.
    EXPECT_TRUE(udpSide.quiet());

    // Back to TLS when the client says so.
    ASSERT_TRUE(udpSide.send(wireFrame(18, 0, Bytes())));
    ASSERT_TRUE(udpSide.request(10, 11, 0x301, {{"clientTs", 2}}).is_object());
    const Bytes afterFallBack = streamMessage(0x3000, token, "over tls again");
    ASSERT_TRUE(tls->send(afterFallBack));
    Frame got;
    ASSERT_TRUE(udpSide.receive(9, got));
    EXPECT_EQ(afterFallBack, got.wire);
}

// The daemon with its i/o loops on poll, as libevent makes them where there
// is no epoll or EVENT_NOEPOLL is set.
class RelayDaemonOnPoll : public RelayDaemon
{
  protected:
    void SetUp() override
    {
        ::setenv("EVENT_NOEPOLL", "1", 1);
        RelayDaemon::SetUp();
        ::unsetenv("EVENT_NOEPOLL");
    }
    void configure(nlohmann::json& configuration) override { configuration["ioPools"] = 2; }

    // CPU seconds the daemon has used so far (user and system); -1 when
    // they cannot be read.
    double cpuSeconds() const
    {
        std::ifstream in("/proc/" + std::to_string(_pid) + "/stat");
        std::string text;
        std::getline(in, text);
        const size_t afterName = text.rfind(')');
        if (afterName == std::string::npos)
            return -1;
        std::istringstream fields(text.substr(afterName + 2));
        // utime and stime are the 14th and 15th fields; fields starts at the 3rd.
        std::string skipped;
        for (int i = 3; i < 14; ++i)
            fields >> skipped;
        unsigned long long user = 0;
        unsigned long long system = 0;
        if (!(fields >> user >> system))
            return -1;
        return static_cast<double>(user + system) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    }
};

// Loops that served a client and were left go back to sleep: an idle daemon
// costs next to nothing. A loop that spins costs a core; the bound is far
// above what an idle daemon under the sanitizers costs on a busy machine.
TEST_F(RelayDaemonOnPoll, IdleLoopsCostNothingAfterAClientLeft)
{
    constexpr int kWatchMs = 3000;
    constexpr double kMostCoresWhenIdle = 0.3;
    {
        std::unique_ptr<RelayClient> c = client();
        ASSERT_TRUE(c->connected());
        // Its answer comes from "cvMainQ" through the link's loop.
        ASSERT_NE(0, registered(*c, "talkgroup-idle", 0x0A01, 0x100));
    }
    std::unique_ptr<RelayClient> other = client();
    ASSERT_NE(0, registered(*other, "talkgroup-idle", 0x0B01, 0x200));
    other.reset();

    const double before = cpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(kWatchMs));
    const double after = cpuSeconds();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ASSERT_GE(before, 0);
    EXPECT_LT((after - before) / seconds, kMostCoresWhenIdle) << "cores used while idle";
}
