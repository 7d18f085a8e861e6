/*
 * Checks how the pool hands out, takes back and counts reference-counted buffers. allocate passes
 * its caller one reference, which take wraps in a BufferRef; dropping it sends the buffer back, so
 * tests release and allocate again to see what the next caller finds. Limits are set before the
 * first allocation, because the counters are compared from an empty pool onwards. The last test
 * runs the same cycle from eight threads and reads the counters after joining them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "shared/BufferPool.h"

namespace
{

using BufferRef = RefPtr<ReferencedBuffer>;

// adopt takes over the reference that allocate already holds for the caller, so a buffer held once
// has a count of 1. A refused allocation is null and becomes an empty BufferRef that callers can
// test.
BufferRef take(BufferPool& pool, const void* data, size_t len)
{
    return BufferRef::adopt(pool.allocate(data, len));
}

PoolStats statsOf(BufferPool& pool)
{
    PoolStats s;
    pool.getStats(s);
    return s;
}

// Footprint of a buffer whose payload was set from 100 bytes of data.
uint64_t footprintOf100ByteBuffer()
{
    // The footprint is measured, so the limit tests do not depend on the size of the buffer
    // object. b is declared after pool and is destroyed first, returning its buffer while the pool
    // still exists.
    BufferPool pool;
    unsigned char bytes[100] = {};
    BufferRef b = take(pool, bytes, sizeof(bytes));
    return b->footprint();
}

} // namespace

// A buffer without an array gets one byte more than the data: 100 gives 101. When a held array is
// too small, the new one is 2.5 times the data plus one: 200 gives 501. Each reset puts the single
// buffer back for the next take, and its realloc and reuse counts run on across those uses.
TEST(BufferPool, SetDataGrowsPayloadByTwoAndAHalfAndReusesLargeEnoughArrays)
{
    BufferPool pool;
    unsigned char bytes[200];
    for (size_t i = 0; i < sizeof(bytes); ++i)
        bytes[i] = static_cast<unsigned char>(i);

    BufferRef b = take(pool, bytes, 100);
    EXPECT_EQ(101u, b->payload().capacity());
    EXPECT_EQ(100u, b->payload().size());
    EXPECT_EQ(1u, b->payload().reallocCount());
    b.reset();

    b = take(pool, bytes, 200);
    EXPECT_EQ(501u, b->payload().capacity());
    EXPECT_EQ(2u, b->payload().reallocCount());
    EXPECT_EQ(0, std::memcmp(bytes, b->payload().data(), 200));
    b.reset();

    // Starting at offset 7 makes the expected bytes differ from what the array already holds, so a
    // missing copy would show.
    b = take(pool, bytes + 7, 50);
    EXPECT_EQ(501u, b->payload().capacity());
    EXPECT_EQ(50u, b->payload().size());
    EXPECT_EQ(1u, b->payload().reuseCount());
    EXPECT_EQ(2u, b->payload().reallocCount());
    EXPECT_EQ(0, std::memcmp(bytes + 7, b->payload().data(), 50));
}

// Pointer and length together choose among three cases: null with a length makes room without
// copying, non-null with length 0 empties the payload but keeps its array, and null with length 0
// gives the array up.
TEST(BufferPool, NullDataGivesRoomToFillAndEmptyDataKeepsTheArray)
{
    BufferPool pool;
    BufferRef room = take(pool, nullptr, 64);
    EXPECT_EQ(64u, room->payload().size());
    EXPECT_GE(room->payload().capacity(), 65u);
    room.reset();

    // The same buffer comes back: a larger room replaces the array exactly.
    room = take(pool, nullptr, 300);
    // The growth factor used for copied data would give 751 here (300 * 2.5 + 1).
    EXPECT_EQ(301u, room->payload().capacity());
    EXPECT_EQ(300u, room->payload().size());
    room.reset();

    unsigned char byte = 1;
    BufferRef empty = take(pool, &byte, 0);
    EXPECT_EQ(0u, empty->payload().size());
    EXPECT_EQ(301u, empty->payload().capacity());
    empty.reset();

    BufferRef freed = take(pool, nullptr, 0);
    EXPECT_EQ(nullptr, freed->payload().data());
    EXPECT_EQ(0u, freed->payload().capacity());
}

TEST(BufferPool, ReusedBufferComesBackWithFlagsAndSideBufferCleared)
{
    BufferPool pool;
    unsigned char address[128];
    std::memset(address, 0xab, sizeof(address));

    ReferencedBuffer* first = nullptr;
    {
        BufferRef b = take(pool, "abc", 3);
        first = b.get();
        b->setFlags(kBufferFlagHeaderInNetworkOrder | 0x80);
        b->sideBuffer().assign(address, sizeof(address));
    }
    BufferRef again = take(pool, "xyz", 3);
    ASSERT_EQ(first, again.get());
    EXPECT_EQ(0u, again->flags());
    EXPECT_EQ(0u, again->sideBuffer().size());
    EXPECT_EQ(129u, again->sideBuffer().capacity()) << "the side array stays allocated for reuse";
    EXPECT_EQ(1, again->getRefCount());
    EXPECT_EQ(0, std::memcmp("xyz", again->payload().data(), 3));
}

TEST(BufferPool, ReusesLastReleasedBufferFirst)
{
    BufferPool pool;
    // Raw pointers keep the release order explicit: a goes back first and b second, so b is the
    // next one handed out. The first two allocations are the misses, the later two the hits.
    ReferencedBuffer* a = pool.allocate("a", 1);
    ReferencedBuffer* b = pool.allocate("b", 1);
    a->release();
    b->release();
    BufferRef first = take(pool, "1", 1);
    BufferRef second = take(pool, "2", 1);
    EXPECT_EQ(b, first.get());
    EXPECT_EQ(a, second.get());
    PoolStats s = statsOf(pool);
    EXPECT_EQ(2u, s.hits);
    EXPECT_EQ(2u, s.misses);
}

namespace
{

enum class Limit
{
    none,
    count,
    bytes,
    active
};

struct LimitCase
{
    const char* name;
    Limit limit;
    int64_t value;   // for bytes: added to one footprint of a 100-byte buffer
    int attempts;    // allocations made while holding every buffer, then all released
    uint64_t denied; // of those attempts
    uint64_t pooled; // kept after the releases
};

} // namespace

TEST(BufferPool, LimitsDecideWhatIsKeptAndWhatIsRefused)
{
    const uint64_t fp = footprintOf100ByteBuffer();
    const int64_t one = static_cast<int64_t>(fp);
    // Each row starts from a new pool. For "bytes one short of two" the limit is fp + fp - 1: the
    // first released buffer fits, the second would bring the total to 2 * fp and is not kept. For
    // "active 1" one of four attempts succeeds, leaving one buffer to pool.
    const LimitCase cases[] = {
        {"no limits keep everything", Limit::none, 0, 5, 0, 5},
        {"pooled count 1 keeps one", Limit::count, 1, 2, 0, 1},
        {"pooled count 3 keeps three", Limit::count, 3, 5, 0, 3},
        {"bytes below one footprint keep none", Limit::bytes, -1, 1, 0, 0},
        {"bytes exactly one footprint keep one", Limit::bytes, 0, 2, 0, 1},
        {"bytes one short of two keep one", Limit::bytes, one - 1, 3, 0, 1},
        {"bytes exactly two keep two", Limit::bytes, one, 3, 0, 2},
        {"active 2 refuses the third", Limit::active, 2, 3, 1, 2},
        {"active 1 refuses all but one", Limit::active, 1, 4, 3, 1},
    };
    unsigned char bytes[100] = {};
    for (const LimitCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        BufferPool pool;
        switch (c.limit)
        {
        case Limit::none:
            break;
        case Limit::count:
            pool.setMaxPooled(static_cast<uint64_t>(c.value));
            break;
        case Limit::bytes:
            // A value of -1 wraps to the largest uint64_t, and the unsigned addition wraps back,
            // giving fp - 1.
            pool.setMaxPoolBytes(fp + static_cast<uint64_t>(c.value));
            // A byte limit replaces the count limit.
            pool.setMaxPooled(1);
            break;
        case Limit::active:
            pool.setMaxActive(static_cast<uint64_t>(c.value));
            break;
        }

        std::vector<BufferRef> held;
        for (int i = 0; i < c.attempts; ++i)
        {
            // Holding each buffer until the loop ends keeps the pool empty meanwhile, which is why
            // hits is still 0 afterwards.
            BufferRef b = take(pool, bytes, sizeof(bytes));
            if (b)
                held.push_back(std::move(b));
        }
        const uint64_t handedOut = held.size();
        PoolStats s = statsOf(pool);
        EXPECT_EQ(c.denied, s.denied);
        EXPECT_EQ(static_cast<uint64_t>(c.attempts) - c.denied, handedOut);
        EXPECT_EQ(static_cast<int64_t>(handedOut), s.active);
        held.clear();

        s = statsOf(pool);
        EXPECT_EQ(handedOut, s.allocated);
        EXPECT_EQ(handedOut, s.released);
        EXPECT_EQ(0, s.active);
        EXPECT_EQ(c.pooled, s.pooledCount);
        EXPECT_EQ(c.pooled * fp, s.pooledBytes);
        EXPECT_EQ(0u, s.hits);

        // Released buffers admit new allocations again, served from the pool when it kept one.
        BufferRef next = take(pool, bytes, sizeof(bytes));
        ASSERT_TRUE(next);
        s = statsOf(pool);
        EXPECT_EQ(c.pooled > 0 ? 1u : 0u, s.hits);
    }
}

TEST(BufferPool, StatisticsTextShowsCountersAndPercentages)
{
    BufferPool pool;
    EXPECT_EQ("ALC:0, RLS:0, DEN:0 (0.00%), MPL:0, PLD:0, ACT:0, MAC:0, HIT:0 (0.00%), MIS:0 (0.00%), PB:0",
              pool.getStatsText());

    pool.setMaxActive(2);
    pool.setMaxPooled(7);
    BufferRef a = take(pool, "a", 1);
    BufferRef b = take(pool, "b", 1);
    EXPECT_FALSE(take(pool, "c", 1));
    // Read while b still holds the buffer. The same buffer then serves c, also with one byte, and
    // is the one left in the pool at the end.
    const uint64_t fp = b->footprint();
    b.reset();
    BufferRef c = take(pool, "c", 1);
    // b is already empty here, so this releases nothing and RLS ends at 2.
    b.reset();
    c.reset();
    // allocated 3 (1 hit, 2 misses), denied 1, released 2, one still out.
    char expected[256];
    // Percentages are relative to the allocations that succeeded: one denial against three
    // allocations gives 33.33, not the 25.00 of four attempts.
    snprintf(expected, sizeof(expected),
             "ALC:3, RLS:2, DEN:1 (33.33%%), MPL:7, PLD:1, ACT:1, MAC:2, HIT:1 (33.33%%), MIS:2 (66.67%%), PB:%lu",
             static_cast<unsigned long>(fp));
    EXPECT_EQ(expected, pool.getStatsText());

    PoolStats s = statsOf(pool);
    EXPECT_FLOAT_EQ(100.0f / 3.0f, s.hitPercent);
    EXPECT_FLOAT_EQ(200.0f / 3.0f, s.missPercent);
    EXPECT_FLOAT_EQ(100.0f / 3.0f, s.deniedPercent);
    EXPECT_EQ(7u, s.maxPooled);
    EXPECT_EQ(2u, s.maxActive);
    EXPECT_EQ(0u, s.maxPoolBytes);
}

// Many threads allocate from a pool with an active limit, all starting on an
// empty pool so that their misses race. Buffers in flight, and buffers ever
// created, never pass the limit, and the counters balance.
TEST(BufferPool, ConcurrentAllocationNeverPassesTheActiveLimit)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    constexpr int kIterations = 200;
    constexpr uint64_t kMaxActive = 3;

    for (int round = 0; round < kRounds; ++round)
    {
        BufferPool pool;
        pool.setMaxActive(kMaxActive);
        std::atomic<int> ready{0};
        std::atomic<int> inFlight{0};
        std::atomic<int> maxInFlight{0};
        std::atomic<uint64_t> attempts{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
        {
            threads.emplace_back(
                [&, t]()
                {
                    // Spinning until all threads have arrived makes their first allocations meet
                    // on the empty pool. 180 of the 200 rounds try just once per thread; every
                    // tenth round runs 200 iterations and so mixes hits with misses.
                    ready.fetch_add(1);
                    while (ready.load() < kThreads)
                        std::this_thread::yield();
                    const int iterations = round % 10 == 0 ? kIterations : 1;
                    for (int i = 0; i < iterations; ++i)
                    {
                        attempts.fetch_add(1);
                        unsigned char stamp[256];
                        std::memset(stamp, t, sizeof(stamp));
                        ReferencedBuffer* b = pool.allocate(stamp, sizeof(stamp));
                        if (b == nullptr)
                            continue;
                        // The count goes up after allocate and down before release, so it can lag
                        // behind the number of buffers out but not exceed it. The other order
                        // could show more than the limit when the pool had kept to it.
                        int now = inFlight.fetch_add(1) + 1;
                        int seen = maxInFlight.load();
                        // A failed exchange reloads seen, so the loop ends once this value is
                        // stored or another thread has stored one at least as high.
                        while (now > seen && !maxInFlight.compare_exchange_weak(seen, now))
                        {
                        }
                        // Nobody else writes a buffer we hold.
                        for (uint64_t k = 0; k < b->payload().size(); ++k)
                            ASSERT_EQ(static_cast<unsigned char>(t), b->payload().data()[k]);
                        inFlight.fetch_sub(1);
                        b->release();
                    }
                });
        }
        for (std::thread& th : threads)
            th.join();

        PoolStats s = statsOf(pool);
        ASSERT_LE(maxInFlight.load(), static_cast<int>(kMaxActive)) << "round " << round;
        ASSERT_LE(s.misses, kMaxActive) << "round " << round;
        ASSERT_EQ(attempts.load(), s.allocated + s.denied);
        ASSERT_EQ(s.allocated, s.hits + s.misses);
        ASSERT_EQ(s.allocated, s.released);
        // No pooling limit is set, so each buffer created by a miss is back in the pool once all
        // are released.
        ASSERT_EQ(s.misses, s.pooledCount);
    }
}
