// The real daemon with verifyPeers on, logging at info level as an operator
// runs it: a client certificate signed by another client's certificate (not
// a CA) must never be admitted, whatever subject it claims, while an honest
// client of the same CA is; and every client refused during its TLS
// handshake leaves one line that names the client and the reason, while a
// flood of them cannot flood the log.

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
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "../shared/TestCertsHelpers.h"
#include "server/DaemonProcess.h"
#include "server/WireBytes.h"
#include "shared/FreePorts.h"
#include "shared/LogBudget.h"

using Bytes = std::vector<uint8_t>;
using WireBytes::wireFrame;

using DaemonProcess::connectLoopback;
using DaemonProcess::jsonPayload;
using DaemonProcess::kNoCpuLimit;

namespace
{

// Generous bounds: the daemon runs under sanitizers on a shared machine.
constexpr int kReplyWaitMs = 10000;
constexpr int kLineWaitMs = 30000;
constexpr int kPollMs = 20;
constexpr const char* kRefusal = "TLS handshake from ";

// Signs a certificate for any subject with issuer's key, as a holder of an
// ordinary client certificate could: no key identifiers, since an issuer
// without extensions has none to give.
TestCerts::Identity forge(const char* commonName, const TestCerts::Identity& issuer)
{
    TestCerts::CertificateSpec spec;
    spec.subject = {{"C", "DE"}, {"O", "Corvane Test"}, {"CN", commonName}};
    spec.profile = TestCerts::Profile::Custom;
    spec.extensions = {{NID_basic_constraints, "CA:FALSE"},
                       {NID_ext_key_usage, "clientAuth,serverAuth"},
                       {NID_subject_alt_name, "DNS:localhost"}};
    spec.serial = {0x66};
    return TestCerts::makeCertificate(spec, &issuer);
}

// A client of the relay that presents identity with chain, registers once
// and reports whether the relay answered.
bool registrationAnswered(int port, const TestCerts::Identity& identity, const std::vector<X509*>& chain)
{
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_use_certificate(context, identity.certificate.get());
    SSL_CTX_use_PrivateKey(context, identity.key.get());
    for (X509* link : chain)
        SSL_CTX_add_extra_chain_cert(context, X509_dup(link));
    X509_STORE_add_cert(SSL_CTX_get_cert_store(context), TestCerts::pki().root.certificate.get());
    SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);

    bool answered = false;
    const int fd = connectLoopback(port);
    SSL* ssl = fd >= 0 ? SSL_new(context) : nullptr;
    if (ssl != nullptr)
    {
        SSL_set_fd(ssl, fd);
        SSL_set_tlsext_host_name(ssl, "localhost");
        // Under TLS 1.3 the relay judges the client's certificate after the
        // client's side of the handshake: a refusal shows on the first read.
        if (SSL_connect(ssl) == 1)
        {
            Bytes out = wireFrame(19, 0, jsonPayload({{"capabilities", nlohmann::json::array()}}));
            const Bytes registration =
                wireFrame(1, 0x77, jsonPayload({{"leafId", "leaf"}, {"streamId", "forged"}, {"clientToken", 0x0F01}}));
            out.insert(out.end(), registration.begin(), registration.end());
            if (SSL_write(ssl, out.data(), static_cast<int>(out.size())) == static_cast<int>(out.size()))
            {
                Bytes in;
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReplyWaitMs);
                while (!answered && std::chrono::steady_clock::now() < deadline)
                {
                    pollfd readable = {fd, POLLIN, 0};
                    if (SSL_pending(ssl) == 0 && ::poll(&readable, 1, 200) <= 0)
                        continue;
                    uint8_t chunk[4096];
                    const int got = SSL_read(ssl, chunk, sizeof(chunk));
                    if (got <= 0)
                        break;
                    in.insert(in.end(), chunk, chunk + got);
                    // Frames: 10-byte header (opcode at 2..3, length at 8..9).
                    for (size_t at = 0; at + 10 <= in.size() && !answered;)
                    {
                        const size_t length = (size_t(in[at + 8]) << 8) | in[at + 9];
                        answered = ((in[at + 2] << 8) | in[at + 3]) == 2;
                        at += 10 + length;
                    }
                }
            }
        }
        SSL_free(ssl);
    }
    if (fd >= 0)
        ::close(fd);
    SSL_CTX_free(context);
    ERR_clear_error();
    return answered;
}

