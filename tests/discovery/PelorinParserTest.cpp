/*
 * Checks how talk group documents become TalkgroupAsset entries, mostly through a table of inputs.
 * Helpers build the JSON text, each table row pairs a text with its expected outcome, and one
 * parameterized test feeds the row to PelorinParser::parse and compares the return value, the list
 * and the log. The expected node id and group names come from the helpers, so helpers and
 * assertions have to change together. A separate test parses one richer group and writes it back
 * to JSON.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "discovery/JsonDepthLimit.h"
#include "discovery/PelorinParser.h"
#include "shared/RecordingLogger.h"

using nlohmann::json;
using namespace ConfigurationObjects;

namespace
{

const char* const kNoElementsLine = "no talk group elements found";

// One document: the result, the assets appended after the one the list held
// before (their group ids and types, all with the node id `nodeId`), and
// whether the parser's one line was written.
struct PelorinCase
{
    std::string name;
    std::string text;
    // Passes a null pointer instead of `text`, which a std::string cannot express itself.
    bool nullText = false;
    bool result = false;
    // Runs parallel to `types`: the test indexes both with the same counter, so a row needs
    // equally many of each.
    std::vector<std::string> ids = {};
    std::vector<uint32_t> types = {};
    bool logsNoElements = false;
};

// GoogleTest prints a parameter through this operator; without it, a failing row would show up as
// raw bytes.
std::ostream& operator<<(std::ostream& out, const PelorinCase& c)
{
    return out << c.name;
}

// A null `thingInfo` leaves the key out altogether, while a null `talkGroups` is written as an
// explicit null.
std::string document(const json& talkGroups, const json& thingInfo = {{"id", "NODE-1"}})
{
    json doc = {{"talkGroups", talkGroups}, {"other", {1, 2}}};
    if (!thingInfo.is_null())
        doc["thingInfo"] = thingInfo;
    return doc.dump();
}

json groupElement(const char* id, const json& type = 1)
{
    return {{"type", type}, {"id", id}, {"name", std::string("name of ") + id}};
}

// The whole document nests attachedLevels + 3 deep. With kMaxJsonNestingDepth - 3 it lands exactly
// on the limit and is read; one level more is refused.
std::string nestedTalkGroup(size_t attachedLevels)
{
    // {"talkGroups":[{..., "_attached": X}]}: X sits three levels down.
    json attached = "leaf";
    for (size_t i = 0; i < attachedLevels; ++i)
        attached = json::array({std::move(attached)});
    json element = groupElement("deep");
    element["_attached"] = std::move(attached);
    return document(json::array({element}));
}

// Omitted trailing fields mean failure, no assets and no log line. Empty or absent talk groups
// fail with the line, whereas a non-empty object or a scalar such as 5 succeeds and adds nothing.
// Unusable elements are skipped without failing the rest, and a type of 1.9 is read as 1.
const PelorinCase kCases[] = {
    {"NullText", "", true},
    {"EmptyText", ""},
    {"InvalidJson", "{\"talkGroups\":["},
    {"TrailingText", document(json::array({groupElement("a")})) + " x"},
    {"Comment", "/* c */" + document(json::array({groupElement("a")}))},
    {"InvalidUtf8", "{\"talkGroups\":[{\"type\":1,\"id\":\"\xC3(\"}],\"thingInfo\":{\"id\":\"N\"}}"},
    {"TopLevelArray", "[]"},
    {"TopLevelString", "\"x\""},
    {"TopLevelNull", "null", false, false, {}, {}, true},
    {"NoTalkGroups", R"({"thingInfo":{"id":"N"}})", false, false, {}, {}, true},
    {"TalkGroupsNull", document(nullptr), false, false, {}, {}, true},
    {"TalkGroupsEmptyArray", document(json::array()), false, false, {}, {}, true},
    {"TalkGroupsEmptyObject", document(json::object()), false, false, {}, {}, true},
    {"TalkGroupsObjectReadsNothing", document({{"a", groupElement("a")}}), false, true},
    {"TalkGroupsScalarReadsNothing", document(5), false, true},
    {"NoThingInfo", document(json::array({groupElement("a"), groupElement("b")}), nullptr), false, true},
    {"ThingInfoIdNotText", document(json::array({groupElement("a")}), {{"id", 7}}), false, true},
    {"ThingInfoNotObject", document(json::array({groupElement("a")}), "N"), false, true},
    {"TwoGroups", document(json::array({groupElement("a"), groupElement("b", 3)})), false, true, {"a", "b"}, {1, 3}},
    {"SecondWithoutIdSkipped",
     document(json::array({groupElement("a"), {{"type", 1}, {"name", "x"}}})),
     false,
     true,
     {"a"},
     {1}},
    {"FractionalType", document(json::array({groupElement("a", 1.9)})), false, true, {"a"}, {1}},
    {"BooleanTypeSkipped",
     document(json::array({groupElement("a", true), groupElement("b")})),
     false,
     true,
     {"b"},
     {1}},
    {"TextTypeSkipped", document(json::array({groupElement("a", "1")})), false, true},
    {"NonObjectElementsSkipped",
     document(json::array({5, "g", json::array(), groupElement("c")})),
     false,
     true,
     {"c"},
     {1}},
    {"DeepestDocumentRead", nestedTalkGroup(kMaxJsonNestingDepth - 3), false, true, {"deep"}, {1}},
    {"TooDeepRefused", nestedTalkGroup(kMaxJsonNestingDepth - 2)},
    {"HugeNestingRefused", std::string(100000, '[') + std::string(100000, ']')},
};

