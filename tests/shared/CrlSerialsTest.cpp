/*
 * Runs a table of serial texts through normaliseCrlSerial. Whole hex pairs come back in upper case
 * joined by colons; an odd digit count, a non-hex character or a text without digits is refused
 * and leaves the output empty.
 */
#include <gtest/gtest.h>

#include "shared/CrlSerials.h"

TEST(CrlSerials, ConfiguredTextsNormaliseToColonJoinedPairs)
{
    struct Case
    {
        const char* text;
        bool ok;
        const char* normalised;
    } cases[] = {
        {"0a1b2c", true, "0A:1B:2C"},
        {"0A:1b:2C", true, "0A:1B:2C"},
        {"0a:1b:2", false, ""},
        {"abc", false, ""},
        {"zz", false, ""},
        {"", false, ""},
        {"::", false, ""},
    };
    for (const Case& c : cases)
    {
        std::string out = "";
        EXPECT_EQ(c.ok, Crypto::normaliseCrlSerial(c.text, out)) << c.text;
        EXPECT_EQ(c.normalised, out) << c.text;
    }
}