// Runs a TLS 1.3 handshake as a client presenting identity (none when null)
// with chain, reads until the server ends the connection, and gives the
// client's own "127.0.0.1:<port>", as the server names it.
std::string refusedClient(int port, const TestCerts::Identity* identity, const std::vector<X509*>& chain)
{
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION);
    if (identity != nullptr)
    {
        SSL_CTX_use_certificate(context, identity->certificate.get());
        SSL_CTX_use_PrivateKey(context, identity->key.get());
    }
    for (X509* link : chain)
        SSL_CTX_add_extra_chain_cert(context, X509_dup(link));

    std::string name;
    const int fd = DaemonProcess::connectLoopback(port);
    SSL* ssl = fd >= 0 ? SSL_new(context) : nullptr;
    if (ssl != nullptr)
    {
        sockaddr_in local = {};
        socklen_t length = sizeof(local);
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0)
            name = "127.0.0.1:" + std::to_string(ntohs(local.sin_port));
        SSL_set_fd(ssl, fd);
        // Under TLS 1.3 the server judges the client's certificate after the
        // client's side of the handshake: the refusal shows on a read.
        if (SSL_connect(ssl) == 1)
        {
            pollfd readable = {fd, POLLIN, 0};
            uint8_t byte;
            if (::poll(&readable, 1, kLineWaitMs) == 1)
                SSL_read(ssl, &byte, 1);
        }
        SSL_free(ssl);
    }
    if (fd >= 0)
        ::close(fd);
    SSL_CTX_free(context);
    ERR_clear_error();
    return name;
}

// The daemon in its own process group, its output in a file, stopped by
// SIGTERM and reaped.
class ClientCertificateDaemon : public ::testing::Test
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
        _output.reset(new TestCerts::TempFile(""));
        const nlohmann::json configuration = {
            // Node ids name process-wide objects: one of its own per daemon.
            {"id", "e2e-forged-" + std::to_string(::getpid())},
            {"ipFamily", 4},
            {"interfaceName", "lo"},
            {"certificate",
             {{"certificate", "@file://" + _serverCert->path()}, {"key", "@file://" + _serverKey->path()}}},
            {"tls", {{"verifyPeers", true}, {"caCertificates", {"@file://" + _ca->path()}}}},
            {"udpStreaming", {{"enabled", false}}},
            {"limits", {{"denyNewConnectionCpuThreshold", kNoCpuLimit}}},
        };
        _configuration.reset(new TestCerts::TempFile(configuration.dump()));

        _port = FreePorts::freeTcpPort();
        ASSERT_TRUE(DaemonProcess::start(_configuration->path(), _port, _output->path(), _pid, 0, 3));
    }

    void TearDown() override { EXPECT_TRUE(DaemonProcess::stop(_pid)); }

    std::string output() const
    {
        std::ifstream in(_output->path());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::vector<std::string> lines() const
    {
        std::ifstream in(_output->path());
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }

    // The first line holding every fragment, waited for; empty when none comes.
    std::string waitForLine(const std::vector<std::string>& fragments) const
    {
        for (int waited = 0; waited <= kLineWaitMs; waited += kPollMs)
        {
            for (const std::string& line : lines())
            {
                bool all = true;
                for (const std::string& fragment : fragments)
                    all = all && line.find(fragment) != std::string::npos;
                if (all)
                    return line;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
        }
        return std::string();
    }

    int _port = 0;
    pid_t _pid = -1;
    std::unique_ptr<TestCerts::TempFile> _serverCert, _serverKey, _ca, _configuration, _output;
};

} // namespace

