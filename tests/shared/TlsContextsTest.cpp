#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "RecordingLogger.h"
#include "TestCertsHelpers.h"
#include "shared/ByteArray.h"
#include "shared/Certificates.h"
#include "shared/CryptoInit.h"
#include "shared/TlsContexts.h"

namespace
{

using TestCerts::pki;

int64_t fakeNowMs = 0;

int64_t fakeClock()
{
    return fakeNowMs;
}

struct SslCtxDeleter
{
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxDeleter>;

// Each test starts with an empty root CA cache whose locations it chooses;
// an empty list keeps the host's own roots out of the verification cases.
class TrustTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(Crypto::init(nullptr, nullptr));
        useRootLocations({});
        fakeNowMs = 1000000;
        Crypto::setRootCaCacheClockForTesting(fakeClock);
    }
    void TearDown() override
    {
        Crypto::setRootCaCacheClockForTesting(nullptr);
        Crypto::clearRootCaCache();
    }
    void useRootLocations(const std::vector<std::string>& locations)
    {
        Crypto::setRootCaLocation(&locations);
        Crypto::clearRootCaCache();
    }
};

int storeCertificateCount(X509_STORE* store)
{
    int count = 0;
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i)
        count += X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509 ? 1 : 0;
    return count;
}

} // namespace

TEST(VerifyTolerance, ForgivesExactlyTheListedErrors)
{
    struct Case
    {
        int code;
        const char* text;
    };
    const Case tolerated[] = {
        {10, "certificate has expired"},
        {11, "CRL is not yet valid"},
        {12, "CRL has expired"},
        {18, "self-signed certificate"},
        {19, "self-signed certificate in certificate chain"},
        {25, "path length constraint exceeded"},
        {26, "unsuitable certificate purpose"},
        {34, "unhandled critical extension"},
        {37, "invalid non-CA certificate (has CA markings)"},
        {43, "no explicit policy"},
        {78, "cert info signature and signature algorithm mismatch"},
        {79, "invalid CA certificate"},
        {80, "Path length invalid for non-CA cert"},
        {81, "Path length given without key usage keyCertSign"},
        {82, "Key usage keyCertSign invalid for non-CA cert"},
        {83, "Issuer name empty"},
        {84, "Subject name empty"},
        {85, "Missing Authority Key Identifier"},
        {86, "Missing Subject Key Identifier"},
        {87, "Empty Subject Alternative Name extension"},
        {88, "Subject empty and Subject Alt Name extension not critical"},
        {89, "Basic Constraints of CA cert not marked critical"},
        {90, "Authority Key Identifier marked critical"},
        {91, "Subject Key Identifier marked critical"},
        {92, "CA cert does not include key usage extension"},
        {93, "Using cert extension requires at least X509v3"},
    };
    X509_STORE_CTX* context = X509_STORE_CTX_new();
    ASSERT_NE(nullptr, context);
    int toleratedCount = 0;
    for (int code = 0; code <= 100; ++code)
    {
        const Case* listed = nullptr;
        for (const Case& c : tolerated)
            listed = c.code == code ? &c : listed;
        if (listed != nullptr)
        {
            ++toleratedCount;
            EXPECT_STREQ(listed->text, X509_verify_cert_error_string(code));
        }
        X509_STORE_CTX_set_error(context, code);
        EXPECT_EQ(listed != nullptr ? 1 : 0, Crypto::storeVerifyCallback(0, context)) << code;
        EXPECT_EQ(1, Crypto::storeVerifyCallback(1, context)) << code;
    }
    EXPECT_EQ(26, toleratedCount);
    X509_STORE_CTX_free(context);
}

