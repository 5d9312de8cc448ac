/*
 * The frozen check's sample, compiled in: two frames that differ where the
 * sample reads are never called the same picture, whatever the colours, and
 * a picture that does not change is.
 */
#include <gtest/gtest.h>

#include <linux/videodev2.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <vector>

#include "engine/checks.h"

namespace {

constexpr uint32_t kWidth = 640, kHeight = 480, kStride = kWidth * 2;

using Frame = std::vector<uint8_t>;

// A grey YUYV frame.
Frame grey()
{
    Frame f(size_t{kStride} * kHeight);
    for (size_t i = 0; i < f.size(); i += 4) {
        f[i] = f[i + 2] = 128;
        f[i + 1] = f[i + 3] = 128;
    }
    return f;
}

// A block of one colour in the top-left corner, where counters and
// on-screen text sit: 64 pixels wide, 16 rows high.
void paint_block(Frame& f, uint8_t y, uint8_t u, uint8_t v)
{
    for (uint32_t row = 0; row < 16; ++row)
        for (uint32_t x = 0; x < 128; x += 4) {
            uint8_t* p = f.data() + size_t{row} * kStride + x;
            p[0] = p[2] = y;
            p[1] = u;
            p[3] = v;
        }
}

struct Change {
    const char* name;
    std::function<void(Frame&, unsigned)> paint;   // frame n of the stream
    bool frozen;
};

void PrintTo(const Change& c, std::ostream* os) { *os << c.name; }

class FrozenSample : public ::testing::TestWithParam<Change> {};

TEST_P(FrozenSample, FramesThatDifferInTheSampleAreNotTheSamePicture)
{
    krocap::DeviceFormat format;
    format.fourcc = V4L2_PIX_FMT_YUYV;
    format.width = kWidth;
    format.height = kHeight;
    format.bytesperline[0] = kStride;
    format.sizeimage[0] = kStride * kHeight;
    krocap::PictureChecks checks(format, true, false, nullptr);
    uint32_t repeated = 0;
    for (unsigned n = 0; n < 12; ++n) {
        Frame f = grey();
        GetParam().paint(f, n);
        const krocap::PlaneView plane{f.data(), f.size()};
        repeated += checks.frame(n, std::span(&plane, 1)).repeats != 0;
    }
    EXPECT_EQ(repeated, GetParam().frozen ? 11u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, FrozenSample,
    ::testing::Values(
        Change{"Unchanged", [](Frame&, unsigned) {}, true},
        // Red and blue in turn: each row of the block repeats one 4-byte
        // pixel pair, the case a hash that XORs words turned 32 bits apart
        // sees as the same for every colour.
        Change{"CornerBlockChangesColour",
               [](Frame& f, unsigned n) {
                   if (n % 2)
                       paint_block(f, 41, 240, 110);
                   else
                       paint_block(f, 81, 90, 240);
               },
               false},
        Change{"OneCornerByteCounts", [](Frame& f, unsigned n) { f[8 * kStride + 100] = static_cast<uint8_t>(n); },
               false},
        Change{"ALightChangeOverTheWholePicture",
               [](Frame& f, unsigned n) {
                   for (size_t i = 0; i < f.size(); i += 2)
                       f[i] = static_cast<uint8_t>(100 + n);
               },
               false}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
