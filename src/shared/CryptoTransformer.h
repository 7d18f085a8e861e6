#pragma once

#include <cstddef>
#include <cstdint>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace Crypto
{

constexpr int kDirectionNone = 0;
constexpr int kDirectionEncrypt = 1;
constexpr int kDirectionDecrypt = 2;

constexpr int kCipherAes256Cbc = 1; // PKCS#7 padding
constexpr int kCipherChaCha20 = 2;  // 16-byte IV: 32-bit little-endian counter, 96-bit nonce

constexpr size_t kTransformerIvLength = 16;
constexpr size_t kTransformerTableOffsetLength = 2;

// Room a caller must give transform() beyond the input length.
constexpr size_t kTransformerOutputOverhead = 32;

// One symmetric cipher in one direction. Every message carries its own IV
// field (16 random bytes, or a 2-byte big-endian offset into a shared IV
// table) followed by an optional clear prefix and the ciphertext, so messages
// decrypt independently, in any order.
// No lock: one thread at a time; the IV scratch changes with every message.
class Transformer
{
  public:
    struct Source
    {
        const uint8_t* data;
        uint32_t length;
    };

    Transformer(int direction, int cipherType, const uint8_t* key, size_t keyBits);
    Transformer(const Transformer&) = delete;
    Transformer& operator=(const Transformer&) = delete;
    virtual ~Transformer();

    // The table is borrowed and must outlive the transformer; an encryptor and
    // its decryptor may share one.
    void setIvTable(const uint8_t* table, size_t length);

    // Returns the output length, 0 on failure. The output must hold
    // inputLength + kTransformerOutputOverhead bytes.
    size_t transform(const uint8_t* input, size_t inputLength, size_t clearPrefixLength, uint8_t* output);

    // Encrypts the concatenation of the pieces as one message without a clear prefix.
    size_t encryptSources(const Source* pieces, size_t count, uint8_t* output);

    // Writes the IV field of one message and loads the IV into the scratch.
    // False when no random bytes could be drawn.
    bool makeIv(uint8_t* output);

    int direction() const { return _direction; }
    int cipherType() const { return _cipherType; }
    bool usesIvTable() const { return _ivTable != nullptr && _ivTableLength != 0; }
    size_t ivFieldLength() const { return usesIvTable() ? kTransformerTableOffsetLength : kTransformerIvLength; }

  private:
    // Random IV bytes are drawn in batches: one call into the library per
    // kRandomBatchBytes rather than one per message (each call checks the
    // process id with a system call). IVs are sent in clear, so buffering
    // them reveals nothing.
    static constexpr size_t kRandomBatchBytes = 512;
    bool takeRandom(uint8_t* output, size_t count);

    void ivFromTable(size_t offset);
    size_t encrypt(const uint8_t* input, size_t inputLength, size_t clearPrefixLength, uint8_t* output);
    size_t decrypt(const uint8_t* input, size_t inputLength, size_t clearPrefixLength, uint8_t* output);

    int _direction = kDirectionNone;
    int _cipherType;
    uint8_t _key[32] = {};
    uint64_t _keyBits = 0;
    EVP_CIPHER_CTX* _ctx = nullptr;
    const uint8_t* _ivTable = nullptr;
    size_t _ivTableLength = 0;
    uint8_t _iv[kTransformerIvLength] = {};
    uint8_t _random[kRandomBatchBytes] = {};
    size_t _randomUsed = kRandomBatchBytes;
};

// Never null: a transformer whose set-up failed refuses every message.
Transformer* newTransformer(int direction, int cipherType, const uint8_t* key, size_t keyBits);
Transformer* newEncryptor(int cipherType, const uint8_t* key, size_t keyBits);
Transformer* newDecryptor(int cipherType, const uint8_t* key, size_t keyBits);

} // namespace Crypto
