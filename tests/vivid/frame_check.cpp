/*
 * Computes the colour a vivid bar or square should have and compares it with samples of a raw
 * frame. check_pattern works out the plane layout once, walks the grid, takes a bar index from
 * expected_colour_index and its Y'CbCr from expected_bar_colour, then reads samples with pixel_at.
 * Byte positions follow from Layout::planes, which asks the shared pixfmt table. The functions
 * keep no state and pixel_at has no bounds check, so a caller must pass a span of at least
 * frame_bytes() bytes.
 */
#include "frame_check.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace vivid_check {

// The order is the colour index used throughout and must stay in step with bar_rgb below.
const std::array<std::string_view, bar_count> bar_names = {
    "white", "yellow", "cyan", "green", "magenta", "red", "blue", "black"};

namespace {

// Components run from 0 to 1.
struct Rgb {
  double r, g, b;
};

// The bars in order, as full-intensity R'G'B'.
constexpr std::array<Rgb, bar_count> bar_rgb = {{
    {1, 1, 1}, {1, 1, 0}, {0, 1, 1}, {0, 1, 0}, {1, 0, 1}, {1, 0, 0}, {0, 0, 1}, {0, 0, 0},
}};

int round_to_int(double v) { return static_cast<int>(std::lround(v)); }

}  // namespace

std::optional<PixelFormat> parse_pixel_format(std::string_view name) {
  // A FourCC of the table in either case, its split forms (NM12) included.
  std::string upper(name);
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const pixfmt::Format* f = pixfmt::find(upper);
  if (!f) return std::nullopt;
  // The comparison uses the one-plane FourCC, so NM12 and NV12 both end at nv12. A format of the
  // table that is none of these four gives an empty result.
  for (PixelFormat p : {PixelFormat::yuyv, PixelFormat::nv12, PixelFormat::nv21, PixelFormat::yu12})
    if (fourcc_of(p) == f->contiguous) return p;
  return std::nullopt;
}

std::uint32_t fourcc_of(PixelFormat format) {
  switch (format) {
    case PixelFormat::yuyv:
      return pixfmt::fourcc('Y', 'U', 'Y', 'V');
    case PixelFormat::nv12:
      return pixfmt::fourcc('N', 'V', '1', '2');
    case PixelFormat::nv21:
      return pixfmt::fourcc('N', 'V', '2', '1');
    // Leaves the switch for the return below it, so the function returns a value on every path
    // without a default label that would hide a new enumerator from compiler warnings.
    case PixelFormat::yu12:
      break;
  }
  return pixfmt::fourcc('Y', 'U', '1', '2');
}

std::optional<Pattern> parse_pattern(std::string_view name) {
  if (name == "bars") return Pattern::bars;
  if (name == "squares") return Pattern::squares;
  return std::nullopt;
}

pixfmt::FrameLayout Layout::planes() const {
  // A negative stride counts as 0, no padding. Just the first plane's stride is handed over; the
  // table derives the others.
  const std::uint32_t line = static_cast<std::uint32_t>(std::max(stride, 0));
  return pixfmt::frame_layout(fourcc_of(format), static_cast<std::uint32_t>(width),
                              static_cast<std::uint32_t>(height), std::span(&line, 1))
      .value_or(pixfmt::FrameLayout{});
}

// The effective stride, also when `stride` is 0: YUYV at width 640 gives 1280.
int Layout::line_bytes() const { return static_cast<int>(planes().colour[0].bytesperline); }

std::size_t Layout::frame_bytes() const { return static_cast<std::size_t>(planes().total()); }

Yuv expected_bar_colour(int bar, Encoding encoding) {
  // at() throws std::out_of_range for a bar outside 0..7; a negative one becomes a huge index.
  const Rgb c = bar_rgb.at(static_cast<std::size_t>(bar));
  const double kr = encoding == Encoding::bt601 ? 0.299 : 0.2126;
  const double kb = encoding == Encoding::bt601 ? 0.114 : 0.0722;
  const double y = kr * c.r + (1 - kr - kb) * c.g + kb * c.b;
  // The divisors scale both differences to -0.5..0.5. Yellow in BT.601: y = 0.886, pb = -0.5, pr =
  // 0.081, which gives 210/16/146.
  const double pb = (c.b - y) / (2 * (1 - kb));
  const double pr = (c.r - y) / (2 * (1 - kr));
  return {round_to_int(16 + 219 * y), round_to_int(128 + 224 * pb), round_to_int(128 + 224 * pr)};
}

