/*
 * Runs Console on scripted text and checks which server calls result, what is printed and how
 * run() ends. The console gets a recording server, string streams in place of a terminal and a
 * stop flag. runConsole() wires these together for one run and returns a snapshot, which the table
 * test and several single tests compare; tests that need a stopped server or a raised stop flag
 * build the Console themselves. The shell tests execute real commands and look for the files they
 * leave in a temporary directory. The logging test changes the shared globalLogger and puts its
 * level and syslog setting back.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <string>
#include <vector>

#include "app/Console.h"
#include "shared/ILogger.h"
#include "shared/RecordingLogger.h"
#include "shared/Utils.h"

namespace
{

// Records every call as one word ("devTest" with its number, e.g. "devTest 5").
class FakeServer : public IConsoleServer
{
  public:
    bool start() override { return record("start"); }
    void stop() override { record("stop"); }
    bool isRunning() override { return running; }
    void showStats(const Written& written) override { recordShow("showStats", written); }
    void showConnections(const Written& written) override { recordShow("showConnections", written); }
    void showRouting(const Written& written) override { recordShow("showRouting", written); }
    void showConfiguration(const Written& written) override { recordShow("showConfiguration", written); }
    void showQueueFunctionCounts(const Written& written) override { recordShow("showQueueFunctionCounts", written); }
    void devTest(int number, const Written& written) override
    {
        recordShow("devTest " + std::to_string(number), written);
    }

    std::vector<std::string> calls;
    // start() and stop() leave this flag alone, so a test that wants a stopped server clears it
    // before run().
    bool running = true;

  private:
    // Runs the callback inside the call, on the caller's thread, and prints nothing itself, so
    // text in the output stream comes from Console.
    void recordShow(const std::string& call, const Written& written)
    {
        record(call);
        written();
    }
    bool record(const std::string& call)
    {
        calls.push_back(call);
        return true;
    }
};

struct Outcome
{
    Console::Ending ending;
    std::vector<std::string> calls;
    std::string output;
    // The vector as run() left it: {"q", "o"} comes back as {"o"}, because the quit is taken out
    // and ends the run first.
    std::vector<std::string> initialCommandsLeft;
};

// The stop flag stays false here, so the input or an initial command has to end the run.
Outcome runConsole(const std::string& input, std::vector<std::string> initialCommands = {})
{
    FakeServer server;
    std::istringstream in(input);
    std::ostringstream out;
    std::atomic<bool> stop{false};
    Console console(server, in, out, stop, 0);
    const Console::Ending ending = console.run(initialCommands);
    return {ending, server.calls, out.str(), initialCommands};
}

// Counts overlapping matches too, since the search resumes one character further: "aa" occurs
// twice in "aaa".
size_t countOf(const std::string& text, const std::string& fragment)
{
    size_t count = 0;
    for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1))
        ++count;
    return count;
}

bool exists(const std::string& path)
{
    struct stat info = {};
    return stat(path.c_str(), &info) == 0;
}

const std::string kDashes81(81, '-');

struct TableCase
{
    const char* name;
    std::string input;
    Console::Ending ending;
    std::vector<std::string> calls;
    std::vector<std::string> outputFragments;
    // One prompt for each line read plus one for the read that meets the end of input: three empty
    // lines give 4. A quit line gets no prompt after it, so "q\ns\n" gives 1.
    size_t prompts;
};

class ConsoleTable : public ::testing::TestWithParam<TableCase>
{
};

// Matching is exact, so " q", "start " and "Q" are unknown lines. After a backtick the whole rest
// must be a number that fits: "`-3" passes -3, while "`5x", "` 5" and "`99999999999" pass 0.
const TableCase kTableCases[] = {
    {"QuitEndsAtOnce", "q\ns\n", Console::Ending::Quit, {}, {}, 1},
    {"SpacedQuitIsIgnored", " q\nq \n q \nQ\nq\n", Console::Ending::Quit, {}, {}, 5},
    {"EndOfInputEndsWithoutReprompting", "", Console::Ending::EndOfInput, {}, {}, 1},
    {"EmptyLinesOnlyPromptAgain", "\n\n\n", Console::Ending::EndOfInput, {}, {}, 4},
    {"LastLineWithoutNewlineStillRuns", "s", Console::Ending::EndOfInput, {"showStats"}, {}, 2},
    {"UnknownLinesDoNothing", "bogus\nss\nstart \nhelp\nq", Console::Ending::Quit, {}, {}, 5},
    {"ShowCommandsReachTheServer",
     "s\no\nr\ncfg\nfc\n",
     Console::Ending::EndOfInput,
     {"showStats", "showConnections", "showRouting", "showConfiguration", "showQueueFunctionCounts"},
     {},
     6},
    {"StartAndStopReachTheServer", "stop\nstart\n", Console::Ending::EndOfInput, {"stop", "start"}, {}, 3},
    {"BacktickNumbers",
     "`5\n`5\n`abc\n`9\n`\n`-3\n` 5\n`5x\n`99999999999\n",
     Console::Ending::EndOfInput,
     {"devTest 5", "devTest 5", "devTest 0", "devTest 9", "devTest 0", "devTest -3", "devTest 0", "devTest 0",
      "devTest 0"},
     {},
     10},
    {"HelpListsTheCommands",
     "?\n",
     Console::Ending::EndOfInput,
     {},
     {"?.....................help\nq.....................quit\ncfg...................show configuration\n"
      "lm....................log mute\nlu....................log unmute\nstart.................start corvane\n"
      "stop..................stop corvane\ns.....................show stats\nr.....................show routing\n"
      "-.....................draw a line\n"},
     2},
    {"SeparatorsCountUp",
     "-\n-\n",
     Console::Ending::EndOfInput,
     {},
     {"\n\n-0" + kDashes81 + "\n\n\n", "\n\n-1" + kDashes81 + "\n\n\n"},
     3},
};

TEST_P(ConsoleTable, Runs)
{
    const TableCase& c = GetParam();
    const Outcome outcome = runConsole(c.input);
    EXPECT_EQ(c.ending, outcome.ending);
    EXPECT_EQ(c.calls, outcome.calls);
    for (const std::string& fragment : c.outputFragments)
        EXPECT_NE(std::string::npos, outcome.output.find(fragment)) << outcome.output;
    EXPECT_EQ(c.prompts, countOf(outcome.output, "corvane> ")) << outcome.output;
    EXPECT_EQ(0u, outcome.output.find("corvane> ")) << "the prompt comes first";
}

// The case name becomes part of the test name, so it must be unique and made of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(Lines, ConsoleTable, ::testing::ValuesIn(kTableCases),
                         [](const ::testing::TestParamInfo<TableCase>& info) { return std::string(info.param.name); });

class ConsoleShell : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // mkdtemp() writes the chosen name over the X characters, so this must be a writable
        // array.
        char pattern[] = "/tmp/console-test-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        _dir = pattern;
    }
    void TearDown() override { Utils::removeDirectoryRecursively(_dir.c_str()); }

    std::string _dir;
};

TEST_F(ConsoleShell, BangRunsTheRestOfTheLineAndALoneBangRunsNothing)
{
    RecordingLogger log;
    const Outcome outcome = runConsole("!touch " + _dir + "/marker\n!\n");
    EXPECT_TRUE(exists(_dir + "/marker"));
    EXPECT_EQ(Console::Ending::EndOfInput, outcome.ending);
    EXPECT_FALSE(log.mentions("failed")) << "an empty command is no failure";
}

TEST_F(ConsoleShell, OverLongLineIsDroppedWholeAndTheNextLineRuns)
{
    const std::string command = "!touch " + _dir + "/";
    // Exactly the longest line: still a command.
    const std::string edge = _dir + "/edge";
    // "!touch" takes 6 characters and the shell skips the padding. With a limit of 1023 and a
    // 29-character path, 988 spaces make the length exactly 1023.
    const std::string longest = "!touch" + std::string(Console::kMaxLineLength - 6 - edge.size(), ' ') + edge;
    ASSERT_EQ(Console::kMaxLineLength, longest.size());
    // The command starts right after kMaxLineLength filler characters, so a reader that cut the
    // line into pieces of that size would run it.
    const std::string overLong = std::string(Console::kMaxLineLength, 'x') + command + "marker";

    RecordingLogger log;
    // The last line has no newline, so dropping it must also cope with the end of input.
    const Outcome outcome =
        runConsole(longest + "\n" + overLong + "\ns\n" + std::string(3000, 'y') + "!touch " + _dir + "/tail");
    EXPECT_TRUE(exists(_dir + "/edge"));
    EXPECT_FALSE(exists(_dir + "/marker")) << "the tail of an over-long line ran";
    EXPECT_FALSE(exists(_dir + "/tail")) << "the tail of an over-long last line ran";
    EXPECT_EQ(std::vector<std::string>{"showStats"}, outcome.calls);
    EXPECT_EQ(Console::Ending::EndOfInput, outcome.ending);
    EXPECT_TRUE(log.mentions("console line longer than 1023 characters ignored"));
}

TEST(ConsoleInitialCommands, RunAfterTheNoticeEachShownAfterThePrompt)
{
    const Outcome outcome = runConsole("q\n", {"s", "-", "`5"});
    EXPECT_EQ(Console::Ending::Quit, outcome.ending);
    EXPECT_EQ((std::vector<std::string>{"showStats", "devTest 5"}), outcome.calls);
    const std::string notice = kDashes81 + "\nInitial commands will be executed in 2 seconds\n";
    EXPECT_EQ(0u, outcome.output.find(notice + "corvane> s\ncorvane> -\n")) << outcome.output;
    // Checked apart from the others because the separator drawn by "-" comes in between.
    EXPECT_NE(std::string::npos, outcome.output.find("corvane> `5\n"));
    EXPECT_TRUE(outcome.initialCommandsLeft.empty());
}

TEST(ConsoleInitialCommands, QuitAmongThemEndsBeforeTheInputIsRead)
{
    // The "s" would show up in calls if the input were read after the quit.
    const Outcome outcome = runConsole("s\n", {"q", "o"});
    EXPECT_EQ(Console::Ending::Quit, outcome.ending);
    EXPECT_TRUE(outcome.calls.empty());
    EXPECT_EQ(std::vector<std::string>{"o"}, outcome.initialCommandsLeft);
}

TEST(ConsoleStop, AStoppedServerAnswersEveryShowCommandAndRunsNone)
{
    FakeServer server;
    server.running = false;
    std::istringstream in("s\no\nr\ncfg\nfc\n`5\nstart\n");
    std::ostringstream out;
    std::atomic<bool> stop{false};
    Console console(server, in, out, stop, 0);
    std::vector<std::string> none;
    console.run(none);
    EXPECT_EQ(std::vector<std::string>{"start"}, server.calls);
    // Seven lines are read; "start" goes through and the other six get this answer.
    EXPECT_EQ(6u, countOf(out.str(), "corvane> the server is stopped\n")) << out.str();
}

TEST(ConsoleStop, StopRequestedEndsBeforeThePrompt)
{
    FakeServer server;
    std::istringstream in("s\n");
    std::ostringstream out;
    std::atomic<bool> stop{true};
    Console console(server, in, out, stop, 0);
    std::vector<std::string> none;
    EXPECT_EQ(Console::Ending::StopRequested, console.run(none));
    EXPECT_TRUE(server.calls.empty());
    EXPECT_EQ("", out.str());
}

TEST(ConsoleLogging, MuteKeepsErrorsAndUnmuteOpensDebugAndSyslog)
{
    // The logger outlives this test, so its settings are saved here and restored at the end.
    const int level = globalLogger->getLevel();
    const bool syslog = globalLogger->getSyslog();
    runConsole("lu\n");
    EXPECT_EQ(LOG_LEVEL_DEBUG, globalLogger->getLevel());
    EXPECT_TRUE(globalLogger->getSyslog());
    runConsole("lm\n");
    EXPECT_EQ(LOG_LEVEL_ERROR, globalLogger->getLevel());
    EXPECT_FALSE(globalLogger->getSyslog());
    globalLogger->setLevel(level);
    globalLogger->setSyslog(syslog);
}

} // namespace
