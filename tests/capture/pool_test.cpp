/* The buffer pool: memory-mapped and user-pointer buffers in both plane
 * layouts, the frames that flow through them, the capacity check with its
 * row painting, and the set-up failures. */
#include <sys/mman.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "capture_fixture.h"
#include "frame_check.h"

namespace capture {
namespace {

struct Layout {
    const char* name;
    uint32_t requested;        /* the pixelformat property */
    uint32_t mplane;           /* the mplane property */
    uint32_t delivered;        /* what the driver is asked for and delivers */
    uint32_t planes;           /* memory blocks per frame */
    v4l2_buf_type type;
};

constexpr Layout kLayouts[] = {
    {"NV12", V4L2_PIX_FMT_NV12, 1, V4L2_PIX_FMT_NV12, 1, V4L2_BUF_TYPE_VIDEO_CAPTURE},
    {"NM12", V4L2_PIX_FMT_NV12, 2, V4L2_PIX_FMT_NV12M, 2, V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE},
    {"YM12", V4L2_PIX_FMT_YUV420, 3, V4L2_PIX_FMT_YUV420M, 3, V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE},
    {"YUYV", V4L2_PIX_FMT_YUYV, 1, V4L2_PIX_FMT_YUYV, 1, V4L2_BUF_TYPE_VIDEO_CAPTURE},
    {"MJPG", V4L2_PIX_FMT_MJPEG, 1, V4L2_PIX_FMT_MJPEG, 1, V4L2_BUF_TYPE_VIDEO_CAPTURE},
    // Bayer raw forces the multi-planar type even with one plane.
    {"BG12", V4L2_PIX_FMT_SBGGR12, 1, V4L2_PIX_FMT_SBGGR12, 1, V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE},
};

struct PoolCase {
    Layout layout;
    uint32_t io;
};
void PrintTo(const PoolCase& c, std::ostream* out) { *out << std::string(c.layout.name) + (c.io == V5X6_IO_MMAP ? " mmap" : " userptr"); }


std::string case_name(const ::testing::TestParamInfo<PoolCase>& info)
{
    return std::string(info.param.layout.name) + (info.param.io == V5X6_IO_MMAP ? "_mmap" : "_userptr");
}

std::vector<PoolCase> all_cases()
{
    std::vector<PoolCase> cases;
    for (const Layout& layout : kLayouts) {
        cases.push_back({layout, V5X6_IO_MMAP});
        cases.push_back({layout, V5X6_IO_USERPTR});
    }
    return cases;
}

class PoolLayoutTest : public CaptureTest, public ::testing::WithParamInterface<PoolCase> {};

/* Every layout in both streaming modes: the set-up asks for what the layout
 * needs, and each frame is the camera's picture, in place, in the memory the
 * pool set up. */
TEST_P(PoolLayoutTest, FramesArriveInPlaceInEveryLayout)
{
    const Layout& layout = GetParam().layout;
    const uint32_t io = GetParam().io;
    constexpr uint32_t kBuffers = 4;
    constexpr uint32_t kChannel = 5;
    configure(layout.requested, io, {{"mplane", layout.mplane}, {"channel", kChannel}});
    ASSERT_EQ(instance().start(), 0) << trace_text();

    EXPECT_EQ(src()->device_format, layout.delivered);
    const auto reqbufs = camera().log("VIDIOC_REQBUFS");
    ASSERT_EQ(reqbufs.size(), 1u);
    EXPECT_EQ(reqbufs[0].count, kBuffers);
    EXPECT_EQ(reqbufs[0].type, static_cast<uint32_t>(layout.type));
    EXPECT_EQ(reqbufs[0].memory, io == V5X6_IO_MMAP ? V4L2_MEMORY_MMAP : V4L2_MEMORY_USERPTR);
    EXPECT_EQ(src()->buffers, kBuffers);

    const auto mappings = camera().log("mmap");
    if (io == V5X6_IO_MMAP) {
        EXPECT_EQ(camera().log("VIDIOC_QUERYBUF").size(), kBuffers);
        EXPECT_EQ(mappings.size(), kBuffers * layout.planes);
        EXPECT_EQ(camera().live_mappings(), static_cast<int>(kBuffers * layout.planes));
    } else {
        EXPECT_TRUE(camera().log("VIDIOC_QUERYBUF").empty());
        EXPECT_TRUE(mappings.empty());
    }
    // Set-up queues every buffer once, with the pool's memory type.
    const auto setup_queue = camera().log("VIDIOC_QBUF");
    ASSERT_EQ(setup_queue.size(), kBuffers);
    for (uint32_t i = 0; i < kBuffers; ++i) {
        EXPECT_EQ(setup_queue[i].index, i);
        EXPECT_EQ(setup_queue[i].result, 0) << setup_queue[i].text();
    }

    // Nothing is allocated through the utility library per frame: every
    // such allocation from here on would fail and be counted.
    krohost::fail_qrt_alloc(krohost::FailurePlan::after(0, -1));
    const long blocks_streaming = krohost::live_counts().blocks;
    std::set<uint32_t> indexes_seen;
    for (int n = 0; n < 3 * static_cast<int>(kBuffers); ++n) {
        SCOPED_TRACE("frame " + std::to_string(n));
        Frame frame = create();
        ASSERT_TRUE(frame);
        const v4l2sim::LogEntry reply = dequeued().back();
        EXPECT_EQ(frame->index, reply.index);
        EXPECT_EQ(frame->channel, kChannel);
        EXPECT_EQ(frame->marker, 1);
        EXPECT_EQ(frame->frame_type, 1);
        EXPECT_EQ(frame->owner, instance().base());
        EXPECT_EQ(kro_buffer_get_parent(frame.get()), src());
        indexes_seen.insert(frame->index);

        const V5x6VcapSlot& slot = src()->slots[frame->index];
        const std::vector<Block> blocks = blocks_of(frame.get());
        ASSERT_EQ(blocks.size(), layout.planes);
        std::vector<PlaneBytes> planes;
        for (uint32_t p = 0; p < blocks.size(); ++p) {
            // Zero copy: the block is the slot's memory, which is the
            // driver's mapping (or the block handed to the driver).
            EXPECT_EQ(blocks[p].addr, slot.start[p]) << "plane " << p;
            if (io == V5X6_IO_MMAP) {
                const auto mapped = std::find_if(mappings.begin(), mappings.end(), [&](const auto& m) {
                    return m.address == reinterpret_cast<uintptr_t>(blocks[p].addr);
                });
                ASSERT_NE(mapped, mappings.end()) << "plane " << p << " is not a mapping of the camera";
                EXPECT_EQ(blocks[p].offset, mapped->offset);
            } else {
                EXPECT_EQ(blocks[p].offset, reinterpret_cast<uintptr_t>(slot.start[p]));
            }
            planes.push_back({blocks[p].addr, blocks[p].size});
        }
        if (layout.type == V4L2_BUF_TYPE_VIDEO_CAPTURE) {
            EXPECT_EQ(blocks[0].size, reply.bytesused) << "a single plane carries the bytes used";
        } else {
            for (uint32_t p = 0; p < blocks.size(); ++p)
                EXPECT_EQ(blocks[p].size, slot.length[p]) << "a plane of a multi-planar frame is whole";
        }
        EXPECT_TRUE(shows_test_picture({layout.delivered, 640, 480}, planes, reply.sequence));

        // The flush ranges lie inside the camera's mappings or the blocks it was given.
        v4l2sim::ion().clear();
        EXPECT_EQ(frame->sync(frame->owner, frame.get()), 0);
        const auto flushes = v4l2sim::ion().flushes();
        ASSERT_EQ(flushes.size(), blocks.size());
        for (size_t p = 0; p < blocks.size(); ++p) {
            EXPECT_EQ(flushes[p].start, reinterpret_cast<uintptr_t>(blocks[p].addr));
            EXPECT_EQ(flushes[p].end, reinterpret_cast<uintptr_t>(blocks[p].addr) + blocks[p].size);
            EXPECT_TRUE(flushes[p].accepted) << "plane " << p;
        }
    }
    EXPECT_EQ(indexes_seen.size(), kBuffers) << "every driver buffer came round";
    EXPECT_EQ(krohost::injected_failures(), 0) << "a frame allocated from the utility library";
    EXPECT_EQ(krohost::live_counts().blocks, blocks_streaming);
    krohost::clear_failures();

    EXPECT_EQ(instance().stop(), 0);
    EXPECT_EQ(camera().log("VIDIOC_STREAMOFF").size(), 1u);
    EXPECT_EQ(camera().log("munmap").size(), io == V5X6_IO_MMAP ? kBuffers * layout.planes : 0u);
    expect_released("after stop");
}

INSTANTIATE_TEST_SUITE_P(Layouts, PoolLayoutTest, ::testing::ValuesIn(all_cases()), case_name);

class PoolTest : public CaptureTest {};

TEST_F(PoolTest, UserPointerBlocksAreSizedPerPlaneAndFreedOnce)
{
    configure(V4L2_PIX_FMT_NV12, V5X6_IO_USERPTR, {{"mplane", 2u}, {"buffersize", 1000u}});
    ASSERT_EQ(instance().start(), 0);
    // Two planes per buffer, sized by the driver's plane sizes, not by buffersize.
    std::set<const void*> plane_blocks;
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(src()->slots[i].length[0], 640u * 480);
        EXPECT_EQ(src()->slots[i].length[1], 640u * 480 / 2);
        plane_blocks.insert(src()->slots[i].start[0]);
        plane_blocks.insert(src()->slots[i].start[1]);
    }
    const auto live_plane_blocks = [&] {
        size_t count = 0;
        for (const krohost::BlockInfo& block : krohost::live_blocks())
            count += plane_blocks.count(block.address) && block.function == "v5x6vcapsrc_init_userptr";
        return count;
    };
    EXPECT_EQ(live_plane_blocks(), 8u);
    EXPECT_EQ(instance().stop(), 0);
    EXPECT_EQ(live_plane_blocks(), 0u);
    expect_released("after stop");
}

TEST_F(PoolTest, SinglePlaneUserPointerBlocksHoldBuffersize)
{
    configure(V4L2_PIX_FMT_YUYV, V5X6_IO_USERPTR, {{"buffersize", 700000u}});
    ASSERT_EQ(instance().start(), 0);
    const auto queued = camera().log("VIDIOC_QBUF");
    ASSERT_EQ(queued.size(), 4u);
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(src()->slots[i].length[0], 700000u);
        EXPECT_EQ(queued[i].length, 700000u);
        EXPECT_EQ(queued[i].memory, static_cast<uint32_t>(V4L2_MEMORY_USERPTR));
        EXPECT_EQ(queued[i].address, reinterpret_cast<uintptr_t>(src()->slots[i].start[0]));
    }
    EXPECT_EQ(instance().stop(), 0);
}

