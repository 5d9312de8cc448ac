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
using krocap_test::explain;
using krocap_test::Result;
using nlohmann::json;

namespace {

bool has(const std::string& text, const std::string& fragment)
{
    return text.find(fragment) != std::string::npos;
}

size_t count_of(const std::string& text, const std::string& fragment)
{
    size_t n = 0;
    for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1))
        ++n;
    return n;
}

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
    EXPECT_FALSE(has(r.err, "\x1b[")) << r.err;
}

} // namespace
