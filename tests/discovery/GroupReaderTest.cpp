/*
 * Checks how a JSON element is read into a group: which values are converted, which are refused,
 * and which defaults apply when a key is missing. The expected results are built by writing a
 * fresh group and merging a small patch into it, so the tests depend on the writer as well as the
 * reader. A member object that is absent may keep other values than one that is present but empty,
 * and the table holds rows for both. Missing or mistyped required keys are tested apart, because
 * they make the read throw.
 */
#include <functional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "discovery/Group.h"
#include "discovery/GroupReader.h"

using nlohmann::json;
using namespace ConfigurationObjects;

namespace
{

// One read: the element (its keys set over {"type":1,"id":"g"}) is read into a
// group; its written form must equal a fresh group's with `patch` merged in
// (a null in the patch removes a key). `check` looks at what the writer does
// not show.
struct ReadCase
{
    // Becomes the test name, so it must be unique in the table and made of letters, digits and
    // underscores.
    std::string name;
    json element;
    // Lists just the differences from a fresh group. An empty patch therefore states that the
    // element's extra keys had no visible effect, as when blockAdvertising is given as 1 and stays
    // false.
    json patch;
    // May be left out of a row; the test body skips it when empty. It is needed for state such as
    // outputGain, which is read but not written.
    std::function<void(const Group&)> check = nullptr;
};

std::ostream& operator<<(std::ostream& out, const ReadCase& c)
{
    return out << c.name;
}

class GroupReads : public ::testing::TestWithParam<ReadCase>
{
};

// Parses the writer's text. A group that could not be written would come back as an empty object
// and fail the comparison.
json written(const Group& group)
{
    return json::parse(groupToJsonText(group));
}

TEST_P(GroupReads, ReadDefaults)
{
    const ReadCase& c = GetParam();
    json element = {{"type", 1}, {"id", "g"}};
    // Keys are assigned one by one because merge_patch would take a null as an order to delete the
    // key, and rows such as RtpProfileNullStillPresent need the null to reach the reader.
    for (const auto& item : c.element.items())
        element[item.key()] = item.value(); // nulls included
    Group group;
    readGroup(element, group);

    // Taken from a group that was not read, so it shows the built defaults: presence format 0,
    // encoder 0 and hangTimerSecs -1. Rows where reading gives 1, 21 or 11 instead must say so in
    // their patch.
    json expected = written(Group());
    expected["type"] = 1;
    expected["id"] = "g";
    // Nested objects are merged member by member, so {"presence":{"format":1}} leaves the other
    // presence values alone. Arrays are replaced whole, which is why list rows spell out complete
    // entries.
    expected.merge_patch(c.patch);
    // Compared as JSON values and not as text, so 2 and 2.0 count as equal and key order plays no
    // part.
    EXPECT_EQ(written(group), expected);
    if (c.check)
        c.check(group);
}

// An entry of which only the host was given. It differs from a fresh entry in verifyPeer, which
// reading sets to true when the key is missing. It must stand above kReads, whose rows copy it
// during initialisation.
const json kEntryRead = json::parse(R"({"additionalProtocols":"","allowSelfSignedCertificate":false,)"
                                    R"("caCertificates":[],"certificate":"","certificateKey":"",)"
                                    R"("connectionTimeoutSecs":0,"disableMessageSigning":false,)"
                                    R"("host":{"address":"h","port":7443},"path":"","protocol":0,"sni":"",)"
                                    R"("tcpTxOptions":{"priority":3,"ttl":-1},"transactionTimeoutMs":0,)"
                                    R"("verifyPeer":true})");

// Takes base by value, so the shared kEntryRead stays unchanged for the other rows.
json withKeys(json base, const json& patch)
{
    base.merge_patch(patch);
    return base;
}

json rtpProfileRead(const json& patch)
{
    Group group;
    // Without the flag the writer would leave the profile out, and there would be nothing to start
    // from.
    group.hasRtpProfile = true;
    json profile = written(group)["rtpProfile"];
    // The one default in which a read profile differs from a built one, 20 against 100. The patch
    // is merged afterwards, so a row can still override it.
    profile["jitterMinMs"] = 20;
    profile.merge_patch(patch);
    return profile;
}

// Numbers are cut to the width of their member: 65537 gives 1, 70000 gives 4464, and 300 gives 44
// in an 8-bit one. A missing signalled inactivity is four times the plain one, so 700 gives 2800
// and 1073741824 wraps to 0. Lists of strings, small numbers and server entries are dropped whole
// for one bad element, while ignoreSources and the translations keep an empty entry in its place.
// A priorityTranslation without tx stops there, so its priority is not read.
const ReadCase kReads[] = {
    {"OnlyRequiredKeys", json::object(), json::object(),
     [](const Group& g)
     {
         // The flag is checked directly, as it records whether the key was present at all: a
         // number or even a null under rtpProfile is enough to have the profile written.
         EXPECT_FALSE(g.hasRtpProfile);
         EXPECT_TRUE(g.attached.is_null());
     }},
    {"FractionalTypeTruncated", {{"type", 1.9}}, json::object()},
    {"EmptyPresenceTakesReadDefaults", {{"presence", json::object()}}, {{"presence", {{"format", 1}}}}},
    {"PresenceNotAnObjectTakesReadDefaults", {{"presence", "x"}}, {{"presence", {{"format", 1}}}}},
    {"PresenceValuesRead",
     {{"presence", {{"format", 2}, {"intervalSecs", 7.9}, {"listenOnly", true}}}},
     {{"presence", {{"format", 2}, {"intervalSecs", 7}, {"listenOnly", true}}}}},
    {"PresenceFormatBooleanIsWrongType", {{"presence", {{"format", true}}}}, {{"presence", {{"format", 1}}}}},
    {"TxAudioNumberGivesReadDefaults", {{"txAudio", 5}}, {{"txAudio", {{"encoder", 21}}}}},
    {"TxAudioEmptyGivesReadDefaults", {{"txAudio", json::object()}}, {{"txAudio", {{"encoder", 21}}}}},
    {"TxAudioRead",
     {{"txAudio", {{"encoder", 12}, {"framingMs", 20}, {"enabled", false}, {"hdrExtType", 2}}}},
     {{"txAudio", {{"encoder", 12}, {"framingMs", 20}, {"enabled", false}, {"hdrExtType", 2}}}}},
    {"RtpProfileNumberSetsFlagAndReadDefaults",
     {{"rtpProfile", 5}},
     {{"rtpProfile", rtpProfileRead(json::object())}},
     [](const Group& g) { EXPECT_TRUE(g.hasRtpProfile); }},
    {"RtpProfileNullStillPresent", {{"rtpProfile", nullptr}}, {{"rtpProfile", rtpProfileRead(json::object())}}},
    {"SignalledInactivityFollowsInactivity",
     {{"rtpProfile", {{"inboundProcessorInactivityMs", 700}}}},
     {{"rtpProfile",
       rtpProfileRead({{"inboundProcessorInactivityMs", 700}, {"signalledInboundProcessorInactivityMs", 2800}})}}},
    {"SignalledInactivityWrapsWithoutOverflow",
     {{"rtpProfile", {{"inboundProcessorInactivityMs", 1073741824}}}},
     {{"rtpProfile",
       rtpProfileRead({{"inboundProcessorInactivityMs", 1073741824}, {"signalledInboundProcessorInactivityMs", 0}})}}},
    {"SignalledInactivityGiven",
     {{"rtpProfile", {{"signalledInboundProcessorInactivityMs", 9}, {"jitterMinMs", 40}, {"mode", 3}}}},
     {{"rtpProfile",
       rtpProfileRead({{"signalledInboundProcessorInactivityMs", 9}, {"jitterMinMs", 40}, {"mode", 3}})}}},
    {"RangerPacketsEmpty", {{"rangerPackets", json::object()}}, {{"rangerPackets", {{"hangTimerSecs", 11}}}}},
    {"RangerPacketsAbsentKeepsBuilt", {{"name", "n"}}, {{"name", "n"}}},
    {"IntegerTakesBoolean", {{"maxRxSecs", true}}, {{"maxRxSecs", 1}}},
    {"BooleanRefusesNumber", {{"blockAdvertising", 1}}, json::object()},
    {"BooleanRead", {{"blockAdvertising", true}, {"lbCrypto", true}}, {{"blockAdvertising", true}, {"lbCrypto", true}}},
    {"TextOfWrongTypeKeepsReset", {{"name", 5}, {"source", nullptr}}, json::object()},
    {"UnsignedWraps", {{"securityLevel", -1}}, {{"securityLevel", 4294967295u}}},
    {"CodeRefusesBoolean", {{"inboundAliasGenerationPolicy", true}}, json::object()},
    {"SmallIntegerNarrowed", {{"blobRtpPayloadType", 65537}}, {{"blobRtpPayloadType", 1}}},
    {"SmallIntegerMissingKeeps66", {{"blobRtpPayloadType", "96"}}, json::object()},
    {"AddressNotAnObjectEmpties", {{"rx", "239.1.1.1"}}, json::object()},
    {"AddressPortOfWrongType",
     {{"rx", {{"address", "239.1.1.1"}, {"port", "x"}}}},
     {{"rx", {{"address", "239.1.1.1"}, {"port", 0}}}}},
    {"AddressRead",
     {{"tx", {{"address", "239.1.1.2"}, {"port", 5000.5}}}},
     {{"tx", {{"address", "239.1.1.2"}, {"port", 5000}}}}},
    {"TxOptionsEmpty", {{"txOptions", json::object()}}, json::object()},
    {"TxOptionsPriorityBooleanIsWrongType",
     {{"txOptions", {{"priority", true}, {"ttl", 8}}}},
     {{"txOptions", {{"priority", 3}, {"ttl", 8}}}}},
    {"ServerEntryReadDefaults",
     {{"corvanes", json::array({{{"host", {{"address", "h"}, {"port", 7443}}}}})}},
     {{"corvanes", json::array({kEntryRead})}},
     [](const Group& g) { EXPECT_TRUE(g.corvanes.at(0).verifyPeer); }},
    {"ServerEntryRead",
     {{"corvanes", json::array({{{"host", {{"address", "h"}, {"port", 7443}}},
                                 {"verifyPeer", false},
                                 {"caCertificates", {"c1", "c2", "c3"}},
                                 {"tcpTxOptions", {{"ttl", 9}}},
                                 {"protocol", 2.5},
                                 {"sni", "s"}}})}},
     {{"corvanes", json::array({withKeys(kEntryRead, {{"verifyPeer", false},
                                                      {"caCertificates", {"c1", "c2", "c3"}},
                                                      {"tcpTxOptions", {{"priority", 3}, {"ttl", 9}}},
                                                      {"protocol", 2},
                                                      {"sni", "s"}})})}}},
    {"ServerEntryWithoutHostFailsWholeList",
     {{"corvanes", json::array({{{"host", {{"address", "h"}, {"port", 7443}}}}, {{"sni", "s"}}})}},
     json::object(),
     [](const Group& g) { EXPECT_TRUE(g.corvanes.empty()); }},
    {"ServerEntryNotAnObjectFailsWholeList", {{"corvanes", json::array({{{"host", "h"}}, 5})}}, json::object()},
    {"ServerListAsObjectIgnored", {{"corvanes", {{"host", {{"address", "h"}}}}}}, json::object()},
    {"ClusterRead",
     {{"corvaneCluster",
       {{"connectionStrategy", 1}, {"rolloverSecs", true}, {"corvanes", json::array({{{"host", "h"}}})}}}},
     {{"corvaneCluster",
       {{"connectionStrategy", 1},
        {"connectionTimeoutSecs", 5},
        {"corvanes", json::array({withKeys(kEntryRead, {{"host", {{"address", ""}, {"port", 0}}}})})},
        {"rolloverSecs", 1},
        {"transactionTimeoutMs", 10000}}}}},
    {"ClusterWithoutEntriesStaysHidden",
     {{"corvaneCluster", {{"rolloverSecs", 3}}}},
     json::object(),
     [](const Group& g) { EXPECT_EQ(g.corvaneCluster.rolloverSecs, 3); }},
    {"AudioOutputGainKeptNotWritten",
     {{"audio", {{"outputGain", 7}, {"outputLevelLeft", 50}}}},
     {{"audio", {{"outputLevelLeft", 50}}}},
     [](const Group& g) { EXPECT_EQ(g.audio.outputGain, 7); }},
    {"TimelineEmpty", {{"timeline", json::object()}}, json::object()},
    {"GateIn",
     {{"gateIn", {{"coefficient", 2}, {"hangMs", true}, {"useVad", true}}}},
     {{"gateIn", {{"coefficient", 2.0}, {"hangMs", 1}, {"useVad", true}}}}},
    {"GateInNotAnObject", {{"gateIn", "x"}}, json::object()},
    {"StringListAllOrNothing", {{"presenceGroupAffinities", {"a", 1}}}, json::object()},
    {"StringListRead", {{"presenceGroupAffinities", {"b", "a"}}}, {{"presenceGroupAffinities", {"b", "a"}}}},
    {"SmallListTakesBooleansAndFractions",
     {{"specializerAffinities", {1, true, 2.9, 65536}}},
     {{"specializerAffinities", {1, 1, 2, 0}}}},
    {"SmallListAllOrNothing", {{"specializerAffinities", {1, "2"}}}, json::object()},
    {"IgnoreSourcesNonObjectGivesEmptyEntry",
     {{"ignoreSources", {5, {{"nodeId", "n"}, {"alias", 3}}}}},
     {{"ignoreSources", json::parse(R"([{"alias":"","nodeId":""},{"alias":"","nodeId":"n"}])")}}},
    {"TranslationsDefaultToZero",
     {{"inboundRtpPayloadTypeTranslations", {{{"external", 70000}, {"ostrel", true}}, 3}}},
     {{"inboundRtpPayloadTypeTranslations",
       json::parse(R"([{"external":4464,"ostrel":1},{"external":0,"ostrel":0}])")}}},
    {"PriorityTranslationMissingTxEndsObject",
     {{"priorityTranslation", {{"rx", {{"address", "a"}, {"port", 5}}}, {"priority", 7}}}},
     {{"priorityTranslation", {{"rx", {{"address", "a"}, {"port", 5}}}}}}},
    {"PriorityTranslationRxNotAnObject",
     {{"priorityTranslation", {{"rx", 5}, {"tx", {{"address", "b"}}}, {"priority", 2}}}},
     {{"priorityTranslation", {{"tx", {{"address", "b"}, {"port", 0}}}, {"priority", 2}}}}},
    {"PriorityTranslationAfterItStillRead",
     {{"priorityTranslation", json::object()}, {"stickyTidHangSecs", 3}, {"gateIn", {{"enabled", true}}}},
     {{"stickyTidHangSecs", 3}, {"gateIn", {{"enabled", true}}}}},
    {"DefaultAudioPriorityNarrowedOrKept",
     {{"defaultAudioPriority", {{"tx", 300}, {"rx", "x"}}}},
     {{"defaultAudioPriority", {{"tx", 44}, {"rx", 0}}}}},
    {"BridgeDetail",
     {{"bridgeTargetOutputDetail",
       {{"mode", true},
        {"mixedStreamTxParams",
         {{"priority", 257}, {"alias", "a"}, {"txId", -1}, {"audioUri", {{"uri", "u"}, {"repeatCount", 2}}}}}}}},
     {{"bridgeTargetOutputDetail",
       {{"mode", 0},
        {"mixedStreamTxParams",
         {{"priority", 1},
          {"alias", "a"},
          {"txId", 4294967295u},
          {"audioUri", {{"uri", "u"}, {"repeatCount", 2}}}}}}}}},
    {"Impairments", {{"txImpairment", {{"jitterMs", 4}}}, {"rxImpairment", 1}}, {{"txImpairment", {{"jitterMs", 4}}}}},
    {"Captures",
     {{"rxCapture", {{"enabled", true}, {"filePrefix", "p"}}}, {"txCapture", {{"maxMb", 2}}}},
     {{"rxCapture", {{"enabled", true}, {"filePrefix", "p"}}}, {"txCapture", {{"maxMb", 2}}}}},
    {"AppTransport", {{"appTransport", {{"enabled", true}, {"id", 4}}}}, {{"appTransport", {{"enabled", true}}}}},
    {"AttachedCopied", {{"_attached", {{"k", {1, 2}}}}}, {{"_attached", {{"k", {1, 2}}}}}},
    {"AttachedNullNotKept",
     {{"_attached", nullptr}},
     json::object(),
     [](const Group& g) { EXPECT_TRUE(g.attached.is_null()); }},
    {"UnknownKeysIgnored", {{"whatever", {{"a", 1}}}}, json::object()},
};

// Names each test after its row, so a failure points to the rule and not to an index.
INSTANTIATE_TEST_SUITE_P(Table, GroupReads, ::testing::ValuesIn(kReads),
                         [](const ::testing::TestParamInfo<ReadCase>& info) { return info.param.name; });

// Type must be a number and id a string, in an element that is an object. Each element breaks one
// of these conditions. A boolean type is refused here although some other integer members accept
// true as 1, and a fractional type passes, as the table row with 1.9 shows.
TEST(GroupReads, RequiredKeysFailTheGroup)
{
    const json failing[] = {
        json::array({1}),
        json("g"),
        {{"id", "g"}},
        {{"type", true}, {"id", "g"}},
        {{"type", "1"}, {"id", "g"}},
        {{"type", 1}},
        {{"type", 1}, {"id", 5}},
    };
    for (const json& element : failing)
    {
        // A new group for each element, so nothing left by an earlier failed read can affect the
        // next.
        Group group;
        // The exception type matters: the JSON library's own errors do not derive from
        // std::invalid_argument, so one escaping from the reader would fail the test. The dump
        // tells which element was being read.
        EXPECT_THROW(readGroup(element, group), std::invalid_argument) << element.dump();
    }
}

} // namespace
