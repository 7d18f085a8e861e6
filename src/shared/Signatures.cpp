/*
 * Signs and verifies data with SHA-256 through OpenSSL's EVP interface, and makes RSA key pairs.
 * The free functions handle one message that is wholly in memory: the text variants load
 * certificate and key, hand them to the work on OpenSSL objects, and free them again. Signer and
 * Verifier take a message in pieces instead: init, then update for each piece, then finalize or
 * verify. Both keep their OpenSSL objects as members between these calls, and a null context marks
 * an object that is not ready.
 */
#include "shared/Signatures.h"

#include <openssl/rsa.h>

#include "shared/Certificates.h"
#include "shared/ILogger.h"
#include "shared/Utils.h"

namespace Crypto
{

namespace
{

constexpr const char* kTag = "Crypto";
constexpr const char* kDigestName = "SHA256";

} // namespace

bool signUsingCertificate(const void* data, size_t length, X509* certificate, EVP_PKEY* privateKey,
                          uint8_t** signatureOut, size_t* signatureLengthOut, std::string& error)
{
    // Cleared before anything is checked, so that a failure leaves the caller with null and 0
    // instead of old values.
    if (signatureOut != nullptr)
        *signatureOut = nullptr;
    if (signatureLengthOut != nullptr)
        *signatureLengthOut = 0;
    if (certificate == nullptr || privateKey == nullptr)
    {
        error = "signUsingCertificate(): cert or privateKey is nullptr";
        return false;
    }

    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (context == nullptr)
    {
        error = "EVP_MD_CTX_new() failed";
        return false;
    }
    bool ok = false;
    // The body runs once; break leads from a failed step to the one place that frees the context.
    do
    {
        const EVP_MD* digest = EVP_get_digestbyname(kDigestName);
        if (digest == nullptr)
        {
            error = "EVP_get_digestbyname() failed";
            break;
        }
        if (EVP_DigestInit_ex(context, digest, nullptr) != 1)
        {
            error = "EVP_DigestInit_ex() failed";
            break;
        }
        if (EVP_DigestSignInit(context, nullptr, digest, nullptr, privateKey) != 1)
        {
            error = "EVP_DigestSignInit() failed";
            break;
        }
        if (EVP_DigestSignUpdate(context, data, length) != 1)
        {
            error = "EVP_DigestSignUpdate() failed";
            break;
        }
        size_t signatureLength = 0;
        // With a null buffer the call only reports how many bytes to allocate. For some key types,
        // such as EC keys, this is an upper limit; the second call then sets signatureLength to
        // the bytes really written.
        if (EVP_DigestSignFinal(context, nullptr, &signatureLength) != 1)
        {
            error = "EVP_DigestSignFinal()[1] failed";
            break;
        }
        if (signatureLength == 0)
        {
            error = "EVP_DigestSignFinal()[2] failed";
            break;
        }
        uint8_t* signature = new uint8_t[signatureLength];
        if (EVP_DigestSignFinal(context, signature, &signatureLength) != 1)
        {
            delete[] signature;
            error = "EVP_DigestSignFinal()[3] failed";
            break;
        }
        // Without signatureOut nobody would take over the array, so it is freed here; the length
        // is still reported.
        if (signatureOut != nullptr)
            *signatureOut = signature;
        else
            delete[] signature;
        if (signatureLengthOut != nullptr)
            *signatureLengthOut = signatureLength;
        ok = true;
    } while (false);
    EVP_MD_CTX_free(context);
    return ok;
}

bool signUsingCertificateText(const void* data, size_t length, const char* certificateText, const char* privateKeyText,
                              uint8_t** signatureOut, size_t* signatureLengthOut, std::string& error)
{
    if (signatureOut != nullptr)
        *signatureOut = nullptr;
    if (signatureLengthOut != nullptr)
        *signatureLengthOut = 0;
    X509* certificate = nullptr;
    EVP_PKEY* privateKey = nullptr;
    // Signing needs no public key, so null is passed in its place.
    if (!loadCertificateAndKeys(certificateText, privateKeyText, &certificate, nullptr, &privateKey, error))
        return false;
    const bool ok =
        signUsingCertificate(data, length, certificate, privateKey, signatureOut, signatureLengthOut, error);
    // The loaded objects belong to this function and go whether or not signing worked; the
    // signature does not depend on them.
    EVP_PKEY_free(privateKey);
    X509_free(certificate);
    return ok;
}

bool verifyUsingPublicKey(const void* data, size_t length, EVP_PKEY* publicKey, const uint8_t* signature,
                          size_t signatureLength, std::string& error)
{
    // A null key or signature is answered like a mismatch, with error left unchanged.
    if (publicKey == nullptr || signature == nullptr)
        return false;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (context == nullptr)
    {
        error = "EVP_MD_CTX_new() failed";
        return false;
    }
    bool ok = false;
    do
    {
        const EVP_MD* digest = EVP_get_digestbyname(kDigestName);
        if (digest == nullptr)
        {
            error = "EVP_get_digestbyname() failed";
            break;
        }
        if (EVP_DigestVerifyInit(context, nullptr, digest, nullptr, publicKey) != 1)
        {
            error = "EVP_DigestVerifyInit() failed";
            break;
        }
        if (EVP_DigestVerifyUpdate(context, data, length) != 1)
        {
            error = "EVP_DigestVerifyUpdate() failed";
            break;
        }
        // OpenSSL answers 1 for a match, 0 for a mismatch and may answer a negative value for
        // other failures; comparing with 1 keeps a negative answer from counting as true.
        ok = EVP_DigestVerifyFinal(context, signature, signatureLength) == 1;
    } while (false);
    EVP_MD_CTX_free(context);
    return ok;
}

bool verifyUsingCertificateText(const void* data, size_t length, const char* certificateText, const uint8_t* signature,
                                size_t signatureLength, std::string& error)
{
    X509* certificate = nullptr;
    EVP_PKEY* publicKey = nullptr;
    if (!loadCertificateAndKeys(certificateText, nullptr, &certificate, &publicKey, nullptr, error))
        return false;
    const bool ok = verifyUsingPublicKey(data, length, publicKey, signature, signatureLength, error);
    EVP_PKEY_free(publicKey);
    X509_free(certificate);
    return ok;
}

Signer::~Signer()
{
    reset();
}

// Returns the object to its state before init. The pointers are nulled after freeing, and the
// OpenSSL free functions and delete[] accept null, so repeated calls do no harm. A pointer
// obtained from getSignature is invalid afterwards.
void Signer::reset()
{
    EVP_MD_CTX_free(_context);
    _context = nullptr;
    EVP_PKEY_free(_privateKey);
    _privateKey = nullptr;
    X509_free(_certificate);
    _certificate = nullptr;
    _digest = nullptr;
    delete[] _signature;
    _signature = nullptr;
    _signatureLength = 0;
    _certificateText.clear();
    _signatureHex.clear();
}

// Drops any earlier message and signature, then prepares a context for a new one. The certificate
// and key stay owned by this object until reset.
bool Signer::init(const char* certificateText, const char* privateKeyText)
{
    reset();
    std::string error;
    if (!loadCertificateAndKeys(certificateText, privateKeyText, &_certificate, nullptr, &_privateKey, error))
        return false;
    // A load can succeed without yielding a private key; there is nothing to sign with then, so
    // init fails.
    if (_privateKey == nullptr)
    {
        reset();
        return false;
    }
    // The member starts as the caller's text and is resolved in place, so getCertificateText gives
    // the resolved form and not the reference.
    _certificateText = certificateText;
    resolveCertificateReference(_certificateText);
    _context = EVP_MD_CTX_new();
    _digest = EVP_get_digestbyname(kDigestName);
    if (_context == nullptr || _digest == nullptr || EVP_DigestInit_ex(_context, _digest, nullptr) != 1 ||
        EVP_DigestSignInit(_context, nullptr, _digest, nullptr, _privateKey) != 1)
    {
        reset();
        return false;
    }
    return true;
}

bool Signer::update(const void* data, size_t length)
{
    return _context != nullptr && EVP_DigestSignUpdate(_context, data, length) == 1;
}

// Asks for the size, signs into a new array and only then replaces the previous signature. A
// failure therefore leaves the stored signature, its length and its hex text as they were.
bool Signer::finalize()
{
    if (_context == nullptr)
        return false;
    size_t length = 0;
    if (EVP_DigestSignFinal(_context, nullptr, &length) != 1 || length == 0)
        return false;
    uint8_t* signature = new uint8_t[length];
    if (EVP_DigestSignFinal(_context, signature, &length) != 1)
    {
        delete[] signature;
        return false;
    }
    // Pointers handed out earlier by getSignature end here.
    delete[] _signature;
    _signature = signature;
    _signatureLength = length;
    _signatureHex = Utils::bytesToHex(_signature, _signatureLength);
    return true;
}

Verifier::~Verifier()
{
    reset();
}

void Verifier::reset()
{
    EVP_MD_CTX_free(_context);
    _context = nullptr;
    EVP_PKEY_free(_publicKey);
    _publicKey = nullptr;
    X509_free(_certificate);
    _certificate = nullptr;
    _digest = nullptr;
}

// Loads the certificate and takes the public key from it; no private key is asked for. A failure
// while the context is set up resets the object, so update and verify then answer false.
bool Verifier::init(const char* certificateText)
{
    reset();
    std::string error;
    if (!loadCertificateAndKeys(certificateText, nullptr, &_certificate, &_publicKey, nullptr, error))
        return false;
    _context = EVP_MD_CTX_new();
    _digest = EVP_get_digestbyname(kDigestName);
    if (_context == nullptr || _digest == nullptr ||
        EVP_DigestVerifyInit(_context, nullptr, _digest, nullptr, _publicKey) != 1)
    {
        reset();
        return false;
    }
    return true;
}

bool Verifier::update(const void* data, size_t length)
{
    return _context != nullptr && EVP_DigestVerifyUpdate(_context, data, length) == 1;
}

// False stands for a mismatch, for a null signature and for an object without a successful init;
// the caller cannot tell them apart.
bool Verifier::verify(const uint8_t* signature, size_t length)
{
    return _context != nullptr && signature != nullptr && EVP_DigestVerifyFinal(_context, signature, length) == 1;
}

namespace
{

// DER-encodes with an i2d function into buffer; false when encoding fails.
template <typename Encode> bool storeDer(EVP_PKEY* key, Encode encode, SmartBuffer<unsigned char>& buffer)
{
    // A null output pointer makes the i2d function allocate the array itself, which is why it must
    // go back through OPENSSL_free.
    unsigned char* der = nullptr;
    const int length = encode(key, &der);
    if (length <= 0 || der == nullptr)
        return false;
    buffer.append(der, size_t(length));
    OPENSSL_free(der);
    return true;
}

} // namespace

// Generates the key, then stores both DER forms; the key is returned only when both were stored.
EVP_PKEY* createKeyPair(SmartBuffer<unsigned char>& publicKeyDer, SmartBuffer<unsigned char>& privateKeyDer)
{
    // The reset also clears a fixed-storage flag, with which append would store nothing, and
    // brings the capacity to 0. The first append then allocates one element more than needed: 294
    // bytes of DER give an array of 295 with size 294.
    publicKeyDer.reset();
    privateKeyDer.reset();

    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
    bool ok = false;
    do
    {
        if (context == nullptr)
        {
            CV_LOGE(kTag, "createKeyPair: EVP_PKEY_CTX_new_id failed");
            break;
        }
        if (EVP_PKEY_keygen_init(context) <= 0)
        {
            CV_LOGE(kTag, "createKeyPair: EVP_PKEY_keygen_init failed");
            break;
        }
        if (EVP_PKEY_CTX_set_rsa_keygen_bits(context, kKeyPairRsaBits) <= 0)
        {
            CV_LOGE(kTag, "createKeyPair: EVP_PKEY_CTX_set_rsa_keygen_bits failed");
            break;
        }
        if (EVP_PKEY_keygen(context, &key) <= 0)
        {
            CV_LOGE(kTag, "createKeyPair: EVP_PKEY_keygen failed");
            break;
        }
        if (!storeDer(
                key, [](EVP_PKEY* k, unsigned char** out) { return i2d_PUBKEY(k, out); }, publicKeyDer))
        {
            CV_LOGE(kTag, "createKeyPair: i2d_PublicKey failed");
            break;
        }
        if (!storeDer(
                key, [](EVP_PKEY* k, unsigned char** out) { return i2d_PrivateKey(k, out); }, privateKeyDer))
        {
            CV_LOGE(kTag, "createKeyPair: i2d_PrivateKey failed");
            break;
        }
        ok = true;
    } while (false);

    EVP_PKEY_CTX_free(context);
    if (!ok)
    {
        // The key is still null when generation itself failed, which EVP_PKEY_free accepts. The
        // public form may already be stored when the private one fails, so both buffers are
        // emptied.
        EVP_PKEY_free(key);
        publicKeyDer.reset();
        privateKeyDer.reset();
        return nullptr;
    }
    return key;
}

} // namespace Crypto
