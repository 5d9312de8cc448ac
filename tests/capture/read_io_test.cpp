/* Read I/O: no driver buffers, one block per descriptor sized by the
 * negotiated image, one read() per frame into the free node's own block,
 * release without a requeue, and every block released by stop. */
#include <cerrno>
#include <cstring>
#include <set>

#include "capture_fixture.h"
#include "frame_check.h"

namespace capture {
namespace {

// The requested and mplane fields go into the configuration, while picture and image_size say what
// must come back. They differ in the NM12 row: two planes are asked for, yet the frame is checked
// as one NV12 picture of 460800 bytes.
struct ReadCase {
    const char* name;
    uint32_t requested;
    uint32_t mplane;
    uint32_t picture;          /* what read() delivers: always one contiguous plane */
    // For a 640x480 picture NV12 takes 640 * 480 * 3 / 2 = 460800 bytes and YUYV takes 640 * 480 *
    // 2 = 614400. For MJPEG the value is the size of the block and of the read request, which a
    // frame need not fill.
    uint32_t image_size;       /* bytes of one frame */
};

void PrintTo(const ReadCase& c, std::ostream* out) { *out << c.name; }

class ReadIoTest : public CaptureTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadIoTest, EachFrameIsReadIntoItsDescriptorsBlock)
{
    const ReadCase& c = GetParam();
    configure(c.requested, V5X6_IO_READ, {{"mplane", c.mplane}});
    ASSERT_EQ(instance().start(), 0) << trace_text();
    EXPECT_TRUE(camera().log("VIDIOC_REQBUFS").empty());
    EXPECT_TRUE(camera().log("VIDIOC_STREAMON").empty());
    EXPECT_TRUE(camera().log("mmap").empty());
    for (uint32_t i = 0; i < 4; ++i)
        EXPECT_EQ(src()->slots[i].length[0], c.image_size);

    std::set<uint32_t> indexes;
    // Twelve frames through four descriptors make the ring go round more than once, so blocks that
    // were released earlier must be filled again.
    for (int n = 0; n < 12; ++n) {
        SCOPED_TRACE("frame " + std::to_string(n));
        // The frame lives for one pass only. Its release at the closing brace gives the node back
        // before the next create, which is why used_count is 0 after the loop.
        Frame frame = create();
        ASSERT_TRUE(frame) << trace_text();
        const auto reads = camera().log("read");
        ASSERT_FALSE(reads.empty());
        const v4l2sim::LogEntry& read = reads.back();
        EXPECT_EQ(read.size, c.image_size) << "one read of the whole image";
        indexes.insert(frame->index);

        const std::vector<Block> blocks = blocks_of(frame.get());
        ASSERT_EQ(blocks.size(), 1u);
        EXPECT_EQ(blocks[0].addr, src()->slots[frame->index].start[0]);
        // The block's size follows what read() returned, not what was asked for, so a short
        // compressed frame does not carry stale bytes at its end.
        EXPECT_EQ(blocks[0].size, static_cast<uint32_t>(read.result));
        // The sequence number the camera stamped is in the frame itself.
        uint32_t sequence = 0;
        // The stamp sits 16 bytes into an MJPEG frame and at byte 0 otherwise. It is copied out
        // with memcpy because the address need not suit a uint32_t.
        if (c.picture == V4L2_PIX_FMT_MJPEG)
            memcpy(&sequence, blocks[0].addr + 16, sizeof sequence);
        else
            memcpy(&sequence, blocks[0].addr, sizeof sequence);
        const PlaneBytes plane{blocks[0].addr, blocks[0].size};
        EXPECT_TRUE(shows_test_picture({c.picture, 640, 480}, {&plane, 1}, sequence));
        // The picture check above uses the stamp found in the frame, so it would pass for any
        // intact frame. This comparison ties the stamp to the loop count, starting from 0.
        EXPECT_EQ(sequence, static_cast<uint32_t>(n)) << "a frame was lost or read twice";
    }
    EXPECT_EQ(indexes, (std::set<uint32_t>{0, 1, 2, 3}));
    EXPECT_TRUE(camera().log("VIDIOC_QBUF").empty()) << "a read block is not requeued";
    EXPECT_TRUE(camera().log("VIDIOC_DQBUF").empty());
    EXPECT_EQ(src()->used_count, 0u);