TEST_F(TrustTest, ChainVerificationAgainstACollection)
{
    X509* root = pki().root.certificate.get();
    X509* intermediate = pki().intermediate.certificate.get();
    X509* leaf = pki().leaf.certificate.get();
    X509* self = pki().selfSigned.certificate.get();
    struct Case
    {
        const char* name;
        X509* certificate;
        std::vector<X509*> collection;
        bool verified;
        const char* error;
    };
    const Case cases[] = {
        {"root and intermediate", leaf, {root, intermediate}, true, ""},
        {"intermediate listed first", leaf, {intermediate, nullptr, root}, true, ""},
        {"root without intermediate",
         leaf,
         {root},
         false,
         "X509_verify_cert returned 0, errorCode=20, msg=unable to get local issuer certificate"},
        {"intermediate without its root",
         leaf,
         {intermediate},
         false,
         "X509_verify_cert returned 0, errorCode=20, msg=unable to get local issuer certificate"},
        {"expired leaf is tolerated", pki().expiredLeaf.certificate.get(), {root, intermediate}, true, ""},
        {"not yet valid leaf is not",
         pki().notYetValidLeaf.certificate.get(),
         {root, intermediate},
         false,
         "X509_verify_cert returned 0, errorCode=9, msg=certificate is not yet valid"},
        {"unrelated anchor",
         leaf,
         {self, intermediate},
         false,
         "X509_verify_cert returned 0, errorCode=20, msg=unable to get local issuer certificate"},
        {"self-signed far end is tolerated", self, {}, true, ""},
    };
    for (const Case& c : cases)
    {
        std::string error = "stale";
        EXPECT_EQ(c.verified,
                  Crypto::isCertVerifiedByCollection(c.certificate, &c.collection, &error, nullptr, nullptr))
            << c.name;
        EXPECT_EQ(c.error, error) << c.name;
    }
    std::string error;
    EXPECT_FALSE(Crypto::isCertVerifiedByCollection(leaf, nullptr, &error, nullptr, nullptr));
}

TEST_F(TrustTest, IntermediateAloneVerifiesWhenItsRootIsAmongTheSystemRoots)
{
    TestCerts::TempFile roots(pki().root.certificatePem);
    useRootLocations({roots.path()});
    const std::vector<X509*> collection = {pki().intermediate.certificate.get()};
    std::string error;
    EXPECT_TRUE(Crypto::isCertVerifiedByCollection(pki().leaf.certificate.get(), &collection, &error, nullptr, nullptr))
        << error;
}

TEST_F(TrustTest, ProvidedStoreAndStackAreReusedAndStayUsable)
{
    const std::vector<X509*> collection = {pki().root.certificate.get(), pki().intermediate.certificate.get()};
    X509_STORE* store = nullptr;
    STACK_OF(X509)* untrusted = nullptr;
    std::string error;
    ASSERT_TRUE(Crypto::buildCertificateStore(&collection, &error, &store, &untrusted));
    EXPECT_EQ(1, storeCertificateCount(store));
    EXPECT_EQ(1, sk_X509_num(untrusted));

    RecordingLogger logger;
    for (int round = 0; round < 2; ++round)
    {
        X509* leaf = pki().leaf.certificate.get();
        X509* notYetValid = pki().notYetValidLeaf.certificate.get();
        EXPECT_TRUE(Crypto::isCertVerifiedByCollection(leaf, nullptr, &error, store, untrusted));
        EXPECT_FALSE(Crypto::isCertVerifiedByCollection(notYetValid, nullptr, &error, store, untrusted));
    }
    EXPECT_EQ(4, logger.count('D', "isCertVerifiedByCollection using provided store and stack"));
    sk_X509_free(untrusted);
    X509_STORE_free(store);
    EXPECT_FALSE(Crypto::buildCertificateStore(nullptr, &error, &store, &untrusted));
}

