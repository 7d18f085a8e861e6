/*
 * Runs a bounded string copy and a bounded formatter through tables of sizes and inputs. Each
 * round fills a 32-byte buffer with 'z' first, so the byte just past the given size shows whether
 * the call kept to its bound.
 */
#include <gtest/gtest.h>

#include "shared/SafeString.h"

#include <cstring>
#include <string>

namespace
{

struct CopyCase
{
    size_t size;
    const char* source;
    int expected;
    const char* stored;
};

} // namespace

TEST(BoundedCopy, CopiesWholeTextsAndCutsLongOnesWithTerminator)
{
    // Size 4 holds three characters and the terminator: "abc" answers 0, while "abcd" is cut to
    // "abc" and answers -1. A null source answers -1 too but still leaves an empty string.
    const CopyCase cases[] = {
        {4, "abc", 0, "abc"}, {4, "abcd", -1, "abc"},    {4, "", 0, ""}, {1, "abc", -1, ""}, {1, "", 0, ""},
        {4, nullptr, -1, ""}, {16, "hello", 0, "hello"},
    };
    for (const CopyCase& c : cases)
    {
        char buffer[32];
        memset(buffer, 'z', sizeof(buffer));
        EXPECT_EQ(c.expected, safeStrCopy(buffer, c.size, c.source))
            << c.size << " " << (c.source ? c.source : "(null)");
        EXPECT_STREQ(c.stored, buffer);
        // Nothing beyond the given size is touched.
        EXPECT_EQ('z', buffer[c.size]);
    }
}

TEST(BoundedCopy, RefusesMissingBufferWithoutWriting)
{
    char buffer[4] = {'q', 'q', 'q', 'q'};
    EXPECT_EQ(-1, safeStrCopy(nullptr, 4, "abc"));
    // A size of 0 has no room even for the terminator, so the first byte must stay 'q'.
    EXPECT_EQ(-1, safeStrCopy(buffer, 0, "abc"));
    EXPECT_EQ('q', buffer[0]);
}

TEST(BoundedFormat, AnswersLengthOrMinusOneAndAlwaysTerminates)
{
    struct Case
    {
        size_t size;
        int value;
        int expected;
        const char* stored;
    };
    // "id=42;" has 6 characters and just fits 7 bytes; with 6 the semicolon is lost and the answer
    // is -1, not the length needed.
    const Case cases[] = {
        {16, 42, 6, "id=42;"}, {7, 42, 6, "id=42;"}, {6, 42, -1, "id=42"}, {2, 12345, -1, "i"}, {1, 1, -1, ""},
    };
    for (const Case& c : cases)
    {
        char buffer[32];
        memset(buffer, 'z', sizeof(buffer));
        EXPECT_EQ(c.expected, safeSnprintf(buffer, c.size, "id=%d;", c.value)) << c.size;
        EXPECT_STREQ(c.stored, buffer);
        EXPECT_EQ('z', buffer[c.size]);
    }

    char untouched[2] = {'q', 'q'};
    EXPECT_EQ(-1, safeSnprintf(nullptr, 8, "%d", 1));
    EXPECT_EQ(-1, safeSnprintf(untouched, 0, "%d", 1));
    EXPECT_EQ('q', untouched[0]);
}
