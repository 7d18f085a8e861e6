/*
 * Pins down how a growable buffer sizes its storage, counts reallocations and reuses, and treats
 * calls without bytes. The allocations seen here leave room for one element more than was asked
 * for. A fixed buffer ignores changes until reset frees it.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "shared/SmartBuffer.h"

TEST(SmartBuffer, AppendGrowsByTwoAndAHalfAndKeepsEarlierBytes)
{
    SmartBuffer<unsigned char> b;
    b.append(reinterpret_cast<const unsigned char*>("0123456789"), 10);
    EXPECT_EQ(11u, b.capacity());
    EXPECT_EQ(1u, b.reallocCount());

    // 10 + 1 = 11 bytes exactly fill the capacity, so this counts as a reuse and not as a
    // reallocation.
    b.append(reinterpret_cast<const unsigned char*>("a"), 1);
    EXPECT_EQ(11u, b.capacity());
    EXPECT_EQ(1u, b.reuseCount());

    // 11 + 5 = 16 bytes no longer fit into 11, which makes the storage grow.
    b.append(reinterpret_cast<const unsigned char*>("bcdef"), 5);
    EXPECT_EQ(41u, b.capacity()) << "floor(2.5 * 16 + 1)";
    EXPECT_EQ(2u, b.reallocCount());
    ASSERT_EQ(16u, b.size());
    EXPECT_EQ(0, std::memcmp("0123456789abcdef", b.data(), 16));
}

TEST(SmartBuffer, AppendWithoutBytesReservesOrFrees)
{
    SmartBuffer<unsigned char> b;
    b.append(reinterpret_cast<const unsigned char*>("abc"), 3);
    b.append(reinterpret_cast<const unsigned char*>("x"), 0);
    EXPECT_EQ(3u, b.size()) << "data with length 0 changes nothing";

    b.append(nullptr, 2);
    EXPECT_EQ(3u, b.size()) << "a reservation that fits changes nothing";
    EXPECT_EQ(4u, b.capacity());

    // A reservation beyond the capacity gives up the old contents: the size falls from 3 to 0, and
    // the capacity becomes 100 + 1.
    b.append(nullptr, 100);
    EXPECT_EQ(0u, b.size());
    EXPECT_EQ(101u, b.capacity());
    EXPECT_EQ(2u, b.reallocCount());

    // A null pointer with length 0 frees the storage.
    b.append(nullptr, 0);
    EXPECT_EQ(nullptr, b.data());
    EXPECT_EQ(0u, b.capacity());
}

TEST(SmartBuffer, FixedStorageRefusesEveryChangeButReset)
{
    SmartBuffer<unsigned char> b;
    b.append(reinterpret_cast<const unsigned char*>("abc"), 3);
    b.setFixed(true);
    b.append(reinterpret_cast<const unsigned char*>("def"), 3);
    b.assign(reinterpret_cast<const unsigned char*>("0123456789"), 10);
    b.reserve(1000);
    // This call frees an ordinary buffer, but a fixed one has to keep its three bytes.
    b.append(nullptr, 0);
    EXPECT_EQ(3u, b.size());
    EXPECT_EQ(4u, b.capacity());
    EXPECT_EQ(0, std::memcmp("abc", b.data(), 3));

    b.reset();
    EXPECT_FALSE(b.isFixed());
    EXPECT_EQ(nullptr, b.data());
}

TEST(SmartBuffer, ResetFreesStorageButKeepsCounters)
{
    SmartBuffer<unsigned char> b;
    b.append(reinterpret_cast<const unsigned char*>("abc"), 3);
    b.append(reinterpret_cast<const unsigned char*>("d"), 1);
    b.reset();
    EXPECT_EQ(nullptr, b.data());
    EXPECT_EQ(0u, b.capacity());
    EXPECT_EQ(0u, b.size());
    EXPECT_EQ(1u, b.reallocCount());
    EXPECT_EQ(1u, b.reuseCount());
    b.reset(); // nothing to free
    EXPECT_EQ(nullptr, b.data());
}