/* The driver may grant more user-pointer buffers than asked for: every
 * granted buffer gets a slot of its own and takes part in the ring. */
TEST_F(PoolTest, UserPointerGrantAboveTheRequestGetsASlotPerBuffer)
{
    camera().grant_buffers(6);
    configure(V4L2_PIX_FMT_NV12, V5X6_IO_USERPTR);
    ASSERT_EQ(instance().start(), 0);
    EXPECT_EQ(src()->buffers, 6u);
    EXPECT_EQ(camera().log("VIDIOC_QBUF").size(), 6u);
    std::set<uint32_t> indexes;
    for (int n = 0; n < 12; ++n) {
        Frame frame = create();
        ASSERT_TRUE(frame);
        indexes.insert(frame->index);
        EXPECT_EQ(blocks_of(frame.get())[0].addr, src()->slots[frame->index].start[0]);
    }
    EXPECT_EQ(indexes.size(), 6u);
    EXPECT_EQ(instance().stop(), 0);
    expect_released("after stop");
}

TEST_F(PoolTest, MemoryMappedGrantOtherThanTheRequestFails)
{
    for (uint32_t granted : {3u, 5u}) {
        SCOPED_TRACE("granted " + std::to_string(granted));
        traces_->clear();
        camera().grant_buffers(granted, 1);
        configure(V4L2_PIX_FMT_NV12, V5X6_IO_MMAP);
        EXPECT_EQ(instance().start(), -1);
        EXPECT_EQ(traced("v5x6vcapsrc_init_mmap", "Insufficient buffer memory on /dev/video0 (" +
                                                      std::to_string(granted) + " != 4)\n"),
                  1u);
        EXPECT_EQ(traced("v5x6vcapsrc_init_device", "buffer setup failed.\n"), 1u);
        EXPECT_EQ(traced("kro_v5x6vcapsrc_start", "init_device failed (0x" + instance_address() + ")\n"), 1u);
        EXPECT_TRUE(camera().log("mmap").empty());
        expect_released("after the failed start");
    }
}

