/*
 * Tests the object pool and the BlobPacket through what callers can observe: which object allocate
 * returns, what the statistics count, and how a packet's size and capacity change. The pool tests
 * run packets through allocate and release, some of them with a byte or active limit set first.
 * CountingPacket adds static counters that make construction, destruction and reset visible. The
 * packet tests cover the storage rules of setData and then transform, which works through a
 * scratch buffer the caller supplies.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "shared/BlobPacket.h"
#include "shared/CryptoTransformer.h"
#include "shared/ThreadsafeObjectPool.h"

namespace
{

using PacketPool = ThreadsafeObjectPool<BlobPacket>;

// The downcast is valid because a PacketPool holds BlobPackets. A refused allocation stays null
// through the cast.
BlobPacket* allocatePacket(PacketPool& pool)
{
    return static_cast<BlobPacket*>(pool.allocate());
}

PoolStats statsOf(PacketPool& pool)
{
    PoolStats s;
    pool.getStats(s);
    return s;
}

// Counts the constructions and destructions of the packets of a test.
struct CountingPacket : BlobPacket
{
    // Static, so the counts outlive a single test. A test that compares exact numbers depends on
    // the counter being zeroed first or on earlier packets being gone.
    static std::atomic<int> alive;
    static std::atomic<int> resets;
    CountingPacket() { alive.fetch_add(1); }
    ~CountingPacket() override { alive.fetch_sub(1); }
    // Replaces the inherited reset and does not call it, so with this type a reset leaves the
    // packet's bytes as they were.
    void reset() override { resets.fetch_add(1); }
};
std::atomic<int> CountingPacket::alive{0};
std::atomic<int> CountingPacket::resets{0};

} // namespace

// Follows one packet through the pool. The reset count goes to 1 on the first allocation, 2 on
// release and 3 on reuse, so reset runs both when a packet is handed out and when it comes back.
TEST(ObjectPool, ReleasedPacketIsHandedOutAgainAfterReset)
{
    CountingPacket::resets = 0;
    ThreadsafeObjectPool<CountingPacket> pool;
    IPooledObject* first = pool.allocate();
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(1, CountingPacket::resets.load());
    static_cast<BlobPacket*>(static_cast<CountingPacket*>(first))->setData("hello", 5);

    first->release(); // goes back to its pool, not deleted
    EXPECT_EQ(1, CountingPacket::alive.load());
    EXPECT_EQ(2, CountingPacket::resets.load());

    IPooledObject* again = pool.allocate();
    EXPECT_EQ(first, again);
    EXPECT_EQ(3, CountingPacket::resets.load());
    auto* packet = static_cast<CountingPacket*>(again);
    EXPECT_EQ(5u, packet->size()) << "a pooled packet keeps its bytes until set again";

    PoolStats s;
    pool.getStats(s);
    // Two allocations split into one miss, which built the packet, and one hit, which reused it.
    // The pooled figures are 0 because the packet is out again.
    EXPECT_EQ(2u, s.allocated);
    EXPECT_EQ(1u, s.hits);
    EXPECT_EQ(1u, s.misses);
    EXPECT_EQ(1u, s.released);
    EXPECT_EQ(0u, s.pooledCount);
    EXPECT_EQ(0u, s.pooledBytes);
    again->release();
    // The released packet still lives inside the pool; only clear destroys it and brings alive
    // down to 0.
    pool.clear();
    EXPECT_EQ(0, CountingPacket::alive.load());
}

TEST(ObjectPool, ReleasingAPacketWithoutPoolDestroysIt)
{
    CountingPacket::alive = 0;
    auto* loose = new CountingPacket();
    loose->setData("x", 1);
    // release deletes an object that belongs to no pool, so a delete here as well would free it
    // twice.
    static_cast<IPooledObject*>(loose)->release();
    EXPECT_EQ(0, CountingPacket::alive.load());
}

TEST(ObjectPool, ByteLimitKeepsPacketsOnlyWhileTheTotalFits)
{
    unsigned char bytes[100] = {};
    // A payload of 100 bytes takes an array of 101, and the footprint adds the packet object
    // itself.
    const uint64_t fp = 101 + sizeof(BlobPacket);
    struct Case
    {
        const char* name;
        uint64_t maxBytes;
        // The first row divides because the answer depends on the size of BlobPacket: 200 / fp is
        // 1 while the object takes at most 99 bytes and 0 beyond that.
        uint64_t pooledAfterTwo;
    } cases[] = {
        {"200 bytes keep what fits", 200, 200 / fp},
        {"one footprint keeps one", fp, 1},
        {"one byte short of two keeps one", 2 * fp - 1, 1},
        {"two footprints keep two", 2 * fp, 2},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        PacketPool pool;
        pool.setMaxPoolBytes(c.maxBytes);
        BlobPacket* a = allocatePacket(pool);
        BlobPacket* b = allocatePacket(pool);
        // Both packets get their data before release, so that each weighs a full footprint when
        // the pool decides whether to keep it.
        a->setData(bytes, sizeof(bytes));
        b->setData(bytes, sizeof(bytes));
        EXPECT_EQ(fp, a->memoryFootprint());
        a->release();
        b->release();
        PoolStats s = statsOf(pool);
        EXPECT_EQ(c.pooledAfterTwo, s.pooledCount);
        EXPECT_EQ(c.pooledAfterTwo * fp, s.pooledBytes);
        // Counts both releases, including that of a packet the byte limit kept out of the pool.
        EXPECT_EQ(2u, s.released);
    }
}

TEST(ObjectPool, ActiveLimitRefusesAndCountsDenials)
{
    PacketPool pool;
    pool.setMaxActive(1);
    IPooledObject* a = pool.allocate();
    ASSERT_NE(nullptr, a);
    // One packet is out and the limit is 1, so the pool answers with null instead of a second
    // packet. Once the first is released, the same one is handed out again.
    EXPECT_EQ(nullptr, pool.allocate());
    a->release();
    IPooledObject* b = pool.allocate();
    EXPECT_EQ(a, b);
    PoolStats s = statsOf(pool);
    EXPECT_EQ(1u, s.denied);
    EXPECT_EQ(2u, s.allocated);
    b->release();
    // The three calls to allocate gave two packets and one refusal. The percentages relate to the
    // two that succeeded: 1 of 2 is 50.00%, where 1 of 3 would be 33.33%. PB is the bare object
    // size because the packet never received data.
    EXPECT_EQ("ALC:2, RLS:2, DEN:1 (50.00%), MPL:0, PLD:1, ACT:0, MAC:1, HIT:1 (50.00%), MIS:1 (50.00%), PB:" +
                  std::to_string(sizeof(BlobPacket)),
              pool.getStatsText());
}

TEST(ObjectPool, ClearEmptiesThePoolButKeepsTheCounters)
{
    PacketPool pool;
    std::vector<IPooledObject*> out;
    // All three packets are out at once before any is released, so none can be a reuse and the
    // pool records three misses.
    for (int i = 0; i < 3; ++i)
        out.push_back(pool.allocate());
    for (IPooledObject* o : out)
        o->release();
    pool.clear();
    PoolStats s = statsOf(pool);
    EXPECT_EQ(0u, s.pooledCount);
    EXPECT_EQ(0u, s.pooledBytes);
    EXPECT_EQ(3u, s.allocated);
    EXPECT_EQ(3u, s.released);
    EXPECT_EQ(3u, s.misses);
    IPooledObject* fresh = pool.allocate();
    s = statsOf(pool);
    // The cleared pool has nothing to hand out again, so this allocation is the fourth miss.
    EXPECT_EQ(4u, s.misses);
    fresh->release();
}

TEST(ObjectPool, ConcurrentMissesNeverPassTheActiveLimit)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 100;
    constexpr uint64_t kMaxActive = 2;
    for (int round = 0; round < kRounds; ++round)
    {
        PacketPool pool;
        pool.setMaxActive(kMaxActive);
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        std::vector<IPooledObject*> got(kThreads, nullptr);
        for (int t = 0; t < kThreads; ++t)
        {
            threads.emplace_back(
                [&, t]()
                {
                    ready.fetch_add(1);
                    // Holds the threads until all eight have arrived, so that their allocations
                    // meet in an empty pool at nearly the same moment.
                    while (ready.load() < kThreads)
                        std::this_thread::yield();
                    // Each thread writes only its own element of a vector sized beforehand, so no
                    // lock is needed.
                    got[t] = pool.allocate();
                });
        }
        // Nothing is released before all threads have finished, so no slot becomes free midway:
        // exactly 2 of the 8 calls succeed and 6 are denied.
        for (std::thread& th : threads)
            th.join();
        uint64_t granted = 0;
        for (IPooledObject* o : got)
        {
            if (o != nullptr)
            {
                ++granted;
                o->release();
            }
        }
        PoolStats s = statsOf(pool);
        ASSERT_EQ(kMaxActive, granted) << "round " << round;
        ASSERT_EQ(kThreads - kMaxActive, s.denied) << "round " << round;
    }
}

TEST(BlobPacket, SetDataFollowsTheGrowthRulesAndEmptyDataFreesTheArray)
{
    BlobPacket p;
    unsigned char bytes[300] = {};
    // 100 bytes give a capacity of 101, and 200 no longer fit and give 501. The 50 bytes after
    // that fit, so the array is kept and only the reuse count rises.
    p.setData(bytes, 100);
    EXPECT_EQ(101u, p.payload().capacity());
    p.setData(bytes, 200);
    EXPECT_EQ(501u, p.payload().capacity());
    p.setData(bytes, 50);
    EXPECT_EQ(1u, p.payload().reuseCount());
    EXPECT_EQ(50u, p.size());

    struct
    {
        const void* data;
        size_t length;
    } empties[] = {{bytes, 0}, {nullptr, 16}};
    // Each round first stores data and marks the storage fixed. Empty data, whether by length 0 or
    // by a null pointer, still frees the array and lifts the mark.
    for (const auto& e : empties)
    {
        p.setData(bytes, 10);
        p.payload().setFixed(true);
        p.setData(e.data, e.length);
        EXPECT_EQ(0u, p.size());
        EXPECT_EQ(0u, p.payload().capacity());
        EXPECT_EQ(nullptr, p.data());
        EXPECT_FALSE(p.payload().isFixed());
        EXPECT_EQ(sizeof(BlobPacket), p.memoryFootprint());
    }

    p.setData(bytes, 10);
    p.payload().setFixed(true);
    // Three bytes would fit into the array, so it is the fixed mark and not lack of room that
    // refuses them.
    p.setData("abc", 3);
    EXPECT_EQ(10u, p.size()) << "fixed storage refuses new contents";
}

TEST(BlobPacket, ConstructorWithDataCopiesIt)
{
    BlobPacket p("abcd", 4);
    EXPECT_EQ(4u, p.size());
    EXPECT_EQ(5u, p.payload().capacity());
    EXPECT_EQ(1u, p.payload().reallocCount());
    EXPECT_EQ(0, std::memcmp("abcd", p.data(), 4));
    // A null pointer counts as empty data even with a length of 4.
    BlobPacket empty(nullptr, 4);
    EXPECT_EQ(nullptr, empty.data());
}

TEST(BlobPacket, FailedTransformLeavesThePacketAndSizesTheScratch)
{
    unsigned char bytes[100];
    std::memset(bytes, 0x5a, sizeof(bytes));
    BlobPacket p;
    p.setData(bytes, sizeof(bytes));
    SmartBuffer<unsigned char> scratch;

    EXPECT_FALSE(p.transform(nullptr, &scratch));
    EXPECT_EQ(0u, scratch.capacity()) << "a null transformer touches nothing";

    // 100 bytes are no AES-CBC message (84 bytes after the IV), so decryption fails.
    const uint8_t key[32] = {7};
    std::unique_ptr<Crypto::Transformer> transformer(Crypto::newDecryptor(Crypto::kCipherAes256Cbc, key, 256));
    EXPECT_FALSE(p.transform(transformer.get(), &scratch));
    // The scratch buffer is sized before decryption is tried, so it has grown although the
    // transform failed; the packet itself keeps its 100 bytes.
    EXPECT_EQ(133u, scratch.capacity());
    ASSERT_EQ(100u, p.size());
    EXPECT_EQ(0, std::memcmp(bytes, p.data(), 100));
}

TEST(BlobPacket, TransformReplacesTheContentsAndRoundTrips)
{
    const uint8_t key[32] = {1, 2, 3};
    std::unique_ptr<Crypto::Transformer> encryptor(Crypto::newEncryptor(Crypto::kCipherAes256Cbc, key, 256));
    std::unique_ptr<Crypto::Transformer> decryptor(Crypto::newDecryptor(Crypto::kCipherAes256Cbc, key, 256));
    BlobPacket p("payload of a datagram", 21);
    SmartBuffer<unsigned char> scratch;

    ASSERT_TRUE(p.transform(encryptor.get(), &scratch));
    // Padding brings 21 bytes up to the next multiple of 16, which is 32, and the 16-byte IV makes
    // it 48.
    EXPECT_EQ(16u + 32u, p.size()) << "IV and two cipher blocks";
    ASSERT_TRUE(p.transform(decryptor.get(), &scratch)) << "the scratch buffer is reused";
    ASSERT_EQ(21u, p.size());
    EXPECT_EQ(0, std::memcmp("payload of a datagram", p.data(), 21));

    // A fixed scratch buffer too small for the output is refused, not overrun.
    SmartBuffer<unsigned char> fixed;
    // Encrypting the 21 bytes again needs 48, more than the 40 reserved here, and the fixed mark
    // forbids growing. The packet must keep its plain contents.
    fixed.reserve(40);
    fixed.setFixed(true);
    EXPECT_FALSE(p.transform(encryptor.get(), &fixed));
    EXPECT_EQ(21u, p.size());
}
