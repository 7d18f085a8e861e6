// What one link may take of the server: requests waiting on the executor and
// warnings in the log.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "server/links/RequestGauge.h"
#include "shared/LogBudget.h"
#include "shared/RecordingLogger.h"

namespace
{

std::vector<RequestTicket> takeTickets(RequestGauge& gauge, uint32_t count)
{
    std::vector<RequestTicket> tickets;
    for (uint32_t i = 0; i < count; ++i)
        tickets.push_back(gauge.take());
    return tickets;
}

TEST(RequestGauge, PausedLinkResumesOnceHalfItsRequestsAreAnswered)
{
    // The default limit and lowered ones, down to a single request.
    for (const uint32_t limit : {RequestGauge::kMaxRequestsInFlight, 10u, 3u, 1u})
    {
        SCOPED_TRACE(limit);
        auto gauge = std::make_shared<RequestGauge>();
        if (limit != RequestGauge::kMaxRequestsInFlight)
            gauge->setLimit(limit);
        int resumed = 0;
        gauge->setResumeAction([&] { ++resumed; });

        std::vector<RequestTicket> tickets = takeTickets(*gauge, limit - 1);
        EXPECT_FALSE(gauge->isFull());
        tickets.push_back(gauge->take());
        ASSERT_TRUE(gauge->isFull());
        ASSERT_TRUE(gauge->pause());

        // Answered one by one, from the newest: nothing resumes until only
        // half the limit wait, and then exactly once.
        while (tickets.size() > limit / 2 + 1)
            tickets.pop_back();
        EXPECT_EQ(0, resumed);
        tickets.pop_back();
        EXPECT_EQ(1, resumed);
        EXPECT_FALSE(gauge->isPaused());
        tickets.clear();
        EXPECT_EQ(1, resumed);
        EXPECT_EQ(0u, gauge->inFlight());
    }
}

// One link stays below the admission threshold however low it is set, and
// always has a request it may send.
TEST(RequestGauge, LimitIsHalfTheAdmissionThresholdWithinBounds)
{
    const struct
    {
        uint32_t threshold;
        uint32_t limit;
    } cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {20, 10}, {63, 31}, {64, 32}, {65, 32}, {1000, 32}};
    for (const auto& c : cases)
        EXPECT_EQ(c.limit, RequestGauge::limitUnder(c.threshold)) << "threshold " << c.threshold;
}

TEST(RequestGauge, PauseAfterTheRequestsDrainedDoesNotStick)
{
    auto gauge = std::make_shared<RequestGauge>();
    int resumed = 0;
    gauge->setResumeAction([&] { ++resumed; });
    // The requests were answered between the reader's check and its pause:
    // the reader goes on by itself, and nobody else resumes it.
    std::vector<RequestTicket> tickets = takeTickets(*gauge, RequestGauge::kResumeAtRequests);
    EXPECT_FALSE(gauge->pause());
    EXPECT_FALSE(gauge->isPaused());
    tickets.clear();
    EXPECT_EQ(0, resumed);
}

TEST(RequestGauge, WithdrawnResumeActionNeverRuns)
{
    auto gauge = std::make_shared<RequestGauge>();
    int resumed = 0;
    gauge->setResumeAction([&] { ++resumed; });
    std::vector<RequestTicket> tickets = takeTickets(*gauge, RequestGauge::kMaxRequestsInFlight);
    ASSERT_TRUE(gauge->pause());
    // The link stopped; its requests are answered after it is gone, and the
    // tickets keep the gauge alive.
    gauge->clearResumeAction();
    std::weak_ptr<RequestGauge> alive = gauge;
    gauge.reset();
    EXPECT_FALSE(alive.expired());
    tickets.clear();
    EXPECT_EQ(0, resumed);
    EXPECT_TRUE(alive.expired());
}

TEST(RequestGauge, MovedTicketCountsOnce)
{
    auto gauge = std::make_shared<RequestGauge>();
    RequestTicket first = gauge->take();
    RequestTicket moved(std::move(first));
    RequestTicket assigned;
    assigned = std::move(moved);
    EXPECT_EQ(1u, gauge->inFlight());
    assigned = gauge->take();
    EXPECT_EQ(1u, gauge->inFlight());
}

TEST(LogBudget, SourceFloodingLinesIsCutToItsBudgetWithOneLineAndTheCountAfter)
{
    RecordingLogger log;
    LogBudget budget("Connection", "warnings caused by this link");
    int admitted = 0;
    for (int i = 0; i < 1000; ++i)
        admitted += budget.admitAt(&budget, 5000) ? 1 : 0;
    EXPECT_EQ(static_cast<int>(LogBudget::kLinesPerWindow), admitted);
    int suppressions = 0;
    for (const std::string& line : log.lines())
        suppressions += line.find("suppressing the rest") != std::string::npos ? 1 : 0;
    EXPECT_EQ(1, suppressions);
    EXPECT_EQ(1u, log.lines().size());

    // Still inside the window: nothing; a new window: a fresh budget, and
    // one line counting what the last one left out.
    EXPECT_FALSE(budget.admitAt(&budget, 5000 + LogBudget::kWindowMs - 1));
    log.clear();
    EXPECT_TRUE(budget.admitAt(&budget, 5000 + LogBudget::kWindowMs));
    char expected[128];
    snprintf(expected, sizeof(expected), "{%p} 991 more warnings caused by this link were suppressed",
             static_cast<void*>(&budget));
    EXPECT_EQ(1, log.count('W', expected));
    EXPECT_EQ(1u, log.lines().size());
    // A window without suppressions says nothing more.
    log.clear();
    EXPECT_TRUE(budget.admitAt(&budget, 5000 + 2 * LogBudget::kWindowMs));
    EXPECT_TRUE(log.lines().empty());
}

// Debug lines count only while the logger writes them, and the budget
// speaks of them in debug lines.
TEST(LogBudget, DebugLinesCountOnlyWhileWrittenAndAreSummedUpInDebug)
{
    RecordingLogger log;
    LogBudget budget("Corvane", "debug lines about unreadable datagrams", LOG_LEVEL_DEBUG);
    log.setLevel(LOG_LEVEL_INFO);
    for (int i = 0; i < 100; ++i)
        EXPECT_FALSE(budget.admitAt(&budget, 5000));
    EXPECT_TRUE(log.lines().empty());

    log.setLevel(LOG_LEVEL_DEBUG);
    int admitted = 0;
    for (int i = 0; i < 100; ++i)
        admitted += budget.admitAt(&budget, 5000) ? 1 : 0;
    EXPECT_EQ(static_cast<int>(LogBudget::kLinesPerWindow), admitted);
    ASSERT_EQ(1u, log.lines().size());
    EXPECT_EQ('D', log.lines()[0][0]);
    EXPECT_NE(std::string::npos, log.lines()[0].find("suppressing the rest"));
}

} // namespace