struct SetupFailure {
    const char* name;
    uint32_t io;
    const char* op;            /* the failing request or call */
    int error;
    int skip;                  /* calls that go through first */
    const char* function;
    std::string message;
};
void PrintTo(const SetupFailure& c, std::ostream* out) { *out << c.name; }


class PoolSetupFailureTest : public CaptureTest, public ::testing::WithParamInterface<SetupFailure> {};

/* A failing step ends the set-up with its message; the start fails, and
 * whatever the set-up had made (mappings, blocks, lists) is released. */
TEST_P(PoolSetupFailureTest, FailsWithItsMessageAndLeavesNothing)
{
    const SetupFailure& failure = GetParam();
    camera().fail(failure.op, failure.error, 1, failure.skip);
    configure(V4L2_PIX_FMT_NV12, failure.io, {{"mplane", 2u}});
    EXPECT_EQ(instance().start(), -1);
    EXPECT_EQ(traced(failure.function, failure.message), 1u) << failure.message;
    EXPECT_EQ(traced("v5x6vcapsrc_init_device", "buffer setup failed.\n"), 1u);
    EXPECT_EQ(traced("kro_v5x6vcapsrc_start", "init_device failed (0x" + instance_address() + ")\n"), 1u);
    EXPECT_TRUE(camera().log("VIDIOC_STREAMON").empty());
    EXPECT_EQ(camera().log("open").size(), 1u) << "no second attempt";
    expect_released("after the failed start");
    EXPECT_EQ(instance().stop(), 0) << "nothing is left for stop";
}

