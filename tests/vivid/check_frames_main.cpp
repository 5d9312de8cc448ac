// vivid-check-frames: checks a file of raw frames (as v4l2-ctl --stream-to
// and krocap --out write them, one after another) for vivid's 100% colour
// bars or colour squares, straight or flipped.
// Exit status: 0 every frame matches, 1 a frame does not, 2 bad input.

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "frame_check.h"

namespace {

using namespace vivid_check;

constexpr int exit_mismatch = 1;
constexpr int exit_bad_input = 2;

void usage() {
  std::fprintf(stderr,
               "usage: vivid-check-frames --size WxH [--format yuyv|nv12|nv21|yu12] [--stride BYTES]\n"
               "         [--pattern bars|squares] [--hflip] [--vflip] [--frames N]\n"
               "         [--encoding 601|709] [--tolerance N] [--first-row N] FILE\n");
}

bool parse_int(std::string_view text, int& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc{} && end == text.data() + text.size();
}

bool parse_size(std::string_view text, int& width, int& height) {
  const auto x = text.find('x');
  return x != std::string_view::npos && parse_int(text.substr(0, x), width) &&
         parse_int(text.substr(x + 1), height);
}

struct Arguments {
  Layout layout;
  CheckOptions options;
  int expected_frames = -1;
  std::string path;
};

bool parse_arguments(int argc, char** argv, Arguments& args) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--hflip") {
      args.options.hflip = true;
    } else if (arg == "--vflip") {
      args.options.vflip = true;
    } else if (arg == "--pattern" && has_value) {
      const auto pattern = parse_pattern(argv[++i]);
      if (!pattern) return false;
      args.options.pattern = *pattern;
    } else if (arg == "--size" && has_value) {
      if (!parse_size(argv[++i], args.layout.width, args.layout.height)) return false;
    } else if (arg == "--format" && has_value) {
      const auto format = parse_pixel_format(argv[++i]);
      if (!format) return false;
      args.layout.format = *format;
    } else if (arg == "--stride" && has_value) {
      if (!parse_int(argv[++i], args.layout.stride)) return false;
    } else if (arg == "--frames" && has_value) {
      if (!parse_int(argv[++i], args.expected_frames)) return false;
    } else if (arg == "--first-row" && has_value) {
      if (!parse_int(argv[++i], args.options.first_row)) return false;
    } else if (arg == "--tolerance" && has_value) {
      if (!parse_int(argv[++i], args.options.tolerance)) return false;
    } else if (arg == "--encoding" && has_value) {
      const std::string_view e = argv[++i];
      if (e != "601" && e != "709") return false;
      args.options.encoding = e == "601" ? Encoding::bt601 : Encoding::bt709;
    } else if (!arg.starts_with("--") && args.path.empty()) {
      args.path = arg;
    } else {
      return false;
    }
  }
  const Layout& l = args.layout;
  const int min_stride = l.format == PixelFormat::yuyv ? l.width * 2 : l.width;
  return !args.path.empty() && l.width >= 2 * bar_count && l.height > 0 && l.width % 2 == 0 &&
         (l.stride == 0 || l.stride >= min_stride);
}

}  // namespace

int main(int argc, char** argv) {
  Arguments args;
  if (!parse_arguments(argc, argv, args)) {
    usage();
    return exit_bad_input;
  }

  std::ifstream in(args.path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "vivid-check-frames: cannot open %s\n", args.path.c_str());
    return exit_bad_input;
  }
  const std::vector<std::uint8_t> data{std::istreambuf_iterator<char>(in),
                                       std::istreambuf_iterator<char>()};
  const std::size_t frame_bytes = args.layout.frame_bytes();
  if (data.empty() || data.size() % frame_bytes != 0) {
    std::fprintf(stderr, "vivid-check-frames: %s holds %zu bytes, not a whole number of %zu-byte frames\n",
                 args.path.c_str(), data.size(), frame_bytes);
    return exit_bad_input;
  }
  const auto frames = static_cast<int>(data.size() / frame_bytes);
  if (args.expected_frames >= 0 && frames != args.expected_frames) {
    std::fprintf(stderr, "vivid-check-frames: %s holds %d frames, expected %d\n", args.path.c_str(),
                 frames, args.expected_frames);
    return exit_mismatch;
  }

  int bad_frames = 0;
  int worst = 0;
  for (int f = 0; f < frames; ++f) {
    const std::span<const std::uint8_t> frame(data.data() + static_cast<std::size_t>(f) * frame_bytes,
                                              frame_bytes);
    const auto results = check_pattern(frame, args.layout, args.options);
    for (const RegionResult& r : results) {
      worst = std::max(worst, r.worst_error);
      if (r.bad_pixels > 0) std::printf("frame %d: %s\n", f, describe(r, args.options.pattern).c_str());
    }
    if (!all_match(results)) ++bad_frames;
  }
  std::printf("%d frames of %dx%d checked, %d with wrong %s, largest difference %d (tolerance %d)\n",
              frames, args.layout.width, args.layout.height, bad_frames,
              args.options.pattern == Pattern::bars ? "bars" : "squares", worst,
              args.options.tolerance);
  return bad_frames == 0 ? 0 : exit_mismatch;
}
