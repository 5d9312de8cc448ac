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

#include "command_line.h"
#include "frame_check.h"

namespace {

using namespace vivid_check;

// A wrong number of frames also ends with this status: the file was readable, but it is not what
// the caller asked for.
constexpr int exit_mismatch = 1;
constexpr int exit_bad_input = 2;

// Succeeds only if the whole text is one decimal integer. from_chars skips no leading space and
// takes no plus sign, and the end test refuses trailing characters, so "48a" fails although 48 was
// read. Empty text fails too. A minus sign is accepted, so callers check the range.
bool parse_int(std::string_view text, int& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc{} && end == text.data() + text.size();
}

// Splits at the first 'x': "640x480" gives 640 and 480, while "640x480x2" fails because "480x2" is
// not a whole integer. On failure width may already be set.
bool parse_size(std::string_view text, int& width, int& height) {
  const auto x = text.find('x');
  return x != std::string_view::npos && parse_int(text.substr(0, x), width) &&
         parse_int(text.substr(x + 1), height);
}

struct Arguments {
  Layout layout;
  CheckOptions options;
  // A negative value turns the count check off.
  int expected_frames = -1;
  std::string path;
};

// The command line; false after --help or an error, with the exit status in *status.
bool parse_arguments(int argc, char** argv, Arguments& args, int* status) {
  CLI::App app("vivid-check-frames: checks a file of raw frames for vivid's colour bars or squares",
               "vivid-check-frames");
  std::string size, format = "yuyv", pattern = "bars", encoding = "601";
  app.add_option("--size", size, "frame size")->required()->type_name("WxH");
  // CLI11 takes a non-empty string from the check as the error message and an empty one as
  // acceptance.
  app.add_option("--format", format, "yuyv, nv12, nv21 or yu12 (or a FourCC of one)")
      ->capture_default_str()
      ->check([](const std::string& f) { return parse_pixel_format(f) ? "" : "not a format the checker knows: " + f; });
  app.add_option("--stride", args.layout.stride, "bytes per line of the first plane (0: none added)")
      ->check(CLI::NonNegativeNumber);
  app.add_option("--pattern", pattern, "bars or squares")->capture_default_str()->check(CLI::IsMember({"bars", "squares"}));
  app.add_flag("--hflip", args.options.hflip, "columns mirrored");
  app.add_flag("--vflip", args.options.vflip, "rows mirrored");
  app.add_option("--frames", args.expected_frames, "frames the file must hold");
  app.add_option("--encoding", encoding, "601 or 709")->capture_default_str()->check(CLI::IsMember({"601", "709"}));
  app.add_option("--tolerance", args.options.tolerance, "largest accepted difference")->capture_default_str();
  app.add_option("--first-row", args.options.first_row, "rows above this one are not looked at")
      ->capture_default_str();
  app.add_option("FILE", args.path, "the frames, one after another")->required();
  if (const auto done = vivid_helpers::parse_command_line(app, argc, argv, exit_bad_input)) {
    *status = *done;
    return false;
  }
  Layout& l = args.layout;
  // The dereferences of the parsed format and pattern rely on the option checks above having
  // refused unknown names. The defaults must be names the parsers know as well.
  l.format = *parse_pixel_format(format);
  args.options.pattern = *parse_pattern(pattern);
  args.options.encoding = encoding == "601" ? Encoding::bt601 : Encoding::bt709;
  const bool size_ok = parse_size(size, l.width, l.height);
  // Packed yuyv takes two bytes per pixel, the other formats one luma byte per pixel in the first
  // plane: a width of 640 needs 1280 or 640 bytes.
  const int min_stride = l.format == PixelFormat::yuyv ? l.width * 2 : l.width;
  // The width must be even because two neighbouring pixels share their chroma samples. A stride of
  // 0 passes, as it means lines without padding.
  if (size_ok && l.width >= 2 * bar_count && l.height > 0 && l.width % 2 == 0 &&
      (l.stride == 0 || l.stride >= min_stride))
    return true;
  std::fprintf(stderr, "vivid-check-frames: --size %s%s: at least %dx1, an even width, lines of %d bytes or more\n",
               size.c_str(), l.stride ? (" --stride " + std::to_string(l.stride)).c_str() : "", 2 * bar_count,
               min_stride);
  *status = exit_bad_input;
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  Arguments args;
  int status = 0;
  if (!parse_arguments(argc, argv, args, &status)) return status;

  std::ifstream in(args.path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "vivid-check-frames: cannot open %s\n", args.path.c_str());
    return exit_bad_input;
  }
  // Stream buffer iterators copy the bytes without skipping whitespace. The frame spans below
  // point into this vector.
  const std::vector<std::uint8_t> data{std::istreambuf_iterator<char>(in),
                                       std::istreambuf_iterator<char>()};
  const std::size_t frame_bytes = args.layout.frame_bytes();
  // Emptiness needs its own test: 0 is a multiple of any frame size, and a run over no frames
  // would end as a success.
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
    // The index is widened before the multiplication so that the offset into a large file is not
    // computed in int.
    const std::span<const std::uint8_t> frame(data.data() + static_cast<std::size_t>(f) * frame_bytes,
                                              frame_bytes);
    const auto results = check_pattern(frame, args.layout, args.options);
    for (const RegionResult& r : results) {
      // Taken from every region, with or without bad pixels, so the summary also shows how close a
      // passing file came to the tolerance.
      worst = std::max(worst, r.worst_error);
      if (r.bad_pixels > 0) std::printf("frame %d: %s\n", f, describe(r, args.options.pattern).c_str());
    }
    // A frame counts once, however many of its regions are wrong.
    if (!all_match(results)) ++bad_frames;
  }
  std::printf("%d frames of %dx%d checked, %d with wrong %s, largest difference %d (tolerance %d)\n",
              frames, args.layout.width, args.layout.height, bad_frames,
              args.options.pattern == Pattern::bars ? "bars" : "squares", worst,
              args.options.tolerance);
  return bad_frames == 0 ? 0 : exit_mismatch;
}
