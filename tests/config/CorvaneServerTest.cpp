/*
 * Checks how a JSON settings document is read into a CorvaneServer: from_json fills the object,
 * ConfigDump turns it back into JSON, and the two JSON values are compared. The fixture
 * defaults.json is the base for the expected results, which a row of the table alters with a small
 * merge patch. Objects first filled with noise show whether a read, a clear or an assignment
 * leaves old values behind. A sweep then puts odd values at the paths of the defaults, and the
 * last tests look at what a ReadRecorder collects while from_json runs in its scope.
 */
#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/ConfigDump2Helpers.h"
#include "config/CorvaneServer.h"

using nlohmann::json;
using namespace ConfigurationObjects;

namespace
{

// A file that cannot be opened leaves the text empty, and json::parse throws on empty text. A lost
// fixture thus shows up as an exception instead of passing as an empty document.
json loadFixture(const char* name)
{
    std::ifstream in(std::string(CV_TEST_SOURCE_DIR) + "/config/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return json::parse(text.str());
}

// Parsed on the first call and then shared by all tests. Because the same object comes back by
// reference, begin() and end() from two separate calls belong together. Code that needs a variant
// copies the value first, as expectedFor does.
const json& defaults()
{
    static const json fixture = loadFixture("defaults.json");
    return fixture;
}

// One element for every list that is empty by default, so that the noise
// document fills each list too.
json noiseListElement(const std::string& pointer)
{
    if (pointer == "/multicastRestrictions/elements")
        return {{"rx", {{"address", "239.9.9.1"}, {"port", 5001}}}, {"tx", {{"address", "239.9.9.2"}, {"port", 5002}}}};
    // additionalTx has one more pair of braces than rx and tx: the outer pair makes a list, the
    // inner ones a single address and port object. Without the extra pair it would be an object.
    if (pointer == "/staticReflectors")
        return {{"id", "noiseGroup"},
                {"rx", {{"address", "239.9.9.3"}, {"port", 5003}}},
                {"tx", {{"address", "239.9.9.4"}, {"port", 5004}}},
                {"multicastInterfaceName", "noise0"},
                {"additionalTx", {{{"address", "239.9.9.5"}, {"port", 5005}}}},
                {"directionRestriction", 2}};
    if (pointer == "/extendedGroupRestrictions")
        return {{"id", "noiseGroup"},
                {"restrictions", {{{"type", 1}, {"elementsType", 5}, {"elements", {"^CN=noise"}}}}}};
    if (pointer == "/peerRtBehaviors")
        return {{"behavior", 2}, {"atOrAboveMs", 250}, {"runCmd", "noise ${ms}"}};
    if (pointer == "/additionalIdentities")
        return {{"name", "noise.example"},
                {"certificate", {{"certificate", "@certstore://noise"}, {"key", "@file:///k"}}}};
    if (pointer == "/nsm/stateMachine/resources")
        return {{"id", "noiseResource"}, {"priority", 4}};
    if (pointer == "/nsm/periodics")
        return {{"id", "noisePeriodic"}, {"intervalSecs", 9}, {"command", "noise"}};
    // Remaining lists get one text that carries their path, for example noise/allowedDomains for
    // /allowedDomains, so a leftover value in a failure message tells where it came from.
    return "noise" + pointer;
}

// A value unlike `value` at every leaf.
json changeEveryLeaf(const json& value, const std::string& pointer)
{
    // The pointer grows by one key per level and is matched against the paths in noiseListElement,
    // so the walk has to start with an empty pointer at the root of the document.
    switch (value.type())
    {
    case json::value_t::object:
    {
        json out = json::object();
        for (const auto& item : value.items())
            out[item.key()] = changeEveryLeaf(item.value(), pointer + "/" + item.key());
        return out;
    }
    case json::value_t::array:
        // A list is replaced and not walked: whatever it held, the result has exactly one element,
        // chosen by the path of the list.
        return json::array({noiseListElement(pointer)});
    case json::value_t::boolean:
        return !value.get<bool>();
    case json::value_t::string:
        return "noise" + pointer;
    // Numbers end up here and lose their fraction before 7 is added, so 7443 becomes 7450. A null
    // would end up here as well and make get throw, so the document passed in must not hold one.
    default:
        return value.get<int64_t>() + 7;
    }
}

// One document serves two expectations of a later read or clear: id, version and comments must go
// back to their defaults, while the peer must stay.
const char* const kNoisePeering = R"({"id": "noiseMesh", "version": 9, "comments": "noise",
    "peers": [{"id": "noisePeer", "host": {"address": "10.9.9.9", "port": 7443}}]})";

