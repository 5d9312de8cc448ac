/*
 * krocap's pictures of JPEG frames (MJPG, PJPG), compiled in: a frame made
 * here with libjpeg-turbo decodes to its own colours, at its own size, and a
 * frame that is no JPEG, or is cut short, gives no picture and says why.
 */
#include <gtest/gtest.h>

#include <turbojpeg.h>

#include <cstdlib>
#include <vector>

#include "cli/options.h"
#include "engine/picture.h"

namespace {

using krocap::DeviceFormat;
using krocap::PlaneView;

constexpr int kWidth = 64, kHeight = 32;

struct Rgb {
    uint8_t r, g, b;
};
constexpr Rgb kBars[4] = {{240, 16, 16}, {16, 240, 16}, {16, 16, 240}, {235, 235, 235}};

// Four vertical bars as a JPEG of 4:4:4 samples at quality 95.
std::vector<uint8_t> bars_jpeg()
{
    std::vector<uint8_t> rgb(kWidth * kHeight * 3);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            const Rgb& c = kBars[x * 4 / kWidth];
            uint8_t* p = &rgb[(y * kWidth + x) * 3];
            p[0] = c.r, p[1] = c.g, p[2] = c.b;
        }
    tjhandle h = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    EXPECT_EQ(tjCompress2(h, rgb.data(), kWidth, kWidth * 3, kHeight, TJPF_RGB, &out, &size, TJSAMP_444, 95, 0), 0);
    std::vector<uint8_t> jpeg(out, out + size);
    tjFree(out);
    tjDestroy(h);
    return jpeg;
}

DeviceFormat mjpg()
{
    DeviceFormat f;
    f.fourcc = krocap::fourcc('M', 'J', 'P', 'G');
    f.width = kWidth;
    f.height = kHeight;
    return f;
}

TEST(JpegPicture, DecodesToTheFramesColours)
{
    const std::vector<uint8_t> jpeg = bars_jpeg();
    for (const uint32_t fourcc : {krocap::fourcc('M', 'J', 'P', 'G'), krocap::fourcc('P', 'J', 'P', 'G')}) {
        SCOPED_TRACE(krocap::fourcc_text(fourcc));
        DeviceFormat f = mjpg();
        f.fourcc = fourcc;
        const PlaneView plane{jpeg.data(), jpeg.size()};
        std::string error;
        const auto image = krocap::to_image(f, {&plane, 1}, &error);
        ASSERT_TRUE(image) << error;
        ASSERT_EQ(image->width, uint32_t{kWidth});
        ASSERT_EQ(image->height, uint32_t{kHeight});
        for (int bar = 0; bar < 4; ++bar) {
            const int x = bar * kWidth / 4 + kWidth / 8, y = kHeight / 2;
            const uint8_t* p = &image->argb[(y * kWidth + x) * 4];   // B, G, R, A
            EXPECT_NEAR(p[2], kBars[bar].r, 6) << "bar " << bar;
            EXPECT_NEAR(p[1], kBars[bar].g, 6) << "bar " << bar;
            EXPECT_NEAR(p[0], kBars[bar].b, 6) << "bar " << bar;
        }
    }
}

TEST(JpegPicture, FramesThatAreNoJpegGiveNoPicture)
{
    const std::vector<uint8_t> jpeg = bars_jpeg();
    const std::vector<uint8_t> garbage(4096, 0x5a);
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {"no JPEG", garbage},
        {"the header alone", std::vector<uint8_t>(jpeg.begin(), jpeg.begin() + 20)},
        {"empty", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PlaneView plane{c.bytes.data(), c.bytes.size()};
        std::string error;
        EXPECT_FALSE(krocap::to_image(mjpg(), {&plane, 1}, &error));
        EXPECT_NE(error.find("the JPEG frame does not decode"), std::string::npos) << error;
    }
}

} // namespace
