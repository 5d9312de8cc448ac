/* setformat while streaming: a host may send its whole configuration again
 * to push new tuning. What the running stream was set up with (plane count,
 * I/O method, buffer count, size, format, node path) stays as start
 * negotiated it until stop; the new values take effect at the next start. */
#include <cerrno>
#include <cstring>
#include <set>
#include <string>

#include "capture_fixture.h"
#include "frame_check.h"

namespace capture {
namespace {

class RunningStreamTest : public CaptureTest {
protected:
    /* Frames of the whole ring, each the test picture in one plane of
     * `bytes`, with no refusal posted. */
    void expect_single_plane_frames(uint32_t buffers, uint32_t bytes)
    {
        for (uint32_t n = 0; n < 2 * buffers; ++n) {
            Frame frame = create();
            ASSERT_TRUE(frame) << trace_text();
            ASSERT_LT(frame->index, buffers);
            const std::vector<Block> blocks = blocks_of(frame.get());
            ASSERT_EQ(blocks.size(), 1u);
            EXPECT_EQ(blocks[0].size, bytes);
        }
        EXPECT_TRUE(posts(33).empty()) << trace_text();
    }
};

/* The driver reported one plane where two were asked for; the host then
 * sends "mplane" 2 (or 8) again. The run stays single-planar: no request
 * goes out multi-planar and the one-entry plane table is never cleared as
 * if it had more. */
TEST_F(RunningStreamTest, PlaneCountSentAgainKeepsTheDriversCount)
{
    for (const uint32_t resent : {2u, 8u}) {
        SCOPED_TRACE("mplane " + std::to_string(resent));
        camera().report_planes(1);
        configure(V4L2_PIX_FMT_NV12, V5X6_IO_MMAP, {{"mplane", 2u}});
        ASSERT_EQ(instance().start(), 0) << trace_text();
        ASSERT_EQ(src()->mplane, 1u);

        setformat({{"mplane", resent}});
        camera().clear_log();
        expect_single_plane_frames(4, 640 * 480 * 3 / 2);
        for (const auto& entry : camera().log()) {
            if (entry.request == "VIDIOC_DQBUF" || entry.request == "VIDIOC_QBUF") {
                EXPECT_EQ(entry.type, V4L2_BUF_TYPE_VIDEO_CAPTURE) << entry.text();
            }
        }
        EXPECT_EQ(instance().stop(), 0);
        expect_released("after stop");
        camera().clear_faults();
    }
}

/* Memory-mapped buffers, then "io" 2: frames still come from the mappings,
 * and stop unmaps them instead of freeing them as blocks. */
TEST_F(RunningStreamTest, IoMethodSentAgainKeepsTheMappings)
{
    configure(V4L2_PIX_FMT_NV12, V5X6_IO_MMAP);
    ASSERT_EQ(instance().start(), 0) << trace_text();
    setformat({{"io", uint32_t{V5X6_IO_USERPTR}}});
    camera().clear_log();
    expect_single_plane_frames(4, 640 * 480 * 3 / 2);
    for (const auto& entry : camera().log("VIDIOC_DQBUF"))
        EXPECT_EQ(entry.memory, uint32_t{V4L2_MEMORY_MMAP}) << entry.text();
    EXPECT_EQ(camera().live_mappings(), 4);
    EXPECT_EQ(instance().stop(), 0);
    EXPECT_EQ(camera().log("munmap").size(), 4u);
    expect_released("after stop");
}

/* The driver granted 6 user-pointer buffers for 4; the host sends
 * "buffers" 4 again. All six stay in the ring and all six blocks are
 * released by stop. */
TEST_F(RunningStreamTest, BufferCountSentAgainKeepsTheGrantedRing)
{
    camera().grant_buffers(6);
    configure(V4L2_PIX_FMT_NV12, V5X6_IO_USERPTR);
    ASSERT_EQ(instance().start(), 0) << trace_text();
    ASSERT_EQ(src()->buffers, 6u);
    setformat({{"buffers", 4u}});
    expect_single_plane_frames(6, 640 * 480 * 3 / 2);
    std::set<uint32_t> indexes;
    for (const auto& entry : dequeued())
        indexes.insert(entry.index);
    EXPECT_EQ(indexes.size(), 6u) << "every granted buffer takes part";
    EXPECT_EQ(instance().stop(), 0);
    expect_released("after stop");
}

/* Everything sent again with other values while streaming, the node path
 * too: frames keep the negotiated size and format, stop's traces still name
 * the node that was opened, and the next start takes the new values. */
TEST_F(RunningStreamTest, WholeConfigurationSentAgainTakesEffectAtTheNextStart)
{
    v4l2sim::Device& second_camera = v4l2sim::device("/dev/video1");
    second_camera.set_config(fast_camera());
    configure(V4L2_PIX_FMT_NV12, V5X6_IO_MMAP);
    ASSERT_EQ(instance().start(), 0) << trace_text();

    const std::string path = "/dev/video1";
    ASSERT_EQ(configure(V4L2_PIX_FMT_YUYV, V5X6_IO_USERPTR,
                        {{"device", path}, {"width", 320u}, {"height", 240u}, {"buffers", 3u}, {"mplane", 3u},
                         {"opd_tune", Flag{false}}}),
              0);
    EXPECT_STREQ(src()->device, path.c_str());
    for (int n = 0; n < 4; ++n) {
        Frame frame = create();
        ASSERT_TRUE(frame) << trace_text();
        const std::vector<Block> blocks = blocks_of(frame.get());
        ASSERT_EQ(blocks.size(), 1u);
        const PlaneBytes plane{blocks[0].addr, blocks[0].size};
        EXPECT_TRUE(shows_test_picture({V4L2_PIX_FMT_NV12, 640, 480}, {&plane, 1}, dequeued().back().sequence));
    }
    EXPECT_EQ(second_camera.open_count(), 0) << "the new node is not opened while the old one streams";

    camera().fail(VIDIOC_STREAMOFF, EIO);
    EXPECT_EQ(instance().stop(), -1);
    EXPECT_EQ(traced("v5x6vcapsrc_stop_capturing",
                     "VIDIOC_STREAMOFF failed '/dev/video0': 5, " + std::string(strerror(EIO)) + "\n"),
              1u)
        << trace_text();
    EXPECT_EQ(camera().live_mappings(), 0);

    ASSERT_EQ(instance().start(), 0) << trace_text();
    EXPECT_EQ(second_camera.open_count(), 1);
    EXPECT_EQ(camera().open_count(), 0);
    {
        Frame frame = create();
        ASSERT_TRUE(frame) << trace_text();
        const std::vector<Block> blocks = blocks_of(frame.get());
        ASSERT_EQ(blocks.size(), 1u);
        EXPECT_EQ(blocks[0].size, 320u * 240 * 2) << "the new size and format";
        EXPECT_EQ(kro_buffer_get_memory(frame.get(), 0)->offset, reinterpret_cast<uintptr_t>(blocks[0].addr))
            << "a user pointer";
    }
    EXPECT_EQ(src()->buffers, 3u);
    EXPECT_EQ(instance().stop(), 0);
    EXPECT_EQ(second_camera.open_count(), 0);
    EXPECT_EQ(second_camera.live_mappings(), 0);
}

} // namespace
} // namespace capture
