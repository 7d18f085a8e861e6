/*
 * Builds the media path's key material in one chain: setUp turns random bytes into a hex password,
 * derives the key and, for indexed-IV types, a table from it, then passes both to setUpWithKey.
 * That copies the table and has makeTransformers build and probe the encryptor and decryptor. The
 * transformers become members only after the probe succeeds, so isReady stays false after a
 * failure. Each set-up begins with release, which wipes the earlier key, table and password.
 */
#include "server/media/MediaCrypto.h"

#include <cstring>

#include <openssl/crypto.h>

#include "server/media/MediaDatagram.h"
#include "shared/CryptoBasics.h"
#include "shared/CryptoKeyDerivation.h"
#include "shared/ILogger.h"

namespace
{

constexpr const char* kTag = "Corvane";

std::string upperHex(const uint8_t* bytes, size_t count)
{
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text(count * 2, '0');
    for (size_t i = 0; i < count; ++i)
    {
        text[2 * i] = kDigits[bytes[i] >> 4];
        text[2 * i + 1] = kDigits[bytes[i] & 15];
    }
    return text;
}

} // namespace

MediaCrypto::~MediaCrypto()
{
    release();
}

bool MediaCrypto::setUp(int cryptoType)
{
    release();
    // The mask gives 0 to 127, so the length is 128 to 255 bytes and fits the 256-byte buffer; the
    // hex password is twice as long, 256 to 510 digits.
    const size_t passwordBytes = kMinPasswordBytes + (Crypto::randomUint16() & 127);
    uint8_t random[kMinPasswordBytes + 128];
    if (Crypto::randomBytes(random, static_cast<int>(passwordBytes)) != 1)
    {
        CV_LOGW(kTag, "no encryption for UDP streaming");
        return false;
    }
    const std::string password = upperHex(random, passwordBytes);
    OPENSSL_cleanse(random, sizeof(random));

    uint8_t* key = nullptr;
    if (!Crypto::keyFromHexPassword(password.c_str(), &key) || key == nullptr)
    {
        CV_LOGW(kTag, "no encryption for UDP streaming");
        return false;
    }
    std::unique_ptr<uint8_t[]> ownedKey(key);

    uint16_t bytesInIvField = 0;
    std::unique_ptr<uint8_t[]> table;
    if (MediaDatagram::usesIvTable(cryptoType))
    {
        // At most 8192 + 32767 = 40959, which still fits the 16-bit length.
        bytesInIvField = static_cast<uint16_t>(kMinIvTableBytes + (Crypto::randomUint16() & 32767));
        uint8_t* stream = nullptr;
        if (!Crypto::generateKeyStream(key, kKeyBytes, bytesInIvField, &stream, nullptr, nullptr) || stream == nullptr)
        {
            // ownedKey frees the key but does not wipe it, so each way out from here on cleanses
            // it first.
            OPENSSL_cleanse(key, kKeyBytes);
            CV_LOGW(kTag, "no IV table for UDP streaming");
            return false;
        }
        table.reset(stream);
    }
    const bool ok = setUpWithKey(cryptoType, key, table.get(), bytesInIvField);
    OPENSSL_cleanse(key, kKeyBytes);
    // Stored only now because setUpWithKey calls release, which would clear it.
    if (ok)
        _password = password;
    return ok;
}

bool MediaCrypto::setUpWithKey(int cryptoType, const uint8_t* key, const uint8_t* table, uint16_t bytesInIvField)
{
    // This wipes the members first, so key and table must not point into this object's own
    // buffers.
    release();
    if (MediaDatagram::usesIvTable(cryptoType))
    {
        if (table == nullptr || bytesInIvField < 2)
            return false;
        _bytesInIvField = bytesInIvField;
        _ivTable.reset(new uint8_t[bytesInIvField]);
        std::memcpy(_ivTable.get(), table, bytesInIvField);
    }
    if (!makeTransformers(cryptoType, key))
    {
        release();
        return false;
    }
    return true;
}

bool MediaCrypto::makeTransformers(int cryptoType, const uint8_t* key)
{
    const int cipher = MediaDatagram::cipherForCryptoType(cryptoType);
    if (cipher == 0 || key == nullptr)
        return false;
    std::unique_ptr<Crypto::Transformer> encryptor(Crypto::newEncryptor(cipher, key, kKeyBytes * 8));
    std::unique_ptr<Crypto::Transformer> decryptor(Crypto::newDecryptor(cipher, key, kKeyBytes * 8));
    if (_ivTable != nullptr)
    {
        encryptor->setIvTable(_ivTable.get(), _bytesInIvField / 2);
        decryptor->setIvTable(_ivTable.get(), _bytesInIvField / 2);
    }

    // A cipher the library refuses (ChaCha20 under FIPS, for one) leaves a
    // transformer that refuses every message: one round trip proves both.
    const uint8_t probe[MediaDatagram::kInnerHeaderSize] = {MediaDatagram::kVersion};
    // 15 header bytes plus 47 of overhead make 62, room for the IV field and a full padding block.
    uint8_t sealed[sizeof(probe) + MediaDatagram::kSendOverhead];
    uint8_t opened[sizeof(sealed) + Crypto::kTransformerOutputOverhead];
    const Crypto::Transformer::Source piece = {probe, sizeof(probe)};
    const size_t sealedLength = encryptor->encryptSources(&piece, 1, sealed);
    // A length of 0 means that sealing failed, so there is nothing to open.
    const size_t openedLength = sealedLength == 0 ? 0 : decryptor->transform(sealed, sealedLength, 0, opened);
    if (openedLength != sizeof(probe) || std::memcmp(opened, probe, sizeof(probe)) != 0)
    {
        CV_LOGW(kTag, "UDP streaming crypto type %d cannot encrypt on this system", cryptoType);
        return false;
    }
    _encryptor = std::move(encryptor);
    _decryptor = std::move(decryptor);
    _cipher = cipher;
    std::memcpy(_key, key, kKeyBytes);
    return true;
}

std::unique_ptr<Crypto::Transformer> MediaCrypto::newEncryptor() const
{
    if (_encryptor == nullptr)
        return nullptr;
    // Uses the stored cipher and key, so the result matches what the decryptor's key opens, while
    // its scratch state is its own.
    std::unique_ptr<Crypto::Transformer> encryptor(Crypto::newEncryptor(_cipher, _key, kKeyBytes * 8));
    if (encryptor != nullptr && _ivTable != nullptr)
        encryptor->setIvTable(_ivTable.get(), _bytesInIvField / 2);
    return encryptor;
}

void MediaCrypto::release()
{
    // The transformers go before the table, which they were given by pointer.
    _encryptor.reset();
    _decryptor.reset();
    OPENSSL_cleanse(_key, kKeyBytes);
    _cipher = 0;
    // The length is still needed for the wipe, so it is zeroed only afterwards.
    if (_ivTable != nullptr)
        OPENSSL_cleanse(_ivTable.get(), _bytesInIvField);
    _ivTable.reset();
    _bytesInIvField = 0;
    // Wiped before clear, which only sets the length to 0 and may leave the characters in memory.
    OPENSSL_cleanse(&_password[0], _password.size());
    _password.clear();
}

size_t MediaCrypto::encrypt(const Crypto::Transformer::Source* pieces, size_t count, uint8_t* out)
{
    return _encryptor == nullptr ? 0 : _encryptor->encryptSources(pieces, count, out);
}

size_t MediaCrypto::decrypt(const uint8_t* datagram, size_t length, uint8_t* out)
{
    return _decryptor == nullptr ? 0 : _decryptor->transform(datagram, length, 0, out);
}
