/* Stop and teardown: nothing to do on a fresh instance, a refused stream
 * off and a failed unmap that do not stop the teardown, what stop releases
 * and what it keeps, and start/stop cycles that end where they began. */
#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "capture_fixture.h"

namespace capture {
namespace {

namespace fs = std::filesystem;

// Runs the source through start and stop against a simulated camera and compares what is left
// afterwards. A test configures the instance, starts it, may plant a fault in the camera, stops
// it, then reads the returned status, the camera's call log, the traces and the fields of the
// source record. Faults are planted only once start has succeeded, so that they meet the teardown
// alone. expect_released is the common last check of the tests that look for leftovers.
class StopTest : public CaptureTest {};

TEST_F(StopTest, FreshInstanceHasNothingToStop)
{
    EXPECT_EQ(instance().stop(), 0);
    EXPECT_EQ(instance().stop(), 0);
    EXPECT_TRUE(camera().log().empty());
    EXPECT_TRUE(traces().records().empty());
    // Descriptor 0 is a valid number, usually standard input, so a stop that took a zeroed field
    // for an open device would close it.
    EXPECT_EQ(src()->fd, 0) << "a fresh descriptor field is left alone";
}

TEST_F(StopTest, SecondStopFindsNothing)
{
    configure(V4L2_PIX_FMT_NV12, V5X6_IO_MMAP);
    ASSERT_EQ(instance().start(), 0);
    EXPECT_EQ(instance().stop(), 0);
    // Drops the calls of the first stop, so an empty log below speaks for the second one alone.
    camera().clear_log();
    EXPECT_EQ(instance().stop(), 0);
    EXPECT_TRUE(camera().log().empty());
}

TEST_F(StopTest, RefusedStreamOffStillTearsEverythingDown)
{
    for (const uint32_t mplane : {1u, 2u}) {
        SCOPED_TRACE("mplane " + std::to_string(mplane));
        // Both passes expect the same trace text; records left from mplane 1 would bring the count
        // to 2 for mplane 2.
        traces_->clear();
        configure(V4L2_PIX_FMT_NV12, V5X6_IO_MMAP, {{"mplane", mplane}});
        ASSERT_EQ(instance().start(), 0);
        camera().fail(VIDIOC_STREAMOFF, EIO);
        EXPECT_EQ(instance().stop(), -1);
        EXPECT_EQ(traced("v5x6vcapsrc_stop_capturing",
                         "VIDIOC_STREAMOFF failed '/dev/video0': 5, " + std::string(strerror(EIO)) + "\n"),
                  1u);
        expect_released("after the refused stream off");
    }
}

TEST_F(StopTest, FailedUnmapIsTracedAndTheOtherPlanesStillUnmapped)
{
    configure(V4L2_PIX_FMT_NV12, V5X6_IO_MMAP, {{"mplane", 2u}});
    ASSERT_EQ(instance().start(), 0);
    // One failure after three calls that pass, so it is the fourth unmap, unmaps[3], that fails.
    camera().fail("munmap", EINVAL, 1, 3);
    EXPECT_EQ(instance().stop(), 0) << "an unmap failure does not change the status";
    EXPECT_EQ(traced("v5x6vcapsrc_uninit_device",
                     "munmap error '/dev/video0': 22, " + std::string(strerror(EINVAL)) + "\n"),
              1u)
        << trace_text();
    const auto unmaps = camera().log("munmap");
    // Four buffers of two planes make 4 * 2 = 8 calls; giving up at the failure would have left
    // only 4.
    ASSERT_EQ(unmaps.size(), 8u) << "every plane of every buffer";
    EXPECT_EQ(unmaps[3].result, -1);
    EXPECT_EQ(camera().live_mappings(), 1);
    EXPECT_EQ(camera().open_count(), 0);
    // The mapping the failed call left behind belongs to the test now.
    ASSERT_EQ(munmap(reinterpret_cast<void*>(unmaps[3].address), unmaps[3].size), 0);
    expect_released("after stop");
}

TEST_F(StopTest, ReleasesTheIntakeAndKeepsTheSettings)
{
    const fs::path dir = fs::path(CAPTURE_TEST_WORK_DIR) / "stop-intake";
    fs::create_directories(dir);
    std::ofstream(dir / "tuning.ini", std::ios::binary) << "tuning";
    std::ofstream(dir / "region.opd", std::ios::binary) << "region";
    configure(V4L2_PIX_FMT_NV12, V5X6_IO_MMAP,
              {{"mplane", 2u},
               {"channel", 3u},
               {"ini_path", (dir / "tuning.ini").string()},
               {"opd_path", (dir / "region.opd").string()},
               {"opd_tune", Flag{true}}});
    // With the files gone before start, the blobs found below can only come from memory that
    // configure filled.
    fs::remove_all(dir);
    ASSERT_EQ(instance().start(), 0);
    ASSERT_NE(src()->isp_ini, nullptr) << "without the ISP nothing pushes the blobs";
    Frame frame = create();
    ASSERT_TRUE(frame);
    frame.reset();
    // first_ts is set by now; were it still 0, the zero expected after stop would prove nothing.
    ASSERT_NE(src()->first_ts.tv_sec, 0);

    EXPECT_EQ(instance().stop(), 0);
    EXPECT_EQ(src()->isp_ini, nullptr);
    EXPECT_EQ(src()->isp_ini_size, 0);
    EXPECT_EQ(src()->opd, nullptr);
    EXPECT_EQ(src()->opd_size, 0);
    EXPECT_EQ(src()->opd_tune, 0);
    EXPECT_EQ(src()->ae_data, nullptr);
    EXPECT_EQ(src()->first_ts.tv_sec, 0);
    EXPECT_EQ(src()->first_ts.tv_usec, 0);
    EXPECT_EQ(src()->buffers, 4u);
    EXPECT_EQ(src()->mplane, 2u);
    EXPECT_EQ(src()->channel, 3u);
    EXPECT_STREQ(src()->device, "/dev/video0");
    // The request was NV12 with two planes; the record holds the multi-planar NV12M, and stop
    // leaves that in place.
    EXPECT_EQ(src()->device_format, static_cast<uint32_t>(V4L2_PIX_FMT_NV12M));
    expect_released("after stop");
}

/* Start, frames and stop again and again, changing layout and I/O method in
 * between: each cycle ends where the instance began. */
TEST_F(StopTest, RestartCyclesEndWhereTheyBegan)
{
    struct Run {
        uint32_t pixelformat, io, mplane;
    };
    const Run runs[] = {
        {V4L2_PIX_FMT_NV12, V5X6_IO_MMAP, 1},   {V4L2_PIX_FMT_NV12, V5X6_IO_USERPTR, 2},
        {V4L2_PIX_FMT_YUYV, V5X6_IO_READ, 1},   {V4L2_PIX_FMT_YUV420, V5X6_IO_MMAP, 3},
        {V4L2_PIX_FMT_MJPEG, V5X6_IO_USERPTR, 1}, {V4L2_PIX_FMT_NV12, V5X6_IO_MMAP, 1},
    };
    // The list ends with the configuration it begins with, so the second round also covers a
    // restart with nothing changed.
    for (int round = 0; round < 2; ++round) {
        for (const Run& run : runs) {
            SCOPED_TRACE(::testing::Message() << "round " << round << " io " << run.io << " mplane " << run.mplane);
            configure(run.pixelformat, run.io, {{"mplane", run.mplane}});
            ASSERT_EQ(instance().start(), 0) << trace_text();
            Frame kept = create();
            ASSERT_TRUE(kept);
            for (int n = 0; n < 5; ++n)
                ASSERT_TRUE(create());
            kept.reset();
            EXPECT_EQ(instance().stop(), 0);
            expect_released("after the cycle");
        }
    }
    EXPECT_TRUE(krohost::error_posts().empty());
}

} // namespace
} // namespace capture
