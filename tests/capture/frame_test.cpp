/* Frame capture: stamping and time, the ring index, the wait for a free
 * buffer, the waits for a frame, EAGAIN, dequeue failures, replies that do
 * not fit the pool, wrapping failures, and the AE statistics. */
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>

#include "capture_fixture.h"
#include "frame_check.h"

namespace capture {
namespace {

using Clock = std::chrono::steady_clock;

class FrameTest : public CaptureTest {
protected:
    // ASSERT_EQ leaves just this helper when start fails; the calling test goes on.
    void start_nv12(const Properties& extra = {})
    {
        configure(V4L2_PIX_FMT_NV12, V5X6_IO_MMAP, extra);
        ASSERT_EQ(instance().start(), 0) << trace_text();
    }

    uint32_t used_count() const { return src()->used_count; }
};

TEST_F(FrameTest, PtsCountsFromTheFirstFrameAndDurationFromThePrevious)
{
    // A paced camera, so that the driver's timestamps differ.
    v4l2sim::Config config;
    config.interval = {1, 200};
    camera().set_config(config);
    start_nv12();
    int64_t previous = 0;
    for (int n = 0; n < 6; ++n) {
        Frame frame = create();
        ASSERT_TRUE(frame);
        if (n == 0) {
            EXPECT_EQ(frame->pts, 0);
            EXPECT_EQ(frame->duration, 0);
        } else {
            EXPECT_GT(frame->pts, previous);
            // With frames exactly 5 ms apart, pts would run 0, 5000, 10000 and each duration after
            // the first would be 5000.
            EXPECT_EQ(frame->duration, frame->pts - previous);
            // A frame every 5 ms, in the host's microseconds: well below a second.
            EXPECT_LT(frame->duration, 1000000);
        }
        previous = frame->pts;
    }
    EXPECT_EQ(src()->last_pts, previous);
    EXPECT_EQ(instance().stop(), 0);
    EXPECT_EQ(src()->first_ts.tv_sec, 0);
    EXPECT_EQ(src()->first_ts.tv_usec, 0);
}

/* pts and duration are the host's microseconds whatever the I/O method:
 * over a paced run their span is the run's own length as the test's clock
 * measures it (within a factor of two, for scheduling), each duration is
 * the step from the frame before, and the durations add up to the span. */
struct TimedIo {
    const char* name;
    uint32_t io;
};
void PrintTo(const TimedIo& c, std::ostream* out) { *out << c.name; }
class FrameTimeTest : public FrameTest, public ::testing::WithParamInterface<TimedIo> {};

TEST_P(FrameTimeTest, PtsAndDurationAreMicrosecondsOfTheRun)
{
    v4l2sim::Config config;
    config.interval = {1, 100};
    camera().set_config(config);
    configure(V4L2_PIX_FMT_NV12, GetParam().io);
    ASSERT_EQ(instance().start(), 0) << trace_text();
    constexpr int kFrames = 21;
    int64_t first_pts = 0, previous = 0, durations = 0;
    Clock::time_point first_at{};
    for (int n = 0; n < kFrames; ++n) {
        Frame frame = create();
        ASSERT_TRUE(frame) << trace_text();
        if (n == 0) {
            first_at = Clock::now();
            first_pts = frame->pts;
            EXPECT_EQ(frame->duration, 0);
        } else {
            EXPECT_GE(frame->pts, previous);
            EXPECT_EQ(frame->duration, frame->pts - previous);
            durations += frame->duration;
        }
        previous = frame->pts;
    }
    const int64_t wall_us =
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - first_at).count();
    const int64_t span_us = previous - first_pts;
    EXPECT_GE(wall_us, 100000) << "twenty frames at 100 a second";
    EXPECT_GE(span_us, wall_us / 2) << "pts in microseconds";
    EXPECT_LE(span_us, wall_us * 2) << "pts in microseconds";
    EXPECT_EQ(durations, span_us);
    EXPECT_EQ(instance().stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(EveryIo, FrameTimeTest,
                         ::testing::Values(TimedIo{"Mmap", V5X6_IO_MMAP}, TimedIo{"Userptr", V5X6_IO_USERPTR},
                                           TimedIo{"Read", V5X6_IO_READ}),
                         [](const ::testing::TestParamInfo<TimedIo>& info) { return std::string(info.param.name); });

/* Stop clears the first timestamp, not the last pts: the first frame of a
 * new run still starts from 0, and has no predecessor to measure from. */
TEST_F(FrameTest, FirstFrameAfterARestartHasPtsAndDurationZero)
{
    v4l2sim::Config config;
    config.interval = {1, 200};
    camera().set_config(config);
    start_nv12();
    for (int n = 0; n < 3; ++n)
        ASSERT_TRUE(create());
    // A nonzero last_pts left by the first run is what makes the zero duration below meaningful.
    ASSERT_NE(src()->last_pts, 0);
    EXPECT_EQ(instance().stop(), 0);

    ASSERT_EQ(instance().start(), 0);
    Frame first = create();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->pts, 0);
    EXPECT_EQ(first->duration, 0);
    Frame second = create();
    ASSERT_TRUE(second);
    // Holds because the first frame set last_pts back to 0: the duration is the second pts minus
    // 0.
    EXPECT_EQ(second->duration, second->pts);
    first.reset();
    second.reset();
    EXPECT_EQ(instance().stop(), 0);
}

TEST_F(FrameTest, RingIndexWrapsAtTheBufferCountAndSurvivesStop)
{
    start_nv12();
    // Each temporary Frame is released at the end of its statement, so five captures do not
    // exhaust four buffers. The index goes 1, 2, 3, 0, 1.
    for (int n = 0; n < 5; ++n)
        ASSERT_TRUE(create());
    EXPECT_EQ(src()->frame_index, 1u);
    EXPECT_EQ(instance().stop(), 0);
    EXPECT_EQ(src()->frame_index, 1u);
}

TEST_F(FrameTest, CompressedFrameCarriesItsPayloadLength)
{
    configure(V4L2_PIX_FMT_MJPEG, V5X6_IO_MMAP);
    ASSERT_EQ(instance().start(), 0);
    Frame frame = create();
    ASSERT_TRUE(frame);
    const std::vector<Block> blocks = blocks_of(frame.get());
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].size, 20000u) << "the payload, not the 460800-byte buffer";
    // The slot keeps the full buffer length, 640 * 480 * 3 / 2, while the block handed downstream
    // is cut to the bytes used.
    EXPECT_EQ(src()->slots[frame->index].length[0], 460800u);
    EXPECT_EQ(frame->frame_type, 1) << "a key frame";
    frame.reset();
    EXPECT_EQ(instance().stop(), 0);
}

