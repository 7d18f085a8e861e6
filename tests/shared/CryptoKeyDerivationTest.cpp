/*
 * Checks how a hex password becomes a 32-byte key and how a key becomes a key stream of any
 * length. The expected values are rebuilt here from plain OpenSSL calls and the documented
 * constants, so a change to a salt, an iteration count or the chaining makes the comparison fail.
 * keyOf and streamOf wrap the functions under test, copy the returned array into a vector and free
 * it, and report a refusal as an empty vector.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "shared/CryptoKeyDerivation.h"
#include "shared/RecordingLogger.h"
#include "shared/TestCertsHelpers.h"

namespace
{

using Bytes = std::vector<uint8_t>;

// The documented constants, spelled out independently of the code.
const char kDocumentedSalt[] = "71e7da02-00c2-4448-96f9-b591c6cda1cf";
const char kDocumentedMixingText[] = "25208ae1-9260-4e0a-9ab4-05bf23f2bc19";

Bytes pbkdf2(const Bytes& input, int iterations, size_t length)
{
    Bytes out(length);
    // strlen leaves the terminating zero out of the salt; including it would change every derived
    // byte.
    EXPECT_EQ(1, PKCS5_PBKDF2_HMAC_SHA1(reinterpret_cast<const char*>(input.data()), int(input.size()),
                                        reinterpret_cast<const unsigned char*>(kDocumentedSalt),
                                        int(strlen(kDocumentedSalt)), iterations, int(length), out.data()));
    return out;
}

Bytes keyOf(const char* hex)
{
    uint8_t* key = nullptr;
    if (!Crypto::keyFromHexPassword(hex, &key))
        return Bytes();
    // The array has 32 bytes and belongs to the caller, who must release it with delete[].
    Bytes result(key, key + 32);
    delete[] key;
    return result;
}

Bytes streamOf(const Bytes& key, size_t length, const char* certificate, const char* privateKey)
{
    uint8_t* stream = nullptr;
    if (!Crypto::generateKeyStream(key.data(), key.size(), length, &stream, certificate, privateKey))
    {
        EXPECT_EQ(nullptr, stream);
        return Bytes();
    }
    Bytes result(stream, stream + length);
    delete[] stream;
    return result;
}

// The key stream as the documentation describes it, for a key without certificate.
Bytes documentedStream(const Bytes& key, size_t length)
{
    // Two independent derivations: the cipher key comes from the key alone with 15000 iterations,
    // the 512-byte seed from key plus mixing text with 10000.
    Bytes k = pbkdf2(key, 15000, 32);
    Bytes material = key;
    material.insert(material.end(), kDocumentedMixingText, kDocumentedMixingText + strlen(kDocumentedMixingText));
    Bytes seed = pbkdf2(material, 10000, 512);
    // A round begins only while produced is below length and writes at most 512 bytes, so the
    // spare 1024 take up the overshoot. The final resize cuts it off.
    Bytes out(length + 1024);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_256_ecb(), nullptr, k.data(), nullptr);
    size_t produced = 0;
    while (produced < length)
    {
        int n = 0;
        // 511 bytes are not a whole number of AES blocks, so the context carries a remainder over.
        // The first round yields 496 bytes and keeps 15; the second has 15 + 511 = 526 and yields
        // 512. The output then overwrites the start of the seed, and after the first round the
        // bytes from 496 on are still the old ones.
        EVP_EncryptUpdate(ctx, out.data() + produced, &n, seed.data(), 511);
        memcpy(seed.data(), out.data() + produced, size_t(n));
        produced += size_t(n);
    }
    EVP_CIPHER_CTX_free(ctx);
    out.resize(length);
    return out;
}

} // namespace

TEST(KeyFromHexPassword, RefusesTextsThatAreNotWholeHexBytes)
{
    struct Refusal
    {
        const char* text;
        const char* why;
    };
    const Refusal cases[] = {
        {nullptr, "null"},
        {"", "empty"},
        {"abc", "odd length"},
        {"0g", "not hex"},
        {"aa:bb", "separator"},
        {"a bc", "space"},
        {"00112233445566778899aabbccddeeffz0", "late non-hex pair"},
    };
    for (const Refusal& c : cases)
    {
        RecordingLogger log;
        // Serves only as a recognisable non-null value and is never dereferenced. A refused
        // password leaves the pointer alone, whereas generateKeyStream sets it to null on failure.
        uint8_t* key = reinterpret_cast<uint8_t*>(&log); // must stay untouched
        EXPECT_FALSE(Crypto::keyFromHexPassword(c.text, &key)) << c.why;
        EXPECT_EQ(reinterpret_cast<uint8_t*>(&log), key) << c.why;
        EXPECT_EQ(1, log.count('E', "crypto password size invalid")) << c.why;
    }
}

TEST(KeyFromHexPassword, IsPbkdf2OfTheDecodedBytesWithTheDocumentedSalt)
{
    EXPECT_EQ(pbkdf2({0x00, 0xab, 0xcd, 0xef}, 15000, 32), keyOf("00abcdef"));
    const Bytes documentedVector = {0xec, 0x98, 0x5e, 0x85, 0xa0, 0x2b, 0x1c, 0x84, 0x56, 0x53, 0x0c,
                                    0x14, 0xfc, 0x50, 0x77, 0xe4, 0x76, 0xe4, 0x1b, 0xc8, 0xe8, 0x55,
                                    0x3a, 0x2c, 0x07, 0xd0, 0x02, 0xcf, 0xea, 0x78, 0x24, 0x64};
    // A fixed result catches a mistake shared by the helper and the code under test, which the
    // comparison above would miss.
    EXPECT_EQ(documentedVector, keyOf("00abcdef"));
    EXPECT_EQ(keyOf("00abcdef"), keyOf("00ABCDEF")) << "case does not matter";
    EXPECT_NE(keyOf("00abcdef"), keyOf("00abcdee"));
}

TEST(HexPassword, ValidityIsHexFormAndBoundedLength)
{
    EXPECT_FALSE(Crypto::isValidHexPassword(nullptr));
    EXPECT_FALSE(Crypto::isValidHexPassword(""));
    EXPECT_TRUE(Crypto::isValidHexPassword("a1B2"));
    EXPECT_TRUE(Crypto::isValidHexPassword(std::string(512, 'f').c_str()));
    // 514 and not 513, because an odd length would be refused for its form and say nothing about
    // the limit.
    EXPECT_FALSE(Crypto::isValidHexPassword(std::string(514, 'f').c_str()));
    EXPECT_FALSE(Crypto::isValidHexPassword("a1B"));
}

TEST(KeyStream, IsDeterministicAndFollowsTheDocumentedConstruction)
{
    const Bytes key = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                       17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
    // One round, a round and a byte, and the relay's largest table.
    for (size_t length : {size_t(1), size_t(497), size_t(40959)})
    {
        Bytes first = streamOf(key, length, nullptr, nullptr);
        ASSERT_EQ(length, first.size());
        EXPECT_EQ(documentedStream(key, length), first) << length;
    }
    EXPECT_EQ(streamOf(key, 497, nullptr, nullptr), streamOf(key, 497, nullptr, nullptr));
    Bytes otherKey = key;
    otherKey[0] ^= 0x80;
    EXPECT_NE(streamOf(key, 64, nullptr, nullptr), streamOf(otherKey, 64, nullptr, nullptr));

    uint8_t* stream = reinterpret_cast<uint8_t*>(1);
    EXPECT_FALSE(Crypto::generateKeyStream(key.data(), key.size(), 0, &stream, nullptr, nullptr));
    EXPECT_EQ(nullptr, stream);
}

TEST(KeyStream, CertificateAndKeyCountOnlyTogether)
{
    const Bytes key(32, 0x5a);
    TestCerts::Identity identity = TestCerts::makeSelfSigned("stream");
    const char* cert = identity.certificatePem.c_str();
    const char* pkey = identity.keyPem.c_str();

    // A certificate without a key, or a key without a certificate, must give the same stream as
    // neither, and an empty key text counts as missing.
    Bytes plain = streamOf(key, 1000, nullptr, nullptr);
    EXPECT_EQ(plain, streamOf(key, 1000, cert, nullptr));
    EXPECT_EQ(plain, streamOf(key, 1000, cert, ""));
    EXPECT_EQ(plain, streamOf(key, 1000, nullptr, pkey));

    Bytes withIdentity = streamOf(key, 1000, cert, pkey);
    ASSERT_EQ(1000u, withIdentity.size());
    EXPECT_NE(plain, withIdentity);
    EXPECT_EQ(withIdentity, streamOf(key, 1000, cert, pkey));

    // With both given, a certificate that cannot be parsed is an error; the function must not fall
    // back to the plain stream.
    EXPECT_TRUE(streamOf(key, 1000, "not a certificate", pkey).empty());
}
