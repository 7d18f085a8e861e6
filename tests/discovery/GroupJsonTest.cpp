/*
 * Checks the JSON text written for groups, server entries and discovered records, and the reading
 * of service records and depth-limited JSON. Fixed texts pin down fresh objects, while single
 * rules are table rows run through one shared test body per table. Tables and the constants they
 * use are namespace-scope objects initialised from top to bottom, so a constant must stand above
 * the table that needs it. The writers and readers tested here report failure by value, as "{}" or
 * false, so the tests look for those and not for exceptions.
 */
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "discovery/DiscoveredRecords.h"
#include "discovery/Group.h"
#include "discovery/JsonDepthLimit.h"

using nlohmann::json;
using namespace ConfigurationObjects;

namespace
{

// Written by hand from the format's tables, not from the writer: the 46 keys
// of a fresh group in byte order, compact.
const char* const kFreshGroupText =
    R"({"alias":"","allowLoopback":false,"anonymousAlias":"","appTransport":{"enabled":false,"id":""},)"
    R"("audio":{"enabled":true,"inputGain":0,"inputHardwareId":"","inputId":0,"outputHardwareId":"","outputId":0,)"
    R"("outputLevelLeft":100,"outputLevelRight":100,"outputMuted":false},"blobRtpPayloadType":66,)"
    R"("blockAdvertising":false,"bridgeTargetOutputDetail":{"mixedStreamTxParams":{"alias":"",)"
    R"("aliasSpecializer":0,"audioUri":{"repeatCount":0,"uri":""},"flags":0,"includeNodeId":false,"muted":false,)"
    R"("priority":0,"reBegin":false,"receiverRxMuteForAliasSpecializer":false,"subchannelTag":0,"txId":0},)"
    R"("mode":0},"cryptoPassword":"","defaultAudioPriority":{"rx":0,"tx":0},"disablePacketEvents":false,)"
    R"("enableMulticastFailover":false,"gateIn":{"coefficient":1.75,"enabled":false,"hangMs":1500,)"
    R"("useVad":false,"windowMax":125,"windowMin":25},"id":"","ignoreAudioTraffic":false,"ignoreSources":[],)"
    R"("inboundAliasGenerationPolicy":0,"inboundRtpPayloadTypeTranslations":[],"interfaceName":"",)"
    R"("languageCode":"","lbCrypto":false,"maxRxSecs":0,"multicastFailoverSecs":10,"name":"",)"
    R"("presence":{"format":0,"intervalSecs":30,"listenOnly":false,"minIntervalSecs":5,"reduceImmediacy":false},)"
    R"("presenceGroupAffinities":[],"priorityTranslation":{"priority":0,"rx":{"address":"","port":0},)"
    R"("tx":{"address":"","port":0}},"rangerPackets":{"count":5,"hangTimerSecs":-1},"rfc4733RtpPayloadId":0,)"
    R"("rtcpPresenceRx":{"address":"","port":0},"rx":{"address":"","port":0},)"
    R"("rxCapture":{"enabled":false,"filePrefix":"","maxMb":10},)"
    R"("rxImpairment":{"errorPercentage":0,"jitterMs":0,"lossPercentage":0},"securityLevel":0,"source":"",)"
    R"("specializerAffinities":[],"spokenName":"","stickyTidHangSecs":10,"synVoice":"",)"
    R"("timeline":{"enabled":true,"maxAudioTimeMs":30000,"recordAudio":true},"tx":{"address":"","port":0},)"
    R"("txAudio":{"blockCount":0,"customRtpPayloadType":-1,"dtx":false,"enableSmoothing":true,"enabled":true,)"
    R"("encoder":0,"encoderName":"","extensionSendInterval":10,"fdx":false,"framingMs":60,"hdrExtType":0,)"
    R"("initialHeaderBurst":5,"maxTxSecs":0,"noHdrExt":false,"resetRtpOnTx":true,"smoothedHangTimeMs":0,)"
    R"("startTxNotifications":5,"trailingHeaderBurst":5},"txCapture":{"enabled":false,"filePrefix":"","maxMb":10},)"
    R"("txImpairment":{"errorPercentage":0,"jitterMs":0,"lossPercentage":0},"txOptions":{"priority":3,"ttl":1},)"
    R"("type":0})";

// This is the state of an entry built in code. An entry read from JSON without the verifyPeer key
// ends up with true instead, so this text cannot serve as the expectation for a read entry.
const char* const kFreshEntryText =
    R"({"additionalProtocols":"","allowSelfSignedCertificate":false,"caCertificates":[],"certificate":"",)"
    R"("certificateKey":"","connectionTimeoutSecs":0,"disableMessageSigning":false,)"
    R"("host":{"address":"","port":0},"path":"","protocol":0,"sni":"","tcpTxOptions":{"priority":3,"ttl":-1},)"
    R"("transactionTimeoutMs":0,"verifyPeer":false})";

// The profile as built, with jitterMinMs at 100; reading a profile that lacks the key gives 20.
// The writer tests use this text both for the flagged profile and for full output.
const char* const kFreshRtpProfileText =
    R"({"inboundProcessorInactivityMs":500,"jitterForceTrimAtMs":0,"jitterMaxExceededClipHangMs":1500,)"
    R"("jitterMaxExceededClipPerc":10,"jitterMaxFactor":8,"jitterMaxMs":10000,"jitterMaxTrimMs":250,)"
    R"("jitterMinMs":100,"jitterTrimPercentage":10,"jitterUnderrunReductionAger":100,)"
    R"("jitterUnderrunReductionThresholdMs":1500,"latePacketSequenceRange":5,"latePacketTimestampRangeMs":2000,)"
    R"("mode":0,"rtcpPresenceTimeoutMs":45000,"signalledInboundProcessorInactivityMs":2000,"zombieLifetimeMs":15000})";

// Only the host differs from a fresh entry. The port must match the one in entryJsonAt, which
// builds the JSON expected for this entry.
Corvane entryAt(const char* address)
{
    Corvane entry;
    entry.host.address = address;
    entry.host.port = 7443;
    return entry;
}

// Wraps the number 1 in the given count of arrays: 0 gives 1 and 2 gives [[1]]. Placed in a
// group's attached value, the group object adds one more level, so kMaxJsonNestingDepth - 1 levels
// can still be written and kMaxJsonNestingDepth levels cannot.
json nestedArrays(size_t levels)
{
    json value = 1;
    for (size_t i = 0; i < levels; ++i)
        value = json::array({std::move(value)});
    return value;
}

TEST(GroupJson, FreshGroupWritesExactlyTheUnconditionalKeys)
{
    // Compared as text, so key order, spacing and number format count as well as the values.
    EXPECT_EQ(groupToJsonText(Group()), kFreshGroupText);
    // Guards the expected text itself: a key dropped from or added to the literal shows up here
    // even if the writer changed in the same way.
    EXPECT_EQ(json::parse(kFreshGroupText).size(), 46u);
    // An asset is reported as its group's text.
    EXPECT_EQ(groupToJsonText(TalkgroupAsset().group), kFreshGroupText);
}

TEST(GroupJson, FreshServerEntryWritesAllFourteenKeys)
{
    // The entry is written straight through to_json, so its keys are checked without the rules
    // that decide whether a group shows its entries.
    json j;
    to_json(j, Corvane());
    EXPECT_EQ(j.dump(), kFreshEntryText);
    EXPECT_EQ(j.size(), 14u);
}

// One rule of the writer: the group is prepared by `setup`; the written
// object must hold `present` (each key with exactly that value) and lack
// every key of `absent`.
struct WriterCase
{
    // Also used as the test name by the generator below, so it must be unique within the table and
    // hold only letters, digits and underscores.
    std::string name;
    std::function<void(Group&)> setup;
    // A JSON object naming just the keys the row cares about. Other keys in the written group are
    // not checked, but the value of a named key must match in full, nested members included.
    json present;
    std::vector<std::string> absent;
};

std::ostream& operator<<(std::ostream& out, const WriterCase& c)
{
    return out << c.name;
}

class GroupWriterRules : public ::testing::TestWithParam<WriterCase>
{
};

TEST_P(GroupWriterRules, Write)
{
    const WriterCase& c = GetParam();
    Group group;
    c.setup(group);
    // Parsing the output back allows lookups by key. Should the writer fall back to "{}", each
    // expected key is reported as missing.
    const json written = json::parse(groupToJsonText(group));
    for (const auto& item : c.present.items())
    {
        // ASSERT and not EXPECT, because written is const and operator[] on a const object has
        // undefined behaviour for a missing key; the test has to stop before that lookup.
        ASSERT_TRUE(written.contains(item.key())) << item.key();
        // Compare the text, so that signed and unsigned numbers must match too.
        EXPECT_EQ(written[item.key()].dump(), item.value().dump()) << item.key();
    }
    for (const std::string& key : c.absent)
        EXPECT_FALSE(written.contains(key)) << key;
}

// Has to be defined before kWriterCases, whose rows call entryJsonAt while the table is being
// initialised and copy this value there.
const json kFreshEntry = json::parse(kFreshEntryText);

// The JSON counterpart of entryAt: a fresh entry with its host object replaced as a whole.
json entryJsonAt(const char* address)
{
    json entry = kFreshEntry;
    entry["host"] = {{"address", address}, {"port", 7443}};
    return entry;
}

// Each row starts from its own fresh group. Rows with an empty present object check only that keys
// are missing, and rows with an empty absent list check only values.
const WriterCase kWriterCases[] = {
    {"Fresh", [](Group&) {}, json::object(), {"_attached", "rtpProfile", "corvaneCluster", "corvanes"}},
    {"NoRtpProfileUnlessRead",
     [](Group& g)
     {
         // The values are changed but hasRtpProfile stays false, which shows that the flag decides
         // whether the profile is written and not a difference from the defaults.
         g.rtpProfile.jitterMinMs = 33;
         g.rtpProfile.jitterMaxMs = 44;
     },
     json::object(),
     {"rtpProfile"}},
    {"RtpProfileWhenRead",
     [](Group& g) { g.hasRtpProfile = true; },
     {{"rtpProfile", json::parse(kFreshRtpProfileText)}},
     {}},
    {"ServersOnlyInListWriteList",
     [](Group& g)
     {
         // Two entries with different addresses, so that a swapped order would be noticed. With no
         // entries in the cluster, the plain list is what gets written.
         g.corvanes.push_back(entryAt("a"));
         g.corvanes.push_back(entryAt("b"));
     },
     {{"corvanes", json::array({entryJsonAt("a"), entryJsonAt("b")})}},
     {"corvaneCluster"}},
    {"ClusterWinsOverList",
     [](Group& g)
     {
         // Both places hold an entry, and only the cluster's "c" may appear. The entry "a" is left
         // out along with the whole corvanes key.
         g.corvanes.push_back(entryAt("a"));
         g.corvaneCluster.corvanes.push_back(entryAt("c"));
         g.corvaneCluster.connectionStrategy = 2;
     },
     {{"corvaneCluster",
       {{"connectionStrategy", 2},
        {"connectionTimeoutSecs", 5},
        {"corvanes", json::array({entryJsonAt("c")})},
        {"rolloverSecs", 10},
        {"transactionTimeoutMs", 10000}}}},
     {"corvanes"}},
    {"ClusterWithoutEntriesNotWritten",
     [](Group& g) { g.corvaneCluster.rolloverSecs = 99; },
     json::object(),
     {"corvaneCluster", "corvanes"}},
    {"FullOutputWritesEverything",
     [](Group& g) { g.prepareFullOutput(); },
     {{"rtpProfile", json::parse(kFreshRtpProfileText)},
      {"corvanes", json::array()},
      {"corvaneCluster",
       {{"connectionStrategy", 0},
        {"connectionTimeoutSecs", 5},
        {"corvanes", json::array()},
        {"rolloverSecs", 10},
        {"transactionTimeoutMs", 10000}}}},
     {}},
    {"AttachedEmptyObject", [](Group& g) { g.attached = json::object(); }, {{"_attached", json::object()}}, {}},
    {"AttachedArray",
     [](Group& g) {
         // The three elements have different JSON kinds, so the attached value is shown to be
         // carried as it is and not turned into an object or text.
         g.attached = json::array({1, "x", nullptr});
     },
     {{"_attached", json::array({1, "x", nullptr})}},
     {}},
    {"AttachedFalse", [](Group& g) { g.attached = false; }, {{"_attached", false}}, {}},
    {"AttachedNestedObject",
     [](Group& g) {
         // The braces form an object because each inner list is a pair starting with a string. The
         // keys are given as z, b and expected as b, z, which is the same object since the library
         // sorts keys.
         g.attached = {{"z", {{"a", 1.5}}}, {"b", -2}};
     },
     {{"_attached", {{"b", -2}, {"z", {{"a", 1.5}}}}}},
     {}},
    {"AttachedNullNotWritten", [](Group& g) { g.attached = nullptr; }, json::object(), {"_attached"}},
    {"AttachedAtTheDepthLimit",
     [](Group& g) { g.attached = nestedArrays(kMaxJsonNestingDepth - 1); },
     {{"_attached", nestedArrays(kMaxJsonNestingDepth - 1)}},
     {}},
    {"MemberObjectsNeverWriteAttached",
     [](Group& g)
     {
         // Values attached to members must not leak out: rx is expected with just its two keys,
         // and the group itself gets no _attached key from them.
         g.txAudio.attached = {{"x", 1}};
         g.rx.attached = 5;
     },
     {{"rx", {{"address", ""}, {"port", 0}}}},
     {"_attached"}},
    {"OutputGainNeverWritten",
     [](Group& g)
     {
         // Both gains are set so that the row shows inputGain being written as 3 while outputGain
         // is left out of the audio object.
         g.audio.outputGain = 12;
         g.audio.inputGain = 3;
     },
     {{"audio", json::parse(R"({"enabled":true,"inputGain":3,"inputHardwareId":"","inputId":0,)"
                            R"("outputHardwareId":"","outputId":0,"outputLevelLeft":100,"outputLevelRight":100,)"
                            R"("outputMuted":false})")}},
     {}},
    {"ListsInOrder",
     [](Group& g)
     {
         // Given in reverse alphabetical order, so a writer that sorted the list would fail the
         // row. The numeric list below runs from high to low for the same reason.
         g.presenceGroupAffinities = {"b", "a"};
         g.specializerAffinities = {65535, 2};
         RtpPayloadTypeTranslation translation;
         translation.external = 101;
         translation.ostrel = 96;
         // The second, untouched element must still be written, as zeros, and not skipped as
         // empty.
         g.inboundRtpPayloadTypeTranslations = {translation, RtpPayloadTypeTranslation()};
         Source source;
         source.nodeId = "N";
         source.alias = "A";
         g.ignoreSources = {source};
     },
     {{"presenceGroupAffinities", {"b", "a"}},
      {"specializerAffinities", {65535, 2}},
      {"inboundRtpPayloadTypeTranslations", json::parse(R"([{"external":101,"ostrel":96},{"external":0,"ostrel":0}])")},
      {"ignoreSources", json::parse(R"([{"alias":"A","nodeId":"N"}])")}},
     {}},
    {"CodesCarriedUnchanged",
     [](Group& g)
     {
         // The largest 32-bit unsigned value, which would come out as -1 if it passed through a
         // signed 32-bit type.
         g.type = 4294967295u;
         // Priority is written as an unsigned number, so -1 is expected as 4294967295.
         g.txOptions.priority = -1;
         g.txAudio.encoder = -7;
         g.securityLevel = 3000000000u;
     },
     {{"type", 4294967295u}, {"txOptions", {{"priority", 4294967295u}, {"ttl", 1}}}, {"securityLevel", 3000000000u}},
     {}},
    {"NonAsciiWrittenAsUtf8",
     [](Group& g)
     {
         // The literal is split because a hex escape takes in all hex digits that follow it, and
         // the letter e is one; unsplit, \x9F and the e would be read as a single number.
         g.name = "Gr\xC3\xBC\xC3\x9F"
                  "e";
     },
     {{"name", "Gr\xC3\xBC\xC3\x9F"
               "e"}},
     {}},
};

// The generator puts the row's name in place of an index, so a failure names the rule, as in
// Table/GroupWriterRules.Write/Fresh.
INSTANTIATE_TEST_SUITE_P(Table, GroupWriterRules, ::testing::ValuesIn(kWriterCases),
                         [](const ::testing::TestParamInfo<WriterCase>& info) { return info.param.name; });

// Texts the writer cannot produce: the whole group becomes "{}", and nothing
// is thrown to the caller.
struct UnwritableCase
{
    std::string name;
    // Changes a group whose id is already filled in, and must leave behind something that cannot
    // be written.
    std::function<void(Group&)> setup;
};

std::ostream& operator<<(std::ostream& out, const UnwritableCase& c)
{
    return out << c.name;
}

class UnwritableGroups : public ::testing::TestWithParam<UnwritableCase>
{
};

TEST_P(UnwritableGroups, GiveEmptyObject)
{
    Group group;
    // A valid value next to the bad one: the result must be "{}" and not a group with just the bad
    // member missing.
    group.id = "kept";
    GetParam().setup(group);
    // A starting value that the writer does not return here, so a call that throws cannot be
    // mistaken for one that gave "{}".
    std::string text = "unset";
    EXPECT_NO_THROW(text = groupToJsonText(group));
    EXPECT_EQ(text, "{}");
}

// The bytes break UTF-8 in different ways: C3 and F0 each need a continuation byte but 28, an
// opening parenthesis, follows; 80 is a continuation byte without a lead; FF and FE occur nowhere
// in UTF-8. The last row has valid text but is one level too deep once the group object is
// counted.
const UnwritableCase kUnwritableCases[] = {
    {"InvalidUtf8InName", [](Group& g) { g.name = "bad\xC3("; }},
    {"LoneContinuationByte", [](Group& g) { g.alias = "\x80"; }},
    {"InvalidUtf8InServerEntry",
     [](Group& g)
     {
         g.corvaneCluster.corvanes.push_back(entryAt("a"));
         // The bad text sits two levels down, in an entry of the cluster, and still costs the
         // whole group its output.
         g.corvaneCluster.corvanes.back().sni = "\xFF\xFE";
     }},
    {"InvalidUtf8InAttached",
     [](Group& g) {
         g.attached = {{"k", "\xF0\x28\x8C\x28"}};
     }},
    {"AttachedOneLevelTooDeep", [](Group& g) { g.attached = nestedArrays(kMaxJsonNestingDepth); }},
};

INSTANTIATE_TEST_SUITE_P(Table, UnwritableGroups, ::testing::ValuesIn(kUnwritableCases),
                         [](const ::testing::TestParamInfo<UnwritableCase>& info) { return info.param.name; });

// Fills members of many kinds, clears the group and compares it with a fresh one that has been
// given the two things clear must keep: the attached value and the full-output flag.
TEST(GroupJson, ClearEmptiesEverythingButKeepsAttachedAndFlag)
{
    Group group;
    group.attached = {{"keep", true}};
    // Full output makes the writer show the profile, the list and the cluster even when they are
    // empty, so leftovers in them would be visible in the text comparison.
    group.prepareFullOutput();
    group.id = "x";
    group.type = 1;
    group.hasRtpProfile = true;
    group.presenceGroupAffinities = {"a"};
    group.ignoreSources.resize(2);
    group.corvanes.push_back(entryAt("a"));
    group.corvaneCluster.corvanes.push_back(entryAt("b"));
    group.corvaneCluster.transactionTimeoutMs = 1;
    group.txAudio.encoder = 12;
    group.gateIn.coefficient = 3.0;
    group.txAudio.attached = 7;

    group.clear();

    Group expected;
    expected.attached = {{"keep", true}};
    expected.prepareFullOutput();
    EXPECT_EQ(groupToJsonText(group), groupToJsonText(expected));
    EXPECT_TRUE(group.isFullOutput());
    // Needs its own check, because with full output the profile is written whether or not this
    // flag is set.
    EXPECT_FALSE(group.hasRtpProfile);
    EXPECT_EQ(group.txAudio.attached, json(7)); // member base state untouched too
}

// Covers both ways of copying. The attached value and the flag are set beside ordinary data, as a
// copy that took just the data would lose them.
TEST(GroupJson, CopyCarriesAttachedAndFlag)
{
    Group group;
    group.attached = json::array({1});
    group.prepareFullOutput();
    group.corvanes.push_back(entryAt("a"));
    const Group copy(group);
    Group assigned;
    // Assignment to an existing object, kept apart from its declaration so that the assignment
    // operator runs and not the copy constructor.
    assigned = group;
    EXPECT_EQ(groupToJsonText(copy), groupToJsonText(group));
    EXPECT_EQ(groupToJsonText(assigned), groupToJsonText(group));
    EXPECT_TRUE(assigned.isFullOutput());
}

// For the first three member types prepareFullOutput leaves isFullOutput false, and the first two
// are seen to lose their values. TxAudio is the contrast: there the call does set the flag.
// Calling it on the first two after filling them therefore throws the data away.
TEST(GroupMemberObjects, PrepareFullOutputOverridesResetInsteadOfFlagging)
{
    GroupBridgeTargetOutputDetail detail;
    detail.mode = 3;
    detail.mixedStreamTxParams.alias = "mixer";
    // Set two objects below detail, to show that the reset reaches nested members too.
    detail.mixedStreamTxParams.audioUri.uri = "file:///tone";
    detail.mixedStreamTxParams.txId = 9;
    detail.prepareFullOutput();
    EXPECT_EQ(detail.mode, 0u);
    EXPECT_EQ(detail.mixedStreamTxParams.alias, "");
    EXPECT_EQ(detail.mixedStreamTxParams.audioUri.uri, "");
    EXPECT_EQ(detail.mixedStreamTxParams.txId, 0u);
    EXPECT_FALSE(detail.isFullOutput());

    GroupDefaultAudioPriority priority;
    priority.tx = 4;
    priority.rx = 5;
    priority.prepareFullOutput();
    EXPECT_EQ(priority.tx, 0);
    EXPECT_EQ(priority.rx, 0);
    EXPECT_FALSE(priority.isFullOutput());

    RangerPackets rangers;
    rangers.prepareFullOutput();
    EXPECT_FALSE(rangers.isFullOutput());
    TxAudio txAudio;
    txAudio.prepareFullOutput();
    EXPECT_TRUE(txAudio.isFullOutput());
}

TEST(GroupJson, ServerEntryListsKeepOrder)
{
    // Values that differ from the fresh 3 and -1 are used for the options, so the text cannot
    // match by default.
    Corvane entry;
    entry.caCertificates = {"-----C1-----", "-----C2-----", "-----C3-----"};
    entry.tcpTxOptions.priority = 1;
    entry.tcpTxOptions.ttl = 64;
    json j;
    to_json(j, entry);
    EXPECT_EQ(j["caCertificates"], json::array({"-----C1-----", "-----C2-----", "-----C3-----"}));
    EXPECT_EQ(j["tcpTxOptions"].dump(), R"({"priority":1,"ttl":64})");
}

TEST(DiscoveredRecords, FreshRecordsWriteEveryKey)
{
    EXPECT_EQ(toJsonText(OstrelDiscoveredGroup()),
              R"({"id":"","rx":{"address":"","port":0},"tx":{"address":"","port":0},"type":0})");
    EXPECT_EQ(toJsonText(PlatformDiscoveredService()),
              R"({"address":{"address":"","port":0},"configurationVersion":0,"id":"","name":"","type":"","uri":""})");

    // C3 alone is an unfinished UTF-8 sequence. The valid type -3 is dropped with it, so
    // discovered records follow the same all-or-nothing rule as groups.
    OstrelDiscoveredGroup group;
    group.type = -3;
    group.id = "\xC3";
    EXPECT_EQ(toJsonText(group), "{}");
}

// A service read back from text: the record starts from `before` (a filled
// one) and must end as `expected` (its JSON), with `result`.
struct ServiceReadCase
{
    std::string name;
    // A raw pointer, so that a row can pass null. The text it points to has to outlive the table.
    const char* text;
    bool result;
    json expected;
};

std::ostream& operator<<(std::ostream& out, const ServiceReadCase& c)
{
    return out << c.name;
}

class ServiceReads : public ::testing::TestWithParam<ServiceReadCase>
{
};

// Each field gets a value unlike its default, which makes a skipped reset and an unwanted reset
// both visible.
PlatformDiscoveredService filledService()
{
    PlatformDiscoveredService service;
    service.id = "old";
    service.type = "_old._tcp";
    service.name = "Old";
    service.address.address = "10.0.0.1";
    service.address.port = 1;
    service.uri = "https://old";
    service.configurationVersion = 9;
    return service;
}

json jsonOf(const PlatformDiscoveredService& service)
{
    json j;
    to_json(j, service);
    return j;
}

// The expected state after a successful read: a fresh record with the patch merged in. Merging
// goes into nested objects, so a patch of just the port would keep the empty address. A null in
// the patch would remove the key.
json resetService(const json& patch)
{
    json j = jsonOf(PlatformDiscoveredService());
    j.merge_patch(patch);
    return j;
}

const json kFilledService = jsonOf(filledService());
// Builds nested empty arrays: 2 levels give [[]]. Both depth texts are arrays, so even an accepted
// one carries no service keys.
std::string deepObjectText(size_t levels)
{
    return std::string(levels, '[') + std::string(levels, ']');
}
// Kept as named strings above the table, because its rows store the c_str() pointers.
const std::string kTooDeep = deepObjectText(kMaxJsonNestingDepth + 1);
const std::string kDeepest = deepObjectText(kMaxJsonNestingDepth);

// A false result goes with an untouched record, and a true result with one that was reset before
// reading. A text that parses but is not an object still resets and succeeds. Members of the wrong
// kind keep the reset value; numbers are converted, so 80.9 gives port 80 and -1 gives version
// 4294967295.
const ServiceReadCase kServiceReads[] = {
    {"NullText", nullptr, false, kFilledService},
    {"EmptyText", "", false, kFilledService},
    {"SyntaxError", "{\"id\":", false, kFilledService},
    {"TrailingText", "{} {}", false, kFilledService},
    {"TooDeep", kTooDeep.c_str(), false, kFilledService},
    {"DeepestAllowed", kDeepest.c_str(), true, resetService(json::object())},
    {"ArrayResets", "[1,2]", true, resetService(json::object())},
    {"Full",
     R"({"id":"D1","type":"_tvspelorincore._tcp","name":"SSDP Device","address":{"address":"h","port":443},)"
     R"("uri":"https://h/c","configurationVersion":7,"extra":1})",
     true,
     {{"id", "D1"},
      {"type", "_tvspelorincore._tcp"},
      {"name", "SSDP Device"},
      {"address", {{"address", "h"}, {"port", 443}}},
      {"uri", "https://h/c"},
      {"configurationVersion", 7}}},
    {"WrongKindsSkipped", R"({"id":5,"uri":"u","name":null,"type":["t"]})", true, resetService({{"uri", "u"}})},
    {"AddressAsString", R"({"address":"10.1.1.1"})", true, resetService(json::object())},
    {"PortMustBeNumber", R"({"address":{"address":"a","port":true}})", true,
     resetService({{"address", {{"address", "a"}, {"port", 0}}}})},
    {"PortFractionTruncated", R"({"address":{"port":80.9}})", true,
     resetService({{"address", {{"address", ""}, {"port", 80}}}})},
    {"VersionDigitsAsTextIsZero", R"({"configurationVersion":"12"})", true, resetService(json::object())},
    {"VersionNegativeWraps", R"({"configurationVersion":-1})", true,
     resetService({{"configurationVersion", 4294967295u}})},
};

TEST_P(ServiceReads, Deserialize)
{
    const ServiceReadCase& c = GetParam();
    // Starts from the filled record, since a fresh one could not show whether the reader had reset
    // it.
    PlatformDiscoveredService service = filledService();
    EXPECT_EQ(service.deserialize(c.text), c.result);
    EXPECT_EQ(jsonOf(service), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, ServiceReads, ::testing::ValuesIn(kServiceReads),
                         [](const ::testing::TestParamInfo<ServiceReadCase>& info) { return info.param.name; });

TEST(JsonDepthLimit, RefusesHugeNestingWithoutOverflowingTheStack)
{
    // Never closed, so it is a syntax error as well as too deep; a parser that recursed once per
    // bracket would have to go 100000 calls down before finding that out.
    const std::string huge(100000, '[');
    // A non-null start value, so the null check below proves that a refused text clears the
    // output.
    json out = 5;
    EXPECT_FALSE(parseLimitedJson(huge.c_str(), out));
    EXPECT_TRUE(out.is_null());
    // Well-formed this time, so depth is the sole ground for refusing it.
    const std::string closed = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_FALSE(parseLimitedJson(closed.c_str(), out));
    // The same depth reached through objects, to show that braces are counted as well as brackets.
    const std::string objects = []
    {
        std::string text;
        for (int i = 0; i < 100000; ++i)
            text += "{\"a\":";
        return text + "1" + std::string(100000, '}');
    }();
    EXPECT_FALSE(parseLimitedJson(objects.c_str(), out));

    EXPECT_TRUE(parseLimitedJson(kDeepest.c_str(), out));
    EXPECT_EQ(jsonNestingDepth(out), kMaxJsonNestingDepth);
    EXPECT_EQ(jsonNestingDepth(json(3)), 0u);
    // The longest path counts: outer object 1, array a 2, object inside it 3, empty array b 4. The
    // branch through c reaches just 2, and a plain number as above is 0.
    EXPECT_EQ(jsonNestingDepth(json::parse(R"({"a":[1,{"b":[]}],"c":{}})")), 4u);
}

} // namespace
