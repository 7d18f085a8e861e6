/*
 * Tests certificate verification, the root CA cache and the set-up of TLS contexts, using the
 * certificates of TestCerts. TrustTest gives its tests an empty list of root locations and a fake
 * clock, so that verdicts rest on the certificates a test supplies and cache age can be set at
 * will. The ChainCase table is used twice: issue turns a row into certificates, one test verifies
 * them directly, and another lets a client present them in a real handshake through
 * handshakeOnLoopback. The TlsContext tests check what ends up in an SSL_CTX or which error text
 * names the failed step. RecordingLogger shows what results alone cannot, such as whether the
 * cache was reused or rebuilt.
 */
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
#include <openssl/x509v3.h>

#include "RecordingLogger.h"
#include "TestCertsHelpers.h"
#include "shared/ByteArray.h"
#include "shared/Certificates.h"
#include "shared/CryptoInit.h"
#include "shared/TlsContexts.h"

namespace
{

using TestCerts::pki;

// The time in milliseconds that fakeClock reports. Tests move it forward by hand, so a cache
// lifetime of a minute passes without waiting.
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
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs with the
        // library not initialised.
        ASSERT_TRUE(Crypto::init(nullptr, nullptr));
        useRootLocations({});
        fakeNowMs = 1000000;
        Crypto::setRootCaCacheClockForTesting(fakeClock);
    }
    void TearDown() override
    {
        // The cache is emptied together with the removal of the fake clock, because the age of its
        // contents was measured in fake time.
        Crypto::setRootCaCacheClockForTesting(nullptr);
        Crypto::clearRootCaCache();
    }
    // Clears the cache after each change of locations; otherwise roots read from the earlier
    // locations could still be served until they grow too old.
    void useRootLocations(const std::vector<std::string>& locations)
    {
        Crypto::setRootCaLocation(&locations);
        Crypto::clearRootCaCache();
    }
};

// A store can hold CRLs beside certificates, so objects of other types are skipped. The get0 call
// only lends the list, and nothing is freed here.
int storeCertificateCount(X509_STORE* store)
{
    int count = 0;
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i)
        count += X509_OBJECT_get_type(sk_X509_OBJECT_value(objects, i)) == X509_LU_X509 ? 1 : 0;
    return count;
}

// The client and the server thread each write only their own fields, and the caller sees them
// after the thread has been joined. A result of 1 means a completed handshake; 0, also the
// starting value, does not.
struct HandshakeResult
{
    int clientResult = 0;
    int serverResult = 0;
    long serverVerifyResult = X509_V_OK;
    long clientVerifyResult = X509_V_OK;
    // One byte each way once the handshake completed.
    bool exchanged = false;
};

