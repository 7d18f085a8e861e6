/*
 * Feeds JSON texts to PeeringConfiguration::deserialize and compares the full JSON dump of the
 * object afterwards, so an unexpected change in any dumped value fails. One test runs the whole
 * table on fresh objects; another runs its refused rows on an object that already holds a mesh, so
 * a new refused row serves both. Expected dumps are default objects plus small patches. The last
 * two tests cover a text without peers and the independence of copies.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/ConfigDump2Helpers.h"
#include "config/PeeringConfiguration.h"

using nlohmann::json;
using namespace ConfigurationObjects;

namespace
{

// Must name the keys a dumped peer has, because dumps are compared whole: a key added to the dump
// but not here fails the rows that expect peers. "enabled" is the one value that is not zero,
// false or empty, so a peer that omits it comes out enabled.
const json kDefaultPeer = json::parse(R"({"id": "", "enabled": true, "host": {"address": "", "port": 0},
    "certificate": {"certificate": "", "key": ""}, "connectionTimeoutSecs": 0, "forceIsMeshLeaf": false,
    "outboundLeafPolicy": 0, "protocol": 0, "path": "", "additionalProtocols": "", "sni": "",
    "outboundWebSocketTlsPolicy": 0})");

const json kEmptyConfiguration = json::parse(R"({"id": "", "version": 0, "comments": "", "peers": []})");

// Refused rows carry the patch "{}", since a failed read on a fresh object has to leave it at its
// defaults, even where the text holds a readable id.
struct PeeringRow
{
    const char* label;
    const char* text;
    // Expected return value, and also the switch that selects rows for
    // RefusedTextLeavesTheConfigurationInForce.
    bool accepted;
    // Merge patch from an empty configuration; "peers" holds one merge patch
    // per peer, applied to a default peer.
    const char* patch;
};

// clang-format off
const PeeringRow kRows[] = {
    {"null text", nullptr, false, "{}"},
    {"empty text", "", false, "{}"},
    {"unclosed object", R"({"id": "m")", false, "{}"},
    {"object followed by more text", R"({"id": "m"} {})", false, "{}"},
    {"block comment", R"({"id": "m" /* c */})", false, "{}"},
    {"line comment", "// c\n{\"id\": \"m\"}", false, "{}"},
    {"empty object", "{}", true, "{}"},
    {"top level an array", R"([{"id": "m", "peers": [{"id": "p"}]}])", true, "{}"},
    {"top level a number", "5", true, "{}"},
    {"top level null", "null", true, "{}"},
    {"header read, fraction cut", R"({"id": "mesh", "version": 3.7, "comments": "c", "other": 1})", true,
     R"({"id": "mesh", "version": 3, "comments": "c"})"},
    {"header of the wrong types", R"({"id": 5, "version": "3", "comments": []})", true, "{}"},
    {"version as boolean", R"({"version": true})", true, R"({"version": 1})"},
    {"peers as an object", R"({"id": "m", "peers": {"id": "p"}})", false, "{}"},
    {"peers as a string", R"({"id": "m", "peers": "p"})", false, "{}"},
    {"peers as null", R"({"id": "m", "peers": null})", false, "{}"},
    {"second peer without id", R"({"peers": [{"id": "a"}, {"host": {}}]})", false, "{}"},
    {"peer that is not an object", R"({"peers": [{"id": "a"}, 5]})", false, "{}"},
    {"peer id not a string", R"({"peers": [{"id": 7}]})", false, "{}"},
    {"empty peer list", R"({"peers": []})", true, "{}"},
    {"empty id is read", R"({"peers": [{"id": "a"}, {"id": ""}]})", true,
     R"({"peers": [{"id": "a"}, {}]})"},
    {"order and duplicates kept", R"({"peers": [{"id": "b"}, {"id": "a"}, {"id": "b", "sni": "x"}]})", true,
     R"({"peers": [{"id": "b"}, {"id": "a"}, {"id": "b", "sni": "x"}]})"},
    {"enabled takes booleans only", R"({"peers": [{"id": "a", "enabled": 0}, {"id": "b", "enabled": false}]})", true,
     R"({"peers": [{"id": "a"}, {"id": "b", "enabled": false}]})"},
    {"host ports convert as numbers", R"({"peers": [
        {"id": "a", "host": {"address": "h", "port": "7443"}}, {"id": "b", "host": {"port": 7443.9}},
        {"id": "c", "host": {"port": true}}, {"id": "d", "host": "h:1"}, {"id": "e", "host": {"port": 70000}}]})", true,
     R"({"peers": [{"id": "a", "host": {"address": "h"}}, {"id": "b", "host": {"port": 7443}},
                   {"id": "c", "host": {"port": 1}}, {"id": "d"}, {"id": "e", "host": {"port": 70000}}]})"},
    {"enumerations take numbers only", R"({"peers": [
        {"id": "a", "protocol": true, "outboundLeafPolicy": "1", "outboundWebSocketTlsPolicy": null},
        {"id": "b", "protocol": 2.5, "outboundLeafPolicy": 2, "outboundWebSocketTlsPolicy": 1.9},
        {"id": "c", "protocol": 7, "outboundLeafPolicy": -1}]})", true,
     R"({"peers": [{"id": "a"}, {"id": "b", "protocol": 2, "outboundLeafPolicy": 2, "outboundWebSocketTlsPolicy": 1},
                   {"id": "c", "protocol": 7, "outboundLeafPolicy": 4294967295}]})"},
    {"certificate as text is empty, key alone is read", R"({"peers": [
        {"id": "a", "certificate": "pem"}, {"id": "b", "certificate": {"key": "@file:///k", "certificate": 1}}]})", true,
     R"({"peers": [{"id": "a"}, {"id": "b", "certificate": {"key": "@file:///k"}}]})"},
    {"every key read", R"({"id": "mesh", "version": 2, "comments": "two", "peers": [{"id": "core-2", "enabled": true,
        "host": {"address": "10.0.0.2", "port": 7443}, "certificate": {"certificate": "@certstore://c", "key": "@certstore://k"},
        "connectionTimeoutSecs": true, "forceIsMeshLeaf": true, "outboundLeafPolicy": 1, "protocol": 1, "path": "ws",
        "additionalProtocols": "p1", "sni": "core-2.example", "outboundWebSocketTlsPolicy": 2, "unknown": 1}]})", true,
     R"({"id": "mesh", "version": 2, "comments": "two", "peers": [{"id": "core-2",
        "host": {"address": "10.0.0.2", "port": 7443}, "certificate": {"certificate": "@certstore://c", "key": "@certstore://k"},
        "connectionTimeoutSecs": 1, "forceIsMeshLeaf": true, "outboundLeafPolicy": 1, "protocol": 1, "path": "ws",
        "additionalProtocols": "p1", "sni": "core-2.example", "outboundWebSocketTlsPolicy": 2}]})"},
};
// clang-format on

