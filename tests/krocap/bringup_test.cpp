/*
 * krocap as a camera bring-up tool, run as a process against its simulated
 * camera: discovery, what the driver granted against what was asked, a
 * start that explains itself, output paths checked before streaming, frames
 * piped out, one file and one CSV line per frame, and drops counted as the
 * camera made them.
 */
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "krocap_process.h"

namespace fs = std::filesystem;
using krocap_test::count_of;
using krocap_test::explain;
using krocap_test::has;
using krocap_test::dequeued_sequences;
using krocap_test::Result;
using nlohmann::json;

namespace {

constexpr uint32_t kWidth = 320;
constexpr uint32_t kHeight = 240;
constexpr uint64_t kYuyvFrame = kWidth * kHeight * 2;

uint32_t le32(const std::string& bytes, size_t at)
{
    return static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1]) << 8 |
           static_cast<uint8_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(bytes[at + 3])) << 24;
}

std::vector<std::vector<std::string>> read_csv(const fs::path& path)
{
    std::vector<std::vector<std::string>> rows;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> cells;
        std::stringstream cells_of(line);
        for (std::string cell; std::getline(cells_of, cell, ',');)
            cells.push_back(cell);
        rows.push_back(cells);
    }
    return rows;
}

class Bringup : public ::testing::Test {
protected:
    void SetUp() override { dir_ = krocap_test::fresh_test_dir(); }
    fs::path file(const std::string& name) const { return dir_ / name; }
    Result krocap(const std::vector<std::string>& args) const { return krocap_test::run(args, dir_); }
    // A capture from the simulated camera at the test size, its requests logged.
    Result capture(const std::string& sim, std::vector<std::string> args) const
    {
        std::vector<std::string> all = {"--simulate", "--sim", sim + ";log_file=" + log_path().string()};
        if (std::find(args.begin(), args.end(), "--width") == args.end())
            all.insert(all.end(), {"--width", std::to_string(kWidth), "--height", std::to_string(kHeight)});
        all.insert(all.end(), args.begin(), args.end());
        return krocap(all);
    }
    fs::path log_path() const { return file("requests.log"); }
    std::string requests() const { return krocap_test::read_file(log_path()); }

    fs::path dir_;
};

// ---- discovery -------------------------------------------------------------------

// Each discovery option looks at the node and leaves: what it prints comes
// from what the node answers (its card, its formats), with the plugin's
// verdict on each format.
TEST_F(Bringup, DiscoveryOptionsShowWhatTheNodeOffers)
{
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> shown;
        std::vector<std::string> absent;
    };
    const Case cases[] = {
        {{"--simulate", "--list-devices"},
         {"v4l2sim camera (platform:v4l2sim-0), driver v4l2sim:\n\t/dev/video0\tcapture, multi-planar capture"},
         {"--simulate"}},
        {{"--simulate", "-d", "3", "--sim", "card=Bench sensor", "--list-devices"},
         {"Bench sensor (platform:v4l2sim-", "), driver v4l2sim:\n\t/dev/video3\tcapture"},
         {"/dev/video0"}},
        {{"--simulate", "--list-formats"},
         {"Type: single-planar", "Type: multi-planar", "[0]: 'YUYV' (YUYV 4:2:2)  plugin takes it: --format YUYV",
          "'H264' (H.264, compressed)  refused by the plugin", "'NM12'", "(NV12 in 2 planes)",
          "Size: Stepwise 16x16 - 4096x4096 with step 2/2", "Interval: Continuous 0.001s (1000.000 fps)",
          "Input: 0"},
         {}},
        {{"--simulate", "--sim", "formats=NV12,H264;inputs=3;input=2", "--list-formats"},
         {"[0]: 'NV12'", "[1]: 'H264'", "refused by the plugin", "Input: 2"},
         {"'YUYV'", "'MJPG'"}},
        {{"--version"}, {"krocap ", "(commit ", "libkrov5x6vcapsrc.so (v4l2src), build id "}, {"build id none"}},
        {{"--help"}, {"-d,--device", "-f,--format", "-n,--frames", "-o,--out", "--list-devices", "--strict", "130"}, {}},
    };
    for (const Case& c : cases) {
        std::string name;
        for (const std::string& a : c.args)
            name += a + " ";
        SCOPED_TRACE(name);
        const Result r = krocap(c.args);
        EXPECT_EQ(r.status, 0) << explain(r);
        for (const std::string& fragment : c.shown)
            EXPECT_TRUE(has(r.out, fragment)) << fragment << "\n" << r.out;
        for (const std::string& fragment : c.absent)
            EXPECT_FALSE(has(r.out, fragment)) << fragment << "\n" << r.out;
    }
    const Result version = krocap({"--version"});
    const size_t id = version.out.find("build id ");
    ASSERT_NE(id, std::string::npos) << version.out;
    const std::string hex = version.out.substr(id + 9, 41);
    EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), 40u) << "a 40-digit build id: " << version.out;
    EXPECT_EQ(hex.back(), '\n');
}