// One TLS connection over loopback between the two contexts; the client
// checks the server's name "localhost". Reads are bounded, so a refused
// handshake ends instead of waiting.
HandshakeResult handshakeOnLoopback(SSL_CTX* serverContext, SSL_CTX* clientContext)
{
    HandshakeResult result;
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    // The port is left at 0, so the system picks a free one. getsockname then writes it into
    // address, which the client connects to below; runs in parallel therefore do not compete for a
    // port.
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    {
        ADD_FAILURE() << "no loopback listener";
        close(listener);
        return result;
    }

    const timeval timeout{20, 0};
    char received = 0;
    // The two sides of a handshake wait for each other, so with blocking sockets the server needs
    // a thread of its own.
    std::thread serverThread(
        [&]
        {
            const int peer = accept(listener, nullptr, nullptr);
            if (peer < 0)
                return;
            setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
            SSL* ssl = SSL_new(serverContext);
            SSL_set_fd(ssl, peer);
            result.serverResult = SSL_accept(ssl);
            // OpenSSL also reports X509_V_OK when the peer sent no certificate, so this value says
            // something only together with a context that demands one.
            result.serverVerifyResult = SSL_get_verify_result(ssl);
            // The server answers only after it has read the client's byte, so the client's receipt
            // of the reply proves both directions.
            if (result.serverResult == 1 && SSL_read(ssl, &received, 1) == 1)
                SSL_write(ssl, "k", 1);
            SSL_shutdown(ssl);
            SSL_free(ssl);
            close(peer);
        });

    const int socketFd = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_GE(socketFd, 0);
    setsockopt(socketFd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    char reply = 0;
    if (connect(socketFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0)
    {
        SSL* ssl = SSL_new(clientContext);
        SSL_set_fd(ssl, socketFd);
        // Makes the host name part of certificate verification, so a valid chain for another name
        // fails too. It takes effect only when the context verifies its peer.
        SSL_set1_host(ssl, "localhost");
        result.clientResult = SSL_connect(ssl);
        // Under TLS 1.3 the server judges the client's certificate after the
        // client's handshake is done: the refusal shows on the first read.
        if (result.clientResult == 1 && SSL_write(ssl, "p", 1) == 1)
            SSL_read(ssl, &reply, 1);
        result.clientVerifyResult = SSL_get_verify_result(ssl);
        SSL_shutdown(ssl);
        SSL_free(ssl);
    }
    close(socketFd);
    // The thread writes to result and received, so both may be read only after it has ended.
    serverThread.join();
    close(listener);
    // OpenSSL keeps its error queue per thread. What a refused handshake left on this one must not
    // be taken for an error of a later call.
    ERR_clear_error();
    result.exchanged = received == 'p' && reply == 'k';
    return result;
}

// A chain below the test PKI's intermediate CA: each certificate is issued by
// the one before it, the first by the intermediate.
struct ChainCase
{
    const char* name;
    std::vector<TestCerts::CertificateSpec> chain;
    // Holds for both uses of the table, the direct verification and the handshake.
    bool accepted;
    // The verification error that refuses it, when refused.
    int error;
};

// Profile::Custom adds nothing by itself, so the list passed in decides whether the certificate is
// a CA at all.
TestCerts::CertificateSpec caSpec(const char* commonName, std::vector<std::pair<int, std::string>> extensions)
{
    TestCerts::CertificateSpec spec;
    spec.subject = {{"O", "Corvane Test"}, {"CN", commonName}};
    spec.profile = TestCerts::Profile::Custom;
    spec.extensions = std::move(extensions);
    return spec;
}

TestCerts::CertificateSpec leafSpec(const char* commonName, TestCerts::Profile profile = TestCerts::Profile::Leaf)
{
    TestCerts::CertificateSpec spec;
    spec.subject = {{"O", "Corvane Test"}, {"CN", commonName}};
    spec.profile = profile;
    return spec;
}

// What a holder of a leaf certificate signs for itself: any subject, and no
// key identifiers, which an issuer without extensions cannot supply.
TestCerts::CertificateSpec forgedSpec(const char* commonName)
{
    TestCerts::CertificateSpec spec = leafSpec(commonName, TestCerts::Profile::Custom);
    spec.extensions = {{NID_basic_constraints, "CA:FALSE"},
                       {NID_ext_key_usage, "clientAuth,serverAuth"},
                       {NID_subject_alt_name, "DNS:localhost"}};
    return spec;
}

// Uses Bare because extensions exist only in version 3 certificates.
TestCerts::CertificateSpec version1Spec(const char* commonName)
{
    TestCerts::CertificateSpec spec = leafSpec(commonName, TestCerts::Profile::Bare);
    spec.version = 1;
    return spec;
}

// The rows of the table. A chain is listed from the top down, and its last entry is the
// certificate to be judged. Accepted rows carry X509_V_OK as their error, since the handshake test
// compares that field in every case.
std::vector<ChainCase> chainCases()
{
    using TestCerts::Profile;
    const std::pair<int, std::string> ca = {NID_basic_constraints, "critical,CA:TRUE"};
    const std::pair<int, std::string> caNotCritical = {NID_basic_constraints, "CA:TRUE"};
    // A path length of 0 lets this CA issue leaves but no CA with further certificates below it.
    // So "zero" followed directly by a leaf passes, while "zero", "sub" and a leaf fails.
    const std::pair<int, std::string> caPathLenZero = {NID_basic_constraints, "critical,CA:TRUE,pathlen:0"};
    const std::pair<int, std::string> keyUsage = {NID_key_usage, "critical,keyCertSign,cRLSign"};
    const std::pair<int, std::string> subjectKeyId = {NID_subject_key_identifier, "hash"};
    const std::pair<int, std::string> authorityKeyId = {NID_authority_key_identifier, "keyid:always"};
    // The usual Leaf profile asks for "keyid:always", which cannot be built under a CA that has no
    // subject key identifier, as in the row that uses this spec.
    TestCerts::CertificateSpec leafWithoutKeyIds = leafSpec("localhost", Profile::Custom);
    leafWithoutKeyIds.extensions = {{NID_basic_constraints, "CA:FALSE"}, {NID_ext_key_usage, "clientAuth,serverAuth"}};
    // The three forgery rows differ only in why the issuer is no CA: it says CA:FALSE, it is a
    // version 1 certificate, or it has no extensions. All of them must end in the same error.
    return {
        {"HonestLeaf", {leafSpec("localhost")}, true, X509_V_OK},
        {"ForgeryIssuedByALeaf", {leafSpec("localhost"), forgedSpec("admin")}, false, X509_V_ERR_INVALID_CA},
        {"ForgeryIssuedByAVersion1Leaf",
         {version1Spec("localhost"), forgedSpec("admin")},
         false,
         X509_V_ERR_INVALID_CA},
        {"ForgeryIssuedByALeafWithoutExtensions",
         {leafSpec("localhost", Profile::Bare), forgedSpec("admin")},
         false,
         X509_V_ERR_INVALID_CA},
        {"CaIssuingPastItsPathLength",
         {caSpec("zero", {caPathLenZero, keyUsage, subjectKeyId, authorityKeyId}),
          caSpec("sub", {ca, keyUsage, subjectKeyId, authorityKeyId}), leafSpec("localhost")},
         false,
         X509_V_ERR_PATH_LENGTH_EXCEEDED},
        {"CaWithinItsPathLength",
         {caSpec("zero", {caPathLenZero, keyUsage, subjectKeyId, authorityKeyId}), leafSpec("localhost")},
         true,
         X509_V_OK},
        {"CaWithoutKeyUsage",
         {caSpec("no-ku", {ca, subjectKeyId, authorityKeyId}), leafSpec("localhost")},
         true,
         X509_V_OK},
        {"MissingKeyIdentifiers", {caSpec("no-ids", {ca, keyUsage}), leafWithoutKeyIds}, true, X509_V_OK},
        {"CaBasicConstraintsNotCritical",
         {caSpec("soft", {caNotCritical, keyUsage, subjectKeyId, authorityKeyId}), leafSpec("localhost")},
         true,
         X509_V_OK},
        {"LeafWithoutExtensions", {leafSpec("localhost", Profile::Bare)}, true, X509_V_OK},
        {"Version1Leaf", {version1Spec("localhost")}, true, X509_V_OK},
    };
}

struct IssuedChain
{
    std::vector<TestCerts::Identity> identities;
    // The certificate to be judged. Needs a chain of at least one entry.
    X509* last() const { return identities.back().certificate.get(); }
};

IssuedChain issue(const ChainCase& c)
{
    IssuedChain issued;
    const TestCerts::Identity* issuer = &TestCerts::pki().intermediate;
    // Reserved up front: issuer points into the vector.
    issued.identities.reserve(c.chain.size());
    // Serials count up from 0x40, so a chain of three gets 0x40, 0x41 and 0x42. They stay clear of
    // the numbers pki gives to the certificates its intermediate issues.
    std::vector<uint8_t> serial = {0x40};
    // Copies each spec, because the serial is filled in here while the row itself is const.
    for (TestCerts::CertificateSpec spec : c.chain)
    {
        spec.serial = serial;
        ++serial[0];
        issued.identities.push_back(TestCerts::makeCertificate(spec, issuer));
        issuer = &issued.identities.back();
    }
    return issued;
}

// gtest finds this by argument-dependent lookup and prints the name in failure messages instead of
// the raw bytes of the struct, so it must share ChainCase's namespace.
void PrintTo(const ChainCase& c, std::ostream* out)
{
    *out << c.name;
}

// The name becomes part of the test's name, so rows need unique names made of letters, digits and
// underscores.
std::string caseName(const ::testing::TestParamInfo<ChainCase>& info)
{
    return info.param.name;
}
} // namespace

// Only complaints that do not change who may issue are forgiven: 79 (invalid
// CA) and 25 (path length exceeded) are missing on purpose.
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
        {26, "unsuitable certificate purpose"},
        {34, "unhandled critical extension"},
        {37, "invalid non-CA certificate (has CA markings)"},
        {43, "no explicit policy"},
        {78, "cert info signature and signature algorithm mismatch"},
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
    // The range runs past both ends of the list, 10 and 93, so unlisted codes between and around
    // the listed ones are tested as refused.
    for (int code = 0; code <= 100; ++code)
    {
        const Case* listed = nullptr;
        for (const Case& c : tolerated)
            listed = c.code == code ? &c : listed;
        if (listed != nullptr)
        {
            ++toleratedCount;
            // Pins each number to its meaning: a library that gave the code another text would
            // fail here instead of having a different error forgiven.
            EXPECT_STREQ(listed->text, X509_verify_cert_error_string(code));
        }
        X509_STORE_CTX_set_error(context, code);
        // A first argument of 0 means that OpenSSL found an error. Returning 1 lets verification
        // go on, returning 0 ends it. Code 9, a certificate not yet valid, is unlisted and must
        // give 0, while 10, an expired one, gives 1.
        EXPECT_EQ(listed != nullptr ? 1 : 0, Crypto::storeVerifyCallback(0, context)) << code;
        // A step that OpenSSL already accepted stays accepted, whatever code is left in the
        // context.
        EXPECT_EQ(1, Crypto::storeVerifyCallback(1, context)) << code;
    }
    // Shows that the loop met every entry of the table; one listed twice or outside the range
    // would make the count differ.
    EXPECT_EQ(24, toleratedCount);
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
        // Order does not matter and null entries are skipped, as the second row shows.
        std::vector<X509*> collection;
        bool verified;
        const char* error;
    };
    // The rows without the root fail with code 20 because the fixture leaves no other roots to
    // fall back on. Expiry and a self-signed far end are among the tolerated codes, 10 and 18,
    // while 9 for a future start date is not.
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
        // Starts with leftover text, so the comparison below also shows that the call sets error
        // anew.
        std::string error = "stale";
        EXPECT_EQ(c.verified,
                  Crypto::isCertVerifiedByCollection(c.certificate, &c.collection, &error, nullptr, nullptr))
            << c.name;
        EXPECT_EQ(c.error, error) << c.name;
    }
    std::string error;
    // With neither a collection nor a ready store there is nothing to verify against, and the
    // answer must be false.
    EXPECT_FALSE(Crypto::isCertVerifiedByCollection(leaf, nullptr, &error, nullptr, nullptr));
}