/* With every buffer out with downstream, create waits, tracing each pause,
 * until a release gives a node back; it then dequeues into that node. */
TEST_F(FrameTest, CreateWaitsForAReleaseWhenEveryBufferIsOut)
{
    configure(V4L2_PIX_FMT_NV12, V5X6_IO_MMAP, {{"buffers", 2u}});
    ASSERT_EQ(instance().start(), 0);
    Frame first = create();
    Frame second = create();
    ASSERT_TRUE(first && second);
    // Two frames held with two buffers: the ring index has wrapped to 0 and no buffer is free, as
    // the trace awaited below shows.
    EXPECT_EQ(used_count(), 2u);

    // create runs on another thread because it blocks; this thread has to stay free to release a
    // frame.
    auto third = in_background([this] { return create(); });
    ASSERT_TRUE(traces().wait_for("v5x6vcapsrc_read_frame",
                                  "no more free v4l2buf index(0) used(2) buffers(2) slow streaming..\n", 2s, 3));
    EXPECT_FALSE(finished(third)) << "create did not wait";
    // Read the index now, since the frame cannot be accessed after the reset that gives its buffer
    // back.
    const uint32_t released = second->index;
    second.reset();
    ASSERT_TRUE(finished(third, 2s));
    Frame frame = third.get();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->index, released) << "the only buffer the driver held again";
    first.reset();
    frame.reset();
    EXPECT_EQ(instance().stop(), 0);
}

/* No frame within three waits of a second: create gives up without an
 * error post, and the next call starts with a fresh budget. */
