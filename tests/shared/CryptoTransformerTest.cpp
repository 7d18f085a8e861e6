/*
 * Exercises the encrypting and decrypting Transformer for AES-256-CBC and ChaCha20 against a
 * reference made of direct OpenSSL calls. A frame consists of a header, an optional prefix in
 * clear text and the ciphertext. The header is the 16-byte IV itself or, when both sides share an
 * IV table, a 2-byte offset into that table. Tests build frames with the encryptor or by hand,
 * pass them through run and compare the result with the input. A refused message yields length 0,
 * which run turns into an empty vector.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "shared/CryptoTransformer.h"
#include "shared/RecordingLogger.h"

namespace
{

using Bytes = std::vector<uint8_t>;

const uint8_t kKey[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                          17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

// Byte i is seed + 7 * i modulo 256, so seed 5 gives 5, 12, 19. Values repeat only after 256
// bytes, which makes a wrong offset into one of the short tables visible.
Bytes pattern(size_t length, uint8_t seed)
{
    Bytes b(length);
    for (size_t i = 0; i < length; ++i)
        b[i] = static_cast<uint8_t>(seed + i * 7);
    return b;
}

Bytes run(Crypto::Transformer& t, const Bytes& input, size_t prefix)
{
    // transform gets no output size, so the caller has to provide the input length plus the
    // overhead for header and padding.
    Bytes out(input.size() + Crypto::kTransformerOutputOverhead);
    size_t n = t.transform(input.data(), input.size(), prefix, out.data());
    out.resize(n);
    return out;
}

// Independent reference for the documented framing: one OpenSSL call per message.
Bytes openSslCipher(int cipherType, bool encrypt, const uint8_t* iv, const Bytes& body)
{
    const EVP_CIPHER* cipher = cipherType == Crypto::kCipherAes256Cbc ? EVP_aes_256_cbc() : EVP_chacha20();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // The spare 32 bytes leave room for the padding block that CBC encryption adds.
    Bytes out(body.size() + 32);
    int a = 0, b = 0;
    // For CBC decryption the final call also checks the padding, so a damaged or incomplete
    // ciphertext comes back empty here.
    bool ok = EVP_CipherInit_ex(ctx, cipher, nullptr, kKey, iv, encrypt ? 1 : 0) == 1 &&
              EVP_CipherUpdate(ctx, out.data(), &a, body.data(), int(body.size())) == 1 &&
              EVP_CipherFinal_ex(ctx, out.data() + a, &b) == 1;
    EVP_CIPHER_CTX_free(ctx);
    out.resize(ok ? size_t(a + b) : 0);
    return out;
}

// Reads 16 bytes from the offset and goes on at the start when the table ends. With 17 bytes and
// offset 5 that is positions 5 to 16 followed by 0 to 3.
Bytes tableIv(const Bytes& table, size_t offset)
{
    Bytes iv(16);
    for (size_t i = 0; i < 16; ++i)
        iv[i] = table[(offset + i) % table.size()];
    return iv;
}

// prefixLength must not exceed inputLength, because the test subtracts the two as unsigned values.
struct RoundTripCase
{
    const char* name;
    int cipherType;
    size_t tableLength; // 0: random IV in every message
    size_t inputLength;
    size_t prefixLength;
};

class TransformerRoundTrip : public ::testing::TestWithParam<RoundTripCase>
{
};

} // namespace

TEST_P(TransformerRoundTrip, DecryptsWhatTheEncryptorFramed)
{
    const RoundTripCase& c = GetParam();
    std::unique_ptr<Crypto::Transformer> enc(Crypto::newEncryptor(c.cipherType, kKey, 256));
    std::unique_ptr<Crypto::Transformer> dec(Crypto::newDecryptor(c.cipherType, kKey, 256));
    Bytes table = pattern(c.tableLength, 99);
    if (c.tableLength != 0)
    {
        enc->setIvTable(table.data(), table.size());
        dec->setIvTable(table.data(), table.size());
    }
    // Header length: a 2-byte table offset, or the whole 16-byte IV.
    const size_t l = c.tableLength != 0 ? 2 : 16;
    Bytes input = pattern(c.inputLength, 5);

    // Several messages so that table offsets near the end (IV wrapping) occur.
    for (int round = 0; round < 20; ++round)
    {
        Bytes frame = run(*enc, input, c.prefixLength);
        ASSERT_FALSE(frame.empty());
        size_t body = c.inputLength - c.prefixLength;
        // CBC padding always adds 1 to 16 bytes, so an empty body becomes 16, a body of 16 becomes
        // 32 and one of 1400 becomes 1408. ChaCha20 is a stream cipher and keeps the length.
        size_t expectedBody = c.cipherType == Crypto::kCipherAes256Cbc ? (body / 16 + 1) * 16 : body;
        EXPECT_EQ(l + c.prefixLength + expectedBody, frame.size());
        EXPECT_EQ(Bytes(input.begin(), input.begin() + c.prefixLength),
                  Bytes(frame.begin() + l, frame.begin() + l + c.prefixLength))
            << "clear prefix travels unencrypted";

        Bytes iv;
        if (c.tableLength != 0)
        {
            // The offset is sent with its high byte first.
            size_t offset = (size_t(frame[0]) << 8) | frame[1];
            ASSERT_LT(offset, c.tableLength);
            iv = tableIv(table, offset);
        }
        else
        {
            iv.assign(frame.begin(), frame.begin() + 16);
        }
        Bytes cipherText(frame.begin() + l + c.prefixLength, frame.end());
        // Decrypting with plain OpenSSL first proves the frame format itself; a round trip alone
        // would also pass if both transformers shared the same mistake.
        Bytes reference = openSslCipher(c.cipherType, false, iv.data(), cipherText);
        EXPECT_EQ(Bytes(input.begin() + c.prefixLength, input.end()), reference) << "framing as documented";

        EXPECT_EQ(input, run(*dec, frame, c.prefixLength));
    }
}

// Body lengths lie around the block size, and some prefixes cover the whole input, leaving an
// empty body. The tables are short so that wrapping is frequent: with 17 bytes only offsets 0 and
// 1 fit without it, with 16 bytes only offset 0. The names become part of the test names and must
// be unique.
INSTANTIATE_TEST_SUITE_P(Ciphers, TransformerRoundTrip,
                         ::testing::Values(RoundTripCase{"AesEmpty", Crypto::kCipherAes256Cbc, 0, 0, 0},
                                           RoundTripCase{"AesOneByte", Crypto::kCipherAes256Cbc, 0, 1, 0},
                                           RoundTripCase{"AesBlock", Crypto::kCipherAes256Cbc, 0, 16, 0},
                                           RoundTripCase{"AesDatagram", Crypto::kCipherAes256Cbc, 0, 1400, 0},
                                           RoundTripCase{"AesPrefix", Crypto::kCipherAes256Cbc, 0, 100, 10},
                                           RoundTripCase{"AesPrefixIsWholeInput", Crypto::kCipherAes256Cbc, 0, 12, 12},
                                           RoundTripCase{"AesTable", Crypto::kCipherAes256Cbc, 40, 333, 0},
                                           RoundTripCase{"AesTablePrefix", Crypto::kCipherAes256Cbc, 17, 50, 3},
                                           RoundTripCase{"ChaChaEmpty", Crypto::kCipherChaCha20, 0, 0, 0},
                                           RoundTripCase{"ChaChaOneByte", Crypto::kCipherChaCha20, 0, 1, 0},
                                           RoundTripCase{"ChaChaDatagram", Crypto::kCipherChaCha20, 0, 1400, 0},
                                           RoundTripCase{"ChaChaPrefix", Crypto::kCipherChaCha20, 0, 64, 63},
                                           RoundTripCase{"ChaChaPrefixIsWholeInput", Crypto::kCipherChaCha20, 0, 9, 9},
                                           RoundTripCase{"ChaChaTable", Crypto::kCipherChaCha20, 24, 500, 0},
                                           RoundTripCase{"ChaChaTablePrefix", Crypto::kCipherChaCha20, 16, 77, 7}),
                         [](const ::testing::TestParamInfo<RoundTripCase>& info)
                         { return std::string(info.param.name); });

TEST(Transformer, TableOffsetAtLengthWrapsToStartAndPastLengthIsRefused)
{
    for (int cipherType : {Crypto::kCipherAes256Cbc, Crypto::kCipherChaCha20})
    {
        Bytes table = pattern(48, 3);
        std::unique_ptr<Crypto::Transformer> dec(Crypto::newDecryptor(cipherType, kKey, 256));
        dec->setIvTable(table.data(), table.size());
        Bytes plain = pattern(70, 11);

        struct OffsetCase
        {
            size_t offset;
            size_t ivFrom; // table position the IV starts at
            bool accepted;
        };
        // The table has 48 bytes. Offset 40 takes positions 40 to 47 and then 0 to 7. Offset 48 is
        // still accepted and means the same as 0, while 49 is the first one refused; ivFrom has no
        // influence on the refused cases.
        const OffsetCase cases[] = {
            {0, 0, true}, {40, 40, true}, {47, 47, true}, {48, 0, true}, {49, 0, false}, {0xFFFF, 0, false},
        };
        for (const OffsetCase& oc : cases)
        {
            Bytes iv = tableIv(table, oc.ivFrom);
            // Built by hand, since the test needs exact offsets, including ones the decryptor must
            // refuse.
            Bytes frame = {uint8_t(oc.offset >> 8), uint8_t(oc.offset)};
            Bytes body = openSslCipher(cipherType, true, iv.data(), plain);
            frame.insert(frame.end(), body.begin(), body.end());
            Bytes out = run(*dec, frame, 0);
            if (oc.accepted)
                EXPECT_EQ(plain, out) << "cipher " << cipherType << " offset " << oc.offset;
            else
                EXPECT_TRUE(out.empty()) << "cipher " << cipherType << " offset " << oc.offset;
        }
    }
}

TEST(Transformer, RefusesInputsShorterThanTheFraming)
{
    struct ShortCase
    {
        int cipherType;
        size_t tableLength;
        size_t inputLength;
        size_t prefix;
        size_t expected; // output length; 0 is a refusal
    };
    // Padding means a CBC ciphertext has at least one block of 16. The lengths fall one byte short
    // of it: 31 = 16 + 15, 35 = 16 + 4 + 15 and 17 = 2 + 15. ChaCha20 needs no block, so 21 = 16 +
    // 5 is a valid frame with an empty body and returns its 5 prefix bytes.
    const ShortCase cases[] = {
        {Crypto::kCipherAes256Cbc, 0, 31, 0, 0},  // IV and no whole block
        {Crypto::kCipherAes256Cbc, 0, 35, 4, 0},  // the prefix does not count as ciphertext
        {Crypto::kCipherAes256Cbc, 32, 17, 0, 0}, // 2-byte offset and no whole block
        {Crypto::kCipherAes256Cbc, 0, 15, 0, 0},
        {Crypto::kCipherChaCha20, 0, 15, 0, 0}, // IV itself cut
        {Crypto::kCipherChaCha20, 32, 1, 0, 0},
        {Crypto::kCipherChaCha20, 0, 21, 5, 5}, // IV and prefix only: the prefix alone
        {Crypto::kCipherChaCha20, 32, 2, 0, 0}, // offset only: nothing, which is also 0
    };
    for (const ShortCase& c : cases)
    {
        Bytes table = pattern(32, 1);
        std::unique_ptr<Crypto::Transformer> dec(Crypto::newDecryptor(c.cipherType, kKey, 256));
        if (c.tableLength != 0)
            dec->setIvTable(table.data(), c.tableLength);
        Bytes input = pattern(c.inputLength, 0);
        Bytes out = run(*dec, input, c.prefix);
        EXPECT_EQ(c.expected, out.size()) << "cipher " << c.cipherType << " length " << c.inputLength;
        if (c.expected != 0)
        {
            EXPECT_EQ(Bytes(input.begin() + 16, input.begin() + 16 + c.prefix), out);
        }
    }
}

TEST(Transformer, EncryptSourcesIsOneMessageOfTheConcatenation)
{
    for (int cipherType : {Crypto::kCipherAes256Cbc, Crypto::kCipherChaCha20})
    {
        std::unique_ptr<Crypto::Transformer> enc(Crypto::newEncryptor(cipherType, kKey, 256));
        std::unique_ptr<Crypto::Transformer> dec(Crypto::newDecryptor(cipherType, kKey, 256));
        // The empty piece in the middle must neither end the message nor add anything. The 43
        // bytes have to decrypt as one message, which would fail if the pieces were padded or
        // given an IV separately.
        Bytes a = pattern(10, 1), b = pattern(0, 0), c = pattern(33, 50);
        const Crypto::Transformer::Source pieces[] = {
            {a.data(), uint32_t(a.size())}, {b.data(), 0}, {c.data(), uint32_t(c.size())}};
        Bytes whole = a;
        whole.insert(whole.end(), c.begin(), c.end());

        Bytes frame(whole.size() + Crypto::kTransformerOutputOverhead);
        // The argument is evaluated first, so the frame is written at full size and then cut to
        // the returned length.
        frame.resize(enc->encryptSources(pieces, 3, frame.data()));
        ASSERT_FALSE(frame.empty());
        EXPECT_EQ(whole, run(*dec, frame, 0));
    }
}

// Random IVs are drawn in batches: across many batches no IV repeats, and
// every message still decrypts.
TEST(Transformer, RandomIvsStayFreshAcrossBatches)
{
    std::unique_ptr<Crypto::Transformer> enc(Crypto::newEncryptor(Crypto::kCipherChaCha20, kKey, 256));
    std::unique_ptr<Crypto::Transformer> dec(Crypto::newDecryptor(Crypto::kCipherChaCha20, kKey, 256));
    const Bytes plain = pattern(20, 7);
    std::set<Bytes> ivs;
    for (int i = 0; i < 200; ++i)
    {
        Bytes frame(plain.size() + Crypto::kTransformerOutputOverhead);
        frame.resize(enc->transform(plain.data(), plain.size(), 0, frame.data()));
        ASSERT_EQ(Crypto::kTransformerIvLength + plain.size(), frame.size());
        // insert reports false in second when the IV is already in the set, so a repeat fails at
        // the message where it occurs.
        EXPECT_TRUE(ivs.insert(Bytes(frame.begin(), frame.begin() + Crypto::kTransformerIvLength)).second) << i;
        EXPECT_EQ(plain, run(*dec, frame, 0)) << i;
    }
}

TEST(Transformer, UnusableTransformerRefusesEveryMessageAndSaysSo)
{
    RecordingLogger log;
    // 3 is not an accepted cipher type. The factory still returns an object, not null, so callers
    // can recognise the failure only by its direction, the log or the zero lengths it returns.
    std::unique_ptr<Crypto::Transformer> bad(Crypto::newEncryptor(3, kKey, 256));
    ASSERT_NE(nullptr, bad);
    EXPECT_EQ(Crypto::kDirectionNone, bad->direction());
    int constructionErrors = 0;
    for (const std::string& line : log.lines())
        constructionErrors += line[0] == 'E' ? 1 : 0;
    EXPECT_EQ(1, constructionErrors);

    Bytes input = pattern(20, 0);
    EXPECT_TRUE(run(*bad, input, 0).empty());
    EXPECT_TRUE(run(*bad, input, 0).empty());
    // The refusal is logged for each message and not just once, hence two lines for two calls.
    EXPECT_EQ(2, log.count('F', "no crypto"));

    std::unique_ptr<Crypto::Transformer> dec(Crypto::newDecryptor(Crypto::kCipherAes256Cbc, kKey, 256));
    const Crypto::Transformer::Source piece = {input.data(), uint32_t(input.size())};
    Bytes out(input.size() + Crypto::kTransformerOutputOverhead);
    // A decryptor returns 0 here and logs, instead of producing a frame.
    EXPECT_EQ(0u, dec->encryptSources(&piece, 1, out.data()));
    EXPECT_EQ(1, log.count('F', "encryptSources called but this is a decryptor!"));
}

TEST(Transformer, WrongKeyOrDamagedFrameDoesNotDecryptToTheInput)
{
    uint8_t otherKey[32];
    memcpy(otherKey, kKey, sizeof(otherKey));
    otherKey[31] ^= 1;
    std::unique_ptr<Crypto::Transformer> enc(Crypto::newEncryptor(Crypto::kCipherAes256Cbc, kKey, 256));
    std::unique_ptr<Crypto::Transformer> wrong(Crypto::newDecryptor(Crypto::kCipherAes256Cbc, otherKey, 256));
    std::unique_ptr<Crypto::Transformer> dec(Crypto::newDecryptor(Crypto::kCipherAes256Cbc, kKey, 256));
    Bytes input = pattern(64, 9);
    Bytes frame = run(*enc, input, 0);
    // Only inequality is checked: under a wrong key the last block is noise, and roughly once in
    // 256 keys it ends in a valid padding byte, so the output need not be empty.
    EXPECT_NE(input, run(*wrong, frame, 0));
    // 64 bytes are padded to 80, and with the IV the frame has 96. Without its last byte 79 bytes
    // of ciphertext remain, which is not a multiple of 16.
    Bytes truncated(frame.begin(), frame.end() - 1);
    EXPECT_TRUE(run(*dec, truncated, 0).empty()) << "ciphertext not a whole number of blocks";
    EXPECT_EQ(input, run(*dec, frame, 0)) << "a failed message leaves the decryptor usable";
}
