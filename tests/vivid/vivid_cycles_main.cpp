// vivid-cycles: one plugin instance in one process, started and stopped
// several times on a real capture node, each run with its own format and
// I/O method. It shows that stop gives everything back, so the next start
// negotiates and streams from scratch.
//
//   vivid-cycles --plugin SO --device DEV --out PREFIX [--frames N] [--fps RATE]
//                --cycle FORMAT:IO [--cycle FORMAT:IO]...
//
// FORMAT is YUYV or NV12, IO is mmap, userptr or read. Every frame of run i
// is appended, raw, to PREFIX-i.raw, and each run prints one line of
// key=value words:
//   cycle=0 format=YUYV io=mmap start=0 frames=8 first_pts=0 ordered=1 bytes=4915200 stop=0
// "ordered" is 1 when every pts was later than the one before. Exit status:
// 0 every run started, delivered its frames and stopped with 0; 1 otherwise;
// 2 bad usage.

#include <pixfmt/pixfmt.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command_line.h"
#include "krohost/host.h"
#include "krohost/loader.h"

namespace {

constexpr int exit_failed = 1;
constexpr int exit_usage = 2;
constexpr uint32_t width = 640;
constexpr uint32_t height = 480;
constexpr uint32_t page = 4096;

struct Cycle {
  std::string format;
  std::string io;
};

struct Arguments {
  std::string plugin;
  std::string device;
  std::string out_prefix;
  uint32_t frames = 8;
  uint32_t fps = 25;
  std::vector<Cycle> cycles;
};

// The plugin's "io" values.
std::optional<uint32_t> io_value(std::string_view io) {
  if (io == "read") return 0;
  if (io == "mmap") return 1;
  if (io == "userptr") return 2;
  return std::nullopt;
}

uint32_t frame_bytes(const std::string& format) {
  return static_cast<uint32_t>(pixfmt::frame_layout(*pixfmt::parse_fourcc(format), width, height)->total());
}

// The command line; false after --help or an error, with the exit status in *status.
bool parse_arguments(int argc, char** argv, Arguments& a, int* status) {
  CLI::App app("vivid-cycles: one plugin instance started and stopped once per --cycle on a capture node",
               "vivid-cycles");
  app.add_option("--plugin", a.plugin, "the plugin's shared object")->required();
  app.add_option("--device", a.device, "the capture node")->required();
  app.add_option("--out", a.out_prefix, "run i's frames go to PREFIX-i.raw")->required()->type_name("PREFIX");
  app.add_option("--frames", a.frames, "frames of each run")->capture_default_str()->check(CLI::PositiveNumber);
  app.add_option("--fps", a.fps, "frames per second asked for")->capture_default_str()->check(CLI::PositiveNumber);
  app.add_option("--cycle", "one run: FORMAT:IO, FORMAT YUYV or NV12, IO mmap, userptr or read")
      ->required()
      ->type_name("FORMAT:IO")
      ->expected(1)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll)
      ->each([&a](const std::string& value) {
        const auto colon = value.find(':');
        Cycle c{value.substr(0, colon), colon == std::string::npos ? "" : value.substr(colon + 1)};
        if ((c.format != "YUYV" && c.format != "NV12") || !io_value(c.io))
          throw CLI::ValidationError("wants YUYV|NV12:mmap|userptr|read, got " + value);
        a.cycles.push_back(c);
      });
  if (const auto done = vivid_helpers::parse_command_line(app, argc, argv, exit_usage)) {
    *status = *done;
    return false;
  }
  return true;
}

void configure(krohost::Instance& instance, const Arguments& a, const Cycle& c) {
  using namespace krohost;
  const StructurePtr format = make_structure("vivid-cycles");
  structure_set_string(format.get(), "device", a.device);
  structure_set_uint32(format.get(), "width", width);
  structure_set_uint32(format.get(), "height", height);
  // Seconds per frame, as the driver reads timeperframe.
  structure_set_uint32(format.get(), "fps_n", 1);
  structure_set_uint32(format.get(), "fps_d", a.fps);
  structure_set_uint32(format.get(), "buffers", 4);
  structure_set_uint32(format.get(), "io", *io_value(c.io));
  structure_set_uint32(format.get(), "pixelformat", *pixfmt::parse_fourcc(c.format));
  structure_set_uint32(format.get(), "buffersize", (frame_bytes(c.format) + page - 1) / page * page);
  instance.setformat(format.get());
}

struct RunResult {
  int start = 0;
  int stop = 0;
  uint32_t frames = 0;
  int64_t first_pts = -1;
  bool ordered = true;
  uint64_t bytes = 0;
};

RunResult run_cycle(krohost::Instance& instance, const Arguments& a, const Cycle& c, std::ofstream& out) {
  RunResult r;
  configure(instance, a, c);
  r.start = instance.start();
  if (r.start != 0) {
    r.stop = instance.stop();
    return r;
  }
  int64_t previous_pts = 0;
  while (r.frames < a.frames) {
    KroBuffer* buffer = instance.create();
    if (!buffer) break;
    if (r.frames == 0) r.first_pts = buffer->pts;
    else if (buffer->pts <= previous_pts) r.ordered = false;
    previous_pts = buffer->pts;
    for (int i = 0; i < kro_buffer_get_memcnt(buffer); ++i) {
      const KroMemory* memory = kro_buffer_get_memory(buffer, i);
      out.write(static_cast<const char*>(memory->addr), memory->size);
      r.bytes += memory->size;
    }
    // The last reference: the plugin's finalize callback queues the buffer again.
    kro_buffer_unref(buffer);
    ++r.frames;
  }
  r.stop = instance.stop();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  Arguments a;
  int status = 0;
  if (!parse_arguments(argc, argv, a, &status)) return status;
  std::string error;
  const auto plugin = krohost::Plugin::open(a.plugin, &error);
  if (!plugin) {
    std::fprintf(stderr, "vivid-cycles: cannot load %s: %s\n", a.plugin.c_str(), error.c_str());
    return exit_failed;
  }
  krohost::set_trace_echo(true);

  bool all_good = true;
  {
    krohost::Instance instance(*plugin);
    for (size_t i = 0; i < a.cycles.size(); ++i) {
      const Cycle& c = a.cycles[i];
      std::ofstream out(a.out_prefix + "-" + std::to_string(i) + ".raw", std::ios::binary);
      const RunResult r = run_cycle(instance, a, c, out);
      std::printf("cycle=%zu format=%s io=%s start=%d frames=%u first_pts=%lld ordered=%d bytes=%llu stop=%d\n", i,
                  c.format.c_str(), c.io.c_str(), r.start, r.frames, static_cast<long long>(r.first_pts),
                  r.ordered ? 1 : 0, static_cast<unsigned long long>(r.bytes), r.stop);
      std::fflush(stdout);
      all_good = all_good && r.start == 0 && r.frames == a.frames && r.stop == 0 && out.good();
    }
    instance.finalize();
  }
  for (const auto& post : krohost::error_posts()) {
    std::printf("error_post=%d %s\n", post.code, post.text.c_str());
    all_good = false;
  }
  return all_good ? 0 : exit_failed;
}