TEST_F(FrameTest, NodeWithoutFramesTimesOutAfterThreeWaits)
{
    camera().hold_after(1);
    start_nv12();
    Frame first = create();
    ASSERT_TRUE(first);
    // Released so that every buffer is free: the wait that follows is then for a frame, not for a
    // release.
    first.reset();

    camera().clear_log();
    traces_->clear();
    const auto began = Clock::now();
    EXPECT_FALSE(create());
    const auto took = Clock::now() - began;
    // The lower bound allows three waits of 1 s a slack of 100 ms.
    EXPECT_GE(took, 2900ms);
    EXPECT_LT(took, 5s);
    // The errno in these texts is whatever an earlier call left.
    EXPECT_EQ(traced_matching("v5x6vcapsrc_read_frame",
                              "select timeout! (fd:" + std::to_string(src()->fd) + ", dev:/dev/video0, errno:*)\n"),
              3u)
        << trace_text();
    EXPECT_EQ(traced_matching("v5x6vcapsrc_read_frame", "capture failed! (/dev/video0, errno *)\n"), 1u);
    EXPECT_TRUE(krohost::error_posts().empty());
    const auto waits = camera().log("poll");
    ASSERT_EQ(waits.size(), 3u);
    for (const auto& wait : waits)
        EXPECT_EQ(wait.timeout_us, 1000000);
    EXPECT_TRUE(camera().log("VIDIOC_DQBUF").empty()) << "nothing was dequeued";
    EXPECT_EQ(used_count(), 0u);

    camera().hold(false);
    Frame next = create();
    EXPECT_TRUE(next);
    next.reset();
    EXPECT_EQ(instance().stop(), 0);
}

TEST_F(FrameTest, FailedWaitIsTracedAndTheNextWaitTried)
{
    start_nv12();
    // Armed after start, whose own test capture also polls. Errno 12 in the trace is ENOMEM, and
    // the same create call still returns a frame.
    camera().fail("poll", ENOMEM);
    Frame frame = create();
    ASSERT_TRUE(frame);
    EXPECT_EQ(traced("v5x6vcapsrc_read_frame", "select error! (fd:" + std::to_string(src()->fd) +
                                                   ", dev:/dev/video0, errno:12)\n"),
              1u)
        << trace_text();
    frame.reset();
    EXPECT_EQ(instance().stop(), 0);
}

TEST_F(FrameTest, EagainStartsANewWaitUntilTheFrameComes)
{
    start_nv12();
    camera().eagain_on_dqbuf(3);
    Frame frame = create();
    ASSERT_TRUE(frame);
    EXPECT_EQ(traced("v5x6vcapsrc_read_frame", "VIDIOC_DQBUF EAGAIN (11)\n"), 3u);
    EXPECT_EQ(camera().log("VIDIOC_DQBUF").size(), 4u);
    // Each EAGAIN goes back to poll: one poll by start, then one for each of the four dequeues.
    EXPECT_EQ(camera().log("poll").size(), 1u + 4u) << "one wait per dequeue attempt after the test capture";
    EXPECT_TRUE(krohost::error_posts().empty());
    frame.reset();
    EXPECT_EQ(instance().stop(), 0);
}

TEST_F(FrameTest, FailedDequeueIsPostedAndChangesNothing)
{
    start_nv12();
    Frame kept = create();
    ASSERT_TRUE(kept);
    camera().fail(VIDIOC_DQBUF, EIO);
    EXPECT_FALSE(create());
    // index(1) is the ring index after the one good frame; it must still be 1 below, as a failed
    // dequeue does not advance the ring.
    EXPECT_EQ(traced("v5x6vcapsrc_read_frame", "VIDIOC_DQBUF error (5) index(1)\n"), 1u) << trace_text();
    ASSERT_EQ(posts(33).size(), 1u);
    EXPECT_EQ(posts(33)[0].plugin, src());
    EXPECT_EQ(used_count(), 1u);
    EXPECT_EQ(src()->frame_index, 1u);
    // With this frame still out, just three indexes could appear in expect_whole_ring.
    kept.reset();
    expect_whole_ring();
    EXPECT_EQ(instance().stop(), 0);
}