// Every key of the file changed, the peering configuration filled as the
// relay core would fill it.
void loadNoise(CorvaneServer& server)
{
    json document = changeEveryLeaf(defaults(), "");
    // from_json takes nothing from this key, as the last row of the table shows, so changed values
    // would have no effect here. The deserialize call below sets this part instead.
    document.erase("peeringConfiguration");
    from_json(document, server);
    // A failed ASSERT in a helper returns from the helper alone. The calling test is marked as
    // failed but runs on with whatever the server holds.
    ASSERT_TRUE(server.peeringConfiguration.deserialize(kNoisePeering));
}

// Comparing dumps instead of members lets one comparison cover the whole object and lets
// json::diff name the paths that differ.
json dumpOf(const CorvaneServer& server)
{
    return ConfigDump::dump(server);
}

// Paths at which two dumps differ, for failure messages and locality checks.
std::vector<std::string> changedPaths(const json& from, const json& to)
{
    std::vector<std::string> paths;
    // json::diff returns a JSON Patch, whose operations each carry a path; equal values give an
    // empty list. Where the two sides differ in type it replaces the value as a whole, so a path
    // may name an object or a list and not a leaf.
    for (const auto& op : json::diff(from, to))
        paths.push_back(op["path"].get<std::string>());
    return paths;
}

// Compares whole path steps, not mere characters. With the prefix /nsm, the path /nsm/id matches
// because it starts with "/nsm/", while /nsmOther does not. An empty prefix matches any path that
// starts with a slash.
bool isWithin(const std::string& path, const std::string& prefix)
{
    return path == prefix || path.compare(0, prefix.size() + 1, prefix + "/") == 0;
}

// One reading case. A key that stands in the document but not in the patch is expected to read as
// its default, like the text "5" given for peerRtTestIntervalMs. Conversions show as different
// values on the two sides: maxSecurityLevel -1 is expected as 4294967295, which is -1 wrapped into
// 32 unsigned bits, and ioPools 7443.9 as 7443.
struct ModelRow
{
    const char* label;
    // Must be valid JSON text, since readRow parses it without a guard. It may be something other
    // than an object, as the rows with an array and a number are.
    const char* document;
    const char* patch; // JSON merge patch from the defaults to the expected dump
};

