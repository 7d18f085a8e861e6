/*
 * Pins down the environment, number and text helpers of Utils, often with a table of inputs and
 * expected results whose input is streamed into the failure message. Several tests prefill output
 * arguments with a marker, so that a missing or unwanted write shows up. Tests that change
 * environment variables do so through ScopedEnv, because the environment belongs to the whole
 * process and a leftover value would reach later tests.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "shared/Utils.h"

namespace
{

// Sets variables for one test and restores what was there before.
class ScopedEnv
{
  public:
    ~ScopedEnv()
    {
        // Undoing runs newest first, since a name set twice is saved twice and only its oldest
        // entry holds the value from before the test. With V unset, set("V", "1") and then
        // set("V", nullptr) save "unset" and "1"; going backwards restores "1" and finally unsets
        // V.
        for (auto it = _saved.rbegin(); it != _saved.rend(); ++it)
        {
            if (it->wasSet)
                setenv(it->name.c_str(), it->value.c_str(), 1);
            else
                unsetenv(it->name.c_str());
        }
    }
    // A null value unsets the variable. Saving has to come before the change, or the new value
    // would be recorded as the old one.
    void set(const char* name, const char* value)
    {
        save(name);
        if (value != nullptr)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }

  private:
    struct Saved
    {
        std::string name;
        // Tells an unset variable from one set to an empty string; value is empty in both cases.
        bool wasSet;
        std::string value;
    };
    void save(const char* name)
    {
        // The pointer from getenv may become invalid with the next setenv, so the text is copied
        // into a std::string.
        const char* v = getenv(name);
        _saved.push_back({name, v != nullptr, v != nullptr ? v : ""});
    }
    std::vector<Saved> _saved;
};

} // namespace

TEST(UtilsEnvironment, BooleanValuesFollowFirstCharacter)
{
    struct Case
    {
        const char* value; // null: unset
        bool defaultValue;
        bool expected;
    };
    // The default counts only for an unset variable. One that is set but empty, or starts with an
    // unlisted character such as "2", is false even when the default is true.
    const Case cases[] = {
        {"Y", false, true}, {"yes", false, true}, {"t", false, true},    {"True", false, true},
        {"1", false, true}, {"N", true, false},   {"0", true, false},    {"false", true, false},
        {"2", true, false}, {"", true, false},    {nullptr, true, true}, {nullptr, false, false},
    };
    for (const Case& c : cases)
    {
        ScopedEnv env;
        env.set("CV_UTILS_TEST_BOOL", c.value);
        EXPECT_EQ(c.expected, Utils::getEnvBool("CV_UTILS_TEST_BOOL", c.defaultValue))
            << (c.value ? c.value : "(unset)") << " default " << c.defaultValue;
    }
}

TEST(UtilsEnvironment, VariableIsCutToBufferAndAlwaysTerminated)
{
    ScopedEnv env;
    env.set("CV_UTILS_TEST_VAR", "abcdef");
    // The filler proves that the terminator is written: "abcdef" in four bytes becomes "abc" plus
    // a zero byte. Truncation still returns true.
    char buffer[4] = {'x', 'x', 'x', 'x'};
    EXPECT_TRUE(Utils::getEnvVar("CV_UTILS_TEST_VAR", buffer, sizeof(buffer)));
    EXPECT_STREQ("abc", buffer);

    // A capacity of one has room for the terminator alone. With capacity 0 and no buffer, the call
    // just tells whether the variable exists.
    char one[1] = {'x'};
    EXPECT_TRUE(Utils::getEnvVar("CV_UTILS_TEST_VAR", one, 1));
    EXPECT_EQ('\0', one[0]);
    EXPECT_TRUE(Utils::getEnvVar("CV_UTILS_TEST_VAR", nullptr, 0));

    env.set("CV_UTILS_TEST_VAR", nullptr);
    EXPECT_FALSE(Utils::getEnvVar("CV_UTILS_TEST_VAR", buffer, sizeof(buffer)));
    EXPECT_EQ("dflt", Utils::getEnvVarOrDefault("CV_UTILS_TEST_VAR", "dflt"));
    EXPECT_EQ("", Utils::getEnvVarOrDefault("CV_UTILS_TEST_VAR", nullptr));
    // An empty value is still a value and wins over the default.
    env.set("CV_UTILS_TEST_VAR", "");
    EXPECT_EQ("", Utils::getEnvVarOrDefault("CV_UTILS_TEST_VAR", "dflt"));
}

TEST(UtilsEnvironment, IntegerFallsBackToDefaultWhenUnparsable)
{
    ScopedEnv env;
    env.set("CV_UTILS_TEST_INT", " -42");
    EXPECT_EQ(-42, Utils::getEnvInt("CV_UTILS_TEST_INT", 7));
    // Trailing characters reject the whole value: the result is the default 7, not the leading 42.
    env.set("CV_UTILS_TEST_INT", "42x");
    EXPECT_EQ(7, Utils::getEnvInt("CV_UTILS_TEST_INT", 7));
    env.set("CV_UTILS_TEST_INT", nullptr);
    EXPECT_EQ(7, Utils::getEnvInt("CV_UTILS_TEST_INT", 7));
}

TEST(UtilsNumbers, SignedParsingAcceptsOnlyWholeInRangeNumbers)
{
    struct Case
    {
        const char* text;
        bool ok;
        int32_t value;
    };
    // Both int32_t limits parse, and one step beyond either fails instead of being clamped. The
    // twenty-digit number exceeds even 64 bits. Leading space and a plus sign are accepted,
    // trailing space is not.
    const Case cases[] = {
        {"0", true, 0},
        {" -5", true, -5},
        {"+12", true, 12},
        {"2147483647", true, 2147483647},
        {"-2147483648", true, INT32_MIN},
        {"2147483648", false, 0},
        {"-2147483649", false, 0},
        {"99999999999999999999", false, 0},
        {"12abc", false, 0},
        {"12 ", false, 0},
        {"", false, 0},
        {"-", false, 0},
        {"abc", false, 0},
    };
    for (const Case& c : cases)
    {
        // 31337 appears nowhere in the table, so finding it afterwards proves that a failed parse
        // left the output alone.
        int32_t out = 31337;
        EXPECT_EQ(c.ok, Utils::parseInt(c.text, &out)) << "'" << c.text << "'";
        EXPECT_EQ(c.ok ? c.value : 31337, out) << "'" << c.text << "' output written only on success";
        EXPECT_EQ(c.ok ? c.value : -9, Utils::parseIntOrDefault(c.text, -9)) << "'" << c.text << "'";
    }
    int32_t out = 0;
    EXPECT_FALSE(Utils::parseInt(nullptr, &out));
    EXPECT_FALSE(Utils::parseInt("1", nullptr));
    EXPECT_EQ(-9, Utils::parseIntOrDefault(nullptr, -9));
}

TEST(UtilsNumbers, UnsignedParsingRefusesAnyMinusSign)
{
    struct Case
    {
        const char* text;
        bool ok;
        uint32_t value;
    };
    // A minus sign is refused even for "-0" and after a space. C's strtoul would accept " -1" and
    // wrap it to a huge number.
    const Case cases[] = {
        {"+7", true, 7},          {"  8", true, 8}, {"4294967295", true, 4294967295u},
        {"4294967296", false, 0}, {"-0", false, 0}, {" -1", false, 0},
        {"1.5", false, 0},        {"", false, 0},   {"+-5", false, 0},
    };
    for (const Case& c : cases)
    {
        uint32_t out = 31337;
        EXPECT_EQ(c.ok, Utils::parseUnsigned(c.text, &out)) << "'" << c.text << "'";
        EXPECT_EQ(c.ok ? c.value : 31337u, out) << "'" << c.text << "'";
        EXPECT_EQ(c.ok ? c.value : 9u, Utils::parseUnsignedOrDefault(c.text, 9)) << "'" << c.text << "'";
    }
    EXPECT_EQ(9u, Utils::parseUnsignedOrDefault(nullptr, 9));
}

TEST(UtilsText, ReplaceAllNeverRescansInsertedText)
{
    // Each "a" turns into "aa" and the search continues behind the inserted text, so three become
    // six; rescanning would never end. An empty search text leaves the input unchanged.
    EXPECT_EQ("aaaaaa", Utils::replaceAll("aaa", "a", "aa"));
    EXPECT_EQ("x-y-z", Utils::replaceAll("x${s}y${s}z", "${s}", "-"));
    EXPECT_EQ("abc", Utils::replaceAll("abc", "", "zz"));
    EXPECT_EQ("", Utils::replaceAll("", "a", "b"));
}

TEST(UtilsText, EnvironmentReferencesExpand)
{
    ScopedEnv env;
    env.set("CV_UT_X", "v");
    env.set("CV_UT_UNSET", nullptr);
    // This value contains a reference itself, which is expanded in turn, giving "[v]".
    env.set("CV_UT_CHAIN", "[$@{CV_UT_X}]");
    // Longer than what is taken from one variable: 511 of the 600 characters arrive.
    env.set("CV_UT_LONG", std::string(600, 'L').c_str());
    struct Case
    {
        const char* text;
        std::string expected;
    };
    // An unset variable expands to nothing, while an unclosed reference and the form without '@'
    // stay as plain text.
    const Case cases[] = {
        {"a$@{CV_UT_UNSET}b", "ab"},
        {"$@{CV_UT_X}/$@{CV_UT_X}", "v/v"},
        {"x$@{CV_UT_X", "x$@{CV_UT_X"},
        {"<$@{CV_UT_CHAIN}>", "<[v]>"},
        {"$@{CV_UT_LONG}", std::string(511, 'L')},
        {"plain ${id}", "plain ${id}"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, Utils::expandEnvironmentReferences(c.text)) << c.text;
    EXPECT_EQ("", Utils::expandEnvironmentReferences(nullptr));
}

TEST(UtilsText, SelfReferringEnvironmentReferencesTerminate)
{
    ScopedEnv env;
    // The three cycles grow differently: the first gains an "a" per round, the PING and PONG pair
    // never gets longer, and the last doubles its references. A length limit alone would therefore
    // not stop the second.
    env.set("CV_UT_SELF", "a$@{CV_UT_SELF}");
    env.set("CV_UT_PING", "$@{CV_UT_PONG}");
    env.set("CV_UT_PONG", "$@{CV_UT_PING}");
    env.set("CV_UT_TWICE", "$@{CV_UT_TWICE}$@{CV_UT_TWICE}");
    for (const char* text : {"$@{CV_UT_SELF}", "$@{CV_UT_PING}", "x$@{CV_UT_TWICE}y"})
    {
        const std::string result = Utils::expandEnvironmentReferences(text);
        EXPECT_LE(result.size(), Utils::kMaxExpandedTextLength) << text;
        EXPECT_NE(std::string::npos, result.find("$@{")) << text << ": the cycle stays visible";
    }
}

TEST(UtilsText, UnsafeCharactersBecomeUnderscores)
{
    EXPECT_EQ("my_host_1_2", Utils::replaceUnsafeCharacters("my host/1;2"));
    // Braces and hyphens are kept; the comma, the backslash and the DEL byte are each replaced.
    EXPECT_EQ("{a-b}_c_d_", Utils::replaceUnsafeCharacters("{a-b},c\\d\x7f"));
    // Replacement works byte by byte, so a lone UTF-8 lead byte gives one underscore.
    EXPECT_EQ("__", Utils::replaceUnsafeCharacters("\t\xc3"));
    EXPECT_EQ("", Utils::replaceUnsafeCharacters(nullptr));
}

// Outside text never ends a log line nor carries a terminal sequence.
TEST(UtilsText, LoggableTextHasEveryControlCharacterEscaped)
{
    // Some literals are split because a hex escape swallows every hex digit after it: "\x7f"
    // followed by "c" would become one escape. The text with an embedded NUL needs its explicit
    // length of 7, or it would end there. The bytes c2 9b encode the control character U+009B and
    // are escaped, while c2 a0, just past that control range, is kept.
    const struct
    {
        const char* name;
        std::string text;
        std::string shown;
    } cases[] = {
        {"plain", "PEER-a.b_c 1", "PEER-a.b_c 1"},
        {"newline", "x\n2099-01-01 00:00:00.000 F/MAIN: FORGED", "x\\n2099-01-01 00:00:00.000 F/MAIN: FORGED"},
        {"carriageReturn", "ok\rF/MAIN: FORGED", "ok\\rF/MAIN: FORGED"},
        {"escape", "\x1b[2J\x1b]0;t\x07", "\\x1b[2J\\x1b]0;t\\x07"},
        {"tabDelAndNul",
         std::string("a\tb\x7f"
                     "c\0d",
                     7),
         "a\\tb\\x7fc\\x00d"},
        {"c1Csi",
         "a\xc2\x9b"
         "31m",
         "a\\u009b31m"},
        {"utf8Kept",
         "Gr\xc3\xbc\xc3\x9f\xc2\xa0"
         "e",
         "Gr\xc3\xbc\xc3\x9f\xc2\xa0"
         "e"},
        {"loneLeadAtEnd", "a\xc2", "a\xc2"},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(c.shown, Utils::loggable(c.text)) << c.name;
        const std::string shown = Utils::loggable(c.text);
        // The unsigned type matters: as signed char, the kept UTF-8 bytes would be negative and
        // fail the comparison with 0x20.
        for (unsigned char b : shown)
            EXPECT_TRUE(b >= 0x20 && b != 0x7f) << c.name;
    }
    EXPECT_EQ("", Utils::loggable(static_cast<const char*>(nullptr)));
}

TEST(UtilsText, TrimSplitAndLineEnds)
{
    std::string t = "  \tword \t ";
    EXPECT_EQ("word", Utils::trim(t, " \t"));
    std::string left = "xxabxx";
    EXPECT_EQ("abxx", Utils::trimLeft(left, "x"));
    std::string right = "xxabxx";
    EXPECT_EQ("xxab", Utils::trimRight(right, "x"));
    // Text made up solely of trimmed characters ends up empty.
    std::string all = "xxxx";
    EXPECT_EQ("", Utils::trim(all, "x"));

    // Only a carriage return directly before a line feed is dropped; the pair in the middle stays.
    std::string crlf = "a\r\nb\r\rc\n";
    Utils::crlfToLf(crlf);
    EXPECT_EQ("a\nb\r\rc\n", crlf);

    // Every character of the second argument separates, and runs of separators produce no empty
    // parts. The last argument returns the parts back to front.
    EXPECT_EQ((std::vector<std::string>{"a", "b", "c"}), Utils::splitText(" a, b;;\tc ", " ,;\t", false));
    EXPECT_EQ((std::vector<std::string>{"c", "b", "a"}), Utils::splitText("a,b,c", ",", true));
    EXPECT_TRUE(Utils::splitText(",,,", ",", false).empty());

    // Only blanks around a part are removed, so "a b" keeps its inner space, and blank parts are
    // dropped.
    EXPECT_EQ((std::vector<std::string>{"a b", "c"}), Utils::splitCommaList("  a b , ,c,"));
    EXPECT_TRUE(Utils::splitCommaList(nullptr).empty());
    EXPECT_TRUE(Utils::splitCommaList("").empty());
}

TEST(UtilsText, FindsTextAndKeyValuesIgnoringCase)
{
    const char* hay = "Hello World";
    // The result points into the searched text, here at offset 6, and an empty search text matches
    // at the start.
    EXPECT_EQ(hay + 6, Utils::findTextIgnoringCase(hay, "wORLD"));
    EXPECT_EQ(hay, Utils::findTextIgnoringCase(hay, ""));
    EXPECT_EQ(nullptr, Utils::findTextIgnoringCase(hay, "worlds"));

    struct Case
    {
        const char* text;
        const char* key;
        size_t capacity;
        bool found;
        std::string value;
    };
    // A key without '=' counts as found with an empty value. An unquoted value stops at ';', a
    // quoted one runs to its closing quote, or to the end of the text if there is none. Capacity
    // cuts the value without affecting found: "123456" with room for 3 gives "123".
    const Case cases[] = {
        {"no-cache, MAX-AGE = 600;x", "max-age", 16, true, "600"},
        {"public, max-age=1800", "max-age", 16, true, "1800"},
        {"max-age", "max-age", 16, true, ""},
        {"max-age 600", "max-age", 16, true, ""},
        {"max-age=", "max-age", 16, true, ""},
        {"a=\"quoted, value\" b", "a", 32, true, "quoted, value"},
        {"a='single", "a", 32, true, "single"},
        {"a=123456", "a", 3, true, "123"},
        {"a='123456'", "a", 0, true, ""},
        {"private", "max-age", 16, false, ""},
    };
    for (const Case& c : cases)
    {
        char value[32];
        memset(value, '#', sizeof(value));
        // Starts as the opposite of the expected result, so the call has to write it.
        bool found = !c.found;
        const size_t n = Utils::findKeyValue(c.text, c.key, value, c.capacity, &found);
        EXPECT_EQ(c.found, found) << c.text;
        EXPECT_EQ(c.value, std::string(value, n)) << c.text;
        // The returned length is the only end mark of the value. The longest one has 13
        // characters, so value[n] stays inside the 32 bytes.
        EXPECT_EQ('#', value[n]) << c.text << ": the value is not terminated";
    }
}

TEST(UtilsText, DurationsListNonZeroPartsLargestFirst)
{
    struct Case
    {
        uint64_t seconds;
        const char* text;
    };
    // A year counts as 365 days, 31536000 seconds, and a week as 604800. Parts that are zero are
    // left out, so zero seconds gives empty text.
    const Case cases[] = {
        {0, ""},
        {1, "1 second"},
        {60, "1 minute"},
        {86400 + 3600 + 60 + 1, "1 day, 1 hour, 1 minute, 1 second"},
        {31536000 + 120, "1 year, 2 minutes"},
        {2 * 604800 + 2 * 86400 + 2, "2 weeks, 2 days, 2 seconds"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.text, Utils::durationText(c.seconds)) << c.seconds;
}

TEST(UtilsText, MaskKeepsLengthAndRevealsOnlyEdges)
{
    struct Case
    {
        std::string text;
        std::string masked;
    };
    // The visible part grows with length: up to 7 characters show the first two, 8 show the first
    // four, and 20 show four at each end with 12 masked between. One or two characters therefore
    // stay fully readable.
    const Case cases[] = {
        {"", ""},
        {"a", "a"},
        {"ab", "ab"},
        {"abc", "ab*"},
        {"abcdefg", "ab*****"},
        {"abcdefgh", "abcd****"},
        {"abcdefghij", "abcd******"},
        {"abcdefghijklmnopqrst", "abcd************qrst"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.masked, Utils::maskText(c.text)) << c.text;
}

TEST(UtilsText, Utf8PrefixNeverEndsInsideASequence)
{
    struct Case
    {
        const char* source;
        size_t capacity;
        std::string expected;
    };
    // Capacity includes the terminator. With 6, five bytes remain for two three-byte characters:
    // the first fits, and the two leftover bytes of the second are dropped.
    const Case cases[] = {
        {"abc", 4, "abc"},
        {"abcd", 4, "abc"},
        {"a\xc3\xa9", 3, "a"},
        {"a\xc3\xa9", 4, "a\xc3\xa9"},
        {"\xe2\x82\xac\xe2\x82\xac", 6, "\xe2\x82\xac"},
        {"\xe2\x82\xac", 1, ""},
    };
    for (const Case& c : cases)
    {
        char out[16];
        // The filler exposes a missing terminator, which zeroed memory would hide.
        memset(out, '#', sizeof(out));
        Utils::copyUtf8Prefix(out, c.source, c.capacity, true);
        EXPECT_EQ(c.expected, std::string(out)) << c.source << " cap " << c.capacity;
    }
}

TEST(UtilsText, CommonTextAndBinaryForms)
{
    EXPECT_TRUE(Utils::haveCommonText({"a", "b"}, {"c", "b"}));
    // The comparison is case-sensitive.
    EXPECT_FALSE(Utils::haveCommonText({"a"}, {"A"}));
    EXPECT_FALSE(Utils::haveCommonText({}, {"a"}));

    // The highest bit comes first: A is 1010 and 5 is 0101. Several bytes keep their memory order,
    // separated by a space.
    EXPECT_EQ("10100101", Utils::byteToBinaryText(0xA5));
    const uint8_t bytes[] = {0x01, 0x80};
    EXPECT_EQ("00000001 10000000", Utils::bytesToBinaryText(bytes, 2));
}
