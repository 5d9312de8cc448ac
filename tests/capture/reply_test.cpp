/* Driver replies that create must not hand downstream as they are: empty
 * and corrupt buffers, a clock that goes back, a buffer still out with
 * downstream, refusals whose requeue fails; and the frame types the flags
 * give, a user-pointer grant of nothing, raw Bayer with no plane reported. */
#include <cerrno>
#include <cstring>
#include <string>

#include "capture_fixture.h"
#include "frame_check.h"

namespace capture {
namespace {

constexpr char kReadFrame[] = "v5x6vcapsrc_read_frame";

class ReplyTest : public CaptureTest {
protected:
    void start_format(uint32_t pixelformat, uint32_t mplane = 0)
    {
        configure(pixelformat, V5X6_IO_MMAP, {{"mplane", mplane}});
        ASSERT_EQ(instance().start(), 0) << trace_text();
    }

    /* The last DQBUF reply went straight back: the next QBUF names it. */
    void expect_requeued_at_once()
    {
        const auto replies = dequeued();
        ASSERT_FALSE(replies.empty());
        const auto log = camera().log();
        bool after = false;
        for (const auto& entry : log) {
            if (entry.seq == replies.back().seq)
                after = true;
            else if (after && entry.request == "VIDIOC_QBUF") {
                EXPECT_EQ(entry.index, replies.back().index) << entry.text();
                return;
            }
        }
        ADD_FAILURE() << "the refused buffer was not queued again";
    }
};

struct NotAFrame {
    const char* name;
    uint32_t pixelformat;
    uint32_t mplane;
    std::function<void(v4l2sim::Device&)> arm;
    const char* what;        /* in the trace */
};

void PrintTo(const NotAFrame& c, std::ostream* out) { *out << c.name; }

class NotAFrameTest : public ReplyTest, public ::testing::WithParamInterface<NotAFrame> {};

/* Such a buffer goes back to the driver, counted in a trace, instead of
 * downstream; the ring keeps every buffer. */
TEST_P(NotAFrameTest, IsRequeuedAndCounted)
{
    const NotAFrame& c = GetParam();
    start_format(c.pixelformat, c.mplane);
    for (uint32_t dropped = 1; dropped <= 2; ++dropped) {
        c.arm(camera());
        EXPECT_FALSE(create()) << "handed downstream";
        const uint32_t index = dequeued().back().index;
        EXPECT_EQ(traced(kReadFrame, "VIDIOC_DQBUF index(" + std::to_string(index) + ") " + c.what +
                                         ", requeued (" + std::to_string(dropped) + " dropped)\n"),
                  1u)
            << trace_text();
        expect_requeued_at_once();
        EXPECT_EQ(src()->used_count, 0u);
    }
    EXPECT_TRUE(krohost::error_posts().empty());
    EXPECT_EQ(krohost::live_counts().buffers, idle_.buffers) << "the refused framework buffer was dropped";
    expect_whole_ring();
    EXPECT_EQ(instance().stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, NotAFrameTest,
    ::testing::Values(
        NotAFrame{"EmptySinglePlane", V4L2_PIX_FMT_NV12, 0, [](v4l2sim::Device& d) { d.report_empty(); },
                  "empty"},
        NotAFrame{"EmptyCompressed", V4L2_PIX_FMT_MJPEG, 0, [](v4l2sim::Device& d) { d.report_empty(); },
                  "empty"},
        NotAFrame{"EmptyMultiPlanar", V4L2_PIX_FMT_NV12, 2, [](v4l2sim::Device& d) { d.report_empty(); },
                  "empty"},
        NotAFrame{"EmptyThreePlanes", V4L2_PIX_FMT_YUV420, 3, [](v4l2sim::Device& d) { d.report_empty(); },
                  "empty"},
        NotAFrame{"ErrorFlaggedSinglePlane", V4L2_PIX_FMT_NV12, 0,
                  [](v4l2sim::Device& d) { d.report_error_flag(); }, "flagged as corrupt"},
        NotAFrame{"ErrorFlaggedMultiPlanar", V4L2_PIX_FMT_NV12, 2,
                  [](v4l2sim::Device& d) { d.report_error_flag(); }, "flagged as corrupt"}),
    [](const ::testing::TestParamInfo<NotAFrame>& info) { return std::string(info.param.name); });

/* A multi-planar buffer with some of its planes empty is still a frame:
 * it goes downstream whole, each block the plane's full length. */
TEST_F(ReplyTest, PartlyFilledPlanesStayAFrame)
{
    struct Case {
        uint32_t pixelformat;
        uint32_t mplane;
        uint32_t empty_planes;
    };
    for (const Case& c : {Case{V4L2_PIX_FMT_NV12, 2, 1}, Case{V4L2_PIX_FMT_YUV420, 3, 2}}) {
        SCOPED_TRACE(std::to_string(c.mplane) + " planes, " + std::to_string(c.empty_planes) + " empty");
        start_format(c.pixelformat, c.mplane);
        camera().report_empty_planes(c.empty_planes);
        Frame frame = create();
        ASSERT_TRUE(frame) << trace_text();
        EXPECT_EQ(blocks_of(frame.get()).size(), c.mplane);
        EXPECT_EQ(traced_containing(kReadFrame, "empty"), 0u) << trace_text();
        frame.reset();
        EXPECT_EQ(instance().stop(), 0);
        traces_->clear();
    }
}

/* A timestamp earlier than the previous frame's: no negative duration. */
TEST_F(ReplyTest, ClockGoingBackGivesDurationZero)
{
    v4l2sim::Config config;
    config.interval = {1, 200};
    camera().set_config(config);
    start_format(V4L2_PIX_FMT_NV12);
    Frame first = create();
    Frame second = create();
    ASSERT_TRUE(first && second);
    ASSERT_GT(second->duration, 0);
    camera().report_stamp_back(1000);
    Frame back = create();
    ASSERT_TRUE(back);
    EXPECT_LT(back->pts, second->pts) << "the driver's time went back";
    EXPECT_EQ(back->duration, 0);
    Frame next = create();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->duration, next->pts - back->pts) << "measured from the frame before";
    first.reset();
    second.reset();
    back.reset();
    next.reset();
    EXPECT_EQ(instance().stop(), 0);
}

/* The frame type comes from the driver's flags, key frame first. */
TEST_F(ReplyTest, FrameTypeFollowsTheFlags)
{
    struct Case {
        uint32_t flags;
        int32_t frame_type;
    };
    const Case cases[] = {
        {0, 1},
        {V4L2_BUF_FLAG_KEYFRAME, 1},
        {V4L2_BUF_FLAG_PFRAME, 2},
        {V4L2_BUF_FLAG_BFRAME, 3},
        {V4L2_BUF_FLAG_KEYFRAME | V4L2_BUF_FLAG_PFRAME, 1},
        {V4L2_BUF_FLAG_PFRAME | V4L2_BUF_FLAG_BFRAME, 2},
    };
    start_format(V4L2_PIX_FMT_NV12);
    for (const Case& c : cases) {
        SCOPED_TRACE("flags " + std::to_string(c.flags));
        camera().report_flags(c.flags);
        Frame frame = create();
        ASSERT_TRUE(frame) << trace_text();
        EXPECT_EQ(dequeued().back().flags & c.flags, c.flags) << "the driver's reply";
        EXPECT_EQ(frame->frame_type, c.frame_type);
    }
    EXPECT_EQ(instance().stop(), 0);
}

/* The driver names a buffer downstream still holds: that reply is refused
 * and posted, nothing is queued from it, and the held frame keeps its
 * picture. */
TEST_F(ReplyTest, IndexStillOutWithDownstreamIsRefused)
{
    start_format(V4L2_PIX_FMT_NV12);
    Frame held = create();
    ASSERT_TRUE(held);
    const uint32_t held_sequence = dequeued().back().sequence;
    camera().clear_log();
    camera().report_index(held->index);
    EXPECT_FALSE(create());
    EXPECT_EQ(traced(kReadFrame,
                     "VIDIOC_DQBUF index(" + std::to_string(held->index) + ") is still out with downstream\n"),
              1u)
        << trace_text();
    ASSERT_EQ(posts(33).size(), 1u);
    EXPECT_EQ(posts(33)[0].text, "VIDIOC_DQBUF failed");
    EXPECT_TRUE(camera().log("VIDIOC_QBUF").empty()) << "downstream's buffer went back to the driver";
    EXPECT_EQ(src()->used_count, 1u);
    const std::vector<Block> blocks = blocks_of(held.get());
    const PlaneBytes plane{blocks[0].addr, blocks[0].size};
    EXPECT_TRUE(shows_test_picture({V4L2_PIX_FMT_NV12, 640, 480}, {&plane, 1}, held_sequence));
    held.reset();
    EXPECT_EQ(instance().stop(), 0);
    expect_released("after stop");
}

/* create refuses a reply and the driver will not take the buffer back: the
 * ring is a buffer short, which the host learns of as from a release. */
TEST_F(ReplyTest, FailedRequeueOfARefusedReplyIsPosted)
{
    struct Case {
        const char* name;
        std::function<void(v4l2sim::Device&)> arm;
    };
    const Case cases[] = {
        {"bytesused beyond the buffer", [](v4l2sim::Device& d) { d.report_oversize(1); }},
        {"empty buffer", [](v4l2sim::Device& d) { d.report_empty(); }},
    };
    start_format(V4L2_PIX_FMT_NV12);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        krohost::clear_error_posts();
        traces_->clear();
        c.arm(camera());
        camera().fail(VIDIOC_QBUF, EIO);
        EXPECT_FALSE(create());
        const uint32_t index = dequeued().back().index;
        EXPECT_EQ(traced(kReadFrame, "VIDIOC_QBUF error (5) index(" + std::to_string(index) + ")\n"), 1u)
            << trace_text();
        const auto refused = posts(33);
        ASSERT_EQ(refused.size(), 1u);
        EXPECT_EQ(refused[0].text, "VIDIOC_QBUF failed");
        EXPECT_EQ(refused[0].plugin, src());
    }
    EXPECT_EQ(instance().stop(), 0);
    expect_released("after stop");
}

/* A driver that grants no user-pointer buffer: start fails, names the node,
 * and leaves nothing. */
TEST_F(ReplyTest, UserPointerGrantOfNothingFailsTheStart)
{
    camera().grant_buffers(0);
    configure(V4L2_PIX_FMT_NV12, V5X6_IO_USERPTR);
    EXPECT_EQ(instance().start(), -1);
    EXPECT_EQ(traced("v5x6vcapsrc_init_userptr", "VIDIOC_REQBUFS granted no buffers on /dev/video0\n"), 1u)
        << trace_text();
    EXPECT_EQ(traced("v5x6vcapsrc_init_device", "buffer setup failed.\n"), 1u);
    EXPECT_TRUE(camera().log("VIDIOC_QBUF").empty());
    expect_released("after the refused grant");
}

/* Raw Bayer forces multi-planar buffers; a driver that then reports no
 * plane leaves nothing to map or allocate. The multi-planar request with
 * an empty plane array is refused as a kernel driver refuses it, start
 * fails, and nothing is left behind. */
TEST_F(ReplyTest, RawBayerWithNoPlaneReportedFailsTheStart)
{
    struct Case {
        uint32_t io;
        const char* function;
        std::string message;
    };
    const Case cases[] = {
        {V5X6_IO_MMAP, "v5x6vcapsrc_init_mmap", "QUERYBUF failed err(22):" + std::string(strerror(EINVAL)) + "\n"},
        {V5X6_IO_USERPTR, "v5x6vcapsrc_init_userptr",
         "VIDIOC_QBUF failed '/dev/video0': 22, " + std::string(strerror(EINVAL)) + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("io " + std::to_string(c.io));
        traces_->clear();
        camera().clear_log();
        camera().report_planes(0);
        configure(V4L2_PIX_FMT_SBGGR12, c.io, {{"mplane", 0u}});
        EXPECT_EQ(instance().start(), -1);
        EXPECT_EQ(src()->raw_bayer, 1u);
        EXPECT_EQ(src()->mplane, 0u);
        EXPECT_EQ(traced(c.function, c.message), 1u) << trace_text();
        for (const auto& entry : camera().log()) {
            if (entry.request == "VIDIOC_REQBUFS" || entry.request == "VIDIOC_QUERYBUF" ||
                entry.request == "VIDIOC_QBUF") {
                EXPECT_EQ(entry.type, uint32_t{V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE}) << entry.text();
            }
        }
        EXPECT_TRUE(camera().log("mmap").empty());
        expect_released("after the failed start");
        EXPECT_FALSE(create());
        camera().clear_faults();
    }
}

} // namespace
} // namespace capture
