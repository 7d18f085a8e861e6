#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "../../shared/TestCertsHelpers.h"
#include "QuicTestClientHelpers.h"
#include "server/quic/QuicListener.h"

namespace
{
// Echoes every byte of the frame stream back and keeps the sessions it was
// given, so that a test can look at the server's end.
class EchoOwner : public IQuicListenerOwner, public IQuicSessionSink
{
  public:
    void onLastRelease() override {}
    bool onQuicSessionAccepted(const RefPtr<QuicSession>& session) override
    {
        std::lock_guard<std::mutex> guard(_lock);
        _sessions.push_back(session);
        session->setSink(this);
        return true;
    }
    void onQuicSessionFinished(QuicSession&) override {}
    void onQuicHandshakeDone(QuicSession&) override {}
    bool onQuicStreamBytes(QuicSession& session, const uint8_t* bytes, size_t count) override
    {
        return session.queueFrame(bytes, count, false, 0);
    }
    void onQuicSessionEnded(QuicSession&) override {}

    RefPtr<QuicSession> first()
    {
        std::lock_guard<std::mutex> guard(_lock);
        return _sessions.empty() ? nullptr : _sessions.front();
    }

  private:
    std::mutex _lock;
    std::vector<RefPtr<QuicSession>> _sessions;
};

class QuicListenerTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        const TestCerts::Pki& pki = TestCerts::pki();
        std::string error;
        ASSERT_TRUE(
            _serverTls.setIdentity(pki.leaf.certificatePem + pki.intermediate.certificatePem, pki.leaf.keyPem, error))
            << error;
        _serverTls.setRequireFarEndCertificate(true);
        // Stands in for the server's far-end check: the test PKI's leaf only.
        _serverTls.setCertificateCheck(
            [](const std::vector<std::vector<uint8_t>>& chain)
            {
                unsigned char* der = nullptr;
                const int length = i2d_X509(TestCerts::pki().leaf.certificate.get(), &der);
                const bool known = !chain.empty() && chain[0] == std::vector<uint8_t>(der, der + length);
                OPENSSL_free(der);
                return known;
            });
        _listener = std::make_unique<QuicListener>(_serverTls, _owner);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_TRUE(_listener->start(_loop.base(), reinterpret_cast<sockaddr*>(&address), sizeof(address), 0));
    }
    void TearDown() override { _listener->stop(); }

    std::unique_ptr<QuicTestClient> makeClient(const TestCerts::Identity* identity, const std::string& alpn = kQuicAlpn)
    {
        return identity != nullptr ? std::make_unique<QuicTestClient>(identity->certificatePem, identity->keyPem, alpn)
                                   : std::make_unique<QuicTestClient>("", "", alpn);
    }

    TestEventLoop _loop;
    QuicTlsSettings _serverTls;
    EchoOwner _owner;
    std::unique_ptr<QuicListener> _listener;
};

TEST_F(QuicListenerTest, FrameStreamRoundTripsOnTheFirstStreamWithEqualKeyingMaterial)
{
    auto client = makeClient(&TestCerts::pki().leaf);
    ASSERT_TRUE(client->dial(_listener->port()));
    ASSERT_TRUE(client->waitForHandshake());
    std::vector<uint8_t> bytes(3000);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 7);
    ASSERT_TRUE(client->send(bytes));
    ASSERT_TRUE(client->waitForBytes(bytes.size()));
    EXPECT_EQ(bytes, client->received());

    RefPtr<QuicSession> server = _owner.first();
    ASSERT_NE(nullptr, server.get());
    ASSERT_TRUE(server->isHandshakeDone());
    // Both ends export the same material: a "sig" made over it by the server
    // verifies at the client.
    EXPECT_EQ(0, std::memcmp(server->keyingMaterial(), client->session().keyingMaterial(), kQuicKeyingMaterialLength));
    const std::vector<uint8_t> zero(kQuicKeyingMaterialLength, 0);
    EXPECT_NE(0, std::memcmp(zero.data(), server->keyingMaterial(), kQuicKeyingMaterialLength));
    // The server saw the client's certificate, leaf first.
    std::vector<std::vector<uint8_t>> chain = server->farEndCertificates();
    ASSERT_FALSE(chain.empty());
    unsigned char* der = nullptr;
    const int length = i2d_X509(TestCerts::pki().leaf.certificate.get(), &der);
    EXPECT_EQ(std::vector<uint8_t>(der, der + length), chain[0]);
    OPENSSL_free(der);
}

struct RefusalCase
{
    const char* name;
    const TestCerts::Identity* identity;
    const char* alpn;
    uint64_t closeCode;
};

class QuicRefusalTest : public QuicListenerTest, public ::testing::WithParamInterface<RefusalCase>
{
};

TEST_P(QuicRefusalTest, HandshakeIsClosedWithItsCode)
{
    auto client = makeClient(GetParam().identity, GetParam().alpn);
    ASSERT_TRUE(client->dial(_listener->port()));
    ASSERT_TRUE(client->waitForEnd());
    EXPECT_EQ(GetParam().closeCode, client->session().farEndCloseCode());
    // In TLS 1.3 a client may finish before the server has judged its
    // certificate; the server's end never comes up.
    RefPtr<QuicSession> server = _owner.first();
    ASSERT_NE(nullptr, server.get());
    EXPECT_FALSE(server->isHandshakeDone());
}

const RefusalCase kRefusals[] = {
    {"WrongApplicationProtocol", &TestCerts::pki().leaf, "tvs-other-v1", kQuicCloseNoApplicationProtocol},
    {"NoClientCertificate", nullptr, kQuicAlpn, kQuicCloseCertificateRequired},
    // 0x100 + TLS alert 42, bad_certificate.
    {"RefusedClientCertificate", &TestCerts::pki().selfSigned, kQuicAlpn, 0x12a},
};

INSTANTIATE_TEST_SUITE_P(Refusals, QuicRefusalTest, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<RefusalCase>& info) { return info.param.name; });
} // namespace