// A format the plugin refuses says what the plugin takes and what the node offers.
TEST_F(Bringup, RefusedFormatNamesWhatThePluginTakesAndTheNodeOffers)
{
    const Result r = capture("formats=YUYV,H264", {"-f", "H264", "-n", "2"});
    EXPECT_EQ(r.status, 1) << explain(r);
    EXPECT_TRUE(has(r.err, "the plugin takes YUYV, NV12, NV21, YU12, NM12, NM21, YM12, MJPG, PJPG, BG12, RG12; "
                           "/dev/video0 offers YUYV, H264"))
        << r.err;
    EXPECT_TRUE(r.out.empty()) << "no summary of zeros after a failed start\n" << r.out;
}

// Without --input the node stays on the input it is on; --input still picks one.
TEST_F(Bringup, KeepsTheNodesInputUnlessAsked)
{
    struct Case {
        std::vector<std::string> args;
        const char* selected;
    };
    for (const Case& c : {Case{{}, " index=2 -> 0"}, Case{{"--input", "1"}, " index=1 -> 0"}}) {
        SCOPED_TRACE(c.selected);
        fs::remove(log_path());
        std::vector<std::string> args = {"-n", "2", "--json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result r = capture("unpaced=1;inputs=4;input=2", args);
        ASSERT_EQ(r.status, 0) << explain(r);
        std::string selects;
        std::istringstream lines(requests());
        for (std::string line; std::getline(lines, line);)
            if (has(line, "VIDIOC_S_INPUT"))
                selects += line + "\n";
        EXPECT_EQ(count_of(selects, "VIDIOC_S_INPUT"), 1u) << selects;
        EXPECT_TRUE(has(selects, c.selected)) << selects;
    }
}

// ---- asked against granted --------------------------------------------------------

// Each thing the driver changes gets its one line, in the summary and in
// the JSON; with --strict the run fails before its first frame. Another
// format than asked fails it without --strict, before start.
TEST_F(Bringup, WhatTheDriverAdjustedIsSaidAndStrictFails)
{
    struct Case {
        const char* name;
        std::string sim;
        std::vector<std::string> args;
        std::string line;   // empty: the driver grants all
        bool fatal = false; // fails before start, --strict or not
    };
    const Case cases[] = {
        {"size", "unpaced=1", {"--width", "641", "--height", "479"}, "driver adjusted 641x479 to 640x478"},
        {"format", "unpaced=1;formats=YUYV,NV12", {"-f", "NV21"}, "asked NV21, the driver gives YUYV", true},
        {"rate", "parm=ignore;fps=30", {"--fps", "10"}, "asked 10 fps, the driver runs at 30"},
        {"nothing", "unpaced=1", {"-f", "NV12", "--fps", "15"}, ""},
    };
    for (const Case& c : cases) {
        for (const bool strict : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (strict ? " --strict" : ""));
            fs::remove(log_path());
            std::vector<std::string> args = c.args;
            args.insert(args.end(), {"-n", "4", "--json", "--out", file("frames.raw").string()});
            if (strict)
                args.push_back("--strict");
            const Result r = capture(c.sim, args);
            const json j = r.json();
            ASSERT_TRUE(j.is_object()) << explain(r);
            if (c.line.empty()) {
                EXPECT_EQ(r.status, 0) << explain(r);
                EXPECT_TRUE(j["adjustments"].empty()) << j["adjustments"];
                continue;
            }
            EXPECT_EQ(count_of(r.err, "krocap: " + c.line + "\n"), 1u) << r.err;
            ASSERT_EQ(j["adjustments"].size(), 1u) << j["adjustments"];
            EXPECT_EQ(j["adjustments"][0], c.line);
            if (c.fatal) {
                EXPECT_EQ(r.status, 1) << explain(r);
                EXPECT_EQ(j["exit_reason"], "format substituted");
                EXPECT_EQ(j["frames"], 0);
                EXPECT_FALSE(has(requests(), "VIDIOC_STREAMON")) << "streamed although the format was substituted";
            } else if (strict) {
                EXPECT_EQ(r.status, 1) << explain(r);
                EXPECT_EQ(j["exit_reason"], "not granted");
                EXPECT_EQ(j["frames"], 0);
                EXPECT_EQ(fs::file_size(file("frames.raw")), 0u);
                EXPECT_EQ(j["stop_result"], 0) << "the stream was stopped and the instance finalized";
            } else {
                EXPECT_EQ(r.status, 0) << explain(r);
                EXPECT_EQ(j["frames"], 4);
            }
        }
    }
}

