// Checks raw captured frames of vivid's colour-bar test pattern: the eight
// vertical bars (white, yellow, cyan, green, magenta, red, blue, black), each
// an eighth of the width, compared at the bar centres against the limited
// range Y'CbCr values of full-intensity R'G'B' primaries.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vivid_check {

enum class PixelFormat { yuyv, nv12, nv21 };
enum class Encoding { bt601, bt709 };

std::optional<PixelFormat> parse_pixel_format(std::string_view name);

struct Layout {
  PixelFormat format = PixelFormat::yuyv;
  int width = 0;
  int height = 0;
  int stride = 0;  // bytes per line of the first plane; 0 means no padding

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

struct BarCheckOptions {
  Encoding encoding = Encoding::bt601;
  int tolerance = 6;      // largest accepted difference of any component
  bool mirrored = false;  // horizontally flipped: black bar first
  int strip_half_width = 4;  // columns checked on each side of the centre
};

struct BarResult {
  int bar = 0;         // position from the left
  int colour = 0;      // index into bar_names expected at that position
  int bad_pixels = 0;  // sampled pixels off by more than the tolerance
  int worst_error = 0;
  int worst_x = 0;
  int worst_y = 0;
  Yuv worst_seen;
  Yuv expected;
};

// One result per bar; the frame passes when no bar has bad pixels. Every
// row is sampled, so an overlay anywhere on a bar centre shows up.
std::array<BarResult, bar_count> check_colour_bars(std::span<const std::uint8_t> frame,
                                                   const Layout& layout,
                                                   const BarCheckOptions& options);

bool all_bars_match(const std::array<BarResult, bar_count>& results);

std::string describe(const BarResult& result);

}  // namespace vivid_check
