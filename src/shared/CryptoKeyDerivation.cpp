/*
 * Derives 32-byte keys and long reproducible key streams from passwords, raw keys and
 * certificates, with PBKDF2 as the common step. keyFromHexPassword decodes its text and hands the
 * bytes to deriveKeyFromBytes, which generateKeyStream also calls for its cipher key. The stream
 * generator then condenses the key, a constant text and an optional certificate pair into a seed
 * and encrypts that seed over and over. Nothing is kept between calls, so equal inputs give equal
 * output; changing a constant, an iteration count or the order of the appended parts changes the
 * result.
 */
#include "shared/CryptoKeyDerivation.h"

#include <climits>
#include <cstring>
#include <memory>
#include <string>

#include <openssl/crypto.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "shared/ByteArray.h"
#include "shared/Certificates.h"
#include "shared/CryptoBasics.h"
#include "shared/ILogger.h"
#include "shared/Utils.h"

namespace Crypto
{

namespace
{

constexpr const char* kTag = "Crypto";

constexpr size_t kMaxHexPasswordLength = 513;

// The mixing text of the key stream, "25208ae1-9260-4e0a-9ab4-05bf23f2bc19",
// is kept in pieces so that the binary never holds it whole. Like the salt it
// is shared with every peer that derives the same stream.
std::string keyStreamMixingText()
{
    static const char* const kPieces[] = {"25208ae1", "9260", "4e0a", "9ab4", "05bf23f2bc19"};
    std::string text;
    for (const char* piece : kPieces)
    {
        if (!text.empty())
            text += '-';
        text += piece;
    }
    return text;
}

// Appends the key with every part selected in its type-specific DER structure;
// a key that cannot be encoded contributes nothing.
void appendPrivateKeyDer(ByteArray& material, EVP_PKEY* key)
{
    OSSL_ENCODER_CTX* ectx =
        OSSL_ENCODER_CTX_new_for_pkey(key, OSSL_KEYMGMT_SELECT_ALL, "DER", "type-specific", nullptr);
    if (ectx == nullptr)
        return;
    unsigned char* der = nullptr;
    size_t length = 0;
    // der starts out null, which makes the encoder allocate the buffer that is released below.
    if (OSSL_ENCODER_CTX_get_num_encoders(ectx) > 0 && OSSL_ENCODER_to_data(ectx, &der, &length) == 1)
    {
        material.append(der, length);
        // The encoding holds private key material, so it is wiped as it is freed.
        OPENSSL_clear_free(der, length);
    }
    OSSL_ENCODER_CTX_free(ectx);
}

// Appends the certificate first and the private key second; that order helps fix the stream. A
// pair that fails to load or a certificate that fails to encode fails the call, while an absent
// private key is passed over.
bool appendCertificateAndKey(ByteArray& material, const char* certificateText, const char* privateKeyText)
{
    X509* certificate = nullptr;
    EVP_PKEY* privateKey = nullptr;
    std::string error;
    if (!loadCertificateAndKeys(certificateText, privateKeyText, &certificate, nullptr, &privateKey, error))
        return false;

    bool ok = true;
    unsigned char* der = nullptr;
    // With der null, i2d_X509 allocates the buffer itself and returns its length.
    int length = i2d_X509(certificate, &der);
    if (length > 0)
    {
        material.append(der, static_cast<size_t>(length));
        OPENSSL_free(der);
    }
    else
    {
        ok = false;
    }
    if (ok && privateKey != nullptr)
        appendPrivateKeyDer(material, privateKey);
    freeKey(privateKey);
    freeCertificate(certificate);
    return ok;
}

} // namespace

int deriveKeyFromBytes(const uint8_t* data, int length, uint8_t* key32)
{
    if (length < 0 || key32 == nullptr || (data == nullptr && length != 0))
        return 0;
    if (PKCS5_PBKDF2_HMAC_SHA1(reinterpret_cast<const char*>(data), length,
                               reinterpret_cast<const unsigned char*>(kPbkdf2Salt), kPbkdf2SaltLength,
                               kKeyPbkdf2Iterations, kDerivedKeyLength, key32) != 1)
    {
        // The error queue belongs to the thread, so entries left here would surface in a later,
        // unrelated report.
        ERR_clear_error();
        return 0;
    }
    return kDerivedKeyLength;
}

// Tests the digits and the length limit. An even digit count is not tested here;
// keyFromHexPassword demands it.
bool isValidHexPassword(const char* text)
{
    if (text == nullptr)
        return false;
    size_t length = strlen(text);
    return Utils::isHexString(text, length) && length <= kMaxHexPasswordLength;
}

// Derives from the decoded bytes, not from the text: 0a1b becomes the two bytes 0x0a and 0x1b
// before PBKDF2 runs. *keyOut is written just on success.
bool keyFromHexPassword(const char* hexPassword, uint8_t** keyOut)
{
    size_t length = hexPassword == nullptr ? 0 : strlen(hexPassword);
    if (length == 0 || length % 2 != 0 || length / 2 > static_cast<size_t>(INT_MAX) || keyOut == nullptr)
    {
        CV_LOGE(kTag, "crypto password size invalid");
        return false;
    }

    std::unique_ptr<uint8_t[]> bytes(new uint8_t[length / 2]);
    size_t decoded = Utils::hexToBytes(hexPassword, length, bytes.get());
    // Any other count means the text was not decoded as a whole, and part of a password must not
    // produce a key.
    if (decoded != length / 2)
    {
        OPENSSL_cleanse(bytes.get(), length / 2);
        CV_LOGE(kTag, "crypto password size invalid");
        return false;
    }

    uint8_t* key = new uint8_t[kDerivedKeyLength];
    int derived = deriveKeyFromBytes(bytes.get(), static_cast<int>(decoded), key);
    // Wiped before the result is tested, so success and failure alike leave no password bytes in
    // the freed buffer.
    OPENSSL_cleanse(bytes.get(), length / 2);
    if (derived != kDerivedKeyLength)
    {
        delete[] key;
        CV_LOGE(kTag, "PBKDF2 algorithm failed");
        return false;
    }
    *keyOut = key;
    return true;
}

bool generateKeyStream(const uint8_t* key, size_t keyLength, size_t streamLength, uint8_t** streamOut,
                       const char* certificateText, const char* privateKeyText)
{
    if (streamOut == nullptr)
        return false;
    *streamOut = nullptr;
    // The upper bounds keep the array size and the later casts to int in range.
    if (streamLength == 0 || streamLength > static_cast<size_t>(INT_MAX) - kKeyStreamSlack ||
        keyLength > static_cast<size_t>(INT_MAX) || (key == nullptr && keyLength != 0))
        return false;

    std::unique_ptr<uint8_t[]> stream(new uint8_t[streamLength + kKeyStreamSlack]);
    memset(stream.get(), 0, streamLength);

    uint8_t k[kDerivedKeyLength];
    if (deriveKeyFromBytes(key, static_cast<int>(keyLength), k) != kDerivedKeyLength)
        return false;

    ByteArray material;
    if (keyLength != 0)
        material.append(key, keyLength);
    std::string mixing = keyStreamMixingText();
    material.append(mixing.data(), mixing.size());
    OPENSSL_cleanse(&mixing[0], mixing.size());

    // If either text is null or empty, the append is not called and the stream depends on the key
    // alone.
    if (certificateText != nullptr && certificateText[0] != '\0' && privateKeyText != nullptr &&
        privateKeyText[0] != '\0' && !appendCertificateAndKey(material, certificateText, privateKeyText))
    {
        OPENSSL_cleanse(k, sizeof(k));
        return false;
    }

    uint8_t seed[kKeyStreamSeedLength];
    bool ok =
        material.length() <= static_cast<size_t>(INT_MAX) &&
        PKCS5_PBKDF2_HMAC_SHA1(reinterpret_cast<const char*>(material.data()), static_cast<int>(material.length()),
                               reinterpret_cast<const unsigned char*>(kPbkdf2Salt), kPbkdf2SaltLength,
                               kKeyStreamSeedPbkdf2Iterations, kKeyStreamSeedLength, seed) == 1;

    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // k is the cipher key here, while the separately derived seed is the data being encrypted.
    ok = ok && ctx != nullptr && EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, k, nullptr) == 1;

