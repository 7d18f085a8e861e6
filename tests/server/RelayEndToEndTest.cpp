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
#include "server/WireBytes.h"
#include "server/streams/RegistrationPolicy.h"
#include "server/websocket/WebSocketClient.h"
#include "server/websocket/WebSocketFrames.h"
#include "shared/Signatures.h"
#include "shared/TestCertsHelpers.h"
#include "shared/Utils.h"

using Bytes = std::vector<uint8_t>;
using WireBytes::wireFrame;

using DaemonProcess::connectLoopback;
using DaemonProcess::jsonPayload;
using DaemonProcess::kNoCpuLimit;
using DaemonProcess::kStartWaitMs;

namespace
{

// Generous bounds: the daemon runs under sanitizers on a shared machine.
constexpr int kReplyWaitMs = 20000;
// How long a client waits to be sure nothing more arrives.
constexpr int kQuietMs = 300;

struct Frame
{
    uint16_t opcode = 0;
    uint32_t requestValue = 0;
    Bytes payload;
    Bytes wire;
};

Bytes streamMessage(uint32_t requestValue, uint16_t token, const std::string& media)
{
    Bytes payload = {static_cast<uint8_t>(token >> 8), static_cast<uint8_t>(token)};
    payload.insert(payload.end(), media.begin(), media.end());
    return wireFrame(9, requestValue, payload);
}

// How a client carries its frames.
enum class Carriage
{
    tls,           // straight over TLS
    upgradedTls,   // in websocket messages after an upgrade on the TLS port
    webSocketPort, // in websocket messages on the websocket port
};

// One TLS client of the relay, blocking, with bounded waits.
class RelayClient : private WebSocketFrames::IPayloadSink
{
  public:
    RelayClient(int port, const TestCerts::Identity& identity, X509* trustAnchor, Carriage carriage = Carriage::tls)
        : _carriage(carriage)
    {
        _context = SSL_CTX_new(TLS_client_method());
        SSL_CTX_use_certificate(_context, identity.certificate.get());
        SSL_CTX_use_PrivateKey(_context, identity.key.get());
        SSL_CTX_add_extra_chain_cert(_context, X509_dup(TestCerts::pki().intermediate.certificate.get()));
        X509_STORE_add_cert(SSL_CTX_get_cert_store(_context), trustAnchor);
        SSL_CTX_set_verify(_context, SSL_VERIFY_PEER, nullptr);
        _fd = connectLoopback(port);
        if (_fd < 0)
            return;
        _ssl = SSL_new(_context);
        SSL_set_fd(_ssl, _fd);
        SSL_set_tlsext_host_name(_ssl, "localhost");
        _connected = SSL_connect(_ssl) == 1;
        if (_connected)
        {
            _connected =
                SSL_export_keying_material(_ssl, _keyingMaterial, sizeof(_keyingMaterial), "EXTRACTOR-tervalon-cvtls",
                                           strlen("EXTRACTOR-tervalon-cvtls"), nullptr, 0, 0) == 1;
        }
        if (_connected && _carriage != Carriage::tls)
            _connected = upgrade();
    }
    ~RelayClient()
    {
        if (_ssl != nullptr)
            SSL_free(_ssl);
        if (_fd >= 0)
            ::close(_fd);
        SSL_CTX_free(_context);
    }

    bool connected() const { return _connected; }
    const uint8_t* keyingMaterial() const { return _keyingMaterial; }

    bool send(const Bytes& frame)
    {
        Bytes bytes = frame;
        if (_carriage != Carriage::tls)
        {
            bytes.clear();
            WebSocketFrames::appendMaskedBinaryMessage(frame.data(), frame.size(), 0x5eed1234, bytes);
        }
        return SSL_write(_ssl, bytes.data(), static_cast<int>(bytes.size())) == static_cast<int>(bytes.size());
    }

    // The next frame of the given opcode within waitMs; frames of other
    // opcodes on the way are skipped. False when none came or the link closed.
    bool receive(uint16_t opcode, Frame& frame, int waitMs = kReplyWaitMs)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
        while (true)
        {
            while (takeFrame(frame))
            {
                if (frame.opcode == opcode)
                    return true;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            if (SSL_pending(_ssl) == 0)
            {
                pollfd readable = {_fd, POLLIN, 0};
                if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0)
                    return false;
            }
            uint8_t chunk[4096];
            const int got = SSL_read(_ssl, chunk, sizeof(chunk));
            if (got <= 0)
                return false;
            if (_carriage == Carriage::tls)
                _buffered.insert(_buffered.end(), chunk, chunk + got);
            else if (_messages.feed(chunk, static_cast<size_t>(got), *this) != WebSocketFrames::Decoder::Result::ok)
                return false;
        }
    }

