#include "frame_check.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace vivid_check {

const std::array<std::string_view, bar_count> bar_names = {
    "white", "yellow", "cyan", "green", "magenta", "red", "blue", "black"};

namespace {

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
  if (name == "yuyv" || name == "YUYV") return PixelFormat::yuyv;
  if (name == "nv12" || name == "NV12" || name == "NM12") return PixelFormat::nv12;
  if (name == "nv21" || name == "NV21" || name == "NM21") return PixelFormat::nv21;
  return std::nullopt;
}

int Layout::line_bytes() const {
  if (stride > 0) return stride;
  return format == PixelFormat::yuyv ? width * 2 : width;
}

std::size_t Layout::frame_bytes() const {
  const auto lines = static_cast<std::size_t>(height);
  const auto bytes = static_cast<std::size_t>(line_bytes());
  if (format == PixelFormat::yuyv) return bytes * lines;
  // Semi-planar 4:2:0: the interleaved chroma plane has half the lines.
  return bytes * lines + bytes * ((lines + 1) / 2);
}

Yuv expected_bar_colour(int bar, Encoding encoding) {
  const Rgb c = bar_rgb.at(static_cast<std::size_t>(bar));
  const double kr = encoding == Encoding::bt601 ? 0.299 : 0.2126;
  const double kb = encoding == Encoding::bt601 ? 0.114 : 0.0722;
  const double y = kr * c.r + (1 - kr - kb) * c.g + kb * c.b;
  const double pb = (c.b - y) / (2 * (1 - kb));
  const double pr = (c.r - y) / (2 * (1 - kr));
  return {round_to_int(16 + 219 * y), round_to_int(128 + 224 * pb), round_to_int(128 + 224 * pr)};
}

Yuv read_pixel(std::span<const std::uint8_t> frame, const Layout& layout, int x, int y) {
  const auto stride = static_cast<std::size_t>(layout.line_bytes());
  const auto ux = static_cast<std::size_t>(x);
  const auto uy = static_cast<std::size_t>(y);
  if (layout.format == PixelFormat::yuyv) {
    const std::size_t pair = uy * stride + (ux / 2) * 4;  // Y0 Cb Y1 Cr
    return {frame[pair + (ux % 2) * 2], frame[pair + 1], frame[pair + 3]};
  }
  const std::size_t chroma = stride * static_cast<std::size_t>(layout.height) +
                             (uy / 2) * stride + (ux / 2) * 2;
  const int first = frame[chroma];
  const int second = frame[chroma + 1];
  const int luma = frame[uy * stride + ux];
  return layout.format == PixelFormat::nv12 ? Yuv{luma, first, second}
                                            : Yuv{luma, second, first};
}

std::array<BarResult, bar_count> check_colour_bars(std::span<const std::uint8_t> frame,
                                                   const Layout& layout,
                                                   const BarCheckOptions& options) {
  std::array<BarResult, bar_count> results{};
  const int bar_width = layout.width / bar_count;
  const int half = std::clamp(options.strip_half_width, 0, bar_width / 4);
  for (int bar = 0; bar < bar_count; ++bar) {
    BarResult& r = results[static_cast<std::size_t>(bar)];
    r.bar = bar;
    r.colour = options.mirrored ? bar_count - 1 - bar : bar;
    r.expected = expected_bar_colour(r.colour, options.encoding);
    const int centre = bar * bar_width + bar_width / 2;
    r.worst_error = -1;  // the first sample always becomes the worst so far
    for (int y = 0; y < layout.height; ++y) {
      for (int x = centre - half; x <= centre + half; ++x) {
        const Yuv seen = read_pixel(frame, layout, x, y);
        const int error = std::max({std::abs(seen.y - r.expected.y),
                                    std::abs(seen.cb - r.expected.cb),
                                    std::abs(seen.cr - r.expected.cr)});
        if (error > options.tolerance) ++r.bad_pixels;
        if (error > r.worst_error) {
          r.worst_error = error;
          r.worst_x = x;
          r.worst_y = y;
          r.worst_seen = seen;
        }
      }
    }
  }
  return results;
}

bool all_bars_match(const std::array<BarResult, bar_count>& results) {
  return std::all_of(results.begin(), results.end(),
                     [](const BarResult& r) { return r.bad_pixels == 0; });
}

std::string describe(const BarResult& r) {
  char text[256];
  std::snprintf(text, sizeof text,
                "bar %d (%.*s): %d bad pixels, worst at (%d,%d) Y'CbCr %d/%d/%d, expected "
                "%d/%d/%d (off by %d)",
                r.bar, static_cast<int>(bar_names[static_cast<std::size_t>(r.colour)].size()),
                bar_names[static_cast<std::size_t>(r.colour)].data(), r.bad_pixels, r.worst_x,
                r.worst_y, r.worst_seen.y, r.worst_seen.cb, r.worst_seen.cr, r.expected.y,
                r.expected.cb, r.expected.cr, r.worst_error);
  return text;
}

}  // namespace vivid_check
