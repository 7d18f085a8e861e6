#pragma once

#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

// Certificates and keys made with the OpenSSL API at test time, for tests of
// certificate handling, chain verification and TLS.
namespace TestCerts
{

struct X509Deleter
{
    void operator()(X509* certificate) const { X509_free(certificate); }
};
struct KeyDeleter
{
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;

enum class KeyType
{
    EcP256,
    Rsa2048,
};

KeyPtr makeKey(KeyType type);

// A certificate with its private key, also as PEM.
struct Identity
{
    X509Ptr certificate;
    KeyPtr key;
    std::string certificatePem;
    std::string keyPem;
};

enum class Profile
{
    Ca,               // basicConstraints CA:TRUE (critical), keyCertSign and cRLSign
    Leaf,             // CA:FALSE, digitalSignature and keyEncipherment, server and client auth, SAN localhost/127.0.0.1
    SelfSignedServer, // as a typical self-signed server certificate: CA:TRUE, SAN localhost/127.0.0.1
    Bare,             // no extensions (version 3 nevertheless)
    Custom,           // exactly CertificateSpec::extensions
};

struct CertificateSpec
{
    // Subject name entries in order, e.g. {{"C", "DE"}, {"CN", "leaf"}}.
    std::vector<std::pair<std::string, std::string>> subject;
    Profile profile = Profile::Leaf;
    KeyType keyType = KeyType::EcP256;
    // Validity relative to now, in seconds, unless the absolute times are set.
    long notBeforeOffset = -3600;
    long notAfterOffset = 3600L * 24 * 365;
    time_t notBeforeAbsolute = 0;
    time_t notAfterAbsolute = 0;
    // Serial number bytes, big-endian; empty gives a fixed small serial.
    std::vector<uint8_t> serial;
    // The extensions of Profile::Custom, as (NID, OpenSSL configuration text).
    std::vector<std::pair<int, std::string>> extensions;
    // 1 makes a version 1 certificate, which carries no extensions at all.
    int version = 3;
};

// Issued by issuer (or self-signed when issuer is null).
Identity makeCertificate(const CertificateSpec& spec, const Identity* issuer);

// A self-signed certificate without extensions, subject CN commonName.
Identity makeSelfSigned(const char* commonName);

// A small PKI made once per process: root CA -> intermediate CA -> leaf,
// plus an expired and a not-yet-valid leaf of the intermediate, and an
// unrelated self-signed certificate. Leaf subjects have CN "localhost".
struct Pki
{
    Identity root;
    Identity intermediate;
    Identity leaf;
    Identity expiredLeaf;
    Identity notYetValidLeaf;
    Identity selfSigned;
};
const Pki& pki();

std::string toPem(X509* certificate);
std::string keyToPem(EVP_PKEY* key);

// A PKCS#12 container; includeCertificate false leaves the certificate out
// and only lists the CA certificates (and the key, when includeKeyAlone).
std::vector<uint8_t> makePkcs12(const Identity& identity, const char* password, const std::vector<X509*>& authorities,
                                bool includeCertificate = true, bool includeKeyAlone = false);

// text with every "\n" made "\r\n", as a key or certificate pasted on
// Windows has it.
std::string withCrLf(const std::string& text);

// A file in the test's temporary directory, removed on destruction.
class TempFile
{
  public:
    explicit TempFile(const std::string& contents);
    ~TempFile();
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& path() const { return _path; }

  private:
    std::string _path;
};

} // namespace TestCerts
