/* The start sequence: the already-started test, request checks, the open
 * step's failures, the exposure mode, streaming on, the ISP channel, and a
 * failed start that leaves nothing behind for the next one. */
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "capture_fixture.h"

namespace capture {
namespace {

namespace fs = std::filesystem;

// Common base of the fixtures below. Tests read the simulated camera's request log, so a check can
// tell which requests went out and in what order, not only what start returned.
class StartTest : public CaptureTest {
protected:
    // Control sets in the order they were sent. Refused ones are listed too, with result -1, so a
    // test can count attempts as well as successes.
    std::vector<v4l2sim::LogEntry> controls() const { return camera().log("VIDIOC_S_CTRL"); }
};

// The whole log is compared by size, so a repeated start that sent any request would show, not
// just one that opened the node again.
TEST_F(StartTest, SecondStartSendsNothing)
{
    configure(V4L2_PIX_FMT_NV12, V5X6_IO_MMAP);
    ASSERT_EQ(instance().start(), 0);
    const size_t before = camera().log().size();
    EXPECT_EQ(instance().start(), 0);
    EXPECT_EQ(camera().log().size(), before);
    EXPECT_EQ(camera().open_count(), 1);
    EXPECT_EQ(instance().stop(), 0);
}

TEST_F(StartTest, SuccessfulStartLeavesOneFrameWaitingAndNoTrace)
{
    configure(V4L2_PIX_FMT_NV12, V5X6_IO_MMAP);
    ASSERT_EQ(instance().start(), 0);
    EXPECT_TRUE(traces().records().empty()) << trace_text();
    EXPECT_TRUE(camera().streaming());
    // A negative value marks a closed node: after stop the field is back at -1.
    EXPECT_GT(src()->fd, 0);
    // The test capture waited for the node, and dequeued nothing.
    const auto waits = camera().log("poll");
    // One wait of 2000000 microseconds, that is 2 seconds, which ended because a frame was ready.
    // With no VIDIOC_DQBUF logged, that frame is still queued in the driver for the first create.
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(waits[0].timeout_us, 2000000);
    EXPECT_TRUE(waits[0].ready);
    EXPECT_TRUE(camera().log("VIDIOC_DQBUF").empty());
    const auto opened = camera().log("open");
    ASSERT_EQ(opened.size(), 1u);
    // The mask keeps the access mode and O_NONBLOCK only, so further open flags such as O_CLOEXEC
    // may come or go without breaking the check.
    EXPECT_EQ(opened[0].flags & (O_ACCMODE | O_NONBLOCK), static_cast<uint32_t>(O_RDWR | O_NONBLOCK));
    EXPECT_EQ(instance().stop(), 0);
}

// One refused configuration. The properties are laid over the fixture's usual ones, which is why a
// zero width is reported together with height 480. The message is the whole trace line, newline
// included.
struct BadRequest {
    const char* name;
    Properties properties;
    std::string message;
};

// GoogleTest finds this by argument-dependent lookup and prints the case by its name in failure
// output, instead of dumping the bytes of the struct.
void PrintTo(const BadRequest& c, std::ostream* out) { *out << c.name; }

class StartRequestTest : public StartTest, public ::testing::WithParamInterface<BadRequest> {};

/* Values that would make the set-up divide by zero or create wait forever
 * are refused before the node is touched. */
TEST_P(StartRequestTest, IsRefusedBeforeTheNodeIsTouched)
{
    configure(V4L2_PIX_FMT_NV12, V5X6_IO_MMAP, GetParam().properties);
    // Drops whatever configure traced, so the count of exactly one below belongs to start.
    traces_->clear();
    EXPECT_EQ(instance().start(), -1);
    EXPECT_EQ(traced("kro_v5x6vcapsrc_start", GetParam().message), 1u) << trace_text();
    // Not even an open is logged: the values are checked before the open step.
    EXPECT_TRUE(camera().log().empty());
    expect_released("after the refusal");
}

// The lambda turns each case name into the test's suffix. GoogleTest accepts only unique names
// made of letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(
    Values, StartRequestTest,
    ::testing::Values(BadRequest{"ZeroWidth", {{"width", 0u}}, "Invalid width(0) height(480)\n"},
                      BadRequest{"ZeroHeight", {{"height", 0u}}, "Invalid width(640) height(0)\n"},
                      BadRequest{"NoBuffers", {{"buffers", 0u}}, "Invalid buffers(0): at least one is needed\n"}),
    [](const ::testing::TestParamInfo<BadRequest>& info) { return std::string(info.param.name); });

// Uses setformat directly because configure sends a buffer count along with its other defaults,
// which would hide the case of a host that never names one.
TEST_F(StartTest, DefaultBufferCountIsRefused)
{
    // Without a "buffers" key the count stays 0.
    setformat({{"pixelformat", V4L2_PIX_FMT_NV12}});
    EXPECT_EQ(instance().start(), -1);
    EXPECT_EQ(traced("kro_v5x6vcapsrc_start", "Invalid buffers(0): at least one is needed\n"), 1u);
    EXPECT_TRUE(camera().log().empty());
}

/* ---- the open step ---- */

class OpenTest : public StartTest {
protected:
    // Runs the start itself, so the caller must have configured the path and armed any fault
    // first. One failure gives two traces: the open step names the cause, then start names the
    // step and the instance. The text "REINIT" must be absent, since it would mean that start had
    // tried again.
    void expect_open_failure(const std::string& message)
    {
        EXPECT_EQ(instance().start(), -1);
        EXPECT_EQ(traced("v5x6vcapsrc_open_device", message), 1u) << trace_text();
        EXPECT_EQ(traced("kro_v5x6vcapsrc_start", "open_device failed (0x" + instance_address() + ")\n"), 1u);
        EXPECT_EQ(traced_containing("kro_v5x6vcapsrc_start", "REINIT"), 0u) << "an open failure is not retried";
        expect_released("after the failed open");
    }
};

// The path does not exist, so the failure comes while the node is being identified, before any
// open. The 2 in the message is ENOENT.
TEST_F(OpenTest, MissingPathIsNotIdentified)
{
    const std::string path = std::string(CAPTURE_TEST_WORK_DIR) + "/no-such-node";
    configure(V4L2_PIX_FMT_NV12, V5X6_IO_MMAP, {{"device", path}});
    expect_open_failure("Cannot identify '" + path + "': 2, " + strerror(ENOENT) + "\n");
}

// The file exists, so identifying it works and the refusal rests on its type alone. That is why
// this message carries no error number.
TEST_F(OpenTest, RegularFileIsNoDevice)
{
    const std::string path = CAPTURE_TEST_REGULAR_FILE;
    configure(V4L2_PIX_FMT_NV12, V5X6_IO_MMAP, {{"device", path}});
    expect_open_failure(path + " is no device\n");
}

// Here the node passes identification and the open call itself fails, which gives a third message.
// The 13 is EACCES.
TEST_F(OpenTest, RefusedOpenIsReported)
{
    camera().fail("open", EACCES);
    configure(V4L2_PIX_FMT_NV12, V5X6_IO_MMAP);
    expect_open_failure("Cannot open '/dev/video0': 13, " + std::string(strerror(EACCES)) + "\n");
}

TEST_F(OpenTest, AnotherNodeIsOpenedByItsPath)
{
    v4l2sim::Device& other = v4l2sim::device("/dev/video3");
    other.set_config(fast_camera());
    configure(V4L2_PIX_FMT_YUYV, V5X6_IO_MMAP, {{"device", std::string("/dev/video3")}});
    ASSERT_EQ(instance().start(), 0) << trace_text();
    EXPECT_EQ(other.open_count(), 1);
    EXPECT_TRUE(camera().log().empty()) << "the default node was touched";
    Frame frame = create();
    EXPECT_TRUE(frame);
    // The frame goes before stop, so the counts below show what stop itself leaves behind. They
    // are read from the other node, as the default camera took no part.
    frame.reset();
    EXPECT_EQ(instance().stop(), 0);
    EXPECT_EQ(other.open_count(), 0);
    EXPECT_EQ(other.live_mappings(), 0);
}

/* ---- exposure mode ---- */

TEST_F(StartTest, ExposureModeFollowsAe)
{
    // The two controls run in opposite directions: V4L2_EXPOSURE_AUTO is 0 and
    // V4L2_EXPOSURE_MANUAL is 1, while autogain is 1 for on. So ae 1 sends exposure 0 and gain 1,
    // and ae 0 sends exposure 1 and gain 0.
    struct Case {
        uint32_t ae;
        int32_t exposure, autogain;
    };
    for (const Case& c : {Case{1, V4L2_EXPOSURE_AUTO, 1}, Case{0, V4L2_EXPOSURE_MANUAL, 0}}) {
        SCOPED_TRACE("ae " + std::to_string(c.ae));
        // Each pass starts with an empty log, so the two sets counted below come from this pass's
        // start.
        camera().clear_log();
        configure(V4L2_PIX_FMT_NV12, V5X6_IO_MMAP, {{"ae", c.ae}});
        ASSERT_EQ(instance().start(), 0);
        const auto sets = controls();
        ASSERT_EQ(sets.size(), 2u);
        EXPECT_EQ(sets[0].id, static_cast<uint32_t>(V4L2_CID_EXPOSURE_AUTO));
        EXPECT_EQ(sets[0].value, c.exposure);
        EXPECT_EQ(sets[1].id, static_cast<uint32_t>(V4L2_CID_AUTOGAIN));
        EXPECT_EQ(sets[1].value, c.autogain);
        // The log shows what was sent; these two lines show that the device took the values.
        EXPECT_EQ(camera().control(V4L2_CID_EXPOSURE_AUTO), c.exposure);
        EXPECT_EQ(camera().control(V4L2_CID_AUTOGAIN), c.autogain);
        EXPECT_EQ(instance().stop(), 0);
    }
}

// Exposure controls are optional. Both sets are refused, yet the second is still tried after the
// first fails, start succeeds, and no trace is posted.
TEST_F(StartTest, DriverWithoutExposureControlsStillStarts)
{
    v4l2sim::Config config = fast_camera();
    config.exposure_auto = v4l2sim::ControlState::absent;
    config.autogain = v4l2sim::ControlState::absent;
    camera().set_config(config);
    configure(V4L2_PIX_FMT_NV12, V5X6_IO_MMAP);
    ASSERT_EQ(instance().start(), 0);
    const auto sets = controls();
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[0].result, -1);
    EXPECT_EQ(sets[1].result, -1);
    EXPECT_TRUE(traces().records().empty()) << trace_text();
    EXPECT_EQ(instance().stop(), 0);
}

