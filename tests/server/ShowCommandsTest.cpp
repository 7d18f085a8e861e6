/*
 * Checks the text that ShowCommands renders for statistics, configuration, routing and
 * connections, and what its developer tests do to a flag and the log. The statistics and
 * configuration cases fill plain structs, while the routing cases register participants in a
 * StreamsHarness and build the expected text from the tokens the registry returned. Fragments are
 * compared with their tabs, dots and line ends, so a change of layout fails here just like a wrong
 * value. A find that must return 0 pins the start of a dump.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "server/RecordingLink.h"
#include "server/ShowCommands.h"
#include "server/StreamsHarness.h"
#include "shared/RecordingLogger.h"

namespace
{

// Yields only true or false, so callers stream the whole text into the failure message.
bool contains(const std::string& text, const std::string& fragment)
{
    return text.find(fragment) != std::string::npos;
}

struct RateCase
{
    const char* name;
    int64_t uptimeSecs;
    const char* locale;
    // Whole lines with their newline: without it an expected 3 would also match 30.
    const char* packetsLine;
    const char* bytesLine;
};

class StatsRates : public ::testing::TestWithParam<RateCase>
{
};

const RateCase kRateCases[] = {
    // No uptime yet: the rates divide by one second, not by zero.
    {"NoUptimeDividesByOneSecond", 0, "C", "\t\tblob packets overall........30\n",
     "\t\tblob bytes overall..........3000\n"},
    {"TenSeconds", 10, "C", "\t\tblob packets overall........3\n", "\t\tblob bytes overall..........300\n"},
    // A locale the machine does not have: the classic one, and no exception.
    {"MissingLocaleFallsBackToClassic", 10, "xx_NO.NOSUCH", "\t\tblob packets overall........3\n",
     "\t\tblob bytes overall..........300\n"},
};

TEST_P(StatsRates, Format)
{
    const RateCase& c = GetParam();
    // Nothing else in this executable depends on the locale: no need to restore it.
    setenv("LC_ALL", c.locale, 1);
    ShowCommands::StatsSnapshot stats;
    stats.uptimeSecs = c.uptimeSecs;
    // Stream messages only: other messages count in rx and tx, not here.
    stats.messagesReceived = 1000;
    stats.messagesSent = 2000;
    // Blobs add up over both directions, 10 + 20 packets and 1000 + 2000 bytes. An uptime of 10
    // therefore gives 3 and 300, and an uptime of 0 the undivided 30 and 3000.
    stats.blobsReceived = 10;
    stats.blobsSent = 20;
    stats.bytesReceived = 1000;
    stats.bytesSent = 2000;
    // Long enough to reveal digit grouping brought in by a locale; the expected line has none.
    stats.connectionsTotal = 1234567;
    std::string text;
    // Constructing a std::locale by a name the machine does not have throws std::runtime_error, so
    // the missing locale case needs the call itself checked, not just its text.
    ASSERT_NO_THROW(text = ShowCommands::formatStats(stats));
    EXPECT_TRUE(contains(text, c.packetsLine)) << text;
    EXPECT_TRUE(contains(text, c.bytesLine)) << text;
    EXPECT_TRUE(contains(text, "\tlifetime connections..........1234567\n")) << text;
    EXPECT_TRUE(contains(text, "\tuptime secs..................." + std::to_string(c.uptimeSecs) + "\n")) << text;
    EXPECT_EQ(0, text.find("\n\t---Corvane Stats--------------\n"));
    // A snapshot without peers still prints the size and the peers heading.
    EXPECT_TRUE(contains(text, "\tmapSize..........0\n\t\t---peers\n")) << text;
}

// The case name becomes part of the test's name, so it must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, StatsRates, ::testing::ValuesIn(kRateCases),
                         [](const ::testing::TestParamInfo<RateCase>& info) { return std::string(info.param.name); });

TEST(StatsLocale, TheProcessLocaleStaysAsItWas)
{
    // A null locale only queries. The copy into a std::string matters, because a later setlocale
    // may overwrite what the returned pointer refers to.
    const std::string before = setlocale(LC_ALL, nullptr);
    ShowCommands::StatsSnapshot stats;
    ShowCommands::formatStats(stats);
    EXPECT_EQ(before, setlocale(LC_ALL, nullptr));
}

TEST(StatsPeers, EachTrackerShowsItsStateAndLink)
{
    ShowCommands::StatsSnapshot stats;
    // The two peers give the columns opposite values: true and false become static and dynamic,
    // the empty string prints as a dash, and the last two flags yield "traffic" when both are set
    // and "?" when both are clear.
    ShowCommands::PeerLine linked{"P1", "one", "dom", "pcsLinkedOutbound", true, "tcp", true, true};
    ShowCommands::PeerLine idle{"P2", "two", "dom", "pcsNotLinked", false, "", false, false};
    stats.peers = {linked, idle};
    const std::string text = ShowCommands::formatStats(stats);
    EXPECT_TRUE(contains(text, "\tmapSize..........2\n")) << text;
    EXPECT_TRUE(contains(text, "\t\tP1, one, dom, pcsLinkedOutbound, static, tcp, traffic\n")) << text;
    EXPECT_TRUE(contains(text, "\t\tP2, two, dom, pcsNotLinked, dynamic, -, ?\n")) << text;
}

TEST(ConfigurationDump, ListsTheServerValuesAndPeers)
{
    ConfigurationObjects::CorvaneServer configuration;
    configuration.id = "NODE-1";
    configuration.listenPort = 7443;
    configuration.ioPools = 3;
    const std::string text =
        ShowCommands::formatConfiguration(configuration, {{"PEER-A", "10.9.9.9", 7443}, {"PEER-B", "host", 1}});
    EXPECT_EQ(0, text.find("id........................NODE-1\nlistenPort................7443\n")) << text;
    // The two peers handed in beside the configuration make the count 2; after an empty line they
    // follow in the order given.
    EXPECT_TRUE(contains(text, "ioPools...................3\npeers.....................2\n\n"
                               "PEER-A @ 10.9.9.9:7443\nPEER-B @ host:1\n"))
        << text;
    EXPECT_TRUE(contains(text, "quicEnabled.................false\n")) << text;
}

// Two clients on one stream without full multicast addressing and one on a
// multicast stream.
class RoutingDump : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        for (uint64_t id : {1u, 2u})
        {
            // The creator holds a reference of its own. add has to come first, so that the table's
            // RefPtr keeps the link alive when release gives up the creator's reference.
            RecordingLink* link = new RecordingLink(id, &harness.owner);
            harness.add(link);
            link->release();
        }
        StreamRegistry& registry = harness.streams.registry();
        // A receive address with port 0 is no multicast addressing.
        plain = registry.addStreamParticipant("ALPHA", false, harness.links.find(1).get(), "239.1.1.1", 0, "", 0, 0, "",
                                              {}, 0);
        // The token is not kept: link 2 joins the stream link 1 is already on, and the dump is
        // expected to list both clients under the one token in plain.
        registry.addStreamParticipant("ALPHA", false, harness.links.find(2).get(), "239.1.1.1", 0, "", 0, 0, "", {}, 0);
        // Link 2 is now on both streams and link 1 on ALPHA alone, which the token lists in the
        // tests below depend on.
        multicast = registry.addStreamParticipant("BETA", false, harness.links.find(2).get(), "239.2.2.2", 5000,
                                                  "239.3.3.3", 5001, 0, "", {}, 0);
        // A fatal failure in SetUp skips the test body, so no expected text is built from a token
        // that was never given out.
        ASSERT_NE(StreamRegistry::kNoToken, plain);
        ASSERT_NE(StreamRegistry::kNoToken, multicast);
    }
    void TearDown() override
    {
        // Routes go first: they were registered with bare link pointers, so the links must still
        // exist while the routes are taken down.
        harness.streams.registry().clearRoutes();
        harness.links.removeAll();
    }

    // Members are built in this order and destroyed in reverse, so the logger is in place for the
    // harness's whole life.
    RecordingLogger quiet;
    StreamsHarness harness;
    uint16_t plain = 0;
    uint16_t multicast = 0;
};

TEST_F(RoutingDump, ShowsTokensLinksAndRoutes)
{
    const std::string text = ShowCommands::formatRouting(harness.streams.registry(), harness.links, {});
    const std::string p = std::to_string(plain);
    const std::string m = std::to_string(multicast);
    EXPECT_EQ(0, text.find("\n\n\n\n---Used Tokens--------------\n")) << text;
    EXPECT_TRUE(contains(text, "ALPHA=" + p + "\n")) << text;
    EXPECT_TRUE(contains(text, "BETA=" + m + "\n")) << text;
    EXPECT_TRUE(contains(text, "\n" + p +
                                   " - no-multicast, no reflector\n\n   ---Clients\n   id=1, type=1\n"
                                   "   id=2, type=1\n\n   ---Peers\n"))
        << text;
    EXPECT_TRUE(contains(text, "\n" + m + " - multicast @ 239.2.2.2.5000/239.3.3.3.5001, no reflector\n")) << text;
    // Link 1 is on one stream, so a single token stands between the two headings.
    EXPECT_TRUE(contains(text, "id=1, type=1\n   client tokens:\n     " + p + "\n   peer tokens:\n")) << text;
    // The closing rule of 99 dashes and three newlines must be the last thing printed: where it
    // starts plus 99 + 3 has to equal the size of the text.
    const size_t tail = text.rfind(std::string(99, '-') + "\n\n\n");
    ASSERT_NE(std::string::npos, tail) << text;
    EXPECT_EQ(text.size(), tail + 99 + 3);
}

TEST_F(RoutingDump, ConnectionsListEachLinkWithItsTokens)
{
    const std::string text = ShowCommands::formatConnections(harness.streams.registry(), harness.links);
    EXPECT_EQ(0, text.find("\n---Connections-----------------\n\n   id=1, peerId=")) << text;
    // Which stream got the smaller token is the registry's choice, so the pair is sorted here to
    // match a list in ascending order.
    const std::string low = std::to_string(std::min(plain, multicast));
    const std::string high = std::to_string(std::max(plain, multicast));
    EXPECT_TRUE(contains(text, "   client tokens:\n     " + low + "\n     " + high + "\n   peer tokens:\n")) << text;
    EXPECT_LT(text.find("id=1,"), text.find("id=2,"));
}

TEST_F(RoutingDump, ALinksSubscribedKeysAndBlockedTokensAreListedInOrder)
{
    RefPtr<IConnection> link = harness.links.find(2);
    // Added in descending order, ZED before ALPHA and 40 before 3, so that a dump in insertion
    // order would fail.
    link->addSubscribedToPeerKey("ZED");
    link->addSubscribedToPeerKey("ALPHA");
    link->addBlockedToken(40);
    link->addBlockedToken(3);
    const std::string lists =
        "   subscribed to peer key set:\n     ALPHA\n     ZED\n   blocked token set:\n     3\n     40\n";
    // Both dumps must render a link's lists alike, so the same fragment is sought in each.
    for (const std::string& text : {ShowCommands::formatConnections(harness.streams.registry(), harness.links),
                                    ShowCommands::formatRouting(harness.streams.registry(), harness.links, {})})
    {
        const size_t second = text.find("id=2,");
        ASSERT_NE(std::string::npos, second) << text;
        const size_t at = text.find(lists);
        EXPECT_NE(std::string::npos, at) << text;
        EXPECT_GT(at, second) << "only link 2 has them\n" << text;
    }
}

TEST(RoutingDumpReflectors, EachReflectorShowsItsUseCount)
{
    RecordingLogger quiet;
    StreamsHarness harness;
    // Lends only its address: the dump prints the pointer, not the value behind it.
    int socket = 0;
    const std::string text =
        ShowCommands::formatRouting(harness.streams.registry(), harness.links, {{"REFL-A", 2, &socket}});
    char pointer[32];
    // How %p looks depends on the C library, so the expected text is printed the same way instead
    // of being written out.
    snprintf(pointer, sizeof(pointer), "%p", static_cast<const void*>(&socket));
    EXPECT_NE(std::string::npos,
              text.find("\n---Reflectors-----------------\nREFL-A: useCount=2, " + std::string(pointer) + "\n"))
        << text;
}

TEST(DeveloperTests, FiveTogglesMediaDroppingAndUnknownNumbersAreFatal)
{
    RecordingLogger log;
    // The flag is shared by the whole process, so the test sets its starting value; the two
    // toggles below leave it false again.
    ShowCommands::ignoreUdpMediaTraffic.store(false);
    ShowCommands::runDevTest(5, nullptr);
    EXPECT_TRUE(ShowCommands::ignoreUdpMediaTraffic.load());
    ShowCommands::runDevTest(5, nullptr);
    EXPECT_FALSE(ShowCommands::ignoreUdpMediaTraffic.load());
    int closed = 0;
    ShowCommands::runDevTest(4, [&closed]() { ++closed; });
    EXPECT_EQ(1, closed) << "developer test 4 closes the media socket";
    ShowCommands::runDevTest(9, nullptr);
    // Still runs after the fatal entry for 9, so that level is only logged here. Number 2 is a
    // known one: it leaves a debug line and no fatal one.
    ShowCommands::runDevTest(2, nullptr);
    EXPECT_EQ(1, log.count('I', "devTest(5): will ignore udp traffic"));
    EXPECT_EQ(1, log.count('I', "devTest(5): will accept udp traffic"));
    EXPECT_EQ(1, log.count('F', "devTest(9) undefined"));
    EXPECT_EQ(1, log.count('D', "devTest(2)"));
    EXPECT_EQ(0, log.count('F', "devTest(2) undefined"));
}

} // namespace
