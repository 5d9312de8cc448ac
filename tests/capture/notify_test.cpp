/* The test capture of start on a node that delivers nothing: the waits of
 * 2 s, the three notify policies with their posts and counts, and the
 * re-open attempts. These take real time (a failed attempt waits 10 s, or
 * 2 s under policy 2); each test runs in its own process, in parallel with
 * the others. A node held for the first attempt and then released shows
 * the whole structure of one attempt without waiting out all six. */
#include <chrono>
#include <filesystem>
#include <fstream>

#include "capture_fixture.h"

namespace capture {
namespace {

using Clock = std::chrono::steady_clock;

class NotifyTest : public CaptureTest {
protected:
    void SetUp() override
    {
        CaptureTest::SetUp();
        camera().hold(true);
    }
    void set_policy(int32_t policy) { instance().base()->notify_policy = policy; }

    size_t notices() const { return traced("v5x6vcapsrc_test_capturing", "CAPTURE FAILED! (/dev/video0), NOTIFY...\n"); }
    size_t reinits() const { return traced("kro_v5x6vcapsrc_start", "CAPTURE FAILED! (/dev/video0), REINIT...\n"); }
    size_t gave_up() const { return traced("kro_v5x6vcapsrc_start", "Failed!!!\n"); }

    void expect_waits(const std::vector<v4l2sim::LogEntry>& waits, size_t failed)
    {
        ASSERT_GE(waits.size(), failed);
        for (size_t i = 0; i < failed; ++i) {
            EXPECT_EQ(waits[i].timeout_us, 2000000) << "wait " << i;
            EXPECT_FALSE(waits[i].ready) << "wait " << i;
        }
    }

    /* Starts in the background, waits for the first attempt to fail, then
     * lets frames through: the second attempt succeeds. */
    int start_after_one_failed_attempt()
    {
        auto started = in_background([this] { return instance().start(); });
        const bool first_failed = traces().wait_for("kro_v5x6vcapsrc_start", "CAPTURE FAILED! (/dev/video0), REINIT...\n", 15s);
        camera().hold(false);
        EXPECT_TRUE(first_failed) << trace_text();
        if (started.wait_for(10s) != std::future_status::ready) {
            ADD_FAILURE() << "start did not return after the node was released";
            camera().hold(false);
        }
        return started.get();
    }
};

TEST_F(NotifyTest, PolicyTwoPostsOncePerAttemptAndGivesUpAfterSix)
{
    set_policy(2);
    configure(V4L2_PIX_FMT_NV12, V5X6_IO_MMAP);
    const auto began = Clock::now();
    EXPECT_EQ(instance().start(), -1);
    const auto took = Clock::now() - began;
    // Six attempts of one 2 s wait each: the other four waits are abandoned.
    EXPECT_GE(took, 11900ms);
    EXPECT_LT(took, 16s);

    const auto no_data = posts(90);
    ASSERT_EQ(no_data.size(), 6u);
    for (const krohost::ErrorPost& post : no_data) {
        EXPECT_EQ(post.text, "no data!");
        EXPECT_EQ(post.plugin, src());
    }
    EXPECT_EQ(instance().base()->notify_count, 6);
    EXPECT_EQ(notices(), 6u);
    EXPECT_EQ(reinits(), 5u);
    EXPECT_EQ(gave_up(), 1u);

    // Every attempt opened the node afresh and was torn down by stop.
    EXPECT_EQ(camera().log("open").size(), 6u);
    EXPECT_EQ(camera().log("close").size(), 6u);
    EXPECT_EQ(camera().log("VIDIOC_STREAMON").size(), 6u);
    EXPECT_EQ(camera().log("VIDIOC_STREAMOFF").size(), 6u);
    EXPECT_EQ(camera().log("munmap").size(), 24u);
    const auto waits = camera().log("poll");
    EXPECT_EQ(waits.size(), 6u);
    expect_waits(waits, 6);
    expect_released("after the failed start");
}

TEST_F(NotifyTest, PolicyOnePostsEveryFailedWaitOfAnAttempt)
{
    set_policy(1);
    configure(V4L2_PIX_FMT_NV12, V5X6_IO_MMAP);
    ASSERT_EQ(start_after_one_failed_attempt(), 0);

    const auto no_data = posts(90);
    EXPECT_EQ(no_data.size(), 5u);
    EXPECT_EQ(instance().base()->notify_count, 5);
    EXPECT_EQ(notices(), 5u);
    EXPECT_EQ(reinits(), 1u);
    EXPECT_EQ(gave_up(), 0u);
    const auto waits = camera().log("poll");
    expect_waits(waits, 5);
    EXPECT_TRUE(waits.back().ready);
    EXPECT_EQ(camera().log("open").size(), 2u);
    EXPECT_EQ(camera().open_count(), 1);

    Frame frame = create();
    EXPECT_TRUE(frame);
    frame.reset();
    EXPECT_EQ(instance().stop(), 0);
}

/* Policy 0 waits silently. Each attempt runs a full stop, which also drops
 * the tuning blob and the statistics flag and shuts the ISP channel down:
 * the second attempt brings the channel up again and has nothing to push. */
TEST_F(NotifyTest, PolicyZeroRetriesSilentlyFromScratch)
{
    namespace fs = std::filesystem;
    const fs::path dir = fs::path(CAPTURE_TEST_WORK_DIR) / "notify-policy-zero";
    fs::create_directories(dir);
    const std::string ini = (dir / "tuning.ini").string();
    std::ofstream(ini, std::ios::binary) << "tuning";

    set_policy(0);
    configure(V4L2_PIX_FMT_NV12, V5X6_IO_MMAP, {{"useisp", 1u}, {"ini_path", ini}, {"opd_tune", Flag{true}}});
    ASSERT_EQ(start_after_one_failed_attempt(), 0);
    fs::remove_all(dir);

    EXPECT_TRUE(posts(90).empty());
    EXPECT_EQ(instance().base()->notify_count, 0);
    EXPECT_EQ(notices(), 0u);
    EXPECT_EQ(reinits(), 1u);
    expect_waits(camera().log("poll"), 5);
    EXPECT_EQ(camera().log("open").size(), 2u);

    EXPECT_EQ(ispsim::call_count(ispsim::Call::isp_md_open), 2u);
    EXPECT_EQ(ispsim::call_count(ispsim::Call::isp_md_close), 1u);
    EXPECT_TRUE(ispsim::config_pushes().empty()) << "the retry's stop dropped the blob";
    EXPECT_EQ(src()->opd_tune, 0);
    EXPECT_EQ(src()->ae_data, nullptr);
    EXPECT_EQ(ispsim::channel_state(0), ispsim::ChannelState::running);

    Frame frame = create();
    ASSERT_TRUE(frame);
    EXPECT_EQ(krohost::buffer_extradata(frame.get()).length, 0) << "no statistics after the retry";
    frame.reset();
    EXPECT_EQ(instance().stop(), 0);
}

TEST_F(NotifyTest, ReadModeRunsTheTestCaptureToo)
{
    set_policy(2);
    configure(V4L2_PIX_FMT_NV12, V5X6_IO_READ);
    ASSERT_EQ(start_after_one_failed_attempt(), 0);
    EXPECT_EQ(posts(90).size(), 1u);
    EXPECT_TRUE(camera().log("VIDIOC_STREAMON").empty());
    Frame frame = create();
    EXPECT_TRUE(frame);
    frame.reset();
    EXPECT_EQ(instance().stop(), 0);
}

} // namespace
} // namespace capture