/* ---- streaming on ---- */

TEST_F(StartTest, StreamonUsesTheBufferTypeOfTheDriversPlaneCount)
{
    // What is asked for and the buffer type that must result. The type does not simply follow
    // mplane: SBGGR12 asked with mplane 1 still streams with the multi-planar type.
    struct Case {
        uint32_t pixelformat, mplane;
        v4l2_buf_type type;
    };
    // YUYV asked with mplane 2 is negotiated multi-planar, but the driver
    // reports one plane: streaming uses the single-planar type.
    for (const Case& c : {Case{V4L2_PIX_FMT_NV12, 2, V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE},
                          Case{V4L2_PIX_FMT_YUYV, 2, V4L2_BUF_TYPE_VIDEO_CAPTURE},
                          Case{V4L2_PIX_FMT_SBGGR12, 1, V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE}}) {
        camera().clear_log();
        configure(c.pixelformat, V5X6_IO_MMAP, {{"mplane", c.mplane}});
        ASSERT_EQ(instance().start(), 0) << trace_text();
        const auto on = camera().log("VIDIOC_STREAMON");
        ASSERT_EQ(on.size(), 1u);
        EXPECT_EQ(on[0].type, static_cast<uint32_t>(c.type));
        EXPECT_EQ(instance().stop(), 0);
        // V4L2 picks the queue by buffer type, so streaming off has to name the same type as
        // streaming on or the running queue would not be stopped.
        const auto off = camera().log("VIDIOC_STREAMOFF");
        ASSERT_EQ(off.size(), 1u);
        EXPECT_EQ(off[0].type, static_cast<uint32_t>(c.type));
    }
}