std::string setup_failure_name(const ::testing::TestParamInfo<SetupFailure>& info) { return info.param.name; }

const std::string kDevice = "/dev/video0";

INSTANTIATE_TEST_SUITE_P(
    Steps, PoolSetupFailureTest,
    ::testing::Values(
        SetupFailure{"MmapRequest", V5X6_IO_MMAP, "VIDIOC_REQBUFS", ENOMEM, 0, "v5x6vcapsrc_init_mmap",
                     kDevice + " does not support memory mapping err(12):" + strerror(ENOMEM) + "\n"},
        SetupFailure{"QueryOfTheSecondBuffer", V5X6_IO_MMAP, "VIDIOC_QUERYBUF", EIO, 1, "v5x6vcapsrc_init_mmap",
                     std::string("QUERYBUF failed err(5):") + strerror(EIO) + "\n"},
        // The second plane of the first buffer: its first plane is mapped already.
        SetupFailure{"MappingOfASecondPlane", V5X6_IO_MMAP, "mmap", ENOMEM, 1, "v5x6vcapsrc_init_mmap",
                     std::string("mmap failed err(12):") + strerror(ENOMEM) + "\n"},
        SetupFailure{"MmapQueueOfTheThirdBuffer", V5X6_IO_MMAP, "VIDIOC_QBUF", EIO, 2, "v5x6vcapsrc_init_mmap",
                     "VIDIOC_QBUF failed '" + kDevice + "': 5, " + strerror(EIO) + "\n"},
        SetupFailure{"UserPointerUnsupported", V5X6_IO_USERPTR, "VIDIOC_REQBUFS", EINVAL, 0,
                     "v5x6vcapsrc_init_userptr", "VIDIOC_REQBUFS, does not support user pointer\n"},
        SetupFailure{"UserPointerRequest", V5X6_IO_USERPTR, "VIDIOC_REQBUFS", EIO, 0, "v5x6vcapsrc_init_userptr",
                     "VIDIOC_REQBUFS failed.\n"},
        SetupFailure{"UserPointerQueue", V5X6_IO_USERPTR, "VIDIOC_QBUF", EIO, 1, "v5x6vcapsrc_init_userptr",
                     "VIDIOC_QBUF failed '" + kDevice + "': 5, " + strerror(EIO) + "\n"}),
    setup_failure_name);