// Who may issue is never forgiven; profile complaints about an otherwise
// sound chain are, also when the store checks the profile strictly.
class ChainTable : public TrustTest, public ::testing::WithParamInterface<ChainCase>
{
};

// Verifies each row twice, first with a store made from the collection during the call, then with
// a prepared store in strict mode. Both must give the same verdict.
TEST_P(ChainTable, VerifiesAgainstTheConfiguredCa)
{
    const ChainCase& c = GetParam();
    const IssuedChain issued = issue(c);
    std::vector<X509*> collection = {pki().root.certificate.get(), pki().intermediate.certificate.get()};
    // Adds every issuer of the row but not the last certificate. In the forgery rows this includes
    // the issuing leaf, so the refusal comes from its not being a CA and not from a missing
    // certificate. Writing i + 1 < size avoids the wrap-around of size - 1 on an empty vector.
    for (size_t i = 0; i + 1 < issued.identities.size(); ++i)
        collection.push_back(issued.identities[i].certificate.get());

    std::string error;
    EXPECT_EQ(c.accepted, Crypto::isCertVerifiedByCollection(issued.last(), &collection, &error, nullptr, nullptr))
        << error;
    if (!c.accepted)
    {
        // The comma after the number keeps a shorter code from matching the start of a longer one,
        // as 2 would match 25.
        EXPECT_NE(std::string::npos, error.find("errorCode=" + std::to_string(c.error) + ",")) << error;
    }

    X509_STORE* store = nullptr;
    STACK_OF(X509)* untrusted = nullptr;
    ASSERT_TRUE(Crypto::buildCertificateStore(&collection, &error, &store, &untrusted));
    // Strict mode adds complaints such as missing key identifiers or basic constraints not marked
    // critical. These are on the tolerated list, so the verdict must not change.
    X509_STORE_set_flags(store, X509_V_FLAG_X509_STRICT);
    EXPECT_EQ(c.accepted, Crypto::isCertVerifiedByCollection(issued.last(), nullptr, &error, store, untrusted))
        << "strict: " << error;
    sk_X509_free(untrusted);
    X509_STORE_free(store);
}

