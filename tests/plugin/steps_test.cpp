/* Steps inside the methods that the framework cannot reach directly. */
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>

#include "internal.h"
#include "krohost/host.h"

namespace {

// F_GETFD only reads the descriptor's flags, so asking changes nothing; on a number that is not
// open it fails with EBADF.
bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(CloseDevice, NeverClosesDescriptorZero)
{
    // Value initialisation leaves fd at 0, which here means that nothing was opened, although 0 is
    // also the number of standard input.
    V5x6VcapSrc src{};
    ASSERT_TRUE(is_open(0));
    v5x6vcapsrc_close_device(&src);
    EXPECT_EQ(src.fd, -1);
    EXPECT_TRUE(is_open(0));
}

TEST(CloseDevice, ClosesAnOpenDescriptorOnce)
{
    V5x6VcapSrc src{};
    src.fd = open("/dev/null", O_RDONLY);
    ASSERT_GT(src.fd, 0);
    const int first = src.fd;
    v5x6vcapsrc_close_device(&src);
    EXPECT_EQ(src.fd, -1);
    EXPECT_FALSE(is_open(first));

    // The number is free again; a second close must not take the new owner's.
    const int reused = open("/dev/null", O_RDONLY);
    // open gives the lowest free number, so the one just closed comes back. Only with the same
    // number can the second close show whether it acts on a stale value.
    ASSERT_EQ(reused, first);
    v5x6vcapsrc_close_device(&src);
    EXPECT_TRUE(is_open(reused));
    close(reused);
}

class FillRows : public ::testing::Test {
protected:
    static constexpr int kWidth = 8;
    // 12 rows of 8 bytes, 96 in all. The start value 0xAA differs from both painted values, 0 and
    // 127, so each byte written shows.
    std::vector<uint8_t> plane = std::vector<uint8_t>(kWidth * 12, 0xAA);

    std::vector<uint8_t> painted(int first, int rows, uint32_t mode)
    {
        // Painting a copy keeps plane untouched as the reference for the next call.
        std::vector<uint8_t> copy = plane;
        EXPECT_EQ(v5x6vcapsrc_fill_rows(kWidth, first, rows, copy.data(), mode), 0);
        return copy;
    }
    static std::vector<uint8_t> expect(std::vector<uint8_t> base, size_t from, size_t count, uint8_t value)
    {
        for (size_t i = from; i < from + count; ++i)
            base.at(i) = value;
        return base;
    }
};

TEST_F(FillRows, NothingHappensWithoutPlaneOrRows)
{
    EXPECT_EQ(v5x6vcapsrc_fill_rows(kWidth, 2, 4, nullptr, 4), 0);
    EXPECT_EQ(painted(2, 0, 4), plane);
    EXPECT_EQ(painted(2, -3, 4), plane);
    EXPECT_EQ(painted(2, 4, 8), plane) << "no known mode bit";
}

TEST_F(FillRows, ModesPaintLumaBlackAndChromaNearNeutral)
{
    // Rows 4..5 of an 8-wide plane.
    const auto luma = expect(plane, 4 * kWidth, 2 * kWidth, 0);
    // With bit 2 the pointer is taken as the chroma plane itself: rows 4..5 are half as many
    // chroma rows, bytes 16..23.
    const auto chroma = expect(plane, (4 * kWidth) / 2, kWidth, 127);
    // With bit 4 chroma follows luma in one block. Its base is byte 48, just behind the last
    // painted row (4 + 2 = 6), so bytes 64..71 become 127.
    const auto both = expect(luma, 6 * kWidth + (4 * kWidth) / 2, kWidth, 127);
    EXPECT_EQ(painted(4, 2, 1), luma);
    EXPECT_EQ(painted(4, 2, 2), chroma);
    EXPECT_EQ(painted(4, 2, 4), both);
    EXPECT_EQ(painted(4, 2, 6), both) << "bit 4 wins over bit 2";
    EXPECT_EQ(painted(4, 2, 3), luma) << "bit 1 wins over bit 2";
}

TEST(Ioctl, GivesTheResultAndErrnoOfTheLastCall)
{
    // A request every kernel and emulator knows, on a descriptor that is not open.
    int pending = 0;
    // Cleared first, so that EBADF can only come from the call below.
    errno = 0;
    EXPECT_EQ(v5x6vcapsrc_ioctl(-1, FIONREAD, &pending), -1);
    EXPECT_EQ(errno, EBADF) << "only EINTR is repeated";
}

} // namespace
