/*
 * Clients the simulator did not write, run against the simulated node with
 * LD_PRELOAD. v4l2-ctl from v4l-utils must pass --all, list the simulated
 * nodes and stream with memory mapping and user pointers, single- and
 * multi-planar; GStreamer's v4l2src, which streams on a duplicate of the
 * descriptor it opened, must stream too. The frames they save must carry
 * the test picture.
 *
 * This program does not link the simulator; only the processes it starts
 * load it.
 */
#include "frame_check.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

using namespace simtest;
namespace fs = std::filesystem;

namespace {

struct Outcome {
    // Stays -1 when the program could not be started; output then holds the reason.
    int exit_code = -1;
    std::string output;   /* stdout and stderr */
};

/* A scratch directory for one test, removed when the test passed. */
class Scratch {
public:
    Scratch()
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        // Parameterized names contain slashes, so the path can nest: suite "Runs/V4l2CtlStream"
        // with test "SavesOneHundredFramesOfThePattern/MmapSinglePlanar" gives three levels. This
        // is why create_directories is used. The destructor removes the innermost level.
        dir_ = fs::current_path() / (std::string("v4l2ctl-") + info->test_suite_name() + "-" + info->name());
        // A failed run leaves its directory behind; clearing it keeps old frames or logs from
        // being taken for this run's.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    ~Scratch()
    {
        if (!::testing::Test::HasFailure()) fs::remove_all(dir_);
    }
    std::string path(const std::string& name) const { return (dir_ / name).string(); }

private:
    fs::path dir_;
};

// A file that cannot be opened reads as an empty string, which then fails the callers' size or
// content checks.
std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

/* Runs program with the simulator preloaded and V4L2SIM_CONFIG set to config; `extra_env` replaces those variables. */
Outcome run_preloaded(const Scratch& scratch, const char* program, const std::vector<std::string>& args,
                      const std::string& config, const std::vector<std::string>& extra_env = {})
{
    std::vector<std::string> env;
    // Compares names up to and including the equals sign, so "TSAN_OPTIONS=report_bugs=0" replaces
    // TSAN_OPTIONS but not a variable whose name merely starts that way.
    auto replaced = [&](std::string_view v) {
        for (const std::string& x : extra_env)
            if (v.starts_with(x.substr(0, x.find('=') + 1))) return true;
        return false;
    };
    for (char** e = environ; *e; ++e) {
        std::string_view v(*e);
        // Inherited values are dropped before the new ones are added, because with two entries of
        // one name it is not certain which one the child would read.
        if (v.starts_with("LD_PRELOAD=") || v.starts_with("V4L2SIM_CONFIG=") || v.starts_with("ASAN_OPTIONS=") ||
            replaced(v))
            continue;
        env.emplace_back(v);
    }
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    env.push_back(std::string("LD_PRELOAD=") + SIM_PRELOAD);
    env.push_back("V4L2SIM_CONFIG=" + config);
    env.push_back("ASAN_OPTIONS=detect_leaks=0");   /* v4l2-ctl's own leaks are not ours */

    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    // These arrays point into the strings of argv and env, so neither vector may change between
    // here and the spawn. Both end with a null pointer, as posix_spawn requires.
    std::vector<char*> argp, envp;
    for (auto& a : argv) argp.push_back(a.data());
    argp.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    const std::string out = scratch.path("output.txt");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Must follow the open of descriptor 1: the actions run in order, and the other way round
    // stderr would go to the parent's stdout. Sharing one open file also gives both streams one
    // offset, so they append after each other instead of overwriting.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid;
    Outcome run;
    // The result is the error number itself, not -1 with errno. No PATH search is made, so program
    // has to be a path.
    const int spawned = posix_spawn(&pid, program, &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        run.output = std::string("cannot start ") + program + ": " + std::strerror(spawned);
        return run;
    }
    int status = 0;
    // A signal may interrupt the wait before the child has ended; only EINTR repeats it.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Death by a signal is reported the way a shell does it: signal 11 gives 139, so it cannot
    // pass for exit code 0.
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.output = read_file(out);
    return run;
}

Outcome run_v4l2ctl(const Scratch& scratch, const std::vector<std::string>& args, const std::string& config)
{
    return run_preloaded(scratch, V4L2CTL, args, config);
}

/* Checks a --stream-to file: its size and the picture and counter of every frame. */
void check_saved_frames(const std::string& path, const FrameSpec& spec, uint32_t frames)
{
    const std::string data = read_file(path);
    const size_t size = frame_size(spec.fourcc, spec.width, spec.height);
    // Checked before the loop so that each frame's span below lies inside data. For packed YUYV at
    // 320x240 a frame is 153600 bytes, and 100 frames are 15360000. A fatal failure here leaves
    // only this function; the calling test goes on.
    ASSERT_EQ(data.size(), size * frames) << "bytes saved";
    const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
    for (uint32_t n = 0; n < frames; ++n) {
        // An empty string means a match. Passing n ties each frame to its position, so a lost or
        // repeated frame fails even when the file size is right.
        ASSERT_EQ(check_packed_frame(spec, {bytes + n * size, size}, n), "") << "frame " << n;
    }
}

/* Requests found in the simulator's log file, one line each. */
std::vector<std::string> logged(const std::string& log, const std::string& request)
{
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        if (line.find(" " + request + " ") != std::string::npos) lines.push_back(line);
    return lines;
}

/* The number after "-> " in a log line: the request's result. */
int logged_result(const std::string& line)
{
    // Skips the three characters of the marker, so "-> 7" gives 7. A line without the marker gives
    // -1.
    const size_t at = line.find("-> ");
    return at == std::string::npos ? -1 : std::atoi(line.c_str() + at + 3);
}

TEST(V4l2Ctl, AllPasses)
{
    Scratch scratch;
    // The configuration is empty, so the name, size, control and frame rate looked for below are
    // the simulator's defaults. The strings include v4l2-ctl's column padding and must match it
    // exactly.
    const Outcome run = run_v4l2ctl(scratch, {"-d", "/dev/video0", "--all"}, "");
    ASSERT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("Driver name      : v4l2sim"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Video Capture Multiplanar"), std::string::npos);
    EXPECT_NE(run.output.find("Width/Height      : 640/480"), std::string::npos);
    EXPECT_NE(run.output.find("auto_exposure"), std::string::npos);
    EXPECT_NE(run.output.find("Frames per second: 30.000"), std::string::npos);
}

// One way of running v4l2-ctl and what it must lead to: spec describes the saved frames, while
// buffer_type and memory are the numbers expected in the logged buffer request.
struct StreamCase {
    const char* name;
    const char* io;            /* --stream-mmap or --stream-user */
    const char* config;
    std::vector<std::string> extra;
    FrameSpec spec;
    uint32_t buffer_type;
    uint32_t memory;
};

class V4l2CtlStream : public ::testing::TestWithParam<StreamCase> {};

TEST_P(V4l2CtlStream, SavesOneHundredFramesOfThePattern)
{
    const StreamCase& c = GetParam();
    Scratch scratch;
    const std::string frames = scratch.path("frames.raw");
    const std::string log = scratch.path("sim.log");
    std::vector<std::string> args = {"-d", "/dev/video0"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.insert(args.end(), {c.io, "--stream-count=100", "--stream-to=" + frames});
    // The case's settings are joined with semicolons to the ones every run shares. log_file names
    // the file that the checks on requests read back.
    const Outcome run = run_v4l2ctl(scratch, args, std::string(c.config) + ";unpaced=1;log_file=" + log);
    ASSERT_EQ(run.exit_code, 0) << run.output;
    check_saved_frames(frames, c.spec, 100);

    const std::string text = read_file(log);
    const auto reqbufs = logged(text, "VIDIOC_REQBUFS");
    // Fatal, since front() on an empty list is undefined.
    ASSERT_FALSE(reqbufs.empty());
    // Looks at the first request because a program may send more, for example with count 0 to free
    // its buffers. The space after the number keeps type=1 from matching type=10.
    EXPECT_NE(reqbufs.front().find(" type=" + std::to_string(c.buffer_type) + " "), std::string::npos) << reqbufs.front();
    EXPECT_NE(reqbufs.front().find(" memory=" + std::to_string(c.memory) + " "), std::string::npos) << reqbufs.front();
    EXPECT_EQ(logged(text, "VIDIOC_STREAMON").size(), 1u);
    // A lower bound, as dequeue attempts that returned no frame may be logged too, and the program
    // may take more buffers than it saves.
    EXPECT_GE(logged(text, "VIDIOC_DQBUF").size(), 100u);
}

// NM12 is the character code of V4L2_PIX_FMT_NV12M. The size must agree with the spec of the cases
// that use it.
const std::vector<std::string> nm12 = {"--set-fmt-video=width=640,height=480,pixelformat=NM12"};

// Covers both memory types with both buffer types. The single-planar cases get their size from the
// configuration and set no format, so they also rely on YUYV being the default. The multi-planar
// ones set theirs on the command line. The last argument turns each case's name into the test
// name, so names must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Runs, V4l2CtlStream,
    ::testing::Values(
        StreamCase{"MmapSinglePlanar", "--stream-mmap", "caps=capture,streaming,readwrite;size=320x240", {},
                   {V4L2_PIX_FMT_YUYV, 320, 240}, V4L2_BUF_TYPE_VIDEO_CAPTURE, V4L2_MEMORY_MMAP},
        StreamCase{"UserSinglePlanar", "--stream-user", "caps=capture,streaming,readwrite;size=320x240", {},
                   {V4L2_PIX_FMT_YUYV, 320, 240}, V4L2_BUF_TYPE_VIDEO_CAPTURE, V4L2_MEMORY_USERPTR},
        StreamCase{"MmapMultiplanarNM12", "--stream-mmap", "caps=capture,mplane,streaming", nm12,
                   {V4L2_PIX_FMT_NV12M, 640, 480}, V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE, V4L2_MEMORY_MMAP},
        StreamCase{"UserMultiplanarNM12", "--stream-user", "caps=capture,mplane,streaming", nm12,
                   {V4L2_PIX_FMT_NV12M, 640, 480}, V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE, V4L2_MEMORY_USERPTR}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(V4l2Ctl, SettingsFromAFileAndAControlSetOnTheCommandLine)
{
    Scratch scratch;
    const std::string config = scratch.path("sim.conf");
    // The temporary stream is destroyed at the end of this statement, so the file is written and
    // closed before the child starts. Its path is then passed where other tests pass the settings
    // themselves.
    std::ofstream(config) << "# a simulated camera for v4l2-ctl\n"
                             "caps=capture,streaming\n"
                             "format=NV12\n"
                             "size=160x120\n"
                             "unpaced=1\n";
    const std::string frames = scratch.path("frames.raw");
    // Control and streaming are asked of the same process, so the flip must already show in frame
    // 0. The true at the end of the spec below goes with horizontal_flip=1.
    const Outcome run = run_v4l2ctl(scratch,
                                {"-d", "/dev/video0", "--set-ctrl=horizontal_flip=1", "--stream-mmap",
                                 "--stream-count=10", "--stream-to=" + frames},
                                config);
    ASSERT_EQ(run.exit_code, 0) << run.output;
    check_saved_frames(frames, {V4L2_PIX_FMT_NV12, 160, 120, true}, 10);
}

TEST(V4l2Ctl, ListDevicesGroupsTheSimulatedNodesByCardAndBus)
{
    Scratch scratch;
    // The keys after device=/dev/video7 describe that node alone: /dev/video0 must still appear
    // under the default card and bus. Each expected string spans the heading and the line after
    // it, so a node listed under the wrong heading fails.
    const Outcome run = run_v4l2ctl(scratch, {"--list-devices"},
                                    "paths=/dev/video0,/dev/video7;device=/dev/video7;card=second camera;"
                                    "bus_info=usb-0000:00:14.0-2");
    ASSERT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("v4l2sim camera (platform:v4l2sim-0):\n\t/dev/video0\n"), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("second camera (usb-0000:00:14.0-2):\n\t/dev/video7\n"), std::string::npos)
        << run.output;
}

TEST(V4l2Ctl, InjectedFaultsReachThePreloadedProgram)
{
    Scratch scratch;
    // The exit code is not asserted. The evidence is the message in the captured output, which
    // must name the request and carry the text for EIO.
    const Outcome run = run_v4l2ctl(scratch, {"-d", "/dev/video0", "--stream-mmap", "--stream-count=5"},
                                "unpaced=1;fault=STREAMON:EIO:always");
    EXPECT_NE(run.output.find("VIDIOC_STREAMON"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("Input/output error"), std::string::npos) << run.output;
}

/* v4l2-ctl reads an HDMI input of the simulator as it reads vivid's: each request, what it prints. */
struct HdmiCase {
    const char* name;
    std::vector<std::string> args;
    const char* config;
    std::vector<std::string> printed;   /* each is in the output */
    bool succeeds;
};
void PrintTo(const HdmiCase& c, std::ostream* os) { *os << c.name; }

class V4l2CtlHdmi : public ::testing::TestWithParam<HdmiCase> {};

TEST_P(V4l2CtlHdmi, PrintsWhatTheInputSends)
{
    const HdmiCase& c = GetParam();
    Scratch scratch;
    const Outcome run = run_v4l2ctl(scratch, c.args, c.config);
    EXPECT_EQ(run.exit_code == 0, c.succeeds) << run.output;
    for (const std::string& text : c.printed) EXPECT_NE(run.output.find(text), std::string::npos) << run.output;
}

constexpr const char* hdmi_input = "input_types=camera,hdmi;dv_timings=1280x720p60;input=1";

INSTANTIATE_TEST_SUITE_P(
    Requests, V4l2CtlHdmi,
    ::testing::Values(
        HdmiCase{"ListInputs", {"--list-inputs"}, hdmi_input,
                 {"Name        : Camera 0", "Name        : HDMI 1", "Capabilities: 0x00000002 (DV timings)"}, true},
        HdmiCase{"QueryTimings", {"--query-dv-timings"}, hdmi_input,
                 {"Active width: 1280", "Active height: 720", "Total width: 1650", "Pixelclock: 74250000 Hz (60.00 frames per second)",
                  "Horizontal frontporch: 110", "Vertical backporch: 20", "CTA-861 VIC: 4"},
                 true},
        HdmiCase{"ListTimings", {"--list-dv-timings"}, hdmi_input,
                 {"Index: 0\n\tActive width: 640", "Index: 7\n\tActive width: 3840"}, true},
        HdmiCase{"ComposeInALargerBuffer",
                 {"--set-fmt-video=width=1920,height=1080", "--get-selection", "target=compose"}, hdmi_input,
                 {"compose, Left 0, Top 0, Width 1280, Height 720"}, true},
        HdmiCase{"NoSignal", {"--query-dv-timings"}, "input_types=hdmi;input_status=no_signal",
                 {"VIDIOC_QUERY_DV_TIMINGS: failed: Link has been severed"}, false},
        HdmiCase{"NoSignalStatus", {"--list-inputs"}, "input_types=hdmi;input_status=no_signal",
                 {"Status      : 0x00000002 (no signal)"}, true},
        HdmiCase{"CameraInputHasNoTimings", {"--query-dv-timings"}, "input_types=camera,hdmi",
                 {"VIDIOC_QUERY_DV_TIMINGS: failed: No data available"}, false}),
    [](const auto& info) { return std::string(info.param.name); });

struct GstCase {
    const char* name;
    const char* config;
    const char* caps;          /* the filter after v4l2src; empty for none */
    bool save;                 /* filesink and check the frames, or fakesink */
    FrameSpec spec;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the structure.
void PrintTo(const GstCase& c, std::ostream* os) { *os << c.name; }

class GstLaunch : public ::testing::TestWithParam<GstCase> {};

/* v4l2src opens the node, then streams on a dup() of that descriptor. */
TEST_P(GstLaunch, V4l2srcStreamsOneHundredBuffersThroughADuplicatedDescriptor)
{
    if (std::string_view(GST_LAUNCH).empty())
        GTEST_SKIP() << "gst-launch-1.0 is not installed (Debian: gstreamer1.0-tools, gstreamer1.0-plugins-good)";
    const GstCase& c = GetParam();
    Scratch scratch;
    const std::string frames = scratch.path("frames.raw");
    const std::string log = scratch.path("sim.log");
    // No shell is involved, so each element reaches gst-launch as one argument, and "!" and the
    // caps string need no quoting.
    std::vector<std::string> args = {"-q", "v4l2src", "device=/dev/video0", "num-buffers=100", "io-mode=mmap"};
    if (*c.caps) args.insert(args.end(), {"!", c.caps});
    if (c.save)
        args.insert(args.end(), {"!", "filesink", "location=" + frames});
    else
        args.insert(args.end(), {"!", "fakesink"});
    /* GStreamer's threads synchronise through GLib's atomics, which a thread-sanitized simulator's
       runtime does not see in GStreamer's own, uninstrumented code: its reports there are not about
       the simulator, so they are not made (the simulator's own races show in the in-process tests). */
    const std::vector<std::string> env = SIM_UNDER_TSAN ? std::vector<std::string>{"TSAN_OPTIONS=report_bugs=0"}
                                                        : std::vector<std::string>{};
    const Outcome run =
        run_preloaded(scratch, GST_LAUNCH, args, std::string(c.config) + ";unpaced=1;log_file=" + log, env);
    ASSERT_EQ(run.exit_code, 0) << run.output;
    if (c.save) check_saved_frames(frames, c.spec, 100);

    const std::string text = read_file(log);
    const auto dups = logged(text, "dup");
    // Exactly one duplicate is required, because its number identifies the copy in the checks
    // below. The log in the message is cut to 4000 characters.
    ASSERT_EQ(dups.size(), 1u) << text.substr(0, 4000);
    // If the dup line ends in "-> 9", both the STREAMON and the STREAMOFF line must contain " fd=9
    // "; the closing space rules out fd=90.
    const int copy = logged_result(dups[0]);
    const auto streamon = logged(text, "VIDIOC_STREAMON");
    ASSERT_EQ(streamon.size(), 1u);
    EXPECT_NE(streamon[0].find(" fd=" + std::to_string(copy) + " "), std::string::npos) << streamon[0];
    const auto sfmt = logged(text, "VIDIOC_S_FMT");
    ASSERT_FALSE(sfmt.empty());
    // The last S_FMT counts, since negotiation may set several formats. The fourcc is read as four
    // characters from memory, lowest byte first on a little-endian machine, so V4L2_PIX_FMT_NV12M
    // becomes "NM12".
    EXPECT_NE(sfmt.back().find("pixelformat=" + std::string(reinterpret_cast<const char*>(&c.spec.fourcc), 4)),
              std::string::npos) << sfmt.back();
    EXPECT_GE(logged(text, "VIDIOC_DQBUF").size(), 100u);
    /* the stream ended through the copy (v4l2src leaves the copy itself open at exit) */
    const auto streamoff = logged(text, "VIDIOC_STREAMOFF");
    ASSERT_EQ(streamoff.size(), 1u);
    EXPECT_NE(streamoff[0].find(" fd=" + std::to_string(copy) + " "), std::string::npos) << streamoff[0];
}

// GStreamer names the pixel layout without regard to how many V4L2 planes carry it, so caps of
// NV12 go with NV12 or NV12M in the spec, and I420 with YUV420M. The fakesink case saves nothing,
// so only the fourcc of its spec is compared.
INSTANTIATE_TEST_SUITE_P(
    Pipelines, GstLaunch,
    ::testing::Values(
        GstCase{"MmapSinglePlanarToFakesink", "caps=capture,streaming", "", false, {V4L2_PIX_FMT_YUYV, 640, 480}},
        GstCase{"MmapSinglePlanarNV12", "caps=capture,streaming", "video/x-raw,format=NV12,width=320,height=240",
                true, {V4L2_PIX_FMT_NV12, 320, 240}},
        GstCase{"MmapMultiplanarNM12", "caps=capture,mplane,streaming",
                "video/x-raw,format=NV12,width=320,height=240", true, {V4L2_PIX_FMT_NV12M, 320, 240}},
        GstCase{"MmapMultiplanarYM12", "caps=capture,mplane,streaming;formats=YM12",
                "video/x-raw,format=I420,width=320,height=240", true, {V4L2_PIX_FMT_YUV420M, 320, 240}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
