#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "shared/CryptoTransformer.h"

// The crypto of the UDP media path for one server run: the streaming
// password told to every capable client, the key derived from it, the IV
// table of the indexed-IV types, and one transformer per direction.
//
// Set up and released on the starting thread while no datagram moves. Then
// the encryptor belongs to "cvMainQ" and the decryptor to the socket's i/o
// thread; each i/o loop that sends media has an encryptor of its own
// (newEncryptor). No two threads share a transformer's scratch state.
class MediaCrypto
{
  public:
    static constexpr size_t kKeyBytes = 32;
    // Random bytes behind the password: kMinPasswordBytes + (random & 127).
    static constexpr size_t kMinPasswordBytes = 128;
    // Length of the IV table: kMinIvTableBytes + (random & 32767).
    static constexpr size_t kMinIvTableBytes = 8192;

    MediaCrypto() = default;
    // Wipes what release wipes: a start that fails never releases.
    ~MediaCrypto();
    MediaCrypto(const MediaCrypto&) = delete;
    MediaCrypto& operator=(const MediaCrypto&) = delete;

    // A fresh password, its key, the table when the type needs one, and both
    // transformers, checked by one round trip. False, with its line, when any
    // step fails: the caller must then not stream at all.
    bool setUp(int cryptoType);
    // The same from a given key and table (bytesInIvField bytes, read only
    // for the indexed-IV types; the transformers use its first half).
    bool setUpWithKey(int cryptoType, const uint8_t* key, const uint8_t* table, uint16_t bytesInIvField);
    void release();

    bool isReady() const { return _encryptor != nullptr; }
    const std::string& password() const { return _password; }
    uint16_t bytesInIvField() const { return _bytesInIvField; }

    // Another encryptor of the same key and IV table, for a thread of its
    // own; null when not set up. The table is this object's: release only
    // after every such encryptor is gone.
    std::unique_ptr<Crypto::Transformer> newEncryptor() const;

    // "cvMainQ": one datagram (IV field, then the ciphertext of the pieces)
    // into out, which holds the pieces' length + kSendOverhead bytes. 0 on failure.
    size_t encrypt(const Crypto::Transformer::Source* pieces, size_t count, uint8_t* out);
    // The socket's i/o thread: the inner message of datagram into out, which
    // holds length + Crypto::kTransformerOutputOverhead bytes. 0 on failure.
    size_t decrypt(const uint8_t* datagram, size_t length, uint8_t* out);

  private:
    bool makeTransformers(int cryptoType, const uint8_t* key);

    std::string _password;
    int _cipher = 0;
    uint8_t _key[kKeyBytes] = {};
    uint16_t _bytesInIvField = 0;
    std::unique_ptr<uint8_t[]> _ivTable;
    std::unique_ptr<Crypto::Transformer> _encryptor;
    std::unique_ptr<Crypto::Transformer> _decryptor;
};
