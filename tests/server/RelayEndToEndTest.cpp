// The relay as a client sees it: the real daemon on loopback, TLS clients
// that say hello, register, exchange stream messages and leave.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "server/DaemonProcess.h"
#include "server/RelayClient.h"
#include "server/WireBytes.h"
#include "server/streams/RegistrationPolicy.h"
#include "shared/Signatures.h"
#include "shared/TestCertsHelpers.h"
#include "shared/Utils.h"

using Bytes = std::vector<uint8_t>;
using WireBytes::wireFrame;

using DaemonProcess::connectLoopback;
using DaemonProcess::jsonPayload;
using DaemonProcess::kNoCpuLimit;
using DaemonProcess::kStartWaitMs;

using namespace RelayClients;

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
        const TestCerts::Pki& pki = TestCerts::pki();
        _serverCert.reset(new TestCerts::TempFile(pki.leaf.certificatePem + pki.intermediate.certificatePem));
        _serverKey.reset(new TestCerts::TempFile(pki.leaf.keyPem));
        _ca.reset(new TestCerts::TempFile(pki.root.certificatePem));
        nlohmann::json configuration = {
            // The node id names process-wide objects (the configuration-check
            // semaphore): each daemon gets its own, as tests run in parallel.
            {"id", "e2e-relay-" + std::to_string(::getpid()) + "-" + std::to_string(++_daemonsStarted)},
            {"ipFamily", 4},
            {"interfaceName", "lo"},
            {"certificate",
             {{"certificate", "@file://" + _serverCert->path()}, {"key", "@file://" + _serverKey->path()}}},
            {"tls", {{"verifyPeers", true}, {"caCertificates", {"@file://" + _ca->path()}}}},
            {"udpStreaming", {{"enabled", false}}},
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
        configure(configuration);
        _configuration.reset(new TestCerts::TempFile(configuration.dump()));

        _port = DaemonProcess::freeLoopbackPort();
        ASSERT_TRUE(DaemonProcess::start(_configuration->path(), _port, "", _pid));
    }

    // Changes a test's daemon configuration before the daemon starts.
    virtual void configure(nlohmann::json&) {}

    void TearDown() override { EXPECT_TRUE(DaemonProcess::stop(_pid)); }

    std::unique_ptr<RelayClient> client()
    {
        std::unique_ptr<RelayClient> c(
            new TlsRelayClient(_port, TestCerts::pki().leaf, TestCerts::pki().root.certificate.get()));
        EXPECT_TRUE(c->connected());
        if (c->connected())
        {
            EXPECT_TRUE(c->send(wireFrame(19, 0, jsonPayload({{"capabilities", nlohmann::json::array()}}))));
        }
        return c;
    }

    static uint16_t registered(RelayClient& c, const std::string& streamId, uint16_t clientToken, uint32_t requestValue)
    {
        return registerOnStream(c, streamId, clientToken, requestValue);
    }

    static int _daemonsStarted;
    int _port = 0;
    pid_t _pid = -1;
    std::unique_ptr<TestCerts::TempFile> _serverCert, _serverKey, _ca, _configuration;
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
                new TlsRelayClient(_port, TestCerts::pki().leaf, TestCerts::pki().root.certificate.get()));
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

} // namespace