// Puts the same rows through a real handshake in which the server judges the client's chain. Here
// the certificates between root and client arrive over the connection instead of through a
// collection.
TEST_P(ChainTable, DecidesATlsHandshake)
{
    const ChainCase& c = GetParam();
    const IssuedChain issued = issue(c);
    std::string error;

    // The server trusts the root; the client sends its certificate with the
    // rest of its chain, as a forger holding a leaf would.
    SslCtxPtr server(Crypto::createSslCtx(TLS_server_method()));
    const std::string serverChain = pki().leaf.certificatePem + pki().intermediate.certificatePem;
    ASSERT_TRUE(Crypto::setSslCtxCertificate(server.get(), serverChain.c_str(), pki().leaf.keyPem.c_str(), error))
        << error;
    // Only the root is given to the server, so the intermediate and anything below it must come
    // from the client.
    const std::vector<X509*> anchors = {pki().root.certificate.get()};
    X509_STORE* store = nullptr;
    STACK_OF(X509)* untrusted = nullptr;
    ASSERT_TRUE(Crypto::buildCertificateStore(&anchors, &error, &store, &untrusted));
    sk_X509_free(untrusted);
    // The context takes over the store, so unlike in the test above it must not be freed here.
    SSL_CTX_set_cert_store(server.get(), store);
    // Without the second flag a client that sends no certificate would be let in. Passing no
    // callback leaves one set on the store in force.
    SSL_CTX_set_verify(server.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);

    std::string clientChain;
    // The PEM text must begin with the client's own certificate, followed by its issuers, while
    // identities run from the top down. A chain of zero, sub and leaf is sent as leaf, sub, zero
    // and then the intermediate.
    for (auto it = issued.identities.rbegin(); it != issued.identities.rend(); ++it)
        clientChain += it->certificatePem;
    clientChain += pki().intermediate.certificatePem;
    SslCtxPtr client(Crypto::createSslCtx(TLS_client_method()));
    ASSERT_TRUE(
        Crypto::setSslCtxCertificate(client.get(), clientChain.c_str(), issued.identities.back().keyPem.c_str(), error))
        << error;
    // The store takes a reference of its own, so pki keeps its certificate when the context is
    // freed.
    X509_STORE_add_cert(SSL_CTX_get_cert_store(client.get()), pki().root.certificate.get());
    SSL_CTX_set_verify(client.get(), SSL_VERIFY_PEER, nullptr);

    const HandshakeResult result = handshakeOnLoopback(server.get(), client.get());
    EXPECT_EQ(c.accepted, result.serverResult == 1);
    // Tests the exchange and not the client's result, because under TLS 1.3 the client can finish
    // its handshake before the server refuses its certificate.
    EXPECT_EQ(c.accepted, result.exchanged);
    EXPECT_EQ(c.error, result.serverVerifyResult) << X509_verify_cert_error_string(result.serverVerifyResult);
}

