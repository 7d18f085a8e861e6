// What a peer sends never floods the log nor forges lines in it: the lines a
// peer's messages cause stay within its link's budget, and the text it chose
// (its id, the entries of a loop check) is shown escaped.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "PeerMeshHarness.h"
#include "shared/LogBudget.h"
#include "shared/RecordingLogger.h"

namespace
{

using nlohmann::json;

// Builds one entry of a loop check's path. Only the node and the far end vary; "ts" is fixed at
// 33, which the forged-line test below expects back as " at 33".
json loopEntry(const std::string& node, const std::string& farEnd)
{
    return {{"i", node}, {"c", 9}, {"p", farEnd}, {"ts", 33}};
}

size_t bytesOf(const std::vector<std::string>& lines)
{
    // One byte is added per line for its line end, so the two lines "ab" and "c" count as 5.
    size_t bytes = 0;
    for (const std::string& line : lines)
        bytes += line.size() + 1;
    return bytes;
}

// One row of the flood table. The test sends the message repeatedly over a single link, then
// counts the lines that start with level and contain line, so the fragment must not match other
// lines of that level.
struct FloodCase
{
    const char* name;
    // One message of the flood from link, to the mesh.
    std::function<void(PeerMeshHarness&, PeerTestLink&)> send;
    // How often send runs, not how many lines result: one message may cause many. It has to be
    // high enough to overrun the link's budget, or the exact count in the test fails.
    int messages;
    char level;
    const char* line; // a fragment of the line each message causes
};

// Lets GoogleTest show a failing row by its name instead of dumping the bytes of the struct.
void PrintTo(const FloodCase& c, std::ostream* os)
{
    *os << c.name;
}

class PeerFloods : public ::testing::TestWithParam<FloodCase>
{
};

TEST_P(PeerFloods, StayWithinTheLinksBudgetWithOneSuppressionLine)
{
    const FloodCase& c = GetParam();
    PeerMeshHarness mesh("B");
    // Puts the groups of security level 9 in the first row above what this server accepts.
    mesh.configuration.maxSecurityLevel = 1;
    mesh.prepare();
    RefPtr<PeerTestLink> a = mesh.linkInbound("A");
    // Created after the link is up, so nothing logged while linking is counted.
    RecordingLogger log;

    for (int i = 0; i < c.messages; ++i)
        c.send(mesh, *a);

    int caused = 0;
    int suppressions = 0;
    for (const std::string& line : log.lines())
    {
        // The level is the first character of a recorded line.
        if (line[0] == c.level && line.find(c.line) != std::string::npos)
            ++caused;
        if (line.find("suppressing the rest") != std::string::npos)
            ++suppressions;
    }
    // An exact match, not an upper bound: a flood that logs too little fails as well as one that
    // logs too much.
    EXPECT_EQ(static_cast<int>(LogBudget::kLinesPerWindow), caused);
    EXPECT_EQ(1, suppressions);
    // Whatever else the messages log is debug detail; the flood's own
    // lines fit in a few KiB however long it lasts.
    size_t loud = 0;
    // Debug lines add 0 here, while the failure message prints the bytes of all lines, so the
    // number shown there can exceed the one compared.
    for (const std::string& line : log.lines())
        loud += line[0] != 'D' ? line.size() + 1 : 0;
    EXPECT_LT(loud, 4096u) << bytesOf(log.lines());
}

INSTANTIATE_TEST_SUITE_P(
    Table, PeerFloods,
    ::testing::Values(
        FloodCase{"KeysAboveTheSecurityLevel",
                  [](PeerMeshHarness& mesh, PeerTestLink& link)
                  {
                      // Each message names 50 distinct keys, K0 to K49, so 20 messages offer 1000
                      // refusals to the log.
                      json groups = json::array();
                      for (int k = 0; k < 50; ++k)
                          groups.push_back({{"key", "K" + std::to_string(k)}, {"token", k + 1}, {"securityLevel", 9}});
                      mesh.peers->onPeerSubscriptionRequest(link.getId(), *mesh.message({{"groups", groups}}));
                  },
                  20, 'W', "due to its security classification level of 9"},
        FloodCase{"OneKeyNamedOverAndOver",
                  [](PeerMeshHarness& mesh, PeerTestLink& link)
                  {
                      // The repeats sit inside one message as well as across messages, so even the
                      // first message names a key again that it has just named.
                      json groups = json::array();
                      for (int k = 0; k < 50; ++k)
                          groups.push_back({{"key", "DUPKEY"}, {"token", 2}});
                      mesh.peers->onPeerSubscriptionRequest(link.getId(), *mesh.message({{"groups", groups}}));
                  },
                  20, 'W', "attempt to reregister 'DUPKEY' by"},
        FloodCase{"BadSubscribeMessages",
                  [](PeerMeshHarness& mesh, PeerTestLink& link) {
                      // The braces make the array [5]: a number stands where a group object
                      // belongs.
                      mesh.peers->onPeerSubscriptionRequest(link.getId(), *mesh.message({{"groups", {5}}}));
                  },
                  200, 'E', "onPeerSubscriptionRequest("},
        FloodCase{"BadUnsubscribeMessages",
                  [](PeerMeshHarness& mesh, PeerTestLink& link) {
                      mesh.peers->onPeerUnsubscriptionRequest(link.getId(), *mesh.message({{"groups", {5}}}));
                  },
                  200, 'E', "onPeerUnsubscriptionRequest("},
        FloodCase{"BadBlockMessages",
                  [](PeerMeshHarness& mesh, PeerTestLink& link) {
                      mesh.peers->onPeerBlockStreamsRequest(link.getId(), *mesh.message({{"tokens", {"x"}}}), true);
                  },
                  200, 'E', "onPeerBlockStreamsRequest("},
        FloodCase{
            "LoopChecksNamingThisServer",
            [](PeerMeshHarness& mesh, PeerTestLink& link) {
                // The entry's node is "B", the id the harness was given, so the path appears to
                // have passed this server already.
                mesh.peers->checkForLoop(link.getId(), *mesh.message({{"path", json::array({loopEntry("B", "A")})}}));
            },
            200, 'F', "onPeerLoopDetectionCheck path contains my id"},
        FloodCase{"UnreadableLoopChecks",
                  [](PeerMeshHarness& mesh, PeerTestLink& link) {
                      mesh.peers->checkForLoop(link.getId(), *mesh.message({{"path", json::array({5})}}));
                  },
                  200, 'E', "onPeerLoopDetectionCheck failed to process message"}),
    [](const ::testing::TestParamInfo<FloodCase>& info) { return info.param.name; });

// A second link has a budget of its own: one flooding peer does not silence
// another.
TEST(PeerFloods, EachLinkHasItsOwnBudget)
{
    PeerMeshHarness mesh("B");
    mesh.prepare();
    RefPtr<PeerTestLink> a = mesh.linkInbound("A");
    RefPtr<PeerTestLink> c = mesh.linkInbound("C");
    RecordingLogger log;
    for (int i = 0; i < 100; ++i)
        mesh.peers->checkForLoop(a->getId(), *mesh.message({{"path", json::array({5})}}));
    // Drops what the first link caused, so the count below can only come from the second link.
    // Were the spent budget shared, that count would be 0.
    log.clear();
    mesh.peers->checkForLoop(c->getId(), *mesh.message({{"path", json::array({5})}}));
    EXPECT_EQ(1, log.count('E', "onPeerLoopDetectionCheck failed to process message"));
}

// One control sequence to smuggle into peer text, as raw bytes and as the log must spell them: a
// newline byte goes in, a backslash and an "n" come out.
struct ForgedCase
{
    const char* name;
    const char* inserted; // what the far end puts into its text
    const char* shown;    // how the log shows it
};

void PrintTo(const ForgedCase& c, std::ostream* os)
{
    *os << c.name;
}

// Shaped like a complete log line of its own. It holds printable characters only, so escaping
// leaves it unchanged and the tests can search for it verbatim.
const char kForgedLine[] = "2099-01-01 00:00:00.000 [1/0x00000001-            main] F/MAIN: FORGED LINE";

class ForgedLines : public ::testing::TestWithParam<ForgedCase>
{
  protected:
    // No line holds a character that would end it or drive a terminal, and
    // the forged text shows up escaped.
    static void expectEscaped(RecordingLogger& log, const std::string& shown)
    {
        bool seen = false;
        for (const std::string& line : log.lines())
        {
            // The byte must be unsigned: where char is signed, bytes from 0x80 up would be
            // negative and fail the comparison with 0x20.
            for (unsigned char b : line)
                EXPECT_TRUE(b >= 0x20 && b != 0x7f) << ::testing::PrintToString(line);
            seen = seen || line.find(shown) != std::string::npos;
        }
        EXPECT_TRUE(seen) << ::testing::PrintToString(log.lines());
    }
};

TEST_P(ForgedLines, PeerIdIsShownEscaped)
{
    const ForgedCase& c = GetParam();
    PeerMeshHarness mesh("B");
    mesh.prepare();
    // Created before the link, unlike in the other tests, so that lines logged while the peer
    // links are checked too.
    RecordingLogger log;
    const std::string id = std::string("EVIL") + c.inserted + kForgedLine;
    RefPtr<PeerTestLink> evil = mesh.linkInbound(id);
    // Its messages name it in their lines too.
    mesh.peers->onPeerBlockStreamsRequest(evil->getId(), *mesh.message({{"tokens", {7}}}), true);
    expectEscaped(log, std::string("EVIL") + c.shown + kForgedLine);
}

TEST_P(ForgedLines, LoopCheckPeerFieldIsShownEscapedInItsFatalLine)
{
    const ForgedCase& c = GetParam();
    PeerMeshHarness mesh("B");
    mesh.prepare();
    RefPtr<PeerTestLink> a = mesh.linkInbound("A");
    RecordingLogger log;
    const std::string farEnd = std::string("Y") + c.inserted + kForgedLine;
    mesh.peers->checkForLoop(a->getId(), *mesh.message({{"path", json::array({loopEntry("B", farEnd)})}}));
    // The far end's text is followed by the rest of the server's own line. Finding " at 33"
    // directly after the forged text shows that it did not break the line in two.
    expectEscaped(log, std::string("to peer Y") + c.shown + kForgedLine + " at 33");
    EXPECT_EQ(1u, log.lines().size());
}

// In the last row only the escape and carriage return bytes change; the "[2K" between them is
// printable and stays as it is.
INSTANTIATE_TEST_SUITE_P(Table, ForgedLines,
                         ::testing::Values(ForgedCase{"Newline", "\n", "\\n"},
                                           ForgedCase{"CarriageReturn", "\r", "\\r"},
                                           ForgedCase{"Escape", "\x1b[2K\r", "\\x1b[2K\\r"}),
                         [](const ::testing::TestParamInfo<ForgedCase>& info) { return info.param.name; });

} // namespace
