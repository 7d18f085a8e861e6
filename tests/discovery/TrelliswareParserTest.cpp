/*
 * Tests the parser that turns two JSON texts, a radio document with voice channels and a gateway
 * document with ingress and egress endpoints, into talkgroup assets. Channels and gateway elements
 * are paired by position, and a pair that passes the checks gives one asset. Small builder
 * functions compose the documents for the table kCases, whose rows each run through two tests: one
 * compares result, log lines and assets, the other searches log and assets for key material.
 * Separate tests cover null texts and the link between key and identifier.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "discovery/TrelliswareParser.h"
#include "shared/Digester.h"
#include "shared/RecordingLogger.h"

using nlohmann::json;
using namespace ConfigurationObjects;

namespace
{

// Key material that must never appear in a log line or an asset.
const char* const kKeyA = "K3Y-MATERIAL-ALPHA-0001";
// The keys differ from one another, so an asset built with the wrong channel's key gets another
// identifier and fails the comparison.
const char* const kKeyB = "K3Y-MATERIAL-BRAVO-0002";
const char* const kKeyC = "K3Y-MATERIAL-CHARLIE-0003";

// Whole lines as RecordingLogger returns them. In the table a failed call ends with kException,
// preceded by a more specific line where the parser has one.
const char* const kException = "E TrelliswareParser internalParse some kind of exception";
const char* const kCodec = "E TrelliswareParser internalParse Unsupported voice codec";
const char* const kNothing = "E TrelliswareParser internalParse No channels or voice gateway elements found";
const char* const kNoChannels = "E TrelliswareParser internalParse No channels found";
const char* const kNoName = "E TrelliswareParser internalParse no channel name";
// Logged for a disabled, missing or incomplete endpoint, and also for a channel that has no
// gateway element left. The call still succeeds.
const char* const kTopLevel = "E TrelliswareParser internalParse top-level checks for ingress and egress failed";
const char* const kAddresses = "E TrelliswareParser internalParse ingress and egress addresses do not match";
const char* const kPorts = "E TrelliswareParser internalParse ingress and egress ports do not match";

// nlohmann::json turns a braced list of pairs that each start with a string into an object; the
// builders here rely on that.
json channel(const char* name, const char* key)
{
    return {{"name", name}, {"comsec_key", key}};
}

// The default codec is the spelling the parser accepts; the table shows the same text in lower
// case being refused.
json radio(const json& channels, const char* codec = "GSM-AMR 5.9")
{
    return {{"voice_codec", codec}, {"voice_channels", channels}, {"radio_name", "r1"}};
}

// port and enable are json values and not int and bool, so that a case can put in 5001.7 or a
// numeric 1.
json endpoint(const char* address, const json& port, const json& enable = true)
{
    return {{"enable", enable}, {"address", address}, {"port", port}};
}

// Gives both directions the same endpoint, as the parser demands: a pair whose addresses or ports
// differ yields no asset.
json gatewayElement(const char* address, int port)
{
    return {{"ingress", endpoint(address, port)}, {"egress", endpoint(address, port)}};
}

// These objects are constructed at start-up in the order of their definition, and kCases is built
// from them. They must stay above it, or the table would read objects that do not exist yet.
const json kThreeChannels = json::array({channel("Alpha", kKeyA), channel("Bravo", kKeyB), channel("Charlie", kKeyC)});
const json kOneChannel = json::array({channel("Alpha", kKeyA)});
const json kOneGateway = json::array({gatewayElement("239.0.0.1", 5001)});

// One asset expected: the channel's name, key and multicast address and port.
struct ExpectedAsset
{
    std::string name;
    std::string key;
    std::string address;
    int32_t port;
};

// lines is the complete log in order, not a selection. assets is not looked at where result is
// false, since the list then has to be empty.
struct TrelliswareCase
{
    std::string name;
    std::string radio;
    std::string gateway;
    bool result;
    std::vector<std::string> lines;
    std::vector<ExpectedAsset> assets;
};

// GoogleTest prints a parameter through this operator; without it the raw bytes of the struct
// would appear. It has to stay in the namespace of TrelliswareCase to be found.
std::ostream& operator<<(std::ostream& out, const TrelliswareCase& c)
{
    return out << c.name;
}

// An unusable document fails the call, while a bad pair is logged and skipped, leaving the result
// true even without an asset. With three channels and two gateway elements, Alpha and Bravo are
// paired and the third channel causes kTopLevel. A channel without a key is removed before
// pairing, so once Lost is gone Bravo takes port 5001 and Charlie 5002. Fractional ports are
// truncated before they are compared: 5001.7 and 5001.2 both become 5001.
const TrelliswareCase kCases[] = {
    {"OneValidChannel", radio(kOneChannel).dump(), kOneGateway.dump(), true, {}, {{"Alpha", kKeyA, "239.0.0.1", 5001}}},
    {"RadioAsOneElementArray",
     json::array({radio(kOneChannel)}).dump(),
     kOneGateway.dump(),
     true,
     {},
     {{"Alpha", kKeyA, "239.0.0.1", 5001}}},
    {"RadioAsEmptyArray", "[]", kOneGateway.dump(), false, {kException}, {}},
    {"RadioEmpty", "", kOneGateway.dump(), false, {kException}, {}},
    {"RadioInvalid", "{\"voice_codec\":", kOneGateway.dump(), false, {kException}, {}},
    {"GatewayInvalid", radio(kOneChannel).dump(), "[{]", false, {kException}, {}},
    {"GatewayEmpty", radio(kOneChannel).dump(), "", false, {kException}, {}},
    {"CodecOtherCase", radio(kOneChannel, "gsm-amr 5.9").dump(), kOneGateway.dump(), false, {kCodec, kException}, {}},
    {"CodecOther", radio(kOneChannel, "AMBE").dump(), kOneGateway.dump(), false, {kCodec, kException}, {}},
    {"CodecMissing", json({{"voice_channels", kOneChannel}}).dump(), kOneGateway.dump(), false, {kException}, {}},
    {"CodecNotText",
     json({{"voice_codec", 5.9}, {"voice_channels", kOneChannel}}).dump(),
     kOneGateway.dump(),
     false,
     {kException},
     {}},
    {"ChannelsMissing", json({{"voice_codec", "GSM-AMR 5.9"}}).dump(), kOneGateway.dump(), false, {kException}, {}},
    {"NoChannels", radio(json::array()).dump(), kOneGateway.dump(), false, {kNothing, kException}, {}},
    {"NullChannels", radio(nullptr).dump(), kOneGateway.dump(), false, {kNothing, kException}, {}},
    {"NoGatewayElements", radio(kOneChannel).dump(), "[]", false, {kNothing, kException}, {}},
    {"ChannelsAsObject",
     radio({{"a", channel("Alpha", kKeyA)}}).dump(),
     kOneGateway.dump(),
     false,
     {kNoChannels, kException},
     {}},
    {"NoReadableChannel",
     radio(json::array({{{"name", "Alpha"}}, 5})).dump(),
     kOneGateway.dump(),
     false,
     {kNoChannels, kException},
     {}},
    {"ThreeChannelsTwoGateways",
     radio(kThreeChannels).dump(),
     json::array({gatewayElement("239.0.0.1", 5001), gatewayElement("239.0.0.2", 5002)}).dump(),
     true,
     {kTopLevel},
     {{"Alpha", kKeyA, "239.0.0.1", 5001}, {"Bravo", kKeyB, "239.0.0.2", 5002}}},
    {"ChannelWithoutKeyDiscardedOthersMoveUp",
     radio(json::array({{{"name", "Lost"}}, channel("Bravo", kKeyB), channel("Charlie", kKeyC)})).dump(),
     json::array({gatewayElement("239.0.0.1", 5001), gatewayElement("239.0.0.2", 5002)}).dump(),
     true,
     {},
     {{"Bravo", kKeyB, "239.0.0.1", 5001}, {"Charlie", kKeyC, "239.0.0.2", 5002}}},
    {"PortsDiffer",
     radio(kOneChannel).dump(),
     json::array({{{"ingress", endpoint("239.0.0.1", 5001)}, {"egress", endpoint("239.0.0.1", 5002)}}}).dump(),
     true,
     {kPorts},
     {}},
    {"AddressesDiffer",
     radio(kOneChannel).dump(),
     json::array({{{"ingress", endpoint("239.0.0.1", 5001)}, {"egress", endpoint("239.0.0.9", 5001)}}}).dump(),
     true,
     {kAddresses},
     {}},
    {"PortZero",
     radio(kOneChannel).dump(),
     json::array({gatewayElement("239.0.0.1", 0)}).dump(),
     true,
     {kTopLevel},
     {}},
    {"IngressDisabled",
     radio(kOneChannel).dump(),
     json::array({{{"ingress", endpoint("239.0.0.1", 5001, false)}, {"egress", endpoint("239.0.0.1", 5001)}}}).dump(),
     true,
     {kTopLevel},
     {}},
    {"EmptyAddress", radio(kOneChannel).dump(), json::array({gatewayElement("", 5001)}).dump(), true, {kTopLevel}, {}},
    {"EgressMissing",
     radio(kOneChannel).dump(),
     json::array({{{"ingress", endpoint("239.0.0.1", 5001)}}}).dump(),
     true,
     {kTopLevel},
     {}},
    {"EnableNotBoolean",
     radio(kOneChannel).dump(),
     json::array({{{"ingress", endpoint("239.0.0.1", 5001, 1)}, {"egress", endpoint("239.0.0.1", 5001)}}}).dump(),
     true,
     {kTopLevel},
     {}},
    {"FractionalPortsTruncated",
     radio(kOneChannel).dump(),
     json::array({{{"ingress", endpoint("239.0.0.1", 5001.7)}, {"egress", endpoint("239.0.0.1", 5001.2)}}}).dump(),
     true,
     {},
     {{"Alpha", kKeyA, "239.0.0.1", 5001}}},
    {"GatewayNotArrayPairsNothing",
     radio(kOneChannel).dump(),
     gatewayElement("239.0.0.1", 5001).dump(),
     true,
     {kTopLevel},
     {}},
    {"EmptyName", radio(json::array({channel("", kKeyA)})).dump(), kOneGateway.dump(), true, {kNoName}, {}},
    {"RadioTooDeep", std::string(65, '[') + std::string(65, ']'), kOneGateway.dump(), false, {kException}, {}},
};

class TrelliswareDocuments : public ::testing::TestWithParam<TrelliswareCase>
{
};

TEST_P(TrelliswareDocuments, Parse)
{
    const TrelliswareCase& c = GetParam();
    // The logger is not handed to the parser, so it has to be in place before the call.
    RecordingLogger logger;
    // An entry that is already there shows both rules for the list: a successful call appends
    // behind it, a failed one removes it as well.
    std::vector<TalkgroupAsset> assets(1);
    assets[0].nodeId = "EARLIER";

    const bool result = TrelliswareParser::parse(assets, c.radio.c_str(), c.gateway.c_str());

    EXPECT_EQ(result, c.result);
    EXPECT_EQ(logger.lines(), c.lines);
    if (!c.result)
    {
        EXPECT_TRUE(assets.empty()) << "a failed call empties the list";
        return;
    }
    // An ASSERT, so that the indexing below cannot run past the end of a shorter list.
    ASSERT_EQ(assets.size(), 1 + c.assets.size());
    EXPECT_EQ(assets[0].nodeId, "EARLIER");
    for (size_t i = 0; i < c.assets.size(); ++i)
    {
        const ExpectedAsset& e = c.assets[i];
        const TalkgroupAsset& asset = assets[1 + i];
        // The identifier is the MD5 of the name, the key and twice the address, joined by bars.
        // The port is not part of it.
        const std::string defining = e.name + "|" + e.key + "|" + e.address + "|" + e.address;
        const std::string id = Crypto::md5Hex(defining.data(), defining.size());
        ASSERT_EQ(id.size(), 32u);
        EXPECT_EQ(asset.nodeId, id);

        // Everything else keeps a reset group's value.
        Group expected;
        // Type, source, encoder and framing are expected to be the same for each asset, whatever
        // the documents hold.
        expected.type = 1;
        expected.id = id;
        expected.name = e.name;
        expected.source = "com.tervalon.ostrel.pelorin.trellisware";
        expected.rx.address = e.address;
        expected.rx.port = e.port;
        expected.tx.address = e.address;
        expected.tx.port = e.port;
        expected.txAudio.encoder = 12;
        expected.txAudio.framingMs = 20;
        // Comparing the text of the whole group also catches a field in it that the parser was not
        // expected to set.
        EXPECT_EQ(groupToJsonText(asset.group), groupToJsonText(expected));
    }
}

// The key enters the MD5, so the identifier depends on it, but its text may not turn up in the
// output. Rows that fail leave no assets, and for them the log alone is checked.
TEST_P(TrelliswareDocuments, KeyMaterialNeverLoggedNorHandedOn)
{
    const TrelliswareCase& c = GetParam();
    RecordingLogger logger;
    // Raised to debug so that more detailed lines are held to the same rule.
    logger.setLevel(LOG_LEVEL_DEBUG);
    std::vector<TalkgroupAsset> assets;
    TrelliswareParser::parse(assets, c.radio.c_str(), c.gateway.c_str());

    for (const char* key : {kKeyA, kKeyB, kKeyC})
    {
        EXPECT_FALSE(logger.mentions(key));
        for (const TalkgroupAsset& asset : assets)
        {
            EXPECT_EQ(groupToJsonText(asset.group).find(key), std::string::npos);
            EXPECT_EQ(asset.nodeId.find(key), std::string::npos);
            // These two fields are checked directly, in addition to the search through the JSON
            // text.
            EXPECT_TRUE(asset.group.cryptoPassword.empty());
            EXPECT_TRUE(asset.group.attached.is_null());
        }
    }
}

// Row names become part of the test names, so they must be unique and consist of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Table, TrelliswareDocuments, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<TrelliswareCase>& info) { return info.param.name; });

// A null text is treated like an unreadable document: one kException line for each call, and the
// list is emptied.
TEST(TrelliswareParser, NullTextsFail)
{
    RecordingLogger logger;
    std::vector<TalkgroupAsset> assets(2);
    // The string from dump() lives until the end of the full expression, so its pointer stays
    // valid during the call.
    EXPECT_FALSE(TrelliswareParser::parse(assets, nullptr, kOneGateway.dump().c_str()));
    EXPECT_TRUE(assets.empty());
    // Filled again so that the second call has something to clear.
    assets.resize(1);
    EXPECT_FALSE(TrelliswareParser::parse(assets, radio(kOneChannel).dump().c_str(), nullptr));
    EXPECT_TRUE(assets.empty());
    EXPECT_EQ(logger.lines(), std::vector<std::string>({kException, kException}));
}

// Both calls use the same name and gateway and differ in the key alone, so the key must be what
// separates the identifiers.
TEST(TrelliswareParser, IdentifierFollowsTheKeyMaterial)
{
    std::vector<TalkgroupAsset> first;
    std::vector<TalkgroupAsset> second;
    ASSERT_TRUE(TrelliswareParser::parse(first, radio(kOneChannel).dump().c_str(), kOneGateway.dump().c_str()));
    ASSERT_TRUE(TrelliswareParser::parse(second, radio(json::array({channel("Alpha", kKeyB)})).dump().c_str(),
                                         kOneGateway.dump().c_str()));
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(second.size(), 1u);
    EXPECT_NE(first[0].group.id, second[0].group.id);
    // npos means that no character outside the upper-case hexadecimal digits occurs.
    EXPECT_EQ(first[0].group.id.find_first_not_of("0123456789ABCDEF"), std::string::npos);
}

} // namespace
