/*
 * Encrypts and decrypts self-contained messages with AES-256-CBC or ChaCha20, using one cipher
 * context that is keyed once. The constructor loads the key, and after that each message only
 * loads a new IV into the same context. Encryption obtains the IV from makeIv, which also writes
 * the field that tells the receiver how to find it; decryption reads that field back into the
 * shared scratch. The direction is recorded last during set-up, so an object whose set-up failed
 * turns messages away. Both ends need the same cipher, key and IV table setting, because the table
 * decides how long the IV field is.
 */
#include "shared/CryptoTransformer.h"

#include <cstring>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "shared/CryptoBasics.h"
#include "shared/ILogger.h"

namespace Crypto
{

namespace
{

constexpr const char* kTag = "Crypto";

const EVP_CIPHER* cipherFor(int cipherType)
{
    switch (cipherType)
    {
    case kCipherAes256Cbc:
        return EVP_aes_256_cbc();
    case kCipherChaCha20:
        return EVP_chacha20();
    default:
        return nullptr;
    }
}

} // namespace

Transformer::Transformer(int direction, int cipherType, const uint8_t* key, size_t keyBits) : _cipherType(cipherType)
{
    size_t keyBytes = keyBits / 8;
    // A key longer than the 32-byte member is refused before the copy could overrun it.
    bool ok = key != nullptr && keyBytes <= sizeof(_key);
    if (ok)
    {
        memcpy(_key, key, keyBytes);
        _keyBits = keyBits;
    }

    _ctx = EVP_CIPHER_CTX_new();
    if (_ctx != nullptr)
        EVP_CIPHER_CTX_reset(_ctx);
    ok = ok && _ctx != nullptr && (direction == kDirectionEncrypt || direction == kDirectionDecrypt);

    // An unknown cipher type reaches OpenSSL as "no cipher" so that its error
    // is the one logged below.
    ok = ok && EVP_CipherInit_ex(_ctx, cipherFor(cipherType), nullptr, _key, nullptr,
                                 direction == kDirectionEncrypt ? 1 : 0) == 1;
    if (ok && cipherType == kCipherAes256Cbc)
        ok = EVP_CIPHER_CTX_set_padding(_ctx, 1) == 1;

    // _direction keeps its initial kDirectionNone unless each step succeeded; transform and
    // encryptSources rely on that to refuse work.
    if (ok)
        _direction = direction;
    else
        logOpenSslError(ERR_get_error());
    // Just one queued error was logged; the others are dropped so that they are not blamed on a
    // later operation.
    ERR_clear_error();
}

Transformer::~Transformer()
{
    EVP_CIPHER_CTX_free(_ctx);
    // The key copy is wiped because releasing the object's memory would not clear it.
    OPENSSL_cleanse(_key, sizeof(_key));
    OPENSSL_cleanse(_random, sizeof(_random));
}

// A null table or a zero length selects the 16-byte random IV field again. Messages written under
// one setting cannot be read under the other, since the field length differs.
void Transformer::setIvTable(const uint8_t* table, size_t length)
{
    _ivTable = table;
    _ivTableLength = length;
}

// Reads 16 bytes and wraps at the end of the table: with 1000 bytes and offset 990 it takes bytes
// 990 to 999 and then 0 to 5. The table length must not be zero; callers check usesIvTable first.
void Transformer::ivFromTable(size_t offset)
{
    for (size_t i = 0; i < kTransformerIvLength; ++i)
        _iv[i] = _ivTable[(offset + i) % _ivTableLength];
}

bool Transformer::takeRandom(uint8_t* output, size_t count)
{
    // _randomUsed starts at the batch size, so the first call fills the buffer. One batch serves
    // 32 full IVs or 256 table offsets; a remainder too short for the request is discarded.
    if (_randomUsed + count > kRandomBatchBytes)
    {
        if (randomBytes(_random, static_cast<int>(kRandomBatchBytes)) != 1)
            return false;
        _randomUsed = 0;
    }
    memcpy(output, _random + _randomUsed, count);
    // Never handed out twice.
    OPENSSL_cleanse(_random + _randomUsed, count);
    _randomUsed += count;
    return true;
}

bool Transformer::makeIv(uint8_t* output)
{
    if (!usesIvTable())
    {
        if (!takeRandom(output, kTransformerIvLength))
            return false;
        memcpy(_iv, output, kTransformerIvLength);
        return true;
    }

    uint8_t drawn[2];
    if (!takeRandom(drawn, sizeof(drawn)))
        return false;
    const uint16_t r = static_cast<uint16_t>(drawn[0] << 8 | drawn[1]);
    // With a 1000-byte table and drawn bytes 0x12 0x34, r is 4660 and the offset 660, sent as 0x02
    // 0x94. An offset taken from a 16-bit value fits the two-byte field however long the table is.
    size_t offset = r % _ivTableLength;
    ivFromTable(offset);
    output[0] = static_cast<uint8_t>(offset >> 8);
    output[1] = static_cast<uint8_t>(offset);
    return true;
}

size_t Transformer::transform(const uint8_t* input, size_t inputLength, size_t clearPrefixLength, uint8_t* output)
{
    if (_direction == kDirectionNone)
    {
        CV_LOGF(kTag, "no crypto");
        return 0;
    }
    // The prefix test also keeps the unsigned body length in encrypt from wrapping around.
    if (clearPrefixLength > inputLength || (input == nullptr && inputLength != 0) || output == nullptr)
        return 0;

    size_t produced = _direction == kDirectionEncrypt ? encrypt(input, inputLength, clearPrefixLength, output)
                                                      : decrypt(input, inputLength, clearPrefixLength, output);
    if (produced == 0)
        ERR_clear_error();
    return produced;
}

// Output is the IV field, the clear prefix, then the ciphertext. For AES with a random IV, 20
// input bytes of which 4 are clear give 16 + 4 + 32 = 52 bytes, the full 32-byte overhead, because
// a whole-block body gains another block of padding. The IV field is written before the input is
// read, so output must not overlap input.
size_t Transformer::encrypt(const uint8_t* input, size_t inputLength, size_t clearPrefixLength, uint8_t* output)
{
    const size_t l = ivFieldLength();
    if (!makeIv(output))
        return 0;
    // Null cipher and key arguments keep the ones already loaded; only the IV changes and the
    // chaining restarts.
    if (EVP_CipherInit_ex(_ctx, nullptr, nullptr, nullptr, _iv, 1) != 1)
        return 0;
    if (clearPrefixLength != 0)
        memcpy(output + l, input, clearPrefixLength);

    size_t bodyLength = inputLength - clearPrefixLength;
    if (bodyLength > static_cast<size_t>(INT32_MAX))
        return 0;
    int a = 0;
    if (bodyLength != 0 && EVP_CipherUpdate(_ctx, output + l + clearPrefixLength, &a, input + clearPrefixLength,
                                            static_cast<int>(bodyLength)) != 1)
        return 0;
    int b = 0;
    if (EVP_CipherFinal_ex(_ctx, output + l + clearPrefixLength + a, &b) != 1)
        return 0;
    return l + clearPrefixLength + a + b;
}

// Reverses encrypt's layout. A failure can come after the prefix and part of the body were
// written, so output means nothing when 0 is returned.
size_t Transformer::decrypt(const uint8_t* input, size_t inputLength, size_t clearPrefixLength, uint8_t* output)
{
    // CBC padding makes even an empty body one block long. With a 4-byte prefix and a random IV,
    // the shortest AES message is 4 + 16 + 16 = 36 bytes.
    const size_t m = _cipherType == kCipherAes256Cbc ? 16 : 0;
    const size_t l = ivFieldLength();
    if (inputLength < clearPrefixLength + m + l)
        return 0;

    if (usesIvTable())
    {
        size_t offset = (static_cast<size_t>(input[0]) << 8) | input[1];
        if (offset > _ivTableLength)
            return 0;
        ivFromTable(offset);
    }
    else
    {
        memcpy(_iv, input, kTransformerIvLength);
    }
    if (EVP_CipherInit_ex(_ctx, nullptr, nullptr, nullptr, _iv, 0) != 1)
        return 0;
    if (clearPrefixLength != 0)
        memcpy(output, input + l, clearPrefixLength);

    size_t bodyLength = inputLength - l - clearPrefixLength;
    if (bodyLength > static_cast<size_t>(INT32_MAX))
        return 0;
    int a = 0;
    if (bodyLength != 0 && EVP_CipherUpdate(_ctx, output + clearPrefixLength, &a, input + l + clearPrefixLength,
                                            static_cast<int>(bodyLength)) != 1)
        return 0;
    int b = 0;
    // CBC holds back the last block until here, where its padding is checked and removed.
    if (EVP_CipherFinal_ex(_ctx, output + clearPrefixLength + a, &b) != 1)
        return 0;
    return clearPrefixLength + a + b;
}

size_t Transformer::encryptSources(const Source* pieces, size_t count, uint8_t* output)
{
    if (_direction != kDirectionEncrypt)
    {
        CV_LOGF(kTag, "encryptSources called but this is a decryptor!");
        return 0;
    }
    if (output == nullptr || (pieces == nullptr && count != 0))
        return 0;

    const size_t l = ivFieldLength();
    bool ok = makeIv(output) && EVP_CipherInit_ex(_ctx, nullptr, nullptr, nullptr, _iv, 1) == 1;
    size_t produced = l;
    for (size_t i = 0; ok && i < count; ++i)
    {
        // Skipped before the null test, so an empty piece may have a null pointer.
        if (pieces[i].length == 0)
            continue;
        if (pieces[i].data == nullptr || pieces[i].length > static_cast<uint32_t>(INT32_MAX))
        {
            ok = false;
            break;
        }
        int n = 0;
        // The cipher carries partial blocks from piece to piece, so boundaries leave no trace: AES
        // pieces of 10 and 22 bytes write 0 and 32 bytes here, and the final call adds 16.
        ok = EVP_CipherUpdate(_ctx, output + produced, &n, pieces[i].data, static_cast<int>(pieces[i].length)) == 1;
        produced += n;
    }
    int b = 0;
    ok = ok && EVP_CipherFinal_ex(_ctx, output + produced, &b) == 1;
    if (!ok)
    {
        ERR_clear_error();
        return 0;
    }
    return produced + b;
}

// The caller owns the object and can learn of a failed set-up from direction(), which is then
// kDirectionNone.
Transformer* newTransformer(int direction, int cipherType, const uint8_t* key, size_t keyBits)
{
    return new Transformer(direction, cipherType, key, keyBits);
}

Transformer* newEncryptor(int cipherType, const uint8_t* key, size_t keyBits)
{
    return newTransformer(kDirectionEncrypt, cipherType, key, keyBits);
}

Transformer* newDecryptor(int cipherType, const uint8_t* key, size_t keyBits)
{
    return newTransformer(kDirectionDecrypt, cipherType, key, keyBits);
}

} // namespace Crypto
