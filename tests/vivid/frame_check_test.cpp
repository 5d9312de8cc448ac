// Tests of the pattern checker on synthetic frames, so that the QEMU rig
// tests can trust its verdict on frames brought back from the guest.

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
  // Padding bytes are not written below and stay 0, so reading a padded frame with the wrong
  // stride gives wrong colours.
  std::vector<std::uint8_t> frame(l.frame_bytes(), 0);
  const auto stride = static_cast<std::size_t>(l.line_bytes());
  // Clamps before narrowing, because a plain cast would wrap: 256 would become 0.
  auto byte = [](int v) { return static_cast<std::uint8_t>(std::clamp(v, 0, 255)); };
  for (int y = 0; y < l.height; ++y) {
    for (int x = 0; x < l.width; ++x) {
      const Yuv c = colour_at(x, y);
      const auto ux = static_cast<std::size_t>(x);
      const auto uy = static_cast<std::size_t>(y);
      if (l.format == PixelFormat::yuyv) {
        const std::size_t pair = uy * stride + (ux / 2) * 4;
        // Each pixel has its own luma byte, at 0 or 2 of the four-byte group; the chroma bytes at
        // 1 and 3 are written once, by the even pixel.
        frame[pair + (ux % 2) * 2] = byte(c.y);
        if (x % 2 == 0) {
          frame[pair + 1] = byte(c.cb);
          frame[pair + 3] = byte(c.cr);
        }
        continue;
      }
      frame[uy * stride + ux] = byte(c.y);
      if (l.format == PixelFormat::yu12) {
        if (x % 2 == 0 && y % 2 == 0) {
          // The plane positions are computed here by hand instead of being taken from
          // Layout::planes(), so a wrong plane offset there would show up as a mismatch. For
          // 640x480 without padding, Cb starts at byte 307200 and Cr at 384000.
          const std::size_t luma_bytes = stride * static_cast<std::size_t>(l.height);
          const std::size_t chroma_plane = (stride / 2) * static_cast<std::size_t>((l.height + 1) / 2);
          const std::size_t at = (uy / 2) * (stride / 2) + ux / 2;
          frame[luma_bytes + at] = byte(c.cb);
          frame[luma_bytes + chroma_plane + at] = byte(c.cr);
        }
        continue;
      }
      if (x % 2 == 0 && y % 2 == 0) {
        // x is even here, so ux is already the offset of the interleaved pair in its chroma line.
        const std::size_t chroma = stride * static_cast<std::size_t>(l.height) + (uy / 2) * stride + ux;
        // NV12 stores Cb first and NV21 stores Cr first; that is their one difference.
        const bool cb_first = l.format == PixelFormat::nv12;
        frame[chroma] = byte(cb_first ? c.cb : c.cr);
        frame[chroma + 1] = byte(cb_first ? c.cr : c.cb);
      }
    }
  }
  return frame;
}

// The width should be a multiple of 8. With 644 a bar is 80 wide, x = 640 would ask for bar 8 and
// expected_bar_colour would throw.
ColourAt bars(int width, Encoding encoding = Encoding::bt601) {
  return [=](int x, int) { return expected_bar_colour(x / (width / bar_count), encoding); };
}

// vivid's colour squares: square (c, r) of the 8 x 8 grid has bar colour (c + r) mod 8.
ColourAt squares(int width, int height) {
  // Captures the sizes by value, so the returned function stays valid after this one has returned.
  return [=](int x, int y) {
    return expected_bar_colour((x / (width / bar_count) + y / (height / bar_count)) % bar_count,
                               Encoding::bt601);
  };
}

// The capture copies both the colour function and the layout, so temporaries can be passed in. At
// width 640 with hflip, pixel 0 takes the colour of pixel 639.
ColourAt flipped(const ColourAt& colour_at, const Layout& l, bool hflip, bool vflip) {
  return [=](int x, int y) { return colour_at(hflip ? l.width - 1 - x : x, vflip ? l.height - 1 - y : y); };
}

// The columns come out in the order of the results, left to right, so tests can compare the list
// directly.
std::vector<int> failing_bars(const std::vector<RegionResult>& results) {
  std::vector<int> bars;
  for (const RegionResult& r : results)
    if (r.bad_pixels > 0) bars.push_back(r.column);
  return bars;
}

// Each pair is column first, then row, as in the colour formula.
std::vector<std::pair<int, int>> failing_squares(const std::vector<RegionResult>& results) {
  std::vector<std::pair<int, int>> cells;
  for (const RegionResult& r : results)
    if (r.bad_pixels > 0) cells.emplace_back(r.column, r.row);
  return cells;
}

