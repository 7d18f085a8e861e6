#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "shared/SmartBuffer.h"

namespace Crypto
{

// Bits of the RSA keys that createKeyPair makes.
constexpr int kKeyPairRsaBits = 2048;

// SHA-256 signatures with the key type's default scheme. Failures leave the
// failing step's name in error and are not logged.

// The signature is a new array owned by the caller (delete[]).
bool signUsingCertificate(const void* data, size_t length, X509* certificate, EVP_PKEY* privateKey,
                          uint8_t** signatureOut, size_t* signatureLengthOut, std::string& error);
// Loads certificate and key from texts or references first.
bool signUsingCertificateText(const void* data, size_t length, const char* certificateText, const char* privateKeyText,
                              uint8_t** signatureOut, size_t* signatureLengthOut, std::string& error);
// A signature that does not match returns false and leaves error unchanged.
bool verifyUsingPublicKey(const void* data, size_t length, EVP_PKEY* publicKey, const uint8_t* signature,
                          size_t signatureLength, std::string& error);
bool verifyUsingCertificateText(const void* data, size_t length, const char* certificateText, const uint8_t* signature,
                                size_t signatureLength, std::string& error);

// Incremental signing of one message per init. No lock: one thread at a time.
class Signer
{
  public:
    Signer() = default;
    Signer(const Signer&) = delete;
    Signer& operator=(const Signer&) = delete;
    virtual ~Signer();

    bool init(const char* certificateText, const char* privateKeyText);
    bool update(const void* data, size_t length);
    bool finalize();
    // The certificate text as resolved (PEM), kept from init.
    const std::string& getCertificateText() const { return _certificateText; }
    const std::string& getSignatureHex() const { return _signatureHex; }
    const uint8_t* getSignature() const { return _signature; }
    size_t getSignatureLength() const { return _signatureLength; }
    void reset();

  private:
    X509* _certificate = nullptr;
    EVP_PKEY* _privateKey = nullptr;
    EVP_MD_CTX* _context = nullptr;
    const EVP_MD* _digest = nullptr;
    uint8_t* _signature = nullptr;
    size_t _signatureLength = 0;
    std::string _certificateText;
    std::string _signatureHex;
};

// Incremental verification of one message per init. No lock: one thread at a time.
class Verifier
{
  public:
    Verifier() = default;
    Verifier(const Verifier&) = delete;
    Verifier& operator=(const Verifier&) = delete;
    virtual ~Verifier();

    bool init(const char* certificateText);
    bool update(const void* data, size_t length);
    bool verify(const uint8_t* signature, size_t length);
    void reset();

  private:
    X509* _certificate = nullptr;
    EVP_PKEY* _publicKey = nullptr;
    EVP_MD_CTX* _context = nullptr;
    const EVP_MD* _digest = nullptr;
};

// A new RSA key of kKeyPairRsaBits; the buffers receive exactly its DER forms
// (SubjectPublicKeyInfo and OpenSSL's private-key form). Null on failure,
// with both buffers empty. The caller owns the key.
EVP_PKEY* createKeyPair(SmartBuffer<unsigned char>& publicKeyDer, SmartBuffer<unsigned char>& privateKeyDer);

} // namespace Crypto
