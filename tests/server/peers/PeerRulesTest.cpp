#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "server/peers/PeerRules.h"

namespace
{

struct FirstDialCase
{
    const char* name;
    const char* ownId;
    const char* peerId;
    uint64_t nowMs;
    uint64_t expected;
};

class FirstDial : public ::testing::TestWithParam<FirstDialCase>
{
};

TEST_P(FirstDial, IsDueAtTheScheduledTime)
{
    const FirstDialCase& c = GetParam();
    EXPECT_EQ(PeerRules::firstDialTime(c.ownId, c.peerId, c.nowMs), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Table, FirstDial,
                         ::testing::Values(FirstDialCase{"OwnIdSortsAfter", "B", "A", 0, 1452},
                                           FirstDialCase{"OwnIdSortsAfterLater", "B", "A", 10000, 11452},
                                           FirstDialCase{"OwnIdSortsFirst", "A", "B", 0, 3000},
                                           FirstDialCase{"OwnIdSortsFirstLater", "A", "B", 500, 3500},
                                           FirstDialCase{"EqualIds", "A", "A", 12345, 0}),
                         [](const ::testing::TestParamInfo<FirstDialCase>& info) { return info.param.name; });

TEST(FirstDial, OwnIdSortingAfterDialsWithinTheWindow)
{
    for (const char* peer : {"A", "ALPHA", "CORE-1", "0"})
        EXPECT_LT(PeerRules::firstDialTime("ZULU", peer, 100), 100 + PeerRules::kHashedDialWindowMs) << peer;
}

struct BackOffCase
{
    const char* name;
    uint32_t deltaSecs;
    std::vector<uint64_t> steps; // after 1, 2, ... failures
};

class BackOff : public ::testing::TestWithParam<BackOffCase>
{
};

TEST_P(BackOff, GrowsByDeltaUpToItsCap)
{
    const BackOffCase& c = GetParam();
    uint64_t step = 0;
    for (size_t i = 0; i < c.steps.size(); ++i)
    {
        step = PeerRules::nextRedialStepMs(step, c.deltaSecs);
        EXPECT_EQ(step, c.steps[i]) << "failure " << i + 1;
        // Never zero, so the delay always has a range to draw from.
        const uint64_t low = PeerRules::redialDelayMs(step, 0);
        const uint64_t high = PeerRules::redialDelayMs(step, UINT64_MAX - (UINT64_MAX % step) - 1);
        EXPECT_EQ(low, step);
        EXPECT_EQ(high, 2 * step - 1);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, BackOff,
    ::testing::Values(
        BackOffCase{"Default15s", 15, {1500, 3000, 4500, 6000, 7500, 9000, 10500, 12000, 13500, 15000, 15000, 15000}},
        BackOffCase{"ZeroCountsAsOne", 0, {100, 200, 300, 400, 500, 600, 700, 800, 900, 1000, 1000}},
        // 32-bit arithmetic would wrap the cap to a few seconds.
        BackOffCase{"LargestDeltaIn64Bits", UINT32_MAX, {UINT32_MAX * 100ULL, UINT32_MAX * 200ULL}}),
    [](const ::testing::TestParamInfo<BackOffCase>& info) { return info.param.name; });

struct DocumentCase
{
    const char* name;
    const char* text;
    const char* refusal; // empty: accepted
    size_t enabledPeers;
};

class PeeringDocument : public ::testing::TestWithParam<DocumentCase>
{
};

TEST_P(PeeringDocument, IsAcceptedOrRefusedAsAWhole)
{
    const DocumentCase& c = GetParam();
    ConfigurationObjects::PeeringConfiguration out;
    out.peers.resize(7);
    EXPECT_EQ(PeerRules::readPeeringText(c.text, out), c.refusal);
    if (std::string(c.refusal).empty())
        EXPECT_EQ(out.peers.size(), c.enabledPeers);
    else
        EXPECT_EQ(out.peers.size(), 7u) << "a refused document changes nothing";
}

INSTANTIATE_TEST_SUITE_P(
    Table, PeeringDocument,
    ::testing::Values(
        DocumentCase{"TwoPeers",
                     R"({"id":"m","version":2,"peers":[{"id":"b","host":{"address":"127.0.0.1","port":7443}},)"
                     R"({"id":"c","host":{"address":"127.0.0.1","port":7444}}]})",
                     "", 2},
        DocumentCase{"NotJson", "{\"peers\":[", "failed to deserialize peering configuration", 0},
        DocumentCase{"PeersNotAnArray", R"({"peers":{}})", "failed to deserialize peering configuration", 0},
        DocumentCase{"EmptyId", R"({"peers":[{"id":"","host":{"address":"h","port":1}}]})", "peer '' has no id", 0},
        DocumentCase{"NoAddress", R"({"peers":[{"id":"b","host":{"port":1}}]})", "peer 'b' has no address", 0},
        DocumentCase{"PortZeroBesideAValidPeer",
                     R"({"peers":[{"id":"a","host":{"address":"h","port":9}},{"id":"b","host":{"address":"h"}}]})",
                     "peer 'b' has invalid port 0", 0},
        DocumentCase{"PortAboveRange", R"({"peers":[{"id":"b","host":{"address":"h","port":65536}}]})",
                     "peer 'b' has invalid port 65536", 0},
        DocumentCase{"InvalidPeerThatIsDisabled",
                     R"({"peers":[{"id":"b","enabled":false,"host":{"address":"h","port":-1}}]})",
                     "peer 'b' has invalid port -1", 0},
        DocumentCase{"EveryPeerDisabled", R"({"peers":[{"id":"b","enabled":false,"host":{"address":"h","port":1}}]})",
                     "", 0}),
    [](const ::testing::TestParamInfo<DocumentCase>& info) { return info.param.name; });

TEST(HelloPeering, CarriesNoCertificateOrKey)
{
    const nlohmann::json peering = PeerRules::peeringForHello(
        R"({"id":"m","peers":[{"id":"b","host":{"address":"h","port":1},)"
        R"("certificate":{"certificate":"@file:/x.pem","key":"-----BEGIN PRIVATE KEY-----"}},{"id":"c"}]})");
    ASSERT_TRUE(peering.is_object());
    EXPECT_EQ(peering.dump().find("PRIVATE"), std::string::npos);
    EXPECT_EQ(peering.dump().find("certificate"), std::string::npos);
    EXPECT_EQ(peering["peers"][0]["host"]["port"], 1);
    EXPECT_EQ(peering["peers"][1]["id"], "c");
}

TEST(HelloPeering, IsLeftOutWhenEmptyUnparsableOrTooLarge)
{
    const nlohmann::json hello = {{"id", "A"}};
    EXPECT_FALSE(PeerRules::withPeeringIfItFits(hello, PeerRules::peeringForHello(""), 31744).contains("peering"));
    EXPECT_FALSE(
        PeerRules::withPeeringIfItFits(hello, PeerRules::peeringForHello("{not json"), 31744).contains("peering"));

    const nlohmann::json small = PeerRules::peeringForHello(R"({"peers":[]})");
    EXPECT_TRUE(PeerRules::withPeeringIfItFits(hello, small, 31744).contains("peering"));

    const nlohmann::json large = {{"comments", std::string(31744, 'x')}};
    const nlohmann::json sent = PeerRules::withPeeringIfItFits(hello, large, 31744);
    EXPECT_FALSE(sent.contains("peering"));
    EXPECT_EQ(sent["id"], "A") << "the hello is still sent";
}

struct QuoteCase
{
    const char* name;
    const char* id;
};

class ShellQuote : public ::testing::TestWithParam<QuoteCase>
{
};

// The shell itself tells whether the quoted id arrives as one unchanged word.
TEST_P(ShellQuote, IdReachesTheCommandAsOneWord)
{
    const std::string id = GetParam().id;
    const std::string command = "set -- " + PeerRules::shellQuote(id) + "; [ $# -eq 1 ] && printf '%s' \"$1\"";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[256];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        output.append(buffer, n);
    EXPECT_EQ(pclose(pipe), 0);
    EXPECT_EQ(output, id);
}

INSTANTIATE_TEST_SUITE_P(Table, ShellQuote,
                         ::testing::Values(QuoteCase{"Plain", "CORE-1"}, QuoteCase{"Spaces", "a b  c"},
                                           QuoteCase{"SingleQuotes", "it's 'x'"},
                                           QuoteCase{"DoubleQuotes", "say \"hi\""},
                                           QuoteCase{"CommandSubstitution", "$(touch /tmp/cv-pwned) `id` ${HOME}"},
                                           QuoteCase{"Separators", "a; b | c && d > e"}, QuoteCase{"Empty", ""}),
                         [](const ::testing::TestParamInfo<QuoteCase>& info) { return info.param.name; });

} // namespace