// A rate the driver refused is reported as that, not as late frames: the
// frames are judged against the interval the driver runs at.
TEST_F(Bringup, LateFramesAreJudgedAgainstTheGrantedRate)
{
    const Result r = capture("parm=ignore;fps=15", {"--fps", "30", "-n", "8", "--json"});
    ASSERT_EQ(r.status, 0) << explain(r);
    const json j = r.json();
    EXPECT_DOUBLE_EQ(j["granted_fps"].get<double>(), 15.0);
    EXPECT_NEAR(j["late_reference_us"].get<double>(), 66666.7, 1.0);
#ifndef __SANITIZE_THREAD__
    // Under ThreadSanitizer the paced camera alone falls behind its rate
    // (10.5 frames/s and 3 drops seen), so only what was granted is judged.
    EXPECT_NEAR(j["measured_fps"].get<double>(), 15.0, 4.0);
    EXPECT_LE(j["late_frames"].get<int>(), 1) << "a slower granted rate is no lateness";
    EXPECT_LE(j["drops"].get<int>(), 1);
#endif
    EXPECT_EQ(j["adjustments"], json::array({"asked 30 fps, the driver runs at 15"}));
}

// The plugin's warning for planes below the frame's height comes once per
// plane and buffer; krocap shows it once and says what it means.
TEST_F(Bringup, SmallPlaneWarningsShownOnceWithTheirMeaning)
{
    struct Case {
        std::vector<std::string> args;
        std::string meaning;
    };
    const Case cases[] = {
        {{"-f", "YM12"}, "(12 times): the planes of 19200 bytes are YM12's chroma planes, smaller than the frame by design\n"},
        {{"-f", "YM12", "--width", "641", "--height", "479"},
         "(18 times): the planes of 76480 bytes are YM12's chroma planes, smaller than the frame by design; the "
         "planes of 305920 bytes hold fewer rows than the 479 asked since the driver gives 478\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.meaning);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-n", "2", "--buffers", "6"});
        const Result r = capture("unpaced=1", args);
        ASSERT_EQ(r.status, 0) << explain(r);
        EXPECT_EQ(count_of(r.err, "allocated size is less than resolution!"), 1u) << r.err;
        EXPECT_TRUE(has(r.err, c.meaning)) << r.err;
    }
}

// ---- a start that explains itself ----------------------------------------------------