    // Each round feeds 511 bytes; ECB keeps the odd remainder for the next
    // round, so rounds yield 496 or 512 bytes and the output may run up to
    // 512 + 16 bytes past streamLength, inside the slack.
    size_t produced = 0;
    while (ok && produced < streamLength)
    {
        int n = 0;
        // The first round takes 511 bytes, writes 31 blocks (496 bytes) and holds back 15; the
        // second has 15 + 511 = 526 bytes, writes 512 and holds back 14.
        ok = EVP_EncryptUpdate(ctx, stream.get() + produced, &n, seed, kKeyStreamSeedLength - 1) == 1 && n > 0;
        if (ok)
        {
            // The ciphertext is the next round's input. After a 496-byte round the last 16 seed
            // bytes keep their former values, and the stream depends on that.
            memcpy(seed, stream.get() + produced, static_cast<size_t>(n));
            produced += static_cast<size_t>(n);
        }
    }
    int last = 0;
    // Writes one padded block after the produced bytes, so the slack is needed even when the
    // rounds end exactly at streamLength.
    ok = ok && EVP_EncryptFinal_ex(ctx, stream.get() + produced, &last) == 1;

    EVP_CIPHER_CTX_free(ctx);
    OPENSSL_cleanse(seed, sizeof(seed));
    OPENSSL_cleanse(k, sizeof(k));
    if (!ok || produced == 0)
    {
        ERR_clear_error();
        return false;
    }
    *streamOut = stream.release();
    return true;
}

} // namespace Crypto