// clang-format off
const ModelRow kRows[] = {
    {"empty object gives the defaults", "{}", "{}"},
    {"an array document gives the defaults", "[1, 2]", "{}"},
    {"a number document gives the defaults", "5", "{}"},
    {"one key leaves every other default",
     R"({"listenPort": 8000})", R"({"listenPort": 8000})"},
    {"numbers convert: boolean, fraction, negative into unsigned",
     R"({"listenPort": true, "ioPools": 7443.9, "maxSecurityLevel": -1, "normalTaskQueueBias": 2.5,
         "peerRtTestIntervalMs": "5", "maxOutboundPeerConnectionIntervalDeltaSecs": null})",
     R"({"listenPort": 1, "ioPools": 7443, "maxSecurityLevel": 4294967295, "normalTaskQueueBias": 2})"},
    {"booleans take only booleans, texts only texts",
     R"({"isMeshLeaf": 1, "allowMulticastForwarding": true, "name": 5, "id": "node-a", "domainName": null})",
     R"({"allowMulticastForwarding": true, "id": "node-a"})"},
    {"enumerations take numbers only",
     R"({"streamIdPrivacyType": 2.7, "groupRestrictionAccessPolicyType": true, "ipFamily": "6"})",
     R"({"streamIdPrivacyType": 2})"},
    {"ipFamily 6 and 0 are stored", R"({"ipFamily": 6})", R"({"ipFamily": 6})"},
    {"an empty signal name stays empty",
     R"({"configurationCheckSignalName": ""})", R"({"configurationCheckSignalName": ""})"},
    {"a signal name of the wrong type gives the default",
     R"({"configurationCheckSignalName": 5})", "{}"},
    {"text lists are all or nothing",
     R"({"allowedDomains": ["a", 1], "blockedDomains": ["b", "c"], "extraDomains": "d"})",
     R"({"blockedDomains": ["b", "c"]})"},
    {"watchdog: a number is no boolean, a text no number",
     R"({"watchdog": {"enabled": 0, "intervalMs": "x", "hangDetectionMs": 10}})",
     R"({"watchdog": {"hangDetectionMs": 10}})"},
    {"multicast restrictions: a type without elements",
     R"({"multicastRestrictions": {"type": 1}})", R"({"multicastRestrictions": {"type": 1}})"},
    {"multicast restrictions: elements given as an object",
     R"({"multicastRestrictions": {"type": 2, "elements": {"rx": {}}}})", R"({"multicastRestrictions": {"type": 2}})"},
    {"multicast restrictions: elements read with defaults for what is missing",
     R"({"multicastRestrictions": {"elements": [5, {"rx": {"address": "239.1.1.1", "port": 5000}}]}})",
     R"({"multicastRestrictions": {"elements": [
         {"rx": {"address": "", "port": 0}, "tx": {"address": "", "port": 0}},
         {"rx": {"address": "239.1.1.1", "port": 5000}, "tx": {"address": "", "port": 0}}]}})"},
    {"a list of the wrong type does not stop the keys after it",
     R"({"staticReflectors": {"id": "g"}, "tcpTxOptions": {"ttl": 5}, "peerRtBehaviors": 3,
         "extendedGroupRestrictions": "x", "additionalIdentities": null, "quic": {"enabled": true}})",
     R"({"tcpTxOptions": {"ttl": 5}, "quic": {"enabled": true}})"},
    {"a nested object of the wrong type keeps its defaults",
     R"({"limits": 5, "linkGraph": [], "udpStreaming": "x", "discovery": true, "tls": 1, "certificate": "pem"})",
     "{}"},
    {"transmit options default their ttl per socket kind",
     R"({"tcpTxOptions": {"priority": 5}, "multicastTxOptions": {}})",
     R"({"tcpTxOptions": {"priority": 5}})"},
    {"stream statistics object without format selects CSV",
     R"({"streamStatsExport": {}})", R"({"streamStatsExport": {"format": 0}})"},
    {"udp streaming: cryptoType as text gives 1, ipv6 absent stays enabled",
     R"({"udpStreaming": {"cryptoType": "x", "ipv4": {"enabled": false}}})",
     R"({"udpStreaming": {"ipv4": {"enabled": false}}})"},
    {"static reflector read in full",
     R"({"allowMulticastForwarding": true, "staticReflectors": [{"id": "grp1",
         "rx": {"address": "239.0.0.1", "port": 5000}, "tx": {"address": "239.0.0.2", "port": 5001},
         "multicastInterfaceName": "eth1", "additionalTx": [{"address": "239.0.0.3", "port": 5002}],
         "directionRestriction": 2, "unknown": 1}]})",
     R"({"allowMulticastForwarding": true, "staticReflectors": [{"id": "grp1",
         "rx": {"address": "239.0.0.1", "port": 5000}, "tx": {"address": "239.0.0.2", "port": 5001},
         "multicastInterfaceName": "eth1", "additionalTx": [{"address": "239.0.0.3", "port": 5002}],
         "directionRestriction": 2}]})"},
    {"a reflector without tx loses the whole list, the other lists are read",
     R"({"staticReflectors": [{"id": "a", "rx": {}, "tx": {}}, {"id": "b", "rx": {}}],
         "peerRtBehaviors": [{"atOrAboveMs": 5}]})",
     R"({"peerRtBehaviors": [{"behavior": 0, "atOrAboveMs": 5, "runCmd": ""}]})"},
    {"a reflector entry that is not an object, or has a numeric id, loses the list",
     R"({"staticReflectors": [{"id": "a", "rx": {}, "tx": {}}, 5]})", "{}"},
    {"a reflector with a numeric id loses the list",
     R"({"staticReflectors": [{"id": 5, "rx": {}, "tx": {}}]})", "{}"},
    {"reflector: odd rx, additionalTx and direction give defaults",
     R"({"staticReflectors": [
         {"id": "a", "rx": "239.0.0.1", "tx": {"port": "5"}, "additionalTx": {"address": "x"}, "directionRestriction": "2"},
         {"id": "b", "rx": {}, "tx": {}, "directionRestriction": true},
         {"id": "c", "rx": {}, "tx": {}, "directionRestriction": 2.9}]})",
     R"({"staticReflectors": [
         {"id": "a", "rx": {"address": "", "port": 0}, "tx": {"address": "", "port": 0}, "multicastInterfaceName": "",
          "additionalTx": [], "directionRestriction": 0},
         {"id": "b", "rx": {"address": "", "port": 0}, "tx": {"address": "", "port": 0}, "multicastInterfaceName": "",
          "additionalTx": [], "directionRestriction": 0},
         {"id": "c", "rx": {"address": "", "port": 0}, "tx": {"address": "", "port": 0}, "multicastInterfaceName": "",
          "additionalTx": [], "directionRestriction": 2}]})"},
    {"round-trip behaviours: every element survives, conversions as for numbers",
     R"({"peerRtBehaviors": [5, {"behavior": 99, "atOrAboveMs": -1, "runCmd": "drop ${peer}"},
         {"behavior": true, "atOrAboveMs": true}, {"behavior": 3.7, "atOrAboveMs": "100"}]})",
     R"({"peerRtBehaviors": [{"behavior": 0, "atOrAboveMs": 0, "runCmd": ""},
         {"behavior": 99, "atOrAboveMs": 4294967295, "runCmd": "drop ${peer}"},
         {"behavior": 0, "atOrAboveMs": 1, "runCmd": ""},
         {"behavior": 3, "atOrAboveMs": 0, "runCmd": ""}]})"},
    {"extended group restrictions: bad restrictions keep the entry",
     R"({"extendedGroupRestrictions": [{"id": "g1", "restrictions": {"type": 1}}, {"restrictions": []},
         {"id": "g2", "restrictions": [{"type": 1, "elementsType": 5, "elements": ["^CN=a"]}, 7]}]})",
     R"({"extendedGroupRestrictions": [{"id": "g1", "restrictions": []}, {"id": "", "restrictions": []},
         {"id": "g2", "restrictions": [{"type": 1, "elementsType": 5, "elements": ["^CN=a"]},
                                       {"type": 0, "elementsType": 0, "elements": []}]}]})"},
    {"additional identities: a certificate given as text is empty",
     R"({"additionalIdentities": [{"name": "a.example", "certificate": "pem"},
         {"name": "b.example", "certificate": {"certificate": "@certstore://b", "key": "@file:///b.key"}}, 4]})",
     R"({"additionalIdentities": [{"name": "a.example", "certificate": {"certificate": "", "key": ""}},
         {"name": "b.example", "certificate": {"certificate": "@certstore://b", "key": "@file:///b.key"}},
         {"name": "", "certificate": {"certificate": "", "key": ""}}]})"},
    {"nsm flat form fills only the state machine",
     R"({"nsm": {"id": "sm1", "networking": {"address": "239.5.5.5"}, "tokenEnd": 5}})",
     R"({"nsm": {"stateMachine": {"id": "sm1", "tokenEnd": 5, "networking": {"address": "239.5.5.5", "port": 8513}}}})"},
    {"nsm with a full-form key is read as a whole node",
     R"({"nsm": {"multicastInterfaceName": "eth2", "id": "node1", "networking": {"port": 1}}})",
     R"({"nsm": {"multicastInterfaceName": "eth2", "id": "node1"}})"},
    {"nsm state-machine keys plus scripts are read as a whole node",
     R"({"nsm": {"scripts": {"onIdle": "idle.sh", "onActive": 5}, "tokenStart": 3}})",
     R"({"nsm": {"scripts": {"onIdle": "idle.sh"}}})"},
    {"nsm given as an array leaves the node at its defaults",
     R"({"nsm": [{"stateMachine": {"id": "x"}}]})", "{}"},
    {"nsm given as a text leaves the node at its defaults", R"({"nsm": "x"})", "{}"},
    {"an empty state machine has no networking port",
     R"({"nsm": {"stateMachine": {}}})", "{}"},
    {"an empty networking object takes the networking defaults",
     R"({"nsm": {"stateMachine": {"networking": {"priority": true, "ttl": 2.5,
         "rxImpairment": {"jitterMs": 7}, "txImpairment": 5, "cryptoPassword": 1}}}})",
     R"({"nsm": {"stateMachine": {"networking": {"port": 8513, "ttl": 2, "rxImpairment": {"jitterMs": 7}}}}})"},
    {"resources skip non-objects and empty ids",
     R"({"nsm": {"stateMachine": {"resources": [{"priority": 3}, {"id": "r1", "priority": 5}, 7, {"id": "r2"}]}}})",
     R"({"nsm": {"stateMachine": {"resources": [{"id": "r1", "priority": 5}, {"id": "r2", "priority": -1}]}}})"},
    {"periodics keep every element, defaults for what is missing",
     R"({"nsm": {"periodics": [5, {"command": "tick"}]}})",
     R"({"nsm": {"periodics": [{"id": "", "intervalSecs": 1, "command": ""},
                               {"id": "", "intervalSecs": 1, "command": "tick"}]}})"},
    {"periodics given as an object stay empty", R"({"nsm": {"periodics": {"id": "p"}}})", "{}"},
    {"domainName fills an empty domainId",
     R"({"nsm": {"scripts": {}, "domainId": "", "domainName": "d.example"}})",
     R"({"nsm": {"domainId": "d.example"}})"},
    {"a non-empty domainId wins over domainName",
     R"({"nsm": {"scripts": {}, "domainId": "a.example", "domainName": "d.example"}})",
     R"({"nsm": {"domainId": "a.example"}})"},
    {"a numeric domainId counts as empty",
     R"({"nsm": {"scripts": {}, "domainId": 5, "domainName": "d.example"}})",
     R"({"nsm": {"domainId": "d.example"}})"},
    {"node scalars: signal name default, fixed token, priority cut",
     R"({"nsm": {"cot": 5, "configurationCheckSignalName": 3, "defaultPriority": 2.9, "dashboardToken": 1,
         "ipFamily": 6, "fipsCrypto": {"enabled": true}, "watchdog": {"abortOnHang": false},
         "tuning": {"maxPooledRtpMb": 4}, "rxCapture": {"maxMb": 0}, "statusUpload": {"baseUrl": "https://u"}}})",
     R"({"nsm": {"defaultPriority": 2, "ipFamily": 6, "fipsCrypto": {"enabled": true},
         "watchdog": {"abortOnHang": false}, "tuning": {"maxPooledRtpMb": 4}, "rxCapture": {"maxMb": 0},
         "statusUpload": {"baseUrl": "https://u"}}})"},
    {"node status report: immediate given as a number resets both",
     R"({"nsm": {"statusReport": {"fileName": "s.json", "immediate": 5}}})",
     R"({"nsm": {"statusReport": {"fileName": "s.json"}}})"},
    {"node sections read in full",
     R"({"nsm": {"cot": {"useCot": true, "uid": "u1", "lat": "51.5", "idleIntervalSecs": 9,
                         "locationPoll": {"runCmd": "gps", "failClosed": false}},
                 "logging": {"level": 4, "dashboard": true},
                 "electionGate": {"enabled": true, "intervalSecs": "x"},
                 "activeHealthCheck": {"unhealthyGraceMs": 100, "failClosed": 0},
                 "statusReport": {"immediate": {"onOwnerChange": false, "minIntervalSecs": 1}}}})",
     R"({"nsm": {"cot": {"useCot": true, "uid": "u1", "lat": "51.5", "idleIntervalSecs": 9,
                         "locationPoll": {"runCmd": "gps", "failClosed": false}},
                 "logging": {"level": 4, "dashboard": true},
                 "electionGate": {"enabled": true},
                 "activeHealthCheck": {"unhealthyGraceMs": 100},
                 "statusReport": {"immediate": {"onOwnerChange": false, "minIntervalSecs": 1}}}})"},
    {"discovery: ssdp present takes its substitutes, absent methods stay off",
     R"({"discovery": {"ssdp": {}, "sap": "x"}})",
     R"({"discovery": {"ssdp": {"address": {"address": "255.255.255.255", "port": 1900}}}})"},
    {"tls present as an empty object keeps verification on",
     R"({"tls": {}, "statusUpload": {"timeoutSecs": 120}})", R"({"statusUpload": {"timeoutSecs": 120}})"},
    {"the peering configuration has no key in the file",
     R"({"peeringConfiguration": {"id": "x", "peers": [{"id": "p"}]}})", "{}"},
};
// clang-format on

