// Tests of the colour-bar checker on synthetic frames, so that the QEMU rig
// test can trust its verdict on frames brought back from the guest.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "frame_check.h"

namespace {

using namespace vivid_check;

using ColourAt = std::function<Yuv(int x, int y)>;

// Writes a frame whose pixel (x, y) has the colour the function gives; a
// chroma sample takes the colour of the first pixel it covers.
std::vector<std::uint8_t> make_frame(const Layout& l, const ColourAt& colour_at) {
  std::vector<std::uint8_t> frame(l.frame_bytes(), 0);
  const auto stride = static_cast<std::size_t>(l.line_bytes());
  auto byte = [](int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); };
  for (int y = 0; y < l.height; ++y) {
    for (int x = 0; x < l.width; ++x) {
      const Yuv c = colour_at(x, y);
      const auto ux = static_cast<std::size_t>(x);
      const auto uy = static_cast<std::size_t>(y);
      if (l.format == PixelFormat::yuyv) {
        const std::size_t pair = uy * stride + (ux / 2) * 4;
        frame[pair + (ux % 2) * 2] = byte(c.y);
        if (x % 2 == 0) {
          frame[pair + 1] = byte(c.cb);
          frame[pair + 3] = byte(c.cr);
        }
        continue;
      }
      frame[uy * stride + ux] = byte(c.y);
      if (x % 2 == 0 && y % 2 == 0) {
        const std::size_t chroma = stride * static_cast<std::size_t>(l.height) + (uy / 2) * stride + ux;
        const bool cb_first = l.format == PixelFormat::nv12;
        frame[chroma] = byte(cb_first ? c.cb : c.cr);
        frame[chroma + 1] = byte(cb_first ? c.cr : c.cb);
      }
    }
  }
  return frame;
}

ColourAt bars(int width, Encoding encoding = Encoding::bt601) {
  return [=](int x, int) { return expected_bar_colour(x / (width / bar_count), encoding); };
}

std::vector<int> failing_bars(const std::array<BarResult, bar_count>& results) {
  std::vector<int> bars;
  for (const BarResult& r : results)
    if (r.bad_pixels > 0) bars.push_back(r.bar);
  return bars;
}

