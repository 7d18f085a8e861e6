#include "app/CommandLine.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>

#include "app/ProcessGlobals.h"
#include "shared/ILogger.h"
#include "shared/Utils.h"

namespace
{

// What replaces each character of a -csp: value in the argument memory.
constexpr char kMaskCharacter = '*';

// The value after prefix when argument starts with it, else null.
const char* valueAfter(const char* argument, const char* prefix)
{
    const size_t length = strlen(prefix);
    return strncmp(argument, prefix, length) == 0 ? argument + length : nullptr;
}

// A whole signed 32-bit decimal number, 0 when the text is not one.
int32_t wholeNumberOrZero(const char* text)
{
    int32_t value = 0;
    return Utils::parseInt(text, &value) ? value : 0;
}

void applyLogLevel(ILogger& logger, const char* text)
{
    const int32_t level = wholeNumberOrZero(text);
    if (level >= LOG_LEVEL_FATAL && level <= LOG_LEVEL_DEBUG)
        logger.setLevel(level);
}

// The names of the switches that take a value, as parse reads them.
constexpr const char* kValueSwitchNames[] = {"-cfg",  "-ic",  "-cs",       "-csp", "-id",
                                             "-port", "-mrs", "-loglevel", "-ll",  "-logfd"};

// The line refusing an argument no switch takes. It never holds what may be a
// value, since a mistyped -csp: carries the store's password: a switch is
// named up to its first ':' or '=', one that runs a value switch's name into
// more text by that name alone, and an argument that is no switch by its
// position.
std::string unknownArgumentRefusal(const char* argument, int position)
{
    if (argument[0] != '-')
        return "argument " + std::to_string(position) + " is not a switch";
    const size_t length = strcspn(argument, ":=");
    if (argument[length] != '\0')
        return "unknown switch '" + Utils::loggable(std::string(argument, length + 1)) + "'";
    size_t longest = 0;
    for (const char* name : kValueSwitchNames)
    {
        const size_t nameLength = strlen(name);
        if (nameLength <= length && nameLength > longest && strncasecmp(argument, name, nameLength) == 0)
            longest = nameLength;
    }
    if (longest > 0 && longest < length)
        return "unknown switch '" + Utils::loggable(std::string(argument, longest)) + "...'";
    return "unknown switch '" + Utils::loggable(argument) + "'";
}

} // namespace

namespace CommandLine
{

bool hasVersionSwitch(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
    {
        if (argv[i] != nullptr && strcmp(argv[i], "--version") == 0)
            return true;
    }
    return false;
}

bool hasHelpSwitch(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
    {
        if (argv[i] != nullptr && strcmp(argv[i], "--help") == 0)
            return true;
    }
    return false;
}

bool parse(int argc, char** argv, CommandLineOptions& options, ILogger& logger, std::string* refusal)
{
    if (refusal != nullptr)
        refusal->clear();
    for (int i = 1; i < argc; ++i)
    {
        char* argument = argv[i];
        if (argument == nullptr)
            return false;
        const char* value = nullptr;

        if ((value = valueAfter(argument, "-cfg:")) != nullptr)
        {
            options.configurationFilePath.assign(value, strnlen(value, kMaxConfigurationPathLength));
        }
        else if ((value = valueAfter(argument, "-ic:")) != nullptr)
        {
            options.initialCommands.emplace_back(value);
        }
        else if ((value = valueAfter(argument, "-cs:")) != nullptr)
        {
            options.certStorePath = std::string(value);
        }
        else if ((value = valueAfter(argument, "-csp:")) != nullptr)
        {
            options.certStorePasswordHex = std::string(value);
            char* secret = argument + (value - argument);
            memset(secret, kMaskCharacter, strlen(secret));
        }
        else if ((value = valueAfter(argument, "-id:")) != nullptr)
        {
            options.nodeId = std::string(value);
        }
        else if ((value = valueAfter(argument, "-port:")) != nullptr)
        {
            options.listenPort = std::string(value);
        }
        else if (strcmp(argument, "-interactive") == 0)
        {
            options.interactive = true;
        }
        else if ((value = valueAfter(argument, "-mrs:")) != nullptr)
        {
            options.maxRunSecs = wholeNumberOrZero(value);
        }
        else if ((value = valueAfter(argument, "-loglevel:")) != nullptr ||
                 (value = valueAfter(argument, "-ll:")) != nullptr)
        {
            applyLogLevel(logger, value);
        }
        else if ((value = valueAfter(argument, "-logfd:")) != nullptr)
        {
            // Taking a bad value as 0 would send log lines into standard input.
            int32_t fd = 0;
            if (!Utils::parseInt(value, &fd))
            {
                if (refusal != nullptr)
                    *refusal = "-logfd: needs a descriptor number, not '" + Utils::loggable(value) + "'";
                return false;
            }
            logger.setOutputFd(fd);
        }
        else if (strcmp(argument, "-nosyslog") == 0)
        {
            logger.setSyslog(false);
        }
        else
        {
            if (refusal != nullptr)
                *refusal = unknownArgumentRefusal(argument, i);
            return false;
        }
    }
    return true;
}

void showUsage(const std::string& refusal)
{
    std::string text = refusal.empty() ? std::string() : refusal + "\n";
    text += kUsageText;
    text += "\n";
    fputs(text.c_str(), stdout);
    fflush(stdout);
}

void showHelp()
{
    fputs(kHelpText, stdout);
    fflush(stdout);
}

} // namespace CommandLine