json expectedFor(const ModelRow& row)
{
    json expected = defaults();
    // A merge patch goes into objects key by key but replaces lists whole, and a null in it
    // deletes the key. A row that expects a list therefore has to spell out its elements in full,
    // defaults included, whereas {"nsm": {"ipFamily": 6}} leaves the rest of nsm alone.
    expected.merge_patch(json::parse(row.patch));
    return expected;
}

json readRow(const ModelRow& row, CorvaneServer& server)
{
    // The server is not cleared first. What the caller left in it is part of the test, so a member
    // the reader forgets to reset shows up in the dump.
    from_json(json::parse(row.document), server);
    return dumpOf(server);
}

} // namespace

TEST(ServerConfiguration, NewObjectHoldsTheDocumentedDefaults)
{
    CorvaneServer server;
    // The text after << is built only when the comparison fails, so the diff costs nothing in a
    // passing run. The fixture is also the base for the other tests, so a failure here should be
    // settled before theirs are looked at.
    EXPECT_EQ(dumpOf(server), defaults()) << json::diff(defaults(), dumpOf(server)).dump(1);
}

// Guards the other tests: if the noise equalled a default somewhere, a reader that forgot to reset
// that member would go unnoticed.
TEST(ServerConfiguration, NoiseDocumentChangesEveryLeaf)
{
    CorvaneServer noisy;
    loadNoise(noisy);
    const json dumped = dumpOf(noisy);
    // Flattening gives one entry per leaf, keyed by its JSON pointer, which lets the same path be
    // looked up in the other dump.
    const json leaves = defaults().flatten();
    for (const auto& leaf : leaves.items())
    {
        const json::json_pointer pointer(leaf.key());
        // Stops here for a missing path, because at() in the next check would throw for it.
        ASSERT_TRUE(dumped.contains(pointer)) << leaf.key();
        EXPECT_NE(dumped.at(pointer), leaf.value()) << leaf.key() << " is not changed by the noise document";
    }
}