struct LayoutCase {
  const char* name;
  Layout layout;
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class BarLayouts : public testing::TestWithParam<LayoutCase> {};

TEST_P(BarLayouts, ExactBarsMatchAndReadBackAsWritten) {
  const Layout l = GetParam().layout;
  const auto frame = make_frame(l, bars(l.width));
  const auto results = check_colour_bars(frame, l, {});
  EXPECT_TRUE(all_bars_match(results));
  for (const BarResult& r : results) EXPECT_EQ(r.worst_error, 0) << describe(r);

  const Yuv magenta = read_pixel(frame, l, 4 * l.width / 8 + 3, l.height - 1);
  EXPECT_EQ(magenta.y, expected_bar_colour(4, Encoding::bt601).y);
  EXPECT_EQ(magenta.cb, expected_bar_colour(4, Encoding::bt601).cb);
  EXPECT_EQ(magenta.cr, expected_bar_colour(4, Encoding::bt601).cr);
}

TEST_P(BarLayouts, OneWrongBarIsTheOnlyOneReported) {
  const Layout l = GetParam().layout;
  const int bar_width = l.width / bar_count;
  const auto frame = make_frame(l, [&](int x, int y) {
    return x / bar_width == 2 ? expected_bar_colour(3, Encoding::bt601) : bars(l.width)(x, y);
  });
  const auto results = check_colour_bars(frame, l, {});
  EXPECT_EQ(failing_bars(results), std::vector<int>{2});
  EXPECT_EQ(bar_names[static_cast<std::size_t>(results[2].colour)], "cyan");
  // Every sampled pixel of the strip is wrong: 9 columns on every row.
  EXPECT_EQ(results[2].bad_pixels, 9 * l.height);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, BarLayouts,
    testing::Values(LayoutCase{"yuyv", {PixelFormat::yuyv, 640, 480, 0}},
                    LayoutCase{"yuyv_padded", {PixelFormat::yuyv, 320, 180, 768}},
                    LayoutCase{"nv12", {PixelFormat::nv12, 640, 480, 0}},
                    LayoutCase{"nv12_padded", {PixelFormat::nv12, 640, 360, 704}},
                    LayoutCase{"nv21", {PixelFormat::nv21, 1280, 720, 0}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FrameLayout, FrameBytesFollowFormatAndStride) {
  EXPECT_EQ((Layout{PixelFormat::yuyv, 640, 480, 0}.frame_bytes()), 640u * 480 * 2);
  EXPECT_EQ((Layout{PixelFormat::yuyv, 640, 480, 1536}.frame_bytes()), 1536u * 480);
  EXPECT_EQ((Layout{PixelFormat::nv12, 640, 480, 0}.frame_bytes()), 640u * 480 * 3 / 2);
  EXPECT_EQ((Layout{PixelFormat::nv12, 640, 360, 704}.frame_bytes()), 704u * 540);
  EXPECT_EQ((Layout{PixelFormat::nv21, 320, 181, 0}.frame_bytes()), 320u * (181 + 91));
}

TEST(ExpectedColours, MatchWhatVividProducesAt640x480) {
  // Y'CbCr read from a real vivid capture (kernel 6.1, 100% bars, sRGB).
  const Yuv vivid[bar_count] = {{234, 128, 128}, {209, 16, 146}, {168, 165, 16}, {144, 54, 34},
                                {106, 201, 221}, {81, 90, 239},  {40, 239, 109}, {16, 128, 128}};
  for (int bar = 0; bar < bar_count; ++bar) {
    const Yuv e = expected_bar_colour(bar, Encoding::bt601);
    EXPECT_NEAR(e.y, vivid[bar].y, 3) << bar_names[static_cast<std::size_t>(bar)];
    EXPECT_NEAR(e.cb, vivid[bar].cb, 3) << bar_names[static_cast<std::size_t>(bar)];
    EXPECT_NEAR(e.cr, vivid[bar].cr, 3) << bar_names[static_cast<std::size_t>(bar)];
  }
}

TEST(BarCheck, ToleranceBoundsEveryComponent) {
  const Layout l{PixelFormat::yuyv, 640, 480, 0};
  struct Case {
    int dy, dcb, dcr;
    bool match;
  };
  for (const Case c : {Case{6, 0, 0, true}, Case{0, -6, 6, true}, Case{7, 0, 0, false},
                       Case{0, 7, 0, false}, Case{0, 0, -7, false}}) {
    const auto frame = make_frame(l, [&](int x, int y) {
      Yuv v = bars(l.width)(x, y);
      return Yuv{v.y + c.dy, v.cb + c.dcb, v.cr + c.dcr};
    });
    // Bar components lie within 16..240, so these offsets are never clipped.
    EXPECT_EQ(all_bars_match(check_colour_bars(frame, l, {.tolerance = 6})), c.match)
        << c.dy << "/" << c.dcb << "/" << c.dcr;
  }
}

TEST(BarCheck, OverlayOnTopRowsIsFoundWithItsRows) {
  // Like vivid's text overlay: a block over the first two bars, rows 8..23.
  const Layout l{PixelFormat::yuyv, 640, 480, 0};
  const auto frame = make_frame(l, [&](int x, int y) {
    return (y >= 8 && y < 24 && x < 160) ? Yuv{16, 128, 128} : bars(l.width)(x, y);
  });
  const auto results = check_colour_bars(frame, l, {});
  EXPECT_EQ(failing_bars(results), (std::vector<int>{0, 1}));
  EXPECT_EQ(results[0].bad_pixels, 9 * 16);
  EXPECT_GE(results[0].worst_y, 8);
  EXPECT_LT(results[0].worst_y, 24);
}

TEST(BarCheck, MirroredBarsNeedTheMirroredCheck) {
  const Layout l{PixelFormat::nv12, 640, 480, 0};
  const auto frame = make_frame(l, [&](int x, int y) { return bars(l.width)(l.width - 1 - x, y); });
  EXPECT_EQ(failing_bars(check_colour_bars(frame, l, {})).size(), 8u);
  EXPECT_TRUE(all_bars_match(check_colour_bars(frame, l, {.mirrored = true})));
}

TEST(BarCheck, WrongPatternsOrInterpretationsFail) {
  const Layout yuyv{PixelFormat::yuyv, 640, 480, 0};
  const Layout nv12{PixelFormat::nv12, 640, 480, 0};
  const Layout nv21{PixelFormat::nv21, 640, 480, 0};
  // 75% bars: the bright bars are far too dark.
  const auto bars75 = make_frame(yuyv, [&](int x, int) {
    const Yuv full = expected_bar_colour(x / 80, Encoding::bt601);
    return Yuv{16 + (full.y - 16) * 3 / 4, 128 + (full.cb - 128) * 3 / 4, 128 + (full.cr - 128) * 3 / 4};
  });
  EXPECT_FALSE(all_bars_match(check_colour_bars(bars75, yuyv, {})));
  // BT.709 bars checked as BT.601.
  const auto bars709 = make_frame(yuyv, bars(640, Encoding::bt709));
  EXPECT_FALSE(all_bars_match(check_colour_bars(bars709, yuyv, {})));
  EXPECT_TRUE(all_bars_match(check_colour_bars(bars709, yuyv, {.encoding = Encoding::bt709})));
  // NV21 bytes read as NV12: chroma swapped on every coloured bar.
  const auto swapped = make_frame(nv21, bars(640));
  EXPECT_EQ(failing_bars(check_colour_bars(swapped, nv12, {})), (std::vector<int>{1, 2, 3, 4, 5, 6}));
}

// The command-line tool, as the rig test runs it on a file of frames.
class CheckFramesTool : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::path(VIVID_TEST_WORK_DIR) /
           testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& name, const std::vector<std::vector<std::uint8_t>>& frames,
                    std::size_t cut_bytes = 0) {
    const auto path = dir_ / name;
    std::ofstream out(path, std::ios::binary);
    for (const auto& f : frames) out.write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
    out.close();
    if (cut_bytes) std::filesystem::resize_file(path, std::filesystem::file_size(path) - cut_bytes);
    return path.string();
  }

  static int run(const std::string& arguments) {
    const std::string command = std::string(VIVID_CHECK_FRAMES) + " " + arguments + " >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::filesystem::path dir_;
};

TEST_F(CheckFramesTool, ExitStatusTellsMatchMismatchAndBadInput) {
  const Layout l{PixelFormat::yuyv, 640, 480, 0};
  const auto good = make_frame(l, bars(640));
  const auto bad = make_frame(l, [](int x, int y) { return x < 80 && y == 100 ? Yuv{16, 128, 128} : bars(640)(x, y); });
  const std::string three = write("three.yuyv", {good, good, good});
  const std::string one_bad = write("one_bad.yuyv", {good, bad, good});
  const std::string short_file = write("short.yuyv", {good, good}, 1);

  EXPECT_EQ(run("--size 640x480 --format yuyv --frames 3 " + three), 0);
  EXPECT_EQ(run("--size 640x480 --format yuyv --frames 4 " + three), 1);
  EXPECT_EQ(run("--size 640x480 --format yuyv " + one_bad), 1);
  EXPECT_EQ(run("--size 640x480 --format yuyv " + short_file), 2);
  EXPECT_EQ(run("--size 640x480 --format yuyv " + (dir_ / "missing").string()), 2);
  EXPECT_EQ(run("--size 640x480 --format mjpg " + three), 2);
  // The same bytes read as NV12 are four frames of nonsense.
  EXPECT_NE(run("--size 640x480 --format nv12 " + three), 0);
}

}  // namespace
