/*
 * Builds X.509 certificates, keys and PKCS#12 containers in memory through OpenSSL, so that tests
 * need no prepared certificate files. makeCertificate is the centre: it makes a key, fills in the
 * fields a CertificateSpec asks for, signs the result and returns an Identity that also holds both
 * PEM texts. makeSelfSigned and pki feed it ready specs, and pki hands a finished Identity on as
 * the issuer of the next one. OpenSSL failures checked through require surface as
 * std::runtime_error with the name of the failing step.
 */
#include "TestCertsHelpers.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

namespace TestCerts
{

namespace
{

// Reports a failed step by exception, which also works in functions that return a value; gtest's
// ASSERT macros need a void function.
void require(bool condition, const char* what)
{
    if (!condition)
        throw std::runtime_error(std::string("test certificate set-up failed: ") + what);
}

// Takes ownership of bio and frees it. BIO_get_mem_data only lends a pointer into the BIO's own
// buffer, so the text is copied before BIO_free, and by length because that buffer has no
// terminating NUL.
std::string bioToText(BIO* bio)
{
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    std::string text(data, size_t(length));
    BIO_free(bio);
    return text;
}

// Parses value as OpenSSL configuration text for the given NID; a leading "critical," sets the
// critical flag. X509_add_ext stores its own copy, so the local extension is freed here, and -1
// appends, which keeps the order of the calls. When the text cannot be parsed, the exception names
// the text itself.
void addExtension(X509* certificate, X509V3_CTX* context, int nid, const char* value)
{
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, context, nid, value);
    require(extension != nullptr, value);
    require(X509_add_ext(certificate, extension, -1) == 1, "X509_add_ext");
    X509_EXTENSION_free(extension);
}

// An absolute time of 0 counts as not set, and then offset is taken in seconds from now: -3600
// gives an hour ago.
void setTime(ASN1_TIME* field, time_t absolute, long offset)
{
    if (absolute != 0)
        require(ASN1_TIME_set(field, absolute) != nullptr, "ASN1_TIME_set");
    else
        require(X509_gmtime_adj(field, offset) != nullptr, "X509_gmtime_adj");
}

} // namespace

// Any type other than EcP256 gives a 2048-bit RSA key. The caller owns the result.
KeyPtr makeKey(KeyType type)
{
    EVP_PKEY* key = type == KeyType::EcP256 ? EVP_EC_gen("P-256") : EVP_RSA_gen(2048);
    require(key != nullptr, "key generation");
    return KeyPtr(key);
}

std::string toPem(X509* certificate)
{
    BIO* bio = BIO_new(BIO_s_mem());
    require(PEM_write_bio_X509(bio, certificate) == 1, "PEM_write_bio_X509");
    return bioToText(bio);
}

std::string keyToPem(EVP_PKEY* key)
{
    BIO* bio = BIO_new(BIO_s_mem());
    // No cipher and no passphrase are passed, so the key is written unencrypted.
    require(PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "PEM_write_bio_PrivateKey");
    return bioToText(bio);
}