/* A start that fails once the pool exists releases the attempt, so the next
 * start begins from scratch instead of reporting a dead stream as started. */
TEST_F(StartTest, FailedStreamonLeavesNothingAndTheNextStartWorks)
{
    // Streaming on comes after the buffers are set up, so this fault leaves the start with an open
    // node and a pool to give back.
    camera().fail(VIDIOC_STREAMON, EIO);
    configure(V4L2_PIX_FMT_NV12, V5X6_IO_MMAP);
    EXPECT_EQ(instance().start(), -1);
    EXPECT_EQ(traced("v5x6vcapsrc_start_capturing",
                     "VIDIOC_STREAMON failed '/dev/video0': 5, " + std::string(strerror(EIO)) + "\n"),
              1u);
    EXPECT_EQ(traced("kro_v5x6vcapsrc_start", "start_capturing failed (-1)\n"), 1u);
    expect_released("after the failed start");
    EXPECT_EQ(instance().stop(), 0) << "stop finds nothing";

    camera().clear_log();
    ASSERT_EQ(instance().start(), 0);
    // The log was cleared after the failure, so the one request belongs to the second start. None
    // at all would mean that start took the dead stream for a running one and returned 0 early.
    EXPECT_EQ(camera().log("VIDIOC_REQBUFS").size(), 1u) << "the second start set up afresh";
    Frame frame = create();
    EXPECT_TRUE(frame);
    frame.reset();
    EXPECT_EQ(instance().stop(), 0);
}

