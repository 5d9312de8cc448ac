/*
 * krocap's verdict, run as a process against its simulated camera: a run
 * whose pictures the framework could not use ends with its reason and exit
 * status 1, never "completed"; a run that is only adjusted (a size the
 * driver rounded) still passes, with its line. What the summary prints
 * says what it is.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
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

class Verdict : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = krocap_test::fresh_test_dir();
        std::ofstream(file("empty.ini")).close();
        std::ofstream(file("tuning.ini")) << "tuning blob of a few bytes\n";
        // One byte past 17 MiB, sparse.
        std::ofstream(file("huge.ini")).close();
        fs::resize_file(file("huge.ini"), 17u * 1024 * 1024 + 1);
    }
    fs::path file(const std::string& name) const { return dir_ / name; }
    Result krocap(const std::vector<std::string>& args) const { return krocap_test::run(args, dir_); }
    // The simulated camera at 160x120 (unless `args` name a size) with its
    // requests logged; `settings` go first.
    std::vector<std::string> sim(const std::string& settings, std::vector<std::string> args) const
    {
        std::vector<std::string> all = {"--simulate", "--sim",
                                        (settings.empty() ? "" : settings + ";") + "log_file=" + file("sim.log").string()};
        if (std::find(args.begin(), args.end(), "--width") == args.end())
            all.insert(all.end(), {"--width", "160", "--height", "120"});
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }
    bool streamed() const { return has(krocap_test::read_file(file("sim.log")), "VIDIOC_STREAMON"); }
    fs::path dir_;
};

TEST_F(Verdict, RunsTheFrameworkCouldNotUseFailWithTheirReason)
{
    const struct {
        const char* what;
        std::string settings;
        std::vector<std::string> args;
        std::vector<std::string> said;  // fragments of what standard error must say
        bool before_streaming;          // refused before VIDIOC_STREAMON
    } cases[] = {
        {"a substituted FourCC", "formats=NV12", {"--format", "YUYV", "-n", "5"}, {"YUYV", "NV12", "offers"}, true},
        {"a substituted FourCC, multi-planar", "formats=NM12", {"--format", "YM12", "-n", "5"}, {"YM12", "NM12"}, true},
        {"a multi-planar-only node", "caps=mplane,streaming", {"--format", "NV12", "-n", "5"},
         {"multi-planar only", "--format NM12"}, true},
        {"an empty tuning file", "", {"--isp", "--ini", file("empty.ini").string(), "-n", "5"}, {"empty"}, true},
        {"a tuning file beyond the plugin's bound", "", {"--isp", "--ini", file("huge.ini").string(), "-n", "5"},
         {"16 MiB"}, true},
        {"an empty region file", "", {"--isp", "--opd", file("empty.ini").string(), "-n", "5"}, {"empty"}, true},
        {"a stream that stops", "hold_after=12", {"-n", "100"}, {"after frame 12", "the sensor stopped sending"}, false},
        {"a camera that goes away", "unplug_after=12", {"-n", "100"}, {"the camera went away"}, false},
        {"DV timings smaller than the buffer", "input_types=hdmi", {"--width", "1920", "--height", "1080", "-n", "3"},
         {"DV timings 1280x720p60", "the buffer asked is 1920x1080", "--timings 1920x1080p30", "--allow-letterbox"}, true},
        {"DV timings the input does not list", "input_types=hdmi",
         {"--width", "1920", "--height", "1080", "--timings", "1920x1080p24", "-n", "3"},
         {"--timings 1920x1080p24 on input 0 (HDMI 0): the input has no timings 1920x1080p24"}, true},
        {"no signal on a camera input", "input_status=no_signal", {"-n", "3"},
         {"no signal on input 0 (Camera 0): the source is off or its cable is out"}, true},
        {"no signal on an HDMI input", "input_types=hdmi;input_status=no_signal",
         {"--width", "1280", "--height", "720", "-n", "3"}, {"no signal on input 0 (HDMI 0)"}, true},
        {"no power on the input asked", "inputs=2;input_status=ok,no_power", {"--input", "1", "-n", "3"},
         {"no power on input 1"}, true},
        {"a camera source smaller than the buffer", "source=320x240", {"--width", "640", "--height", "480", "-n", "3"},
         {"composes the picture into 320x240 at 0,0 of the 640x480 buffer", "--allow-letterbox"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(file("sim.log"));
        const Result r = krocap(sim(c.settings, c.args));
        EXPECT_EQ(r.status, 1) << explain(r);
        const std::string all = r.out + r.err;
        EXPECT_FALSE(has(all, "completed")) << explain(r);
        for (const std::string& fragment : c.said)
            EXPECT_TRUE(has(r.err, fragment)) << "missing '" << fragment << "'\n" << explain(r);
        if (c.before_streaming) {
            EXPECT_FALSE(streamed()) << c.what;
        }
    }
}

TEST_F(Verdict, TheJsonOfAFailedRunSaysWhy)
{
    const Result r = krocap(sim("formats=NV12", {"--format", "YUYV", "-n", "5", "--json"}));
    EXPECT_EQ(r.status, 1) << explain(r);
    const json summary = r.json();
    ASSERT_TRUE(summary.is_object()) << explain(r);
    EXPECT_EQ(summary["exit_status"], 1);
    EXPECT_NE(summary["exit_reason"], "completed");
    EXPECT_TRUE(has(summary.dump(), "NV12")) << summary.dump();
}

TEST_F(Verdict, AnInputWithoutSignalIsItsOwnHealth)
{
    // The camera is fine, its source is not: "no_signal", not "stopped".
    const Result r = krocap(sim("input_status=no_signal", {"-n", "3", "--json"}));
    EXPECT_EQ(r.status, 1) << explain(r);
    const json summary = r.json();
    ASSERT_TRUE(summary.is_object()) << explain(r);
    EXPECT_EQ(summary["health"]["state"], "no_signal") << summary.dump();
    EXPECT_EQ(summary["exit_reason"], "no signal");
}

TEST_F(Verdict, AnUnpluggedCameraFoldsItsErrorPostsIntoOneLine)
{
    const Result r = krocap(sim("unplug_after=12", {"-n", "100", "--buffers", "8"}));
    EXPECT_EQ(r.status, 1) << explain(r);
    // Every buffer out with downstream comes back to a node that is gone:
    // one line with the count, not one per buffer.
    EXPECT_LE(count_of(r.err, "VIDIOC_QBUF failed"), 1u) << r.err;
    EXPECT_TRUE(has(r.err, "ENODEV")) << r.err;
}

TEST_F(Verdict, AdjustmentsAreWarningsUnlessStrict)
{
    // The simulated camera rounds sizes to even numbers.
    const Result loose = krocap(sim("", {"--width", "161", "--height", "121", "-n", "3"}));
    EXPECT_EQ(loose.status, 0) << explain(loose);
    EXPECT_TRUE(has(loose.err, "driver adjusted 161x121 to 160x120")) << loose.err;
    const Result strict = krocap(sim("", {"--width", "161", "--height", "121", "-n", "3", "--strict"}));
    EXPECT_EQ(strict.status, 1) << explain(strict);
    // A small tuning file is taken.
    const Result tuned = krocap(sim("", {"--isp", "--ini", file("tuning.ini").string(), "-n", "3", "--json"}));
    EXPECT_EQ(tuned.status, 0) << explain(tuned);
    EXPECT_EQ(tuned.json()["notes"], json::array()) << explain(tuned);
}

// A DV source that does not fill the buffer passes when allowed, and
// --timings makes the source fill it: set before the stream starts.
TEST_F(Verdict, DvTimingsLetterboxAllowedOrFixed)
{
    // A camera input's smaller source passes when asked to.
    const Result smaller =
        krocap(sim("source=320x240", {"--width", "640", "--height", "480", "-n", "3", "--allow-letterbox"}));
    EXPECT_EQ(smaller.status, 0) << explain(smaller);

    const Result allowed =
        krocap(sim("input_types=hdmi", {"--width", "1920", "--height", "1080", "-n", "3", "--allow-letterbox"}));
    EXPECT_EQ(allowed.status, 0) << explain(allowed);
    EXPECT_TRUE(has(allowed.err, "input 0 (HDMI 0): DV timings 1280x720p60 (74.25 MHz)")) << allowed.err;

    fs::remove(file("sim.log"));
    const Result fixed = krocap(sim("input_types=hdmi", {"--width", "1920", "--height", "1080", "--timings",
                                                         "1920x1080p30", "-n", "3", "--json"}));
    ASSERT_EQ(fixed.status, 0) << explain(fixed);
    EXPECT_TRUE(has(fixed.err, "DV timings set to 1920x1080p30")) << fixed.err;
    const json j = fixed.json();
    EXPECT_EQ(j["driver_format"]["width"], 1920) << j.dump();
    EXPECT_EQ(j["driver_format"]["height"], 1080) << j.dump();
    const std::string log = krocap_test::read_file(file("sim.log"));
    const size_t set = log.find("VIDIOC_S_DV_TIMINGS"), on = log.find("VIDIOC_STREAMON");
    ASSERT_NE(set, std::string::npos) << log;
    EXPECT_LT(set, on) << "timings set before streaming";

    // By index of the list as well.
    const Result listed = krocap(sim("input_types=hdmi", {"--list-timings"}));
    ASSERT_EQ(listed.status, 0) << explain(listed);
    EXPECT_TRUE(has(listed.out, "input 0 (HDMI 0), now 1280x720p60")) << listed.out;
    EXPECT_TRUE(has(listed.out, "\t[6]: 1920x1080p60 (148.5 MHz)\n")) << listed.out;
    const Result by_index =
        krocap(sim("input_types=hdmi", {"--width", "1920", "--height", "1080", "--fps", "60", "--timings", "6", "-n", "3"}));
    EXPECT_EQ(by_index.status, 0) << explain(by_index);
    EXPECT_TRUE(has(by_index.err, "DV timings set to 1920x1080p60")) << by_index.err;

    // A camera input has no timings to list.
    const Result camera = krocap(sim("", {"--list-timings"}));
    EXPECT_EQ(camera.status, 1) << explain(camera);
    EXPECT_TRUE(has(camera.err, "has no DV timings")) << camera.err;
}

TEST_F(Verdict, TheSummarySaysWhatEachLineIs)
{
    const Result r = krocap(sim("", {"-n", "3", "--csv", file("a.csv").string(), "--out-pattern",
                                     file("f%02u.raw").string(), "--status"}));
    ASSERT_EQ(r.status, 0) << explain(r);
    const std::string all = r.out + r.err;
    // Neither the records nor the frame files are "the last frame".
    for (const std::string& line : {std::string("last frame  ") + file("a.csv").string(),
                                   std::string("last frame  ") + file("f%02u.raw").string()})
        EXPECT_FALSE(has(all, line)) << all;
    EXPECT_TRUE(has(all, file("a.csv").string())) << all;
    // Without the ISP there is no status to show, not a row of -1.
    EXPECT_FALSE(has(all, "=-1")) << all;
    EXPECT_TRUE(has(all, "no ISP status")) << all;
}

TEST_F(Verdict, NoColourEscapesIntoAPipeOrFile)
{
    const Result r = krocap(sim("", {"--isp", "--ini", file("tuning.ini").string(), "--opd",
                                     file("tuning.ini").string(), "-n", "3", "--verbose"}));
    ASSERT_EQ(r.status, 0) << explain(r);
    EXPECT_FALSE(has(r.out, "\x1b[")) << r.out;
    EXPECT_TRUE(has(r.out, "isp_set_cfg_all(ch:0) SUCCESS (0)\n")) << "the line itself stays\n" << r.out;
    EXPECT_FALSE(has(r.err, "\x1b[")) << r.err;
}

} // namespace
