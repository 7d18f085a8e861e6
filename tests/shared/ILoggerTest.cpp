/*
 * Checks the level gate of the logging interface and the macros built on it. A stub that only
 * counts its calls stands in for a real logger. The macro test swaps the process-wide
 * globalLogger, so it saves the former one and puts it back at its end.
 */
#include <gtest/gtest.h>

#include "shared/ILogger.h"

namespace
{

class CountingLogger : public ILogger
{
  public:
    void d(const char*, const char*, ...) override { ++calls; }
    void i(const char*, const char*, ...) override { ++calls; }
    void w(const char*, const char*, ...) override { ++calls; }
    void e(const char*, const char*, ...) override { ++calls; }
    void f(const char*, const char*, ...) override { ++calls; }
    int calls = 0;
};

struct LevelCase
{
    int level;
    bool expected[5]; // isEnabled for levels 0..4
};

} // namespace

TEST(LoggingInterface, LevelGatesEachMessageLevel)
{
    // A message passes when its number is not above the set level: 3 admits 0 to 3 and refuses 4,
    // while -1 admits none.
    const LevelCase cases[] = {
        {3, {true, true, true, true, false}},      {4, {true, true, true, true, true}},
        {-1, {false, false, false, false, false}}, {9, {true, true, true, true, true}},
        {0, {true, false, false, false, false}},
    };
    for (const LevelCase& c : cases)
    {
        CountingLogger logger;
        logger.setLevel(c.level);
        for (int l = 0; l < 5; ++l)
            EXPECT_EQ(c.expected[l], logger.isEnabled(l)) << "level " << c.level << " message " << l;
    }
}

TEST(LoggingInterface, DisableSilencesEveryLevelAndEnableRestores)
{
    CountingLogger logger;
    logger.setLevel(3);
    logger.disable();
    for (int l = 0; l < 5; ++l)
        EXPECT_FALSE(logger.isEnabled(l));
    // The level set before disable must come back: 3 passes again and 4 is still refused.
    logger.enable();
    EXPECT_TRUE(logger.isEnabled(3));
    EXPECT_FALSE(logger.isEnabled(4));
}

TEST(LoggingInterface, MacrosSkipArgumentsBelowLevelAndWithoutLogger)
{
    int evaluated = 0;
    // The count rises only if a macro really evaluates its arguments.
    auto touch = [&evaluated]() { return ++evaluated; };

    ILogger* saved = globalLogger;
    globalLogger = nullptr;
    CV_LOGE("test", "%d", touch());
    EXPECT_EQ(0, evaluated);

    CountingLogger logger;
    logger.setLevel(LOG_LEVEL_WARNING);
    globalLogger = &logger;
    CV_LOGD("test", "%d", touch());
    EXPECT_EQ(0, evaluated);
    EXPECT_EQ(0, logger.calls);
    CV_LOGW("test", "%d", touch());
    EXPECT_EQ(1, evaluated);
    EXPECT_EQ(1, logger.calls);
    // The logger is a local, so the global pointer must leave it before the scope ends.
    globalLogger = saved;
}
