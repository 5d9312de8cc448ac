/* Buffers larger than the format needs (plane_sizes) and the byte fresh buffers hold (fill). */
#include "frame_check.h"
#include "sim_test.h"

#include <algorithm>
#include <string>

using namespace simtest;

namespace {

constexpr uint32_t single = V4L2_BUF_TYPE_VIDEO_CAPTURE;
constexpr uint32_t multi = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;

/* Bytes of `bytes` in [begin, end) that are not `value`. */
size_t count_other(std::span<const uint8_t> bytes, size_t begin, size_t end, uint8_t value)
{
    // The offsets are not checked here; callers keep begin <= end <= bytes.size().
    return static_cast<size_t>(std::count_if(bytes.begin() + begin, bytes.begin() + end,
                                             [value](uint8_t b) { return b != value; }));
}

std::vector<uint32_t> reported_sizes(const v4l2_format& f)
{
    // A single-planar format has one size for the whole image; a multi-planar one has an entry per
    // plane, of which only the first num_planes count.
    if (!is_mplane(f.type)) return {f.fmt.pix.sizeimage};
    std::vector<uint32_t> sizes;
    for (uint32_t p = 0; p < f.fmt.pix_mp.num_planes; ++p) sizes.push_back(f.fmt.pix_mp.plane_fmt[p].sizeimage);
    return sizes;
}

// One row of the table below. lengths and picture are indexed by the same plane number, so both
// need one entry for each plane of the fourcc.
struct SizeCase {
    const char* name;
    const char* settings;
    uint32_t type;
    uint32_t fourcc;
    uint32_t width;
    uint32_t height;
    uint8_t fill;
    std::vector<uint32_t> lengths;   /* of each buffer plane */
    std::vector<uint32_t> picture;   /* bytes of each plane a frame fills */
};
// GoogleTest finds this by argument type and prints the name in place of the raw bytes of the
// struct.
void PrintTo(const SizeCase& c, std::ostream* out) { *out << c.name; }

class BufferSizeTest : public SimTest, public ::testing::WithParamInterface<SizeCase> {};

/*
 * The sizes reach the format replies, QUERYBUF and the mappings; fresh
 * buffers hold the fill byte; frames, drawn in full or only stamped, fill
 * the picture and leave every byte beyond it as it was, including what the
 * client wrote there.
 */
TEST_P(BufferSizeTest, BuffersHaveTheSizeAndFramesFillOnlyThePicture)
{
    const SizeCase& c = GetParam();
    for (const char* paint : {"frame", "once"}) {
        SCOPED_TRACE(std::string("paint=") + paint);
        // Each paint mode starts from a reset simulator, so the second pass does not inherit
        // settings or buffers from the first.
        v4l2sim::reset();
        ASSERT_TRUE(dev().configure(std::string("unpaced=1;paint=") + paint + ";" + c.settings));
        Fd fd = open_node();
        const v4l2_format set = set_format(fd.get(), c.type, c.fourcc, c.width, c.height);
        EXPECT_EQ(reported_sizes(set), c.lengths) << "S_FMT";
        v4l2_format got{};
        got.type = c.type;
        ASSERT_EQ(request(fd.get(), VIDIOC_G_FMT, &got), 0);
        EXPECT_EQ(reported_sizes(got), c.lengths) << "G_FMT";
        v4l2_format tried = set;
        // The request is the S_FMT reply, so sizes that were already enlarged go in and must come
        // back unchanged.
        ASSERT_EQ(request(fd.get(), VIDIOC_TRY_FMT, &tried), 0);
        EXPECT_EQ(reported_sizes(tried), c.lengths) << "TRY_FMT";

        // Nothing is queued until queue_all, so the checks up to there see memory that no frame
        // has touched.
        MmapStream s(fd.get(), c.type, 2);
        ASSERT_EQ(s.planes(), c.lengths.size());
        for (uint32_t i = 0; i < s.count(); ++i) {
            Frame q = s.describe(i);
            ASSERT_EQ(request(fd.get(), VIDIOC_QUERYBUF, &q.buf), 0);
            for (uint32_t p = 0; p < c.lengths.size(); ++p) {
                SCOPED_TRACE("buffer " + std::to_string(i) + " plane " + std::to_string(p));
                // For a multi-planar buffer, buf.length is the number of planes, and the byte size
                // stands in the planes array instead.
                EXPECT_EQ(is_mplane(c.type) ? q.planes[p].length : q.buf.length, c.lengths[p]);
                ASSERT_EQ(s.plane(i, p).size(), c.lengths[p]);
                EXPECT_EQ(count_other(s.plane(i, p).bytes(c.lengths[p]), 0, c.lengths[p], c.fill), 0u)
                    << "fresh memory holds the fill byte";
            }
        }

        // The client marks the last byte beyond the picture of every plane of buffer 0.
        constexpr uint8_t mark = 0x5a;
        // Only planes with room to spare can be marked. SinglePlane has 460800 > 384000, so byte
        // 460799 gets the mark; NoOverride has 153600 for both and gets none.
        const auto marked = [&](uint32_t index, uint32_t p) { return index == 0 && c.lengths[p] > c.picture[p]; };
        for (uint32_t p = 0; p < c.lengths.size(); ++p)
            if (marked(0, p)) s.plane(0, p).data()[c.lengths[p] - 1] = mark;

        s.queue_all();
        ASSERT_EQ(s.stream_on(), 0);
        const FrameSpec spec{c.fourcc, c.width, c.height};
        // Four frames over two buffers fill each buffer twice, so the mark in buffer 0 has to
        // outlive frames 0 and 2.
        for (uint32_t n = 0; n < 4; ++n) {
            SCOPED_TRACE("frame " + std::to_string(n));
            Frame f = s.next();
            // Buffers must come back in the order they were queued, 0, 1, 0, 1.
            ASSERT_EQ(f.index(), n % 2);
            const auto frame = s.bytes(f);
            for (uint32_t p = 0; p < c.lengths.size(); ++p)
                EXPECT_EQ(frame[p].size(), c.picture[p]) << "bytesused of plane " << p;
            EXPECT_EQ(check_frame(spec, frame, n), "");
            for (uint32_t p = 0; p < c.lengths.size(); ++p) {
                const auto whole = s.plane(f.index(), p).bytes(c.lengths[p]);
                // The marked byte is the last one, so the fill check stops one short of it: in
                // SinglePlane it covers 384000..460798 for buffer 0 and up to 460799 for buffer 1.
                const size_t end = c.lengths[p] - (marked(f.index(), p) ? 1 : 0);
                EXPECT_EQ(count_other(whole, c.picture[p], end, c.fill), 0u) << "beyond the picture of plane " << p;
                if (marked(f.index(), p)) {
                    EXPECT_EQ(whole[end], mark) << "the client's byte in plane " << p;
                }
            }
            // Without handing the buffer back, frames 2 and 3 would have nothing to be written to.
            ASSERT_EQ(s.queue(f.index()), 0);
        }
        ASSERT_EQ(s.stream_off(), 0);
    }
}

std::string size_case_name(const ::testing::TestParamInfo<SizeCase>& info) { return info.param.name; }

// The picture sizes follow from the format. 640 x 480 NV12M has 307200 bytes of luma and half of
// that, 153600, of chroma; YUV420M splits the chroma into two planes of 320 x 240 = 76800; YUYV
// takes two bytes a pixel, 320 x 240 x 2 = 153600. For MJPEG the payload setting gives the 1000
// bytes, whatever the width and height.
INSTANTIATE_TEST_SUITE_P(
    Layouts, BufferSizeTest,
    ::testing::Values(
        // 640 x 400 NV12 needs 384000 bytes; the buffer has the 460800 of 480 rows.
        SizeCase{"SinglePlane", "plane_sizes=460800;fill=0xAA", single, V4L2_PIX_FMT_NV12, 640, 400, 0xaa,
                 {460800}, {384000}},
        SizeCase{"TwoPlanes", "plane_sizes=327680,163840;fill=0xaa", multi, V4L2_PIX_FMT_NV12M, 640, 480, 0xaa,
                 {327680, 163840}, {307200, 153600}},
        // Planes without an entry, and an entry below the need, take the need.
        SizeCase{"FirstOfThreePlanes", "plane_sizes=400000;fill=85", multi, V4L2_PIX_FMT_YUV420M, 640, 480, 85,
                 {400000, 76800, 76800}, {307200, 76800, 76800}},
        SizeCase{"EntryBelowTheNeed", "plane_sizes=1000,200000;fill=1", multi, V4L2_PIX_FMT_NV12M, 640, 480, 1,
                 {307200, 200000}, {307200, 153600}},
        SizeCase{"Compressed", "plane_sizes=200000;fill=0xAA;payload=1000", single, V4L2_PIX_FMT_MJPEG, 320, 240,
                 0xaa, {200000}, {1000}},
        SizeCase{"NoOverride", "fill=0xAA", single, V4L2_PIX_FMT_YUYV, 320, 240, 0xaa, {153600}, {153600}}),
    size_case_name);

/* The Config fields act as the settings do; without them buffers are exactly the need and zero. */
TEST_F(SimTest, ConfigFieldsSizeAndFillTheBuffers)
{
    v4l2sim::Config config;
    config.pixelformat = V4L2_PIX_FMT_NV12;
    config.height = 400;
    config.plane_sizes = {460800};
    config.fill = 0x11;
    dev().set_config(config);
    {
        // The scope ends the mapping and the descriptor before the reset below. No format is set
        // through the node, so the size comes from the Config alone.
        Fd fd = open_node();
        MmapStream s(fd.get(), single, 1);
        ASSERT_EQ(s.plane(0, 0).size(), 460800u);
        EXPECT_EQ(count_other(s.plane(0, 0).bytes(460800), 0, 460800, 0x11), 0u);
    }
    v4l2sim::reset();
    dev().set_config(v4l2sim::Config{});
    // 640 x 400 x 3 / 2 = 384000 bytes, with neither plane_sizes nor fill given.
    ASSERT_TRUE(dev().configure("format=NV12;size=640x400"));
    Fd fd = open_node();
    MmapStream s(fd.get(), single, 1);
    ASSERT_EQ(s.plane(0, 0).size(), 384000u);
    EXPECT_EQ(count_other(s.plane(0, 0).bytes(384000), 0, 384000, 0), 0u);
}

/* A user-pointer plane must hold the configured size; the frame fills only the picture of it. */
TEST_F(SimTest, UserPointerPlanesMustHoldTheConfiguredSize)
{
    ASSERT_TRUE(dev().configure("unpaced=1;format=NV12;size=640x400;plane_sizes=460800"));
    Fd fd = open_node();
    v4l2_requestbuffers r{};
    r.count = 1;
    r.type = single;
    r.memory = V4L2_MEMORY_USERPTR;
    ASSERT_EQ(request(fd.get(), VIDIOC_REQBUFS, &r), 0);
    constexpr size_t size = 460800;
    Mapping block(::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0), size);
    ASSERT_TRUE(block.valid());
    // The memory is the client's own, so the test supplies the background value; 0xee left behind
    // the picture shows that the simulator did not write there.
    std::fill(block.data(), block.data() + size, uint8_t{0xee});

