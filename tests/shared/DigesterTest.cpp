/*
 * Checks the MD5, SHA-1 and SHA-256 helpers against fixed upper-case hex digests, and the file
 * digest against OpenSSL called directly. The streaming hashers are fed in pieces to show that the
 * way input is split does not change the result. A Digester goes through init, update and
 * finalize, and reset clears it for another round that starts with init again. The file tests
 * write a temporary file, hash it by path, and expect empty text where nothing can be read.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>

#include <openssl/evp.h>

#include "TestCertsHelpers.h"
#include "shared/Digester.h"
#include "shared/Md5.h"
#include "shared/Utils.h"

namespace
{

struct DigestCase
{
    const char* input;
    const char* expected;
};

// Calls OpenSSL in one shot on the bytes in memory, so the expected value does not depend on the
// chunked file reading under test. EVP_Digest sets length to 32 for SHA-256, and just that part of
// the larger buffer is turned into hex.
std::string opensslSha256Hex(const std::string& data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    return Utils::bytesToHex(digest, length);
}

} // namespace

TEST(Md5, MatchesRfc1321TestSuiteInUpperCaseHex)
{
    const DigestCase cases[] = {
        {"", "D41D8CD98F00B204E9800998ECF8427E"},
        {"a", "0CC175B9C0F1B6A831C399E269772661"},
        {"abc", "900150983CD24FB0D6963F7D28E17F72"},
        {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
        {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "D174AB98D277D9F5A5611C2C9F419D9F"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57EDF4A22BE3C955AC49DA2E2107B67A"},
    };
    for (const DigestCase& c : cases)
        EXPECT_EQ(c.expected, Crypto::md5Hex(c.input, std::strlen(c.input))) << '"' << c.input << '"';
}

TEST(Md5, PaddingBoundariesAndPiecewiseUpdatesAgree)
{
    // Lengths around the 56-byte padding limit and the 64-byte block size take
    // different padding paths; piecewise updates must give the same digest.
    const std::string data(200, 'x');
    // Padding adds one byte and an 8-byte length, so 55 bytes still fit one block (55 + 1 + 8 =
    // 64) while 56 need a second. 119 and 120 repeat that edge one block later.
    for (size_t length : {55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 128u, 200u})
    {
        const std::string whole = Crypto::md5Hex(data.data(), length);
        Md5Context md5;
        md5.init();
        // Seven does not divide 64, so pieces straddle blocks: the tenth covers bytes 63 to 69.
        // The min trims the last piece, which for 200 bytes is 4 long (28 * 7 = 196).
        for (size_t at = 0; at < length; at += 7)
            md5.update(data.data() + at, std::min<size_t>(7, length - at));
        md5.finish();
        EXPECT_EQ(whole, Utils::bytesToHex(md5.digest, 16)) << length;
        EXPECT_EQ(32u, whole.size());
    }
    // 64 'x' bytes, computed independently.
    EXPECT_EQ("C1BB4F81D892B2D57947682AEB252456", Crypto::md5Hex(data.data(), 64));
}

TEST(Digester, GivesSha256InUpperCaseHexAcrossUpdates)
{
    Crypto::Digester digester;
    ASSERT_TRUE(digester.init());
    ASSERT_TRUE(digester.update("a", 1));
    ASSERT_TRUE(digester.update("bc", 2));
    ASSERT_TRUE(digester.finalize());
    EXPECT_STREQ("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD", digester.getDigestHex());
    EXPECT_EQ(32, digester.getDigestSize());
    ASSERT_NE(nullptr, digester.getDigest());
    EXPECT_EQ(0xBA, digester.getDigest()[0]);
}

TEST(Digester, ResetKeepsLastHexAndAllowsTheNextDigest)
{
    Crypto::Digester digester;
    ASSERT_TRUE(digester.init());
    ASSERT_TRUE(digester.update("abc", 3));
    ASSERT_TRUE(digester.finalize());
    // After reset the hex text stays readable, while the binary digest is gone: its size is 0 and
    // its pointer null.
    digester.reset();
    EXPECT_STREQ("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD", digester.getDigestHex());
    EXPECT_EQ(0, digester.getDigestSize());
    EXPECT_EQ(nullptr, digester.getDigest());

    // With no update between init and finalize the result is the digest of the empty message,
    // which also shows that nothing of the earlier "abc" is carried over.
    ASSERT_TRUE(digester.init());
    ASSERT_TRUE(digester.finalize());
    EXPECT_STREQ("E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855", digester.getDigestHex());
}

TEST(Digester, RefusesUpdateBeforeInit)
{
    Crypto::Digester digester;
    EXPECT_FALSE(digester.update("abc", 3));
    EXPECT_FALSE(digester.finalize());
}

TEST(Sha1, OneShotDigestIntoCallersBuffer)
{
    uint8_t out[20];
    ASSERT_EQ(out, Crypto::sha1("abc", 3, out));
    EXPECT_EQ("A9993E364706816ABA3E25717850C26C9CD0D89D", Utils::bytesToHex(out, 20));
    // A null output buffer gives a null result instead of a digest.
    EXPECT_EQ(nullptr, Crypto::sha1("abc", 3, nullptr));
}

TEST(Sha256File, DigestsWholeFileAcrossChunkBoundaries)
{
    // The file is read in 2048-byte chunks and a short chunk ends the read:
    // exact multiples of the chunk size must still be read to the end.
    for (size_t size : {0u, 1u, 2047u, 2048u, 2049u, 4096u, 5000u})
    {
        std::string data(size, '\0');
        // A varying pattern rather than one repeated byte: the values start 7, 38, 69, and i = 9
        // gives 286, which narrows to 30.
        for (size_t i = 0; i < size; ++i)
            data[i] = char(i * 31 + 7);
        TestCerts::TempFile file(data);
        EXPECT_EQ(opensslSha256Hex(data), Crypto::sha256FileHex(file.path().c_str())) << size;
    }
}

TEST(Sha256File, UnreadableFileGivesEmptyText)
{
    EXPECT_EQ("", Crypto::sha256FileHex("/nonexistent/cv-no-such-file"));
    // A directory opens but cannot be read: no digest of "nothing read".
    EXPECT_EQ("", Crypto::sha256FileHex("/"));
    EXPECT_EQ("", Crypto::sha256FileHex(nullptr));
}