TEST_F(FrameTest, VanishedNodeFailsTheFrameAndStopStillReleasesEverything)
{
    start_nv12();
    camera().unplug();
    EXPECT_FALSE(create());
    EXPECT_EQ(traced("v5x6vcapsrc_read_frame", "VIDIOC_DQBUF error (19) index(0)\n"), 1u) << trace_text();
    EXPECT_EQ(posts(33).size(), 1u);
    EXPECT_EQ(instance().stop(), -1) << "the node refuses to stop streaming";
    EXPECT_EQ(traced("v5x6vcapsrc_stop_capturing",
                     "VIDIOC_STREAMOFF failed '/dev/video0': 19, " + std::string(strerror(ENODEV)) + "\n"),
              1u);
    // Replugged after stop, so that stop meets the missing node; its -1 must not keep it from
    // freeing the pool and closing the descriptor.
    camera().replug();
    expect_released("after stop");
}

/* Replies that would index or overrun the pool's arrays are refused. */
TEST_F(FrameTest, DequeuedIndexBeyondThePoolIsRefused)
{
    start_nv12();
    // With 4 buffers the valid indexes are 0 to 3, so 4 is the smallest one to refuse.
    camera().report_index(4);
    EXPECT_FALSE(create());
    EXPECT_EQ(traced("v5x6vcapsrc_read_frame", "VIDIOC_DQBUF index(4) out of range, buffers(4)\n"), 1u)
        << trace_text();
    EXPECT_EQ(posts(33).size(), 1u);
    EXPECT_EQ(used_count(), 0u);
    Frame frame = create();
    EXPECT_TRUE(frame) << "later frames still come";
    frame.reset();
    EXPECT_EQ(instance().stop(), 0);
}

TEST_F(FrameTest, BytesusedBeyondTheBufferIsRefusedAndTheBufferRequeued)
{
    start_nv12();
    // One byte past the length: 460800 + 1 = 460801 in the trace.
    camera().report_oversize(1);
    EXPECT_FALSE(create());
    // The ioctl itself succeeded, so the refused reply is the last one in dequeued().
    const auto refused = dequeued().back();
    EXPECT_EQ(traced("v5x6vcapsrc_read_frame", "VIDIOC_DQBUF bytesused(460801) beyond length(460800) index(" +
                                                   std::to_string(refused.index) + ")\n"),
              1u)
        << trace_text();
    const auto queued = camera().log("VIDIOC_QBUF");
    // Four from start and one for the refused buffer; the log was not cleared in between.
    ASSERT_EQ(queued.size(), 5u);
    EXPECT_EQ(queued.back().index, refused.index) << "the refused buffer went straight back";
    EXPECT_EQ(queued.back().result, 0);
    EXPECT_EQ(used_count(), 0u);
    expect_whole_ring();
    EXPECT_EQ(instance().stop(), 0);
}

// One layout and the point at which wrapping fails. With mplane 2 and skip 1 the first plane's
// block exists when the second fails, so the error path has something to free.
struct WrapFailure {
    const char* name;
    uint32_t mplane;
    long skip;                 /* memory blocks made before the failing one */
};

// GoogleTest finds this by argument-dependent lookup, so it belongs in the namespace of
// WrapFailure; it prints the name instead of raw bytes.
void PrintTo(const WrapFailure& c, std::ostream* out) { *out << c.name; }

class WrapFailureTest : public FrameTest, public ::testing::WithParamInterface<WrapFailure> {};

/* A frame that cannot be wrapped goes straight back to the driver, with
 * whatever blocks were made, so the ring keeps every buffer. */
TEST_P(WrapFailureTest, FrameGoesBackToTheDriverAtOnce)
{
    configure(V4L2_PIX_FMT_NV12, V5X6_IO_MMAP, {{"mplane", GetParam().mplane}});
    ASSERT_EQ(instance().start(), 0);
    // Armed after start, so that the failure hits the frame's blocks. With skip 0 the first block
    // fails, with 1 the second.
    krohost::fail_memory_new(krohost::FailurePlan::after(GetParam().skip, 1));
    EXPECT_FALSE(create());
    krohost::clear_failures();
    EXPECT_EQ(traced("v5x6vcapsrc_read_frame", "can not create memory.\n"), 1u);
    // A wrapping failure is traced but not posted, unlike a failed dequeue, which posts code 33.
    EXPECT_TRUE(krohost::error_posts().empty());
    const auto refused = dequeued().back();
    const auto queued = camera().log("VIDIOC_QBUF");
    ASSERT_EQ(queued.size(), 5u);
    EXPECT_EQ(queued.back().index, refused.index);
    EXPECT_EQ(queued.back().result, 0) << queued.back().text();
    EXPECT_EQ(used_count(), 0u);
    // No frame is out, so the counts must match the idle instance; a block left from a partial
    // wrap would show as one more.
    EXPECT_EQ(krohost::live_counts().memories, idle_.memories) << "blocks of the dropped frame";
    EXPECT_EQ(krohost::live_counts().buffers, idle_.buffers);
    expect_whole_ring();
    EXPECT_EQ(instance().stop(), 0);
}

