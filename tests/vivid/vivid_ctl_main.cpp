// vivid-ctl: the few V4L2 requests the matrix payload makes around a capture,
// built for the guest's architecture so that the armhf guest needs no
// v4l-utils of its own. Controls are named as v4l2-ctl names them (lower
// case, every run of other characters one '_': "test_pattern").
//
//   vivid-ctl -d DEV [--input N] [--set NAME[=VALUE]]... [--crop L,T,W,H]
//             [--print-crop] [--print-parm] [--print-input] [--print-ctrl NAME]...
//             [--print-fmt] [--list-formats]
//
// The steps run in the order given; a button control takes no value. Each
// --print-* writes one "key=value" line, --list-formats one per format.
// Exit status: 0 every step worked, 1 a request failed (the failing request
// is named), 2 bad usage.

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <pixfmt/pixfmt.h>

#include "command_line.h"

namespace {

constexpr int exit_failed = 1;
constexpr int exit_usage = 2;

class Device {
 public:
  explicit Device(const std::string& path) : fd_(open(path.c_str(), O_RDWR)) {}
  ~Device() {
    if (fd_ >= 0) close(fd_);
  }
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  bool is_open() const { return fd_ >= 0; }
  bool request(unsigned long code, void* arg) const {
    int r;
    do {
      r = ioctl(fd_, code, arg);
    } while (r == -1 && errno == EINTR);
    return r == 0;
  }