TEST(ServerConfiguration, EachDocumentReadsToItsExpectedObject)
{
    // Filled once and copied for each row, so that no row sees what an earlier one left behind.
    CorvaneServer noisyTemplate;
    loadNoise(noisyTemplate);
    // Kept apart because a read leaves the peers in place. For the noisy object they are the one
    // difference from what a fresh object should give.
    const json noisePeers = dumpOf(noisyTemplate)["peeringConfiguration"]["peers"];

    for (const ModelRow& row : kRows)
    {
        SCOPED_TRACE(row.label);
        const json expected = expectedFor(row);

        // The same document is read into a new object and into a noisy one. The first read checks
        // the values, the second that the result does not depend on what was there before.
        CorvaneServer fresh;
        const json freshDump = readRow(row, fresh);
        EXPECT_EQ(freshDump, expected) << json::diff(expected, freshDump).dump(1);

        // Reading resets everything the file can set; the peer list in force survives.
        CorvaneServer noisy = noisyTemplate;
        json noisyExpected = expected;
        // Only the peers are put back. The id noiseMesh and the version 9 must still give way to
        // the defaults, so a reader that skipped the whole peering part would fail here.
        noisyExpected["peeringConfiguration"]["peers"] = noisePeers;
        const json noisyDump = readRow(row, noisy);
        EXPECT_EQ(noisyDump, noisyExpected) << json::diff(noisyExpected, noisyDump).dump(1);

        // Copy assignment over a different object gives an equal, independent copy.
        CorvaneServer copy = noisyTemplate;
        // The target is full of noise beforehand, so a member left out of the assignment keeps a
        // noise value and differs from the expected dump.
        copy = fresh;
        EXPECT_EQ(dumpOf(copy), expected);
        // Changes the source after the copy was taken. If the two shared a list or a nested
        // object, the noise would appear in the copy as well.
        loadNoise(fresh);
        fresh.attached = {{"changed", true}};
        EXPECT_EQ(dumpOf(copy), expected) << "copy shares state with its source";
    }
}