TEST_F(StartTest, SuccessfulStartClearsPendingTuningWithoutIsp)
{
    configure(V4L2_PIX_FMT_NV12, V5X6_IO_MMAP);
    // Set by hand, as if new tuning had arrived. With no ISP in use there is nothing to push, but
    // a successful start must still clear the mark, and without calling the ISP library.
    src()->isp_update_pending = 1;
    ASSERT_EQ(instance().start(), 0);
    EXPECT_EQ(src()->isp_update_pending, 0);
    EXPECT_TRUE(ispsim::calls().empty()) << ispsim::log_text();
    EXPECT_EQ(instance().stop(), 0);
}

// The counterpart of the test above: the mark is cleared only once start has succeeded, so tuning
// that arrived before a failed start is still pending for the next one.
TEST_F(StartTest, FailedStartKeepsPendingTuning)
{
    camera().fail(VIDIOC_STREAMON, EIO);
    configure(V4L2_PIX_FMT_NV12, V5X6_IO_MMAP);
    src()->isp_update_pending = 1;
    EXPECT_EQ(instance().start(), -1);
    EXPECT_EQ(src()->isp_update_pending, 1);
}

/* Descriptors that keep the low numbers taken, closed when they go. */
class Placeholders {
public:
    // open returns the lowest free number, so once the last descriptor reaches up_to, all numbers
    // below it are taken. With FD_SETSIZE at 1024 and an argument of 1032, the next open in the
    // process gets at least 1033. The empty test must come first, as back() on an empty vector is
    // undefined.
    explicit Placeholders(int up_to)
    {
        while (fds_.empty() || fds_.back() < up_to) {
            const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
            // Running out of descriptors ends the loop early and the constructor reports nothing,
            // so the user must check the number it gets afterwards.
            if (fd < 0)
                break;
            fds_.push_back(fd);
        }
    }
    ~Placeholders()
    {
        for (int fd : fds_)
            close(fd);
    }
    // A copy would close the same numbers a second time, by then perhaps belonging to another open
    // file.
    Placeholders(const Placeholders&) = delete;
    Placeholders& operator=(const Placeholders&) = delete;

private:
    std::vector<int> fds_;
};

/* The waits must not use an fd_set: a node opened at or above FD_SETSIZE
 * would be written outside it. */
