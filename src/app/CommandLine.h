#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

class ILogger;

// What the daemon's command line asks for. Value switches given more than
// once keep their last value; -ic: collects.
struct CommandLineOptions
{
    std::string configurationFilePath; // at most kMaxConfigurationPathLength characters
    std::vector<std::string> initialCommands;
    std::optional<std::string> certStorePath;
    std::optional<std::string> certStorePasswordHex;
    std::optional<std::string> nodeId;
    std::optional<std::string> listenPort; // checked by configuration loading
    bool interactive = false;
    int32_t maxRunSecs = 0;
};

namespace CommandLine
{

// FIPS mode comes from the configuration's "fipsCrypto"; no switch offers it.
constexpr const char* kUsageText =
    "usage: corvaned [-id:<id>] [-cfg:<config_file>] [-cs:<cert_store>] [-csp:<cert_store_pwd_hex>] "
    "[-interactive] [-loglevel:<level>] [-mrs:<max_run_secs>] [-nosyslog]";

// Every switch the daemon takes.
constexpr const char* kHelpText =
    "usage: corvaned [switches]\n"
    "  -cfg:<path>          configuration file (default /etc/corvaned/corvaned_conf.json)\n"
    "  -ic:<command>        console command to run first; repeatable\n"
    "  -cs:<path>           certificate store file, in place of \"certStoreFileName\"\n"
    "  -csp:<hex>           certificate store password as hex, in place of \"certStorePasswordHex\"\n"
    "  -id:<id>             node id, in place of \"id\"\n"
    "  -port:<n>            listen port 0 to 65535, in place of \"listenPort\"\n"
    "  -interactive         run the console on standard input\n"
    "  -mrs:<secs>          stop after this many seconds\n"
    "  -loglevel:<n>        log level: 0 fatal, 1 error, 2 warning, 3 info, 4 debug\n"
    "  -ll:<n>              the same as -loglevel:\n"
    "  -logfd:<fd>          write log lines to this open descriptor\n"
    "  -nosyslog            no copies of log lines to syslog\n"
    "  --version            print the version and exit\n"
    "  --help               print this text and exit\n";

// True when any argument after the program name is exactly "--version".
bool hasVersionSwitch(int argc, char** argv);
// True when any argument after the program name is exactly "--help".
bool hasHelpSwitch(int argc, char** argv);

// Reads argv[1..] into options, applying the logger switches (-loglevel:,
// -ll:, -logfd:, -nosyslog) to logger at once. The value of every -csp: is
// overwritten in argv as soon as it is copied, so that the password does not
// stay in the process's argument memory, which process listings show.
// False at the first argument that is not a switch, or whose value is not
// what the switch needs (a -logfd: that is not a number); options then hold
// what was read before it, and refusal, when given, the line that names that
// argument (its control characters escaped; an unknown switch up to its
// first ':' or '=', an argument that is no switch by its position, never what
// may be a value).
bool parse(int argc, char** argv, CommandLineOptions& options, ILogger& logger, std::string* refusal = nullptr);

// Prints the refusal line, when there is one, then the usage line, on
// standard output and in one flush, so that no log line comes between them.
void showUsage(const std::string& refusal = std::string());
// Prints the help text on standard output.
void showHelp();

} // namespace CommandLine