// Runs both TEST_P bodies for each row, with names such as
// Chains/ChainTable.DecidesATlsHandshake/HonestLeaf.
INSTANTIATE_TEST_SUITE_P(Chains, ChainTable, ::testing::ValuesIn(chainCases()), caseName);

TEST_F(TrustTest, IntermediateAloneVerifiesWhenItsRootIsAmongTheSystemRoots)
{
    // The root is available only through this file, so the chain is completed from two sources:
    // the intermediate from the collection and the root from the configured location. The file
    // must exist until the roots have been read.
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
    // The collection is split: the self-signed root goes into the store as an anchor, and the
    // intermediate goes onto the stack of untrusted helpers.
    EXPECT_EQ(1, storeCertificateCount(store));
    EXPECT_EQ(1, sk_X509_num(untrusted));

    RecordingLogger logger;
    // Each round verifies one good and one refused certificate, so the second round shows that a
    // refusal leaves the store and the stack usable.
    for (int round = 0; round < 2; ++round)
    {
        X509* leaf = pki().leaf.certificate.get();
        X509* notYetValid = pki().notYetValidLeaf.certificate.get();
        EXPECT_TRUE(Crypto::isCertVerifiedByCollection(leaf, nullptr, &error, store, untrusted));
        EXPECT_FALSE(Crypto::isCertVerifiedByCollection(notYetValid, nullptr, &error, store, untrusted));
    }
    // Two rounds of two calls, each of which reports that it used the store it was given.
    EXPECT_EQ(4, logger.count('D', "isCertVerifiedByCollection using provided store and stack"));
    sk_X509_free(untrusted);
    X509_STORE_free(store);
    EXPECT_FALSE(Crypto::buildCertificateStore(nullptr, &error, &store, &untrusted));
}

