/*
 * krocap run as a process against its simulated camera: what it captures
 * through each I/O method and format, the files it writes, the JSON summary,
 * its exit statuses and how it ends on a signal.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "krocap_process.h"
#include "v4l2sim/v4l2sim.h"

namespace fs = std::filesystem;
using krocap_test::Picture;
using krocap_test::Result;
using nlohmann::json;

namespace {

constexpr uint32_t kWidth = 320;
constexpr uint32_t kHeight = 240;
constexpr int kTolerance = 12;   // per colour component, after YUV to RGB

std::string describe(const Result& r)
{
    return "status " + std::to_string(r.status) + (r.timed_out ? " (timed out)" : "") +
           (r.signal ? " signal " + std::to_string(r.signal) : "") + "\n--- stdout:\n" + r.out +
           "\n--- stderr:\n" + r.err;
}

::testing::AssertionResult near(krocap_test::Rgb got, v4l2sim::Rgb want, int tolerance = kTolerance)
{
    if (std::abs(got.r - want.r) <= tolerance && std::abs(got.g - want.g) <= tolerance &&
        std::abs(got.b - want.b) <= tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got (" << got.r << "," << got.g << "," << got.b << ") want ("
                                         << int(want.r) << "," << int(want.g) << "," << int(want.b) << ")";
}

// The simulated camera's bars at their centres and its grey marker block, as
// the flips place them.
void expect_pattern(const Picture& p, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, bool hflip = false,
                    bool vflip = false)
{
    for (uint32_t b = 0; b < 8; ++b) {
        const uint32_t x = (2 * b + 1) * w / 16;
        const unsigned bar = v4l2sim::bar_at(hflip ? w - 1 - x : x, w);
        EXPECT_TRUE(near(p.at(x0 + x, y0 + h / 2), v4l2sim::bar_rgb[bar])) << "bar centre at x " << x;
    }
    const uint32_t mx = hflip ? w - 1 - w / 16 : w / 16;
    const uint32_t my = vflip ? h - 1 - h / 16 : h / 16;
    EXPECT_TRUE(near(p.at(x0 + mx, y0 + my), v4l2sim::marker_rgb)) << "marker block at " << mx << "," << my;
}

uint32_t le32(const std::string& bytes, size_t at)
{
    return static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1]) << 8 |
           static_cast<uint8_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 3])) << 24;
}

class Krocap : public ::testing::Test {
protected:
    void SetUp() override { dir_ = krocap_test::fresh_test_dir(KROCAP_TEST_WORK_DIR); }

    fs::path file(const std::string& name) const { return dir_ / name; }

    // A short, unpaced capture from the simulated camera at the test size.
    Result capture(std::vector<std::string> args, uint64_t frames = 6) const
    {
        std::vector<std::string> all = {"--simulate", "--width", std::to_string(kWidth), "--height",
                                        std::to_string(kHeight), "--frames", std::to_string(frames), "--json"};
        if (std::find(args.begin(), args.end(), "--sim") == args.end())
            all.insert(all.end(), {"--sim", "unpaced=1"});
        all.insert(all.end(), args.begin(), args.end());
        return krocap_test::run(all, dir_);
    }

    Result krocap(const std::vector<std::string>& args) const { return krocap_test::run(args, dir_); }

    fs::path dir_;
};

// ---- formats and I/O methods ---------------------------------------------------

struct CaptureCase {
    std::string name;
    std::vector<std::string> args;
    std::string driver_fourcc;   // what the driver was asked for
    uint32_t planes;
    uint32_t bytes_per_frame;
};

std::ostream& operator<<(std::ostream& out, const CaptureCase& c)
{
    return out << c.name;
}

constexpr uint32_t k420 = kWidth * kHeight * 3 / 2;
constexpr uint32_t k422 = kWidth * kHeight * 2;

class Capture : public Krocap, public ::testing::WithParamInterface<CaptureCase> {};

// Every frame reaches --out whole and in order, and the last one comes out
// as a PNG of the frame's size showing the camera's bars.
TEST_P(Capture, WritesEveryFrameAndThePicture)
{
    const CaptureCase& c = GetParam();
    constexpr uint64_t frames = 6;
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--out", file("frames.raw").string(), "--png", file("frame.png").string()});
    const Result r = capture(args, frames);
    ASSERT_EQ(r.status, 0) << describe(r);

    const json j = r.json();
    ASSERT_TRUE(j.is_object()) << describe(r);
    EXPECT_EQ(j["frames"], frames);
    EXPECT_EQ(j["exit_reason"], "completed");
    EXPECT_EQ(j["driver_format"]["fourcc"], c.driver_fourcc);
    EXPECT_EQ(j["driver_format"]["planes"], c.planes);
    EXPECT_EQ(j["frame_bytes"], c.bytes_per_frame);

    const std::string raw = krocap_test::read_file(file("frames.raw"));
    ASSERT_EQ(raw.size(), frames * c.bytes_per_frame);
    EXPECT_EQ(j["out_bytes"], raw.size());
    // The camera stamps its frame counter into the first bytes of each frame.
    for (uint64_t i = 1; i < frames; ++i)
        EXPECT_GT(le32(raw, i * c.bytes_per_frame), le32(raw, (i - 1) * c.bytes_per_frame)) << "frame " << i;

    const auto picture = krocap_test::read_png(file("frame.png"));
    ASSERT_TRUE(picture) << describe(r);
    ASSERT_EQ(picture->width, kWidth);
    ASSERT_EQ(picture->height, kHeight);
    expect_pattern(*picture, 0, 0, kWidth, kHeight);
}

INSTANTIATE_TEST_SUITE_P(
    Formats, Capture,
    ::testing::Values(CaptureCase{"YUYV", {"--format", "YUYV"}, "YUYV", 1, k422},
                      CaptureCase{"NV12", {"--format", "NV12"}, "NV12", 1, k420},
                      CaptureCase{"NV21", {"--format", "NV21"}, "NV21", 1, k420},
                      CaptureCase{"YU12", {"--format", "YU12"}, "YU12", 1, k420},
                      CaptureCase{"I420", {"--format", "I420"}, "YU12", 1, k420},
                      CaptureCase{"NM12", {"--format", "NM12"}, "NM12", 2, k420},
                      CaptureCase{"NV12_mplane2", {"--format", "NV12", "--mplane", "2"}, "NM12", 2, k420},
                      CaptureCase{"NM21", {"--format", "NM21"}, "NM21", 2, k420},
                      CaptureCase{"YM12", {"--format", "YM12"}, "YM12", 3, k420},
                      CaptureCase{"BG12", {"--format", "BG12"}, "BG12", 1, k422},
                      CaptureCase{"RG12", {"--format", "RG12"}, "RG12", 1, k422}),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    IoMethods, Capture,
    ::testing::Values(CaptureCase{"mmap_YUYV", {"--io", "mmap"}, "YUYV", 1, k422},
                      CaptureCase{"userptr_YUYV", {"--io", "userptr"}, "YUYV", 1, k422},
                      CaptureCase{"read_YUYV", {"--io", "read"}, "YUYV", 1, k422},
                      CaptureCase{"userptr_NV12", {"--io", "userptr", "--format", "NV12"}, "NV12", 1, k420},
                      CaptureCase{"read_YU12", {"--io", "read", "--format", "YU12"}, "YU12", 1, k420},
                      CaptureCase{"userptr_NM12", {"--io", "userptr", "--format", "NM12"}, "NM12", 2, k420},
                      CaptureCase{"read_NM12", {"--io", "read", "--format", "NM12"}, "NM12", 2, k420},
                      CaptureCase{"userptr_BG12", {"--io", "userptr", "--format", "BG12"}, "BG12", 1, k422}),
    [](const auto& info) { return info.param.name; });

// The flips that --rotate asks the driver for show in the picture.
TEST_F(Krocap, RotateFlipsThePicture)
{
    struct Case {
        const char* rotate;
        bool hflip, vflip;
    };
    for (const Case& c : {Case{"1", true, true}, Case{"2", true, false}, Case{"3", false, true}}) {
        SCOPED_TRACE(std::string("--rotate ") + c.rotate);
        const Result r = capture({"--rotate", c.rotate, "--png", file("frame.png").string()}, 2);
        ASSERT_EQ(r.status, 0) << describe(r);
        const auto picture = krocap_test::read_png(file("frame.png"));
        ASSERT_TRUE(picture);
        expect_pattern(*picture, 0, 0, kWidth, kHeight, c.hflip, c.vflip);
    }
}

// JPEG frames go to --out as they came. The simulated camera's are no real
// JPEG: the picture and the sheet that were asked for cannot be drawn, the
// run says so and fails, and the last frame is kept as it came.
TEST_F(Krocap, JpegFramesAreWrittenAsTheyCame)
{
    const Result r = capture({"--format", "MJPG", "--png", file("frame.png").string(), "--contact-sheet",
                              file("sheet.png").string(), "--out", file("frames.raw").string()});
    ASSERT_EQ(r.status, 1) << describe(r);
    const json j = r.json();
    EXPECT_EQ(j["exit_reason"], "output failed");
    EXPECT_EQ(j["files"]["jpeg"], file("frame.jpg").string());
    EXPECT_FALSE(fs::exists(file("frame.png")));
    EXPECT_FALSE(fs::exists(file("sheet.png")));
    EXPECT_NE(j["notes"].dump().find("the JPEG frame does not decode"), std::string::npos) << j["notes"];

    const std::string jpeg = krocap_test::read_file(file("frame.jpg"));
    const uint32_t payload = v4l2sim::Config{}.payload;
    ASSERT_EQ(jpeg.size(), payload);
    EXPECT_EQ(jpeg.substr(0, 4), std::string("\xff\xd8\xff\xfe", 4));
    EXPECT_EQ(jpeg.substr(4, 8), v4l2sim::compressed_magic);
    EXPECT_EQ(jpeg.substr(jpeg.size() - 2), std::string("\xff\xd9", 2));
    EXPECT_EQ(fs::file_size(file("frames.raw")), 6u * payload);
}

// Thumbnails of frames spread over the run, four to a row, each showing the bars.
TEST_F(Krocap, ContactSheetShowsThumbnailsInRows)
{
    constexpr uint32_t thumb_w = 160, thumb_h = kHeight * thumb_w / kWidth, gap = 4;
    struct Case {
        uint64_t frames;
        uint32_t thumbnails;
    };
    for (const Case& c : {Case{5, 5}, Case{40, 12}}) {
        SCOPED_TRACE(std::to_string(c.frames) + " frames");
        const Result r = capture({"--contact-sheet", file("sheet.png").string()}, c.frames);
        ASSERT_EQ(r.status, 0) << describe(r);
        const auto sheet = krocap_test::read_png(file("sheet.png"));
        ASSERT_TRUE(sheet);
        const uint32_t columns = std::min<uint32_t>(4, c.thumbnails), rows = (c.thumbnails + 3) / 4;
        ASSERT_EQ(sheet->width, columns * thumb_w + (columns + 1) * gap);
        ASSERT_EQ(sheet->height, rows * thumb_h + (rows + 1) * gap);
        for (uint32_t i = 0; i < c.thumbnails; ++i)
            expect_pattern(*sheet, gap + (i % 4) * (thumb_w + gap), gap + (i / 4) * (thumb_h + gap), thumb_w,
                           thumb_h);
        EXPECT_TRUE(near(sheet->at(1, 1), {32, 32, 32}, 0)) << "the gaps are dark grey";
    }
}

// ---- what reaches the driver --------------------------------------------------

// The first line of the simulated camera's request log that names `request`.
std::string request_line(const std::string& log, const std::string& request)
{
    const size_t at = log.find(" " + request + " ");
    if (at == std::string::npos)
        return {};
    const size_t begin = log.rfind('\n', at);
    const size_t end = log.find('\n', at);
    return log.substr(begin == std::string::npos ? 0 : begin + 1, end == std::string::npos ? end : end - begin - 1);
}

// The options arrive as the plugin's properties and from there at the driver:
// the request log of the simulated camera shows them.
TEST_F(Krocap, OptionsReachTheDriver)
{
    const fs::path log = file("requests.log");
    const Result r = capture({"--sim", "unpaced=1;log_file=" + log.string(), "--fps", "12.5", "--input", "1",
                              "--buffers", "4", "--ae", "0", "--wdr", "3", "--format", "NV21"});
    ASSERT_EQ(r.status, 0) << describe(r);
    const std::string requests = krocap_test::read_file(log);
    struct Expected {
        const char* request;
        const char* fragment;
    };
    for (const Expected& e : {
             Expected{"VIDIOC_S_INPUT", "index=1"},   // the simulated camera was given a second input
             Expected{"VIDIOC_S_PARM", "timeperframe=2/25 reserved1=3"},   // 12.5 fps as 2/25 s, wdr 3
             Expected{"VIDIOC_S_FMT", "pixelformat=NV21 width=320 height=240"},
             Expected{"VIDIOC_REQBUFS", "count=4"},
             Expected{"VIDIOC_S_CTRL", "id=0x9a0901 value=1"},   // exposure: manual
         })
        EXPECT_NE(request_line(requests, e.request).find(e.fragment), std::string::npos)
            << e.request << ": " << request_line(requests, e.request);
    EXPECT_NE(requests.find("id=0x980912 value=0"), std::string::npos)   // no automatic gain
        << requests;

    const json j = r.json();
    EXPECT_EQ(j["fps_n"], 2);
    EXPECT_EQ(j["fps_d"], 25);
    EXPECT_DOUBLE_EQ(j["requested_fps"].get<double>(), 12.5);
}

// --fps RATE is sent as the interval 1/RATE, in lowest terms.
TEST_F(Krocap, FrameRateIsSentAsAnInterval)
{
    struct Case {
        const char* fps;
        const char* timeperframe;
    };
    int run = 0;
    for (const Case& c : {Case{"30", "timeperframe=1/30"}, Case{"29.97", "timeperframe=100/2997"},
                          Case{"30000/1001", "timeperframe=1001/30000"}}) {
        SCOPED_TRACE(c.fps);
        const fs::path log = file("requests-" + std::to_string(++run) + ".log");
        const Result r = capture({"--sim", "unpaced=1;log_file=" + log.string(), "--fps", c.fps}, 2);
        ASSERT_EQ(r.status, 0) << describe(r);
        EXPECT_NE(request_line(krocap_test::read_file(log), "VIDIOC_S_PARM").find(c.timeperframe), std::string::npos);
    }
}

// ---- the summary ---------------------------------------------------------------

TEST_F(Krocap, JsonSummaryOfAPacedRun)
{
    constexpr uint64_t frames = 10;
    const Result r = capture({"--sim", "fps=30", "--fps", "30"}, frames);
    ASSERT_EQ(r.status, 0) << describe(r);
    const json j = r.json();
    ASSERT_TRUE(j.is_object()) << describe(r);

    for (const char* key : {"frames", "requested_fps", "measured_fps", "first_pts_us", "last_pts_us", "jitter_us",
                            "late_frames", "cpu_ns_per_frame", "width", "height", "start_result"})
        EXPECT_TRUE(j.contains(key) && j[key].is_number()) << key;
    for (const char* key : {"format", "io", "exit_reason"})
        EXPECT_TRUE(j.contains(key) && j[key].is_string()) << key;
    ASSERT_TRUE(j["error_posts"].is_array());

    EXPECT_EQ(j["frames"], frames);
    EXPECT_EQ(j["width"], kWidth);
    EXPECT_EQ(j["height"], kHeight);
    EXPECT_EQ(j["format"], "YUYV");
    EXPECT_EQ(j["io"], "mmap");
    EXPECT_EQ(j["start_result"], 0);
    EXPECT_EQ(j["stop_result"], 0);
    EXPECT_EQ(j["exit_reason"], "completed");
    EXPECT_TRUE(j["error_posts"].empty());
    EXPECT_EQ(j["first_pts_us"], 0);
    EXPECT_DOUBLE_EQ(j["requested_fps"].get<double>(), 30.0);
    // The camera runs at 30 frames per second; the pts span nine intervals.
    EXPECT_NEAR(j["measured_fps"].get<double>(), 30.0, 7.5);
    EXPECT_NEAR(j["last_pts_us"].get<double>(), 9 * 33333.0, 9 * 33333.0 * 0.25);
    EXPECT_LT(j["jitter_us"].get<double>(), 33333.0 / 2);
    EXPECT_LE(j["late_frames"].get<int>(), 2);
    EXPECT_GT(j["cpu_ns_per_frame"].get<double>(), 0);
}

TEST_F(Krocap, TextSummaryAndStatusReadback)
{
    const fs::path ini = file("tuning.ini"), opd = file("regions.opd");
    std::ofstream(ini, std::ios::binary) << std::string(64, '\x11');
    std::ofstream(opd, std::ios::binary) << std::string(32, '\x22');
    const Result r = krocap({"--simulate", "--sim", "unpaced=1", "--frames", "5", "--isp", "--ini", ini.string(),
                             "--opd", opd.string(), "--opd-tune", "--status"});
    ASSERT_EQ(r.status, 0) << describe(r);
    for (const char* fragment : {"completed: 5 frames", "fps measured", "jitter", "late", "error posts",
                                 "ns per frame", "5 frames carried AE statistics", "brightness=11", "backlt=26"})
        EXPECT_NE(r.out.find(fragment), std::string::npos) << fragment << "\n" << r.out;
}

// The ISP channel through the ISP stand-in: tuning pushed, AE statistics on
// every frame, and the status keys read back while it runs. Standard output
// stays pure JSON although the plugin prints the push results there.
TEST_F(Krocap, IspStatisticsAndStatusInJson)
{
    const fs::path ini = file("tuning.ini"), opd = file("regions.opd");
    std::ofstream(ini, std::ios::binary) << std::string(64, '\x11');
    std::ofstream(opd, std::ios::binary) << std::string(32, '\x22');
    constexpr uint64_t frames = 5;
    const Result r = capture({"--isp", "--ini", ini.string(), "--opd", opd.string(), "--opd-tune", "--status"}, frames);
    ASSERT_EQ(r.status, 0) << describe(r);
    const json j = r.json();
    ASSERT_TRUE(j.is_object()) << describe(r);
    EXPECT_EQ(j["ae_frames"], frames);
    EXPECT_NE(r.err.find("isp_set_cfg_all(ch:0) SUCCESS"), std::string::npos) << r.err;

    // The ISP stand-in's default readings.
    const json expected = {{"expbias", 31},   {"exposure", 12},      {"isosensitive", 14}, {"gain", 13},
                           {"colortemp", 15}, {"pltmstrength", 16},  {"pltmstrength2", 17}, {"brightness", 11},
                           {"saturation", 32}, {"sharpness", 33},    {"nrattr", 22},       {"diggain", 21},
                           {"hightlt", 25},   {"backlt", 26}};
    EXPECT_EQ(j["status"], expected);
}

// ---- downstream ------------------------------------------------------------------

// Downstream may hold more frames than there are buffers: create then waits,
// the workers release on their stall timer and the run still ends.
TEST_F(Krocap, HoldingEveryBufferDoesNotLockUp)
{
    constexpr uint64_t frames = 12;
    const Result r = capture({"--buffers", "3", "--hold", "2", "--release-threads", "2", "--out",
                              file("frames.raw").string()},
                             frames);
    ASSERT_EQ(r.status, 0) << describe(r);
    const json j = r.json();
    EXPECT_EQ(j["frames"], frames);
    EXPECT_GT(j["stall_releases"].get<int>(), 0);
    EXPECT_GT(j["buffer_waits"].get<int>(), 0);
    EXPECT_NE(r.err.find("may hold 4 frames of 3 buffers"), std::string::npos) << r.err;
    EXPECT_EQ(fs::file_size(file("frames.raw")), frames * k422);
}

// The plugin's wait for a free buffer is no warning: it shows only with
// --verbose, and is counted either way.
TEST_F(Krocap, VerboseShowsEveryTrace)
{
    for (const bool verbose : {false, true}) {
        SCOPED_TRACE(verbose ? "--verbose" : "quiet");
        std::vector<std::string> args = {"--buffers", "2", "--hold", "2", "--release-threads", "1"};
        if (verbose)
            args.push_back("--verbose");
        const Result r = capture(args, 3);
        ASSERT_EQ(r.status, 0) << describe(r);
        EXPECT_GT(r.json()["buffer_waits"].get<int>(), 0);
        EXPECT_EQ(r.err.find("no more free v4l2buf") != std::string::npos, verbose) << r.err;
    }
}

// ---- how it ends -----------------------------------------------------------------

class Interrupt : public Krocap, public ::testing::WithParamInterface<int> {};

// --frames 0 runs until a signal; the run then ends cleanly: every frame
// released and written, stop and finalize done, the summary printed.
TEST_P(Interrupt, EndsCleanly)
{
    const fs::path raw = file("frames.raw");
    krocap_test::Process process({"--simulate", "--width", std::to_string(kWidth), "--height", std::to_string(kHeight),
                                  "--frames", "0", "--json", "--out", raw.string(), "--contact-sheet",
                                  file("sheet.png").string()},
                                 dir_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!(fs::exists(raw) && fs::file_size(raw) >= 5 * k422) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    process.signal(GetParam());
    const Result r = process.wait();
    ASSERT_EQ(r.status, 0) << describe(r);
    const json j = r.json();
    ASSERT_TRUE(j.is_object()) << describe(r);
    EXPECT_EQ(j["exit_reason"], "interrupted");
    EXPECT_EQ(j["stop_result"], 0);
    const uint64_t frames = j["frames"];
    EXPECT_GE(frames, 5u);
    EXPECT_EQ(fs::file_size(raw), frames * k422);
    EXPECT_TRUE(krocap_test::read_png(file("sheet.png")));
}

INSTANTIATE_TEST_SUITE_P(Signals, Interrupt, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) { return info.param == SIGINT ? "SIGINT" : "SIGTERM"; });

TEST_F(Krocap, MissingDeviceSuggestsSimulate)
{
    const Result r = krocap({"--device", file("video9").string(), "--json"});
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_NE(r.err.find("--simulate"), std::string::npos) << r.err;
    EXPECT_EQ(r.json()["exit_reason"], "no device");
}

TEST_F(Krocap, PluginThatDoesNotLoad)
{
    const Result r = capture({"--plugin", file("libnone.so").string()});
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_NE(r.err.find("cannot load the plugin"), std::string::npos) << r.err;
    EXPECT_EQ(r.json()["exit_reason"], "plugin not loaded");
}

// Without --simulate the simulated camera serves nothing: the plugin itself
// finds that a regular file is no capture node, and its reason is shown.
TEST_F(Krocap, StartFailureShowsThePluginsReason)
{
    std::ofstream(file("video0")) << "not a device\n";
    const Result r = krocap({"--device", file("video0").string(), "--json"});
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_NE(r.err.find("is no device"), std::string::npos) << r.err;
    const json j = r.json();
    EXPECT_EQ(j["exit_reason"], "start failed");
    EXPECT_EQ(j["start_result"], -1);
}

TEST_F(Krocap, UnknownFormatFailsToStart)
{
    const Result r = capture({"--format", "H264"});
    EXPECT_EQ(r.status, 1) << describe(r);
    EXPECT_NE(r.err.find("Unknown pixel format"), std::string::npos) << r.err;
    EXPECT_EQ(r.json()["exit_reason"], "start failed");
}

// A node that goes away while streaming: create gives no frame, the error
// post of the broken buffer cycle is reported and the status is 1.
TEST_F(Krocap, CaptureFailureEndsWithStatusOne)
{
    const Result r = capture({"--sim", "unpaced=1;unplug_after=4"}, 20);
    EXPECT_EQ(r.status, 1) << describe(r);
    const json j = r.json();
    ASSERT_TRUE(j.is_object()) << describe(r);
    EXPECT_EQ(j["exit_reason"], "capture failed");
    EXPECT_LE(j["frames"].get<int>(), 4);
    bool broken_cycle = false;
    for (const json& post : j["error_posts"])
        broken_cycle |= post["code"] == 33;
    EXPECT_TRUE(broken_cycle) << j["error_posts"];
}

TEST_F(Krocap, BadUsageExitsWithTwo)
{
    const std::vector<std::vector<std::string>> cases = {
        {"--frames", "many"}, {"--rotate", "4"},      {"--io", "dma"},        {"--format", "NV1"},
        {"--fps", "fast"},    {"--no-such-option"},   {"--format", "NM12", "--mplane", "3"},
        {"--ini", "tuning"},  {"--sim", "unpaced=1"}, {"--release-threads", "0"},
    };
    for (const auto& args : cases) {
        std::vector<std::string> all = args;
        all.push_back("--json");
        const Result r = krocap(all);
        SCOPED_TRACE(args.front() + (args.size() > 1 ? " " + args[1] : ""));
        EXPECT_EQ(r.status, 2) << describe(r);
        EXPECT_FALSE(r.err.empty());
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
}

TEST_F(Krocap, HelpExplainsTheFrameInterval)
{
    const Result r = krocap({"--help"});
    EXPECT_EQ(r.status, 0) << describe(r);
    for (const char* fragment : {"--simulate", "--release-threads", "fps_n", "fps_d=30", "fps_n=2 fps_d=25"})
        EXPECT_NE(r.out.find(fragment), std::string::npos) << fragment;
}

// Options show the names of their arguments (N, FILE, RATE), never the
// parser's forms or defaults of flags.
TEST_F(Krocap, HelpShowsPlainArgumentNames)
{
    const Result r = krocap({"--help"});
    ASSERT_EQ(r.status, 0) << describe(r);
    for (const char* form : {"UINT", "TEXT", "FLOAT", "INT ", "INT:", "{false}", "{true}", "[1 - ", "ENUM"})
        EXPECT_EQ(r.out.find(form), std::string::npos) << form << " in:\n" << r.out;
    // Listed, its description right after its name (no "{false}" between).
    EXPECT_NE(r.out.find("--no-picture-checks  "), std::string::npos) << r.out;
}

} // namespace