// Start fails at a request: the line names the request and the errno by
// name, not the instance's address, and no summary of zeros follows.
TEST_F(Bringup, StartFailureNamesTheRequestAndErrno)
{
    struct Case {
        const char* fault;
        const char* line;
    };
    const Case cases[] = {
        {"fault=VIDIOC_STREAMON:ENODEV:always",
         "VIDIOC_STREAMON failed '/dev/video0': 19, No such device (19 is ENODEV, the device was disconnected)"},
        {"fault=open:EBUSY:always",
         "Cannot open '/dev/video0': 16, Device or resource busy (16 is EBUSY, another program streams from the node)"},
        {"fault=VIDIOC_REQBUFS:ENOMEM:always", "(12 is ENOMEM, the driver could not allocate the buffers)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        const Result r = capture(c.fault, {"-n", "2"});
        EXPECT_EQ(r.status, 1) << explain(r);
        EXPECT_TRUE(has(r.err, "krocap: start failed (-1): ")) << r.err;
        EXPECT_TRUE(has(r.err, c.line)) << r.err;
        EXPECT_FALSE(has(r.err, "(0x")) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
}

// Off the board there is no ION device: one note, not an error line.
TEST_F(Bringup, MissingIonDeviceIsOneNote)
{
    const Result r = capture("unpaced=1;ion=off", {"-n", "2"});
    ASSERT_EQ(r.status, 0) << explain(r);
    EXPECT_EQ(count_of(r.err, "krocap: note: no /dev/ion on this machine"), 1u) << r.err;
    EXPECT_FALSE(has(r.err, "open /dev/ion failed")) << r.err;
}

// A sensor that streams on and sends nothing: the attempts show, and the
// run ends with the one line that says so (the plugin's own wait: 60 s).
TEST_F(Bringup, NoFrameAfterStreamOnEndsWithOneClearLine)
{
    const auto began = std::chrono::steady_clock::now();
    const Result r = capture("hold=1", {"-n", "3"});
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_EQ(r.status, 1) << explain(r);
    for (int attempt = 1; attempt <= 6; ++attempt)
        EXPECT_TRUE(has(r.err, "krocap: starting: attempt " + std::to_string(attempt) +
                                   " of 6, waiting for the first frame, "))
            << r.err;
    EXPECT_TRUE(has(r.err, "attempt 1 of 6, waiting for the first frame, 58 s left")) << r.err;
    EXPECT_EQ(count_of(r.err,
                       "krocap: start failed (-1): no frame within 10 s of stream-on on 6 attempts (60 s): the sensor "
                       "or its link delivers nothing\n"),
              1u)
        << r.err;
    EXPECT_FALSE(has(r.err, "Failed!!!")) << r.err;
    EXPECT_FALSE(has(r.err, "REINIT")) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_EQ(count_of(requests(), " VIDIOC_STREAMON "), 6u);
    EXPECT_GT(seconds, 55.0);
}

// On a terminal the start and then the frames show on the progress line,
// rewritten in place; krocap runs under script(1) for its terminal. A start
// that waits is cut off after 3 s (the closed terminal ends krocap).
TEST_F(Bringup, ProgressLineOnATerminal)
{
    struct Case {
        std::string sim;
        const char* limit;
        std::vector<std::string> shown;
    };
    const Case cases[] = {
        {"fps=1", "", {"\r\033[Kkrocap: 1/2 frames", "\r\033[Kkrocap: 2/2 frames", "krocap: completed: 2 frames"}},
        {"hold=1", "timeout 3 ", {"\r\033[Kkrocap: starting: attempt 1 of 6, waiting for the first frame, 59 s left"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sim);
        std::string command;
        for (const std::string& w : krocap_test::command_line({"--simulate", "--sim", c.sim, "--fps", "1", "-n", "2"}))
            command += "'" + w + "' ";
        const std::string shell = std::string(c.limit) + "script -qfec \"" + command + "\" /dev/null > '" +
                                  file("terminal.out").string() + "' 2>&1";
        [[maybe_unused]] const int status = std::system(shell.c_str());
        const std::string screen = krocap_test::read_file(file("terminal.out"));
        for (const std::string& fragment : c.shown)
            EXPECT_TRUE(has(screen, fragment)) << screen;
    }
}

// Ctrl-C while start waits says what it waits for and for how long at most;
// a second one leaves at once with status 130.
TEST_F(Bringup, InterruptDuringStartSaysWhatItWaitsForAndASecondLeaves)
{
    const fs::path err = file("krocap.stderr");
    krocap_test::Process process({"--simulate", "--sim", "hold=1", "-n", "3"}, dir_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!has(krocap_test::read_file(err), "attempt 1 of 6") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    process.signal(SIGINT);
    while (!has(krocap_test::read_file(err), "interrupted:") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // It leaves on the second signal, saying so: timed to that line, since
    // a sanitizer's runtime may take its time to tear the process down.
    const auto second = std::chrono::steady_clock::now();
    process.signal(SIGINT);
    const auto limit = second + std::chrono::seconds(5);
    while (!has(krocap_test::read_file(err), "interrupted again") && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - second).count();
    const Result r = process.wait(std::chrono::seconds(10));
    EXPECT_EQ(r.status, 130) << explain(r);
    EXPECT_LT(took, 1.0);
    const std::string said = "krocap: interrupted: start waits for the first frame after stream-on (attempt 1 of 6) "
                             "and gives up within ";
    const size_t at = r.err.find(said);
    ASSERT_NE(at, std::string::npos) << r.err;
    const int left = std::atoi(r.err.c_str() + at + said.size());
    EXPECT_GE(left, 50) << r.err;
    EXPECT_LE(left, 60) << r.err;
    EXPECT_TRUE(has(r.err.substr(at), " s; press Ctrl-C again to leave at once")) << r.err;
    EXPECT_TRUE(has(r.err, "interrupted again, leaving at once")) << r.err;
    EXPECT_FALSE(has(r.err, "\033[")) << "no terminal codes off a terminal";
}

// ---- honest outputs ---------------------------------------------------------------

// Every output or input path that cannot serve fails the run before the
// node is streamed (exit 1), naming the option.
TEST_F(Bringup, BadPathsFailBeforeStreaming)
{
    fs::create_directories(file("a-directory"));
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"--png", file("missing/frame.png").string()}, "--png " + file("missing/frame.png").string() + ": there is no directory"},
        {{"--contact-sheet", file("a-directory").string()}, "--contact-sheet " + file("a-directory").string() + ": is a directory"},
        {{"--out", file("a-directory").string()}, "--out " + file("a-directory").string() + ": is a directory"},
        {{"--csv", file("missing/frames.csv").string()}, "--csv " + file("missing/frames.csv").string()},
        {{"--out-pattern", file("missing/f-%03u.raw").string()}, "--out-pattern " + file("missing/f-000.raw").string()},
        {{"--isp", "--ini", file("tuning.ini").string()}, "--ini " + file("tuning.ini").string() + ": No such file or directory"},
        {{"--isp", "--opd", file("a-directory").string()}, "--opd " + file("a-directory").string() + ": is not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        fs::remove(log_path());
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-n", "2", "--json"});
        const Result r = capture("unpaced=1", args);
        EXPECT_EQ(r.status, 1) << explain(r);
        EXPECT_TRUE(has(r.err, "krocap: " + c.message)) << r.err;
        EXPECT_EQ(r.json()["exit_reason"], "output failed");
        EXPECT_FALSE(has(requests(), "VIDIOC_STREAMON")) << "streamed although a path was bad";
    }
}

// --out truncates what a run before left; --append adds to it.
TEST_F(Bringup, OutTruncatesUnlessAppending)
{
    struct Case {
        bool append;
        uint64_t frames_after_two_runs;
    };
    for (const Case& c : {Case{false, 3}, Case{true, 6}}) {
        SCOPED_TRACE(c.append ? "--append" : "--out");
        fs::remove(file("frames.raw"));
        for (int run = 0; run < 2; ++run) {
            std::vector<std::string> args = {"-n", "3", "-o", file("frames.raw").string()};
            if (c.append)
                args.push_back("--append");
            const Result r = capture("unpaced=1", args);
            ASSERT_EQ(r.status, 0) << explain(r);
        }
        EXPECT_EQ(fs::file_size(file("frames.raw")), c.frames_after_two_runs * kYuyvFrame);
    }
}

// --out - sends exactly the frames down a pipe, whole and in order; the
// summary (text or JSON) goes to standard error, nothing else to the pipe.
TEST_F(Bringup, OutDashPipesExactlyTheFrames)
{
    constexpr uint64_t frames = 7;
    for (const bool as_json : {false, true}) {
        SCOPED_TRACE(as_json ? "--json" : "text");
        std::vector<std::string> args = {"--simulate", "--sim", "unpaced=1", "--width", std::to_string(kWidth),
                                         "--height", std::to_string(kHeight), "-n", std::to_string(frames), "-o", "-",
                                         "--isp"};
        if (as_json)
            args.push_back("--json");
        const Result r = krocap_test::run_piped(args, dir_);
        ASSERT_EQ(r.status, 0) << explain(r);
        ASSERT_EQ(r.out.size(), frames * kYuyvFrame) << r.err;
        for (uint64_t i = 1; i < frames; ++i)
            EXPECT_EQ(le32(r.out, i * kYuyvFrame), le32(r.out, (i - 1) * kYuyvFrame) + 1) << "frame " << i;
        EXPECT_TRUE(has(r.err, as_json ? "\"exit_reason\":\"completed\"" : "krocap: completed: 7 frames")) << r.err;
    }
}

// --out-pattern writes frame N to its own file, named by the pattern.
TEST_F(Bringup, OutPatternWritesOneFilePerFrame)
{
    const Result r = capture("unpaced=1", {"-n", "4", "--out-pattern", file("frame-%04u.raw").string()});
    ASSERT_EQ(r.status, 0) << explain(r);
    for (uint32_t i = 0; i < 4; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "frame-%04u.raw", i);
        SCOPED_TRACE(name);
        const std::string frame = krocap_test::read_file(file(name));
        ASSERT_EQ(frame.size(), kYuyvFrame);
        if (i > 0) {
            EXPECT_GT(le32(frame, 0), le32(krocap_test::read_file(file("frame-0000.raw")), 0));
        }
    }
    EXPECT_FALSE(fs::exists(file("frame-0004.raw")));
}

// Frame counts, patterns and simulator keys that cannot be right are bad usage.
TEST_F(Bringup, BadCountsPatternsAndSimKeysAreBadUsage)
{
    struct Case {
        std::vector<std::string> args;
        const char* message;
    };
    const Case cases[] = {
        {{"-n", "-1"}, "--frames: '-1' is not a frame count"},
        {{"-n", "1000000001"}, "to 1000000000"},
        {{"--out-pattern", "f.raw"}, "exactly one integer conversion"},
        {{"--out-pattern", "f-%u-%u.raw"}, "exactly one integer conversion such as %04u (it has 2)"},
        {{"--out-pattern", "f-%s.raw"}, "'%s' is not an integer conversion"},
        {{"--out-pattern", "f-%n.raw"}, "'%n' is not an integer conversion"},
        {{"--out-pattern", "f-%0999u.raw"}, "too wide"},
        {{"--append"}, "--append needs --out FILE"},
        {{"--simulate", "--sim", "unpaced=1;drop_evry=3"}, "unknown key 'drop_evry'; the simulated camera knows device,"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const Result r = krocap(c.args);
        EXPECT_EQ(r.status, 2) << explain(r);
        EXPECT_TRUE(has(r.err, c.message)) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
    const Result r = krocap({"--simulate", "--sim", "nope=1"});
    EXPECT_TRUE(has(r.err, "drop_every")) << "every key is listed: " << r.err;
}

// The keys krocap offers are the simulated camera's own: the reply overrides
// of DQBUF among them, which a capture takes without a word of bad usage.
TEST_F(Bringup, SimKeysAreTheSimulatorsOwn)
{
    const Result refused = krocap({"--simulate", "--sim", "nope=1"});
    ASSERT_EQ(refused.status, 2) << explain(refused);
    const std::string marker = "the simulated camera knows ";
    const size_t at = refused.err.find(marker);
    ASSERT_NE(at, std::string::npos) << refused.err;
    std::string listed = refused.err.substr(at + marker.size());
    listed = listed.substr(0, listed.find('\n'));
    std::vector<std::string> keys;
    for (std::istringstream in(listed); std::getline(in, listed, ',');)
        keys.push_back(listed.substr(listed.find_first_not_of(' ')));
    for (const char* key : {"device", "log_file", "unpaced", "fault", "dq_index", "oversize", "dq_empty", "dq_error",
                            "dq_stamp_back", "dq_flags", "dq_sequence", "drop_every"})
        EXPECT_NE(std::find(keys.begin(), keys.end(), key), keys.end()) << key << " missing from: " << refused.err;
    // armed for no reply at all, so the capture itself is ordinary
    const Result r = capture("unpaced=1;dq_empty=0;dq_error=0;dq_stamp_back=5:0;dq_flags=0:0;dq_sequence=0:0",
                             {"-n", "2"});
    EXPECT_EQ(r.status, 0) << explain(r);
    EXPECT_FALSE(has(r.err, "unknown key")) << r.err;
}

// A reply the plugin refuses and requeues costs that frame, not the run; a
// camera that sends nothing else is a failed capture, in bounded time.
TEST_F(Bringup, RefusedRepliesAreCountedAndOnlyEndlessOnesFail)
{
    struct Case {
        const char* sim;
        int status;
        uint64_t frames;
        uint64_t refused;
    };
    const Case cases[] = {
        {"dq_error=3", 0, 6, 3},
        {"dq_empty=2;dq_error=1", 0, 6, 2},   // the first reply is both empty and error-flagged
        {"dq_flags=64:2", 0, 6, 2},   // V4L2_BUF_FLAG_ERROR given as flags
        {"dq_error=always", 1, 0, 29},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sim);
        const auto started = std::chrono::steady_clock::now();
        const Result r = capture(std::string("unpaced=1;") + c.sim,
                                 {"-n", "6", "--json", "--out", file("frames.raw").string()});
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(r.status, c.status) << explain(r);
        const json j = r.json();
        ASSERT_TRUE(j.is_object()) << explain(r);
        EXPECT_EQ(j["frames"], c.frames);
        EXPECT_EQ(j["refused"], c.refused);
        EXPECT_EQ(fs::file_size(file("frames.raw")), c.frames * kYuyvFrame) << "only whole frames were written";
        EXPECT_EQ(has(r.err, "the plugin refused 30 frames in a row, giving up"), c.status != 0) << r.err;
        EXPECT_LT(took, std::chrono::seconds(10));
    }
    const Result text = capture("unpaced=1;dq_error=3", {"-n", "6"});
    EXPECT_EQ(text.status, 0) << explain(text);
    EXPECT_TRUE(has(text.out, "  refused     3 frames the plugin refused\n")) << text.out;
}

// ---- per-frame records and drops ---------------------------------------------------

// A copy of the plugin whose trace of a gap in the driver's sequence says
// something else: a build that does not trace the gaps.
fs::path plugin_without_gap_traces(const fs::path& dir)
{
    std::string bytes = krocap_test::read_file(KROCAP_TEST_PLUGIN);
    const std::string text = "driver skipped %u frames";
    const size_t at = bytes.find(text);
    EXPECT_NE(at, std::string::npos) << "the plugin traces gaps under this text";
    if (at != std::string::npos)
        bytes.replace(at, text.size(), "sensor dropped %u frames");
    const fs::path copy = dir / "libkrov5x6vcapsrc.so";
    std::ofstream(copy, std::ios::binary) << bytes;
    return copy;
}

struct DropCase {
    const char* name;
    std::string sim;
    std::vector<std::string> args;
    bool other_plugin;        // one that does not trace the gaps
    const char* drops_from;
    const char* drop_source;  // in the summary
};

void PrintTo(const DropCase& c, std::ostream* out) { *out << c.name; }

class BringupDrops : public Bringup, public ::testing::WithParamInterface<DropCase> {};

// One CSV line per frame in frame order; the sequence column counts from
// the first frame with the gaps known by then (the plugin traces them at
// most once a second, summed, so it is the driver's own number up to the
// first gap's frame and never beyond it later), and the drops in the summary
// are exactly the frames the camera skipped between the frames it
// delivered, counted from what the summary names. An unpaced camera
// delivers at once: its frame times tell nothing of drops, its sequence
// numbers do.
TEST_P(BringupDrops, CsvHasOneLinePerFrameAndDropsMatchTheCamera)
{
    const DropCase& c = GetParam();
    constexpr int frames = 24;
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"-n", std::to_string(frames), "--json", "--csv", file("frames.csv").string(),
                             "--buffers", "8"});
    if (c.other_plugin)
        args.insert(args.end(), {"--plugin", plugin_without_gap_traces(file("")).string()});
    const Result r = capture(c.sim, args);
    ASSERT_EQ(r.status, 0) << explain(r);
    EXPECT_FALSE(has(r.err, "skipped")) << "no line per gap without --verbose: " << r.err;
    const auto rows = read_csv(file("frames.csv"));
    ASSERT_EQ(rows.size(), frames + 1u);
    // The picture checks' columns come after the timing ones, which keep their places.
    EXPECT_EQ(rows[0], (std::vector<std::string>{"index", "pts_us", "duration_us", "sequence", "plane_bytes",
                                                 "frame_type", "release_latency_us", "luma_min", "luma_max",
                                                 "luma_mean", "clipped_permille", "repeats", "picture_checks"}));
    const std::vector<uint64_t> driver = dequeued_sequences(requests());
    ASSERT_EQ(driver.size(), static_cast<size_t>(frames));
    uint64_t skipped = 0;
    bool gap_seen = false;
    for (int i = 1; i <= frames; ++i) {
        SCOPED_TRACE("line " + std::to_string(i));
        const auto& row = rows[i];
        // The last field, the checks the frame raised, is empty: the bars raise none.
        ASSERT_EQ(row.size(), 12u);
        EXPECT_EQ(row[7], "16") << "luma minimum: the black bar";
        EXPECT_EQ(row[8], "235") << "luma maximum: the white bar";
        EXPECT_EQ(row[11], "0") << "repeats";
        EXPECT_EQ(std::stoi(row[0]), i - 1);
        const uint64_t sequence = std::stoull(row[3]);
        if (!gap_seen || c.other_plugin)
            EXPECT_EQ(sequence, driver[i - 1] - driver[0]) << "sequence";
        else
            EXPECT_LE(sequence, driver[i - 1] - driver[0]) << "sequence";
        if (i > 1) {
            EXPECT_GT(sequence, std::stoull(rows[i - 1][3])) << "sequence";
            gap_seen = gap_seen || driver[i - 1] != driver[i - 2] + 1;
        }
        EXPECT_EQ(row[4], std::to_string(kYuyvFrame));
        EXPECT_EQ(row[5], "1");
        EXPECT_GE(std::stoll(row[6]), 0) << "release latency";
        if (i > 1) {
            EXPECT_GE(std::stoll(row[1]), std::stoll(rows[i - 1][1])) << "pts";
            EXPECT_EQ(std::stoll(row[2]), std::stoll(row[1]) - std::stoll(rows[i - 1][1])) << "duration";
            skipped += driver[i - 1] - driver[i - 2] - 1;
        }
    }
    const json j = r.json();
    EXPECT_GE(skipped, 4u) << "the camera dropped frames";
    EXPECT_EQ(j["drops"], skipped);
    EXPECT_EQ(j["csv_lines"], frames);
    EXPECT_EQ(j["drops_from"], c.drops_from);
    EXPECT_EQ(j["drop_source"], c.drop_source);
}

INSTANTIATE_TEST_SUITE_P(
    Sources, BringupDrops,
    ::testing::Values(
        DropCase{"PacedFromTheSequence", "fps=25;drop_every=5", {"--fps", "25"}, false, "sequence",
                 "from the driver's sequence numbers"},
        DropCase{"UnpacedFromTheSequence", "unpaced=1;drop_every=3", {}, false, "sequence",
                 "from the driver's sequence numbers"},
        DropCase{"PacedFromTheIntervalWhenThePluginTracesNoGaps", "fps=25;drop_every=5", {"--fps", "25"}, true,
                 "interval", "from the frame times against the driver's interval of 40000 us"}),
    [](const ::testing::TestParamInfo<DropCase>& info) { return std::string(info.param.name); });

// The gaps reach the console with --verbose as the plugin traces them: the
// first at once, the rest summed (here, unpaced, in stop's last line), the
// frames they name adding up to the drops.
TEST_F(Bringup, GapTracesAreShownWithVerbose)
{
    const Result r = capture("unpaced=1;drop_every=4", {"-n", "12", "--verbose", "--json"});
    ASSERT_EQ(r.status, 0) << explain(r);
    const json j = r.json();
    EXPECT_GE(j["drops"].get<uint64_t>(), 2u);
    EXPECT_EQ(count_of(r.err, "driver skipped 1 frames (sequence "), 1u) << "the first gap, at once: " << r.err;
    uint64_t named = 0;
    const std::string prefix = "driver skipped ";
    for (size_t at = r.err.find(prefix); at != std::string::npos; at = r.err.find(prefix, at + 1))
        named += std::stoull(r.err.substr(at + prefix.size()));
    EXPECT_EQ(named, j["drops"].get<uint64_t>()) << r.err;
}

} // namespace