TEST_F(ClientCertificateDaemon, LeafIssuedForgeryIsRefusedAndTheHonestClientAdmitted)
{
    const TestCerts::Pki& pki = TestCerts::pki();
    // A certificate as `openssl x509 -req` makes it: version 1, no extensions.
    TestCerts::CertificateSpec version1;
    version1.subject = {{"C", "DE"}, {"O", "Corvane Test"}, {"CN", "plain client"}};
    version1.profile = TestCerts::Profile::Bare;
    version1.version = 1;
    version1.serial = {0x55};
    const TestCerts::Identity plainClient = TestCerts::makeCertificate(version1, &pki.intermediate);
    const TestCerts::Identity forgedByLeaf = forge("admin", pki.leaf);
    const TestCerts::Identity forgedByPlainClient = forge("admin", plainClient);
    X509* intermediate = pki.intermediate.certificate.get();

    const struct
    {
        const char* name;
        const TestCerts::Identity& identity;
        std::vector<X509*> chain;
        bool admitted;
    } clients[] = {
        {"honest client", pki.leaf, {intermediate}, true},
        {"forgery signed by a leaf", forgedByLeaf, {pki.leaf.certificate.get(), intermediate}, false},
        {"forgery signed by a version 1 client",
         forgedByPlainClient,
         {plainClient.certificate.get(), intermediate},
         false},
        {"honest client after the forgeries", pki.leaf, {intermediate}, true},
    };
    for (const auto& client : clients)
        EXPECT_EQ(client.admitted, registrationAnswered(_port, client.identity, client.chain)) << client.name;

    // The refusal names the reason: a certificate that is no CA issued one.
    const std::string log = output();
    EXPECT_NE(std::string::npos, log.find("errorCode=79, msg=invalid CA certificate")) << log;
}

TEST_F(ClientCertificateDaemon, EachRefusedClientLeavesOneLineWithItsReasonWithinABudget)
{
    const TestCerts::Pki& pki = TestCerts::pki();
    TestCerts::CertificateSpec rootSpec;
    rootSpec.subject = {{"CN", "unknown root"}};
    rootSpec.profile = TestCerts::Profile::Ca;
    const TestCerts::Identity unknownRoot = TestCerts::makeCertificate(rootSpec, nullptr);
    TestCerts::CertificateSpec leafSpec;
    leafSpec.subject = {{"CN", "stranger"}};
    const TestCerts::Identity stranger = TestCerts::makeCertificate(leafSpec, &unknownRoot);
    X509* intermediate = pki.intermediate.certificate.get();

    const struct
    {
        const char* name;
        const TestCerts::Identity* identity;
        std::vector<X509*> chain;
        const char* reason;
    } clients[] = {
        {"no certificate", nullptr, {}, "peer did not return a certificate"},
        {"expired", &pki.expiredLeaf, {intermediate}, "far-end's certificate has expired"},
        {"not yet valid", &pki.notYetValidLeaf, {intermediate}, "far-end's certificate is not yet valid"},
        {"self-signed", &pki.selfSigned, {}, "far-end presented a self-signed certificate"},
        {"unknown authority", &stranger, {}, "unable to get local issuer certificate"},
    };
    for (const auto& client : clients)
    {
        SCOPED_TRACE(client.name);
        const std::string name = refusedClient(_port, client.identity, client.chain);
        ASSERT_FALSE(name.empty());
        const std::string line = waitForLine({kRefusal + name + " failed: ", client.reason});
        EXPECT_FALSE(line.empty()) << "no line names " << name << " and its reason";
    }

    // Enough more to spend the budget; the refusal lines stop at it.
    for (uint32_t i = 0; i <= LogBudget::kLinesPerWindow; ++i)
        ASSERT_FALSE(refusedClient(_port, nullptr, {}).empty());
    ASSERT_FALSE(waitForLine({"refused TLS handshakes", "suppressing the rest"}).empty());
    uint32_t refusals = 0;
    for (const std::string& line : lines())
    {
        if (line.find("suppressing the rest") != std::string::npos)
            break;
        if (line.find(kRefusal) != std::string::npos && line.find(" failed: ") != std::string::npos)
            ++refusals;
    }
    EXPECT_EQ(LogBudget::kLinesPerWindow, refusals);
}