 private:
  int fd_;
};

bool report_failure(const char* what, const std::string& detail = {}) {
  const int err = errno;
  std::fprintf(stderr, "vivid-ctl: %s%s%s failed: %s\n", what, detail.empty() ? "" : " ",
               detail.c_str(), std::strerror(err));
  return false;
}

// v4l2-ctl's names: "Gain, Automatic" is gain_automatic.
std::string control_key(const char* name) {
  std::string key;
  for (const char* c = name; *c; ++c) {
    if (std::isalnum(static_cast<unsigned char>(*c)))
      key += static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
    else if (!key.empty() && key.back() != '_')
      key += '_';
  }
  while (!key.empty() && key.back() == '_') key.pop_back();
  return key;
}

std::optional<v4l2_query_ext_ctrl> find_control(const Device& dev, std::string_view key) {
  v4l2_query_ext_ctrl query{};
  query.id = V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND;
  while (dev.request(VIDIOC_QUERY_EXT_CTRL, &query)) {
    if (query.type != V4L2_CTRL_TYPE_CTRL_CLASS && control_key(query.name) == key) return query;
    query.id |= V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND;
  }
  return std::nullopt;
}

bool parse_int(std::string_view text, long long& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc{} && end == text.data() + text.size() && !text.empty();
}

bool set_control(const Device& dev, const std::string& assignment) {
  const auto equals = assignment.find('=');
  const std::string key = assignment.substr(0, equals);
  const auto query = find_control(dev, key);
  if (!query) {
    std::fprintf(stderr, "vivid-ctl: no control named %s\n", key.c_str());
    return false;
  }
  long long value = 1;  // a button is pressed by writing anything
  if (equals != std::string::npos && !parse_int(std::string_view(assignment).substr(equals + 1), value)) {
    std::fprintf(stderr, "vivid-ctl: %s: not a number\n", assignment.c_str());
    return false;
  }
  v4l2_control control{};
  control.id = query->id;
  control.value = static_cast<__s32>(value);
  return dev.request(VIDIOC_S_CTRL, &control) || report_failure("VIDIOC_S_CTRL", assignment);
}

bool print_control(const Device& dev, const std::string& key) {
  const auto query = find_control(dev, key);
  if (!query) {
    std::fprintf(stderr, "vivid-ctl: no control named %s\n", key.c_str());
    return false;
  }
  v4l2_control control{};
  control.id = query->id;
  if (!dev.request(VIDIOC_G_CTRL, &control)) return report_failure("VIDIOC_G_CTRL", key);
  std::printf("%s=%d\n", key.c_str(), control.value);
  return true;
}

bool set_crop(const Device& dev, const std::string& text) {
  long long v[4];
  std::string_view rest = text;
  for (int i = 0; i < 4; ++i) {
    const auto comma = rest.find(',');
    if ((i < 3) == (comma == std::string_view::npos) || !parse_int(rest.substr(0, comma), v[i])) {
      std::fprintf(stderr, "vivid-ctl: --crop wants LEFT,TOP,WIDTH,HEIGHT, got %s\n", text.c_str());
      return false;
    }
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  v4l2_crop crop{};
  crop.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  crop.c = {static_cast<__s32>(v[0]), static_cast<__s32>(v[1]), static_cast<__u32>(v[2]),
            static_cast<__u32>(v[3])};
  return dev.request(VIDIOC_S_CROP, &crop) || report_failure("VIDIOC_S_CROP", text);
}

bool print_crop(const Device& dev) {
  v4l2_crop crop{};
  crop.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (!dev.request(VIDIOC_G_CROP, &crop)) return report_failure("VIDIOC_G_CROP");
  std::printf("crop=%d,%d,%u,%u\n", crop.c.left, crop.c.top, crop.c.width, crop.c.height);
  return true;
}

bool print_parm(const Device& dev) {
  v4l2_streamparm parm{};
  parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (!dev.request(VIDIOC_G_PARM, &parm)) {
    // A multi-planar node answers only for its own buffer type.
    parm = {};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
    if (!dev.request(VIDIOC_G_PARM, &parm)) return report_failure("VIDIOC_G_PARM");
  }
  std::printf("timeperframe=%u/%u\n", parm.parm.capture.timeperframe.numerator,
              parm.parm.capture.timeperframe.denominator);
  return true;
}

// The capture buffer type the node answers G_FMT for: single- or multi-planar.
std::optional<v4l2_format> current_format(const Device& dev) {
  for (uint32_t type : {V4L2_BUF_TYPE_VIDEO_CAPTURE, V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE}) {
    v4l2_format f{};
    f.type = type;
    if (dev.request(VIDIOC_G_FMT, &f)) return f;
  }
  return std::nullopt;
}

// fmt=WxH FOURCC (width, height and pixel format sit at the same place in both views).
bool print_format(const Device& dev) {
  const auto f = current_format(dev);
  if (!f) return report_failure("VIDIOC_G_FMT");
  std::printf("fmt=%ux%u %s\n", f->fmt.pix.width, f->fmt.pix.height, pixfmt::fourcc_text(f->fmt.pix.pixelformat).c_str());
  return true;
}

// format=FOURCC for every entry of ENUM_FMT, in its order, for the node's buffer type.
bool list_formats(const Device& dev) {
  const auto f = current_format(dev);
  if (!f) return report_failure("VIDIOC_G_FMT");
  v4l2_fmtdesc d{};
  d.type = f->type;
  for (d.index = 0; dev.request(VIDIOC_ENUM_FMT, &d); ++d.index)
    std::printf("format=%s\n", pixfmt::fourcc_text(d.pixelformat).c_str());
  return errno == EINVAL || report_failure("VIDIOC_ENUM_FMT");
}

bool set_input(const Device& dev, const std::string& text) {
  long long index;
  if (!parse_int(text, index) || index < 0) {
    std::fprintf(stderr, "vivid-ctl: --input wants an index, got %s\n", text.c_str());
    return false;
  }
  int value = static_cast<int>(index);
  return dev.request(VIDIOC_S_INPUT, &value) || report_failure("VIDIOC_S_INPUT", text);
}

bool print_input(const Device& dev) {
  int index = -1;
  if (!dev.request(VIDIOC_G_INPUT, &index)) return report_failure("VIDIOC_G_INPUT");
  std::printf("input=%d\n", index);
  return true;
}

struct Step {
  std::string option;
  std::string value;
};

// The steps in the order the command line gave them: CLI11 collects each
// option's values, and its parse order names the option of every one.
std::vector<Step> ordered_steps(const CLI::App& app) {
  std::vector<Step> steps;
  std::map<const CLI::Option*, size_t> taken;
  for (const CLI::Option* option : app.parse_order()) {
    if (option->get_name() == "--device") continue;
    const size_t n = taken[option]++;
    const auto& values = option->results();
    steps.push_back({option->get_name(), option->get_expected_min() == 0 || n >= values.size() ? "" : values[n]});
  }
  return steps;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("vivid-ctl: the V4L2 requests the matrix payload makes around a capture, run in the order given",
               "vivid-ctl");
  std::string path;
  app.add_option("-d,--device", path, "the capture node")->required();
  app.add_option("--input", "select input N (VIDIOC_S_INPUT)")->type_name("N")->expected(1)->multi_option_policy(
      CLI::MultiOptionPolicy::TakeAll);
  app.add_option("--set", "set a control: NAME=VALUE, or NAME for a button")->type_name("NAME[=VALUE]")->expected(1)->multi_option_policy(
      CLI::MultiOptionPolicy::TakeAll);
  app.add_option("--crop", "set the crop rectangle: LEFT,TOP,WIDTH,HEIGHT")->type_name("L,T,W,H")->expected(1)->multi_option_policy(
      CLI::MultiOptionPolicy::TakeAll);
  app.add_option("--print-ctrl", "print a control as NAME=VALUE")->type_name("NAME")->expected(1)->multi_option_policy(
      CLI::MultiOptionPolicy::TakeAll);
  app.add_flag("--print-crop")->description("print crop=L,T,W,H");
  app.add_flag("--print-parm")->description("print timeperframe=N/D");
  app.add_flag("--print-input")->description("print input=N");
  app.add_flag("--print-fmt")->description("print fmt=WxH FOURCC");
  app.add_flag("--list-formats")->description("print format=FOURCC for each format the node lists");
  if (const auto done = vivid_helpers::parse_command_line(app, argc, argv, exit_usage)) return *done;
  const std::vector<Step> steps = ordered_steps(app);
  if (steps.empty()) {
    std::fprintf(stderr, "vivid-ctl: nothing to do\n%s", app.help().c_str());
    return exit_usage;
  }
  const Device dev(path);
  if (!dev.is_open()) {
    report_failure("open", path);
    return exit_failed;
  }
  for (const Step& s : steps) {
    bool ok = false;
    if (s.option == "--input") ok = set_input(dev, s.value);
    else if (s.option == "--set") ok = set_control(dev, s.value);
    else if (s.option == "--crop") ok = set_crop(dev, s.value);
    else if (s.option == "--print-crop") ok = print_crop(dev);
    else if (s.option == "--print-parm") ok = print_parm(dev);
    else if (s.option == "--print-input") ok = print_input(dev);
    else if (s.option == "--print-fmt") ok = print_format(dev);
    else if (s.option == "--list-formats") ok = list_formats(dev);
    else if (s.option == "--print-ctrl") ok = print_control(dev, s.value);
    if (!ok) return exit_failed;
  }
  return 0;
}