    EXPECT_EQ(instance().stop(), 0);
    EXPECT_TRUE(camera().log("VIDIOC_STREAMOFF").empty());
    expect_released("after stop");
}

INSTANTIATE_TEST_SUITE_P(
    Formats, ReadIoTest,
    ::testing::Values(ReadCase{"NV12", V4L2_PIX_FMT_NV12, 1, V4L2_PIX_FMT_NV12, 460800},
                      ReadCase{"YUYV", V4L2_PIX_FMT_YUYV, 1, V4L2_PIX_FMT_YUYV, 614400},
                      ReadCase{"MJPG", V4L2_PIX_FMT_MJPEG, 1, V4L2_PIX_FMT_MJPEG, 460800},
                      // A split format is read as its contiguous twin.
                      ReadCase{"NM12", V4L2_PIX_FMT_NV12, 2, V4L2_PIX_FMT_NV12, 460800}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

struct ReadStatusCase {
    const char* name;
    uint32_t pixelformat;
    uint32_t rotate;
    bool bitrate;              /* the node has the bitrate control */
    bool first_format_read_fails;
    // Expected outcome of start(), which follows the last status and not the first error.
    bool starts;
};

void PrintTo(const ReadStatusCase& c, std::ostream* out) { *out << c.name; }

class ReadStatusTest : public CaptureTest, public ::testing::WithParamInterface<ReadStatusCase> {};

/* Read I/O asks the driver for no buffers: whether its set-up succeeds is
 * the status of the last request that feeds it (the first format read, the
 * bitrate requests, the flips). */
TEST_P(ReadStatusTest, LastStatusRequestDecidesTheSetUp)
{
    const ReadStatusCase& c = GetParam();
    v4l2sim::Config config = fast_camera();
    if (!c.bitrate)
        config.bitrate = v4l2sim::ControlState::absent;
    camera().set_config(config);
    // The fault is armed before start so that the format read during set-up meets it.
    if (c.first_format_read_fails)
        camera().fail(VIDIOC_G_FMT, EIO);
    configure(c.pixelformat, V5X6_IO_READ, {{"rotate", c.rotate}});
    if (c.starts) {
        ASSERT_EQ(instance().start(), 0) << trace_text();
        Frame frame = create();
        EXPECT_TRUE(frame);
        // The frame has to go before stop, which waits for frames that are still out.
        frame.reset();
        EXPECT_EQ(instance().stop(), 0);
    } else {
        EXPECT_EQ(instance().start(), -1);
        EXPECT_EQ(traced("v5x6vcapsrc_init_device", "buffer setup failed.\n"), 1u) << trace_text();
        EXPECT_EQ(traced("kro_v5x6vcapsrc_start", "init_device failed (0x" + instance_address() + ")\n"), 1u);
        expect_released("after the failed start");
    }
}

// With rotate 0 the failed format read is the last status, so start fails; with rotate 2 a flip
// request follows and its success replaces the error. The two MJPEG rows without a bitrate control
// differ in the same way, through rotate 0 and 3.
INSTANTIATE_TEST_SUITE_P(
    Negotiation, ReadStatusTest,
    ::testing::Values(ReadStatusCase{"Uncompressed", V4L2_PIX_FMT_NV12, 0, true, false, true},
                      ReadStatusCase{"FirstFormatReadFails", V4L2_PIX_FMT_NV12, 0, true, true, false},
                      ReadStatusCase{"FlipAfterAFailedFormatRead", V4L2_PIX_FMT_NV12, 2, true, true, true},
                      ReadStatusCase{"CompressedWithBitrate", V4L2_PIX_FMT_MJPEG, 0, true, false, true},
                      ReadStatusCase{"CompressedWithoutBitrate", V4L2_PIX_FMT_MJPEG, 0, false, false, false},
                      ReadStatusCase{"CompressedWithoutBitrateButAFlip", V4L2_PIX_FMT_MJPEG, 3, false, false, true}),
    [](const ::testing::TestParamInfo<ReadStatusCase>& info) { return std::string(info.param.name); });

class ReadIoFailureTest : public CaptureTest {
protected:
    void SetUp() override
    {
        // The base set-up comes first because configure and instance rely on the fixture. If the
        // assertion below fails, GoogleTest skips the test body.
        CaptureTest::SetUp();
        configure(V4L2_PIX_FMT_NV12, V5X6_IO_READ);
        ASSERT_EQ(instance().start(), 0) << trace_text();
    }
};

TEST_F(ReadIoFailureTest, FailedReadIsPostedAndTheNextFrameStillComes)
{
    camera().fail("read", EIO);
    EXPECT_FALSE(create());
    // EIO is 5. The trace carries the DQBUF wording for a failed read() too, so the expected text
    // names that request.
    EXPECT_EQ(traced("v5x6vcapsrc_read_frame", "VIDIOC_DQBUF error (5) index(0)\n"), 1u) << trace_text();
    EXPECT_EQ(posts(33).size(), 1u);
    EXPECT_EQ(src()->used_count, 0u);
    // The node picked for the failed read must be back in the ring, or one descriptor would be
    // missing here.
    expect_whole_ring();
    EXPECT_EQ(instance().stop(), 0);
}

TEST_F(ReadIoFailureTest, EagainFromReadStartsANewWait)
{
    camera().fail("read", EAGAIN);
    Frame frame = create();
    ASSERT_TRUE(frame);
    EXPECT_EQ(traced("v5x6vcapsrc_read_frame", "VIDIOC_DQBUF EAGAIN (11)\n"), 1u);
    // One create call made both reads: the first got EAGAIN, and the second, after another wait,
    // delivered the frame.
    EXPECT_EQ(camera().log("read").size(), 2u);
    frame.reset();
    EXPECT_EQ(instance().stop(), 0);
}

TEST_F(ReadIoFailureTest, StopWaitsForReadFramesToo)
{
    Frame frame = create();
    ASSERT_TRUE(frame);
    // Stop runs on another thread because it blocks until the frame is back, and this thread is
    // the one holding it.
    auto stopped = in_background([this] { return instance().stop(); });
    EXPECT_FALSE(finished(stopped, 200ms));
    frame.reset();
    ASSERT_TRUE(finished(stopped, 2s));
    EXPECT_EQ(stopped.get(), 0);
    expect_released("after stop");
}

} // namespace
} // namespace capture
