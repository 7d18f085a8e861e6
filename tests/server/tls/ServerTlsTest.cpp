/*
 * Puts ServerTls through real OpenSSL handshakes and direct calls to its verifier, comparing
 * verdicts and log lines with tables of cases. A test fills a configuration, starts a ServerTls
 * from it and passes one of its contexts with a ClientSide to handshake(), which plays both ends
 * over loopback and returns what each end saw. Certificates come from the shared PKI and from
 * extra(). The fixture resets the root CA settings around each test, so a test sees just the
 * authorities it configures. The last test swaps the sockets for a BIO pair to inspect both
 * sessions.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "server/CorvaneTestAccess.h"
#include "server/tls/ServerTls.h"
#include "shared/Certificates.h"
#include "shared/CryptoInit.h"
#include "shared/RecordingLogger.h"
#include "shared/TlsContexts.h"

namespace
{

using TestCerts::Identity;
using TestCerts::pki;

constexpr int kSocketTimeoutSecs = 20; // generous: sanitizers, parallel runs

// Certificates beyond the shared test PKI, made once per process.
struct ExtraCerts
{
    Identity revoked;     // serial 0A 1B 2C, issued by the intermediate
    Identity direct;      // issued by the root itself
    Identity unknownRoot; // an authority nobody configured
    Identity unknownIntermediate;
    Identity unknownLeaf;
    Identity defaultIdentity; // the server's "*"
    Identity namedIdentity;   // the server's "relay.example"
};

TestCerts::CertificateSpec spec(const char* cn, TestCerts::Profile profile, std::vector<uint8_t> serial = {})
{
    TestCerts::CertificateSpec s;
    s.subject = {{"CN", cn}};
    s.profile = profile;
    s.serial = std::move(serial);
    return s;
}

// Built on the first call and kept in a function-local static, which C++ initialises once even
// when threads race for it. The certificates live until the process ends, so the case tables may
// hold pointers to them.
const ExtraCerts& extra()
{
    static const ExtraCerts certs = []()
    {
        using TestCerts::Profile;
        // Issuers have to exist before what they issue: unknownRoot, made without an issuer, signs
        // unknownIntermediate, which signs unknownLeaf. None of them leads to pki().root, so their
        // chain must be refused even when complete.
        ExtraCerts c;
        c.revoked = TestCerts::makeCertificate(spec("revoked", Profile::Leaf, {0x0A, 0x1B, 0x2C}), &pki().intermediate);
        c.direct = TestCerts::makeCertificate(spec("direct", Profile::Leaf, {0x42}), &pki().root);
        c.unknownRoot = TestCerts::makeCertificate(spec("unknown root", Profile::Ca, {0x01}), nullptr);
        c.unknownIntermediate =
            TestCerts::makeCertificate(spec("unknown intermediate", Profile::Ca, {0x02}), &c.unknownRoot);
        c.unknownLeaf = TestCerts::makeCertificate(spec("unknown leaf", Profile::Leaf, {0x03}), &c.unknownIntermediate);
        c.defaultIdentity =
            TestCerts::makeCertificate(spec("default-identity", Profile::Leaf, {0x10}), &pki().intermediate);
        c.namedIdentity =
            TestCerts::makeCertificate(spec("named-identity", Profile::Leaf, {0x11}), &pki().intermediate);
        return c;
    }();
    return certs;
}

struct SslCtxDeleter
{
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxDeleter>;

// What the far end (the client of the handshake) presents.
struct ClientSide
{
    // Borrowed, not owned. With null the client offers no certificate, and chain is then ignored
    // as well.
    const Identity* identity = nullptr;
    std::vector<const Identity*> chain;
    const char* serverName = nullptr;
    int verifyMode = SSL_VERIFY_NONE; // of the client's own check of the server
    // Whose verification the client's check is, as on an outbound link.
    const ServerTls* verifier = nullptr;
};

struct HandshakeResult
{
    bool serverAccepted = false;
    bool clientConnected = false;
    std::string serverCertificateCn; // as the client saw it
};

// Without these limits an end that stalls would block the other in SSL_accept, SSL_connect or
// SSL_read; with them the call fails and the case sees a failed handshake.
void setTimeouts(int fd)
{
    timeval tv = {kSocketTimeoutSecs, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

// One real TLS handshake over loopback: the server side uses serverContext as
// the accept path does, the client side presents what the case says.
HandshakeResult handshake(SSL_CTX* serverContext, const ClientSide& client)
{
    HandshakeResult result;
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    // The port stays zero, so the kernel picks a free one and parallel runs do not collide;
    // getsockname writes it back into address for the client. Listening starts before the thread
    // does, so the client may connect before accept is reached.
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    {
        ADD_FAILURE() << "loopback listener";
        if (listener >= 0)
            close(listener);
        return result;
    }

    // Each end blocks while it waits for the other, hence the thread. It writes serverAccepted
    // alone, the main thread writes the other fields, and the join comes before result is
    // returned.
    std::thread server(
        [&]()
        {
            int fd = accept(listener, nullptr, nullptr);
            if (fd < 0)
                return;
            setTimeouts(fd);
            SSL* ssl = SSL_new(serverContext);
            SSL_set_fd(ssl, fd);
            // A refused certificate makes this something other than 1. SSL_shutdown must not
            // follow a failed handshake; after a good one it sends the close notification that
            // ends the client's one-byte SSL_read.
            result.serverAccepted = SSL_accept(ssl) == 1;
            if (result.serverAccepted)
                SSL_shutdown(ssl);
            SSL_free(ssl);
            close(fd);
            ERR_clear_error();
        });

    SslCtxPtr context(SSL_CTX_new(TLS_client_method()));
    if (client.verifier != nullptr)
        client.verifier->applyVerification(context.get());
    // Set after applyVerification, so the mode and callback given here are the ones in force. With
    // SSL_VERIFY_NONE the client goes on whatever the server presents, and a case can still read
    // the served name.
    SSL_CTX_set_verify(context.get(), client.verifyMode,
                       client.verifyMode == SSL_VERIFY_NONE ? nullptr : ServerTls::cb_certificateVerifierHelper);
    if (client.identity != nullptr)
    {
        SSL_CTX_use_certificate(context.get(), client.identity->certificate.get());
        SSL_CTX_use_PrivateKey(context.get(), client.identity->key.get());
        for (const Identity* link : client.chain)
        {
            // SSL_CTX_add_extra_chain_cert takes over the caller's reference instead of adding
            // one. Without this line, freeing the context would release a certificate the Identity
            // still uses.
            X509_up_ref(link->certificate.get());
            SSL_CTX_add_extra_chain_cert(context.get(), link->certificate.get());
        }
    }

    int fd = socket(AF_INET, SOCK_STREAM, 0);
    setTimeouts(fd);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0)
    {
        SSL* ssl = SSL_new(context.get());
        SSL_set_fd(ssl, fd);
        if (client.serverName != nullptr)
            SSL_set_tlsext_host_name(ssl, client.serverName);
        // In TLS 1.3 this can return 1 although the server goes on to refuse the client's
        // certificate, so clientConnected does not tell the server's verdict. The SSL_read below
        // waits for the server's close notification or alert.
        result.clientConnected = SSL_connect(ssl) == 1;
        if (result.clientConnected)
        {
            X509* peer = SSL_get1_peer_certificate(ssl);
            result.serverCertificateCn = Crypto::getCertificateSubjectElement(peer, "CN");
            X509_free(peer);
            // Lets the server finish reading our last flight (and refuse it).
            char byte;
            SSL_read(ssl, &byte, 1);
        }
        SSL_free(ssl);
    }
    // The thread uses result and listener by reference, so it has to end before either goes away.
    // SSL_free does not close a descriptor given through SSL_set_fd, hence the separate close.
    server.join();
    close(fd);
    close(listener);
    ERR_clear_error();
    return result;
}

} // namespace

class ServerTlsTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(Crypto::init(nullptr, nullptr));
        // Only the configured authorities: the host's roots stay out.
        const std::vector<std::string> none;
        Crypto::setRootCaLocation(&none);
        // Comes after the new location is set, so that roots cached by an earlier test in this
        // process are not used again.
        Crypto::clearRootCaCache();
    }
    void TearDown() override { Crypto::clearRootCaCache(); }

    // Only the root is configured, so a leaf issued by the intermediate passes only when the far
    // end sends that intermediate. The first serial is that of extra().revoked in another
    // notation; the second has three digits and is skipped as invalid.
    static ConfigurationObjects::CorvaneServer verifyingConfiguration()
    {
        ConfigurationObjects::CorvaneServer configuration = testServerConfiguration();
        configuration.tls.verifyPeers = true;
        configuration.tls.caCertificates = {pki().root.certificatePem};
        configuration.tls.crlSerials = {"0a:1b:2c", "abc"};
        return configuration;
    }
};

TEST_F(ServerTlsTest, ServerNameSelectsAnAdditionalIdentityInAnyCase)
{
    ConfigurationObjects::CorvaneServer configuration = testServerConfiguration();
    configuration.certificate.certificate = extra().defaultIdentity.certificatePem;
    configuration.certificate.key = extra().defaultIdentity.keyPem;
    ConfigurationObjects::NamedIdentity named;
    named.name = "Relay.Example";
    named.certificate.certificate = extra().namedIdentity.certificatePem;
    named.certificate.key = extra().namedIdentity.keyPem;
    configuration.additionalIdentities.push_back(named);

    ServerTls server;
    ASSERT_TRUE(server.start(configuration));
    EXPECT_EQ(2u, server.contextCount());

    struct Case
    {
        const char* serverName;
        const char* wantCn;
    };
    const Case cases[] = {
        {"relay.example", "named-identity"},   {"RELAY.EXAMPLE", "named-identity"}, {"Relay.Example", "named-identity"},
        {"other.example", "default-identity"}, {nullptr, "default-identity"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.serverName != nullptr ? c.serverName : "(no server name)");
        ClientSide client;
        client.serverName = c.serverName;
        // Each handshake begins on the default context, whatever name is asked for. The named
        // certificate can therefore appear only if the server switches contexts while handling the
        // client's name.
        const HandshakeResult result = handshake(server.getSslCtxForName(nullptr), client);
        EXPECT_TRUE(result.serverAccepted);
        EXPECT_EQ(c.wantCn, result.serverCertificateCn);
    }
    EXPECT_EQ(server.getSslCtxForName("*"), server.getSslCtxForName("unknown"));
    EXPECT_NE(server.getSslCtxForName("*"), server.getSslCtxForName("relay.EXAMPLE"));
}

// Each row is one handshake against a fresh server. The count of chain checks shows how far the
// verifier went: a leaf judged by its dates, serial or self-signature gives 0, as it is decided
// before the chain is looked at, while a missing intermediate or an unknown authority is found by
// the chain check and gives 1.
TEST_F(ServerTlsTest, FarEndCertificatesAreCheckedOnceAtTheLeaf)
{
    const Identity& intermediate = pki().intermediate;
    struct Case
    {
        const char* name;
        const Identity* identity;
        std::vector<const Identity*> chain;
        // Concerns a leaf that is its own issuer. The row that brings its own root sets it too and
        // still expects a refusal: the permission must not extend to a root sent inside a chain.
        bool allowSelfSigned;
        bool accepted;
        char level;          // of the refusal line; 0: none expected
        const char* refusal; // start of the refusal line
        int chainChecks;     // runs of the chain verification
    };
    const Case cases[] = {
        {"leaf with its intermediate", &pki().leaf, {&intermediate}, false, true, 0, "", 1},
        {"leaf issued by the configured root", &extra().direct, {}, false, true, 0, "", 1},
        {"leaf without the intermediate it needs",
         &pki().leaf,
         {},
         false,
         false,
         'E',
         "isCertVerifiedByCollection failed: ",
         1},
        {"revoked serial",
         &extra().revoked,
         {&intermediate},
         false,
         false,
         'E',
         "far-end's certificate is on our CRL:",
         0},
        {"expired", &pki().expiredLeaf, {&intermediate}, false, false, 'E', "far-end's certificate has expired:", 0},
        {"not yet valid",
         &pki().notYetValidLeaf,
         {&intermediate},
         false,
         false,
         'E',
         "far-end's certificate is not yet valid:",
         0},
        {"self-signed, not allowed",
         &pki().selfSigned,
         {},
         false,
         false,
         'E',
         "far-end presented a self-signed certificate:",
         0},
        {"self-signed, allowed", &pki().selfSigned, {}, true, true, 0, "", 0},
        {"unknown authority",
         &extra().unknownLeaf,
         {&extra().unknownIntermediate},
         false,
         false,
         'E',
         "isCertVerifiedByCollection failed: ",
         1},
        {"unknown authority bringing its own root",
         &extra().unknownLeaf,
         {&extra().unknownIntermediate, &extra().unknownRoot},
         true,
         false,
         'E',
         "isCertVerifiedByCollection failed: ",
         1},
        {"no certificate", nullptr, {}, false, false, 0, "", 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ConfigurationObjects::CorvaneServer configuration = verifyingConfiguration();
        configuration.tls.allowSelfSignedCertificates = c.allowSelfSigned;
        RecordingLogger logger;
        logger.setLevel(LOG_LEVEL_DEBUG);
        ServerTls server;
        ASSERT_TRUE(server.start(configuration));

        ClientSide client;
        client.identity = c.identity;
        client.chain = c.chain;
        const HandshakeResult result = handshake(server.getSslCtxForName(nullptr), client);
        EXPECT_EQ(c.accepted, result.serverAccepted);

        int refusals = 0;
        int chainChecks = 0;
        for (const std::string& line : logger.lines())
        {
            // The level test comes first for a reason: rows without a refusal have an empty text,
            // which find would report in every line. A recorded line starts with its level letter.
            if (c.level != 0 && line[0] == c.level && line.find(c.refusal) != std::string::npos)
                ++refusals;
            if (line.find("isCertVerifiedByCollection using provided store and stack") != std::string::npos)
                ++chainChecks;
        }
        if (c.level != 0)
        {
            EXPECT_EQ(1, refusals) << c.refusal;
        }
        // The whole check, chain included, runs once per handshake, however
        // often OpenSSL calls back for the leaf.
        EXPECT_EQ(c.chainChecks, chainChecks);
    }
}

// Colons and letter case do not matter in a serial: "0A1B2D" becomes "0A:1B:2D". Of the bad ones,
// "abc" has an odd number of digits and "zz" is even but not hex. A bad entry costs one error line
// and does not keep the server from starting.
TEST_F(ServerTlsTest, RevokedSerialsAreNormalisedAndInvalidOnesSkipped)
{
    RecordingLogger logger;
    ConfigurationObjects::CorvaneServer configuration = verifyingConfiguration();
    configuration.tls.crlSerials = {"0a:1b:2c", "0A1B2D", "abc", "zz"};
    configuration.tls.caCertificates.push_back("not a certificate");
    ServerTls server;
    ASSERT_TRUE(server.start(configuration));

    EXPECT_EQ((std::vector<std::string>{"0A:1B:2C", "0A:1B:2D"}), server.crlSerials());
    EXPECT_EQ(1, logger.count('E', "Invalid CRL serial 'abc', must be valid even-length hex (as xx:xx:...)"));
    EXPECT_EQ(1, logger.count('E', "Invalid CRL serial 'zz', must be valid even-length hex (as xx:xx:...)"));
    EXPECT_EQ(1, logger.count('E', "failed to load ca certificate(s) 'not a certificate'"));
    EXPECT_EQ(1u, server.caCertificates().size());

    EXPECT_FALSE(server.verifyCertificate(extra().revoked.certificate.get(), nullptr));
    EXPECT_FALSE(server.verifyCertificate(nullptr, nullptr));
    EXPECT_TRUE(server.verifyCertificate(extra().direct.certificate.get(), nullptr));
}

TEST_F(ServerTlsTest, WithoutVerificationNoCertificateIsAskedForAndTheVerifierAccepts)
{
    RecordingLogger logger;
    ConfigurationObjects::CorvaneServer configuration = verifyingConfiguration();
    configuration.tls.verifyPeers = false;
    ServerTls server;
    ASSERT_TRUE(server.start(configuration));
    EXPECT_EQ(1, logger.count('W', "WARNING: Certificate verification has been disabled!"));
    EXPECT_TRUE(server.caCertificates().empty());
    EXPECT_TRUE(server.crlSerials().empty());
    // On the server side this mode means that no certificate is requested, so a client without one
    // can complete the handshake.
    EXPECT_EQ(SSL_VERIFY_NONE, SSL_CTX_get_verify_mode(server.getSslCtxForName(nullptr)));

    // A far end without a certificate, whose own check (the server's
    // verifier, as on an outbound link) is reached anyway.
    ClientSide client;
    // Peer mode makes OpenSSL call the verifier on the client's side although the server has
    // verification turned off. The acceptance then comes from the verifier itself, and its warning
    // shows that it was called.
    client.verifyMode = SSL_VERIFY_PEER;
    client.verifier = &server;
    const HandshakeResult result = handshake(server.getSslCtxForName(nullptr), client);
    EXPECT_TRUE(result.serverAccepted);
    EXPECT_TRUE(result.clientConnected);
    EXPECT_GE(logger.count('W', "certificateVerifier called even though verification was turned off"), 1);
}

// The first chain passes only if the near end uses the intermediate it was sent, since its own
// configuration holds the root alone. The second is built the same way and differs in where it
// leads.
TEST_F(ServerTlsTest, OutboundCheckFollowsTheChainTheServerSends)
{
    // The far end here is the server side, presenting leaf and intermediate
    // from one PEM text; the near end checks it with the server's verifier.
    ConfigurationObjects::CorvaneServer farEnd = testServerConfiguration();
    // Leaf first, then its issuer. The key stays the one from testServerConfiguration and has to
    // match pki().leaf; the unknown far end presents another leaf and so sets its own key.
    farEnd.certificate.certificate = pki().leaf.certificatePem + pki().intermediate.certificatePem;
    ConfigurationObjects::CorvaneServer unknownFarEnd = testServerConfiguration();
    unknownFarEnd.certificate.certificate =
        extra().unknownLeaf.certificatePem + extra().unknownIntermediate.certificatePem;
    unknownFarEnd.certificate.key = extra().unknownLeaf.keyPem;

    struct Case
    {
        const char* name;
        const ConfigurationObjects::CorvaneServer* farEnd;
        bool connected;
    };
    const Case cases[] = {{"chain to the configured root", &farEnd, true},
                          {"chain to an unknown root", &unknownFarEnd, false}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ServerTls remote;
        ASSERT_TRUE(remote.start(*c.farEnd));
        SSL_CTX* remoteContext = remote.getSslCtxForName(nullptr);
        // SslCtxPtr frees one reference when it goes, so one is added for it here. Without this it
        // would drop the reference that belongs to the remote ServerTls.
        SSL_CTX_up_ref(remoteContext);
        SslCtxPtr held(remoteContext);

        // Each side judges by its own ServerTls, however many exist.
        ServerTls local;
        ASSERT_TRUE(local.start(verifyingConfiguration()));
        ClientSide client;
        client.verifyMode = SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
        client.verifier = &local;
        const HandshakeResult result = handshake(remoteContext, client);
        EXPECT_EQ(c.connected, result.clientConnected);
    }
}

namespace
{
// With a null output pointer i2d_X509 allocates the buffer itself and leaves the pointer at its
// start, so the bytes can be copied by length. The buffer belongs to the caller and goes back
// through OPENSSL_free.
std::vector<uint8_t> der(const Identity& identity)
{
    unsigned char* bytes = nullptr;
    const int length = i2d_X509(identity.certificate.get(), &bytes);
    std::vector<uint8_t> out(bytes, bytes + length);
    OPENSSL_free(bytes);
    return out;
}
} // namespace

// The verifier gets the chain as DER bytes, leaf first, with no SSL object involved. An empty list
// and bytes that do not parse both count as a refusal.
TEST_F(ServerTlsTest, DerChainsGetTheSameCheckAsTlsLinks)
{
    ServerTls server;
    ASSERT_TRUE(server.start(verifyingConfiguration()));
    struct Case
    {
        const char* name;
        std::vector<std::vector<uint8_t>> chain;
        bool accepted;
    };
    const Case cases[] = {
        {"leaf with its intermediate", {der(pki().leaf), der(pki().intermediate)}, true},
        {"leaf of the root, alone", {der(extra().direct)}, true},
        {"leaf without the intermediate it needs", {der(pki().leaf)}, false},
        {"revoked serial", {der(extra().revoked), der(pki().intermediate)}, false},
        {"expired leaf", {der(pki().expiredLeaf), der(pki().intermediate)}, false},
        {"self-signed", {der(pki().selfSigned)}, false},
        // The far end cannot bring its own anchor.
        {"unknown chain with its root",
         {der(extra().unknownLeaf), der(extra().unknownIntermediate), der(extra().unknownRoot)},
         false},
        {"no certificate", {}, false},
        {"not DER", {{0x30, 0x03, 0x01, 0x02}}, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.accepted, server.verifyDerCertificates(c.chain)) << c.name;
}

namespace
{
// Moves the handshake along on both ends of a memory pair; true once both are done.
bool handshakeInMemory(SSL* client, SSL* server)
{
    // Both ends share one thread: each call goes as far as the bytes in the pair allow and returns
    // something other than 1 until its end is done. A finished end keeps returning 1, so they need
    // not finish in the same round. The limit turns a failed handshake into false.
    for (int round = 0; round < 100; ++round)
    {
        const int clientDone = SSL_do_handshake(client);
        const int serverDone = SSL_do_handshake(server);
        if (clientDone == 1 && serverDone == 1)
            return true;
    }
    return false;
}

// One byte from one end to the other over an established memory pair.
bool carriesAByte(SSL* from, SSL* to)
{
    const char sent = 'x';
    char got = 0;
    for (int round = 0; round < 100; ++round)
    {
        // Written in the first round alone; later rounds only read. Writing again would leave a
        // spare byte in the pair for the next call to find.
        if (round == 0 && SSL_write(from, &sent, 1) != 1)
            return false;
        if (SSL_read(to, &got, 1) == 1)
            return got == sent;
        // A reading end may first have to answer (TLS 1.3 tickets, for one).
        char ignored;
        SSL_read(from, &ignored, 1);
    }
    return false;
}
} // namespace

TEST_F(ServerTlsTest, ReleasingTheFarEndChainKeepsTheLeafAndTheSessionWorking)
{
    // Both ends present leaf and intermediate and check each other, so that
    // each holds a far-end chain: the server side (an accepted link) and the
    // client side (an outbound link) are both covered.
    ConfigurationObjects::CorvaneServer configuration = verifyingConfiguration();
    configuration.certificate.certificate = pki().leaf.certificatePem + pki().intermediate.certificatePem;
    ServerTls server;
    ASSERT_TRUE(server.start(configuration));

    SslCtxPtr clientContext(SSL_CTX_new(TLS_client_method()));
    server.applyVerification(clientContext.get());
    SSL_CTX_use_certificate(clientContext.get(), pki().leaf.certificate.get());
    SSL_CTX_use_PrivateKey(clientContext.get(), pki().leaf.key.get());
    X509_up_ref(pki().intermediate.certificate.get());
    SSL_CTX_add_extra_chain_cert(clientContext.get(), pki().intermediate.certificate.get());

    struct Case
    {
        const char* name;
        int clientMaxVersion; // 0: the highest both support
    };
    const Case cases[] = {{"TLS 1.3", 0}, {"TLS 1.2", TLS1_2_VERSION}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        SSL* ends[] = {SSL_new(clientContext.get()), SSL_new(server.getSslCtxForName(nullptr))};
        if (c.clientMaxVersion != 0)
            SSL_set_max_proto_version(ends[0], c.clientMaxVersion);
        BIO* clientBio = nullptr;
        BIO* serverBio = nullptr;
        ASSERT_EQ(1, BIO_new_bio_pair(&clientBio, 0, &serverBio, 0));
        // SSL_set_bio takes over the BIO. Passing the same one for reading and writing uses up a
        // single reference, so SSL_free alone releases it.
        SSL_set_bio(ends[0], clientBio, clientBio);
        SSL_set_bio(ends[1], serverBio, serverBio);
        SSL_set_connect_state(ends[0]);
        SSL_set_accept_state(ends[1]);
        EXPECT_TRUE(handshakeInMemory(ends[0], ends[1]));

        for (SSL* end : ends)
        {
            SCOPED_TRACE(SSL_is_server(end) ? "server side" : "client side");
            // No exact number, because the sides differ: OpenSSL leaves the leaf out of this list
            // on the server side, so leaf plus intermediate counts 1 there and 2 on the client
            // side.
            EXPECT_GT(sk_X509_num(SSL_get_peer_cert_chain(end)), 0);
            ServerTls::releaseFarEndChain(end);
            // sk_X509_num gives -1 for a null stack, so 0 demands that the list is still there and
            // empty, not removed.
            EXPECT_EQ(0, sk_X509_num(SSL_get_peer_cert_chain(end)));
            EXPECT_EQ(0, sk_X509_num(SSL_get0_verified_chain(end)));
            X509* leaf = SSL_get1_peer_certificate(end);
            EXPECT_NE(nullptr, leaf);
            EXPECT_TRUE(leaf != nullptr && X509_cmp(leaf, pki().leaf.certificate.get()) == 0);
            X509_free(leaf);
        }
        EXPECT_TRUE(carriesAByte(ends[0], ends[1]));
        EXPECT_TRUE(carriesAByte(ends[1], ends[0]));
        // Freeing the sessions frees each certificate once (the sanitizers
        // see any reference counted wrong).
        SSL_free(ends[0]);
        SSL_free(ends[1]);
    }
}