// The name becomes part of the test's name, so it has to be unique here and free of spaces.
INSTANTIATE_TEST_SUITE_P(Layouts, WrapFailureTest,
                         ::testing::Values(WrapFailure{"SinglePlane", 1, 0}, WrapFailure{"SecondPlane", 2, 1}),
                         [](const ::testing::TestParamInfo<WrapFailure>& info) { return std::string(info.param.name); });

TEST_F(FrameTest, MissingFrameworkBufferDequeuesNothing)
{
    start_nv12();
    // The framework buffer is made before the dequeue, so this failure takes nothing from the
    // driver and nothing needs to be queued again.
    krohost::fail_buffer_new(krohost::FailurePlan::after(0, 1));
    EXPECT_FALSE(create());
    krohost::clear_failures();
    EXPECT_EQ(traced("kro_v5x6vcapsrc_create", "can not create buffer.\n"), 1u);
    EXPECT_TRUE(camera().log("VIDIOC_DQBUF").empty());
    Frame frame = create();
    EXPECT_TRUE(frame);
    frame.reset();
    EXPECT_EQ(instance().stop(), 0);
}

/* A free list that is empty while buffers are free cannot happen through
 * the plugin's own paths; the test takes the nodes away to show that create
 * reports it instead of following a null node. */
TEST_F(FrameTest, EmptyFreeListWithBuffersFreeIsReportedAsBroken)
{
    start_nv12();
    std::vector<QrtListNode*> taken;
    // used_count stays 0 while the list runs empty, which is the contradiction create must detect.
    // The nodes are kept so that they can be returned.
    while (QrtListNode* node = QRT_ListGetHead(src()->free_list)) {
        QRT_ListDel(src()->free_list, node);
        taken.push_back(node);
    }
    EXPECT_FALSE(create());
    EXPECT_EQ(traced("v5x6vcapsrc_read_frame", "v4l2buf free list broken.\n"), 1u);
    const auto broken = posts(33);
    ASSERT_EQ(broken.size(), 1u);
    EXPECT_EQ(broken[0].text, "V4L2Buf failed");
    EXPECT_TRUE(camera().log("VIDIOC_DQBUF").empty());
    // Put back at the tail, in their old order, before the ring check and stop make use of the
    // list.
    for (QrtListNode* node : taken)
        QRT_ListAddTail(src()->free_list, node);
    expect_whole_ring();
    EXPECT_EQ(instance().stop(), 0);
}

TEST_F(FrameTest, StatisticsWithoutAnIspChannelFailOnEveryFrame)
{
    start_nv12({{"opd_tune", Flag{true}}});
    for (int n = 0; n < 2; ++n) {
        Frame frame = create();
        ASSERT_TRUE(frame) << "the frame goes out without statistics";
        EXPECT_EQ(krohost::buffer_extradata(frame.get()).length, 0);
    }
    // The text holds an address, so it is built at run time. The cast keeps the low 32 bits:
    // 0x7F1234567890 would print as 34567890.
    char expected[64];
    snprintf(expected, sizeof expected, "isp_get_ae_data(%X) failed (isp[-1])\n",
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(src()->ae_data)));
    EXPECT_EQ(traced("kro_v5x6vcapsrc_create", expected), 2u) << trace_text();
    const auto fetches = ispsim::calls_of(ispsim::Call::isp_get_ae_data);
    // Two frames, two attempts: the first failure does not turn statistics off for the rest of the
    // run.
    ASSERT_EQ(fetches.size(), 2u);
    EXPECT_EQ(fetches[0].channel, -1);
    EXPECT_EQ(instance().stop(), 0);
}

} // namespace
} // namespace capture