TEST_F(TrustTest, RootCacheServesForSixtySecondsThenRebuilds)
{
    TestCerts::TempFile bundle(pki().root.certificatePem + pki().intermediate.certificatePem);
    useRootLocations({bundle.path(), "/nonexistent/cv-roots.pem"});
    RecordingLogger logger;

    X509_STORE* target = X509_STORE_new();
    Crypto::appendCachedCaCertificates(target);
    EXPECT_EQ(2, storeCertificateCount(target));
    EXPECT_EQ(1, logger.count('D', "appendCachedCaCertificates rebuilding cache"));
    EXPECT_EQ(1, logger.count('D', "appendCachedCaCertificates cached 1 root CA certificates/bundles"));

    fakeNowMs += 10000;
    Crypto::appendCachedCaCertificates(target);
    EXPECT_EQ(1, logger.count('D', "appendCachedCaCertificates using cached store"));
    EXPECT_EQ(1, logger.count('D', "appendCachedCaCertificates rebuilding cache"));

    // Exactly 60 s after the build is not yet too old.
    fakeNowMs += 50000;
    Crypto::appendCachedCaCertificates(target);
    EXPECT_EQ(2, logger.count('D', "appendCachedCaCertificates using cached store"));

    fakeNowMs += 1;
    std::string pem = "existing";
    Crypto::appendCachedCaCertificatesAsPem(pem);
    EXPECT_EQ(1, logger.count('D', "appendCachedCaCertificatesAsPem cache expired - will rebuild"));
    EXPECT_EQ(1, logger.count('D', "appendCachedCaCertificatesAsPem rebuilding cache"));
    EXPECT_EQ(0u, pem.find("existing\n-----BEGIN CERTIFICATE-----"));
    EXPECT_NE(std::string::npos, pem.find(pki().root.certificatePem));
    EXPECT_NE(std::string::npos, pem.find(pki().intermediate.certificatePem));

    std::vector<X509*> copies;
    Crypto::copyCachedCaCertificates(copies);
    EXPECT_EQ(2u, copies.size());
    EXPECT_EQ(3, logger.count('D', "appendCachedCaCertificates using cached store"));
    Crypto::clearCertificateVector(&copies);
    X509_STORE_free(target);
}

TEST_F(TrustTest, NoReadableRootLocationWarnsOnEveryCallAndAddsNothing)
{
    useRootLocations({"/nonexistent/cv-roots.pem", "/etc"});
    RecordingLogger logger;
    X509_STORE* target = X509_STORE_new();
    std::string pem;
    for (int i = 0; i < 2; ++i)
    {
        Crypto::appendCachedCaCertificates(target);
        Crypto::appendCachedCaCertificatesAsPem(pem);
    }
    EXPECT_EQ(0, storeCertificateCount(target));
    EXPECT_EQ("", pem);
    EXPECT_EQ(2, logger.count('W', "appendCachedCaCertificates failed to cache any root CA certificates"));
    EXPECT_EQ(2, logger.count('W', "appendCachedCaCertificatesAsPem failed to cache any root CA certificates"));
    Crypto::appendCachedCaCertificates(nullptr);
    X509_STORE_free(target);
}

TEST(TlsContext, OutsideFipsModeKeepsLibraryDefaults)
{
    ASSERT_FALSE(Crypto::isFipsEnabled());
    SslCtxPtr context(Crypto::createSslCtx(TLS_server_method()));
    ASSERT_NE(nullptr, context);
    EXPECT_EQ(0, SSL_CTX_get_min_proto_version(context.get()));
}

TEST(TlsContext, InstallsCertificateKeyAndChainOrNamesTheFailingStep)
{
    const std::string chain = pki().leaf.certificatePem + pki().intermediate.certificatePem;
    std::string error;

    SslCtxPtr context(Crypto::createSslCtx(TLS_server_method()));
    ASSERT_TRUE(Crypto::setSslCtxCertificate(context.get(), chain.c_str(), pki().leaf.keyPem.c_str(), error)) << error;
    EXPECT_EQ(0, X509_cmp(pki().leaf.certificate.get(), SSL_CTX_get0_certificate(context.get())));
    STACK_OF(X509)* extra = nullptr;
    SSL_CTX_get_extra_chain_certs(context.get(), &extra);
    ASSERT_EQ(1, sk_X509_num(extra));
    EXPECT_EQ(0, X509_cmp(pki().intermediate.certificate.get(), sk_X509_value(extra, 0)));

    const std::string rsaKeyPem = TestCerts::keyToPem(TestCerts::makeKey(TestCerts::KeyType::Rsa2048).get());
    SslCtxPtr noKey(Crypto::createSslCtx(TLS_server_method()));
    ASSERT_TRUE(Crypto::setSslCtxCertificate(noKey.get(), pki().leaf.certificatePem.c_str(), "", error));
    EXPECT_EQ(nullptr, SSL_CTX_get0_privatekey(noKey.get()));

    struct Case
    {
        const char* certificate;
        const char* key;
        const char* error;
    };
    const Case cases[] = {
        {"garbage", nullptr, "PEM_read_bio_X509() failed"},
        {chain.c_str(), "garbage", "PEM_read_bio_PrivateKey() failed"},
        {chain.c_str(), pki().root.keyPem.c_str(), "SSL_CTX_use_PrivateKey() failed"},
        // A key of another type lands in its own slot, which has no certificate.
        {chain.c_str(), rsaKeyPem.c_str(), "SSL_CTX_check_private_key() failed"},
    };
    for (const Case& c : cases)
    {
        SslCtxPtr failing(Crypto::createSslCtx(TLS_server_method()));
        EXPECT_FALSE(Crypto::setSslCtxCertificate(failing.get(), c.certificate, c.key, error));
        EXPECT_EQ(c.error, error);
    }
    ERR_clear_error();
}