// The name becomes the suffix of the test name, so it must be unique and made of letters, digits
// and underscores.
struct LayoutCase {
  const char* name;
  Layout layout;
};

// GoogleTest finds this by argument-dependent lookup. Without it a failure would show the raw
// bytes of the struct.
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class BarLayouts : public testing::TestWithParam<LayoutCase> {};

TEST_P(BarLayouts, ExactBarsMatchAndReadBackAsWritten) {
  const Layout l = GetParam().layout;
  const auto frame = make_frame(l, bars(l.width));
  const auto results = check_pattern(frame, l, {});
  EXPECT_TRUE(all_match(results));
  // Checks for exactly 0, not just for a match: a region without samples would carry -1 and fail
  // here.
  for (const RegionResult& r : results) EXPECT_EQ(r.worst_error, 0) << describe(r, Pattern::bars);

  // Picks an odd column on the odd last row, so the chroma comes from a sample shared with other
  // pixels. At 640x480 that is (323, 479), which uses chroma column 161 and, in the 4:2:0 formats,
  // chroma row 239.
  const Yuv magenta = read_pixel(frame, l, 4 * l.width / 8 + 3, l.height - 1);
  EXPECT_EQ(magenta.y, expected_bar_colour(4, Encoding::bt601).y);
  EXPECT_EQ(magenta.cb, expected_bar_colour(4, Encoding::bt601).cb);
  EXPECT_EQ(magenta.cr, expected_bar_colour(4, Encoding::bt601).cr);
}

TEST_P(BarLayouts, OneWrongBarIsTheOnlyOneReported) {
  const Layout l = GetParam().layout;
  const int bar_width = l.width / bar_count;
  // Paints the cyan bar, column 2, green. The other columns keep their colours and must not be
  // reported.
  const auto frame = make_frame(l, [&](int x, int y) {
    return x / bar_width == 2 ? expected_bar_colour(3, Encoding::bt601) : bars(l.width)(x, y);
  });
  const auto results = check_pattern(frame, l, {});
  EXPECT_EQ(failing_bars(results), std::vector<int>{2});
  // The result names the colour that was expected at the place, not the one found there.
  EXPECT_EQ(bar_names[static_cast<std::size_t>(results[2].colour)], "cyan");
  // Every sampled pixel of the strip is wrong: 9 columns on every row.
  EXPECT_EQ(results[2].bad_pixels, 9 * l.height);
}

