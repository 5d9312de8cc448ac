// Judges the plugin's capture matrix that payloads/plugin-matrix.sh ran in
// the vivid guest (test vivid.matrix.ARCH.guest, a CTest fixture of these
// tests). Each case left its files in WORK/results/cases/NAME: the program's
// exit status, krocap's JSON summary, its messages, the raw frames and the
// requests vivid logged. The checks look at what reached the driver, what
// the frames show and what the plugin reported.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "frame_check.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace vivid_check;

// The three paths build on one another. Within one source file such objects are initialised in the
// order of their definitions, so this order must stay.
const fs::path work_dir = VIVID_MATRIX_WORK;
const fs::path results_dir = work_dir / "results";
const fs::path cases_dir = results_dir / "cases";

// The frame size of the cases unless a test sets another, as the one with an adjusted size does.
constexpr int width = 640;
constexpr int height = 480;
constexpr int exit_killed = 137;  // the payload's limit for one program

std::string read_text(const fs::path& path) {
  // A missing file reads as an empty string, without an error. Failure messages rely on this when
  // they quote files that a case may not have left.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Empty for a missing or empty file; the line comes without its newline.
std::string first_line(const fs::path& path) {
  std::istringstream in(read_text(path));
  std::string line;
  std::getline(in, line);
  return line;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A newline at the end of the text adds no empty last line, but empty lines in between are kept.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// What the payload asked for ("frames", "rate", "arch").
std::map<std::string, std::string> read_settings() {
  std::map<std::string, std::string> settings;
  for (const std::string& line : lines_of(read_text(results_dir / "settings"))) {
    // Splits at the first '=', so a value may hold more of them. Lines without one are ignored,
    // and a repeated key keeps its last value.
    const auto equals = line.find('=');
    if (equals != std::string::npos) settings[line.substr(0, equals)] = line.substr(equals + 1);
  }
  return settings;
}

// One program run of a case: its files are NAME/PREFIXfile.
class CaseRun {
 public:
  // The prefix tells apart several programs run in the same case directory, such as "again-" for a
  // second capture or "video0-" for one node.
  explicit CaseRun(const std::string& case_name, const std::string& prefix = {})
      : dir_(cases_dir / case_name), prefix_(prefix) {}

  fs::path file(const std::string& name) const { return dir_ / (prefix_ + name); }
  // For files that belong to the case as a whole, such as "crop-after", which carry no program
  // prefix.
  fs::path case_file(const std::string& name) const { return dir_ / name; }
  // Check this before calling rc(): without the file, std::stoi would get an empty string and
  // throw.
  bool ran() const { return fs::exists(file("rc")); }
  int rc() const { return std::stoi(first_line(file("rc"))); }
  double seconds() const { return std::stod(first_line(file("seconds"))); }
  std::string err() const { return read_text(file("err")); }
  std::string out() const { return read_text(file("out")); }
  // Parsing with exceptions switched off gives a discarded value for bad JSON. Its is_object() is
  // false, which callers test before they read members.
  json summary() const { return json::parse(out(), nullptr, false); }

  // The requests vivid logged, "VIDIOC_S_INPUT: value=2", without the
  // kernel's time and the node name.
  std::vector<std::string> requests() const {
    std::vector<std::string> found;
    for (const std::string& line : lines_of(read_text(file("ioctl.log")))) {
      // The search includes the colon and space before the request name, and the 2 below skips
      // them, so the text kept starts with "VIDIOC_".
      const auto at = line.find(": VIDIOC_");
      if (at != std::string::npos) found.push_back(line.substr(at + 2));
    }
    return found;
  }
  // Matches the text anywhere in the request, not just at its start. "type=vid-cap" therefore also
  // matches "type=vid-cap-mplane"; a test that must tell them apart adds the comma that follows.
  std::vector<std::string> requests_with(const std::string& text) const {
    std::vector<std::string> found;
    for (const std::string& r : requests())
      if (r.find(text) != std::string::npos) found.push_back(r);
    return found;
  }
  // Position of the first request containing `text`, or -1.
  long position_of(const std::string& text) const {
    // Keeps one copy of the list, since both iterators must come from the same vector. The result
    // counts requests, not log lines, and is meaningful only against other positions of the same
    // run.
    const auto all = requests();
    const auto it = std::find_if(all.begin(), all.end(),
                                 [&](const std::string& r) { return r.find(text) != std::string::npos; });
    return it == all.end() ? -1 : static_cast<long>(it - all.begin());
  }

  // Text for failure messages: the command and what the program wrote to its error output. It also
  // works for a case that did not run, where the missing files read as empty.
  std::string describe() const {
    return "case " + dir_.filename().string() + (prefix_.empty() ? "" : " (" + prefix_ + ")") + ": " +
           first_line(file("command")) + "\n--- messages:\n" + err();
  }

 private:
  fs::path dir_;
  std::string prefix_;
};

// Loads the settings before each test. A skip or a failed assertion in SetUp keeps the test body
// from running, so the bodies can rely on the results directory and on both settings.
class Matrix : public testing::Test {
 protected:
  void SetUp() override {
    // The marker file holds the reason, which is passed on as the skip message.
    if (fs::exists(work_dir / "skipped")) GTEST_SKIP() << read_text(work_dir / "skipped");
    ASSERT_TRUE(fs::is_directory(cases_dir))
        << "no results in " << cases_dir << ": the guest test of this matrix did not run";
    settings_ = read_settings();
    // frames() and rate() use at(), which throws for a missing key; this check gives a readable
    // failure first.
    ASSERT_TRUE(settings_.count("frames") && settings_.count("rate")) << "no settings in " << results_dir;
  }

  int frames() const { return std::stoi(settings_.at("frames")); }
  int rate() const { return std::stoi(settings_.at("rate")); }

  // Runs that must exist before anything else is looked at.
  static void expect_ran(const CaseRun& run) { ASSERT_TRUE(run.ran()) << run.describe(); }

 private:
  std::map<std::string, std::string> settings_;
};

// A krocap run that streamed every frame it was asked for and stopped cleanly.
void expect_completed(const CaseRun& run, int expected_frames) {
  // The exit status comes first, because its message carries the program's own errors, which
  // explain a missing or odd summary.
  ASSERT_EQ(run.rc(), 0) << run.describe();
  const json s = run.summary();
  // Output that is not JSON ends here, before members are read from it.
  ASSERT_TRUE(s.is_object()) << "no JSON summary: " << run.out();
  EXPECT_EQ(s["exit_reason"], "completed");
  EXPECT_EQ(s["frames"], expected_frames);
  EXPECT_EQ(s["start_result"], 0);
  EXPECT_EQ(s["stop_result"], 0);
  // Compared with an empty array, so a single reported error fails a run that otherwise finished.
  // Cases that provoke errors do not use this helper.
  EXPECT_EQ(s["error_posts"], json::array()) << run.describe();
}

// Every frame of `file` shows the pattern; `expected_frames` < 0 takes any
// number of whole frames.
testing::AssertionResult frames_show(const fs::path& file, const Layout& layout, const CheckOptions& options,
                                     int expected_frames) {
  const std::string data = read_text(file);
  const std::size_t frame_bytes = layout.frame_bytes();
  // The test for empty data is needed: 0 bytes divide evenly into frames, and a file without
  // frames would otherwise pass.
  if (data.empty() || data.size() % frame_bytes != 0)
    return testing::AssertionFailure() << file << " holds " << data.size() << " bytes, not whole frames of "
                                       << frame_bytes;
  const auto count = static_cast<int>(data.size() / frame_bytes);
  // A negative expected count switches this check off, for captures that break off at a point not
  // known beforehand.
  if (expected_frames >= 0 && count != expected_frames)
    return testing::AssertionFailure() << file << " holds " << count << " frames, expected " << expected_frames;
  for (int f = 0; f < count; ++f) {
    // The span refers into `data` without copying and steps one frame at a time.
    const std::span<const std::uint8_t> frame(
        reinterpret_cast<const std::uint8_t*>(data.data()) + static_cast<std::size_t>(f) * frame_bytes, frame_bytes);
    const auto results = check_pattern(frame, layout, options);
    // Stops at the first bad frame, so one fault that runs through a whole capture gives one
    // message.
    if (!all_match(results)) {
      auto failure = testing::AssertionFailure() << file << ": frame " << f << " of " << count << ":";
      // Counts the bad regions alone, because the increment comes after the && test. At most four
      // are described, which keeps a failed 64-square grid readable.
      int shown = 0;
      for (const RegionResult& r : results)
        if (r.bad_pixels > 0 && shown++ < 4) failure << "\n  " << describe(r, options.pattern);
      return failure;
    }
  }
  return testing::AssertionSuccess();
}

// The layout the driver reported in krocap's summary.
Layout driver_layout(const json& summary, PixelFormat format) {
  // The size is the constant 640x480, not the one in the summary; a test with another size must
  // overwrite it.
  Layout layout{format, width, height, 0};
  const json& driver = summary["driver_format"];
  // The first entry is the stride of the first plane. Without it the stride stays 0, which Layout
  // takes as no padding.
  if (driver.is_object() && driver["bytesperline"].is_array() && !driver["bytesperline"].empty())
    layout.stride = driver["bytesperline"][0].get<int>();
  return layout;
}

// The payload ran every case within its time. When it did not, the other
// checks still show what each case did until then.
TEST_F(Matrix, PayloadRanToItsEnd) {
  // A missing or damaged rig.json becomes a non-object value and fails on the next line, with the
  // text that was found.
  const json rig = json::parse(read_text(results_dir / "rig.json"), nullptr, false);
  ASSERT_TRUE(rig.is_object()) << read_text(results_dir / "rig.json");
  EXPECT_EQ(rig["payload_timed_out"], false) << read_text(results_dir / "payload.log");
  EXPECT_EQ(rig["payload_rc"], 0) << read_text(results_dir / "payload.log");
}

// ---- formats, plane layouts and I/O methods ---------------------------------

struct CaptureCase {
  // Also the name of the case directory and of the test instance.
  const char* name;
  // How the written frames are read back. NM12 frames are checked as nv12 and YM12 frames as yu12,
  // though the driver keeps their planes apart.
  PixelFormat layout;
  const char* driver_fourcc;
  // How many planes the driver reports for the format; 1 where the whole picture lies in one
  // buffer.
  int planes;
  const char* buffer_type;  // as vivid logs it
  const char* memory;       // REQBUFS memory, or null for read()
};

void PrintTo(const CaptureCase& c, std::ostream* os) { *os << c.name; }

// Combines the fixture's SetUp with the parameter, which TEST_P needs both of.
class Captures : public Matrix, public testing::WithParamInterface<CaptureCase> {};

TEST_P(Captures, DeliverEveryFrameWithTheBarsInPlace) {
  const CaptureCase& c = GetParam();
  const CaseRun run(c.name);
  expect_ran(run);
  expect_completed(run, frames());
  const json s = run.summary();
  const json& driver = s["driver_format"];
  ASSERT_TRUE(driver.is_object()) << run.out();
  EXPECT_EQ(driver["fourcc"], std::string(c.driver_fourcc));
  EXPECT_EQ(driver["width"], width);
  EXPECT_EQ(driver["height"], height);
  EXPECT_EQ(driver["planes"], c.planes);

  // Uses one contiguous layout for the multi-planar cases too, so their planes must lie one after
  // the other in the raw file.
  const Layout layout = driver_layout(s, c.layout);
  EXPECT_TRUE(frames_show(run.file("frames.raw"), layout, {}, frames()));

  // What the plugin asked of the driver.
  EXPECT_EQ(run.requests_with("VIDIOC_S_FMT: type=" + std::string(c.buffer_type) + ",").size(), 1u)
      << "format requests: " << testing::PrintToString(run.requests_with("VIDIOC_S_FMT"));
  // The driver's FourCC has to turn up in the log as well as in the summary, so the summary is not
  // the sole evidence.
  EXPECT_FALSE(run.requests_with(c.driver_fourcc).empty());
  if (c.memory) {
    // krocap's default count, as its summary says it asked.
    ASSERT_TRUE(s["buffers"].is_number_unsigned()) << run.out();
    // The expected count comes from the summary, so a new default in krocap needs no change here
    // as long as the driver was asked for the same number.
    const std::string count = std::to_string(s["buffers"].get<unsigned>());
    EXPECT_EQ(run.requests_with("VIDIOC_REQBUFS: count=" + count + ", type=" + std::string(c.buffer_type) +
                                ", memory=" + c.memory)
                  .size(),
              1u)
        << testing::PrintToString(run.requests_with("VIDIOC_REQBUFS"));
    // Exactly one start and one stop: a repeated request would mean that the stream was restarted
    // on the way.
    EXPECT_EQ(run.requests_with("VIDIOC_STREAMON: type=" + std::string(c.buffer_type)).size(), 1u);
    EXPECT_EQ(run.requests_with("VIDIOC_STREAMOFF: type=" + std::string(c.buffer_type)).size(), 1u);
  } else {
    // read(): no driver buffers, no streaming requests.
    EXPECT_TRUE(run.requests_with("VIDIOC_REQBUFS").empty());
    EXPECT_TRUE(run.requests_with("VIDIOC_STREAMON").empty());
  }
}

// YUYV and NV12 each go through mmap and userptr, and YUYV through read() as well. The last two
// cases take the multi-planar buffer type, with two and three planes.
INSTANTIATE_TEST_SUITE_P(
    Formats, Captures,
    testing::Values(CaptureCase{"yuyv_mmap", PixelFormat::yuyv, "YUYV", 1, "vid-cap", "mmap"},
                    CaptureCase{"yuyv_userptr", PixelFormat::yuyv, "YUYV", 1, "vid-cap", "userptr"},
                    CaptureCase{"nv12_mmap", PixelFormat::nv12, "NV12", 1, "vid-cap", "mmap"},
                    CaptureCase{"nv12_userptr", PixelFormat::nv12, "NV12", 1, "vid-cap", "userptr"},
                    CaptureCase{"yuyv_read", PixelFormat::yuyv, "YUYV", 1, "vid-cap", nullptr},
                    CaptureCase{"nm12_mplane2", PixelFormat::nv12, "NM12", 2, "vid-cap-mplane", "mmap"},
                    CaptureCase{"ym12_mplane3", PixelFormat::yu12, "YM12", 3, "vid-cap-mplane", "mmap"}),
    [](const auto& info) { return std::string(info.param.name); });

// The webcam input has no cropping: the plugin asks, and sets no crop.
TEST_F(Matrix, WebcamInputGetsNoCropRequest) {
  // Looks again at the files of the yuyv_mmap capture; this test has no program run of its own.
  const CaseRun run("yuyv_mmap");
  expect_ran(run);
  EXPECT_EQ(run.requests_with("VIDIOC_S_INPUT: value=0").size(), 1u);
  // Error 61 is ENODATA on Linux, the driver's answer that the input cannot be cropped. The query
  // itself must appear once; the lack of a crop request alone would not show that the plugin had
  // asked.
  EXPECT_EQ(run.requests_with("VIDIOC_CROPCAP: error -61").size(), 1u);
  EXPECT_TRUE(run.requests_with("VIDIOC_S_CROP").empty());
}

// ---- flips ----------------------------------------------------------------------

struct FlipCase {
  int rotate;
  bool hflip;
  bool vflip;
};

void PrintTo(const FlipCase& c, std::ostream* os) { *os << "rotate" << c.rotate; }

// One instance for each rotation, with the flips it is expected to cause.
class Flips : public Matrix, public testing::WithParamInterface<FlipCase> {};

TEST_P(Flips, TurnTheSquaresTheWayTheRotationSays) {
  const FlipCase& c = GetParam();
  const CaseRun run("rotate" + std::to_string(c.rotate));
  expect_ran(run);
  expect_completed(run, frames());
  // Uses the squares because bars look the same upside down and could not show the vertical flip.
  EXPECT_TRUE(frames_show(run.file("frames.raw"), driver_layout(run.summary(), PixelFormat::yuyv),
                          {.pattern = Pattern::squares, .hflip = c.hflip, .vflip = c.vflip}, frames()));

  const std::string vflip_on = "VIDIOC_S_CTRL: name=Vertical Flip, id=0x980915, value=1";
  const std::string hflip_on = "VIDIOC_S_CTRL: name=Horizontal Flip, id=0x980914, value=1";
  // Checks both directions: a wanted flip is switched on once, and an unwanted one is not switched
  // on at all.
  EXPECT_EQ(run.requests_with(vflip_on).size(), c.vflip ? 1u : 0u);
  EXPECT_EQ(run.requests_with(hflip_on).size(), c.hflip ? 1u : 0u);
  if (c.hflip && c.vflip) {
    // When both are wanted, the vertical flip is requested first.
    EXPECT_LT(run.position_of(vflip_on), run.position_of(hflip_on));
  }
  // The flips come before streaming starts.
  const long streamon = run.position_of("VIDIOC_STREAMON");
  // position_of gives -1 for a missing request, so this makes sure that there is a start to
  // compare with.
  ASSERT_GE(streamon, 0);
  // A missing flip would have position -1 and pass the comparison below; the counts above have
  // already ruled that out.
  if (c.vflip) {
    EXPECT_LT(run.position_of(vflip_on), streamon);
  }
  if (c.hflip) {
    EXPECT_LT(run.position_of(hflip_on), streamon);
  }
}

// Rotation 1 needs both flips, 2 the horizontal one and 3 the vertical one. The numbers also
// select the case directories rotate1 to rotate3.
INSTANTIATE_TEST_SUITE_P(Rotations, Flips,
                         testing::Values(FlipCase{1, true, true}, FlipCase{2, true, false},
                                         FlipCase{3, false, true}),
                         [](const auto& info) { return "rotate" + std::to_string(info.param.rotate); });

// ---- frame interval -------------------------------------------------------------

TEST_F(Matrix, FrameIntervalReachesTheDriverAndSetsTheRate) {
  const CaseRun run("rate");
  expect_ran(run);
  // 2 * rate + 1 frames enclose 2 * rate intervals, which is two seconds of video: at 25 fps, 51
  // frames and 50 intervals.
  expect_completed(run, 2 * rate() + 1);
  const std::string interval = "timeperframe=1/" + std::to_string(rate());
  const auto s_parm = run.requests_with("VIDIOC_S_PARM: type=vid-cap");
  ASSERT_EQ(s_parm.size(), 1u);
  // The comma after the interval keeps a shorter number from matching a longer one, such as 1/2 in
  // 1/25.
  EXPECT_NE(s_parm[0].find(interval + ","), std::string::npos) << s_parm[0];
  // Reads the interval recorded after the run, so the driver must have kept the value and not just
  // received it.
  EXPECT_EQ(first_line(run.case_file("parm-after")), interval);

  // Rate from the frames' own times, and from the streaming loop's clock.
  const json s = run.summary();
  // The frames' own times must agree within 10 %. The clock of the streaming loop also sees
  // scheduling delays in the guest and gets 25 %.
  EXPECT_NEAR(s["measured_fps"].get<double>(), rate(), 0.1 * rate()) << run.out();
  EXPECT_NEAR(s["wall_fps"].get<double>(), rate(), 0.25 * rate()) << run.out();
  // The same 10 %, in microseconds: at 25 fps, 40000 with a margin of 4000.
  EXPECT_NEAR(s["mean_interval_us"].get<double>(), 1e6 / rate(), 0.1e6 / rate());
  EXPECT_TRUE(frames_show(run.file("frames.raw"), driver_layout(s, PixelFormat::yuyv), {}, 2 * rate() + 1));
}

// ---- what krocap tells a bring-up engineer ----------------------------------------

// The driver formats the plugin takes (its format map); krocap marks the
// others refused.
const std::set<std::string> plugin_formats = {"YUYV", "NV12", "NV21", "YU12", "NM12", "NM21",
                                              "YM12", "MJPG", "PJPG", "BG12", "RG12"};

// One format line of the listing, as listed_formats reads it.
struct ListedFormat {
  // The number printed in brackets, which the test compares with the line's place in the list.
  int index;
  std::string fourcc;
  bool taken;
};

// The format lines of krocap --list-formats: "\t[0]: 'YUYV' (YUYV 4:2:2)  plugin takes it: ...".
std::vector<ListedFormat> listed_formats(const std::string& out) {
  std::vector<ListedFormat> found;
  for (const std::string& text : lines_of(out)) {
    // For "\t[0]: 'YUYV' (" the match is at 3, the FourCC takes positions 7 to 10 (close + 4
    // onwards) and the closing quote is at 11 (close + 8). The size test comes before the
    // comparison, so that comparison never starts past the end of a short line.
    const auto close = text.find("]: '");
    if (text.rfind("\t[", 0) != 0 || close == std::string::npos || text.size() < close + 9 ||
        text.compare(close + 8, 3, "' (") != 0)
      continue;
    const std::string index = text.substr(2, close - 2);
    // Digits alone may reach std::stoi, which would throw on other text. This also drops an empty
    // pair of brackets.
    if (index.empty() || index.find_first_not_of("0123456789") != std::string::npos) continue;
    const bool taken = text.find(")  plugin takes it") != std::string::npos;
    // A line with neither verdict is skipped. It then shows up as a missing entry when the list is
    // compared with vivid's.
    if (!taken && text.find(")  refused by the plugin") == std::string::npos) continue;
    found.push_back({std::stoi(index), text.substr(close + 4, 4), taken});
  }
  return found;
}

// The node name is also the prefix of the files that the run left in the case directory.
struct NodeCase {
  const char* node;
  const char* type_line;
};

void PrintTo(const NodeCase& c, std::ostream* os) { *os << c.node; }

// Runs the same checks on the output for each node.
class ListFormats : public Matrix, public testing::WithParamInterface<NodeCase> {};

TEST_P(ListFormats, ShowVividsOwnListMarkingWhatThePluginTakes) {
  const NodeCase& c = GetParam();
  const CaseRun run("list_formats", std::string(c.node) + "-");
  expect_ran(run);
  ASSERT_EQ(run.rc(), 0) << run.describe();
  const std::string out = run.out();
  EXPECT_NE(out.find(c.type_line), std::string::npos) << out;

  std::vector<std::string> vivid;
  // 7 is the length of "format=", so the FourCC alone remains.
  for (const std::string& line : lines_of(read_text(run.case_file(std::string(c.node) + "-vivid-formats"))))
    if (line.rfind("format=", 0) == 0) vivid.push_back(line.substr(7));
  // Two empty lists would compare equal below; this minimum keeps the comparison meaningful.
  ASSERT_GE(vivid.size(), 4u) << "vivid lists too few formats";

  const std::vector<ListedFormat> listed = listed_formats(out);
  std::vector<std::string> fourccs;
  for (const ListedFormat& f : listed) fourccs.push_back(f.fourcc);
  // Compares contents and order at once: no format of the driver may be missing, added or moved.
  EXPECT_EQ(fourccs, vivid) << out;
  for (size_t i = 0; i < listed.size(); ++i) {
    SCOPED_TRACE(listed[i].fourcc);
    EXPECT_EQ(listed[i].index, static_cast<int>(i));
    // Holds in both directions: a format in the plugin's set must be marked as taken, and one
    // outside it as refused.
    EXPECT_EQ(listed[i].taken, plugin_formats.count(listed[i].fourcc) == 1);
  }
  // The webcam input's sizes are discrete, 640x480 among them.
  EXPECT_NE(out.find("\t\tSize: Discrete 640x480\n"), std::string::npos) << out;
}

// The two nodes cover both buffer types: video0 is single-planar and video1 multi-planar.
INSTANTIATE_TEST_SUITE_P(Nodes, ListFormats,
                         testing::Values(NodeCase{"video0", "Type: single-planar"},
                                         NodeCase{"video1", "Type: multi-planar"}),
                         [](const auto& info) { return std::string(info.param.node); });

// The value after `key` in `text` ("fmt=640x480 YUYV": key "fmt=" gives "640x480").
std::string word_after(const std::string& text, const std::string& key) {
  // Takes the first occurrence of the key and returns an empty string when there is none. A word
  // that runs to the end of the text also works: the length becomes very large and substr cuts it
  // at the end.
  const auto at = text.find(key);
  if (at == std::string::npos) return {};
  const auto start = at + key.size();
  return text.substr(start, text.find_first_of(" \n", start) - start);
}

TEST_F(Matrix, AdjustedSizeAndRateAreNamedAsTheDriverGrantedThem) {
  // This case asks for 641x479 at 7 fps, neither of which the driver is expected to grant as it
  // stands.
  const CaseRun run("adjusted");
  expect_ran(run);
  expect_completed(run, 3);
  // What the driver holds after the run is the reference. The messages, the summary and the frames
  // are all measured against it.
  const std::string granted = read_text(run.case_file("granted-after"));
  const std::string size = word_after(granted, "fmt=");
  const std::string interval = word_after(granted, "timeperframe=");
  ASSERT_FALSE(size.empty() || interval.empty()) << granted;
  // If vivid took the odd size there would be no adjustment to report, and the checks below would
  // test nothing.
  ASSERT_NE(size, "641x479") << "vivid took the odd size: nothing to adjust";
  // The newline belongs to the match, so the message must end with the size and cannot run on.
  EXPECT_NE(run.err().find("driver adjusted 641x479 to " + size + "\n"), std::string::npos) << run.describe();

  const auto slash = interval.find('/');
  // The interval is seconds per frame written as a fraction, so the rate is its inverse: 1/10
  // gives 10 / 1 = 10 fps.
  const double runs_at = std::stod(interval.substr(slash + 1)) / std::stod(interval.substr(0, slash));
  ASSERT_GT(std::abs(runs_at - 7), 0.1) << "vivid took 7 fps: nothing to adjust";
  const std::string said = word_after(run.err(), "asked 7 fps, the driver runs at ");
  ASSERT_FALSE(said.empty()) << run.describe();
  // The margin of 1 % leaves room for a rate that was rounded when it was printed.
  EXPECT_NEAR(std::stod(said), runs_at, runs_at * 0.01) << run.describe();

  // The frames are of the size granted.
  const json s = run.summary();
  // std::stoi stops at the first character that is no digit, so "640x480" gives 640 here and 480
  // from the part after the 'x'.
  const int w = std::stoi(size), h = std::stoi(size.substr(size.find('x') + 1));
  EXPECT_EQ(s["driver_format"]["width"], w);
  EXPECT_EQ(s["driver_format"]["height"], h);
  // driver_layout supplies the stride but also the constant 640x480, so the size granted has to
  // replace it before the frames are measured.
  Layout layout = driver_layout(s, PixelFormat::yuyv);
  layout.width = w;
  layout.height = h;
  EXPECT_TRUE(frames_show(run.file("frames.raw"), layout, {}, 3));

  // The second program of the case: with --strict an adjustment is a failure, and the message must
  // name the option.
  const CaseRun strict("adjusted", "strict-");
  expect_ran(strict);
  EXPECT_EQ(strict.rc(), 1) << strict.describe();
  EXPECT_NE(strict.err().find("--strict"), std::string::npos) << strict.describe();
}

// ---- runs the framework could not use --------------------------------------

// vivid's HDMI input at 720p asked 1080p: the timings are named and the run
// fails before streaming; with --timings 1920x1080p60 it fills the buffer.
TEST_F(Matrix, HdmiTimingsSmallerThanTheBufferFailUntilSet) {
  const CaseRun run("hdmi_timings");
  expect_ran(run);
  EXPECT_EQ(run.rc(), 1) << run.describe();
  EXPECT_NE(run.err().find("DV timings 1280x720p60"), std::string::npos) << run.describe();
  EXPECT_NE(run.err().find("the buffer asked is 1920x1080"), std::string::npos) << run.describe();
  EXPECT_EQ(run.summary()["exit_reason"], "timings mismatch") << run.describe();
  EXPECT_TRUE(run.requests_with("VIDIOC_STREAMON").empty()) << run.describe();

  const CaseRun fixed("hdmi_timings", "fixed-");
  expect_ran(fixed);
  EXPECT_EQ(fixed.rc(), 0) << fixed.describe();
  EXPECT_NE(fixed.err().find("DV timings set to 1920x1080p60"), std::string::npos) << fixed.describe();
  const json s = fixed.summary();
  EXPECT_EQ(s["exit_reason"], "completed") << fixed.describe();
  EXPECT_EQ(s["frames"], 3);
  EXPECT_EQ(s["driver_format"]["width"], 1920);
  EXPECT_EQ(s["driver_format"]["height"], 1080);
  ASSERT_GE(fixed.position_of("VIDIOC_S_DV_TIMINGS"), 0) << fixed.describe();
  EXPECT_LT(fixed.position_of("VIDIOC_S_DV_TIMINGS"), fixed.position_of("VIDIOC_STREAMON")) << fixed.describe();
}

TEST_F(Matrix, HdmiWithoutSignalFailsSayingSo) {
  const CaseRun run("hdmi_no_signal");
  expect_ran(run);
  EXPECT_EQ(run.rc(), 1) << run.describe();
  EXPECT_NE(run.err().find("no signal on input 3"), std::string::npos) << run.describe();
  EXPECT_EQ(run.summary()["exit_reason"], "no signal") << run.describe();
  EXPECT_TRUE(run.requests_with("VIDIOC_STREAMON").empty()) << run.describe();
}

TEST_F(Matrix, MjpgAskedOfVividFailsAsASubstitutedFormat) {
  const CaseRun run("mjpg_substituted");
  expect_ran(run);
  EXPECT_EQ(run.rc(), 1) << run.describe();
  EXPECT_NE(run.err().find("asked MJPG, the driver gives YUYV"), std::string::npos) << run.describe();
  EXPECT_EQ(run.summary()["exit_reason"], "format substituted") << run.describe();
  EXPECT_TRUE(run.requests_with("VIDIOC_STREAMON").empty()) << run.describe();
}

// The sequence numbers of the buffers vivid handed out, in order.
std::vector<long> dequeued_sequences(const CaseRun& run) {
  std::vector<long> sequences;
  for (const std::string& r : run.requests_with("VIDIOC_DQBUF")) {
    const std::string value = word_after(r, "sequence=");
    // Requests logged without a sequence number are left out, so the list may be shorter than the
    // number of dequeue requests.
    if (!value.empty()) sequences.push_back(std::stol(value));
  }
  return sequences;
}

TEST_F(Matrix, DropsCountedAsVividSkippedThem) {
  const CaseRun run("drops");
  expect_ran(run);
  constexpr int delivered = 16;
  expect_completed(run, delivered);
  const std::vector<long> sequences = dequeued_sequences(run);
  // The list may be longer than the frames delivered, but it must reach index 15. The first 16
  // numbers are used: if they run from 0 to 19, then 19 - 0 + 1 - 16 = 4 frames were skipped.
  ASSERT_GE(sequences.size(), static_cast<size_t>(delivered))
      << testing::PrintToString(run.requests_with("VIDIOC_DQBUF"));
  // What vivid skipped over the frames krocap received.
  const long skipped = sequences[delivered - 1] - sequences[0] + 1 - delivered;
  // Without a single drop the comparison below would hold for a counter that does not count at
  // all.
  ASSERT_GE(skipped, 1) << "vivid dropped nothing at 50 %: " << testing::PrintToString(sequences);
  const json s = run.summary();
  // Allows a difference of one frame between the plugin's count and the gaps in the driver's log.
  EXPECT_NEAR(s["drops"].get<double>(), static_cast<double>(skipped), 1.0)
      << "vivid's sequences " << testing::PrintToString(sequences) << "\n" << run.out();
  // The summary also says how the drops were found; here it has to be the sequence numbers.
  EXPECT_EQ(s["drops_from"], "sequence") << "the plugin traces each gap in vivid's sequence";
  EXPECT_TRUE(frames_show(run.file("frames.raw"), driver_layout(s, PixelFormat::yuyv), {}, delivered));
}

// ---- inputs and the crop reset ----------------------------------------------------

class Inputs : public Matrix, public testing::WithParamInterface<int> {};

TEST_P(Inputs, SelectTheInputAndResetItsCropToTheDefault) {
  const int input = GetParam();
  const CaseRun run("input" + std::to_string(input));
  expect_ran(run);
  // The crop the plugin found: the top-left quarter of the 720x576 frame.
  ASSERT_EQ(first_line(run.case_file("crop-before")), "crop=0,0,360,288");
  // Comes after the check of the earlier crop: had the crop already been the full frame, its reset
  // could not be seen.
  expect_completed(run, frames());

  EXPECT_EQ(run.requests_with("VIDIOC_S_INPUT: value=" + std::to_string(input)).size(), 1u);
  const auto cropcap = run.requests_with("VIDIOC_CROPCAP: type=vid-cap");
  // Exactly one query, which also makes the access to element 0 below valid.
  ASSERT_EQ(cropcap.size(), 1u) << testing::PrintToString(run.requests_with("CROP"));
  EXPECT_NE(cropcap[0].find("defrect wxh=720x576, x,y=0,0"), std::string::npos) << cropcap[0];
  const auto crop = run.requests_with("VIDIOC_S_CROP: type=vid-cap");
  ASSERT_EQ(crop.size(), 1u);
  // The crop that is set must be the default rectangle the driver named in its answer to the query
  // above.
  EXPECT_NE(crop[0].find("wxh=720x576, x,y=0,0"), std::string::npos) << crop[0];
  // The crop has to be in place before the format is set. A missing format request has position -1
  // and fails here too.
  EXPECT_LT(run.position_of("VIDIOC_S_CROP"), run.position_of("VIDIOC_S_FMT"));

  // Recorded after the program ended: the driver keeps the input and the crop beyond the capture,
  // so this shows the lasting effect of the requests.
  const auto after = lines_of(read_text(run.case_file("crop-after")));
  EXPECT_EQ(after, (std::vector<std::string>{"input=" + std::to_string(input), "crop=0,0,720,576"}));
  // A quarter crop scaled to 640x480 would show four wide bars. Row 0 of
  // these 625-line inputs is a half line: vivid leaves its left half blank.
  EXPECT_TRUE(frames_show(run.file("frames.raw"), driver_layout(run.summary(), PixelFormat::yuyv),
                          {.first_row = 1}, frames()));
}

// The numbers select the driver input as well as the case directories input1 and input2.
INSTANTIATE_TEST_SUITE_P(TvAndSVideo, Inputs, testing::Values(1, 2),
                         [](const auto& info) { return "input" + std::to_string(info.param); });

// ---- a control the driver rejects -------------------------------------------------

TEST_F(Matrix, RejectedExposureControlDoesNotStopTheStream) {
  const CaseRun run("ae_off_rejected_control");
  expect_ran(run);
  expect_completed(run, frames());
  // vivid has no exposure control: the request fails with EINVAL; the gain
  // control after it is taken, and streaming starts after both.
  const long exposure = run.position_of("VIDIOC_S_CTRL: error -22: name=Auto Exposure, id=0x9a0901, value=1");
  const long gain = run.position_of("VIDIOC_S_CTRL: name=Gain, Automatic, id=0x980912, value=0");
  const long streamon = run.position_of("VIDIOC_STREAMON");
  // This check anchors the two after it: once the exposure request has a position of 0 or more, a
  // missing gain or start request, at -1, cannot pass as later.
  EXPECT_GE(exposure, 0) << testing::PrintToString(run.requests_with("VIDIOC_S_CTRL"));
  EXPECT_GT(gain, exposure);
  EXPECT_GT(streamon, gain);
  // The control after the rejected one must have taken effect in the driver, not just have been
  // sent.
  EXPECT_EQ(first_line(run.case_file("autogain-after")), "gain_automatic=0");
  EXPECT_TRUE(frames_show(run.file("frames.raw"), driver_layout(run.summary(), PixelFormat::yuyv), {}, frames()));
}

// ---- downstream keeps buffers -------------------------------------------------------

TEST_F(Matrix, StreamGoesOnWhileDownstreamHoldsAllButOneBuffer) {
  const CaseRun run("hold_all_but_one");
  expect_ran(run);
  expect_completed(run, frames());
  const json s = run.summary();
  // Three buffers are held and four are requested below, which leaves one for the driver to fill.
  EXPECT_EQ(s["hold"], 3);
  EXPECT_EQ(s["release_threads"], 1);
  EXPECT_EQ(run.requests_with("VIDIOC_REQBUFS: count=4, type=vid-cap, memory=mmap").size(), 1u);
  EXPECT_TRUE(frames_show(run.file("frames.raw"), driver_layout(s, PixelFormat::yuyv), {}, frames()));
}

TEST_F(Matrix, CreateWaitsWhileDownstreamHoldsEveryBuffer) {
  // Three buffers are requested here and downstream keeps all of them, so capture can go on only
  // when some come back.
  const CaseRun run("hold_every_buffer");
  expect_ran(run);
  expect_completed(run, 12);
  const json s = run.summary();
  // The plugin waited for a free buffer, and frames went back only when
  // downstream gave up waiting for a new one.
  EXPECT_GT(s["buffer_waits"].get<int>(), 0) << run.out();
  EXPECT_GT(s["stall_releases"].get<int>(), 0) << run.out();
  EXPECT_EQ(run.requests_with("VIDIOC_REQBUFS: count=3, type=vid-cap, memory=mmap").size(), 1u);
  EXPECT_TRUE(frames_show(run.file("frames.raw"), driver_layout(s, PixelFormat::yuyv), {}, 12));
}

// ---- the live view ------------------------------------------------------------------

// A JPEG file decoded to 8-bit RGB, rows packed; empty when it is not one.
std::optional<std::vector<std::uint8_t>> decode_jpeg(const std::string& jpeg, int* width, int* height) {
  // The handle is released once, at the end. The branches in between therefore record failure in
  // `rgb` instead of returning early.
  tjhandle tj = tjInitDecompress();
  if (!tj) return std::nullopt;
  std::optional<std::vector<std::uint8_t>> rgb;
  int subsampling = 0, colourspace = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(jpeg.data());
  // The size limit is checked before the buffer is allocated, so a damaged header cannot ask for
  // an enormous one. width and height may be set even when the result is empty.
  if (tjDecompressHeader3(tj, data, jpeg.size(), width, height, &subsampling, &colourspace) == 0 && *width > 0 &&
      *height > 0 && *width <= 4096 && *height <= 4096) {
    // Three bytes per pixel, computed as size_t so that the product is not taken in int.
    rgb.emplace(static_cast<size_t>(*width) * *height * 3);
    // The pitch of 0 tells the library that the rows are packed without padding, which the pixel
    // arithmetic of the caller relies on. A failed decode empties the result again.
    if (tjDecompress2(tj, data, jpeg.size(), rgb->data(), *width, 0, *height, TJPF_RGB, 0) != 0) rgb.reset();
  }
  tjDestroy(tj);
  return rgb;
}

// The RGB a viewer shows for vivid's limited-range bar colour (BT.601).
std::array<int, 3> bar_rgb(int bar) {
  const Yuv c = expected_bar_colour(bar, Encoding::bt601);
  // Expands limited-range luma to full range and takes the neutral 128 off the chroma.
  const double y = 1.164 * (c.y - 16), cb = c.cb - 128, cr = c.cr - 128;
  auto clamp = [](double v) { return static_cast<int>(std::lround(std::clamp(v, 0.0, 255.0))); };
  // Red, 81/90/240, gives about 254.4, -0.5 and -1.0 before clamping, so the result is 254, 0, 0.
  return {clamp(y + 1.596 * cr), clamp(y - 0.392 * cb - 0.813 * cr), clamp(y + 2.017 * cb)};
}

// A 640x480 JPEG the live view served shows vivid's eight bars across its middle row.
void expect_bars_in_jpeg(const fs::path& path) {
  int width = 0, height = 0;
  const auto rgb = decode_jpeg(read_text(path), &width, &height);
  ASSERT_TRUE(rgb) << path << " is no JPEG";
  ASSERT_EQ(width, 640);
  ASSERT_EQ(height, 480);
  for (int bar = 0; bar < bar_count; ++bar) {
    const int x = (2 * bar + 1) * width / 16, y = height / 2;
    const std::uint8_t* p = rgb->data() + (static_cast<size_t>(y) * width + x) * 3;
    const auto want = bar_rgb(bar);
    for (int c = 0; c < 3; ++c)
      EXPECT_NEAR(p[c], want[c], 12) << path << ": " << bar_names[bar] << " bar, component " << c;
  }
}

TEST_F(Matrix, LiveViewSnapshotFetchedInTheGuestShowsTheBars) {
  const CaseRun run("serve");
  expect_ran(run);
  // Stopped by SIGTERM after the fetch: a clean end.
  EXPECT_EQ(run.rc(), 0) << run.describe();
  EXPECT_NE(run.err().find("live view on http://127.0.0.1:"), std::string::npos) << run.describe();
  ASSERT_EQ(first_line(run.file("wget-rc")), "0") << run.describe();
  expect_bars_in_jpeg(run.file("snapshot.jpg"));
  const json s = run.summary();
  EXPECT_EQ(s["exit_reason"], "interrupted") << run.out();
  EXPECT_GT(s["frames"].get<int>(), 0) << run.out();
}

// Two vivid nodes in one live view: each camera's snapshot route shows
// that node's own bars, and /metrics counts both cameras.
TEST_F(Matrix, LiveViewOfTwoNodesShowsEachOnesBars) {
  const CaseRun run("serve_two");
  expect_ran(run);
  EXPECT_EQ(run.rc(), 0) << run.describe();
  for (int n = 0; n < 2; ++n) {
    SCOPED_TRACE("camera " + std::to_string(n));
    ASSERT_EQ(first_line(run.file("wget-rc-" + std::to_string(n))), "0") << run.describe();
    expect_bars_in_jpeg(run.file("snapshot-" + std::to_string(n) + ".jpg"));
  }
  ASSERT_EQ(first_line(run.file("wget-rc-metrics")), "0") << run.describe();
  const std::string metrics = read_text(run.file("metrics.txt"));
  EXPECT_NE(metrics.find("krocap_frames_total{camera=\"0\""), std::string::npos) << metrics;
  EXPECT_NE(metrics.find("krocap_frames_total{camera=\"1\""), std::string::npos) << metrics;
  const json s = run.summary();
  ASSERT_EQ(s["cameras"].size(), 2u) << run.out();
  for (const json& camera : s["cameras"])
    EXPECT_GT(camera["frames"].get<int>(), 0) << run.out();
}

// ---- start/stop cycles ---------------------------------------------------------------

TEST_F(Matrix, OneInstanceStartsAndStopsFourTimesWithNewFormats) {
  const CaseRun run("start_stop_cycles");
  expect_ran(run);
  // This program prints one line of text per cycle instead of a JSON summary, so the checks
  // compare whole lines.
  ASSERT_EQ(run.rc(), 0) << run.describe() << run.out();
  struct Cycle {
    const char* format;
    const char* io;
    PixelFormat layout;
  };
  // Neighbouring cycles differ in both format and I/O method, so a setting left over from the
  // previous run would show.
  const Cycle cycles[] = {{"YUYV", "mmap", PixelFormat::yuyv},
                          {"NV12", "userptr", PixelFormat::nv12},
                          {"YUYV", "read", PixelFormat::yuyv},
                          {"NV12", "mmap", PixelFormat::nv12}};
  const auto lines = lines_of(run.out());
  // Has to hold before the loop, which reads one line for each cycle.
  ASSERT_EQ(lines.size(), std::size(cycles)) << run.out();
  for (std::size_t i = 0; i < std::size(cycles); ++i) {
    const Cycle& c = cycles[i];
    // Without a summary there is no reported stride, so lines without padding are assumed. Eight
    // frames are then 4915200 bytes in YUYV and 3686400 in NV12.
    const Layout layout{c.layout, width, height, 0};
    // Every run starts its times again from 0.
    const std::string expected = "cycle=" + std::to_string(i) + " format=" + c.format + " io=" + c.io +
                                 " start=0 frames=8 first_pts=0 ordered=1 bytes=" +
                                 std::to_string(8 * layout.frame_bytes()) + " stop=0";
    EXPECT_EQ(lines[i], expected);
    EXPECT_TRUE(frames_show(run.file("frames-" + std::to_string(i) + ".raw"), layout, {}, 8));
  }
  // Each run negotiated afresh; the streaming runs started and stopped once.
  EXPECT_EQ(run.requests_with("VIDIOC_S_FMT").size(), 4u);
  // Three for four cycles, since the read() cycle sends no streaming requests.
  EXPECT_EQ(run.requests_with("VIDIOC_STREAMON").size(), 3u);
  EXPECT_EQ(run.requests_with("VIDIOC_STREAMOFF").size(), 3u);
  EXPECT_EQ(run.requests_with("memory=userptr").size(), 1u);
}

// ---- error injection -------------------------------------------------------------------

struct FailedStartCase {
  // Names both the test instance and the directory of the case.
  const char* name;
  const char* failed_request;  // as vivid logs it
  // Part of the text that must appear in krocap's error output, so the failure is explained and
  // not just signalled by the status.
  const char* message;         // the plugin's trace that krocap shows
};

void PrintTo(const FailedStartCase& c, std::ostream* os) { *os << c.name; }

class FailedStarts : public Matrix, public testing::WithParamInterface<FailedStartCase> {};

TEST_P(FailedStarts, FailAtOnceAndLeaveTheNodeReadyForTheNextCapture) {
  const FailedStartCase& c = GetParam();
  const CaseRun run(c.name);
  expect_ran(run);
  EXPECT_EQ(run.rc(), 1) << run.describe();
  const json s = run.summary();
  ASSERT_TRUE(s.is_object()) << run.out();
  // Tells a failed start from a capture that began and broke off later, which the summary calls
  // "capture failed".
  EXPECT_EQ(s["exit_reason"], "start failed");
  EXPECT_EQ(s["start_result"], -1);
  EXPECT_EQ(s["frames"], 0);
  EXPECT_NE(run.err().find(c.message), std::string::npos) << run.describe();
  // Exactly one failed request: the plugin must not try the same one again.
  EXPECT_EQ(run.requests_with(c.failed_request).size(), 1u)
      << testing::PrintToString(run.requests());
  // No open attempt again, no test capture: well under one wait of 2 s.
  EXPECT_LT(run.seconds(), 2.0);

  // A second program on the same node, after the failed one: it completes only if the failure left
  // nothing behind that blocks a capture.
  const CaseRun again(c.name, "again-");
  expect_ran(again);
  expect_completed(again, 5);
  EXPECT_TRUE(frames_show(again.file("frames.raw"), driver_layout(again.summary(), PixelFormat::yuyv), {}, 5));
}

// The same error number is injected into two requests, and each must lead to its own message.
INSTANTIATE_TEST_SUITE_P(
    Injected, FailedStarts,
    testing::Values(FailedStartCase{"streamon_error", "VIDIOC_STREAMON: error -22", "VIDIOC_STREAMON failed"},
                    FailedStartCase{"reqbufs_error", "VIDIOC_REQBUFS: error -22",
                                    "does not support memory mapping"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Matrix, RefusedRequeueIsReportedAndTheStreamGoesOn) {
  const CaseRun run("qbuf_error");
  expect_ran(run);
  // Makes sure that the error was really injected; otherwise an undisturbed stream would be
  // judged.
  EXPECT_NE(read_text(run.case_file("injected")).find("inject_vidioc_qbuf_error at"), std::string::npos)
      << read_text(run.case_file("injected"));
  // expect_completed cannot be used here, because it demands an empty list of errors and this run
  // must report one.
  ASSERT_EQ(run.rc(), 0) << run.describe();
  const json s = run.summary();
  EXPECT_EQ(s["frames"], 5 * frames());
  EXPECT_EQ(s["stop_result"], 0);
  // Compares the whole list, so the error must be posted exactly once and no other may join it.
  EXPECT_EQ(s["error_posts"], json::parse(R"([{"code": 33, "text": "VIDIOC_QBUF failed"}])")) << run.out();
  EXPECT_NE(run.err().find("VIDIOC_QBUF error"), std::string::npos) << run.describe();
  EXPECT_TRUE(frames_show(run.file("frames.raw"), driver_layout(s, PixelFormat::yuyv), {}, 5 * frames()));
}

// A dequeue that fails for good ends the capture with a clear failure in
// bounded time: create gives no frame, the error is posted, stop returns.
struct BrokenStreamCase {
  const char* name;
  // The number expected in the plugin's message about the failed dequeue.
  int dequeue_errno;
  bool streams_again;  // the node works for the next capture
};

void PrintTo(const BrokenStreamCase& c, std::ostream* os) { *os << c.name; }

class BrokenStreams : public Matrix, public testing::WithParamInterface<BrokenStreamCase> {};

TEST_P(BrokenStreams, EndTheCaptureWithAnErrorAndNoHang) {
  const BrokenStreamCase& c = GetParam();
  const CaseRun run(c.name);
  expect_ran(run);
  EXPECT_NE(read_text(run.case_file("injected")).find(" at "), std::string::npos)
      << read_text(run.case_file("injected"));
  // Tested before the status 1 below, so that a hang is reported as one and not as just another
  // wrong status.
  ASSERT_NE(run.rc(), exit_killed) << "krocap hung and was killed\n" << run.describe();
  EXPECT_EQ(run.rc(), 1) << run.describe();
  const json s = run.summary();
  ASSERT_TRUE(s.is_object()) << run.out();
  EXPECT_EQ(s["exit_reason"], "capture failed");
  // The two bounds show that the failure struck in mid-stream: some frames had arrived, but fewer
  // than the 5 * frames() of a full run.
  EXPECT_GE(s["frames"].get<int>(), 5);
  EXPECT_LT(s["frames"].get<int>(), 5 * frames());
  // Any value will do: what matters is that stop was called and returned, not whether it reported
  // success.
  EXPECT_FALSE(s["stop_result"].is_null());
  // Guards the access to the first element. Later entries are not looked at, so further errors may
  // follow the first.
  ASSERT_FALSE(s["error_posts"].empty()) << run.out();
  EXPECT_EQ(s["error_posts"][0]["code"], 33);
  EXPECT_NE(run.err().find("VIDIOC_DQBUF error (" + std::to_string(c.dequeue_errno) + ")"), std::string::npos)
      << run.describe();
  // The frames before the failure are whole and right.
  EXPECT_TRUE(frames_show(run.file("frames.raw"), driver_layout(s, PixelFormat::yuyv), {}, -1));

  // After a disconnect no second capture is expected, so its files are not looked for.
  if (c.streams_again) {
    const CaseRun again(c.name, "again-");
    expect_ran(again);
    expect_completed(again, 5);
  }
}

// On Linux 5 is EIO and 19 is ENODEV: the first is a streaming error the node recovers from, the
// second means that the device is gone.
INSTANTIATE_TEST_SUITE_P(Injected, BrokenStreams,
                         testing::Values(BrokenStreamCase{"fatal_streaming_error", 5, true},
                                         BrokenStreamCase{"disconnect", 19, false}),
                         [](const auto& info) { return std::string(info.param.name); });


// ---- the picture itself -------------------------------------------------------

class ExpectBars : public Matrix, public testing::WithParamInterface<const char*> {};

// krocap switched vivid's test pattern from gray ramp to its colour bars and
// found them in every checked frame.
TEST_P(ExpectBars, PassOnVividsColourBars) {
  const CaseRun run(std::string("expect_bars_") + GetParam());
  expect_ran(run);
  expect_completed(run, frames());
  const json bars = run.summary()["picture"]["bars"];
  EXPECT_TRUE(bars["pattern"].get<std::string>().find("Colorbar") != std::string::npos) << bars.dump();
  EXPECT_GE(bars["checked"].get<int>(), 1) << bars.dump();
  EXPECT_EQ(bars["differ"], 0) << bars.dump();
  EXPECT_FALSE(run.requests_with("VIDIOC_S_CTRL").empty() && run.requests_with("VIDIOC_S_EXT_CTRLS").empty())
      << "the test pattern was set through the node";
}

INSTANTIATE_TEST_SUITE_P(Layouts, ExpectBars, testing::Values("yuyv", "nm12", "yu12"));

TEST_F(Matrix, ExpectBarsFailsOnMirroredBarsNamingTheBar) {
  const CaseRun run("expect_bars_mirrored");
  expect_ran(run);
  EXPECT_EQ(run.rc(), 1) << run.describe();
  EXPECT_NE(run.err().find("is not the bars: bar 1 (white)"), std::string::npos) << run.describe();
  EXPECT_EQ(run.summary()["exit_reason"], "picture failed");
}

// A long run as fast as vivid goes, its clock overlay changing every frame:
// no check raises a frame.
TEST_F(Matrix, PictureChecksRaiseNothingOnVivid) {
  const CaseRun run("picture_long");
  expect_ran(run);
  expect_completed(run, frames() * 20);
  const json p = run.summary()["picture"];
  for (const char* check : {"frozen", "black", "flat", "clipped", "sheared"}) {
    EXPECT_TRUE(p[check]["applies"].get<bool>()) << check;
    EXPECT_EQ(p[check]["frames"], 0) << check << ": " << p.dump();
  }
}

// The plugin's requests in order, as krocap traced them on a kernel driver.
TEST_F(Matrix, TraceRequestsListsThePluginsRequestsInOrder) {
  const CaseRun run("trace_requests");
  expect_ran(run);
  expect_completed(run, frames());
  const auto lines = lines_of(read_text(run.case_file("requests.txt")));
  ASSERT_FALSE(lines.empty()) << run.describe();
  auto first = [&](const std::string& request) {
    for (std::size_t i = 0; i < lines.size(); ++i)
      if (lines[i].find(" " + request + " ") != std::string::npos) return static_cast<long>(i);
    return -1L;
  };
  EXPECT_NE(lines.front().find("VIDIOC_QUERYCAP driver=vivid"), std::string::npos) << lines.front();
  EXPECT_LT(first("VIDIOC_QUERYCAP"), first("VIDIOC_S_FMT"));
  EXPECT_LT(first("VIDIOC_S_FMT"), first("VIDIOC_REQBUFS"));
  EXPECT_LT(first("VIDIOC_REQBUFS"), first("VIDIOC_STREAMON"));
  EXPECT_LT(first("VIDIOC_STREAMON"), first("VIDIOC_DQBUF"));
  EXPECT_NE(lines.back().find("VIDIOC_STREAMOFF"), std::string::npos) << lines.back();
  long dequeued = 0;
  for (const std::string& line : lines) dequeued += line.find("VIDIOC_DQBUF ") != std::string::npos && line.find("-> 0") != std::string::npos;
  EXPECT_GE(dequeued, frames());
}

}  // namespace