TEST_F(StartTest, NodeOpenedAboveFdSetsizeIsWaitedOnAllTheSame)
{
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur < FD_SETSIZE + 64) {
        // The soft limit cannot be raised beyond the hard one, so the hard limit caps the request.
        // With FD_SETSIZE at 1024 the aim is 1088, which leaves room above the placeholders for
        // the node and other files.
        limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, FD_SETSIZE + 64);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    // Reads the capped value: if the hard limit was too low, the test is skipped instead of
    // failing.
    if (limit.rlim_cur < FD_SETSIZE + 64)
        GTEST_SKIP() << "this process may not open " << FD_SETSIZE + 64 << " descriptors";
    {
        // Must exist before start, so that the node lands above the placeholders. The inner block
        // closes them after stop and before the final check.
        Placeholders taken(FD_SETSIZE + 8);
        configure(V4L2_PIX_FMT_NV12, V5X6_IO_MMAP);
        ASSERT_EQ(instance().start(), 0) << trace_text();
        // Shows that the node really got a high number; without this the test could pass without
        // reaching the case it is about.
        EXPECT_GE(src()->fd, FD_SETSIZE);
        // Six frames from a ring of four, so buffers have to be queued again and waited for while
        // the descriptor is high.
        for (int n = 0; n < 6; ++n) {
            Frame frame = create();
            ASSERT_TRUE(frame) << trace_text();
        }
        EXPECT_EQ(instance().stop(), 0);
    }
    expect_released("after stop");
}

/* ---- the ISP channel ---- */

class IspStartTest : public StartTest {
protected:
    void SetUp() override
    {
        StartTest::SetUp();
        // A directory named after the running test, so tests running side by side do not share
        // files.
        dir_ = fs::path(CAPTURE_TEST_WORK_DIR) /
               ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::create_directories(dir_);
    }
    void TearDown() override
    {
        // The base fixture is torn down first; the files go only after that.
        StartTest::TearDown();
        fs::remove_all(dir_);
    }
    std::string write_file(const std::string& name, const std::string& bytes) const
    {
        const fs::path path = dir_ / name;
        // The temporary stream is closed at the end of this statement, so the bytes are in the
        // file before its path is handed out. Binary mode keeps them unchanged for the comparison
        // with what was pushed.
        std::ofstream(path, std::ios::binary) << bytes;
        return path.string();
    }

    fs::path dir_;
};

TEST_F(IspStartTest, ChannelComesUpForTheNodeAndStopReleasesIt)
{
    configure(V4L2_PIX_FMT_NV12, V5X6_IO_MMAP, {{"useisp", 1u}});
    ASSERT_EQ(instance().start(), 0) << trace_text();
    EXPECT_EQ(src()->isp_id, 0);
    EXPECT_EQ(ispsim::channel_state(0), ispsim::ChannelState::running);
    const auto lookups = ispsim::calls_of(ispsim::Call::media_get_entity_by_name);
    ASSERT_EQ(lookups.size(), 1u);
    EXPECT_EQ(lookups[0].text, "vin_video0");
    // Bring-up hands the capture descriptor to the media entity. From then on the ISP library
    // closes it, and stop must not close it a second time.
    EXPECT_EQ(ispsim::resources().held_descriptors, 1) << "the entity holds the capture descriptor";
    Frame frame = create();
    EXPECT_TRUE(frame);
    frame.reset();

    // Leaves only the shutdown calls in the list compared next, which checks their order as well:
    // the channel is stopped and exited before the media handle is closed and the media device let
    // go.
    ispsim::clear_log();
    EXPECT_EQ(instance().stop(), 0);
    EXPECT_EQ(ispsim::call_names(), (std::vector<std::string>{"isp_stop", "isp_exit", "isp_md_close",
                                                                "media_dev_exit"}));
    EXPECT_EQ(src()->fd, -1);
    EXPECT_EQ(src()->isp_id, -1);
    EXPECT_EQ(camera().open_count(), 0) << "the ISP library closed the capture descriptor";
    expect_released("after stop");
}

