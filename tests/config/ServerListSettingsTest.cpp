/*
 * Exercises the writer, the reader and the ordering function for round-trip behaviors. The
 * comparator works on JSON values while a loaded server holds structs, so the last test joins the
 * pieces: it reads a list, turns the structs back into JSON for each comparison and sorts in
 * place.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/CorvaneServer.h"
#include "config/ServerListSettings.h"

using nlohmann::json;
using namespace ConfigurationObjects;

TEST(RoundTripBehaviors, WriterEmitsExactlyTheThreeMembersAsUnsignedNumbers)
{
    CorvaneCvRtTimingBehavior behavior;
    behavior.behavior = rtBehaviorDropPeer;
    behavior.atOrAboveMs = 1500;
    behavior.runCmd = "drop ${peer} ${ms}";
    behavior.attached = {{"not", "written"}};

    // Starting from an array shows that the writer replaces the old value instead of adding to it.
    json out = json::array({1, 2});
    to_json(out, behavior);
    EXPECT_EQ(out, json({{"behavior", 99}, {"atOrAboveMs", 1500}, {"runCmd", "drop ${peer} ${ms}"}}));
    // JSON equality ignores whether a number is stored signed or unsigned, so the storage type
    // needs its own check.
    EXPECT_TRUE(out["behavior"].is_number_unsigned());
    EXPECT_TRUE(out["atOrAboveMs"].is_number_unsigned());

    behavior.atOrAboveMs = 4294967295u;
    EXPECT_EQ(json(behavior)["atOrAboveMs"].get<uint64_t>(), 4294967295u);
}

TEST(RoundTripBehaviors, ComparatorOrdersHigherThresholdsFirst)
{
    struct Case
    {
        json a;
        json b;
        bool aFirst;
    };
    // Equal thresholds give false, which std::sort requires of its comparator. Conversion happens
    // before comparing: -1 wraps to a huge unsigned value and beats 7, 2.9 is cut to 2 and ties
    // with 2, and true counts as 1.
    const Case cases[] = {
        {{{"atOrAboveMs", 500}}, {{"atOrAboveMs", 100}}, true},
        {{{"atOrAboveMs", 100}}, {{"atOrAboveMs", 500}}, false},
        {{{"atOrAboveMs", 100}}, {{"atOrAboveMs", 100}}, false},
        {{{"atOrAboveMs", 4294967295u}}, {{"atOrAboveMs", 0}}, true},
        {{{"atOrAboveMs", -1}}, {{"atOrAboveMs", 7}}, true}, // compared as unsigned
        {{{"atOrAboveMs", 2.9}}, {{"atOrAboveMs", 2}}, false},
        {{{"atOrAboveMs", true}}, {{"atOrAboveMs", 0}}, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(compareRtBehaviorsDescending(c.a, c.b), c.aFirst) << c.a << " vs " << c.b;
}

// Raw JSON entries need a numeric threshold before they are sorted with this comparator, or the
// exception leaves the sort midway.
TEST(RoundTripBehaviors, ComparatorRejectsValuesWithoutANumericThreshold)
{
    const json good = {{"atOrAboveMs", 1}};
    EXPECT_THROW(compareRtBehaviorsDescending(json::object(), good), json::out_of_range);
    EXPECT_THROW(compareRtBehaviorsDescending(good, {{"atOrAboveMs", "5"}}), json::type_error);
    EXPECT_THROW(compareRtBehaviorsDescending(good, {{"atOrAboveMs", nullptr}}), json::type_error);
}

// Start-up orders the loaded list once; the relay core then applies the first
// entry at or below a measured round trip.
TEST(RoundTripBehaviors, LoadedListSortsHighestThresholdFirst)
{
    CorvaneServer server;
    from_json(json::parse(R"({"peerRtBehaviors": [
        {"atOrAboveMs": 100, "runCmd": "c100"}, {"atOrAboveMs": 500, "behavior": 3, "runCmd": "c500"},
        {"runCmd": "c0"}, {"atOrAboveMs": 250.7, "runCmd": "c250"}]})"),
              server);
    // Writing the structs back to JSON gives the entry loaded without a threshold the value 0, so
    // it sorts last instead of throwing.
    std::sort(server.peerRtBehaviors.begin(), server.peerRtBehaviors.end(),
              [](const CorvaneCvRtTimingBehavior& a, const CorvaneCvRtTimingBehavior& b)
              { return compareRtBehaviorsDescending(json(a), json(b)); });

    std::vector<std::string> commands;
    std::vector<uint32_t> thresholds;
    for (const auto& behavior : server.peerRtBehaviors)
    {
        commands.push_back(behavior.runCmd);
        thresholds.push_back(behavior.atOrAboveMs);
    }
    EXPECT_EQ(thresholds, (std::vector<uint32_t>{500, 250, 100, 0}));
    EXPECT_EQ(commands, (std::vector<std::string>{"c500", "c250", "c100", "c0"}));
    EXPECT_EQ(server.peerRtBehaviors[0].behavior, 3u);
}