TEST_F(TrustTest, RootCacheServesForSixtySecondsThenRebuilds)
{
    TestCerts::TempFile bundle(pki().root.certificatePem + pki().intermediate.certificatePem);
    // One file holds two certificates and the other path does not exist. The store therefore gains
    // 2 certificates, while the log speaks of 1, the number of files that could be used.
    useRootLocations({bundle.path(), "/nonexistent/cv-roots.pem"});
    RecordingLogger logger;

    X509_STORE* target = X509_STORE_new();
    Crypto::appendCachedCaCertificates(target);
    EXPECT_EQ(2, storeCertificateCount(target));
    EXPECT_EQ(1, logger.count('D', "appendCachedCaCertificates rebuilding cache"));
    EXPECT_EQ(1, logger.count('D', "appendCachedCaCertificates cached 1 root CA certificates/bundles"));

    // Ten seconds after the build the cache still serves: the number of rebuilds stays at 1.
    fakeNowMs += 10000;
    Crypto::appendCachedCaCertificates(target);
    EXPECT_EQ(1, logger.count('D', "appendCachedCaCertificates using cached store"));
    EXPECT_EQ(1, logger.count('D', "appendCachedCaCertificates rebuilding cache"));

    // Exactly 60 s after the build is not yet too old.
    fakeNowMs += 50000;
    Crypto::appendCachedCaCertificates(target);
    EXPECT_EQ(2, logger.count('D', "appendCachedCaCertificates using cached store"));

    // Now 60001 ms have passed since the build, one more than allowed, so the next call has to
    // rebuild.
    fakeNowMs += 1;
    // Text already present must survive: the certificates are appended after a line break.
    std::string pem = "existing";
    Crypto::appendCachedCaCertificatesAsPem(pem);
    EXPECT_EQ(1, logger.count('D', "appendCachedCaCertificatesAsPem cache expired - will rebuild"));
    EXPECT_EQ(1, logger.count('D', "appendCachedCaCertificatesAsPem rebuilding cache"));
    EXPECT_EQ(0u, pem.find("existing\n-----BEGIN CERTIFICATE-----"));
    EXPECT_NE(std::string::npos, pem.find(pki().root.certificatePem));
    EXPECT_NE(std::string::npos, pem.find(pki().intermediate.certificatePem));

    std::vector<X509*> copies;
    // The rebuild was caused by the PEM call, yet this call already finds a fresh cache, so both
    // forms share one lifetime. The log count rises from 2 to 3.
    Crypto::copyCachedCaCertificates(copies);
    EXPECT_EQ(2u, copies.size());
    EXPECT_EQ(3, logger.count('D', "appendCachedCaCertificates using cached store"));
    // The copies belong to the caller and have to be released separately from the cache.
    Crypto::clearCertificateVector(&copies);
    X509_STORE_free(target);
}