TEST_F(IspStartTest, StopGivesTheOrOfTheIspStopAndExit)
{
    configure(V4L2_PIX_FMT_NV12, V5X6_IO_MMAP, {{"useisp", 1u}});
    ASSERT_EQ(instance().start(), 0);
    // Overlapping bits: OR gives 7, where a sum would give 9 and XOR 5.
    ispsim::fail_once(ispsim::Call::isp_stop, 3);
    ispsim::fail_once(ispsim::Call::isp_exit, 6);
    // In 3 | 6 = 7, bit 1 can come only from isp_stop and bit 4 only from isp_exit. The result
    // therefore also proves that a failing isp_stop does not keep isp_exit from running.
    EXPECT_EQ(instance().stop(), 7);
    expect_released("after stop");
}

/* A setformat that turns useisp off while the channel runs must not keep
 * stop from shutting it down, nor the next bring-up from finding it held. */
TEST_F(IspStartTest, ChannelSwitchedOffWhileStreamingIsStillShutDown)
{
    configure(V4L2_PIX_FMT_NV12, V5X6_IO_MMAP, {{"useisp", 1u}});
    // Taken after configure and before the first start, so it holds what the configuration itself
    // keeps alive. Each stop must come back to exactly this.
    const krohost::LiveCounts configured = krohost::live_counts();
    // The second run is the one that would find the channel still held if the first stop had
    // skipped the shutdown.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        setformat({{"useisp", 1u}});
        ASSERT_EQ(instance().start(), 0) << trace_text();
        EXPECT_EQ(ispsim::resources().live_handles, 1);
        // From here the setting no longer says that a channel is running, so stop has to go by the
        // state of the channel itself.
        setformat({{"useisp", 0u}});
        ispsim::clear_log();
        EXPECT_EQ(instance().stop(), 0);
        EXPECT_EQ(ispsim::call_names(), (std::vector<std::string>{"isp_stop", "isp_exit", "isp_md_close",
                                                                    "media_dev_exit"}));
        EXPECT_TRUE(ispsim::all_released()) << ispsim::log_text();
        EXPECT_EQ(ispsim::channel_state(0), ispsim::ChannelState::off);
        EXPECT_EQ(camera().open_count(), 0) << "the ISP library closed the capture descriptor";
        EXPECT_EQ(krohost::live_counts(), configured) << "the video-device record went\n" << krohost::leak_report();
    }
}

TEST_F(IspStartTest, FailedBringUpEndsTheStartAndLeavesNothing)
{
    ispsim::fail_once(ispsim::Call::isp_init);
    configure(V4L2_PIX_FMT_NV12, V5X6_IO_MMAP, {{"useisp", 1u}});
    EXPECT_EQ(instance().start(), -1);
    EXPECT_EQ(traced("kro_v5x6vcapsrc_start", "isp_init(ch:0) failed (-1)\n"), 1u) << trace_text();
    // The ISP comes up before streaming is switched on, so a failed bring-up must end the start
    // without that request.
    EXPECT_TRUE(camera().log("VIDIOC_STREAMON").empty());
    EXPECT_TRUE(ispsim::all_released());
    expect_released("after the failed start");
}

/* The descriptor never reached an ISP entity: the shutdown closes it. */
TEST_F(IspStartTest, BringUpFailingAtTheMediaOpenStillClosesTheNode)
{
    ispsim::fail_once(ispsim::Call::isp_md_open);
    configure(V4L2_PIX_FMT_NV12, V5X6_IO_MMAP, {{"useisp", 1u}});
    EXPECT_EQ(instance().start(), -1);
    EXPECT_EQ(traced("kro_v5x6vcapsrc_start", "isp_md_open failed (/dev/media0)\n"), 1u) << trace_text();
    const auto calls = ispsim::call_names();
    // The shutdown makes these calls even though the channel never came up. Only the media
    // handle's close is left out, because the failed open gave no handle.
    EXPECT_NE(std::find(calls.begin(), calls.end(), "isp_stop"), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "isp_exit"), calls.end());
    EXPECT_EQ(ispsim::call_count(ispsim::Call::isp_md_close), 0u) << "there is no handle to close";
    EXPECT_EQ(ispsim::call_count(ispsim::Call::media_dev_exit), 1u);
    EXPECT_EQ(src()->isp_id, -1);
    expect_released("after the failed start");
}

