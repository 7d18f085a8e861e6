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

constexpr const char* kUsageText =
    "usage: corvaned [-id:<id>] [-cfg:<config_file>] [-cs:<cert_store>] [-csp:<cert_store_pwd_hex>] [-fips] "
    "[-interactive] [-loglevel:<level>] [-mrs:<max_run_secs>] [-nosyslog]";

// True when any argument after the program name is exactly "--version".
bool hasVersionSwitch(int argc, char** argv);

// Reads argv[1..] into options, applying the logger switches (-loglevel:,
// -ll:, -logfd:, -nosyslog) to logger at once. The value of every -csp: is
// overwritten in argv as soon as it is copied, so that the password does not
// stay in the process's argument memory, which process listings show.
// False at the first argument that is not a switch, or whose value is not
// what the switch needs (a -logfd: that is not a number); options then hold
// what was read before it.
bool parse(int argc, char** argv, CommandLineOptions& options, ILogger& logger);

// Prints the usage line on standard output.
void showUsage();

} // namespace CommandLine
