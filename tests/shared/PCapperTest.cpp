/*
 * Writes captures through PCapper and checks the resulting file byte by byte. The fixture gives a
 * test its own path, removes leftovers before and after, and reads the file back as raw bytes or
 * as a size. The tests then index into those bytes: a 24-byte global header, followed by records
 * of 58 header bytes plus payload. Sizes are often read while the capture is still open, so they
 * also require the data to have reached the file when open or write returns.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "shared/PCapper.h"

namespace
{

uint32_t host32(const unsigned char* p)
{
    // Copying avoids an unaligned read, since fields such as the one at record offset 42 need not
    // lie on a multiple of four. The value comes out in host byte order.
    uint32_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

uint16_t host16(const unsigned char* p)
{
    uint16_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

uint16_t big16(const unsigned char* p)
{
    // The Ethernet, IP and UDP fields are in network order, high byte first: 0x08 0x00 gives
    // 0x0800.
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

class CaptureFile : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        // Process id and test name keep parallel runs and other tests off this path.
        _path = ::testing::TempDir() + "pcapper-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".pcap";
        unlink(_path.c_str());
    }
    void TearDown() override { unlink(_path.c_str()); }

    std::vector<unsigned char> contents()
    {
        std::ifstream f(_path, std::ios::binary);
        return std::vector<unsigned char>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    }

    off_t fileSize()
    {
        struct stat st = {};
        // A missing file gives -1, which cannot be mistaken for an empty one.
        return stat(_path.c_str(), &st) == 0 ? st.st_size : -1;
    }

    std::string _path;
};

} // namespace

TEST_F(CaptureFile, CreatedFileHoldsOnlyTheGlobalHeader)
{
    PCapper capper;
    ASSERT_TRUE(capper.open(_path.c_str(), true, 0));
    std::vector<unsigned char> f = contents();
    ASSERT_EQ(24u, f.size());
    EXPECT_EQ(0xa1b2c3d4u, host32(&f[0]));
    EXPECT_EQ(2u, host16(&f[4]));
    EXPECT_EQ(4u, host16(&f[6]));
    EXPECT_EQ(0u, host32(&f[8]));
    EXPECT_EQ(0u, host32(&f[12]));
    EXPECT_EQ(0x200000u, host32(&f[16]));
    EXPECT_EQ(1u, host32(&f[20]));
}

TEST_F(CaptureFile, EachPayloadBecomesAUdpFrameFromPort998To999)
{
    struct timeval before = {};
    gettimeofday(&before, nullptr);
    PCapper capper;
    ASSERT_TRUE(capper.open(_path.c_str(), true, 0));
    const char first[] = "hello, relay";
    // The terminating zero of the literal is not part of the payload.
    const size_t n = sizeof(first) - 1;
    capper.write(first, n);
    capper.write("xy", 2);
    capper.close();

    std::vector<unsigned char> f = contents();
    // The 58 bytes are a 16-byte record header, 14 of Ethernet, 20 of IPv4 and 8 of UDP.
    ASSERT_EQ(24u + 58u + n + 58u + 2u, f.size());
    const unsigned char* r = &f[24];
    // Only whole seconds are compared, with 60 seconds of slack for a slow machine.
    EXPECT_GE(host32(r + 0), static_cast<uint32_t>(before.tv_sec));
    EXPECT_LE(host32(r + 0), static_cast<uint32_t>(before.tv_sec) + 60);
    EXPECT_LT(host32(r + 4), 1000000u);
    // Captured and original length both count the frame without the record header: 14 + 20 + 8 =
    // 42 bytes over the payload.
    EXPECT_EQ(n + 42, host32(r + 8));
    EXPECT_EQ(n + 42, host32(r + 12));
    for (int i = 16; i < 28; ++i)
        EXPECT_EQ(0, r[i]) << "ethernet address byte " << i;
    EXPECT_EQ(0x0800, big16(r + 28));
    EXPECT_EQ(0x45, r[30]);
    EXPECT_EQ(0, r[31]);
    // The IP total length leaves out the Ethernet header, 20 + 8 = 28 over the payload; the UDP
    // length below adds only its own 8.
    EXPECT_EQ(n + 28, big16(r + 32));
    EXPECT_EQ(0, big16(r + 34));
    EXPECT_EQ(0, big16(r + 36));
    EXPECT_EQ(63, r[38]);
    EXPECT_EQ(17, r[39]);
    EXPECT_EQ(0, big16(r + 40));
    EXPECT_EQ(0u, host32(r + 42));
    EXPECT_EQ(0u, host32(r + 46));
    EXPECT_EQ(998, big16(r + 50));
    EXPECT_EQ(999, big16(r + 52));
    EXPECT_EQ(n + 8, big16(r + 54));
    EXPECT_EQ(0, big16(r + 56));
    EXPECT_EQ(0, std::memcmp(first, r + 58, n));

    const unsigned char* second = r + 58 + n;
    // Two payload bytes plus 42. Finding it here also shows that the second record follows the
    // first without padding.
    EXPECT_EQ(44u, host32(second + 8));
    EXPECT_EQ(0, std::memcmp("xy", second + 58, 2));
}

TEST_F(CaptureFile, OversizedPayloadKeepsFullRecordLengthsAndLow16BitsInHeaders)
{
    std::vector<unsigned char> big(70000, 0x11);
    PCapper capper;
    ASSERT_TRUE(capper.open(_path.c_str(), true, 0));
    capper.write(big.data(), big.size());
    capper.close();
    std::vector<unsigned char> f = contents();
    ASSERT_EQ(24u + 58u + big.size(), f.size());
    EXPECT_EQ(70042u, host32(&f[24 + 8]));
    EXPECT_EQ(70042u, host32(&f[24 + 12]));
    // The 16-bit fields keep the remainder: 70028 - 65536 = 4492 here and 70008 - 65536 = 4472 for
    // UDP.
    EXPECT_EQ((70000u + 28u) & 0xffffu, big16(&f[24 + 32]));
    EXPECT_EQ((70000u + 8u) & 0xffffu, big16(&f[24 + 54]));
}

TEST_F(CaptureFile, EmptyOrNullPayloadWritesNoRecord)
{
    PCapper capper;
    ASSERT_TRUE(capper.open(_path.c_str(), true, 0));
    capper.write("abc", 0);
    capper.write(nullptr, 10);
    capper.close();
    EXPECT_EQ(24, fileSize());
}

// The cap is maxMb x 1000000 bytes of records; the record that would pass it
// starts the file over with a new global header.
TEST_F(CaptureFile, SizeCapRestartsTheFile)
{
    struct Case
    {
        const char* name;
        unsigned maxMb;
        int records;
        // A record takes 1000 + 58 bytes. 945 of them make 999810, under the cap; one more would
        // make 1000868, so the file then holds that record alone.
        off_t expectedSize;
    } cases[] = {
        {"945 records fill one megabyte", 1, 945, 24 + 945 * 1058},
        {"the 946th starts over", 1, 946, 24 + 1058},
        {"no cap never starts over", 0, 1000, 24 + 1000 * 1058},
        // 4295 MB does not fit 32 bits; a wrapped cap would be about 32 KB.
        {"a cap past 32 bits is not wrapped", 4295, 100, 24 + 100 * 1058},
    };
    std::vector<unsigned char> payload(1000, 0x42);
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        PCapper capper;
        // Opening with create must empty the file the previous case left, or the sizes would add
        // up.
        ASSERT_TRUE(capper.open(_path.c_str(), true, c.maxMb));
        for (int i = 0; i < c.records; ++i)
            capper.write(payload.data(), payload.size());
        capper.close();
        EXPECT_EQ(c.expectedSize, fileSize());
        EXPECT_EQ(0xa1b2c3d4u, host32(contents().data()));
    }
}

TEST_F(CaptureFile, EmptyPayloadStillRestartsAFullFile)
{
    std::vector<unsigned char> payload(1000, 0x42);
    PCapper capper;
    ASSERT_TRUE(capper.open(_path.c_str(), true, 1));
    for (int i = 0; i < 945; ++i)
        capper.write(payload.data(), payload.size());
    capper.write(payload.data(), 100);
    // 945 * 1058 + 158 = 999968: a 58-byte empty record would pass the cap.
    EXPECT_EQ(24 + 999968, fileSize());
    // 999968 + 58 = 1000026 passes the cap, so the restart is decided before the empty payload is
    // dropped.
    capper.write(payload.data(), 0);
    EXPECT_EQ(24, fileSize()) << "started over, though no record was written";
    capper.write(payload.data(), 10);
    capper.close();
    EXPECT_EQ(24 + 68, fileSize());
}

TEST_F(CaptureFile, OpeningWithoutCreateContinuesAnExistingCapture)
{
    PCapper capper;
    EXPECT_FALSE(capper.open(_path.c_str(), false, 0)) << "no file to continue";

    ASSERT_TRUE(capper.open(_path.c_str(), true, 0));
    capper.write("one", 3);
    capper.close();
    ASSERT_TRUE(capper.open(_path.c_str(), false, 0));
    capper.write("two", 3);
    capper.close();

    std::vector<unsigned char> f = contents();
    // A record here is 58 + 3 = 61 bytes, and the single 24-byte header shows that reopening adds
    // no second one.
    ASSERT_EQ(24u + 2 * 61u, f.size());
    EXPECT_EQ(0, std::memcmp("one", &f[24 + 58], 3));
    EXPECT_EQ(0, std::memcmp("two", &f[24 + 61 + 58], 3));
}
