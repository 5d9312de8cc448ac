// Checks raw captured frames of two of vivid's test patterns whose colours
// sit at fixed places: the 100% colour bars (eight vertical bars, white,
// yellow, cyan, green, magenta, red, blue, black, each an eighth of the
// width) and the 100% colour squares (an 8 x 8 grid whose square in column c
// and row r has the colour of bar (c + r) mod 8). Samples around the centre
// of every bar or square are compared with the limited-range Y'CbCr of
// full-intensity R'G'B' primaries. Horizontal and vertical flips of the
// driver are expected as mirrored columns and rows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <pixfmt/pixfmt.h>

namespace vivid_check {

// yu12: planar 4:2:0, Y then Cb then Cr, chroma lines half the luma stride.
enum class PixelFormat { yuyv, nv12, nv21, yu12 };
enum class Encoding { bt601, bt709 };
enum class Pattern { bars, squares };

std::optional<PixelFormat> parse_pixel_format(std::string_view name);
std::optional<Pattern> parse_pattern(std::string_view name);

// The FourCC of the shared format table that holds the format's picture in one plane.
std::uint32_t fourcc_of(PixelFormat format);

struct Layout {
  PixelFormat format = PixelFormat::yuyv;
  int width = 0;
  int height = 0;
  int stride = 0;  // bytes per line of the first plane; 0 means no padding

  // Where the planes lie, by the shared format table: chroma lines as long
  // as the luma lines (NV12, NV21) or half as long (YU12), half as many
  // rounded up.
  pixfmt::FrameLayout planes() const;
  int line_bytes() const;
  std::size_t frame_bytes() const;
};

struct Yuv {
  int y = 0;
  int cb = 0;
  int cr = 0;
};

inline constexpr int bar_count = 8;
extern const std::array<std::string_view, bar_count> bar_names;

// Limited-range Y'CbCr of the 100% bar `bar` (0 = white ... 7 = black).
Yuv expected_bar_colour(int bar, Encoding encoding);

Yuv read_pixel(std::span<const std::uint8_t> frame, const Layout& layout, int x, int y);

struct CheckOptions {
  Pattern pattern = Pattern::bars;
  Encoding encoding = Encoding::bt601;
  int tolerance = 6;         // largest accepted difference of any component
  bool hflip = false;        // columns mirrored: the last bar first
  bool vflip = false;        // rows mirrored: the last row of squares on top
  int strip_half_width = 4;  // samples on each side of a centre
  // Rows above this one are not looked at: the first line of a 625-line TV
  // frame is a half line, blank on its left half.
  int first_row = 0;
};

// The bar colour expected in column `column` and row `row` of the pattern's
// grid (bars have one row) as the frame shows it after the flips.
int expected_colour_index(const CheckOptions& options, int column, int row);

// One region: a bar, or a square of the grid.
struct RegionResult {
  int column = 0;      // position from the left
  int row = 0;         // position from the top (0 for bars)
  int colour = 0;      // index into bar_names expected there
  int bad_pixels = 0;  // sampled pixels off by more than the tolerance
  int worst_error = 0;
  int worst_x = 0;
  int worst_y = 0;
  Yuv worst_seen;
  Yuv expected;
};

// One result per region, left to right and top to bottom; the frame passes
// when no region has bad pixels. Bars are sampled on every row, so an
// overlay anywhere on a bar centre shows up; squares on a block around each
// centre.
std::vector<RegionResult> check_pattern(std::span<const std::uint8_t> frame, const Layout& layout,
                                        const CheckOptions& options);

bool all_match(const std::vector<RegionResult>& results);

std::string describe(const RegionResult& result, Pattern pattern);

}  // namespace vivid_check