json expectedFor(const PeeringRow& row)
{
    json patch = json::parse(row.patch);
    json expected = kEmptyConfiguration;
    // Peers are patched one at a time because a JSON merge patch replaces an array whole; merging
    // the row's list directly would lose the default values of its peers.
    json peers = json::array();
    if (patch.contains("peers"))
    {
        for (const json& peerPatch : patch["peers"])
        {
            json peer = kDefaultPeer;
            // Nested objects merge key by key: {"host": {"port": 7443}} sets the port and keeps
            // the default address "". A null in a patch would remove the key, not set it to null.
            peer.merge_patch(peerPatch);
            peers.push_back(peer);
        }
        patch.erase("peers");
    }
    expected.merge_patch(patch);
    expected["peers"] = peers;
    return expected;
}

// Id, version, comments and peers all differ from the defaults, so a reset or a partial overwrite
// shows in the dump.
const char* const kCurrentMesh = R"({"id": "current", "version": 4, "comments": "in force",
    "peers": [{"id": "core-1", "host": {"address": "10.0.0.1", "port": 7443}}, {"id": "core-2"}]})";

} // namespace

// Number handling differs by key. Version 3.7 is cut to 3 and true becomes 1, while "3" as text
// leaves 0; ports convert the same way, and 70000 comes through unclipped. Enumerations ignore
// booleans and text, so "protocol": true stays 0, but 2.5 becomes 2, and -1 in outboundLeafPolicy
// wraps to 4294967295, as an unsigned 32-bit value does.
TEST(PeeringConfiguration, EachTextGivesItsResultAndConfiguration)
{
    for (const PeeringRow& row : kRows)
    {
        SCOPED_TRACE(row.label);
        PeeringConfiguration configuration;
        EXPECT_EQ(configuration.deserialize(row.text), row.accepted);
        const json expected = expectedFor(row);
        EXPECT_EQ(ConfigDump::dump(configuration), expected) << ConfigDump::dump(configuration).dump();
    }
}

