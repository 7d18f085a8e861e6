/*
 * Feeds Sys::CpuLoad made-up counter files and compares the instant and smoothed loads after
 * successive samples. The fixture gives a test its own file, which writeCounters replaces between
 * calls to sample, since a load comes from the difference between two samples. A last test reads
 * the machine's real counters and checks only the range.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <string>

#include "shared/CpuLoad.h"

namespace
{

// A counter file the test rewrites between samples.
class StatFixture : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Process id and test name keep tests that run in parallel from overwriting one another's
        // file.
        _path = ::testing::TempDir() + "cpuload-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".stat";
    }
    void TearDown() override { unlink(_path.c_str()); }

    // The aggregate line carries the ten counters; the per-processor lines,
    // which must be ignored, carry huge values.
    void writeCounters(const std::string& cpuFields)
    {
        std::ofstream f(_path, std::ios::trunc);
        f << "cpu  " << cpuFields << "\n"
          << "cpu0 999999 999999 999999 1 0 0 0 0 0 0\n"
          << "intr 1234 5 6 7\n"
          << "ctxt 99\n";
    }

    std::string _path;
};

} // namespace

TEST_F(StatFixture, FirstSampleOnlyPrimesAndIdenticalCountersChangeNothing)
{
    Sys::CpuLoad load(_path);
    writeCounters("100 0 50 800 10 0 0 0 0 0");
    load.sample();
    EXPECT_EQ(0.0, load.getLoad());
    EXPECT_EQ(0.0, load.getSmoothedLoad());

    writeCounters("103 0 50 804 10 0 0 0 0 0"); // busy 3 of 7
    load.sample();
    // 3 / 7 is 42.857 percent, rounded to two decimals.
    EXPECT_DOUBLE_EQ(42.86, load.getLoad());
    EXPECT_DOUBLE_EQ(42.86, load.getSmoothedLoad());

    load.sample(); // same counters: total 0
    EXPECT_DOUBLE_EQ(42.86, load.getLoad());
    EXPECT_DOUBLE_EQ(42.86, load.getSmoothedLoad());
}

TEST_F(StatFixture, SmoothingWeighsThePreviousValueAtEightyPercent)
{
    // The first measured load is taken over unsmoothed: 42.86, not a fifth of it. After that
    // smoothed = 0.8 * previous + 0.2 * instant, rounded: 0.8 * 42.86 + 0.2 * 100 = 54.29, then
    // 0.8 * 54.29 + 0.2 * 60 = 55.43. In the guest step, user and system each rise by 10 and lose
    // 5 of guest time, which leaves 10 busy against 10 idle, hence 50.
    struct Step
    {
        const char* counters;
        double instant;
        double smoothed;
    } steps[] = {
        {"0 0 0 0 0 0 0 0 0 0", 0.0, 0.0},
        {"3 0 0 4 0 0 0 0 0 0", 42.86, 42.86},
        {"13 0 0 4 0 0 0 0 0 0", 100.0, 54.29},
        // nice, irq, softirq and steal are busy; iowait is not
        {"14 1 1 6 2 1 1 1 0 0", 60.0, 55.43},
        // guest within user and guest_nice within system are not counted twice
        {"24 1 11 16 2 1 1 1 5 5", 50.0, 54.34},
        // guest above the user difference: the whole user difference is busy
        {"25 1 11 19 2 1 1 1 9 5", 25.0, 48.47},
    };
    Sys::CpuLoad load(_path);
    for (const Step& s : steps)
    {
        SCOPED_TRACE(s.counters);
        writeCounters(s.counters);
        load.sample();
        EXPECT_DOUBLE_EQ(s.instant, load.getLoad());
        EXPECT_DOUBLE_EQ(s.smoothed, load.getSmoothedLoad());
    }
}

TEST_F(StatFixture, CountersGoingBackResetTheLoadsAndRestartSmoothing)
{
    Sys::CpuLoad load(_path);
    writeCounters("100 0 0 100 0 0 0 0 0 0");
    load.sample();
    writeCounters("110 0 0 110 0 0 0 0 0 0");
    load.sample();
    ASSERT_DOUBLE_EQ(50.0, load.getSmoothedLoad());

    writeCounters("120 0 0 109 0 0 0 0 0 0"); // idle went back
    load.sample();
    EXPECT_EQ(0.0, load.getLoad());
    EXPECT_EQ(0.0, load.getSmoothedLoad());

    // The sample that went back still serves as the new baseline: user rises by 1 and idle by 3,
    // which gives 25. Had the old smoothed value of 50 survived, the smoothed load would be 45.
    writeCounters("121 0 0 112 0 0 0 0 0 0");
    load.sample();
    EXPECT_DOUBLE_EQ(25.0, load.getLoad());
    EXPECT_DOUBLE_EQ(25.0, load.getSmoothedLoad()) << "smoothing starts again from the instant value";
}

TEST_F(StatFixture, MissingFileReadsAsZeroCountersAndShortLinesLeaveTheRestZero)
{
    Sys::CpuLoad load(_path);
    writeCounters("10 0 0 10");
    load.sample();
    writeCounters("20 0 0 20");
    load.sample();
    EXPECT_DOUBLE_EQ(50.0, load.getLoad());

    // Without the file the counters read as zero, which is a step back from 20, so both loads are
    // reset.
    unlink(_path.c_str());
    load.sample();
    EXPECT_EQ(0.0, load.getLoad());
    EXPECT_EQ(0.0, load.getSmoothedLoad());
}

TEST(CpuLoad, SamplesTheRealCounterFileWithinRange)
{
    Sys::CpuLoad load;
    load.sample();
    usleep(50 * 1000);
    load.sample();
    EXPECT_GE(load.getLoad(), 0.0);
    EXPECT_LE(load.getLoad(), 100.0);
}
