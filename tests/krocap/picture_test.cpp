/*
 * krocap judging the picture, run as a process against its simulated
 * camera: the picture checks catch frozen, black and sheared streams and
 * raise nothing on the camera's bars; --expect bars passes on the bars of
 * every planar layout and fails on a picture that is not bars; the request
 * trace lists what the plugin asked of the node, in order, with a failed
 * request's errno named; and the checks stay cheap.
 */
#include <gtest/gtest.h>

#include <pixfmt/bars.h>
#include <v4l2sim/v4l2sim.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "krocap_process.h"

namespace fs = std::filesystem;
using krocap_test::count_of;
using krocap_test::explain;
using krocap_test::has;
using krocap_test::Result;
using nlohmann::json;

namespace {

// The bars krocap checks against are the ones the simulated camera draws.
constexpr bool same_bars()
{
    for (unsigned i = 0; i < 8; ++i)
        if (pixfmt::bars_100.bars[i].r != v4l2sim::bar_rgb[i].r || pixfmt::bars_100.bars[i].g != v4l2sim::bar_rgb[i].g ||
            pixfmt::bars_100.bars[i].b != v4l2sim::bar_rgb[i].b)
            return false;
    return true;
}
static_assert(same_bars(), "pixfmt's 100% bars are the simulated camera's bar_rgb");

class Picture : public ::testing::Test {
protected:
    void SetUp() override { dir_ = krocap_test::fresh_test_dir(); }
    Result capture(const std::string& sim, const std::string& format, std::vector<std::string> args) const
    {
        std::vector<std::string> all = {"--simulate", "--sim", sim, "--format", format, "--json"};
        all.insert(all.end(), args.begin(), args.end());
        return krocap_test::run(all, dir_);
    }
    fs::path dir_;
};

const char* const kChecks[] = {"frozen", "black", "flat", "clipped", "sheared", "plane_order"};

// ---- the checks catch what is wrong ------------------------------------------

struct Caught {
    const char* name;
    const char* sim;
    const char* format;
    const char* check;      // the check that must raise frames
    int status;             // frozen and black fail the run, the others are reported
    const char* line;       // what standard error says, when it fails
};

class PictureCaught : public Picture, public ::testing::WithParamInterface<Caught> {};

TEST_P(PictureCaught, TheCheckRaisesTheStream)
{
    const Caught& c = GetParam();
    const Result r = capture(std::string(c.sim) + ";unpaced=1", c.format, {"-n", "100"});
    ASSERT_EQ(r.status, c.status) << explain(r);
    const json j = r.json();
    const json& check = j["picture"][c.check];
    ASSERT_TRUE(check["applies"].get<bool>()) << j["picture"].dump();
    EXPECT_GE(check["frames"].get<uint64_t>(), check["checked"].get<uint64_t>() * 9 / 10) << j["picture"].dump();
    EXPECT_GT(check["checked"].get<uint64_t>(), 0u);
    if (c.status != 0) {
        EXPECT_EQ(j["exit_reason"], "picture failed");
        EXPECT_TRUE(has(r.err, c.line)) << r.err;
        EXPECT_EQ(j["picture"]["verdict"], "failed");
    } else {
        EXPECT_EQ(j["picture"]["verdict"], "ok");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, PictureCaught,
    ::testing::Values(
        Caught{"FrozenYuyv", "frozen=1", "YUYV", "frozen", 1, "frozen picture: frames 0 to 99 carry the same bytes (since frame 0)"},
        Caught{"FrozenYm12", "frozen=1", "YM12", "frozen", 1, "frozen picture: frames 0 to 99"},
        Caught{"FrozenMjpg", "frozen=1", "MJPG", "frozen", 1, "frozen picture"},
        Caught{"BlackNv12", "pattern=black", "NV12", "black", 1, "black picture: 100 black frames in a row since frame 0"},
        Caught{"BlackYuyv", "pattern=black", "YUYV", "black", 1, "black picture"},
        Caught{"ShearNm12", "stride_error=16", "NM12", "sheared", 0, ""},
        Caught{"ShearYuyv", "stride_error=-32", "YUYV", "sheared", 0, ""},
        Caught{"ShearYu12ByTwo", "stride_error=2", "YU12", "sheared", 0, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Picture, AllowStillKeepsAFrozenStreamAPassAndNoChecksMeansNone)
{
    Result r = capture("frozen=1;unpaced=1", "YUYV", {"-n", "50", "--allow-still"});
    ASSERT_EQ(r.status, 0) << explain(r);
    EXPECT_EQ(r.json()["picture"]["frozen"]["frames"], 49);
    r = capture("frozen=1;unpaced=1", "YUYV", {"-n", "50", "--no-picture-checks"});
    ASSERT_EQ(r.status, 0) << explain(r);
    EXPECT_FALSE(r.json()["picture"]["enabled"].get<bool>());
}

TEST_F(Picture, CompressedFramesSaySoAndGetTheFrozenCheckAlone)
{
    const Result r = capture("unpaced=1", "MJPG", {"-n", "40"});
    ASSERT_EQ(r.status, 0) << explain(r);
    const json p = r.json()["picture"];
    EXPECT_TRUE(p["frozen"]["applies"].get<bool>());
    EXPECT_EQ(p["frozen"]["frames"], 0);
    for (const char* check : {"black", "flat", "clipped", "sheared", "plane_order"})
        EXPECT_FALSE(p[check]["applies"].get<bool>()) << check;
    EXPECT_TRUE(has(p["skipped"].get<std::string>(), "compressed")) << p.dump();
}

// ---- and raise nothing on a good picture ---------------------------------------

struct Quiet {
    const char* name;
    const char* sim;
    const char* format;
};

class PictureQuiet : public Picture, public ::testing::WithParamInterface<Quiet> {};

// Thousands of frames as fast as the camera makes them, buffers drawn once
// (only the counter changes), static and moving bars.
TEST_P(PictureQuiet, NoCheckRaisesAFrame)
{
    const Quiet& q = GetParam();
    const Result r = capture(std::string(q.sim) + ";unpaced=1", q.format, {"-n", "3000"});
    ASSERT_EQ(r.status, 0) << explain(r);
    const json p = r.json()["picture"];
    EXPECT_EQ(p["frames"], 3000);
    for (const char* check : kChecks) {
        if (p[check]["applies"].get<bool>()) {
            EXPECT_EQ(p[check]["frames"], 0) << check << ": " << p.dump();
        }
    }
    EXPECT_EQ(p["verdict"], "ok");
}

INSTANTIATE_TEST_SUITE_P(Streams, PictureQuiet,
                         ::testing::Values(Quiet{"StaticBarsYuyv", "paint=once", "YUYV"},
                                           Quiet{"StaticBarsNm12", "paint=once", "NM12"},
                                           Quiet{"StaticBarsYm12", "pattern=bars", "YM12"},
                                           Quiet{"MovingBarsNv12", "pattern=moving", "NV12"},
                                           Quiet{"MovingBarsYuyv", "pattern=moving;paint=once", "YUYV"},
                                           Quiet{"GradientYu12", "pattern=gradient", "YU12"},
                                           Quiet{"NoiseNv21", "pattern=noise", "NV21"}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- --expect bars ---------------------------------------------------------------

struct Bars {
    const char* name;
    const char* sim;
    const char* format;
    int status;
    const char* line;
};

class ExpectBars : public Picture, public ::testing::WithParamInterface<Bars> {};

TEST_P(ExpectBars, TheBarsComeOutOrTheDifferenceIsNamed)
{
    const Bars& b = GetParam();
    const Result r = capture(std::string(b.sim) + ";unpaced=1", b.format, {"-n", "40", "--expect", "bars"});
    ASSERT_EQ(r.status, b.status) << explain(r);
    const json bars = r.json()["picture"]["bars"];
    EXPECT_GE(bars["checked"].get<uint64_t>(), 2u) << bars.dump();
    if (b.status == 0) {
        EXPECT_EQ(bars["level"], "100%");
        EXPECT_EQ(bars["differ"], 0);
    } else {
        EXPECT_EQ(bars["differ"], bars["checked"]);
        EXPECT_TRUE(has(r.err, b.line)) << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, ExpectBars,
    ::testing::Values(
        // The control switches a gradient camera to its bars.
        Bars{"Yuyv", "pattern=gradient", "YUYV", 0, ""},
        Bars{"Nv12", "pattern=gradient", "NV12", 0, ""},
        Bars{"Nm12", "pattern=noise", "NM12", 0, ""},
        Bars{"Yu12", "pattern=gradient", "YU12", 0, ""},
        Bars{"Ym12", "pattern=black", "YM12", 0, ""},
        Bars{"Nm21", "pattern=bars", "NM21", 0, ""},
        // Without the control the picture must be bars already.
        Bars{"BarsWithoutControl", "pattern=bars;test_pattern=absent", "NV12", 0, ""},
        Bars{"GradientWithoutControl", "pattern=gradient;test_pattern=absent", "YUYV", 1,
             "has no colour bars test pattern (V4L2_CID_TEST_PATTERN), and the picture is not bars: frame 3 is not "
             "the bars: bar 1 (white) at row 240"},
        Bars{"GradientControlDisabled", "pattern=gradient;test_pattern=disabled", "YM12", 1, "expected 100% white RGB 255,255,255"},
        Bars{"ShearNm12", "stride_error=16", "NM12", 1, "is not the bars: bar "},
        Bars{"ShearYuyv", "stride_error=4", "YUYV", 1, "is not the bars: bar "},
        // U and V swapped: yellow comes out cyan, whatever the layout.
        Bars{"SwappedNv12", "swap_planes=1", "NV12", 1, "expected 100% yellow RGB 255,255,0, seen"},
        Bars{"SwappedNm12", "swap_planes=1", "NM12", 1, "expected 100% yellow RGB 255,255,0, seen"},
        Bars{"SwappedYu12", "swap_planes=1", "YU12", 1, "expected 100% yellow RGB 255,255,0, seen"},
        Bars{"SwappedYm12", "swap_planes=1", "YM12", 1, "expected 100% yellow RGB 255,255,0, seen"},
        Bars{"SwappedYuyv", "swap_planes=1", "YUYV", 1, "expected 100% yellow RGB 255,255,0, seen"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- --trace-requests --------------------------------------------------------------

std::vector<std::string> lines_of(const fs::path& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

size_t first(const std::vector<std::string>& lines, const std::string& request)
{
    for (size_t i = 0; i < lines.size(); ++i)
        if (has(lines[i], " " + request + " ") || has(lines[i], " " + request + " ->"))
            return i;
    return lines.size();
}

TEST_F(Picture, TraceListsThePluginsRequestsInOrderWithAFailureNamed)
{
    const fs::path trace = dir_ / "requests.txt";
    const Result r = capture("fault=VIDIOC_S_PARM:EINVAL", "NV12", {"-n", "10", "--trace-requests", trace.string()});
    ASSERT_EQ(r.status, 0) << explain(r);
    const auto lines = lines_of(trace);
    ASSERT_FALSE(lines.empty());
    const size_t querycap = first(lines, "VIDIOC_QUERYCAP"), s_fmt = first(lines, "VIDIOC_S_FMT"),
                 reqbufs = first(lines, "VIDIOC_REQBUFS"), streamon = first(lines, "VIDIOC_STREAMON"),
                 dqbuf = first(lines, "VIDIOC_DQBUF"), streamoff = first(lines, "VIDIOC_STREAMOFF");
    EXPECT_EQ(querycap, 0u) << "the plugin asks QUERYCAP first: " << lines[0];
    EXPECT_LT(querycap, s_fmt);
    EXPECT_LT(s_fmt, reqbufs);
    EXPECT_LT(reqbufs, streamon);
    EXPECT_LT(streamon, dqbuf);
    EXPECT_EQ(streamoff, lines.size() - 1) << "STREAMOFF last: " << lines.back();
    size_t dequeued = 0, queued_after = 0;
    for (size_t i = streamon; i < streamoff; ++i) {
        dequeued += has(lines[i], "VIDIOC_DQBUF ") && has(lines[i], "-> 0");
        queued_after += has(lines[i], "VIDIOC_QBUF ");
    }
    EXPECT_GE(dequeued, 10u);
    EXPECT_GE(queued_after, 10u) << "every frame is queued again as it is released";
    const size_t s_parm = first(lines, "VIDIOC_S_PARM");
    ASSERT_LT(s_parm, lines.size());
    EXPECT_TRUE(has(lines[s_parm], "timeperframe=1/30 -> -1 EINVAL")) << lines[s_parm];
    // The sequence numbers of the dequeued frames count up.
    EXPECT_TRUE(has(lines[dqbuf], "sequence=0 ")) << lines[dqbuf];
}

TEST_F(Picture, ATraceThatCannotBeWrittenFailsTheRun)
{
    const Result r = capture("", "YUYV", {"-n", "3", "--trace-requests", (dir_ / "no" / "such" / "trace").string()});
    EXPECT_EQ(r.status, 1) << explain(r);
    EXPECT_TRUE(has(r.err, "--trace-requests")) << r.err;
}

// ---- cost ------------------------------------------------------------------------------

// The checks read a sample, not the frame: their share of the streaming
// thread stays small beside the loop's own work, where reading each 1080p
// frame whole (6 MB of YUYV) would cost several times the loop. One run of
// each, side by side.
TEST_F(Picture, TheChecksStayCheap)
{
    auto streaming_ns = [&](const std::string& checks) {
        std::vector<std::string> args = {"-n", "2000", "--width", "1920", "--height", "1080"};
        if (!checks.empty())
            args.push_back(checks);
        const Result r = capture("unpaced=1;paint=once", "YUYV", args);
        EXPECT_EQ(r.status, 0) << explain(r);
        const json j = r.json();
        return std::make_pair(j["cameras"][0]["streaming_cpu_ns_per_frame"].get<double>(), j["cpu_ns_per_frame"].get<double>());
    };
    const auto on = streaming_ns("");
    const auto off = streaming_ns("--no-picture-checks");
    RecordProperty("streaming_ns_per_frame_checks_on", std::to_string(static_cast<uint64_t>(on.first)));
    RecordProperty("streaming_ns_per_frame_checks_off", std::to_string(static_cast<uint64_t>(off.first)));
    std::cout << "CPU per frame, 1920x1080 YUYV unpaced: streaming thread " << on.first << " ns with the checks, "
              << off.first << " ns without; whole process " << on.second << " ns and " << off.second << " ns\n";
    // Reading 4 MB of a frame costs some hundreds of microseconds; the
    // sample's cost is tens of microseconds at most, even on a slow runner.
    EXPECT_LT(on.first - off.first, 150000.0);
}

} // namespace
