#include <gtest/gtest.h>

#include <ctime>
#include <map>
#include <string>
#include <vector>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "TestCertsHelpers.h"
#include "config/CertificateDescriptor.h"
#include "shared/ByteArray.h"
#include "shared/Certificates.h"
#include "shared/CryptoInit.h"
#include "shared/Digester.h"
#include "shared/Utils.h"

namespace
{

using TestCerts::pki;
using TestCerts::withCrLf;

// The map is a function-local static, so it is built on first use and the resolver callback and
// the tests share one instance. Nothing empties it between tests.
std::map<std::string, std::string>& storeCertificates()
{
    static std::map<std::string, std::string> m;
    return m;
}

// Kept apart from the certificates so that one id can name both a certificate and its key, as
// relay-1 does.
std::map<std::string, std::string>& storeKeys()
{
    static std::map<std::string, std::string> m;
    return m;
}

// Uses find rather than operator[], so asking for an unknown id does not add an empty entry that a
// later lookup would report as found. On a miss pemOut is left as it was.
bool lookup(std::map<std::string, std::string>& m, const char* id, std::string& pemOut)
{
    auto it = m.find(id);
    if (it == m.end())
        return false;
    pemOut = it->second;
    return true;
}

// The callback signature has no context argument, so the map has to be reached through its static
// accessor.
bool certificateResolver(const char* id, std::string& pemOut)
{
    return lookup(storeCertificates(), id, pemOut);
}

bool privateKeyResolver(const char* id, std::string& pemOut)
{
    return lookup(storeKeys(), id, pemOut);
}

// Gives each test an initialised library and a store with a matching certificate and key under
// relay-1.
class CertificatesTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Runs before each test, so init must also succeed when an earlier test in the same
        // process has already called it. A failure here keeps the test body from running.
        ASSERT_TRUE(Crypto::init(certificateResolver, privateKeyResolver));
        // Stored with Windows line ends on purpose: a test that expects the plain PEM back from
        // the store also proves that store entries are normalised, not just files and literal
        // text.
        storeCertificates()["relay-1"] = withCrLf(pki().leaf.certificatePem);
        storeKeys()["relay-1"] = pki().leaf.keyPem;
    }
};

// Two null pointers do not count as the same certificate, so a load that fails cannot pass a
// comparison by accident. X509_cmp returns 0 for equal certificates.
bool sameCertificate(X509* a, X509* b)
{
    return a != nullptr && b != nullptr && X509_cmp(a, b) == 0;
}

} // namespace

// A reference that cannot be resolved becomes the empty string, while text that is no known
// reference stays unchanged apart from its line ends.
TEST_F(CertificatesTest, ReferencesResolveToTextWithUnixLineEnds)
{
    const std::string pem = pki().leaf.certificatePem;
    TestCerts::TempFile crlfFile(withCrLf(pem));

    struct Case
    {
        std::string text;
        std::string expected;
    };
    const Case cases[] = {
        {pem, pem},
        {withCrLf(pem), pem},
        {"@file://" + crlfFile.path(), pem},
        {"@" + crlfFile.path(), pem},
        {"@file:///nonexistent/cv-missing.pem", ""},
        {"@/nonexistent/cv-missing.pem", ""},
        {"@certstore://relay-1", pem},
        {"@certstore://unknown", ""},
        // Another scheme is left alone (and later fails to parse as PEM).
        {"@https://example.invalid/x.pem", "@https://example.invalid/x.pem"},
        {"", ""},
    };
    for (const Case& c : cases)
    {
        // Resolving rewrites its argument in place, so the row is copied first and c.text stays
        // available for the failure message, which shows just its first 40 characters.
        std::string text = c.text;
        Crypto::resolveCertificateReference(text);
        EXPECT_EQ(c.expected, text) << c.text.substr(0, 40);
    }

    // The same id exists in both maps with different text, so this would fail if key references
    // were sent to the certificate resolver.
    std::string key = "@certstore://relay-1";
    Crypto::resolvePrivateKeyReference(key);
    EXPECT_EQ(pki().leaf.keyPem, key);
}

