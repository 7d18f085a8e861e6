#include <gtest/gtest.h>

#include "../shared/RecordingLogger.h"
#include "shared/ConsoleLogger.h"

#include <cstdlib>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);

    // Tests log through the real logger; without OSTREL_LOG_LEVEL only
    // warnings and worse are shown, to keep test output readable.
    ConsoleLogger* logger = new ConsoleLogger("corvaned-tests");
    const char* level = getenv("OSTREL_LOG_LEVEL");
    if (level == nullptr || level[0] == '\0')
        logger->setLevel(LOG_LEVEL_WARNING);
    // Set once, before any test starts a thread; recording loggers come and
    // go behind the relay.
    RecordingLogRelay::instance().install(logger);

    const int result = RUN_ALL_TESTS();

    globalLogger = nullptr;
    delete logger;
    return result;
}
