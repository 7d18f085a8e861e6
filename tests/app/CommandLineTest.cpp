/*
 * Runs the command line parser on made-up arguments and checks the options, the logger settings
 * and the refusal text it gives back. Arguments supplies writable argument memory, and parseWith
 * runs one parse against a fresh logger and gathers the results in a ParseResult. Tests that need
 * the argument memory afterwards, or only look for the version switch, build Arguments themselves.
 * No state passes from one parse to the next.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "app/CommandLine.h"
#include "app/ProcessGlobals.h"
#include "shared/RecordingLogger.h"

namespace
{

// Mutable argument memory, as the kernel hands it to main.
class Arguments
{
  public:
    // A program name goes in front and a null pointer at the end, as in a real argv, so the first
    // given argument has index 1.
    explicit Arguments(const std::vector<std::string>& arguments)
    {
        _storage.push_back(strdup("corvaned"));
        for (const std::string& argument : arguments)
            _storage.push_back(strdup(argument.c_str()));
        _storage.push_back(nullptr);
    }
    // The strings come from strdup and are released with free, which accepts the closing null
    // entry.
    ~Arguments()
    {
        for (char* argument : _storage)
            free(argument);
    }
    // The closing null is not counted: one given argument makes three entries and an argc of 2.
    int argc() const { return static_cast<int>(_storage.size()) - 1; }
    char** argv() { return _storage.data(); }
    // Reads the memory as it is now, so changes made by the parser show up here.
    std::string at(int i) const { return _storage[static_cast<size_t>(i)]; }

  private:
    std::vector<char*> _storage;
};

struct ParseResult
{
    bool accepted;
    CommandLineOptions options;
    int level;
    int outputFd;
    bool syslog;
    std::string refusal;
    bool logged;
};

ParseResult parseWith(const std::vector<std::string>& arguments)
{
    RecordingLogger logger;
    // The level and syslog start at known values, so a test can tell a switch that changed them
    // from one that left them alone.
    logger.setLevel(LOG_LEVEL_INFO);
    logger.setSyslog(true);
    Arguments args(arguments);
    ParseResult result;
    result.accepted = CommandLine::parse(args.argc(), args.argv(), result.options, logger, &result.refusal);
    // The logger is read only after the parse, since the switches act on it directly.
    result.level = logger.getLevel();
    result.outputFd = logger.getOutputFd();
    result.syslog = logger.getSyslog();
    result.logged = !logger.lines().empty();
    return result;
}

} // namespace

TEST(CommandLineSwitches, VersionIsFoundAnywhereButOnlyAsAWholeArgument)
{
    Arguments anywhere({"-bogus", "-cfg:x", "--version"});
    EXPECT_TRUE(CommandLine::hasVersionSwitch(anywhere.argc(), anywhere.argv()));
    // A longer word and a single dash must both fail to match.
    Arguments prefixed({"--version2", "-version"});
    EXPECT_FALSE(CommandLine::hasVersionSwitch(prefixed.argc(), prefixed.argv()));
    Arguments programNameOnly({});
    EXPECT_FALSE(CommandLine::hasVersionSwitch(programNameOnly.argc(), programNameOnly.argv()));
}

TEST(CommandLineSwitches, ValueSwitchesTakeTheRestOfTheArgumentAndTheLastValueWins)
{
    // Repeated switches replace the earlier value, even with an empty one as for -id:, while each
    // -ic: adds a command to the list, empty ones included.
    ParseResult r = parseWith({"-cfg:/a.json", "-cfg:/b.json", "-cs:/one.cs", "-cs:/two.cs", "-id:first",
                               "-id:", "-port:1", "-port:7443", "-mrs:5", "-mrs:7", "-ic:show links",
                               "-ic:", "-ic:stats", "-interactive", "-csp:00", "-csp:a1b2"});
    ASSERT_TRUE(r.accepted);
    EXPECT_EQ("/b.json", r.options.configurationFilePath);
    // The "?" stands for an option that was not given, which keeps it apart from one given as
    // empty.
    EXPECT_EQ("/two.cs", r.options.certStorePath.value_or("?"));
    EXPECT_EQ("", r.options.nodeId.value_or("?")) << "an empty -id: is given and empty";
    EXPECT_EQ("7443", r.options.listenPort.value_or("?"));
    EXPECT_EQ(7, r.options.maxRunSecs);
    EXPECT_EQ((std::vector<std::string>{"show links", "", "stats"}), r.options.initialCommands);
    EXPECT_TRUE(r.options.interactive);
    EXPECT_EQ("a1b2", r.options.certStorePasswordHex.value_or("?"));

    ParseResult none = parseWith({});
    ASSERT_TRUE(none.accepted);
    EXPECT_EQ("", none.options.configurationFilePath);
    EXPECT_FALSE(none.options.certStorePath.has_value());
    EXPECT_FALSE(none.options.certStorePasswordHex.has_value());
    EXPECT_FALSE(none.options.nodeId.has_value());
    EXPECT_FALSE(none.options.listenPort.has_value());
    EXPECT_FALSE(none.options.interactive);
    EXPECT_EQ(0, none.options.maxRunSecs);
}

TEST(CommandLineSwitches, LongConfigurationPathIsCut)
{
    // The path is 100 characters over the limit; the parse still succeeds and keeps the leading
    // part.
    const std::string longPath(kMaxConfigurationPathLength + 100, 'p');
    ParseResult r = parseWith({"-cfg:" + longPath});
    ASSERT_TRUE(r.accepted);
    EXPECT_EQ(longPath.substr(0, kMaxConfigurationPathLength), r.options.configurationFilePath);
}

TEST(CommandLineSwitches, NumbersThatAreNotWholeNumbersGiveZeroOrLeaveTheLevel)
{
    struct Case
    {
        std::vector<std::string> arguments;
        int level;
        int32_t maxRunSecs;
    };
    // Without a level switch the level stays at the info set by parseWith. Levels out of range, 9
    // and -1, also leave it there, but a word sets the fatal level. For -mrs:, 2147483647 is the
    // largest value taken; one more, or a tail as in "5s", gives 0. None of these refuses the
    // start.
    const Case cases[] = {
        {{"-ll:4"}, LOG_LEVEL_DEBUG, 0},
        {{"-loglevel:1"}, LOG_LEVEL_ERROR, 0},
        {{"-ll:9"}, LOG_LEVEL_INFO, 0},
        {{"-ll:-1"}, LOG_LEVEL_INFO, 0},
        {{"-ll:x"}, LOG_LEVEL_FATAL, 0},
        {{"-ll:2", "-loglevel:4"}, LOG_LEVEL_DEBUG, 0},
        {{"-mrs:abc"}, LOG_LEVEL_INFO, 0},
        {{"-mrs:-5"}, LOG_LEVEL_INFO, -5},
        {{"-mrs:2147483647"}, LOG_LEVEL_INFO, INT32_MAX},
        {{"-mrs:2147483648"}, LOG_LEVEL_INFO, 0},
        {{"-mrs:5s"}, LOG_LEVEL_INFO, 0},
    };
    for (const Case& c : cases)
    {
        ParseResult r = parseWith(c.arguments);
        ASSERT_TRUE(r.accepted) << c.arguments[0];
        EXPECT_EQ(c.level, r.level) << c.arguments[0];
        EXPECT_EQ(c.maxRunSecs, r.options.maxRunSecs) << c.arguments[0];
    }
}

TEST(CommandLineSwitches, LoggerSwitchesTakeEffect)
{
    ParseResult r = parseWith({"-logfd:7", "-nosyslog"});
    ASSERT_TRUE(r.accepted);
    EXPECT_EQ(7, r.outputFd);
    EXPECT_FALSE(r.syslog);
}

TEST(CommandLineSwitches, LogDescriptorThatIsNotANumberIsRefused)
{
    // The three cases are a word, an empty value and a number with a tail.
    for (const char* argument : {"-logfd:abc", "-logfd:", "-logfd:3x"})
    {
        ParseResult r = parseWith({argument});
        EXPECT_FALSE(r.accepted) << argument;
        EXPECT_EQ(-1, r.outputFd) << argument << ": log output must not move to standard input";
    }
}

TEST(CommandLineSwitches, UnknownArgumentsAndExactSwitchesWithTailsAreRefused)
{
    for (const char* argument :
         {"-fips", "-bogus", "-interactive2", "-nosyslog:", "-cfg", "cfg:x", "", "-CFG:x", "--version2"})
    {
        // The valid -id:n in front shows that one bad argument is enough to refuse the whole line.
        EXPECT_FALSE(parseWith({"-id:n", argument}).accepted) << "'" << argument << "'";
    }
}

// The operator learns which argument stopped the start, not only the usage
// line: the first refused one, with control characters escaped, and never
// what may be a value, such as a password typed apart from its switch.
TEST(CommandLineSwitches, RefusalNamesTheFirstArgumentNotTaken)
{
    const std::string password = "00112233445566778899aabbccddeeff";
    // An unknown switch is shown up to its ':' or '=', and what follows is left out. Where text is
    // joined straight to -csp or -cs, dots replace it, but "-interactive2" is shown whole. An
    // argument without a leading dash is named only by its position, counted from 1 after the
    // program name: in "-cfg:x.json", "-csp:", password, the password is argument 3.
    const struct
    {
        std::vector<std::string> arguments;
        std::string refusal;
    } cases[] = {
        {{"-id:n", "-cgf:x", "-bogus"}, "unknown switch '-cgf:'"},
        {{"-CSP:c0ffee00"}, "unknown switch '-CSP:'"},
        {{"-fips"}, "unknown switch '-fips'"},
        {{"-interactive2"}, "unknown switch '-interactive2'"},
        {{""}, "argument 1 is not a switch"},
        {{"-cfg:/a.json", "cfg:/b.json"}, "argument 2 is not a switch"},
        {{"-x\n\x1b[2J"}, "unknown switch '-x\\n\\x1b[2J'"},
        {{"-logfd:3x", "-bogus"}, "-logfd: needs a descriptor number, not '3x'"},
        {{"-cfg:x.json", "-csp:", password}, "argument 3 is not a switch"},
        {{"-csp=" + password}, "unknown switch '-csp='"},
        {{password}, "argument 1 is not a switch"},
        {{"-csp" + password}, "unknown switch '-csp...'"},
        {{"-CSP" + password}, "unknown switch '-CSP...'"},
        {{"-cs" + password}, "unknown switch '-cs...'"},
        {{"-csp", password}, "unknown switch '-csp'"},
        {{"-cfg:/a.json", "-id:n"}, ""},
    };
    for (const auto& c : cases)
    {
        ParseResult r = parseWith(c.arguments);
        // An empty refusal in the table means the arguments must be accepted, so one comparison
        // covers both outcomes.
        EXPECT_EQ(c.refusal.empty(), r.accepted) << c.refusal;
        EXPECT_EQ(c.refusal, r.refusal);
        EXPECT_EQ(std::string::npos, r.refusal.find(password)) << r.refusal;
        // The refusal goes back to the caller as text, and the parser itself must log nothing
        // about it.
        EXPECT_FALSE(r.logged) << c.refusal;
    }
}

TEST(CommandLineSwitches, CertStorePasswordIsWipedFromTheArgumentMemory)
{
    RecordingLogger logger;
    // parseWith would destroy its argument memory before returning, so this test keeps its own to
    // look at afterwards.
    Arguments args({"-csp:c0ffee00", "-id:node", "-csp:0badf00d"});
    CommandLineOptions options;
    ASSERT_TRUE(CommandLine::parse(args.argc(), args.argv(), options, logger));
    // The option holds its own copy of the last password, which the wiping of the arguments does
    // not touch.
    EXPECT_EQ("0badf00d", options.certStorePasswordHex.value_or("?"));
    // Each of the eight password characters becomes one '*' and the switch stays readable. The
    // first password is wiped too, although the second one replaced it.
    EXPECT_EQ("-csp:********", args.at(1));
    EXPECT_EQ("-id:node", args.at(2));
    EXPECT_EQ("-csp:********", args.at(3));
    EXPECT_FALSE(logger.mentions("c0ffee00"));
    EXPECT_FALSE(logger.mentions("0badf00d"));
}