TEST(ServerConfiguration, CopyCarriesPeeringConfigurationAndAttachedDocuments)
{
    CorvaneServer source;
    loadNoise(source);
    // The attached values sit at four depths: the object itself, a nested object, an element of a
    // list inside a list, and the host of a peer. They are an object, an array and a text, so a
    // copy that carries just one kind or one level is noticed.
    source.attached = {{"note", "top"}};
    source.nsm.stateMachine.networking.attached = json::array({1, 2});
    // The at(0) calls rely on loadNoise having put one element into each of these lists; on an
    // empty list they would throw.
    source.staticReflectors.at(0).additionalTx.at(0).attached = "deep";
    source.peeringConfiguration.peers.at(0).host.attached = {{"k", 1}};
    const json before = dumpOf(source);

    CorvaneServer copy;
    copy = source;
    EXPECT_EQ(dumpOf(copy), before);

    // The source is emptied in several ways. clear() and from_json both keep the peers, so these
    // need a clear of their own, or a peer list shared with the copy would go unnoticed.
    source.clear();
    from_json(json::object(), source);
    source.peeringConfiguration.peers.clear();
    source.staticReflectors.clear();
    source.attached = nullptr;
    EXPECT_EQ(dumpOf(copy), before);
}

TEST(ServerConfiguration, ClearKeepsOnlyThePeerListInForce)
{
    CorvaneServer server;
    loadNoise(server);
    const json peers = dumpOf(server)["peeringConfiguration"]["peers"];
    // Without a peer to keep, the comparison below would pass even if clear() dropped the list.
    ASSERT_EQ(peers.size(), 1u);

    server.clear();
    json expected = defaults();
    expected["peeringConfiguration"]["peers"] = peers;
    EXPECT_EQ(dumpOf(server), expected) << json::diff(expected, dumpOf(server)).dump(1);
}

