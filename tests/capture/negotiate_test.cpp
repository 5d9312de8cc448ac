/* Device negotiation: the fixed order of requests and what each carries,
 * the capability checks, crop, bitrate, flips, the plane count read back,
 * the pixel-format mapping, and the EINTR repetition of the requests. */
#include <cerrno>
#include <cstring>
#include <functional>

#include "capture_fixture.h"
#include "frame_check.h"

namespace capture {
namespace {

class NegotiateTest : public CaptureTest {
protected:
    /* The requests between the two G_FMT requests: bitrate and flips. */
    std::vector<v4l2sim::LogEntry> between_format_reads() const
    {
        std::vector<v4l2sim::LogEntry> found;
        int reads = 0;
        for (const v4l2sim::LogEntry& entry : camera().log()) {
            if (entry.request == "VIDIOC_G_FMT") {
                if (++reads == 2)
                    break;
                continue;
            }
            if (reads == 1 && entry.request.rfind("VIDIOC_", 0) == 0)
                found.push_back(entry);
        }
        return found;
    }
};

std::vector<std::string> repeat(const std::vector<std::string>& pair, int times)
{
    std::vector<std::string> out;
    for (int i = 0; i < times; ++i)
        out.insert(out.end(), pair.begin(), pair.end());
    return out;
}

std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts)
{
    std::vector<std::string> out;
    for (const auto& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

TEST_F(NegotiateTest, RequestsGoInTheirFixedOrder)
{
    configure(V4L2_PIX_FMT_NV12, V5X6_IO_MMAP);
    ASSERT_EQ(instance().start(), 0) << trace_text();
    EXPECT_EQ(requests(),
              join({{"VIDIOC_QUERYCAP", "VIDIOC_S_INPUT", "VIDIOC_CROPCAP", "VIDIOC_S_CROP", "VIDIOC_S_PARM",
                     "VIDIOC_S_FMT", "VIDIOC_G_FMT", "VIDIOC_G_FMT", "VIDIOC_REQBUFS"},
                    repeat({"VIDIOC_QUERYBUF", "VIDIOC_QBUF"}, 4),
                    {"VIDIOC_S_CTRL", "VIDIOC_S_CTRL", "VIDIOC_STREAMON"}}));
    EXPECT_EQ(instance().stop(), 0);
}

TEST_F(NegotiateTest, CompressedFormatWithFlipsAddsBitrateAndFlipRequests)
{
    configure(V4L2_PIX_FMT_MJPEG, V5X6_IO_USERPTR, {{"rotate", 1u}});
    ASSERT_EQ(instance().start(), 0) << trace_text();
    EXPECT_EQ(requests(),
              join({{"VIDIOC_QUERYCAP", "VIDIOC_S_INPUT", "VIDIOC_CROPCAP", "VIDIOC_S_CROP", "VIDIOC_S_PARM",
                     "VIDIOC_S_FMT", "VIDIOC_G_FMT", "VIDIOC_QUERYCTRL", "VIDIOC_S_CTRL", "VIDIOC_S_CTRL",
                     "VIDIOC_S_CTRL", "VIDIOC_G_FMT", "VIDIOC_REQBUFS"},
                    repeat({"VIDIOC_QBUF"}, 4),
                    {"VIDIOC_S_CTRL", "VIDIOC_S_CTRL", "VIDIOC_STREAMON"}}));
    EXPECT_EQ(instance().stop(), 0);
}

TEST_F(NegotiateTest, RequestsCarryTheConfiguredValues)
{
    v4l2sim::Config config = fast_camera();
    config.inputs = 3;
    camera().set_config(config);
    configure(V4L2_PIX_FMT_NV12, V5X6_IO_MMAP,
              {{"width", 320u}, {"height", 240u}, {"input", 2u}, {"fps_n", 30u}, {"fps_d", 1u}, {"wdr", 7u}});
    ASSERT_EQ(instance().start(), 0) << trace_text();

    const auto input = camera().log("VIDIOC_S_INPUT");
    ASSERT_EQ(input.size(), 1u);
    EXPECT_EQ(input[0].index, 2u);

    const auto cropcap = camera().log("VIDIOC_CROPCAP");
    const auto crop = camera().log("VIDIOC_S_CROP");
    ASSERT_EQ(cropcap.size(), 1u);
    ASSERT_EQ(crop.size(), 1u);
    EXPECT_EQ(cropcap[0].type, static_cast<uint32_t>(V4L2_BUF_TYPE_VIDEO_CAPTURE));
    EXPECT_EQ(crop[0].type, static_cast<uint32_t>(V4L2_BUF_TYPE_VIDEO_CAPTURE));
    EXPECT_EQ(crop[0].rect.left, cropcap[0].rect.left);
    EXPECT_EQ(crop[0].rect.top, cropcap[0].rect.top);
    EXPECT_EQ(crop[0].rect.width, cropcap[0].rect.width);
    EXPECT_EQ(crop[0].rect.height, cropcap[0].rect.height);
    EXPECT_EQ(cropcap[0].rect.width, 640u) << "the default rectangle is the sensor's";

    // The frame interval goes over unchanged: numerator fps_n, denominator fps_d.
    const auto parm = camera().log("VIDIOC_S_PARM");
    ASSERT_EQ(parm.size(), 1u);
    EXPECT_EQ(parm[0].type, static_cast<uint32_t>(V4L2_BUF_TYPE_VIDEO_CAPTURE));
    EXPECT_EQ(parm[0].capturemode, 2u);
    EXPECT_EQ(parm[0].numerator, 30u);
    EXPECT_EQ(parm[0].denominator, 1u);
    EXPECT_EQ(parm[0].reserved1, 7u);

    const auto format = camera().log("VIDIOC_S_FMT");
    ASSERT_EQ(format.size(), 1u);
    EXPECT_EQ(format[0].type, static_cast<uint32_t>(V4L2_BUF_TYPE_VIDEO_CAPTURE));
    EXPECT_EQ(format[0].width, 320u);
    EXPECT_EQ(format[0].height, 240u);
    EXPECT_EQ(format[0].pixelformat, static_cast<uint32_t>(V4L2_PIX_FMT_NV12));

    Frame frame = create();
    ASSERT_TRUE(frame);
    const Block block = blocks_of(frame.get())[0];
    const PlaneBytes plane{block.addr, block.size};
    EXPECT_TRUE(shows_test_picture({V4L2_PIX_FMT_NV12, 320, 240}, {&plane, 1}, dequeued().back().sequence));
    frame.reset();
    EXPECT_EQ(instance().stop(), 0);
}

/* ---- capability checks and the input ---- */

struct RefusedNode {
    const char* name;
    std::function<void(v4l2sim::Device&)> prepare;
    uint32_t io;
    std::string message;
    std::vector<std::string> requests;   /* all that reached the node */
};
void PrintTo(const RefusedNode& c, std::ostream* out) { *out << c.name; }


class NegotiateRefusalTest : public NegotiateTest, public ::testing::WithParamInterface<RefusedNode> {};

TEST_P(NegotiateRefusalTest, EndsTheStartWithItsMessage)
{
    const RefusedNode& node = GetParam();
    node.prepare(camera());
    configure(V4L2_PIX_FMT_NV12, node.io);
    EXPECT_EQ(instance().start(), -1);
    EXPECT_EQ(traced("v5x6vcapsrc_init_device", node.message), 1u) << trace_text();
    EXPECT_EQ(traced("kro_v5x6vcapsrc_start", "init_device failed (0x" + instance_address() + ")\n"), 1u);
    EXPECT_EQ(traced_containing("v5x6vcapsrc_init_device", "buffer setup failed."), 0u);
    EXPECT_EQ(requests(), node.requests);
    EXPECT_EQ(camera().log("open").size(), 1u) << "a negotiation failure ends the start";
    expect_released("after the refusal");
}

void capabilities(v4l2sim::Device& device, uint32_t caps)
{
    v4l2sim::Config config = fast_camera();
    config.capabilities = caps;
    device.set_config(config);
}

const std::string kNode = "/dev/video0";

INSTANTIATE_TEST_SUITE_P(
    Checks, NegotiateRefusalTest,
    ::testing::Values(
        RefusedNode{"QuerycapFails", [](v4l2sim::Device& d) { d.fail(VIDIOC_QUERYCAP, EIO); }, V5X6_IO_MMAP,
                    "QUERYCAP failed '" + kNode + "': 5, " + strerror(EIO) + "\n", {"VIDIOC_QUERYCAP"}},
        RefusedNode{"NoCaptureCapability",
                    [](v4l2sim::Device& d) { capabilities(d, V4L2_CAP_STREAMING | V4L2_CAP_READWRITE); },
                    V5X6_IO_MMAP, kNode + " is not video capture device\n", {"VIDIOC_QUERYCAP"}},
        // The capture test comes before the I/O test.
        RefusedNode{"NoCaptureCapabilityAndBadIo",
                    [](v4l2sim::Device& d) { capabilities(d, V4L2_CAP_STREAMING | V4L2_CAP_READWRITE); }, 3,
                    kNode + " is not video capture device\n", {"VIDIOC_QUERYCAP"}},
        RefusedNode{"ReadWithoutReadwrite",
                    [](v4l2sim::Device& d) { capabilities(d, V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING); },
                    V5X6_IO_READ, kNode + " does not support read i/o\n", {"VIDIOC_QUERYCAP"}},
        RefusedNode{"UnknownIo", [](v4l2sim::Device&) {}, 3, kNode + " does not support io(3)\n",
                    {"VIDIOC_QUERYCAP"}},
        RefusedNode{"StreamingWithoutStreaming",
                    [](v4l2sim::Device& d) { capabilities(d, V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_READWRITE); },
                    V5X6_IO_USERPTR, kNode + " does not support streaming i/o\n", {"VIDIOC_QUERYCAP"}},
        RefusedNode{"InputRefused", [](v4l2sim::Device& d) { d.fail(VIDIOC_S_INPUT, EINVAL); }, V5X6_IO_MMAP,
                    kNode + " VIDIOC_S_INPUT error.\n", {"VIDIOC_QUERYCAP", "VIDIOC_S_INPUT"}},
        // The input is selected once: an interrupted S_INPUT is not asked again.
        RefusedNode{"InputInterrupted", [](v4l2sim::Device& d) { d.interrupt(VIDIOC_S_INPUT, 1); }, V5X6_IO_MMAP,
                    kNode + " VIDIOC_S_INPUT error.\n", {"VIDIOC_QUERYCAP", "VIDIOC_S_INPUT"}}),
    [](const ::testing::TestParamInfo<RefusedNode>& info) { return std::string(info.param.name); });

/* The plane count the driver reports is taken over, unless it would not fit
 * the plane arrays. */
TEST_F(NegotiateTest, PlaneCountAboveTheV4l2LimitIsRefused)
{
    camera().report_planes(VIDEO_MAX_PLANES + 1);
    configure(V4L2_PIX_FMT_NV12, V5X6_IO_MMAP, {{"mplane", 2u}});
    EXPECT_EQ(instance().start(), -1);
    EXPECT_EQ(traced("v5x6vcapsrc_init_device", "/dev/video0 reports 9 planes, more than 8\n"), 1u) << trace_text();
    EXPECT_TRUE(camera().log("VIDIOC_REQBUFS").empty());
    expect_released("after the refusal");
}

TEST_F(NegotiateTest, PlaneCountIsTheDriversAfterwards)
{
    struct Case {
        uint32_t pixelformat, mplane, after;
    };
    // A single-planar reply leaves the plane-count byte 0.
    for (const Case& c : {Case{V4L2_PIX_FMT_NV12, 1, 0}, Case{V4L2_PIX_FMT_NV12, 2, 2},
                          Case{V4L2_PIX_FMT_YUV420, 3, 3}, Case{V4L2_PIX_FMT_SBGGR12, 1, 1}}) {
        SCOPED_TRACE(::testing::Message() << "mplane " << c.mplane);
        configure(c.pixelformat, V5X6_IO_MMAP, {{"mplane", c.mplane}});
        ASSERT_EQ(instance().start(), 0) << trace_text();
        EXPECT_EQ(src()->mplane, c.after);
        EXPECT_EQ(instance().stop(), 0);
        EXPECT_EQ(src()->mplane, c.after) << "stop keeps the driver's count";
    }
}

/* ---- crop ---- */

TEST_F(NegotiateTest, NodeWithoutCropGetsNoCropRequest)
{
    v4l2sim::Config config = fast_camera();
    config.crop = false;
    camera().set_config(config);
    configure(V4L2_PIX_FMT_NV12, V5X6_IO_MMAP);
    ASSERT_EQ(instance().start(), 0);
    EXPECT_EQ(camera().log("VIDIOC_CROPCAP").size(), 1u);
    EXPECT_TRUE(camera().log("VIDIOC_S_CROP").empty());
    EXPECT_TRUE(traces().records().empty()) << trace_text();
    EXPECT_EQ(instance().stop(), 0);
}

TEST_F(NegotiateTest, RejectedCropIsTracedAndTheNegotiationGoesOn)
{
    camera().fail(VIDIOC_S_CROP, EINVAL);
    configure(V4L2_PIX_FMT_NV12, V5X6_IO_MMAP);
    ASSERT_EQ(instance().start(), 0);
    EXPECT_EQ(traced("v5x6vcapsrc_init_device", "/dev/video0 S_CROP error\n"), 1u);
    EXPECT_EQ(instance().stop(), 0);
}

/* ---- bitrate of compressed formats ---- */

class BitrateTest : public NegotiateTest, public ::testing::WithParamInterface<uint32_t> {
protected:
    void with_bitrate(v4l2sim::ControlState state)
    {
        v4l2sim::Config config = fast_camera();
        config.bitrate = state;
        camera().set_config(config);
    }
    std::vector<v4l2sim::LogEntry> bitrate_sets() const
    {
        std::vector<v4l2sim::LogEntry> sets;
        for (const v4l2sim::LogEntry& entry : camera().log("VIDIOC_S_CTRL"))
            if (entry.id == V4L2_CID_MPEG_VIDEO_BITRATE)
                sets.push_back(entry);
        return sets;
    }
};

TEST_P(BitrateTest, PresentControlIsSetTo5000000)
{
    configure(GetParam(), V5X6_IO_MMAP);
    ASSERT_EQ(instance().start(), 0) << trace_text();
    const auto queries = camera().log("VIDIOC_QUERYCTRL");
    ASSERT_EQ(queries.size(), 1u);
    EXPECT_EQ(queries[0].id, static_cast<uint32_t>(V4L2_CID_MPEG_VIDEO_BITRATE));
    const auto sets = bitrate_sets();
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0].value, 5000000);
    EXPECT_EQ(camera().control(V4L2_CID_MPEG_VIDEO_BITRATE), 5000000);
    EXPECT_EQ(instance().stop(), 0);
}

TEST_P(BitrateTest, AbsentControlIsTracedAndNotSet)
{
    with_bitrate(v4l2sim::ControlState::absent);
    configure(GetParam(), V5X6_IO_MMAP);
    ASSERT_EQ(instance().start(), 0) << trace_text();
    EXPECT_EQ(traced("v5x6vcapsrc_init_device", "V4L2_CID_MPEG_VIDEO_BITRATE not support\n"), 1u);
    EXPECT_TRUE(bitrate_sets().empty());
    EXPECT_EQ(instance().stop(), 0);
}

TEST_P(BitrateTest, DisabledControlIsLeftAloneSilently)
{
    with_bitrate(v4l2sim::ControlState::disabled);
    configure(GetParam(), V5X6_IO_MMAP);
    ASSERT_EQ(instance().start(), 0) << trace_text();
    EXPECT_EQ(camera().log("VIDIOC_QUERYCTRL").size(), 1u);
    EXPECT_TRUE(bitrate_sets().empty());
    EXPECT_TRUE(traces().records().empty()) << trace_text();
    EXPECT_EQ(instance().stop(), 0);
}

TEST_P(BitrateTest, FailedQueryOtherThanEinvalEndsTheNegotiation)
{
    camera().fail(VIDIOC_QUERYCTRL, EIO);
    configure(GetParam(), V5X6_IO_MMAP);
    EXPECT_EQ(instance().start(), -1);
    EXPECT_EQ(traced("v5x6vcapsrc_init_device", "VIDIOC_QUERYCTRL failed\n"), 1u);
    EXPECT_EQ(traced_containing("v5x6vcapsrc_init_device", "buffer setup failed."), 0u);
    EXPECT_EQ(traced("kro_v5x6vcapsrc_start", "init_device failed (0x" + instance_address() + ")\n"), 1u);
    EXPECT_TRUE(camera().log("VIDIOC_REQBUFS").empty());
    expect_released("after the failed query");
}

TEST_P(BitrateTest, RejectedBitrateIsTracedAndTheNegotiationGoesOn)
{
    camera().fail(VIDIOC_S_CTRL, EINVAL);
    configure(GetParam(), V5X6_IO_MMAP);
    ASSERT_EQ(instance().start(), 0) << trace_text();
    EXPECT_EQ(traced("v5x6vcapsrc_init_device", "VIDIOC_S_CTRL failed\n"), 1u);
    EXPECT_EQ(instance().stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(Compressed, BitrateTest, ::testing::Values(V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_PJPG),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                             return info.param == V4L2_PIX_FMT_MJPEG ? "MJPG" : "PJPG";
                         });

TEST_F(NegotiateTest, UncompressedFormatHasNoBitrate)
{
    configure(V4L2_PIX_FMT_YUYV, V5X6_IO_MMAP);
    ASSERT_EQ(instance().start(), 0);
    EXPECT_TRUE(camera().log("VIDIOC_QUERYCTRL").empty());
    EXPECT_EQ(instance().stop(), 0);
}

/* ---- flips ---- */

struct FlipCase {
    uint32_t rotate;
    std::vector<uint32_t> controls;   /* S_CTRL ids, in order */
    bool hflip, vflip;
};
void PrintTo(const FlipCase& c, std::ostream* out) { *out << "rotate " << c.rotate; }


class FlipTest : public NegotiateTest, public ::testing::WithParamInterface<FlipCase> {};

TEST_P(FlipTest, RotateSwitchesFlipsOnInOrderAndTheFramesShowThem)
{
    const FlipCase& c = GetParam();
    configure(V4L2_PIX_FMT_YUYV, V5X6_IO_MMAP, {{"rotate", c.rotate}});
    ASSERT_EQ(instance().start(), 0) << trace_text();
    std::vector<uint32_t> ids;
    for (const v4l2sim::LogEntry& entry : between_format_reads()) {
        EXPECT_EQ(entry.request, "VIDIOC_S_CTRL");
        EXPECT_EQ(entry.value, 1) << "a flip is only ever switched on";
        ids.push_back(entry.id);
    }
    EXPECT_EQ(ids, c.controls);
    EXPECT_EQ(camera().control(V4L2_CID_HFLIP), c.hflip ? 1 : 0);
    EXPECT_EQ(camera().control(V4L2_CID_VFLIP), c.vflip ? 1 : 0);

    Frame frame = create();
    ASSERT_TRUE(frame);
    const Block block = blocks_of(frame.get())[0];
    const PlaneBytes plane{block.addr, block.size};
    EXPECT_TRUE(shows_test_picture({V4L2_PIX_FMT_YUYV, 640, 480, c.hflip, c.vflip}, {&plane, 1},
                                   dequeued().back().sequence));
    frame.reset();
    EXPECT_EQ(instance().stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Rotations, FlipTest,
    ::testing::Values(FlipCase{0, {}, false, false},
                      FlipCase{1, {V4L2_CID_VFLIP, V4L2_CID_HFLIP}, true, true},
                      FlipCase{2, {V4L2_CID_HFLIP}, true, false}, FlipCase{3, {V4L2_CID_VFLIP}, false, true},
                      FlipCase{4, {}, false, false}),
    [](const ::testing::TestParamInfo<FlipCase>& info) { return "rotate" + std::to_string(info.param.rotate); });

TEST_F(NegotiateTest, FailedVerticalFlipStillAsksForTheHorizontalOne)
{
    camera().fail(VIDIOC_S_CTRL, EINVAL);
    configure(V4L2_PIX_FMT_NV12, V5X6_IO_MMAP, {{"rotate", 1u}});
    ASSERT_EQ(instance().start(), 0);
    const auto controls = between_format_reads();
    ASSERT_EQ(controls.size(), 2u);
    EXPECT_EQ(controls[0].id, static_cast<uint32_t>(V4L2_CID_VFLIP));
    EXPECT_EQ(controls[0].result, -1);
    EXPECT_EQ(controls[1].id, static_cast<uint32_t>(V4L2_CID_HFLIP));
    EXPECT_EQ(controls[1].result, 0);
    EXPECT_EQ(traced("v5x6vcapsrc_init_device", "VIDIOC_S_CTRL failed\n"), 1u);
    EXPECT_EQ(camera().control(V4L2_CID_HFLIP), 1);
    EXPECT_EQ(instance().stop(), 0);
}

TEST_F(NegotiateTest, FailedSecondFormatReadIsTracedAndTheNegotiationGoesOn)
{
    camera().fail(VIDIOC_G_FMT, EIO, 1, 1);
    configure(V4L2_PIX_FMT_NV12, V5X6_IO_MMAP);
    ASSERT_EQ(instance().start(), 0);
    EXPECT_EQ(traced("v5x6vcapsrc_init_device",
                     std::string("VIDIOC_G_FMT failed. (errno: 5 (") + strerror(EIO) + ")\n"),
              1u);
    EXPECT_EQ(instance().stop(), 0);
}

/* ---- the pixel-format mapping of start ---- */

struct Mapping {
    const char* name;
    uint32_t requested;
    uint32_t mplane;
    uint32_t asked;            /* S_FMT's pixelformat */
    v4l2_buf_type type;        /* S_FMT's buffer type */
    bool raw_bayer;
};
void PrintTo(const Mapping& c, std::ostream* out) { *out << c.name; }


class FormatMappingTest : public NegotiateTest, public ::testing::WithParamInterface<Mapping> {};

TEST_P(FormatMappingTest, AsksTheDriverForTheMappedFormat)
{
    const Mapping& m = GetParam();
    configure(m.requested, V5X6_IO_MMAP, {{"mplane", m.mplane}});
    ASSERT_EQ(instance().start(), 0) << trace_text();
    EXPECT_EQ(src()->device_format, m.asked);
    EXPECT_EQ(src()->raw_bayer, m.raw_bayer ? 1 : 0);
    const auto format = camera().log("VIDIOC_S_FMT");
    ASSERT_EQ(format.size(), 1u);
    EXPECT_EQ(format[0].pixelformat, m.asked);
    EXPECT_EQ(format[0].type, static_cast<uint32_t>(m.type));
    Frame frame = create();
    EXPECT_TRUE(frame);
    frame.reset();
    EXPECT_EQ(instance().stop(), 0);
}

constexpr uint32_t kI420 = fourcc("I420");

INSTANTIATE_TEST_SUITE_P(
    Formats, FormatMappingTest,
    ::testing::Values(
        Mapping{"YU12_mplane0", V4L2_PIX_FMT_YUV420, 0, V4L2_PIX_FMT_YUV420, V4L2_BUF_TYPE_VIDEO_CAPTURE, false},
        Mapping{"YU12_mplane3", V4L2_PIX_FMT_YUV420, 3, V4L2_PIX_FMT_YUV420M, V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE,
                false},
        Mapping{"I420_mplane1", kI420, 1, V4L2_PIX_FMT_YUV420, V4L2_BUF_TYPE_VIDEO_CAPTURE, false},
        Mapping{"I420_mplane3", kI420, 3, V4L2_PIX_FMT_YUV420M, V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE, false},
        Mapping{"NV12_mplane1", V4L2_PIX_FMT_NV12, 1, V4L2_PIX_FMT_NV12, V4L2_BUF_TYPE_VIDEO_CAPTURE, false},
        Mapping{"NV12_mplane2", V4L2_PIX_FMT_NV12, 2, V4L2_PIX_FMT_NV12M, V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE,
                false},
        Mapping{"NV21_mplane1", V4L2_PIX_FMT_NV21, 1, V4L2_PIX_FMT_NV21, V4L2_BUF_TYPE_VIDEO_CAPTURE, false},
        Mapping{"NV21_mplane2", V4L2_PIX_FMT_NV21, 2, V4L2_PIX_FMT_NV21M, V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE,
                false},
        Mapping{"YUYV_mplane2", V4L2_PIX_FMT_YUYV, 2, V4L2_PIX_FMT_YUYV, V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE,
                false},
        Mapping{"MJPG", V4L2_PIX_FMT_MJPEG, 1, V4L2_PIX_FMT_MJPEG, V4L2_BUF_TYPE_VIDEO_CAPTURE, false},
        Mapping{"PJPG", V4L2_PIX_FMT_PJPG, 1, V4L2_PIX_FMT_PJPG, V4L2_BUF_TYPE_VIDEO_CAPTURE, false},
        Mapping{"BG12", V4L2_PIX_FMT_SBGGR12, 1, V4L2_PIX_FMT_SBGGR12, V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE, true},
        Mapping{"RG12", V4L2_PIX_FMT_SRGGB12, 0, V4L2_PIX_FMT_SRGGB12, V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE, true}),
    [](const ::testing::TestParamInfo<Mapping>& info) { return std::string(info.param.name); });

TEST_F(NegotiateTest, FormatOutsideTheMapIsRefusedBeforeTheNodeIsTouched)
{
    for (const uint32_t format : {V4L2_PIX_FMT_H264, fourcc("ABCD")}) {
        traces_->clear();
        configure(format, V5X6_IO_MMAP);
        EXPECT_EQ(instance().start(), -1);
        char expected[64];
        snprintf(expected, sizeof expected, "Unknown pixel format(%x : %.4s)\n", format,
                 reinterpret_cast<const char*>(&format));
        EXPECT_EQ(traced("kro_v5x6vcapsrc_start", expected), 1u) << trace_text();
        EXPECT_TRUE(camera().log().empty()) << "the node was touched";
        EXPECT_EQ(src()->raw_bayer, 0);
    }
}

/* ---- EINTR ---- */

struct Interrupted {
    const char* name;
    unsigned long request;
    uint32_t io;
};
void PrintTo(const Interrupted& c, std::ostream* out) { *out << c.name; }


class InterruptTest : public NegotiateTest, public ::testing::WithParamInterface<Interrupted> {};

/* A request interrupted by a signal is issued again, with the same
 * arguments, until it gives another result; the capture goes on. */
TEST_P(InterruptTest, InterruptedRequestIsRepeated)
{
    const Interrupted& c = GetParam();
    constexpr int kInterruptions = 3;
    camera().interrupt(c.request, kInterruptions);
    configure(V4L2_PIX_FMT_NV12, c.io, {{"mplane", 2u}});
    ASSERT_EQ(instance().start(), 0) << trace_text();
    Frame frame = create();
    ASSERT_TRUE(frame);
    frame.reset();
    EXPECT_EQ(instance().stop(), 0);

    std::vector<v4l2sim::LogEntry> issued;
    for (const v4l2sim::LogEntry& entry : camera().log())
        if (entry.result == -1 && entry.error == EINTR)
            issued.push_back(entry);
    ASSERT_EQ(issued.size(), static_cast<size_t>(kInterruptions)) << "the faults did not all fire";
    const std::string request = issued[0].request;
    const auto all = camera().log(request);
    ASSERT_GT(all.size(), static_cast<size_t>(kInterruptions));
    for (int i = 0; i < kInterruptions; ++i) {
        EXPECT_EQ(all[i].error, EINTR);
        // The same arguments every time.
        EXPECT_EQ(all[i].type, all[kInterruptions].type);
        EXPECT_EQ(all[i].index, all[kInterruptions].index);
        EXPECT_EQ(all[i].id, all[kInterruptions].id);
        EXPECT_EQ(all[i].pixelformat, all[kInterruptions].pixelformat) << all[i].text();
    }
    EXPECT_EQ(all[kInterruptions].result, 0) << all[kInterruptions].text();
    EXPECT_TRUE(traces().records().empty()) << trace_text();
}

INSTANTIATE_TEST_SUITE_P(
    Requests, InterruptTest,
    ::testing::Values(Interrupted{"QUERYCAP", VIDIOC_QUERYCAP, V5X6_IO_MMAP},
                      Interrupted{"CROPCAP", VIDIOC_CROPCAP, V5X6_IO_MMAP},
                      Interrupted{"S_CROP", VIDIOC_S_CROP, V5X6_IO_MMAP},
                      Interrupted{"S_PARM", VIDIOC_S_PARM, V5X6_IO_MMAP},
                      Interrupted{"S_FMT", VIDIOC_S_FMT, V5X6_IO_MMAP},
                      Interrupted{"G_FMT", VIDIOC_G_FMT, V5X6_IO_MMAP},
                      Interrupted{"REQBUFS", VIDIOC_REQBUFS, V5X6_IO_USERPTR},
                      Interrupted{"QUERYBUF", VIDIOC_QUERYBUF, V5X6_IO_MMAP},
                      Interrupted{"QBUF", VIDIOC_QBUF, V5X6_IO_USERPTR},
                      Interrupted{"S_CTRL", VIDIOC_S_CTRL, V5X6_IO_MMAP},
                      Interrupted{"STREAMON", VIDIOC_STREAMON, V5X6_IO_MMAP},
                      Interrupted{"DQBUF", VIDIOC_DQBUF, V5X6_IO_MMAP},
                      Interrupted{"STREAMOFF", VIDIOC_STREAMOFF, V5X6_IO_USERPTR}),
    [](const ::testing::TestParamInfo<Interrupted>& info) { return std::string(info.param.name); });

} // namespace
} // namespace capture
