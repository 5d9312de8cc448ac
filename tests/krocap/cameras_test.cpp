/*
 * krocap with several cameras in one process, each simulated node with its
 * own settings: what each camera delivered and wrote, that one camera's
 * stall or failure leaves the others' pace alone, and that an idle krocap
 * does not wake on timers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "krocap_process.h"

namespace fs = std::filesystem;
using krocap_test::dequeued_sequences;
using krocap_test::Result;
using nlohmann::json;

namespace {

#ifdef __SANITIZE_THREAD__
constexpr bool kPacedRatesHold = false;
#else
constexpr bool kPacedRatesHold = true;
#endif

std::string describe(const Result& r)
{
    return "status " + std::to_string(r.status) + (r.timed_out ? " (timed out)" : "") + "\n--- stdout:\n" + r.out +
           "\n--- stderr:\n" + r.err;
}

class Cameras : public ::testing::Test {
protected:
    void SetUp() override { dir_ = krocap_test::fresh_test_dir(KROCAP_TEST_WORK_DIR); }
    std::string file(const std::string& name) const { return (dir_ / name).string(); }
    Result krocap(const std::vector<std::string>& args) const { return krocap_test::run(args, dir_); }

    // The object of the camera on `device` in the run's "cameras" list.
    static json camera(const json& j, const std::string& device)
    {
        for (const json& c : j["cameras"])
            if (c["device"] == device)
                return c;
        ADD_FAILURE() << "no camera " << device << " in " << j.dump();
        return json::object();
    }

    fs::path dir_;
};

// Each camera's own settings reach its node (the driver format krocap read
// back from it), its frames land whole in its own file, and the whole run
// adds the cameras up.
TEST_F(Cameras, EachDeviceHasItsOwnSettingsAndFiles)
{
    constexpr uint64_t frames = 8;
    const Result r = krocap({"--simulate", "--sim", "unpaced=1", "--frames", std::to_string(frames), "--json",
                             "-d", "/dev/video0,width=320,height=240,out=" + file("a.raw"),
                             "--device", "3,format=NV12,width=160,height=120,buffers=4,out=" + file("b.raw")});
    ASSERT_EQ(r.status, 0) << describe(r);
    const json j = r.json();
    ASSERT_EQ(j["cameras"].size(), 2u) << j.dump();
    EXPECT_EQ(j["frames"], 2 * frames);
    EXPECT_EQ(j["exit_reason"], "completed");
    EXPECT_EQ(j["error_posts"], json::array());

    const json a = camera(j, "/dev/video0");
    EXPECT_EQ(a["frames"], frames);
    EXPECT_EQ(a["driver_format"]["fourcc"], "YUYV");
    EXPECT_EQ(a["driver_format"]["width"], 320);
    EXPECT_EQ(a["buffers"], 12);
    EXPECT_EQ(fs::file_size(file("a.raw")), frames * 320 * 240 * 2);

    const json b = camera(j, "/dev/video3");
    EXPECT_EQ(b["frames"], frames);
    EXPECT_EQ(b["driver_format"]["fourcc"], "NV12");
    EXPECT_EQ(b["driver_format"]["height"], 120);
    EXPECT_EQ(b["buffers"], 4);
    EXPECT_EQ(fs::file_size(file("b.raw")), frames * 160 * 120 * 3 / 2);
}

// The plugin traces a gap in the driver's sequence on the streaming thread
// of the camera that dequeued it: each camera counts its own driver's gaps,
// not the other's.
TEST_F(Cameras, EachCameraCountsTheGapsOfItsOwnDriver)
{
    constexpr uint64_t frames = 12;
    const std::string log = file("requests.log");
    const Result r = krocap({"--simulate", "--sim", "log_file=" + log, "--frames", std::to_string(frames), "--json",
                             "-d", "0,sim=unpaced=1;drop_every=3", "-d", "1,sim=unpaced=1;drop_every=5", "-d",
                             "2,sim=unpaced=1"});
    ASSERT_EQ(r.status, 0) << describe(r);
    const json j = r.json();
    const std::string requests = krocap_test::read_file(log);
    for (const char* device : {"/dev/video0", "/dev/video1", "/dev/video2"}) {
        SCOPED_TRACE(device);
        const std::vector<uint64_t> sequences = dequeued_sequences(requests, device);
        ASSERT_EQ(sequences.size(), frames);
        const json c = camera(j, device);
        EXPECT_EQ(c["drops_from"], "sequence");
        EXPECT_EQ(c["drops"], sequences.back() - sequences.front() + 1 - frames);
    }
    EXPECT_GT(camera(j, "/dev/video0")["drops"], camera(j, "/dev/video1")["drops"]);
    EXPECT_EQ(camera(j, "/dev/video2")["drops"], 0);
}

// With one camera the object keeps the keys it always had, and lists the
// camera too.
TEST_F(Cameras, OneCameraKeepsItsObject)
{
    const Result r = krocap({"--simulate", "--sim", "unpaced=1", "--frames", "5", "--json", "-d", "2"});
    ASSERT_EQ(r.status, 0) << describe(r);
    const json j = r.json();
    EXPECT_EQ(j["device"], "/dev/video2");
    EXPECT_EQ(j["frames"], 5);
    EXPECT_EQ(j["driver_format"]["fourcc"], "YUYV");
    ASSERT_EQ(j["cameras"].size(), 1u);
    EXPECT_EQ(j["cameras"][0]["frames"], 5);
}

struct Trouble {
    std::string name;
    std::string sim;             // the troubled camera's simulator settings
    uint64_t delivered;          // frames it still delivers
};

std::ostream& operator<<(std::ostream& out, const Trouble& t)
{
    return out << t.name;
}

class CameraTrouble : public Cameras, public ::testing::WithParamInterface<Trouble> {};

// One camera stops delivering after ten frames (and its capture fails after
// the plugin's waits); the other, paced at 50 frames/s, keeps its rate with
// no gap, and still ends completed.
TEST_P(CameraTrouble, LeavesTheOtherCamerasRateAlone)
{
    constexpr uint64_t frames = 150;
    const Result r = krocap({"--simulate", "--fps", "50", "--frames", std::to_string(frames), "--json",
                             "--width", "160", "--height", "120", "-d", "/dev/video0",
                             "-d", "/dev/video1,sim=" + GetParam().sim});
    EXPECT_EQ(r.status, 1) << describe(r);
    const json j = r.json();
    ASSERT_EQ(j["cameras"].size(), 2u) << describe(r);

    const json steady = camera(j, "/dev/video0");
    EXPECT_EQ(steady["exit_reason"], "completed");
    EXPECT_EQ(steady["frames"], frames);
    // Under ThreadSanitizer a paced camera alone falls behind its rate.
    if (kPacedRatesHold) {
        EXPECT_NEAR(steady["measured_fps"].get<double>(), 50.0, 0.5);
        EXPECT_NEAR(steady["wall_fps"].get<double>(), 50.0, 2.0);
        // The troubled camera's plugin waits a second at a time: a camera
        // that waited with it would show a gap that long. A loaded machine
        // may delay a frame now and then, far less.
        EXPECT_LT(steady["max_interval_us"].get<int64_t>(), 250000);
    }
    EXPECT_EQ(steady["error_posts"], json::array());

    const json troubled = camera(j, "/dev/video1");
    EXPECT_EQ(troubled["exit_reason"], "capture failed");
    if (kPacedRatesHold) {
        EXPECT_EQ(troubled["frames"], GetParam().delivered);
    } else {
        // Behind its rate, the camera has frames completed and not yet
        // taken when the node vanishes; with buffers enough for the
        // simulator to run that far ahead, those are lost with it.
        EXPECT_GT(troubled["frames"], 0);
        EXPECT_LE(troubled["frames"], GetParam().delivered);
    }
    EXPECT_EQ(j["exit_reason"], "capture failed");
}

INSTANTIATE_TEST_SUITE_P(Faults, CameraTrouble,
                         ::testing::Values(Trouble{"stall", "hold_after=10", 10},
                                           // the tenth frame's dequeue meets the vanished node
                                           Trouble{"unplug", "unplug_after=10", 9}),
                         [](const auto& info) { return info.param.name; });

// Device settings that cannot be followed are usage errors, named.
TEST_F(Cameras, BadDeviceSettingsAreUsageErrors)
{
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    const Case cases[] = {
        {{"-d", "/dev/video0,colour=red"}, "'colour=red' is not a setting"},
        {{"-d", "/dev/video0,width=wide"}, "bad value in 'width=wide'"},
        {{"-d", "/dev/video0,format=NV1"}, "not a FourCC"},
        {{"-d", "/dev/video0,sim=unpaced=1"}, "sim= needs --simulate"},
        {{"-d", "0", "-d", "/dev/video0"}, "is named twice"},
        {{"--simulate", "-d", "0", "-d", "1", "--out", "x.raw"}, "name each one's files"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        const Result r = krocap(c.args);
        EXPECT_EQ(r.status, 2) << describe(r);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
}

// A slow stream costs a few wake-ups per frame, not a timer's: the
// downstream workers and the signal watcher sleep until a frame or a
// signal comes (they used to wake every 50 ms and every quarter of the
// stall time whatever came, some 16 switches a frame at 2 frames/s).
TEST_F(Cameras, NoTimerWakeUpsBetweenFrames)
{
    if (std::string(KROCAP_LAUNCHER).size())
        GTEST_SKIP() << "under the emulator its own threads switch too";
#ifdef __SANITIZE_THREAD__
    GTEST_SKIP() << "ThreadSanitizer's own background thread wakes on its timer";
#endif
    // The difference of a short and a longer run: start and stop cancel out,
    // as far as they cost the same. Under AddressSanitizer on a busy machine
    // one start once cost some 60 switches more than another, so each length
    // runs twice and the fewer switches count.
    uint64_t switches[2] = {UINT64_MAX, UINT64_MAX};
    constexpr uint64_t frames[2] = {2, 16};
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 2; ++i) {
            const Result r = krocap({"--simulate", "--fps", "2", "--frames", std::to_string(frames[i]), "--json",
                                     "--width", "160", "--height", "120"});
            ASSERT_EQ(r.status, 0) << describe(r);
            switches[i] = std::min(switches[i], r.voluntary_switches);
        }
    }
    // Per frame: the streaming thread's and one worker's sleep, the
    // simulator's producer, some 3 in all; a busy machine or an instrumented
    // build adds a few, the timers added some 16.
    const double per_frame = (static_cast<double>(switches[1]) - static_cast<double>(switches[0])) /
                             static_cast<double>(frames[1] - frames[0]);
    EXPECT_LT(per_frame, 10.0) << switches[0] << " and " << switches[1] << " voluntary switches";
}

} // namespace
