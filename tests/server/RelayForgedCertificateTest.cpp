// The real daemon with verifyPeers on: a client certificate signed by another
// client's certificate (not a CA) must never be admitted, whatever subject it
// claims, while an honest client of the same CA is.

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

using Bytes = std::vector<uint8_t>;
using WireBytes::wireFrame;

using DaemonProcess::connectLoopback;
using DaemonProcess::jsonPayload;
using DaemonProcess::kNoCpuLimit;

namespace
{

// Generous bounds: the daemon runs under sanitizers on a shared machine.
constexpr int kReplyWaitMs = 10000;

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

// The daemon in its own process group, its output in a file, stopped by
// SIGTERM and reaped.
class ForgedCertificateDaemon : public ::testing::Test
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
        ASSERT_TRUE(DaemonProcess::start(_configuration->path(), _port, _output->path(), _pid));
    }

    void TearDown() override { EXPECT_TRUE(DaemonProcess::stop(_pid)); }

    std::string output() const
    {
        std::ifstream in(_output->path());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    int _port = 0;
    pid_t _pid = -1;
    std::unique_ptr<TestCerts::TempFile> _serverCert, _serverKey, _ca, _configuration, _output;
};

} // namespace

TEST_F(ForgedCertificateDaemon, LeafIssuedForgeryIsRefusedAndTheHonestClientAdmitted)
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
