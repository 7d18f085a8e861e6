/*
 * Checks the random value helpers and the logging of OpenSSL errors. Random output is judged by
 * properties that hold with overwhelming probability, and the log line is caught by putting a
 * CapturingLogger in place of globalLogger for one call.
 */
#include <gtest/gtest.h>

#include "shared/CryptoBasics.h"
#include "shared/ILogger.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include <openssl/err.h>

namespace
{

class CapturingLogger : public ILogger
{
  public:
    void d(const char*, const char*, ...) override {}
    void i(const char*, const char*, ...) override {}
    void w(const char*, const char*, ...) override {}
    void e(const char* tag, const char* format, ...) override
    {
        char text[2048];
        va_list args;
        va_start(args, format);
        vsnprintf(text, sizeof(text), format, args);
        va_end(args);
        lines.push_back(std::string(tag) + "|" + text);
    }
    void f(const char*, const char*, ...) override {}
    std::vector<std::string> lines;
};

} // namespace

TEST(RandomValues, NegativeLengthFailsAndWritesNothing)
{
    unsigned char buffer[8];
    memset(buffer, 0xAB, sizeof(buffer));
    EXPECT_EQ(0, Crypto::randomBytes(buffer, -1));
    for (unsigned char b : buffer)
        EXPECT_EQ(0xAB, b);
    // Zero length counts as success, unlike a negative one, but still must not touch the buffer.
    EXPECT_EQ(1, Crypto::randomBytes(buffer, 0));
    EXPECT_EQ(0xAB, buffer[0]);
}

TEST(RandomValues, FillTheWholeWidth)
{
    // 64 draws that never set a high byte would be a truncated value.
    uint16_t or16 = 0;
    uint32_t or32 = 0;
    uint64_t or64 = 0;
    std::set<uint64_t> seen;
    for (int n = 0; n < 64; ++n)
    {
        or16 |= Crypto::randomUint16();
        or32 |= Crypto::randomUint32();
        const uint64_t v = Crypto::randomUint64();
        or64 |= v;
        seen.insert(v);
    }
    // A given bit stays clear through 64 fair draws with a chance of 1 in 2^64, so a missing bit
    // means that part of the value is never filled.
    EXPECT_EQ(0xFF00u, or16 & 0xFF00u);
    EXPECT_EQ(0xFF000000u, or32 & 0xFF000000u);
    EXPECT_EQ(0xFF00000000000000ull, or64 & 0xFF00000000000000ull);
    EXPECT_GT(seen.size(), 60u);

    std::vector<unsigned char> big(4096, 0);
    ASSERT_EQ(1, Crypto::randomBytes(big.data(), static_cast<int>(big.size())));
    EXPECT_NE(std::vector<unsigned char>(4096, 0), big);
}

TEST(OpenSslErrorLog, LogsTheLibraryTextUnderCryptoTag)
{
    const unsigned long code = ERR_PACK(ERR_LIB_SSL, 0, ERR_R_MALLOC_FAILURE);
    char expected[1024];
    // The expected text comes from the library itself, so the test does not depend on its wording.
    ERR_error_string_n(code, expected, sizeof(expected));

    CapturingLogger logger;
    ILogger* saved = globalLogger;
    globalLogger = &logger;
    Crypto::logOpenSslError(code);
    // Restored before the assertions, because a failing ASSERT returns early and would leave
    // globalLogger pointing at a destroyed local.
    globalLogger = saved;

    ASSERT_EQ(1u, logger.lines.size());
    EXPECT_EQ(std::string("Crypto|") + expected, logger.lines[0]);
}
