/*
 * krocap's mapping between the plugin's formats (a FourCC and a plane
 * count) and the driver formats they stand for, both ways, and the buffer
 * size it hands the plugin when none is given.
 */
#include <gtest/gtest.h>

#include "cli/options.h"

namespace {

using krocap::fourcc;

struct Mapping {
    const char* plugin;      // the plugin's pixelformat
    uint32_t mplane;         // plane count asked for (0: none)
    const char* driver;      // the driver format that means
    const char* back;        // the plugin format the driver format maps back to
    uint32_t back_planes;    // and its plane count (0: none)
};

void PrintTo(const Mapping& m, std::ostream* os) { *os << m.plugin << "x" << m.mplane; }

class FormatMapping : public ::testing::TestWithParam<Mapping> {};

TEST_P(FormatMapping, PluginFormatAndPlanesNameTheDriverFormatAndBack)
{
    const Mapping& m = GetParam();
    const auto planes = m.mplane ? std::optional<uint32_t>(m.mplane) : std::nullopt;
    const uint32_t driver = krocap::driver_format_for(*krocap::parse_fourcc(m.plugin), planes);
    EXPECT_EQ(krocap::fourcc_text(driver), m.driver);
    const krocap::RequestedFormat back = krocap::plugin_format_for(driver);
    EXPECT_EQ(krocap::fourcc_text(back.pixelformat), m.back);
    EXPECT_EQ(back.mplane.value_or(0), m.back_planes);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, FormatMapping,
    ::testing::Values(Mapping{"YUYV", 0, "YUYV", "YUYV", 0}, Mapping{"YUYV", 2, "YUYV", "YUYV", 0},
                      Mapping{"NV12", 0, "NV12", "NV12", 0}, Mapping{"NV12", 1, "NV12", "NV12", 0},
                      Mapping{"NV12", 2, "NM12", "NV12", 2}, Mapping{"NV21", 2, "NM21", "NV21", 2},
                      Mapping{"YU12", 3, "YM12", "YU12", 3}, Mapping{"YU12", 2, "YM12", "YU12", 3},
                      Mapping{"I420", 0, "YU12", "YU12", 0}, Mapping{"I420", 3, "YM12", "YU12", 3},
                      Mapping{"MJPG", 0, "MJPG", "MJPG", 0}, Mapping{"BG12", 2, "BG12", "BG12", 0}),
    [](const auto& info) { return std::string(info.param.plugin) + "_" + std::to_string(info.param.mplane); });

TEST(DefaultBufferSize, WholeFramesRoundedUpToPages)
{
    EXPECT_EQ(krocap::default_buffer_size(fourcc('Y', 'U', 'Y', 'V'), 640, 480), 614400u);
    EXPECT_EQ(krocap::default_buffer_size(fourcc('N', 'V', '1', '2'), 640, 480), 462848u);   // 460800 in pages
    EXPECT_EQ(krocap::default_buffer_size(fourcc('I', '4', '2', '0'), 640, 480), 462848u);
    // odd sizes: chroma rows and columns rounded up (641x479: 307039 + 2 * 321 * 240)
    EXPECT_EQ(krocap::default_buffer_size(fourcc('Y', 'U', '1', '2'), 641, 479), 462848u);
    // compressed and unknown formats: two bytes a pixel
    EXPECT_EQ(krocap::default_buffer_size(fourcc('M', 'J', 'P', 'G'), 640, 480), 614400u);
    EXPECT_EQ(krocap::default_buffer_size(fourcc('A', 'B', 'C', 'D'), 100, 100), 20480u);
}

} // namespace