TEST(TlsContext, Pkcs12IdentityInstallsCertificateAndKey)
{
    const std::vector<uint8_t> bytes = TestCerts::makePkcs12(pki().leaf, "pw", {});
    ByteArray container;
    container.append(bytes.data(), bytes.size());
    std::string error;
    SslCtxPtr context(Crypto::createSslCtx(TLS_server_method()));
    ASSERT_TRUE(Crypto::setSslCtxCertificateFromPkcs12(context.get(), container, "pw", error)) << error;
    EXPECT_EQ(0, X509_cmp(pki().leaf.certificate.get(), SSL_CTX_get0_certificate(context.get())));
    EXPECT_EQ(1, EVP_PKEY_eq(pki().leaf.key.get(), SSL_CTX_get0_privatekey(context.get())));

    EXPECT_FALSE(Crypto::setSslCtxCertificateFromPkcs12(context.get(), container, "wrong", error));
    EXPECT_EQ("PKCS12_parse() failed", error);
    ByteArray garbage;
    garbage.append("xx", 2);
    EXPECT_FALSE(Crypto::setSslCtxCertificateFromPkcs12(context.get(), garbage, "pw", error));
    EXPECT_EQ("d2i_PKCS12_bio() failed", error);
    ERR_clear_error();
}

TEST(TlsContext, IdentityWithExtraChainCompletesHandshakeOnLoopback)
{
    // The client trusts only the root: the handshake succeeds only when the
    // server sends the intermediate from its extra chain.
    const std::string chain = pki().leaf.certificatePem + pki().intermediate.certificatePem;
    std::string error;
    SslCtxPtr server(Crypto::createSslCtx(TLS_server_method()));
    ASSERT_TRUE(Crypto::setSslCtxCertificate(server.get(), chain.c_str(), pki().leaf.keyPem.c_str(), error)) << error;

    SslCtxPtr client(Crypto::createSslCtx(TLS_client_method()));
    ASSERT_NE(nullptr, client);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(client.get()), pki().root.certificate.get());
    SSL_CTX_set_verify(client.get(), SSL_VERIFY_PEER, nullptr);

    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    ASSERT_EQ(0, listen(listener, 1));
    socklen_t length = sizeof(address);
    ASSERT_EQ(0, getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length));

    const timeval timeout{20, 0};
    int serverResult = 0;
    char received = 0;
    std::thread serverThread(
        [&]
        {
            const int peer = accept(listener, nullptr, nullptr);
            if (peer < 0)
                return;
            setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
            SSL* ssl = SSL_new(server.get());
            SSL_set_fd(ssl, peer);
            serverResult = SSL_accept(ssl);
            if (serverResult == 1 && SSL_read(ssl, &received, 1) == 1)
                SSL_write(ssl, "k", 1);
            SSL_shutdown(ssl);
            SSL_free(ssl);
            close(peer);
        });

    const int socketFd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(socketFd, 0);
    setsockopt(socketFd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    ASSERT_EQ(0, connect(socketFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    SSL* ssl = SSL_new(client.get());
    SSL_set_fd(ssl, socketFd);
    SSL_set1_host(ssl, "localhost");
    const int clientResult = SSL_connect(ssl);
    char reply = 0;
    if (clientResult == 1 && SSL_write(ssl, "p", 1) == 1)
        SSL_read(ssl, &reply, 1);
    const long verifyResult = SSL_get_verify_result(ssl);
    SSL_shutdown(ssl);
    SSL_free(ssl);
    close(socketFd);
    serverThread.join();
    close(listener);

    EXPECT_EQ(1, clientResult);
    EXPECT_EQ(1, serverResult);
    EXPECT_EQ(X509_V_OK, verifyResult) << X509_verify_cert_error_string(verifyResult);
    EXPECT_EQ('p', received);
    EXPECT_EQ('k', reply);
}