TEST_F(PoolTest, FailedQueueLeavesTheCountOfBuffersSetUp)
{
    camera().fail(VIDIOC_QBUF, EIO, 1, 2);
    configure(V4L2_PIX_FMT_NV12, V5X6_IO_MMAP);
    EXPECT_EQ(instance().start(), -1);
    EXPECT_EQ(src()->buffers, 2u);
    expect_released("after the failed start");
}

struct AllocationFailure {
    const char* name;
    uint32_t io;
    uint32_t mplane;
    const char* function;      /* the allocating step */
    long skip;
    const char* traced_in;
    std::vector<std::string> messages;
    bool setup_failed;         /* "buffer setup failed." follows */
};
void PrintTo(const AllocationFailure& c, std::ostream* out) { *out << c.name; }


class PoolAllocationTest : public CaptureTest, public ::testing::WithParamInterface<AllocationFailure> {};

TEST_P(PoolAllocationTest, OutOfMemoryFailsTheStartAndLeavesNothing)
{
    const AllocationFailure& failure = GetParam();
    configure(V4L2_PIX_FMT_NV12, failure.io, {{"mplane", failure.mplane}});
    krohost::fail_qrt_alloc(krohost::FailurePlan::in_function(failure.function, failure.skip, 1));
    EXPECT_EQ(instance().start(), -1);
    EXPECT_EQ(krohost::injected_failures(), 1);
    krohost::clear_failures();
    std::vector<std::string> texts;
    for (const krohost::TraceRecord& record : traces().find(failure.traced_in))
        texts.push_back(record.text);
    for (const std::string& message : failure.messages)
        EXPECT_NE(std::find(texts.begin(), texts.end(), message), texts.end()) << message;
    EXPECT_EQ(traced("v5x6vcapsrc_init_device", "buffer setup failed.\n"), failure.setup_failed ? 1u : 0u);
    expect_released("after the failed start");
}