    v4l2_buffer b{};
    b.type = single;
    b.memory = V4L2_MEMORY_USERPTR;
    b.m.userptr = reinterpret_cast<unsigned long>(block.data());
    // Exactly the picture, 640 x 400 x 3 / 2, but less than the 460800 configured. The refused
    // buffer is not queued, so the same struct can be used again with the full length.
    b.length = 384000;
    EXPECT_EQ(request(fd.get(), VIDIOC_QBUF, &b), EINVAL) << "the picture's size is not enough";
    b.length = size;
    ASSERT_EQ(request(fd.get(), VIDIOC_QBUF, &b), 0);
    int type = single;
    ASSERT_EQ(request(fd.get(), VIDIOC_STREAMON, &type), 0);
    // The frame is complete before DQBUF asks for it, and a stream that never delivers fails the
    // test after two seconds.
    ASSERT_TRUE(dev().wait_for_frames(1, std::chrono::seconds(2)));
    v4l2_buffer d{};
    d.type = single;
    d.memory = V4L2_MEMORY_USERPTR;
    ASSERT_EQ(request(fd.get(), VIDIOC_DQBUF, &d), 0);
    // bytesused tells how much the frame filled, while length still gives the whole plane.
    EXPECT_EQ(d.bytesused, 384000u);
    EXPECT_EQ(d.length, size);
    EXPECT_EQ(check_frame({V4L2_PIX_FMT_NV12, 640, 400}, {block.bytes(384000)}, 0), "");
    EXPECT_EQ(count_other({block.data(), size}, 384000, size, 0xee), 0u);
    ASSERT_EQ(request(fd.get(), VIDIOC_STREAMOFF, &type), 0);
}