// The order of the steps matters: the subject comes before the issuer name, the public key before
// the extensions, and the signature after everything it covers. A null issuer makes the
// certificate its own issuer.
Identity makeCertificate(const CertificateSpec& spec, const Identity* issuer)
{
    Identity identity;
    identity.key = makeKey(spec.keyType);
    X509* certificate = X509_new();
    // The identity owns the certificate from here on, so a later throw from require frees it; the
    // raw pointer is only borrowed.
    identity.certificate.reset(certificate);

    // X.509 stores the version less one: version 3 is written as 2, version 1 as 0.
    require(X509_set_version(certificate, spec.version - 1) == 1, "X509_set_version");
    if (spec.serial.empty())
    {
        // 0x1001 is 4097. Specs without a serial all get this number, so certificates of one
        // issuer that must be told apart by serial need their own.
        require(ASN1_INTEGER_set(X509_get_serialNumber(certificate), 0x1001) == 1, "serial");
    }
    else
    {
        // The bytes are read with the highest first: {0x0A, 0x1B, 0x2C, 0x3D} becomes 0x0A1B2C3D,
        // or 169552957.
        BIGNUM* number = BN_bin2bn(spec.serial.data(), int(spec.serial.size()), nullptr);
        require(number != nullptr && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(certificate)) != nullptr,
                "serial");
        BN_free(number);
    }
    setTime(X509_getm_notBefore(certificate), spec.notBeforeAbsolute, spec.notBeforeOffset);
    setTime(X509_getm_notAfter(certificate), spec.notAfterAbsolute, spec.notAfterOffset);

    X509_NAME* name = X509_get_subject_name(certificate);
    for (const auto& entry : spec.subject)
    {
        const unsigned char* value = reinterpret_cast<const unsigned char*>(entry.second.c_str());
        // The first -1 takes the length from the terminating NUL, the second appends the entry,
        // and 0 starts a new name component, so the subject keeps the order of the spec.
        require(X509_NAME_add_entry_by_txt(name, entry.first.c_str(), MBSTRING_UTF8, value, -1, -1, 0) == 1,
                entry.first.c_str());
    }
    // Without an issuer both pointers refer to the new certificate and its own key, which makes it
    // self-signed. The issuer name below is copied from the subject, so the subject must be
    // complete by now.
    X509* issuerCertificate = issuer != nullptr ? issuer->certificate.get() : certificate;
    EVP_PKEY* signingKey = issuer != nullptr ? issuer->key.get() : identity.key.get();
    require(X509_set_issuer_name(certificate, X509_get_subject_name(issuerCertificate)) == 1, "issuer");
    // Must come before the extensions, since a subject key identifier of "hash" is computed from
    // this public key.
    require(X509_set_pubkey(certificate, identity.key.get()) == 1, "X509_set_pubkey");

    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // Tells the extension parser which certificates its keywords refer to: "hash" uses the
    // subject's key and "keyid" the issuer's key identifier.
    X509V3_set_ctx(&context, issuerCertificate, certificate, nullptr, nullptr, 0);
    switch (spec.profile)
    {
    case Profile::Ca:
        addExtension(certificate, &context, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(certificate, &context, NID_key_usage, "critical,keyCertSign,cRLSign");
        addExtension(certificate, &context, NID_subject_key_identifier, "hash");
        // "keyid:always" copies the issuer's subject key identifier and fails if there is none.
        // For a self-signed CA the issuer is this same certificate, so the line above has to run
        // first.
        addExtension(certificate, &context, NID_authority_key_identifier, "keyid:always");
        break;
    case Profile::Leaf:
        addExtension(certificate, &context, NID_basic_constraints, "CA:FALSE");
        addExtension(certificate, &context, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        addExtension(certificate, &context, NID_ext_key_usage, "serverAuth,clientAuth");
        addExtension(certificate, &context, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
        addExtension(certificate, &context, NID_subject_key_identifier, "hash");
        addExtension(certificate, &context, NID_authority_key_identifier, "keyid:always");
        break;
    case Profile::SelfSignedServer:
        addExtension(certificate, &context, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(certificate, &context, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
        addExtension(certificate, &context, NID_subject_key_identifier, "hash");
        addExtension(certificate, &context, NID_authority_key_identifier, "keyid:always");
        break;
    case Profile::Bare:
        break;
    case Profile::Custom:
        // Extensions go in as listed, so a self-signed spec that asks for an authority key
        // identifier must list its subject key identifier earlier.
        for (const auto& extension : spec.extensions)
            addExtension(certificate, &context, extension.first, extension.second.c_str());
        break;
    }

    // X509_sign returns the signature's length, hence the test for more than 0 rather than for 1.
    // A field changed after this point would no longer match the signature.
    require(X509_sign(certificate, signingKey, EVP_sha256()) > 0, "X509_sign");
    identity.certificatePem = toPem(certificate);
    identity.keyPem = keyToPem(identity.key.get());
    return identity;
}

Identity makeSelfSigned(const char* commonName)
{
    CertificateSpec spec;
    spec.subject = {{"CN", commonName}};
    spec.profile = Profile::Bare;
    return makeCertificate(spec, nullptr);
}

const Pki& pki()
{
    // The static is initialised once even when several threads arrive together. The object is
    // never deleted, so raw pointers that tests take from it stay valid until the process ends.
    static const Pki* instance = []
    {
        Pki* p = new Pki;
        CertificateSpec root;
        root.subject = {{"C", "DE"}, {"O", "Corvane Test"}, {"CN", "Corvane Test Root CA"}};
        root.profile = Profile::Ca;
        root.serial = {0x01};
        p->root = makeCertificate(root, nullptr);

        CertificateSpec intermediate;
        intermediate.subject = {{"C", "DE"}, {"O", "Corvane Test"}, {"CN", "Corvane Test Intermediate CA"}};
        intermediate.profile = Profile::Ca;
        intermediate.serial = {0x02};
        p->intermediate = makeCertificate(intermediate, &p->root);

        // Keeps the default profile, Leaf, and the default validity from an hour ago to a year
        // ahead.
        CertificateSpec leaf;
        leaf.subject = {{"C", "DE"}, {"O", "Corvane Test"}, {"OU", "Relays"}, {"CN", "localhost"}};
        leaf.serial = {0x0A, 0x1B, 0x2C, 0x3D};
        p->leaf = makeCertificate(leaf, &p->intermediate);

        // A copy of the leaf's spec, so that only validity and serial differ: it was valid from 48
        // to 24 hours ago. The other copy below becomes valid in 24 hours.
        CertificateSpec expired = leaf;
        expired.notBeforeOffset = -3600L * 48;
        expired.notAfterOffset = -3600L * 24;
        expired.serial = {0x0B};
        p->expiredLeaf = makeCertificate(expired, &p->intermediate);

        CertificateSpec notYetValid = leaf;
        notYetValid.notBeforeOffset = 3600L * 24;
        notYetValid.notAfterOffset = 3600L * 48;
        notYetValid.serial = {0x0C};
        p->notYetValidLeaf = makeCertificate(notYetValid, &p->intermediate);

        CertificateSpec selfSigned;
        selfSigned.subject = {{"CN", "Corvane Self Signed"}};
        selfSigned.profile = Profile::SelfSignedServer;
        selfSigned.serial = {0x0D};
        p->selfSigned = makeCertificate(selfSigned, nullptr);
        return p;
    }();
    return *instance;
}

std::vector<uint8_t> makePkcs12(const Identity& identity, const char* password, const std::vector<X509*>& authorities,
                                bool includeCertificate, bool includeKeyAlone)
{
    // The stack only borrows the certificates. sk_X509_free below releases the list and not its
    // elements, so the authorities remain the caller's.
    STACK_OF(X509)* chain = sk_X509_new_null();
    for (X509* authority : authorities)
        sk_X509_push(chain, authority);
    PKCS12* container =
        PKCS12_create(password, "test", (includeCertificate || includeKeyAlone) ? identity.key.get() : nullptr,
                      includeCertificate ? identity.certificate.get() : nullptr, chain, 0, 0, 0, 0, 0);
    sk_X509_free(chain);
    require(container != nullptr, "PKCS12_create");
    // A null pointer makes i2d_PKCS12 allocate the buffer itself, which is why it is released with
    // OPENSSL_free after the copy.
    unsigned char* der = nullptr;
    const int length = i2d_PKCS12(container, &der);
    PKCS12_free(container);
    require(length > 0, "i2d_PKCS12");
    std::vector<uint8_t> bytes(der, der + length);
    OPENSSL_free(der);
    return bytes;
}

TempFile::TempFile(const std::string& contents)
{
    const char* directory = std::getenv("TMPDIR");
    // An empty TMPDIR is treated like a missing one and falls back to /tmp.
    std::string pattern =
        std::string(directory != nullptr && directory[0] != '\0' ? directory : "/tmp") + "/cv-testcert-XXXXXX";
    // mkstemp replaces the X characters in place, so it needs a writable buffer, and the real path
    // is known only after the call.
    const int fd = mkstemp(&pattern[0]);
    require(fd >= 0, "mkstemp");
    _path = pattern;
    size_t written = 0;
    // write may accept fewer bytes than offered, so the loop goes on from where it stopped. Empty
    // contents skip the loop and leave an empty file.
    while (written < contents.size())
    {
        const ssize_t n = write(fd, contents.data() + written, contents.size() - written);
        require(n > 0, "write");
        written += size_t(n);
    }
    close(fd);
}

TempFile::~TempFile()
{
    unlink(_path.c_str());
}

// Puts a carriage return before each line feed whatever precedes it: "a\nb" becomes "a\r\nb", but
// "a\r\nb" becomes "a\r\r\nb". Pass text with plain line feeds.
std::string withCrLf(const std::string& text)
{
    std::string out;
    for (char c : text)
    {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

} // namespace TestCerts