TEST_F(TrustTest, NoReadableRootLocationWarnsOnEveryCallAndAddsNothing)
{
    // One path does not exist and the other is a directory, so neither yields a certificate.
    useRootLocations({"/nonexistent/cv-roots.pem", "/etc"});
    RecordingLogger logger;
    X509_STORE* target = X509_STORE_new();
    std::string pem;
    // Calls twice to show that an empty result is not kept: both functions try again and warn each
    // time, hence two warnings apiece.
    for (int i = 0; i < 2; ++i)
    {
        Crypto::appendCachedCaCertificates(target);
        Crypto::appendCachedCaCertificatesAsPem(pem);
    }
    EXPECT_EQ(0, storeCertificateCount(target));
    EXPECT_EQ("", pem);
    EXPECT_EQ(2, logger.count('W', "appendCachedCaCertificates failed to cache any root CA certificates"));
    EXPECT_EQ(2, logger.count('W', "appendCachedCaCertificatesAsPem failed to cache any root CA certificates"));
    // A null store must be accepted without a crash.
    Crypto::appendCachedCaCertificates(nullptr);
    X509_STORE_free(target);
}

TEST(TlsContext, OutsideFipsModeKeepsLibraryDefaults)
{
    ASSERT_FALSE(Crypto::isFipsEnabled());
    SslCtxPtr context(Crypto::createSslCtx(TLS_server_method()));
    ASSERT_NE(nullptr, context);
    // OpenSSL reports 0 when no minimum has been set and the lowest version it supports applies.
    EXPECT_EQ(0, SSL_CTX_get_min_proto_version(context.get()));
}

TEST(TlsContext, InstallsCertificateKeyAndChainOrNamesTheFailingStep)
{
    const std::string chain = pki().leaf.certificatePem + pki().intermediate.certificatePem;
    std::string error;

    SslCtxPtr context(Crypto::createSslCtx(TLS_server_method()));
    ASSERT_TRUE(Crypto::setSslCtxCertificate(context.get(), chain.c_str(), pki().leaf.keyPem.c_str(), error)) << error;
    // X509_cmp returns 0 for equal certificates. The first certificate in the text becomes the
    // context's own, and the one after it goes into the extra chain checked below.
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
    // Each row fails one step later than the row before. The root's key has the same type as the
    // leaf's but does not match it, so it is refused when set; the RSA key gets past that and
    // fails only in the final check.
    const Case cases[] = {
        {"garbage", nullptr, "PEM_read_bio_X509() failed"},
        {chain.c_str(), "garbage", "PEM_read_bio_PrivateKey() failed"},
        {chain.c_str(), pki().root.keyPem.c_str(), "SSL_CTX_use_PrivateKey() failed"},
        // A key of another type lands in its own slot, which has no certificate.
        {chain.c_str(), rsaKeyPem.c_str(), "SSL_CTX_check_private_key() failed"},
    };
    for (const Case& c : cases)
    {
        // A new context for each row, so that no certificate or key from an earlier row can affect
        // the outcome.
        SslCtxPtr failing(Crypto::createSslCtx(TLS_server_method()));
        EXPECT_FALSE(Crypto::setSslCtxCertificate(failing.get(), c.certificate, c.key, error));
        EXPECT_EQ(c.error, error);
    }
    // The failures above were provoked and leave entries in this thread's OpenSSL error queue,
    // which later tests should not find.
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

    // A wrong password lets the container be decoded and fails when it is opened, while the
    // garbage below already fails in decoding. The two error texts tell these steps apart.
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
    // Verification by the client also covers the name "localhost", which the leaf carries as an
    // alternative name.
    X509_STORE_add_cert(SSL_CTX_get_cert_store(client.get()), pki().root.certificate.get());
    SSL_CTX_set_verify(client.get(), SSL_VERIFY_PEER, nullptr);

    const HandshakeResult result = handshakeOnLoopback(server.get(), client.get());
    EXPECT_EQ(1, result.clientResult);
    EXPECT_EQ(1, result.serverResult);
    EXPECT_EQ(X509_V_OK, result.clientVerifyResult) << X509_verify_cert_error_string(result.clientVerifyResult);
    // Goes beyond the two handshake results: a byte has to arrive on each side.
    EXPECT_TRUE(result.exchanged);
}