TEST_F(IspStartTest, NodeOfAnotherChannelStreamsWithoutTheIsp)
{
    // Node 0 now belongs to channel 1. Start still succeeds but leaves the ISP alone: isp_id stays
    // -1, and the lookup is the only library call.
    ispsim::set_channel_for_node(0, 1);
    configure(V4L2_PIX_FMT_NV12, V5X6_IO_MMAP, {{"useisp", 1u}});
    ASSERT_EQ(instance().start(), 0);
    EXPECT_EQ(src()->isp_id, -1);
    EXPECT_EQ(ispsim::call_names(), std::vector<std::string>{"isp_video_to_isp_id"});
    EXPECT_EQ(instance().stop(), 0);
    // The log was not cleared since start, so the same single entry shows that stop made no ISP
    // call either.
    EXPECT_EQ(ispsim::call_names(), std::vector<std::string>{"isp_video_to_isp_id"});
}

TEST_F(IspStartTest, TuningIsPushedAtStartAndAgainOnTheFrameAfterNewBlobs)
{
    const std::string ini = write_file("tuning.ini", "first tuning");
    configure(V4L2_PIX_FMT_NV12, V5X6_IO_MMAP, {{"useisp", 1u}, {"ini_path", ini}});
    ASSERT_EQ(instance().start(), 0) << trace_text();
    auto pushes = ispsim::config_pushes();
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(std::string(pushes[0].bytes.begin(), pushes[0].bytes.end()), "first tuning");
    // The loaded blob is dropped once it has been pushed, so a later frame has nothing to send
    // again.
    EXPECT_EQ(src()->isp_ini, nullptr);
    EXPECT_EQ(ispsim::update_count(0), 1);

    Frame frame = create();
    ASSERT_TRUE(frame);
    frame.reset();
    EXPECT_EQ(ispsim::config_pushes().size(), 1u) << "nothing new to push";

    const std::string again = write_file("again.ini", "second tuning");
    setformat({{"ini_path", again}});
    // While streaming, setformat only loads the file and marks it pending. The push happens in the
    // next create, which then clears the mark.
    EXPECT_EQ(src()->isp_update_pending, 1);
    frame = create();
    ASSERT_TRUE(frame);
    frame.reset();
    pushes = ispsim::config_pushes();
    ASSERT_EQ(pushes.size(), 2u);
    EXPECT_EQ(std::string(pushes[1].bytes.begin(), pushes[1].bytes.end()), "second tuning");
    EXPECT_EQ(src()->isp_update_pending, 0);
    EXPECT_EQ(ispsim::update_count(0), 2);
    EXPECT_EQ(instance().stop(), 0);
}

TEST_F(IspStartTest, FramesCarryTheStatisticsOfTheRunningChannel)
{
    configure(V4L2_PIX_FMT_NV12, V5X6_IO_MMAP, {{"useisp", 1u}, {"opd_tune", Flag{true}}});
    ASSERT_EQ(instance().start(), 0);
    for (uint32_t n = 1; n <= 3; ++n) {
        Frame frame = create();
        ASSERT_TRUE(frame);
        const krohost::Extradata extra = krohost::buffer_extradata(frame.get());
        // The frame carries a pointer to the source's own block, not a copy of it. Stop lets that
        // block go, so the pointer must not be used after stop.
        EXPECT_EQ(extra.data, src()->ae_data);
        EXPECT_EQ(extra.length, 256);
        ASSERT_EQ(extra.copy.size(), 256u);
        const auto block = ispsim::parse_ae_block(extra.copy.data());
        ASSERT_TRUE(block.has_value());
        EXPECT_EQ(block->channel, 0);
        // The count begins at 1 and grows with each frame, so frames 1, 2 and 3 carry blocks 1, 2
        // and 3. An extra read at start, or two reads for one frame, would shift the numbers.
        EXPECT_EQ(block->sequence, n);
    }
    EXPECT_EQ(instance().stop(), 0);
    EXPECT_EQ(src()->ae_data, nullptr);
    // Stop also resets the option itself, so a host that wants statistics in the next run has to
    // send opd_tune again.
    EXPECT_EQ(src()->opd_tune, 0);
}

} // namespace
} // namespace capture