// A text whose peers cannot be read must not pass for an empty mesh: the
// relay core would drop every peer link it has.
TEST(PeeringConfiguration, RefusedTextLeavesTheConfigurationInForce)
{
    for (const PeeringRow& row : kRows)
    {
        if (row.accepted)
            continue;
        SCOPED_TRACE(row.label);
        PeeringConfiguration configuration;
        ASSERT_TRUE(configuration.deserialize(kCurrentMesh));
        const json before = ConfigDump::dump(configuration);
        // Without peers in the snapshot, the comparison below could pass with nothing to lose.
        ASSERT_EQ(before["peers"].size(), 2u);

        // Texts that fail partway count too: in "second peer without id" the first peer, "a", is
        // readable, yet it must not replace core-1.
        EXPECT_FALSE(configuration.deserialize(row.text));
        EXPECT_EQ(ConfigDump::dump(configuration), before);
    }
}

// Tells an absent "peers" key from a present one. Without the key, core-1 and core-2 stay while id
// and version fall back to "" and 0, as the text names only comments. A present list replaces the
// peers outright, leaving core-3 alone instead of three peers.
TEST(PeeringConfiguration, TextWithoutPeersResetsTheHeaderAndKeepsThePeers)
{
    PeeringConfiguration configuration;
    ASSERT_TRUE(configuration.deserialize(kCurrentMesh));
    const json peers = ConfigDump::dump(configuration)["peers"];

    ASSERT_TRUE(configuration.deserialize(R"({"comments": "new"})"));
    json expected = kEmptyConfiguration;
    expected["comments"] = "new";
    expected["peers"] = peers;
    EXPECT_EQ(ConfigDump::dump(configuration), expected);

    ASSERT_TRUE(configuration.deserialize(R"({"peers": [{"id": "core-3"}]})"));
    ASSERT_EQ(configuration.peers.size(), 1u);
    EXPECT_EQ(configuration.peers[0].id, "core-3");
}

// Copies are made by construction and by assignment, for a lone peer and for the whole
// configuration, then compared with a dump taken before the source is altered. Storage shared with
// the source would make them differ.
TEST(PeeringConfiguration, CopiesAreDeepAndComplete)
{
    PeeringConfiguration source;
    ASSERT_TRUE(source.deserialize(R"({"id": "m", "peers": [{"id": "a", "host": {"address": "h", "port": 1},
        "certificate": {"certificate": "c", "key": "k"}, "protocol": 2, "sni": "s", "path": "p"}]})"));
    source.attached = {{"a", 1}};
    source.peers[0].attached = "peer";
    source.peers[0].host.attached = json::array({1});
    source.peers[0].certificate.attached = {{"c", true}};
    const json before = ConfigDump::dump(source);

    CorvanePeer peerCopy(source.peers[0]);
    CorvanePeer peerAssigned;
    peerAssigned = source.peers[0];
    PeeringConfiguration whole(source);
    PeeringConfiguration assigned;
    // Loading a mesh first shows that assignment discards old contents: a leftover core-2 would
    // appear in the dump.
    ASSERT_TRUE(assigned.deserialize(kCurrentMesh));
    assigned = source;

    // Changes to the source have to come after the copies are made; clearing the list also
    // destroys the peer they were taken from.
    source.peers[0].host.address = "changed";
    source.peers[0].certificate.key = "changed";
    source.peers[0].host.attached = nullptr;
    source.peers.clear();
    source.attached = nullptr;

    EXPECT_EQ(ConfigDump::dump(peerCopy), before["peers"][0]);
    EXPECT_EQ(ConfigDump::dump(peerAssigned), before["peers"][0]);
    EXPECT_EQ(ConfigDump::dump(whole), before);
    EXPECT_EQ(ConfigDump::dump(assigned), before);
}