// The padded cases use a stride longer than the line itself: 768 for the 640 bytes of a YUYV line
// of 320 pixels, 704 for 640 and 384 for 320. The heights differ too, so the chroma planes start
// at different offsets.
INSTANTIATE_TEST_SUITE_P(
    Formats, BarLayouts,
    testing::Values(LayoutCase{"yuyv", {PixelFormat::yuyv, 640, 480, 0}},
                    LayoutCase{"yuyv_padded", {PixelFormat::yuyv, 320, 180, 768}},
                    LayoutCase{"nv12", {PixelFormat::nv12, 640, 480, 0}},
                    LayoutCase{"nv12_padded", {PixelFormat::nv12, 640, 360, 704}},
                    LayoutCase{"nv21", {PixelFormat::nv21, 1280, 720, 0}},
                    LayoutCase{"yu12", {PixelFormat::yu12, 640, 480, 0}},
                    LayoutCase{"yu12_padded", {PixelFormat::yu12, 320, 240, 384}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FrameLayout, FrameBytesFollowFormatAndStride) {
  EXPECT_EQ((Layout{PixelFormat::yuyv, 640, 480, 0}.frame_bytes()), 640u * 480 * 2);
  // An explicit stride replaces the 1280 bytes a line would need, and the padding counts in the
  // size.
  EXPECT_EQ((Layout{PixelFormat::yuyv, 640, 480, 1536}.frame_bytes()), 1536u * 480);
  EXPECT_EQ((Layout{PixelFormat::nv12, 640, 480, 0}.frame_bytes()), 640u * 480 * 3 / 2);
  // 360 luma lines and 180 chroma lines of the same length make 540.
  EXPECT_EQ((Layout{PixelFormat::nv12, 640, 360, 704}.frame_bytes()), 704u * 540);
  // An odd height rounds the chroma lines up: 181 luma lines need 91.
  EXPECT_EQ((Layout{PixelFormat::nv21, 320, 181, 0}.frame_bytes()), 320u * (181 + 91));
  EXPECT_EQ((Layout{PixelFormat::yu12, 640, 480, 0}.frame_bytes()), 640u * 480 * 3 / 2);
  // Each of the two chroma planes has 120 lines of 192 bytes, half the padded luma stride.
  EXPECT_EQ((Layout{PixelFormat::yu12, 320, 240, 384}.frame_bytes()), 384u * 240 + 2 * 192 * 120);
}

TEST(ExpectedColours, MatchWhatVividProducesAt640x480) {
  // Y'CbCr read from a real vivid capture (kernel 6.1, 100% bars, sRGB).
  const Yuv vivid[bar_count] = {{234, 128, 128}, {209, 16, 146}, {168, 165, 16}, {144, 54, 34},
                                {106, 201, 221}, {81, 90, 239},  {40, 239, 109}, {16, 128, 128}};
  // The margin of 3 allows for vivid's own rounding. The widest gap is cyan's luma, 170 by the
  // formula against 168 in the capture; that leaves room within the checker's default tolerance of
  // 6.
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
  // Tries the limit from both sides: 6 passes and 7 fails, for each component in turn. The second
  // case is off in both chroma components at once and still passes, because the error is the
  // largest difference and not their sum.
  for (const Case c : {Case{6, 0, 0, true}, Case{0, -6, 6, true}, Case{7, 0, 0, false},
                       Case{0, 7, 0, false}, Case{0, 0, -7, false}}) {
    const auto frame = make_frame(l, [&](int x, int y) {
      Yuv v = bars(l.width)(x, y);
      return Yuv{v.y + c.dy, v.cb + c.dcb, v.cr + c.dcr};
    });
    // Bar components lie within 16..240, so these offsets are never clipped.
    EXPECT_EQ(all_match(check_pattern(frame, l, {.tolerance = 6})), c.match)
        << c.dy << "/" << c.dcb << "/" << c.dcr;
  }
}

TEST(BarCheck, OverlayOnTopRowsIsFoundWithItsRows) {
  // Like vivid's text overlay: a block over the first two bars, rows 8..23.
  const Layout l{PixelFormat::yuyv, 640, 480, 0};
  // 160 pixels are the two leftmost bars of 80 each, and black differs from both white and yellow
  // by far more than the tolerance.
  const auto frame = make_frame(l, [&](int x, int y) {
    return (y >= 8 && y < 24 && x < 160) ? Yuv{16, 128, 128} : bars(l.width)(x, y);
  });
  const auto results = check_pattern(frame, l, {});
  EXPECT_EQ(failing_bars(results), (std::vector<int>{0, 1}));
  // 9 sampled columns on the 16 covered rows; the rows outside the block add nothing.
  EXPECT_EQ(results[0].bad_pixels, 9 * 16);
  EXPECT_GE(results[0].worst_y, 8);
  EXPECT_LT(results[0].worst_y, 24);
}

TEST(BarCheck, RowsAboveTheFirstRowAreNotLookedAt) {
  // vivid's 625-line inputs: the left half of row 0 is blank.
  const Layout l{PixelFormat::yuyv, 640, 480, 0};
  // The blank half covers bars 0 to 3, all of them well away from black, so a single row makes
  // four bars fail.
  const auto frame = make_frame(l, [&](int x, int y) {
    return y == 0 && x < 320 ? Yuv{16, 128, 128} : bars(l.width)(x, y);
  });
  EXPECT_EQ(failing_bars(check_pattern(frame, l, {})), (std::vector<int>{0, 1, 2, 3}));
  // Skipping that one row is enough: the rest of the frame is exact.
  EXPECT_TRUE(all_match(check_pattern(frame, l, {.first_row = 1})));
}

TEST(BarCheck, MirroredBarsNeedTheMirroredCheck) {
  const Layout l{PixelFormat::nv12, 640, 480, 0};
  const auto frame = make_frame(l, flipped(bars(l.width), l, true, false));
  // Mirrored, column c shows bar 7 - c. That equals c for no whole number, so all eight bars fail.
  EXPECT_EQ(failing_bars(check_pattern(frame, l, {})).size(), 8u);
  EXPECT_TRUE(all_match(check_pattern(frame, l, {.hflip = true})));
  // Bars look the same upside down.
  EXPECT_TRUE(all_match(check_pattern(frame, l, {.hflip = true, .vflip = true})));
}

// Each flip state of the squares passes only the check for that state: the
// squares tell all four apart, which the bars cannot.
TEST(SquareCheck, EachFlipStatePassesOnlyItsOwnCheck) {
  const Layout l{PixelFormat::yuyv, 640, 480, 0};
  struct Flips {
    bool h, v;
  };
  // For column c and row r the four states show (c + r), (7 - c + r), (c + 7 - r) and (14 - c -
  // r), each mod 8. No two of these agree over the whole grid, so a match is expected just where
  // made and checked are the same.
  const Flips states[] = {{false, false}, {true, false}, {false, true}, {true, true}};
  for (const Flips made : states) {
    const auto frame = make_frame(l, flipped(squares(l.width, l.height), l, made.h, made.v));
    for (const Flips checked : states) {
      const auto results =
          check_pattern(frame, l, {.pattern = Pattern::squares, .hflip = checked.h, .vflip = checked.v});
      EXPECT_EQ(results.size(), 64u);
      EXPECT_EQ(all_match(results), made.h == checked.h && made.v == checked.v)
          << "made h" << made.h << " v" << made.v << ", checked h" << checked.h << " v" << checked.v;
    }
  }
}

TEST(SquareCheck, ExpectedColoursFollowTheGridAndTheFlips) {
  // Top-left square: white; mirrored columns put black there; mirrored rows
  // too, and both flips give the colour of square (7, 7), blue.
  EXPECT_EQ(expected_colour_index({.pattern = Pattern::squares}, 0, 0), 0);
  // Column 0 is taken from column 7: (7 + 0) mod 8 = 7.
  EXPECT_EQ(expected_colour_index({.pattern = Pattern::squares, .hflip = true}, 0, 0), 7);
  EXPECT_EQ(expected_colour_index({.pattern = Pattern::squares, .vflip = true}, 0, 0), 7);
  // Both coordinates become 7, and 14 mod 8 = 6.
  EXPECT_EQ(expected_colour_index({.pattern = Pattern::squares, .hflip = true, .vflip = true}, 0, 0), 6);
  EXPECT_EQ(expected_colour_index({.pattern = Pattern::squares}, 3, 2), 5);
  // For bars the vertical flip has no effect on the index.
  EXPECT_EQ(expected_colour_index({.pattern = Pattern::bars, .vflip = true}, 3, 0), 3);
}

TEST(SquareCheck, OneWrongSquareIsTheOnlyOneReported) {
  const Layout l{PixelFormat::nv12, 640, 480, 0};
  const auto frame = make_frame(l, [&](int x, int y) {
    // Square (5, 6) covers x 400..479 and y 360..419. It should be green, (5 + 6) mod 8 = 3, and
    // is painted black.
    return (x / 80 == 5 && y / 60 == 6) ? Yuv{16, 128, 128} : squares(l.width, l.height)(x, y);
  });
  const auto results = check_pattern(frame, l, {.pattern = Pattern::squares});
  EXPECT_EQ(failing_squares(results), (std::vector<std::pair<int, int>>{{5, 6}}));
  // A 9 x 9 block around the square's centre.
  EXPECT_EQ(results[6 * 8 + 5].bad_pixels, 81);
}

TEST(BarCheck, WrongPatternsOrInterpretationsFail) {
  const Layout yuyv{PixelFormat::yuyv, 640, 480, 0};
  const Layout nv12{PixelFormat::nv12, 640, 480, 0};
  const Layout nv21{PixelFormat::nv21, 640, 480, 0};
  // 75% bars: the bright bars are far too dark.
  const auto bars75 = make_frame(yuyv, [&](int x, int) {
    // Scales luma about its black level 16 and chroma about its neutral 128. White falls from 235
    // to 180.
    const Yuv full = expected_bar_colour(x / 80, Encoding::bt601);
    return Yuv{16 + (full.y - 16) * 3 / 4, 128 + (full.cb - 128) * 3 / 4, 128 + (full.cr - 128) * 3 / 4};
  });
  EXPECT_FALSE(all_match(check_pattern(bars75, yuyv, {})));
  // BT.709 bars checked as BT.601.
  const auto bars709 = make_frame(yuyv, bars(640, Encoding::bt709));
  // The two encodings differ by more than the tolerance: yellow's luma is 219 in BT.709 and 210 in
  // BT.601.
  EXPECT_FALSE(all_match(check_pattern(bars709, yuyv, {})));
  EXPECT_TRUE(all_match(check_pattern(bars709, yuyv, {.encoding = Encoding::bt709})));
  // NV21 bytes read as NV12: chroma swapped on every coloured bar.
  const auto swapped = make_frame(nv21, bars(640));
  // White and black have Cb and Cr both at 128, so swapping them changes nothing and these two
  // bars still pass.
  EXPECT_EQ(failing_bars(check_pattern(swapped, nv12, {})), (std::vector<int>{1, 2, 3, 4, 5, 6}));
  // Planar bytes read as semi-planar: the chroma rows are wrong.
  const Layout yu12{PixelFormat::yu12, 640, 480, 0};
  // Both formats have the same frame size and the same luma plane, so the chroma alone gives the
  // mistake away.
  EXPECT_FALSE(all_match(check_pattern(make_frame(yu12, bars(640)), nv12, {})));
  // Bars checked as squares.
  EXPECT_FALSE(all_match(check_pattern(make_frame(yuyv, bars(640)), yuyv, {.pattern = Pattern::squares})));
}

// The command-line tool, as the rig test runs it on a file of frames.
class CheckFramesTool : public testing::Test {
 protected:
  void SetUp() override {
    // A directory named after the test keeps tests that run at the same time out of each other's
    // files.
    dir_ = std::filesystem::path(VIVID_TEST_WORK_DIR) /
           testing::UnitTest::GetInstance()->current_test_info()->name();
    // Clears what an interrupted earlier run may have left behind.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Writes the frames back to back and returns the path. cut_bytes shortens the file at its end,
  // to make a truncated last frame.
  std::string write(const std::string& name, const std::vector<std::vector<std::uint8_t>>& frames,
                    std::size_t cut_bytes = 0) {
    const auto path = dir_ / name;
    std::ofstream out(path, std::ios::binary);
    for (const auto& f : frames) out.write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
    // Closing flushes the stream; otherwise the size read on the next line could be too small.
    out.close();
    if (cut_bytes) std::filesystem::resize_file(path, std::filesystem::file_size(path) - cut_bytes);
    return path.string();
  }

  // Runs the tool through the shell and returns its exit status, or -1 when the command did not
  // exit normally. Output is discarded, so tests judge by the status alone.
  static int run(const std::string& arguments) {
    // A cross build runs the tool through its emulator, as CTest runs tests.
    const std::string runner = VIVID_TARGET_RUNNER;
    const std::string command = (runner.empty() ? "" : runner + " ") + VIVID_CHECK_FRAMES + " " + arguments +
                                " >/dev/null 2>&1";
    // std::system returns a wait status, which has to be unpacked before it can be compared with
    // an exit status.
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  std::filesystem::path dir_;
};

TEST_F(CheckFramesTool, ExitStatusTellsMatchMismatchAndBadInput) {
  const Layout l{PixelFormat::yuyv, 640, 480, 0};
  const auto good = make_frame(l, bars(640));
  // One black row in the white bar, put in the middle frame of three: the tool must look past the
  // first frame to find it.
  const auto bad = make_frame(l, [](int x, int y) { return x < 80 && y == 100 ? Yuv{16, 128, 128} : bars(640)(x, y); });
  const std::string three = write("three.yuyv", {good, good, good});
  const std::string one_bad = write("one_bad.yuyv", {good, bad, good});
  // Two frames less one byte, so the file no longer holds whole frames.
  const std::string short_file = write("short.yuyv", {good, good}, 1);

  EXPECT_EQ(run("--size 640x480 --format yuyv --frames 3 " + three), 0);
  // A wrong number of frames counts as a mismatch, status 1; input that cannot be judged gives 2.
  EXPECT_EQ(run("--size 640x480 --format yuyv --frames 4 " + three), 1);
  EXPECT_EQ(run("--size 640x480 --format yuyv " + one_bad), 1);
  EXPECT_EQ(run("--size 640x480 --format yuyv " + short_file), 2);
  EXPECT_EQ(run("--size 640x480 --format yuyv " + (dir_ / "missing").string()), 2);
  EXPECT_EQ(run("--size 640x480 --format mjpg " + three), 2);
  // The same bytes read as NV12 are four frames of nonsense.
  EXPECT_NE(run("--size 640x480 --format nv12 " + three), 0);
  EXPECT_EQ(run("--size 640x480 --format yuyv --pattern stripes " + three), 2);
}

TEST_F(CheckFramesTool, SquaresAndFlipsFromTheCommandLine) {
  const Layout l{PixelFormat::yu12, 640, 480, 0};
  // The frame is flipped both ways, so the three calls below that leave out one or both options
  // must report a mismatch, not bad input.
  const std::string both = write("both.yu12", {make_frame(l, flipped(squares(640, 480), l, true, true))});

  EXPECT_EQ(run("--size 640x480 --format yu12 --pattern squares --hflip --vflip --frames 1 " + both), 0);
  EXPECT_EQ(run("--size 640x480 --format yu12 --pattern squares --hflip " + both), 1);
  EXPECT_EQ(run("--size 640x480 --format yu12 --pattern squares --vflip " + both), 1);
  EXPECT_EQ(run("--size 640x480 --format yu12 --pattern squares " + both), 1);
}

}  // namespace