// Without registered resolvers a store reference resolves to nothing instead of failing loudly:
// the text becomes empty and loading returns null.
TEST_F(CertificatesTest, CertStoreReferencesNeedInit)
{
    Crypto::deinit();
    std::string text = "@certstore://relay-1";
    Crypto::resolveCertificateReference(text);
    EXPECT_EQ("", text);
    EXPECT_EQ(nullptr, Crypto::loadCertificate("@certstore://relay-1"));
    // Registering again must bring store lookups back. The map entries were not touched by deinit,
    // so relay-1 is found without being stored anew.
    ASSERT_TRUE(Crypto::init(certificateResolver, privateKeyResolver));
    TestCerts::X509Ptr loaded(Crypto::loadCertificate("@certstore://relay-1"));
    EXPECT_TRUE(sameCertificate(pki().leaf.certificate.get(), loaded.get()));
}

TEST_F(CertificatesTest, LoadsFirstCertificateAndKeysOrNamesTheFailingStep)
{
    // The leaf comes first, so a loader that took the last certificate, or one that choked on the
    // text after the first, would be noticed.
    const std::string chain = pki().leaf.certificatePem + pki().intermediate.certificatePem;
    TestCerts::X509Ptr first(Crypto::loadCertificate(withCrLf(chain).c_str()));
    EXPECT_TRUE(sameCertificate(pki().leaf.certificate.get(), first.get()));
    EXPECT_EQ(nullptr, Crypto::loadCertificate(nullptr));
    EXPECT_EQ(nullptr, Crypto::loadCertificate(""));
    // The unknown scheme is passed through as ordinary text, and it is the PEM parser that then
    // rejects it.
    EXPECT_EQ(nullptr, Crypto::loadCertificate("@https://example.invalid/x.pem"));

    X509* certificate = nullptr;
    EVP_PKEY* publicKey = nullptr;
    EVP_PKEY* privateKey = nullptr;
    std::string error;
    // The public key is taken from the certificate and the private key from the store entry, so
    // comparing both with the leaf's key shows that the two halves belong together.
    ASSERT_TRUE(Crypto::loadCertificateAndKeys("@certstore://relay-1", "@certstore://relay-1", &certificate, &publicKey,
                                               &privateKey, error));
    EXPECT_TRUE(sameCertificate(pki().leaf.certificate.get(), certificate));
    // EVP_PKEY_eq returns 1 for equal keys, 0 for different ones and a negative value for errors,
    // so the result is compared with 1 and not merely tested as true.
    EXPECT_EQ(1, EVP_PKEY_eq(publicKey, pki().leaf.key.get()));
    EXPECT_EQ(1, EVP_PKEY_eq(privateKey, pki().leaf.key.get()));
    Crypto::freeCertificate(certificate);
    Crypto::freeKey(publicKey);
    Crypto::freeKey(privateKey);

    // An empty key text loads no key and is not an error.
    ASSERT_TRUE(Crypto::loadCertificateAndKeys(chain.c_str(), "", &certificate, nullptr, &privateKey, error));
    EXPECT_EQ(nullptr, privateKey);
    Crypto::freeCertificate(certificate);

    struct Case
    {
        const char* certificate;
        const char* key;
        const char* error;
    };
    // The error names the step that failed. The first two rows stop at the certificate; the last
    // two have a good certificate and stop at the key. An unknown store key resolves to "", yet it
    // counts as a failure, unlike a key argument that was empty to begin with.
    const Case cases[] = {
        {"@file:///nonexistent/cv-missing.pem", nullptr, "PEM_read_bio_X509() failed"},
        {"not pem", nullptr, "PEM_read_bio_X509() failed"},
        {chain.c_str(), "not a key", "PEM_read_bio_PrivateKey() failed"},
        {chain.c_str(), "@certstore://unknown", "PEM_read_bio_PrivateKey() failed"},
    };
    for (const Case& c : cases)
    {
        // Any non-null address will do here, as it is never dereferenced. It makes the null checks
        // below prove that a failing call clears its outputs, rather than that they were null
        // beforehand.
        certificate = reinterpret_cast<X509*>(&error);
        privateKey = reinterpret_cast<EVP_PKEY*>(&error);
        error.clear();
        EXPECT_FALSE(
            Crypto::loadCertificateAndKeys(c.certificate, c.key, &certificate, &publicKey, &privateKey, error));
        EXPECT_EQ(c.error, error);
        // In the rows where just the key is bad, the certificate had parsed, yet it must not be
        // handed out: the caller gets the whole result or nothing to free.
        EXPECT_EQ(nullptr, certificate);
        EXPECT_EQ(nullptr, publicKey);
        EXPECT_EQ(nullptr, privateKey);
    }

    // Empty certificate text returns false without writing an error, so a caller cannot take an
    // unchanged error string as a sign of success.
    error = "untouched";
    EXPECT_FALSE(Crypto::loadCertificateAndKeys("", nullptr, &certificate, nullptr, nullptr, error));
    EXPECT_EQ("untouched", error);
}

