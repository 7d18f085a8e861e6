/*
 * Defines the process-wide values with their initial states, makes instance ids, and tears the
 * shared objects down in a fixed order at the end.
 */
#include "app/ProcessGlobals.h"

#include <cctype>

#include "server/reports/StatusReportPoster.h"
#include "shared/GlobalVars.h"
#include "shared/ILogger.h"
#include "shared/Utils.h"

Corvane* globalServer = nullptr;
std::string instanceId;
char configurationFilePath[kMaxConfigurationPathLength + 1] = {};
std::vector<std::string> initialCommands;
int64_t processStartMs = 0;
int64_t processStartMonotonicMs = 0;
std::atomic<bool> stopRequested{false};
std::atomic<bool> shutdownInProgress{false};

std::string makeInstanceId()
{
    std::string id;
    for (char c : Utils::makeUuid())
    {
        if (c == '-' || c == '{' || c == '}')
            continue;
        // The cast keeps a negative char from reaching toupper(), which would be undefined.
        id.push_back(static_cast<char>(toupper(static_cast<unsigned char>(c))));
    }
    return id;
}

void releaseGlobals()
{
    // No upload may outlive the logger it reports to.
    StatusReportPoster::shutdown();

    GlobalVars* vars = globalVars;
    globalVars = nullptr;
    delete vars;

    // The logger goes last so that the steps above can still log.
    ILogger* logger = globalLogger;
    globalLogger = nullptr;
    delete logger;
}
