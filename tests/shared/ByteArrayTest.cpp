/*
 * Checks that a ByteArray's capacity follows its length exactly, with no spare room, while
 * appended bytes keep their order.
 */
#include <gtest/gtest.h>

#include "shared/ByteArray.h"

#include <cstring>

TEST(ByteArray, GrowsExactlyToWhatWasAppendedAndKeepsContent)
{
    ByteArray bytes;
    EXPECT_EQ(0u, bytes.length());
    EXPECT_EQ(0u, bytes.capacity());
    EXPECT_EQ(nullptr, bytes.data());

    const unsigned char first[] = {1, 2, 3};
    const unsigned char second[] = {4, 5, 6, 7, 8};
    bytes.append(first, sizeof(first));
    EXPECT_EQ(3u, bytes.length());
    EXPECT_EQ(3u, bytes.capacity());
    bytes.append(second, sizeof(second));
    EXPECT_EQ(8u, bytes.length());
    EXPECT_EQ(8u, bytes.capacity());
    const unsigned char expected[] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(0, memcmp(expected, bytes.data(), sizeof(expected)));

    bytes.append(first, 0);
    EXPECT_EQ(8u, bytes.capacity());

    // clear gives up the array as well as the length, so the append after it starts over at a
    // capacity of 2, not 8.
    bytes.clear();
    EXPECT_EQ(0u, bytes.length());
    EXPECT_EQ(0u, bytes.capacity());
    bytes.append(second, 2);
    EXPECT_EQ(2u, bytes.capacity());
    EXPECT_EQ(5, bytes.data()[1]);
}