std::string allocation_name(const ::testing::TestParamInfo<AllocationFailure>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(
    Steps, PoolAllocationTest,
    ::testing::Values(
        AllocationFailure{"MmapSlots", V5X6_IO_MMAP, 1, "v5x6vcapsrc_init_mmap", 0, "v5x6vcapsrc_init_mmap",
                          {"Out of memory\n"}, true},
        AllocationFailure{"MmapPlaneTable", V5X6_IO_MMAP, 2, "v5x6vcapsrc_init_mmap", 1, "v5x6vcapsrc_init_mmap",
                          {"Out of memory\n"}, true},
        AllocationFailure{"UserPointerSlots", V5X6_IO_USERPTR, 1, "v5x6vcapsrc_init_userptr", 0,
                          "v5x6vcapsrc_init_userptr", {"Out of memory"}, true},
        AllocationFailure{"UserPointerPlaneTable", V5X6_IO_USERPTR, 2, "v5x6vcapsrc_init_userptr", 1,
                          "v5x6vcapsrc_init_userptr", {"Out of memory"}, true},
        // The second plane of the second buffer: one buffer and one plane block exist.
        AllocationFailure{"UserPointerBlock", V5X6_IO_USERPTR, 2, "v5x6vcapsrc_init_userptr", 5,
                          "v5x6vcapsrc_init_userptr", {"Out of memory\n", "out of memory\n"}, true},
        AllocationFailure{"Descriptors", V5X6_IO_MMAP, 1, "v5x6vcapsrc_init_lists", 0, "v5x6vcapsrc_init_device",
                          {"Out of memory\n"}, false}),
    allocation_name);

/* Bytes that set-up painted in one plane of every buffer: [begin, end) holds value. */
struct PaintedRange {
    uint32_t plane;
    uint32_t begin;
    uint32_t end;
    uint8_t value;
};

struct CapacityCase {
    const char* name;
    uint32_t pixelformat;              /* the pixelformat property */
    uint32_t mplane;                   /* the mplane property */
    uint32_t width;                    /* the width and height properties */
    uint32_t height;
    std::vector<uint32_t> plane_sizes; /* the camera's buffer planes where larger than the format needs */
    Picture picture;                   /* what the camera delivers */
    std::vector<uint32_t> lengths;     /* of each buffer plane */
    std::vector<uint32_t> filled;      /* bytes of each plane that a frame fills */
    std::vector<PaintedRange> painted;
    uint32_t warned_length;            /* the length in the capacity warnings */
    uint32_t warnings;                 /* one per buffer plane below the resolution */
};
void PrintTo(const CapacityCase& c, std::ostream* out) { *out << c.name; }

/* What fresh camera memory holds: anything set-up does not paint keeps it. */
constexpr uint8_t kFreshByte = 0xaa;

/* Byte `offset` of plane `plane` as set-up leaves it. */
uint8_t after_setup(const CapacityCase& c, uint32_t plane, uint32_t offset)
{
    for (const PaintedRange& range : c.painted) {
        if (range.plane == plane && offset >= range.begin && offset < range.end)
            return range.value;
    }
    return kFreshByte;
}

/* Bytes [from, length) of the plane hold what set-up left there; names the
 * first differing run otherwise. */
::testing::AssertionResult as_set_up(const CapacityCase& c, uint32_t plane, const uint8_t* bytes, uint32_t from)
{
    const uint32_t length = c.lengths[plane];
    for (uint32_t offset = from; offset < length; ++offset) {
        const uint8_t expected = after_setup(c, plane, offset);
        if (bytes[offset] == expected)
            continue;
        uint32_t end = offset;
        while (end < length && bytes[end] == bytes[offset] && after_setup(c, plane, end) == expected)
            ++end;
        return ::testing::AssertionFailure() << "plane " << plane << " bytes " << offset << " to " << end - 1
                                             << " hold " << int(bytes[offset]) << ", not " << int(expected);
    }
    return ::testing::AssertionSuccess();
}

class PoolCapacityTest : public CaptureTest, public ::testing::WithParamInterface<CapacityCase> {};

/*
 * The rows between the requested height and a plane's row capacity are
 * painted once at set-up, black (0) in luma and near-neutral (127) in
 * chroma, and nothing else is touched; a plane too small for the requested
 * height is warned about and left alone. The camera's fresh memory holds
 * 0xAA, so both paint and untouched bytes show, and it stops after the frame
 * that the start waits for: every other buffer is as set-up left it, and the
 * one the camera filled still is beyond its picture. Set-up goes on after a
 * warning: the frame is the camera's picture.
 */
TEST_P(PoolCapacityTest, RowsBeyondTheHeightArePaintedOnceAtSetUp)
{
    const CapacityCase& c = GetParam();
    v4l2sim::Config camera_config = fast_camera();
    camera_config.plane_sizes = c.plane_sizes;
    camera_config.fill = kFreshByte;
    camera().set_config(camera_config);
    camera().hold_after(1);
    configure(c.pixelformat, V5X6_IO_MMAP,
              {{"mplane", c.mplane}, {"width", c.width}, {"height", c.height}});
    ASSERT_EQ(instance().start(), 0) << trace_text();
    EXPECT_EQ(src()->device_format, c.picture.fourcc);

    EXPECT_EQ(traced_containing("v5x6vcapsrc_init_mmap", "allocated size"), c.warnings) << trace_text();
    if (c.warnings) {
        EXPECT_EQ(traced("v5x6vcapsrc_init_mmap", "allocated size is less than resolution! (" +
                                                      std::to_string(c.warned_length) + " bytes allocated)\n"),
                  c.warnings);
    }

    Frame frame = create();
    ASSERT_TRUE(frame) << trace_text();
    EXPECT_EQ(camera().frames_produced(), 1u);
    const uint32_t filled = frame->index;
    const std::vector<Block> blocks = blocks_of(frame.get());
    ASSERT_EQ(blocks.size(), c.lengths.size());
    std::vector<PlaneBytes> planes;
    for (const Block& block : blocks)
        planes.push_back({block.addr, block.size});
    EXPECT_TRUE(shows_test_picture(c.picture, planes, dequeued().back().sequence));

    for (uint32_t i = 0; i < src()->buffers; ++i) {
        SCOPED_TRACE("buffer " + std::to_string(i) + (i == filled ? ", filled by the camera" : ""));
        const V5x6VcapSlot& slot = src()->slots[i];
        for (uint32_t p = 0; p < c.lengths.size(); ++p) {
            ASSERT_EQ(slot.length[p], c.lengths[p]) << "plane " << p;
            const uint32_t from = i == filled ? c.filled[p] : 0;
            EXPECT_TRUE(as_set_up(c, p, static_cast<const uint8_t*>(slot.start[p]), from));
        }
    }
    frame.reset();
    EXPECT_EQ(instance().stop(), 0);
    expect_released("after stop");
}

std::string capacity_name(const ::testing::TestParamInfo<CapacityCase>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(
    Buffers, PoolCapacityTest,
    ::testing::Values(
        // 460800 bytes at 640 x 400 hold 480 rows: luma rows 400..479, and
        // the chroma from 480 * 640 + 400 * 640 / 2 to the end.
        CapacityCase{"SinglePlaneWithSpareRows", V4L2_PIX_FMT_NV12, 1, 640, 400, {460800},
                     {V4L2_PIX_FMT_NV12, 640, 400}, {460800}, {384000},
                     {{0, 256000, 307200, 0}, {0, 435200, 460800, 127}}, 0, 0},
        // 327680 and 163840 bytes hold 512 rows in both planes.
        CapacityCase{"TwoPlanesWithSpareRows", V4L2_PIX_FMT_NV12, 2, 640, 480, {327680, 163840},
                     {V4L2_PIX_FMT_NV12M, 640, 480}, {327680, 163840}, {307200, 153600},
                     {{0, 307200, 327680, 0}, {1, 153600, 163840, 127}}, 0, 0},
        CapacityCase{"SinglePlaneOfExactlyTheResolution", V4L2_PIX_FMT_NV12, 1, 640, 480, {},
                     {V4L2_PIX_FMT_NV12, 640, 480}, {460800}, {460800}, {}, 0, 0},
        CapacityCase{"TwoPlanesOfExactlyTheResolution", V4L2_PIX_FMT_NV12, 2, 640, 480, {},
                     {V4L2_PIX_FMT_NV12M, 640, 480}, {307200, 153600}, {307200, 153600}, {}, 0, 0},
        // Quarter-size chroma planes hold 2 * 76800 / 640 = 240 rows of 480.
        CapacityCase{"ChromaPlanesBelowTheResolution", V4L2_PIX_FMT_YUV420, 3, 640, 480, {},
                     {V4L2_PIX_FMT_YUV420M, 640, 480}, {307200, 76800, 76800}, {307200, 76800, 76800}, {},
                     76800, 8},
        // The driver rounds the width to 640: 460800 bytes hold 479 rows of 641.
        CapacityCase{"SinglePlaneBelowTheResolution", V4L2_PIX_FMT_NV12, 1, 641, 480, {},
                     {V4L2_PIX_FMT_NV12, 640, 480}, {460800}, {460800}, {}, 460800, 4}),
    capacity_name);

/* The rows between the requested height and the row capacity are painted
 * black (luma 0) and near-neutral (chroma 127) once, at set-up. The camera
 * is held after its first frame, so the other buffers show the set-up's
 * paint. The driver raises the height of 8 to its minimum of 16 rows. */
TEST_F(PoolTest, SpareRowsOfASinglePlaneArePaintedAtSetUp)
{
    camera().hold_after(1);
    configure(V4L2_PIX_FMT_NV12, V5X6_IO_MMAP, {{"height", 8u}});
    ASSERT_EQ(instance().start(), 0);
    EXPECT_EQ(traced_containing("v5x6vcapsrc_init_mmap", "allocated size"), 0u);
    // 640 x 16 NV12: 15360 bytes, a capacity of 16 rows, 8 spare. Luma rows
    // 8..15 are bytes 5120..10239; chroma from 16 * 640 + 8 * 640 / 2 =
    // 12800 for 8 * 640 / 2 bytes.
    for (uint32_t i = 1; i < 4; ++i) {
        SCOPED_TRACE("buffer " + std::to_string(i));
        ASSERT_EQ(src()->slots[i].length[0], 15360u);
        const uint8_t* bytes = static_cast<const uint8_t*>(src()->slots[i].start[0]);
        EXPECT_EQ(std::count(bytes, bytes + 12800, 0), 12800) << "luma and the first chroma rows stay";
        EXPECT_EQ(std::count(bytes + 12800, bytes + 15360, 127), 2560);
    }
    EXPECT_EQ(instance().stop(), 0);
}

TEST_F(PoolTest, SpareRowsOfEachPlaneArePaintedAtSetUp)
{
    camera().hold_after(1);
    configure(V4L2_PIX_FMT_NV12, V5X6_IO_MMAP, {{"height", 8u}, {"mplane", 2u}});
    ASSERT_EQ(instance().start(), 0);
    // Plane 0: 10240 bytes, 16 rows, luma 5120..10239 black. Plane 1: 5120
    // bytes, a capacity of 2 * 5120 / 640 = 16 rows, chroma from 8 * 640 / 2
    // = 2560 to its end.
    for (uint32_t i = 1; i < 4; ++i) {
        SCOPED_TRACE("buffer " + std::to_string(i));
        ASSERT_EQ(src()->slots[i].length[0], 10240u);
        ASSERT_EQ(src()->slots[i].length[1], 5120u);
        const uint8_t* luma = static_cast<const uint8_t*>(src()->slots[i].start[0]);
        const uint8_t* chroma = static_cast<const uint8_t*>(src()->slots[i].start[1]);
        EXPECT_EQ(std::count(luma, luma + 10240, 0), 10240);
        EXPECT_EQ(std::count(chroma, chroma + 2560, 0), 2560);
        EXPECT_EQ(std::count(chroma + 2560, chroma + 5120, 127), 2560);
    }
    EXPECT_EQ(instance().stop(), 0);
}

} // namespace
} // namespace capture
