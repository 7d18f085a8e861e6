#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

class ByteArray;

namespace ConfigurationObjects
{
class CertificateDescriptor;
class CertificateSubjectElement;
} // namespace ConfigurationObjects

namespace Crypto
{

// Longest serial number (in bytes) that is converted to text; a longer one
// gives "".
constexpr size_t kMaxSerialNumberBytes = 264;
// Longest validity-time text kept in a descriptor.
constexpr size_t kMaxCertificateTimeTextLength = 255;

// Certificate and private-key texts are PEM or a reference: "@certstore://"
// id (through the resolvers given to init), "@file://" path, or "@" path when
// the text holds no "://". Other "@...://" texts stay as they are. After
// resolution every "\r\n" becomes "\n". An unreadable reference gives "".
void resolveCertificateReference(std::string& text);
void resolvePrivateKeyReference(std::string& text);
// Overwrites the whole buffer of a text that held a secret, its capacity
// included (a text shortened in place keeps its old tail there), and empties it.
void wipeText(std::string& text);

// The copy of a private key's text that a load resolves and reads, wiped
// before its memory is given back on every path. Resolving only ever
// replaces a reference with the key or shortens the text in place, so the
// last buffer is the one that holds the key.
class PrivateKeyText
{
  public:
    PrivateKeyText(const char* text, size_t length) : _pem(text, length) { resolvePrivateKeyReference(_pem); }
    explicit PrivateKeyText(const std::string& text) : PrivateKeyText(text.data(), text.size()) {}
    ~PrivateKeyText() { wipeText(_pem); }
    PrivateKeyText(const PrivateKeyText&) = delete;
    PrivateKeyText& operator=(const PrivateKeyText&) = delete;

    const std::string& pem() const { return _pem; }

  private:
    std::string _pem;
};

// The first certificate of the text; null when none. Free with freeCertificate.
X509* loadCertificate(const char* text);

// Loads the certificate, its public key when publicKey is given and the
// private key when privateKey is given and privateKeyText is not empty. On
// failure nothing is kept, the outputs are null and error names the step.
bool loadCertificateAndKeys(const char* certificateText, const char* privateKeyText, X509** certificate,
                            EVP_PKEY** publicKey, EVP_PKEY** privateKey, std::string& error);

// Why a certificate or key text (PEM or a reference) gives no usable
// certificate or key, as one phrase naming the file or store entry; "" when
// it gives one. what is the kind written in the phrase ("certificate",
// "private key", "ca certificate"); a key is looked for when it names a key.
std::string referenceProblem(const std::string& text, const char* what);

// Why a certificate and private key cannot serve as one identity: either
// cannot be read, or the key is not the certificate's; "" when they can.
std::string identityProblem(const std::string& certificateText, const std::string& keyText);

// Every readable certificate of a PEM text in order; null when none.
std::vector<X509*>* loadCertificateBundle(const char* text);

void freeCertificate(X509* certificate);
void freeKey(EVP_PKEY* key);
// Frees every certificate and empties the vector.
void clearCertificateVector(std::vector<X509*>* certificates);
// Also deletes the vector.
void deleteCertificateVector(std::vector<X509*>* certificates);

std::string certificateToPem(X509* certificate);
std::string privateKeyToPem(EVP_PKEY* key);
std::string publicKeyToPem(EVP_PKEY* key);
// A new reference on the certificate's public key.
EVP_PKEY* getCertificatePublicKey(X509* certificate);
// From DER SubjectPublicKeyInfo bytes; null when unreadable.
EVP_PKEY* publicKeyFromDer(const uint8_t* der, size_t length);

// 0 valid now, 1 not yet valid, 2 expired (notAfter equal to now is expired).
int checkCertificateValidityPeriod(X509* certificate);
bool isSelfSigned(X509* certificate);

// Value of the first subject element named name (e.g. "CN"); "" when absent.
std::string getCertificateSubjectElement(X509* certificate, const char* name);
// The serial's bytes as upper-case hex, separated by separator's first
// character when it is not empty.
std::string getCertificateSerialNumber(X509* certificate, const char* separator);
// SHA-1 of the DER form, formatted likewise.
std::string getCertificateSha1Fingerprint(X509* certificate, const char* separator);

std::string findSubjectElementValue(const std::vector<ConfigurationObjects::CertificateSubjectElement>& elements,
                                    const char* name);
// False only for a null certificate.
bool fillCertificateDescriptor(X509* certificate, ConfigurationObjects::CertificateDescriptor& descriptor);
// Multi-line text for logs.
std::string describeCertificate(X509* certificate);
// As describeCertificate after loading text; the loader's error when that fails.
std::string describeCertificateText(const char* text);

// The certificate (or, when the container has none of its own, the last of
// its CA list) and private key of a PKCS#12 container.
bool importPkcs12(const ByteArray& pkcs12, const char* password, X509** certificate, EVP_PKEY** privateKey,
                  std::string& error);

} // namespace Crypto