    // True when no stream message arrives within kQuietMs.
    bool quiet()
    {
        Frame frame;
        return !receive(9, frame, kQuietMs);
    }

    nlohmann::json request(uint16_t opcode, uint16_t replyOpcode, uint32_t requestValue, const nlohmann::json& body)
    {
        if (!send(wireFrame(opcode, requestValue, jsonPayload(body))))
            return nullptr;
        Frame reply;
        if (!receive(replyOpcode, reply))
            return nullptr;
        EXPECT_EQ(requestValue, reply.requestValue);
        return nlohmann::json::parse(reply.payload.begin(), reply.payload.end(), nullptr, false);
    }

  private:
    // A websocket upgrade for the relay's subprotocol; true on a 101 answer.
    bool upgrade()
    {
        const std::string request = WebSocketClient::kUpgradeRequest;
        if (SSL_write(_ssl, request.data(), static_cast<int>(request.size())) != static_cast<int>(request.size()))
            return false;
        return WebSocketClient::switchesProtocols(
            WebSocketClient::readHttpHead([this](char& one) { return SSL_read(_ssl, &one, 1) == 1; }));
    }

    bool onPayload(const uint8_t* bytes, size_t length) override
    {
        _buffered.insert(_buffered.end(), bytes, bytes + length);
        return true;
    }

    bool takeFrame(Frame& frame)
    {
        if (_buffered.size() < 10)
            return false;
        const size_t length = (size_t(_buffered[8]) << 8) | _buffered[9];
        if (_buffered.size() < 10 + length)
            return false;
        frame.wire.assign(_buffered.begin(), _buffered.begin() + 10 + length);
        frame.opcode = static_cast<uint16_t>((_buffered[2] << 8) | _buffered[3]);
        frame.requestValue = (uint32_t(_buffered[4]) << 24) | (uint32_t(_buffered[5]) << 16) |
                             (uint32_t(_buffered[6]) << 8) | uint32_t(_buffered[7]);
        frame.payload.assign(_buffered.begin() + 10, _buffered.begin() + 10 + length);
        _buffered.erase(_buffered.begin(), _buffered.begin() + 10 + length);
        return true;
    }

    const Carriage _carriage;
    WebSocketFrames::Decoder _messages;
    SSL_CTX* _context = nullptr;
    SSL* _ssl = nullptr;
    int _fd = -1;
    bool _connected = false;
    uint8_t _keyingMaterial[32] = {};
    Bytes _buffered;
};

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

    std::unique_ptr<RelayClient> client(Carriage carriage = Carriage::tls, int port = 0)
    {
        std::unique_ptr<RelayClient> c(new RelayClient(port != 0 ? port : _port, TestCerts::pki().leaf,
                                                       TestCerts::pki().root.certificate.get(), carriage));
        EXPECT_TRUE(c->connected());
        if (c->connected())
        {
            EXPECT_TRUE(c->send(wireFrame(19, 0, jsonPayload({{"capabilities", nlohmann::json::array()}}))));
        }
        return c;
    }

    static uint16_t registered(RelayClient& c, const std::string& streamId, uint16_t clientToken, uint32_t requestValue)
    {
        const nlohmann::json reply =
            c.request(1, 2, requestValue, {{"leafId", "leaf"}, {"streamId", streamId}, {"clientToken", clientToken}});
        EXPECT_TRUE(reply.is_object()) << "no registration reply";
        if (!reply.is_object())
            return 0;
        EXPECT_EQ("OK", reply.value("result", std::string("?")));
        EXPECT_EQ(clientToken, reply.value("clientToken", 0));
        const uint16_t serverToken = reply.value("serverToken", uint16_t(0));
        EXPECT_NE(0, serverToken);

        // "sig" is over both tokens and this link's keying material, made
        // with the server certificate's key.
        const std::string sigHex = reply.value("sig", std::string());
        Bytes signature(sigHex.size() / 2);
        EXPECT_EQ(signature.size(), Utils::hexToBytes(sigHex.c_str(), signature.data()));
        const std::vector<uint8_t> data = registrationSignedData(clientToken, serverToken, c.keyingMaterial(), 32);
        std::string error;
        EXPECT_TRUE(Crypto::verifyUsingPublicKey(data.data(), data.size(),
                                                 X509_get0_pubkey(TestCerts::pki().leaf.certificate.get()),
                                                 signature.data(), signature.size(), error))
            << "sig " << sigHex << " " << error;
        return serverToken;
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

class RelayDaemonWithWebSockets : public RelayDaemon
{
  protected:
    void configure(nlohmann::json& configuration) override
    {
        _webSocketPort = DaemonProcess::freeLoopbackPort();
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
    clients.push_back(client(Carriage::tls));
    clients.push_back(client(Carriage::upgradedTls));
    clients.push_back(client(Carriage::webSocketPort, _webSocketPort));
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

} // namespace