TEST_F(SimTest, SizeAndFillSettingsParseOrAreRefused)
{
    // Hex digits may be of either case. An entry of 1 is accepted because parsing does not compare
    // it with a format; the need is applied when buffers are sized, as in EntryBelowTheNeed.
    ASSERT_TRUE(dev().configure("fill=0xaB;plane_sizes=460800,1"));
    EXPECT_EQ(dev().config().fill, 0xab);
    EXPECT_EQ(dev().config().plane_sizes, (std::vector<uint32_t>{460800, 1}));
    // The limits are met from just outside: 256 does not fit a byte, 4294967296 is one more than
    // 32 bits hold, and nine entries exceed the eight planes V4L2 allows.
    for (const char* bad : {"fill=256", "fill=0x100", "fill=0x", "fill=-1", "fill=0xg1", "fill=",
                            "plane_sizes=1,,2", "plane_sizes=big", "plane_sizes=1,2,3,4,5,6,7,8,9",
                            "plane_sizes=4294967296"}) {
        EXPECT_FALSE(dev().configure(bad)) << bad;
    }
    EXPECT_EQ(dev().config().fill, 0xab) << "a refused value changes nothing";
    EXPECT_EQ(dev().config().plane_sizes, (std::vector<uint32_t>{460800, 1}));
    ASSERT_TRUE(dev().configure("fill=170;plane_sizes=none"));
    EXPECT_EQ(dev().config().fill, 170);
    EXPECT_TRUE(dev().config().plane_sizes.empty());
    // A size is set first, so that the empty list afterwards can only come from the setting
    // without a value.
    ASSERT_TRUE(dev().configure("plane_sizes=5"));
    ASSERT_TRUE(dev().configure("plane_sizes="));
    EXPECT_TRUE(dev().config().plane_sizes.empty());
}

}  // namespace