// Every leaf key, set in turn to each JSON type, changes at most itself: the
// reader never throws and no key's reading leaks into another. Presence of an
// enclosing object has its own documented effects (resets, substitutes), so
// each value is compared with the same enclosing object present and empty,
// and that baseline may differ from the defaults only inside that object.
TEST(ServerConfiguration, AnyValueAtAnyLeafChangesOnlyThatLeaf)
{
    // One value per kind: null, text, list, object, boolean and fraction. Some of them suit a
    // given leaf and do change it, which the test allows; what counts is that nothing outside the
    // leaf moves.
    const json values[] = {nullptr, "x", json::array(), json::object(), true, 1.5};
    // An empty list is flattened to one entry at the path of the list, so lists that are empty by
    // default are swept as whole values.
    const json leaves = defaults().flatten();
    for (const auto& leaf : leaves.items())
    {
        const std::string path = leaf.key();
        const json::json_pointer pointer(path);
        const std::string parent = pointer.parent_pointer().to_string();

        // The node is swept in its full form; the flat form has rows of its own.
        json context = json::object();
        // The stateMachine key settles the form. With nothing but an id in nsm, the reader could
        // take the object for the flat form and store the value in the state machine instead of
        // the node.
        if (isWithin(path, "/nsm"))
            context["nsm"]["stateMachine"] = json::object();
        // The outermost object the baseline adds to the context.
        json::json_pointer introduced = json::json_pointer(parent);
        // Climbs until the parent is the root or already in the context. For
        // /udpStreaming/ipv4/enabled it starts at /udpStreaming/ipv4 and ends at /udpStreaming,
        // because the context is empty. For /nsm/stateMachine/networking/port it stays at
        // networking, since the state machine is already there. For a top-level key it is empty
        // from the start.
        while (!introduced.empty() && !introduced.parent_pointer().empty() &&
               !context.contains(introduced.parent_pointer()))
            introduced = introduced.parent_pointer();
        json baselineDocument = context;
        // The check keeps what the context put in place. For a leaf directly in nsm, assigning an
        // empty object would wipe out the stateMachine key.
        if (!parent.empty() && !baselineDocument.contains(json::json_pointer(parent)))
            baselineDocument[json::json_pointer(parent)] = json::object();

        CorvaneServer baselineServer;
        ASSERT_NO_THROW(from_json(baselineDocument, baselineServer)) << path;
        const json baseline = dumpOf(baselineServer);
        for (const std::string& changed : changedPaths(defaults(), baseline))
            EXPECT_TRUE(parent.empty() || isWithin(changed, introduced.to_string()))
                << "presence of " << parent << " changed " << changed;

        for (const json& value : values)
        {
            json document = baselineDocument;
            document[pointer] = value;
            // A new server per value, so that a change cannot come from the value tried before.
            CorvaneServer server;
            ASSERT_NO_THROW(from_json(document, server)) << path << " = " << value.dump();
            // Compared with the baseline and not with the defaults; otherwise the effects of the
            // enclosing object would be blamed on the leaf.
            for (const std::string& changed : changedPaths(baseline, dumpOf(server)))
                EXPECT_TRUE(isWithin(changed, path)) << path << " = " << value.dump() << " changed " << changed;
        }
    }
}

// What start-up warns about: a document of every default names no key the
// readers ignore (but the peering list, which the relay core fills itself)
// and no value of the wrong type; wrong types are named by their path.
TEST(CorvaneServerReadRecorder, KnowsEveryKeyOfTheDefaultsAndNamesMistypedValuesByPath)
{
    {
        // The recorder has to exist before from_json runs, since it collects while it is in scope.
        // The inner blocks end the first one before the second starts, and both before the last
        // check.
        ReadRecorder recorder;
        CorvaneServer server;
        from_json(defaults(), server);
        // front() is evaluated only if the check fails, and then the list has an element, so it is
        // not called on an empty list.
        EXPECT_TRUE(recorder.mistyped.empty()) << recorder.mistyped.front().key;
        for (auto it = defaults().begin(); it != defaults().end(); ++it)
        {
            const bool asked = std::find(recorder.topLevelKeys.begin(), recorder.topLevelKeys.end(), it.key()) !=
                               recorder.topLevelKeys.end();
            // Works in both directions: the other keys must have been asked for, and
            // peeringConfiguration must not have been.
            EXPECT_EQ(it.key() != "peeringConfiguration", asked) << it.key();
        }
    }
    {
        ReadRecorder recorder;
        CorvaneServer server;
        // Holds four mistyped values: at the top, in a nested object, in an object inside a list
        // element, and a number where a boolean belongs.
        from_json(json::parse(R"({"listenPort": "31461", "websocket": {"enabled": "true"},
                                  "staticReflectors": [{"id": "r", "rx": {"address": "239.1.1.1", "port": "x"},
                                                        "tx": {"address": "239.1.1.2", "port": 5}}],
                                  "tls": {"verifyPeers": 1}})"),
                  server);
        std::vector<std::string> keys;
        // Joins key, given value and used value. The given value is JSON text, so a text keeps its
        // quotes and can be told from a number: "31461" against 1. The path of a list element has
        // no index, as in staticReflectors.rx.port.
        for (const ReadRecorder::Mistyped& value : recorder.mistyped)
            keys.push_back(value.key + "=" + value.given + "->" + value.used);
        EXPECT_NE(keys.end(), std::find(keys.begin(), keys.end(), "listenPort=\"31461\"->7443"));
        EXPECT_NE(keys.end(), std::find(keys.begin(), keys.end(), "websocket.enabled=\"true\"->false"));
        EXPECT_NE(keys.end(), std::find(keys.begin(), keys.end(), "tls.verifyPeers=1->true"));
        // The checks search instead of comparing the whole list, so neither the order of the
        // entries nor a further entry matters.
        EXPECT_NE(keys.end(), std::find(keys.begin(), keys.end(), "staticReflectors.rx.port=\"x\"->0"))
            << ::testing::PrintToString(keys);
    }
    EXPECT_EQ(nullptr, ReadRecorder::current()) << "a recorder lives only as long as its scope";
}

