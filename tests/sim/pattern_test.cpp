/* The picture in the frames: every format in both views, the flips, moving bars, gradient, compressed payloads. */
#include "frame_check.h"
#include "sim_test.h"

#include <string>

using namespace simtest;

namespace {

constexpr uint32_t single = V4L2_BUF_TYPE_VIDEO_CAPTURE;
constexpr uint32_t multi = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;

// One test parameter: a pixel format seen through the single-planar or the multi-planar buffer
// type.
struct Capture {
    uint32_t fourcc;
    uint32_t type;
};

// Spells the fourcc low byte first, giving for example YUYV_single; the suffix keeps names unique
// when a format is run in both views.
std::string name_of(const ::testing::TestParamInfo<Capture>& info)
{
    std::string n;
    for (int i = 0; i < 4; ++i) n += static_cast<char>((info.param.fourcc >> (8 * i)) & 0xff);
    return n + (is_mplane(info.param.type) ? "_mplane" : "_single");
}

class PatternTest : public SimTest, public ::testing::WithParamInterface<Capture> {
protected:
    /* Streams three frames and checks each against spec. */
    void capture_and_check(FrameSpec spec, const char* settings = "")
    {
        const Capture& c = GetParam();
        ASSERT_TRUE(dev().configure(std::string("unpaced=1;") + settings));
        Fd fd = open_node();
        // The format comes from the parameter, which is why callers leave the first field of spec
        // at 0.
        spec.fourcc = c.fourcc;
        v4l2_format f = set_format(fd.get(), c.type, c.fourcc, spec.width, spec.height);
        // Reading pix is right for both buffer types: the multi-planar struct starts with the same
        // width, height and pixelformat fields. The check matters because S_FMT may substitute a
        // format it prefers.
        ASSERT_EQ(f.fmt.pix.pixelformat, c.fourcc);
        for (uint32_t id : {V4L2_CID_HFLIP, V4L2_CID_VFLIP}) {
            v4l2_control ctrl{id, id == V4L2_CID_HFLIP ? spec.hflip : spec.vflip};
            ASSERT_EQ(request(fd.get(), VIDIOC_S_CTRL, &ctrl), 0);
        }
        // Three frames through two buffers force at least one reuse, so a requeued buffer is
        // checked as well.
        MmapStream s(fd.get(), c.type, 2);
        s.queue_all();
        ASSERT_EQ(s.stream_on(), 0);
        for (uint32_t n = 0; n < 3; ++n) {
            Frame frame = s.next();
            EXPECT_EQ(check_frame(spec, s.bytes(frame), n), "") << "frame " << n;
            ASSERT_EQ(s.queue(frame.index()), 0);
        }
    }
};

TEST_P(PatternTest, FramesCarryTheBarsAndTheCounter) { capture_and_check({0, 320, 240}); }

TEST_P(PatternTest, FlipsMirrorThePicture)
{
    for (bool h : {false, true})
        for (bool v : {false, true}) {
            SCOPED_TRACE(std::string("hflip ") + (h ? "on" : "off") + ", vflip " + (v ? "on" : "off"));
            // capture_and_check configures and opens the node anew, so each combination starts
            // from the simulator's default state.
            v4l2sim::reset();
            FrameSpec spec{0, 160, 120, h, v};
            capture_and_check(spec);
        }
}

TEST_P(PatternTest, MovingBarsAndGradient)
{
    FrameSpec moving{0, 160, 120, false, false, v4l2sim::Pattern::moving_bars};
    capture_and_check(moving, "pattern=moving");
    v4l2sim::reset();
    // The gradient runs across the width, so a horizontal flip reverses it, while a vertical one
    // would move only the marker.
    FrameSpec gradient{0, 160, 120, true, false, v4l2sim::Pattern::gradient};
    capture_and_check(gradient, "pattern=gradient");
}

// The M formats appear only with the multi-planar type, as a single-planar buffer cannot describe
// several memory planes.
INSTANTIATE_TEST_SUITE_P(Uncompressed, PatternTest,
                         ::testing::Values(Capture{V4L2_PIX_FMT_YUYV, single}, Capture{V4L2_PIX_FMT_YUYV, multi},
                                           Capture{V4L2_PIX_FMT_NV12, single}, Capture{V4L2_PIX_FMT_NV21, multi},
                                           Capture{V4L2_PIX_FMT_YUV420, single}, Capture{V4L2_PIX_FMT_NV12M, multi},
                                           Capture{V4L2_PIX_FMT_NV21M, multi}, Capture{V4L2_PIX_FMT_YUV420M, multi},
                                           Capture{V4L2_PIX_FMT_SBGGR12, single}, Capture{V4L2_PIX_FMT_SBGGR12, multi},
                                           Capture{V4L2_PIX_FMT_SRGGB12, multi}),
                         name_of);

/* The checker itself must notice a wrong picture. */
TEST(FrameCheck, NoticesFlipsCountersAndWrongColours)
{
    // Not a SimTest, so it resets the simulator itself at both ends.
    v4l2sim::reset();
    ASSERT_TRUE(v4l2sim::device().configure("unpaced=1;size=64x48;format=NV12"));
    Fd fd = open_node();
    MmapStream s(fd.get(), single, 1);
    s.queue_all();
    ASSERT_EQ(s.stream_on(), 0);
    Frame f = s.next();
    const FrameSpec spec{V4L2_PIX_FMT_NV12, 64, 48};
    // The unaltered frame has to pass first, or the expected mismatches below would prove nothing.
    ASSERT_EQ(check_frame(spec, s.bytes(f), 0), "");
    EXPECT_NE(check_frame(spec, s.bytes(f), 1), "") << "wrong counter";
    EXPECT_NE(check_frame({V4L2_PIX_FMT_NV12, 64, 48, true}, s.bytes(f), 0), "") << "not mirrored";
    EXPECT_NE(check_frame({V4L2_PIX_FMT_NV12, 64, 48, false, true}, s.bytes(f), 0), "") << "not upside down";
    // NV21 has the same sizes and luma as NV12, so only the swapped chroma bytes can give it away.
    EXPECT_NE(check_frame({V4L2_PIX_FMT_NV21, 64, 48}, s.bytes(f), 0), "") << "chroma order";
    // Row 24 is the middle row, one of the three (3, 24, 44) that check_frame reads at height 48;
    // a luma change on another row would go unseen.
    s.plane(0, 0).data()[64 * 24 + 40] ^= 0xff;
    EXPECT_NE(check_frame(spec, s.bytes(f), 0), "") << "a changed luma byte";
    v4l2sim::reset();
}

struct Compressed {
    uint32_t fourcc;
    uint32_t type;
};

class CompressedTest : public SimTest, public ::testing::WithParamInterface<Compressed> {};

TEST_P(CompressedTest, PayloadIsSmallerThanTheBufferAndFlagged)
{
    const Compressed& c = GetParam();
    ASSERT_TRUE(dev().configure("unpaced=1;payload=20000"));
    Fd fd = open_node();
    set_format(fd.get(), c.type, c.fourcc, 640, 480);
    MmapStream s(fd.get(), c.type, 2);
    s.queue_all();
    ASSERT_EQ(s.stream_on(), 0);
    for (uint32_t n = 0; n < 4; ++n) {
        Frame f = s.next();
        // With a multi-planar buffer, buf.length is the number of planes and the byte counts are
        // held per plane.
        const uint32_t used = is_mplane(c.type) ? f.planes[0].bytesused : f.buf.bytesused;
        const uint32_t length = is_mplane(c.type) ? f.planes[0].length : f.buf.length;
        EXPECT_EQ(used, 20000u);
        // 640 * 480 * 3 / 2, the buffer's capacity, which the payload size does not alter.
        EXPECT_EQ(length, 460800u);
        // H.264 alternates from a key frame: 0 and 2 are key, 1 and 3 are P frames. The other
        // formats mark each frame as key.
        const bool key = c.fourcc != V4L2_PIX_FMT_H264 || n % 2 == 0;
        EXPECT_EQ((f.buf.flags & V4L2_BUF_FLAG_KEYFRAME) != 0, key) << "frame " << n;
        EXPECT_EQ((f.buf.flags & V4L2_BUF_FLAG_PFRAME) != 0, !key) << "frame " << n;
        EXPECT_EQ(check_frame({c.fourcc, 640, 480}, s.bytes(f), n), "");
        ASSERT_EQ(s.queue(f.index()), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(All, CompressedTest,
                         ::testing::Values(Compressed{V4L2_PIX_FMT_MJPEG, single}, Compressed{V4L2_PIX_FMT_PJPG, single},
                                           Compressed{V4L2_PIX_FMT_H264, single}, Compressed{V4L2_PIX_FMT_MJPEG, multi}),
                         [](const auto& info) {
                             std::string n;
                             for (int i = 0; i < 4; ++i) n += static_cast<char>((info.param.fourcc >> (8 * i)) & 0xff);
                             return n + (is_mplane(info.param.type) ? "_mplane" : "_single");
                         });

}  // namespace