namespace {

// The pixel at (x, y) of a one-plane frame laid out as `planes` says.
Yuv pixel_at(std::span<const std::uint8_t> frame, const Layout& layout, const pixfmt::FrameLayout& planes, int x,
             int y) {
  const auto ux = static_cast<std::size_t>(x);
  const auto uy = static_cast<std::size_t>(y);
  const pixfmt::ColourPlane& luma = planes.colour[0];
  if (layout.format == PixelFormat::yuyv) {
    // Two pixels share four bytes. For x = 5 the group starts at byte 8 of the line: Y at 10, Cb
    // at 9, Cr at 11.
    const std::size_t pair = uy * luma.bytesperline + (ux / 2) * 4;  // Y0 Cb Y1 Cr
    return {frame[pair + (ux % 2) * 2], frame[pair + 1], frame[pair + 3]};
  }
  const int y_value = frame[uy * luma.bytesperline + ux];
  const pixfmt::ColourPlane& c1 = planes.colour[1];
  if (layout.format == PixelFormat::yu12) {
    const pixfmt::ColourPlane& c2 = planes.colour[2];
    // One chroma sample covers 2 x 2 pixels, and the same position serves the Cb and the Cr plane.
    const std::size_t at = (uy / 2) * c1.bytesperline + ux / 2;
    return {y_value, frame[c1.offset + at], frame[c2.offset + at]};
  }
  // Interleaved chroma: x = 4 and x = 5 both use the pair at bytes 4 and 5 of the chroma line.
  const std::size_t chroma = c1.offset + (uy / 2) * c1.bytesperline + (ux / 2) * 2;
  const int first = frame[chroma];
  const int second = frame[chroma + 1];
  return layout.format == PixelFormat::nv12 ? Yuv{y_value, first, second} : Yuv{y_value, second, first};
}

}  // namespace

Yuv read_pixel(std::span<const std::uint8_t> frame, const Layout& layout, int x, int y) {
  // Works out the layout again on each call; loops over many pixels should do it once, as
  // check_pattern does.
  return pixel_at(frame, layout, layout.planes(), x, y);
}

int expected_colour_index(const CheckOptions& options, int column, int row) {
  // Maps the shown column back to the unflipped pattern: with hflip, column 0 shows bar 7.
  const int source_column = options.hflip ? bar_count - 1 - column : column;
  // Bars ignore row and vflip, since a vertical flip does not change them.
  if (options.pattern == Pattern::bars) return source_column;
  const int source_row = options.vflip ? bar_count - 1 - row : row;
  return (source_column + source_row) % bar_count;
}

std::vector<RegionResult> check_pattern(std::span<const std::uint8_t> frame, const Layout& layout,
                                        const CheckOptions& options) {
  const bool bars = options.pattern == Pattern::bars;
  const int rows = bars ? 1 : bar_count;
  const int cell_width = layout.width / bar_count;
  const int cell_height = layout.height / rows;
  // Keeps the samples within the middle half of a cell. At width 640 a cell is 80 wide, the limit
  // is 20 and the default 4 gives 9 columns.
  const int half_x = std::clamp(options.strip_half_width, 0, cell_width / 4);
  const int half_y = std::clamp(options.strip_half_width, 0, cell_height / 4);

  const pixfmt::FrameLayout planes = layout.planes();
  std::vector<RegionResult> results;
  for (int row = 0; row < rows; ++row) {
    for (int column = 0; column < bar_count; ++column) {
      RegionResult& r = results.emplace_back();
      r.column = column;
      r.row = row;
      r.colour = expected_colour_index(options, column, row);
      r.expected = expected_bar_colour(r.colour, options.encoding);
      const int centre_x = column * cell_width + cell_width / 2;
      const int centre_y = row * cell_height + cell_height / 2;
      // first_row cuts the squares' blocks too. A region left without rows keeps worst_error -1
      // and no bad pixels.
      const int top = std::max(bars ? 0 : centre_y - half_y, options.first_row);
      const int bottom = bars ? layout.height - 1 : centre_y + half_y;
      r.worst_error = -1;  // the first sample always becomes the worst so far
      for (int y = top; y <= bottom; ++y) {
        for (int x = centre_x - half_x; x <= centre_x + half_x; ++x) {
          const Yuv seen = pixel_at(frame, layout, planes, x, y);
          const int error = std::max({std::abs(seen.y - r.expected.y), std::abs(seen.cb - r.expected.cb),
                                      std::abs(seen.cr - r.expected.cr)});
          // An error equal to the tolerance still passes.
          if (error > options.tolerance) ++r.bad_pixels;
          // The strict comparison keeps the first of several equally bad pixels, in row order.
          if (error > r.worst_error) {
            r.worst_error = error;
            r.worst_x = x;
            r.worst_y = y;
            r.worst_seen = seen;
          }
        }
      }
    }
  }
  return results;
}

bool all_match(const std::vector<RegionResult>& results) {
  return std::all_of(results.begin(), results.end(), [](const RegionResult& r) { return r.bad_pixels == 0; });
}

std::string describe(const RegionResult& r, Pattern pattern) {
  char where[32];
  if (pattern == Pattern::bars)
    std::snprintf(where, sizeof where, "bar %d", r.column);
  else
    std::snprintf(where, sizeof where, "square %d,%d", r.column, r.row);
  // A string_view need not end in a null, so its length goes to the format below as the precision.
  const std::string_view name = bar_names[static_cast<std::size_t>(r.colour)];
  char text[256];
  std::snprintf(text, sizeof text,
                "%s (%.*s): %d bad pixels, worst at (%d,%d) Y'CbCr %d/%d/%d, expected "
                "%d/%d/%d (off by %d)",
                where, static_cast<int>(name.size()), name.data(), r.bad_pixels, r.worst_x, r.worst_y,
                r.worst_seen.y, r.worst_seen.cb, r.worst_seen.cr, r.expected.y, r.expected.cb, r.expected.cr,
                r.worst_error);
  return text;
}

}  // namespace vivid_check
