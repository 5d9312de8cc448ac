/*
 * The picture settings and the test pattern control, through plain V4L2
 * calls: what the frames carry with pattern=black, pattern=noise and
 * frozen=1, and V4L2_CID_TEST_PATTERN switching the pattern mid-stream.
 */
#include "frame_check.h"
#include "sim_test.h"

#include <cstring>
#include <vector>

namespace simtest {
namespace {

constexpr uint32_t W = 64, H = 32;

class PictureTest : public SimTest {
protected:
    /* Streams YUYV WxH with these settings and returns the bytes of `count` frames, and their sequences. */
    std::vector<std::vector<uint8_t>> capture(const char* settings, int count, std::vector<uint32_t>* sequences = nullptr,
                                              void (*between)(int fd, int frame) = nullptr)
    {
        EXPECT_TRUE(v4l2sim::configure(settings));
        Fd fd = open_node();
        set_format(fd.get(), V4L2_BUF_TYPE_VIDEO_CAPTURE, V4L2_PIX_FMT_YUYV, W, H);
        MmapStream s(fd.get(), V4L2_BUF_TYPE_VIDEO_CAPTURE, 4);
        s.queue_all();
        EXPECT_EQ(s.stream_on(), 0);
        std::vector<std::vector<uint8_t>> frames;
        for (int i = 0; i < count; ++i) {
            if (between) between(fd.get(), i);
            Frame f = s.next();
            const auto* p = static_cast<const uint8_t*>(s.plane(f.index(), 0).data());
            frames.emplace_back(p, p + f.buf.bytesused);
            if (sequences) sequences->push_back(f.buf.sequence);
            EXPECT_EQ(s.queue(f.index()), 0);
        }
        EXPECT_EQ(s.stream_off(), 0);
        return frames;
    }
};

TEST_F(PictureTest, BlackFramesAreBlackToTheLastByte)
{
    for (const auto& frame : capture("unpaced=1;pattern=black", 3)) {
        ASSERT_EQ(frame.size(), size_t{W} * H * 2);
        for (size_t i = 0; i < frame.size(); ++i) ASSERT_EQ(frame[i], i % 2 ? 128 : 16) << "byte " << i;
    }
}

TEST_F(PictureTest, NoiseDiffersEveryFrameAndIsNotTheBars)
{
    const auto frames = capture("unpaced=1;pattern=noise", 3);
    EXPECT_NE(frames[0], frames[1]);
    EXPECT_NE(frames[1], frames[2]);
    FrameSpec spec{V4L2_PIX_FMT_YUYV, W, H};
    EXPECT_NE(check_packed_frame(spec, frames[1]), "");
}

TEST_F(PictureTest, AFrozenStreamRepeatsItsFirstPictureWhileTheSequenceCounts)
{
    std::vector<uint32_t> sequences;
    const auto frames = capture("unpaced=1;pattern=moving;frozen=1", 4, &sequences);
    FrameSpec spec{V4L2_PIX_FMT_YUYV, W, H, false, false, v4l2sim::Pattern::moving_bars};
    EXPECT_EQ(check_packed_frame(spec, frames[0], 0u), "");
    for (size_t i = 1; i < frames.size(); ++i) {
        EXPECT_EQ(frames[i], frames[0]) << "frame " << i;
        EXPECT_EQ(sequences[i], sequences[i - 1] + 1);
    }
}

TEST_F(PictureTest, TheTestPatternControlIsAMenuNamedAsVividNamesIt)
{
    Fd fd = open_node();
    v4l2_queryctrl q{};
    q.id = V4L2_CID_TEST_PATTERN;
    ASSERT_EQ(request(fd.get(), VIDIOC_QUERYCTRL, &q), 0);
    EXPECT_EQ(q.type, V4L2_CTRL_TYPE_MENU);
    EXPECT_STREQ(reinterpret_cast<const char*>(q.name), "Test Pattern");
    const char* const names[] = {"100% Colorbar", "Moving 100% Colorbar", "Gray Ramp", "100% Black", "Noise"};
    ASSERT_EQ(q.maximum, 4);
    for (uint32_t i = 0; i <= 4; ++i) {
        v4l2_querymenu m{};
        m.id = q.id;
        m.index = i;
        ASSERT_EQ(request(fd.get(), VIDIOC_QUERYMENU, &m), 0);
        EXPECT_STREQ(reinterpret_cast<const char*>(m.name), names[i]);
    }
    v4l2_control c{V4L2_CID_TEST_PATTERN, 0};
    ASSERT_EQ(request(fd.get(), VIDIOC_G_CTRL, &c), 0);
    EXPECT_EQ(c.value, 0);
    fd.reset();

    ASSERT_TRUE(v4l2sim::configure("pattern=gradient"));
    fd = open_node();
    ASSERT_EQ(request(fd.get(), VIDIOC_G_CTRL, &c), 0);
    EXPECT_EQ(c.value, 2) << "the control shows the configured pattern";
    fd.reset();

    ASSERT_TRUE(v4l2sim::configure("test_pattern=absent"));
    fd = open_node();
    EXPECT_EQ(request(fd.get(), VIDIOC_QUERYCTRL, &q), EINVAL);
}

TEST_F(PictureTest, TheTestPatternControlSwitchesThePatternMidStream)
{
    /* With 4 buffers, frame i is painted after frame i-4 was queued again and before it is dequeued: the
       control set before dequeuing frame 2 decides frame 6, the one set before frame 7 decides frame 11;
       the frames between may carry either picture. */
    const auto frames = capture("unpaced=1;pattern=bars", 12, nullptr, [](int fd, int frame) {
        if (frame != 2 && frame != 7) return;
        v4l2_control c{V4L2_CID_TEST_PATTERN, frame == 2 ? 3 : 0};
        EXPECT_EQ(request(fd, VIDIOC_S_CTRL, &c), 0);
    });
    std::vector<uint8_t> black(size_t{W} * H * 2);
    for (size_t i = 0; i < black.size(); ++i) black[i] = i % 2 ? 128 : 16;
    FrameSpec bars{V4L2_PIX_FMT_YUYV, W, H};
    EXPECT_EQ(check_packed_frame(bars, frames[0]), "");
    EXPECT_EQ(frames[6], black);
    EXPECT_EQ(check_packed_frame(bars, frames[11]), "");
}

}  // namespace
}  // namespace simtest