class PelorinDocuments : public ::testing::TestWithParam<PelorinCase>
{
};

TEST_P(PelorinDocuments, Parse)
{
    const PelorinCase& c = GetParam();
    RecordingLogger logger;
    // The list starts with one marked entry, so appending can be told from replacing, and a
    // failure has something to clear.
    std::vector<TalkgroupAsset> assets(1);
    assets[0].nodeId = "EARLIER";

    const bool result = PelorinParser::parse(assets, c.nullText ? nullptr : c.text.c_str());

    ASSERT_EQ(result, c.result);
    if (!result)
    {
        EXPECT_TRUE(assets.empty()) << "a failed call empties the list";
    }
    else
    {
        // Has to be an ASSERT, since the loop below indexes up to this size. For TwoGroups that is
        // 3: the earlier entry, then a and b.
        ASSERT_EQ(assets.size(), 1 + c.ids.size());
        EXPECT_EQ(assets[0].nodeId, "EARLIER");
        for (size_t i = 0; i < c.ids.size(); ++i)
        {
            const TalkgroupAsset& asset = assets[1 + i];
            EXPECT_EQ(asset.nodeId, "NODE-1");
            EXPECT_EQ(asset.group.id, c.ids[i]);
            EXPECT_EQ(asset.group.type, c.types[i]);
            EXPECT_EQ(asset.group.name, "name of " + c.ids[i]);
            EXPECT_NE(groupToJsonText(asset.group), "{}");
        }
    }
    // The two checks together prove that the expected line came once and that nothing else was
    // logged.
    EXPECT_EQ(logger.count('E', kNoElementsLine), c.logsNoElements ? 1 : 0);
    EXPECT_EQ(logger.lines().size(), c.logsNoElements ? 1u : 0u);
}

// The row name becomes the test name's suffix, so it must be unique and hold no spaces or
// punctuation.
INSTANTIATE_TEST_SUITE_P(Table, PelorinDocuments, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<PelorinCase>& info) { return info.param.name; });

// Besides values that must survive the round trip, this covers an empty rtpProfile, which comes
// back with jitterMinMs filled in as 20, and corvanes, which must stay inside corvaneCluster and
// not appear at the top level.
TEST(PelorinParser, GroupIsReadWithItsAttachedValueAndWrittenBack)
{
    json element = groupElement("a");
    element["_attached"] = {{"vendor", {{"x", 1}}}};
    element["corvaneCluster"] = {{"corvanes", json::array({{{"host", {{"address", "cv"}, {"port", 7443}}}}})}};
    element["rtpProfile"] = json::object();
    std::vector<TalkgroupAsset> assets;
    ASSERT_TRUE(PelorinParser::parse(assets, document(json::array({element})).c_str()));
    ASSERT_EQ(assets.size(), 1u);
    const json written = json::parse(groupToJsonText(assets[0].group));
    EXPECT_EQ(written["_attached"], element["_attached"]);
    EXPECT_EQ(written["corvaneCluster"]["corvanes"][0]["host"]["address"], "cv");
    EXPECT_FALSE(written.contains("corvanes"));
    EXPECT_EQ(written["rtpProfile"]["jitterMinMs"], 20);
}

} // namespace
