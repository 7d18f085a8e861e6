/*
 * Fixes the exact rules by which JSON values become stored members, including values of the wrong
 * type and numbers out of range. A table gives one document per row with the result expected from
 * each getter form, and one parameterised test runs the forms over each row. The later tests use a
 * tiny record, Element, to show how the list and object readers build on these getters. They also
 * show where a reader throws, where it skips and where it resets.
 */
#include <cctype>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/ConfigurationObjectBase.h"
#include "config/NetworkSettings.h"

using nlohmann::json;
using namespace ConfigurationObjects;

namespace
{

using Strings = std::vector<std::string>;

// What every getter form stores when it reads key "k" of `doc`. Members start
// from values no row expects, so "unchanged" and "default" are told apart.
struct GetterRow
{
    // Serves as the printed parameter and, with other characters replaced, as the test name.
    // Labels must therefore stay distinct after that replacement.
    const char* label;
    // The whole document and not just the value, so that rows can also cover a missing key and a
    // root that is not an object.
    json doc;
    // Numbers are truncated toward zero and then reduced to their low 32 bits: 5000000001 -
    // 4294967296 = 705032705, and -1.5 becomes -1 and then 4294967295. NaN and infinity store 0.
    uint32_t u32;        // readOptionalUint32, default 42
    // Same low 32 bits as u32, read as signed: 1e12 leaves 3567587328, which is -727379968 here. A
    // JSON true counts as 1, but numeric text such as "12" gives the default.
    int32_t i32;         // readOptionalInt32, default -42
    int32_t i32Zero;     // readOptionalInt32, default fixed at 0
    // Only a JSON boolean is taken. The numbers 7 and 0 both give the default, so 0 does not mean
    // false.
    bool boolTrue;       // readOptionalBool, default true (member starts false)
    bool boolFalse;      // readOptionalBool, default false (member starts true)
    // The member starts true, so the row with a JSON false is the one that changes it.
    bool boolKeep;       // readOptionalBoolOrKeep (member starts true)
    std::string str;     // readOptionalString, default "dflt"
    std::string strKeep; // readOptionalString without default (member starts "old")
    // A list is taken whole or not at all: ["a", 1] leaves {"old"}, while an empty array is valid
    // and empties the list.
    Strings list;        // readOptionalStringList (member starts {"old"})
    // Differs from the int32 form on booleans: true gives the default 4 and not 1. A number is
    // stored without a check that it names a known value.
    int32_t enumValue;   // readOptionalEnum, default 4
};

// GoogleTest finds this by argument-dependent lookup. Without it a failing row would be printed as
// the raw bytes of the struct.
void PrintTo(const GetterRow& row, std::ostream* out)
{
    *out << row.label;
}

json withK(json value)
{
    // The second key keeps the document a normal object with unrelated content, whatever the value
    // under "k" is.
    return json{{"k", std::move(value)}, {"other", 1}};
}

// Must stay above kRows. Globals of one source file are initialised in order of definition, and
// the rows copy this list.
const Strings kOld{"old"};

// clang-format off
const GetterRow kRows[] = {
    {"key absent",        json{{"other", 1}}, 42, -42, 0, true, false, true, "dflt", "old", kOld, 4},
    {"document empty",    json::object(),     42, -42, 0, true, false, true, "dflt", "old", kOld, 4},
    {"document an array", json::array({withK(7)}), 42, -42, 0, true, false, true, "dflt", "old", kOld, 4},
    {"document a number", json(7),            42, -42, 0, true, false, true, "dflt", "old", kOld, 4},
    {"document null",     json(),             42, -42, 0, true, false, true, "dflt", "old", kOld, 4},
    {"null",              withK(nullptr),     42, -42, 0, true, false, true, "dflt", "old", kOld, 4},
    {"true",              withK(true),        1, 1, 1, true, true, true, "dflt", "old", kOld, 4},
    {"false",             withK(false),       0, 0, 0, false, false, false, "dflt", "old", kOld, 4},
    {"small integer",     withK(7),           7, 7, 7, true, false, true, "dflt", "old", kOld, 7},
    {"zero",              withK(0),           0, 0, 0, true, false, true, "dflt", "old", kOld, 0},
    {"minus one",         withK(-1),          4294967295u, -1, -1, true, false, true, "dflt", "old", kOld, -1},
    {"unsigned above 32 bits", withK(5000000001u), 705032705u, 705032705, 705032705, true, false, true, "dflt", "old", kOld, 705032705},
    {"negative below 32 bits", withK(-5000000001), 3589934591u, -705032705, -705032705, true, false, true, "dflt", "old", kOld, -705032705},
    {"fraction",          withK(7443.9),      7443, 7443, 7443, true, false, true, "dflt", "old", kOld, 7443},
    {"negative fraction", withK(-1.5),        4294967295u, -1, -1, true, false, true, "dflt", "old", kOld, -1},
    {"small negative fraction", withK(-0.7),  0, 0, 0, true, false, true, "dflt", "old", kOld, 0},
    {"1e12",              withK(1e12),        3567587328u, -727379968, -727379968, true, false, true, "dflt", "old", kOld, -727379968},
    {"2^32 + 0.5",        withK(4294967296.5), 0, 0, 0, true, false, true, "dflt", "old", kOld, 0},
    {"below int32 min",   withK(-2147483649.0), 2147483647u, 2147483647, 2147483647, true, false, true, "dflt", "old", kOld, 2147483647},
    // Beyond the 64-bit range the low 32 bits can still be non-zero (2^63 + 2^11).
    {"above int64 range", withK(9223372036854777856.0), 2048, 2048, 2048, true, false, true, "dflt", "old", kOld, 2048},
    {"below int64 range", withK(-9223372036854777856.0), 4294965248u, -2048, -2048, true, false, true, "dflt", "old", kOld, -2048},
    {"1e300",             withK(1e300),       0, 0, 0, true, false, true, "dflt", "old", kOld, 0},
    {"NaN",               withK(std::nan("")), 0, 0, 0, true, false, true, "dflt", "old", kOld, 0},
    {"infinity",          withK(-std::numeric_limits<double>::infinity()), 0, 0, 0, true, false, true, "dflt", "old", kOld, 0},
    {"numeric text",      withK("12"),        42, -42, 0, true, false, true, "12", "12", kOld, 4},
    {"empty text",        withK(""),          42, -42, 0, true, false, true, "", "", kOld, 4},
    {"texts array",       withK({"a", "b"}),  42, -42, 0, true, false, true, "dflt", "old", Strings{"a", "b"}, 4},
    {"empty array",       withK(json::array()), 42, -42, 0, true, false, true, "dflt", "old", Strings{}, 4},
    {"mixed array",       withK({"a", 1}),    42, -42, 0, true, false, true, "dflt", "old", kOld, 4},
    {"array with null",   withK({"a", nullptr}), 42, -42, 0, true, false, true, "dflt", "old", kOld, 4},
    {"object",            withK(json{{"a", "b"}}), 42, -42, 0, true, false, true, "dflt", "old", kOld, 4},
};
// clang-format on

class OptionalGetters : public ::testing::TestWithParam<GetterRow>
{
};

TEST_P(OptionalGetters, storeTheValueItsDefaultOrNothingByJsonType)
{
    const GetterRow& row = GetParam();
    // Adds the document to any failure message. The library writes NaN and infinity as null, so
    // for those rows the label tells more than the trace.
    SCOPED_TRACE(row.doc.dump());

    // No row expects 999, so a getter that left the member alone would fail. The numeric forms
    // must store something even when the key is absent.
    uint32_t u32 = 999;
    readOptionalUint32("k", u32, row.doc, 42);
    EXPECT_EQ(row.u32, u32);

    int32_t i32 = 999;
    readOptionalInt32("k", i32, row.doc, -42);
    EXPECT_EQ(row.i32, i32);

    int32_t i32Zero = 999;
    readOptionalInt32("k", i32Zero, row.doc);
    EXPECT_EQ(row.i32Zero, i32Zero);

    // Starts at the opposite of the default, so a stored default can be told from an untouched
    // member. The next block does the same with the values swapped.
    bool boolTrue = false;
    readOptionalBool("k", boolTrue, row.doc, true);
    EXPECT_EQ(row.boolTrue, boolTrue);

    bool boolFalse = true;
    readOptionalBool("k", boolFalse, row.doc);
    EXPECT_EQ(row.boolFalse, boolFalse);

    bool boolKeep = true;
    readOptionalBoolOrKeep("k", boolKeep, row.doc);
    EXPECT_EQ(row.boolKeep, boolKeep);

    std::string str = "old";
    readOptionalString("k", str, row.doc, "dflt");
    EXPECT_EQ(row.str, str);

    // Without a default argument the getter leaves the member alone unless the value is text, and
    // empty text still replaces "old".
    std::string strKeep = "old";
    readOptionalString("k", strKeep, row.doc);
    EXPECT_EQ(row.strKeep, strKeep);

    Strings list = kOld;
    readOptionalStringList("k", list, row.doc);
    EXPECT_EQ(row.list, list);

    int32_t enumValue = 999;
    readOptionalEnum("k", enumValue, row.doc, 4);
    EXPECT_EQ(row.enumValue, enumValue);
}

INSTANTIATE_TEST_SUITE_P(EveryJsonType, OptionalGetters, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<GetterRow>& info)
                         {
                             // GoogleTest accepts only letters, digits and underscores here, so
                             // "2^32 + 0.5" becomes "2_32___0_5".
                             std::string name;
                             for (const char* p = info.param.label; *p != '\0'; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

// Neither a different case ("Port") nor a longer key ("portNumber") matches "port", so the default
// 7 replaces the initial 1.
TEST(OptionalGetters, matchTheKeyExactly)
{
    const json doc = {{"Port", 5}, {"portNumber", 6}};
    int32_t port = 1;
    readOptionalInt32("port", port, doc, 7);
    EXPECT_EQ(7, port);
}

struct Element : ConfigurationObjectBase
{
    // Stays -1 only if from_json never ran, because reading stores 0 whenever "v" is missing or
    // unusable.
    int32_t value = -1;
};

void from_json(const json& j, Element& e)
{
    e.value = -1;
    readOptionalInt32("v", e.value, j, 0);
}

TEST(ObjectListReader, refusesANonArrayWithTheLibraryTypeErrorAndKeepsTheList)
{
    // The names are the library's own: an integer is reported as "number" and a default json as
    // "null".
    const struct
    {
        json value;
        const char* typeName;
    } cases[] = {{json::object(), "object"},
                 {json(), "null"},
                 {json("x"), "string"},
                 {json(true), "boolean"},
                 {json(3), "number"}};
    for (const auto& c : cases)
    {
        // Starts with two entries so that a reader that cleared the list before throwing would be
        // noticed.
        std::vector<Element> list(2);
        try
        {
            readObjectList(c.value, list);
            ADD_FAILURE() << "no exception for " << c.typeName;
        }
        catch (const json::type_error& e)
        {
            EXPECT_EQ(302, e.id);
            EXPECT_EQ(std::string("[json.exception.type_error.302] type must be array, but is ") + c.typeName,
                      e.what());
        }
        EXPECT_EQ(2u, list.size());
    }
}

TEST(ObjectListReader, turnsEveryElementIntoOneEntryInOrderAndReplacesTheList)
{
    // Five old entries against four new ones show that the list is replaced and not appended to or
    // overwritten in part.
    std::vector<Element> list(5);
    // The bare 5 still yields an entry. Reading "v" from something that is not an object gives the
    // default 0, just like the text "x" does.
    readObjectList(json::array({json{{"v", 3}}, 5, json{{"v", "x"}}, json{{"v", 9}}}), list);
    ASSERT_EQ(4u, list.size());
    EXPECT_EQ(3, list[0].value);
    EXPECT_EQ(0, list[1].value);
    EXPECT_EQ(0, list[2].value);
    EXPECT_EQ(9, list[3].value);
}

// The two guarded readers differ on a wrong type. A list is skipped unless the value is an array,
// so 77 survives, but an object is read whenever its key is present. The value "text" therefore
// turns 5 into the default 0.
TEST(GuardedReaders, skipAWrongListAndAbsentKeysSilently)
{
    std::vector<Element> list(1);
    list[0].value = 77;
    readGuardedList("items", list, json{{"items", json{{"v", 1}}}});
    ASSERT_EQ(1u, list.size());
    EXPECT_EQ(77, list[0].value);

    readGuardedList("items", list, json{{"other", json::array()}});
    EXPECT_EQ(1u, list.size());

    readGuardedList("items", list, json{{"items", json::array({json{{"v", 2}}})}});
    ASSERT_EQ(1u, list.size());
    EXPECT_EQ(2, list[0].value);

    Element single;
    single.value = 5;
    readGuardedObject("one", single, json::array());
    EXPECT_EQ(5, single.value);
    readGuardedObject("one", single, json{{"one", "text"}});
    EXPECT_EQ(0, single.value);
}

TEST(RestrictionListKind, onlyUndefinedWhitelistAndBlacklistAreSupported)
{
    // The values next to the valid range 0 to 2 and both int32 limits are included, since a stored
    // type can be any 32-bit number.
    const struct
    {
        int32_t kind;
        bool supported;
    } cases[] = {{0, true},
                 {1, true},
                 {2, true},
                 {3, false},
                 {-1, false},
                 {std::numeric_limits<int32_t>::min(), false},
                 {std::numeric_limits<int32_t>::max(), false}};
    for (const auto& c : cases)
        EXPECT_EQ(c.supported, isSupportedRestrictionListKind(c.kind)) << c.kind;
}

} // namespace