// Every key name of a nested object, in lists too.
static void collectNestedKeys(const json& value, int depth, std::set<std::string>& keys)
{
    if (value.is_object())
    {
        for (const auto& item : value.items())
        {
            // Depth 0 is the document itself, whose keys are the top-level ones. In {"tls":
            // {"verifyPeers": 1}} the name tls is left out and verifyPeers is collected.
            if (depth > 0)
                keys.insert(item.key());
            collectNestedKeys(item.value(), depth + 1, keys);
        }
    }
    else if (value.is_array())
    {
        // Elements count as one level deeper, so the keys of objects in a top-level list are
        // collected too. Plain values add nothing.
        for (const auto& element : value)
            collectNestedKeys(element, depth + 1, keys);
    }
}

// A key that only nested objects know ("enabled", "port", "key") is still
// unknown at the top: every nested reader, lists included, records its keys
// inside its own object.
TEST(CorvaneServerReadRecorder, KeysOfNestedObjectsAreNoTopLevelKeys)
{
    // The noise document is used because its lists have elements; with the empty lists of the
    // defaults the readers for list elements would have nothing to read.
    json document = changeEveryLeaf(defaults(), "");
    document.erase("peeringConfiguration");
    std::set<std::string> nestedOnly;
    collectNestedKeys(document, 0, nestedOnly);
    // Names in use at both levels, such as id, have to go, because finding them among the
    // top-level keys is correct.
    for (auto it = defaults().begin(); it != defaults().end(); ++it)
        nestedOnly.erase(it.key());
    // Makes sure the set holds real candidates; with an empty set the loop below would pass
    // whatever was recorded.
    ASSERT_TRUE(nestedOnly.count("enabled") == 1 && nestedOnly.count("port") == 1 && nestedOnly.count("key") == 1);

    ReadRecorder recorder;
    CorvaneServer server;
    from_json(document, server);
    for (const std::string& key : recorder.topLevelKeys)
        EXPECT_EQ(0u, nestedOnly.count(key)) << key << " is recorded as a top-level key";
}

// Start-up names every key the readers do not know, in nested objects and
// list elements too: no document that only holds keys the readers take may
// draw such a warning, whatever its values.
TEST(CorvaneServerReadRecorder, DocumentsOfKnownKeysHoldNoUnknownKey)
{
    json noise = changeEveryLeaf(defaults(), "");
    noise.erase("peeringConfiguration");
    json compactNode = defaults();
    // The flat form: the keys of the state machine stand directly in nsm, without the stateMachine
    // object around them.
    compactNode["nsm"] = defaults()["nsm"]["stateMachine"];
    compactNode.erase("peeringConfiguration");
    const struct
    {
        const char* name;
        json document;
        // The expected result, compared as a whole and in order. For the defaults it is the single
        // name peeringConfiguration, so an unknown object is reported once, without the keys
        // inside it.
        std::vector<std::string> unknown;
    } cases[] = {
        {"Defaults", defaults(), {"peeringConfiguration"}},
        {"EveryLeafChanged", noise, {}},
        {"CompactNodeForm", compactNode, {}},
    };
    for (const auto& c : cases)
    {
        ReadRecorder recorder;
        CorvaneServer server;
        // Reading comes first, because the recorder is filled while from_json runs. unknownKeys
        // then gets the same document that was read.
        from_json(c.document, server);
        EXPECT_EQ(c.unknown, recorder.unknownKeys(c.document)) << c.name;
    }
}