// Converts in one direction, reads the result back and compares it with the start. Null input
// gives an empty string or a null pointer.
TEST_F(CertificatesTest, PemAndDerConversionsRoundTrip)
{
    X509* leaf = pki().leaf.certificate.get();
    EXPECT_EQ(pki().leaf.certificatePem, Crypto::certificateToPem(leaf));
    EXPECT_EQ("", Crypto::certificateToPem(nullptr));

    TestCerts::KeyPtr publicKey(Crypto::getCertificatePublicKey(leaf));
    ASSERT_NE(nullptr, publicKey);
    const std::string publicPem = Crypto::publicKeyToPem(publicKey.get());
    EXPECT_EQ(0u, publicPem.find("-----BEGIN PUBLIC KEY-----"));

    const std::string privatePem = Crypto::privateKeyToPem(pki().leaf.key.get());
    // The memory BIO reads straight from privatePem without copying it, so the string must stay
    // alive and unchanged until the BIO is freed.
    BIO* bio = BIO_new_mem_buf(privatePem.data(), int(privatePem.size()));
    TestCerts::KeyPtr reloaded(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    ASSERT_NE(nullptr, reloaded);
    EXPECT_EQ(1, EVP_PKEY_eq(reloaded.get(), pki().leaf.key.get()));

    // With a null pointer passed in, i2d_PUBKEY allocates the buffer itself, and it has to be
    // released with OPENSSL_free.
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(publicKey.get(), &der);
    ASSERT_GT(length, 0);
    TestCerts::KeyPtr fromDer(Crypto::publicKeyFromDer(der, size_t(length)));
    OPENSSL_free(der);
    ASSERT_NE(nullptr, fromDer);
    // Compared after the DER buffer was freed, so the decoded key must not depend on that memory.
    EXPECT_EQ(1, EVP_PKEY_eq(fromDer.get(), publicKey.get()));

    const uint8_t garbage[] = {0x30, 0x03, 0x02, 0x01};
    EXPECT_EQ(nullptr, Crypto::publicKeyFromDer(garbage, sizeof(garbage)));
    EXPECT_EQ("", Crypto::publicKeyToPem(nullptr));
    EXPECT_EQ("", Crypto::privateKeyToPem(nullptr));
    EXPECT_EQ(nullptr, Crypto::getCertificatePublicKey(nullptr));
}

// The result is 0 for valid, 1 for not yet valid and 2 for expired. The start second already
// counts as valid, and the end second already counts as expired.
TEST_F(CertificatesTest, ValidityPeriodCountsTheBoundarySecondsCorrectly)
{
    // The time is read once and used for both certificates. Seconds passing before the checks do
    // no harm: the first certificate has 3600 seconds left, and the second stays expired.
    const time_t now = time(nullptr);
    TestCerts::CertificateSpec startsNow;
    startsNow.subject = {{"CN", "starts now"}};
    startsNow.notBeforeAbsolute = now;
    startsNow.notAfterAbsolute = now + 3600;
    TestCerts::CertificateSpec endsNow;
    endsNow.subject = {{"CN", "ends now"}};
    endsNow.notBeforeAbsolute = now - 3600;
    endsNow.notAfterAbsolute = now;
    const TestCerts::Identity startsNowCert = TestCerts::makeCertificate(startsNow, nullptr);
    const TestCerts::Identity endsNowCert = TestCerts::makeCertificate(endsNow, nullptr);

    struct Case
    {
        const char* name;
        X509* certificate;
        int expected;
    };
    const Case cases[] = {
        {"valid", pki().leaf.certificate.get(), 0},
        {"not yet valid", pki().notYetValidLeaf.certificate.get(), 1},
        {"expired", pki().expiredLeaf.certificate.get(), 2},
        {"notBefore is now", startsNowCert.certificate.get(), 0},
        {"notAfter is now", endsNowCert.certificate.get(), 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, Crypto::checkCertificateValidityPeriod(c.certificate)) << c.name;
}

// An intermediate CA signs other certificates but is itself issued by another key, so it must give
// false just like the leaf. Null gives false as well.
TEST_F(CertificatesTest, SelfSignedOnlyForCertificatesIssuedByTheirOwnKey)
{
    EXPECT_TRUE(Crypto::isSelfSigned(pki().root.certificate.get()));
    EXPECT_TRUE(Crypto::isSelfSigned(pki().selfSigned.certificate.get()));
    EXPECT_FALSE(Crypto::isSelfSigned(pki().intermediate.certificate.get()));
    EXPECT_FALSE(Crypto::isSelfSigned(pki().leaf.certificate.get()));
    EXPECT_FALSE(Crypto::isSelfSigned(nullptr));
}

TEST_F(CertificatesTest, SerialAndFingerprintAreUpperCaseHexWithChosenSeparator)
{
    X509* leaf = pki().leaf.certificate.get();
    EXPECT_EQ("0A:1B:2C:3D", Crypto::getCertificateSerialNumber(leaf, ":"));
    // Just the first character of the separator is used: "-+" joins the bytes with "-". An empty
    // or null separator joins them with nothing.
    EXPECT_EQ("0A-1B-2C-3D", Crypto::getCertificateSerialNumber(leaf, "-+"));
    EXPECT_EQ("0A1B2C3D", Crypto::getCertificateSerialNumber(leaf, ""));
    EXPECT_EQ("0A1B2C3D", Crypto::getCertificateSerialNumber(leaf, nullptr));
    EXPECT_EQ("", Crypto::getCertificateSerialNumber(nullptr, ":"));

    // The longest serial converted is 264 bytes; a longer one gives "".
    for (size_t bytes : {264u, 265u})
    {
        TestCerts::CertificateSpec spec;
        spec.subject = {{"CN", "long serial"}};
        spec.profile = TestCerts::Profile::Bare;
        // The byte 0x5A is not zero and has its top bit clear, so the number has no leading zero
        // to drop and needs no sign byte, and its length is exactly the count given.
        spec.serial.assign(bytes, 0x5A);
        const TestCerts::Identity identity = TestCerts::makeCertificate(spec, nullptr);
        const std::string serial = Crypto::getCertificateSerialNumber(identity.certificate.get(), nullptr);
        // At 264 bytes the result has 528 hex digits, two per byte. At 265 the limit is passed and
        // the size is 0: the serial is refused whole, not cut short.
        EXPECT_EQ(bytes <= Crypto::kMaxSerialNumberBytes ? bytes * 2 : 0u, serial.size()) << bytes;
    }

    // The expected fingerprint is worked out separately, as SHA-1 over the certificate's full DER
    // encoding, so the test does not compare the function with itself.
    unsigned char* der = nullptr;
    const int length = i2d_X509(leaf, &der);
    uint8_t sha1[20];
    ASSERT_NE(nullptr, Crypto::sha1(der, size_t(length), sha1));
    OPENSSL_free(der);
    EXPECT_EQ(Utils::bytesToHex(sha1, 20, ':'), Crypto::getCertificateSha1Fingerprint(leaf, ":"));
    EXPECT_EQ(Utils::bytesToHex(sha1, 20), Crypto::getCertificateSha1Fingerprint(leaf, nullptr));
    EXPECT_EQ("", Crypto::getCertificateSha1Fingerprint(nullptr, ":"));
}

TEST_F(CertificatesTest, SubjectElementsComeFromNameEntriesNotFromSlashes)
{
    X509* leaf = pki().leaf.certificate.get();
    EXPECT_EQ("localhost", Crypto::getCertificateSubjectElement(leaf, "CN"));
    EXPECT_EQ("Relays", Crypto::getCertificateSubjectElement(leaf, "OU"));
    EXPECT_EQ("", Crypto::getCertificateSubjectElement(leaf, "L"));
    EXPECT_EQ("", Crypto::getCertificateSubjectElement(nullptr, "CN"));

    // A value holding "/" and "=" must neither forge an element nor be cut.
    TestCerts::CertificateSpec spec;
    // Written on one line this subject reads "/O=a/b/CN=evil/CN=admin/CN=second". Splitting that
    // at the slashes would give five pieces and a false CN of "admin"; the real name has three
    // entries.
    spec.subject = {{"O", "a/b"}, {"CN", "evil/CN=admin"}, {"CN", "second"}};
    const TestCerts::Identity tricky = TestCerts::makeCertificate(spec, nullptr);
    // With two CN entries the first one wins, and its value comes back whole.
    EXPECT_EQ("evil/CN=admin", Crypto::getCertificateSubjectElement(tricky.certificate.get(), "CN"));

    ConfigurationObjects::CertificateDescriptor descriptor;
    ASSERT_TRUE(Crypto::fillCertificateDescriptor(tricky.certificate.get(), descriptor));
    // An ASSERT, because the lines below index the vector and would read past its end if entries
    // were missing.
    ASSERT_EQ(3u, descriptor.subjectElements.size());
    EXPECT_EQ("O", descriptor.subjectElements[0].name);
    EXPECT_EQ("a/b", descriptor.subjectElements[0].value);
    EXPECT_EQ("CN", descriptor.subjectElements[1].name);
    EXPECT_EQ("evil/CN=admin", descriptor.subjectElements[1].value);
    EXPECT_EQ("second", descriptor.subjectElements[2].value);
    EXPECT_EQ("", Crypto::findSubjectElementValue(descriptor.subjectElements, "admin"));
    // Element names are matched with regard to case, so "cn" does not find "CN".
    EXPECT_EQ("", Crypto::findSubjectElementValue(descriptor.subjectElements, "cn"));
    EXPECT_EQ("evil/CN=admin", Crypto::findSubjectElementValue(descriptor.subjectElements, "CN"));
}

// Compares the descriptor with known values and with the single-purpose functions, so the two ways
// of reading a certificate cannot drift apart.
TEST_F(CertificatesTest, DescriptorHoldsEveryFieldOfTheCertificate)
{
    X509* leaf = pki().leaf.certificate.get();
    ConfigurationObjects::CertificateDescriptor descriptor;
    ASSERT_TRUE(Crypto::fillCertificateDescriptor(leaf, descriptor));
    EXPECT_EQ("/C=DE/O=Corvane Test/OU=Relays/CN=localhost", descriptor.subject);
    EXPECT_EQ("/C=DE/O=Corvane Test/CN=Corvane Test Intermediate CA", descriptor.issuer);
    EXPECT_FALSE(descriptor.selfSigned);
    EXPECT_EQ(3, descriptor.version);
    // The dates are checked just for their time zone suffix, not for their value.
    EXPECT_NE(std::string::npos, descriptor.notBefore.find(" GMT"));
    EXPECT_NE(std::string::npos, descriptor.notAfter.find(" GMT"));
    EXPECT_EQ("0A:1B:2C:3D", descriptor.serial);
    EXPECT_EQ(Crypto::getCertificateSha1Fingerprint(leaf, ":"), descriptor.fingerprint);
    EXPECT_EQ(pki().leaf.certificatePem, descriptor.certificatePem);
    TestCerts::KeyPtr publicKey(Crypto::getCertificatePublicKey(leaf));
    EXPECT_EQ(Crypto::publicKeyToPem(publicKey.get()), descriptor.publicKeyPem);

    const std::vector<std::pair<std::string, std::string>> subject = {
        {"C", "DE"}, {"O", "Corvane Test"}, {"OU", "Relays"}, {"CN", "localhost"}};
    // The order matters as well as the content: elements must appear as they stand in the
    // certificate's name, which is why they are compared index by index.
    ASSERT_EQ(subject.size(), descriptor.subjectElements.size());
    for (size_t i = 0; i < subject.size(); ++i)
    {
        EXPECT_EQ(subject[i].first, descriptor.subjectElements[i].name);
        EXPECT_EQ(subject[i].second, descriptor.subjectElements[i].value);
    }
    ASSERT_EQ(3u, descriptor.issuerElements.size());
    // The issuer has C, O and CN in that order, so index 2 is its common name.
    EXPECT_EQ("Corvane Test Intermediate CA", descriptor.issuerElements[2].value);

    EXPECT_FALSE(Crypto::fillCertificateDescriptor(nullptr, descriptor));
}

TEST_F(CertificatesTest, DescriptionListsTheFieldsLineByLine)
{
    X509* self = pki().selfSigned.certificate.get();
    ConfigurationObjects::CertificateDescriptor d;
    ASSERT_TRUE(Crypto::fillCertificateDescriptor(self, d));
    // Dates and fingerprint are copied from the descriptor, so this pins the layout: the labels
    // padded with dots, the brackets, the flag printed as 1, and no line end after the last field.
    const std::string expected = "subject..........: [/CN=Corvane Self Signed]\n"
                                 "issuer...........: [/CN=Corvane Self Signed]\n"
                                 "selfSigned.......: [1]\n"
                                 "version..........: [3]\n"
                                 "notBefore........: [" +
                                 d.notBefore + "]\n" + "notAfter.........: [" + d.notAfter + "]\n" +
                                 "serial...........: [0D]\n" + "fingerprint......: [" + d.fingerprint + "]";
    EXPECT_EQ(expected, Crypto::describeCertificate(self));
    EXPECT_EQ("null certificate", Crypto::describeCertificate(nullptr));
    EXPECT_EQ(expected, Crypto::describeCertificateText(pki().selfSigned.certificatePem.c_str()));
    // When the text cannot be parsed, the failing step is returned in place of a description, so
    // the caller gets something to print either way.
    EXPECT_EQ("PEM_read_bio_X509() failed", Crypto::describeCertificateText("garbage"));
}

// Blocks are found by their BEGIN and END markers, and text outside them is ignored. A block that
// does not decode is skipped without losing those after it.
TEST_F(CertificatesTest, BundleReadsEveryCertificateBetweenMarkers)
{
    const std::string a = pki().leaf.certificatePem;
    const std::string b = pki().intermediate.certificatePem;
    const std::string c = pki().root.certificatePem;
    std::string damaged = b;
    // '!' is not a base64 character. Put in the middle it spoils the body but leaves both markers
    // intact, so the block is found and then fails to decode.
    damaged[damaged.size() / 2] = '!';
    std::string noFinalNewline = a + b + c;
    // Drops the last character, so that the text stops right at the END marker and the reader
    // cannot count on a line end there.
    noFinalNewline.pop_back();

    struct Case
    {
        const char* name;
        std::string text;
        // These pointers are borrowed from the shared test certificates and must not be freed
        // here; the certificates in the returned bundle are separate and are released with it.
        std::vector<X509*> expected;
    };
    X509* ca = pki().leaf.certificate.get();
    X509* cb = pki().intermediate.certificate.get();
    X509* cc = pki().root.certificate.get();
    const Case cases[] = {
        {"three with garbage", "head\n" + a + "junk between\n" + b + "\n\n" + c + "tail", {ca, cb, cc}},
        {"damaged middle", a + damaged + c, {ca, cc}},
        {"ends with an end marker", noFinalNewline, {ca, cb, cc}},
        {"windows line ends", withCrLf(a + b), {ca, cb}},
        {"begin without end", a + "-----BEGIN CERTIFICATE-----\nMII", {ca}},
        {"only an end marker", "-----END CERTIFICATE-----", {}},
        {"no certificate", "hello", {}},
    };
    for (const Case& k : cases)
    {
        std::vector<X509*>* bundle = Crypto::loadCertificateBundle(k.text.c_str());
        // A text without any usable certificate gives a null pointer, not an empty vector, so
        // callers have to test for null before they ask for the size.
        if (k.expected.empty())
        {
            EXPECT_EQ(nullptr, bundle) << k.name;
            Crypto::deleteCertificateVector(bundle);
            continue;
        }
        ASSERT_NE(nullptr, bundle) << k.name;
        ASSERT_EQ(k.expected.size(), bundle->size()) << k.name;
        for (size_t i = 0; i < bundle->size(); ++i)
            EXPECT_TRUE(sameCertificate(k.expected[i], (*bundle)[i])) << k.name << " #" << i;
        Crypto::deleteCertificateVector(bundle);
    }
    EXPECT_EQ(nullptr, Crypto::loadCertificateBundle(nullptr));
    EXPECT_EQ(nullptr, Crypto::loadCertificateBundle(""));

    TestCerts::TempFile file(a + b);
    std::vector<X509*>* fromFile = Crypto::loadCertificateBundle(("@file://" + file.path()).c_str());
    ASSERT_NE(nullptr, fromFile);
    EXPECT_EQ(2u, fromFile->size());
    // Clearing removes the certificates but keeps the vector, which still has to be deleted
    // afterwards. Both functions accept null.
    Crypto::clearCertificateVector(fromFile);
    EXPECT_TRUE(fromFile->empty());
    Crypto::deleteCertificateVector(fromFile);
    Crypto::deleteCertificateVector(nullptr);
    Crypto::clearCertificateVector(nullptr);
}

TEST_F(CertificatesTest, Pkcs12ImportYieldsCertificateAndKey)
{
    const std::vector<uint8_t> withCertificate =
        TestCerts::makePkcs12(pki().leaf, "secret", {pki().intermediate.certificate.get()});
    ByteArray container;
    container.append(withCertificate.data(), withCertificate.size());

    X509* certificate = nullptr;
    EVP_PKEY* key = nullptr;
    std::string error;
    // The container also holds the intermediate, but the leaf that belongs to the key is the one
    // returned.
    ASSERT_TRUE(Crypto::importPkcs12(container, "secret", &certificate, &key, error)) << error;
    EXPECT_TRUE(sameCertificate(pki().leaf.certificate.get(), certificate));
    EXPECT_EQ(1, EVP_PKEY_eq(key, pki().leaf.key.get()));
    Crypto::freeCertificate(certificate);
    Crypto::freeKey(key);

    // A wrong password is reported by a different step than a damaged container: here the
    // container was decoded and opening it failed. The outputs must be null afterwards, whatever
    // the earlier import left in them.
    EXPECT_FALSE(Crypto::importPkcs12(container, "wrong", &certificate, &key, error));
    EXPECT_EQ("PKCS12_parse() failed", error);
    EXPECT_EQ(nullptr, certificate);
    EXPECT_EQ(nullptr, key);

    ByteArray garbage;
    // 10 is the length of the text without its terminating zero.
    garbage.append("not pkcs12", 10);
    EXPECT_FALSE(Crypto::importPkcs12(garbage, "secret", &certificate, &key, error));
    EXPECT_EQ("d2i_PKCS12_bio() failed", error);

    // Without a certificate of its own, the last of the CA list is taken.
    const std::vector<uint8_t> caOnly = TestCerts::makePkcs12(
        pki().leaf, "secret", {pki().root.certificate.get(), pki().intermediate.certificate.get()}, false);
    // The list was given as root, then intermediate, so the intermediate is expected. The import
    // succeeds although there is no key, so callers must be ready for a null key.
    ByteArray caContainer;
    caContainer.append(caOnly.data(), caOnly.size());
    ASSERT_TRUE(Crypto::importPkcs12(caContainer, "secret", &certificate, &key, error)) << error;
    EXPECT_TRUE(sameCertificate(pki().intermediate.certificate.get(), certificate));
    EXPECT_EQ(nullptr, key);
    Crypto::freeCertificate(certificate);

    // A container without any certificate is not a successful import.
    const std::vector<uint8_t> keyOnly = TestCerts::makePkcs12(pki().leaf, "secret", {}, false, true);
    ByteArray keyContainer;
    keyContainer.append(keyOnly.data(), keyOnly.size());
    // The key on its own is not handed out either: a failed import leaves both outputs null, and
    // the error is the same as for a wrong password.
    EXPECT_FALSE(Crypto::importPkcs12(keyContainer, "secret", &certificate, &key, error));
    EXPECT_EQ("PKCS12_parse() failed", error);
    EXPECT_EQ(nullptr, certificate);
    EXPECT_EQ(nullptr, key);
}

// An empty result means that the certificate and key can be read and match. Otherwise the message
// says which of the two is at fault and why, or that they do not match.
TEST_F(CertificatesTest, IdentityProblemNamesTheSourceAndTheReason)
{
    TestCerts::TempFile certificateFile(pki().leaf.certificatePem);
    TestCerts::TempFile keyFile(pki().leaf.keyPem);
    TestCerts::TempFile otherKeyFile(pki().intermediate.keyPem);
    TestCerts::TempFile notPem("hello\n");
    // SetUp rewrites just relay-1, so this entry stays in the store for tests that run later in
    // the same process.
    storeKeys()["other"] = pki().intermediate.keyPem;
    const std::string certificate = "@file://" + certificateFile.path();
    const std::string missing = "/nonexistent/cv-missing.pem";

    struct Case
    {
        const char* name;
        std::string certificate;
        std::string key;
        std::string expected;
    };
    const Case cases[] = {
        {"FilesThatMatch", certificate, "@" + keyFile.path(), ""},
        {"StoreEntryThatMatches", "@certstore://relay-1", "@certstore://relay-1", ""},
        {"KeyFileOfAnotherCertificate", certificate, "@file://" + otherKeyFile.path(),
         "certificate file '" + certificateFile.path() + "' and private key file '" + otherKeyFile.path() +
             "' do not match"},
        {"StoreKeyOfAnotherCertificate", "@certstore://relay-1", "@certstore://other",
         "certificate '@certstore://relay-1' and private key '@certstore://other' do not match"},
        {"PemTextKeyOfAnotherCertificate", pki().leaf.certificatePem, pki().intermediate.keyPem,
         "certificate text and private key text do not match"},
        {"CertificateFileMissing", "@file://" + missing, "@" + keyFile.path(),
         "certificate file '" + missing + "' cannot be read: No such file or directory"},
        {"KeyFileIsADirectory", certificate, "@file:///tmp",
         "private key file '/tmp' cannot be read: it is a directory"},
        {"KeyFileNotPem", certificate, "@" + notPem.path(),
         "private key file '" + notPem.path() + "' holds no usable PEM private key"},
        {"StoreEntryUnknown", "@certstore://unknown", "@certstore://relay-1",
         "certificate '@certstore://unknown' is not in the certificate store, or holds no usable PEM certificate"},
        {"NoKey", certificate, "", "no private key is given"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, Crypto::identityProblem(c.certificate, c.key));
    }
    // The second argument is the label that opens the message, so the same check can serve other
    // kinds of certificate.
    EXPECT_EQ("ca certificate file '" + missing + "' cannot be read: No such file or directory",
              Crypto::referenceProblem("@file://" + missing, "ca certificate"));
    // Text with several certificates in a row is accepted, as a CA list may hold more than one.
    EXPECT_EQ(
        "", Crypto::referenceProblem(pki().leaf.certificatePem + pki().intermediate.certificatePem, "ca certificate"));
}
