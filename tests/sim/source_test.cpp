/*
 * What an input sends, through plain V4L2 calls: HDMI inputs with DV
 * timings (the requests, the CEA-861 table, the picture at the timings'
 * size in a larger buffer), a camera source smaller than the buffer, and
 * the selection rectangles that say where the picture lies.
 */
#include "frame_check.h"
#include "sim_test.h"

#include <pixfmt/pixfmt.h>

#include <cmath>
#include <string>
#include <vector>

namespace simtest {
namespace {

/*
 * The top-left pw x ph picture of a bw x bh frame of fourcc, as a contiguous frame of that size (planes one
 * after the other), read from the frame's buffer planes (with swap_uv, colour plane 1 from where 2 is and
 * 2 from where 1 is).
 */
std::vector<uint8_t> picture(uint32_t fourcc, uint32_t bw, uint32_t bh, uint32_t pw, uint32_t ph,
                             const std::vector<std::span<const uint8_t>>& planes, bool swap_uv = false)
{
    const auto buf = pixfmt::frame_layout(fourcc, bw, bh);
    const auto pic = pixfmt::frame_layout(fourcc, pw, ph);
    std::vector<uint8_t> out(pic->total());
    for (uint8_t c = 0; c < pic->colour_planes; ++c) {
        const uint8_t from = swap_uv && c > 0 ? static_cast<uint8_t>(3 - c) : c;
        const pixfmt::ColourPlane& src = buf->colour[from];
        const pixfmt::ColourPlane& dst = pic->colour[c];
        size_t dst_base = dst.offset;
        for (uint8_t m = 0; m < dst.memory_plane; ++m) dst_base += pic->sizeimage[m];
        for (uint32_t row = 0; row < dst.lines; ++row) {
            const size_t at = src.offset + row * size_t{src.bytesperline};
            const auto& plane = planes.at(src.memory_plane);
            if (at + dst.bytesperline > plane.size()) return {};
            std::memcpy(&out[dst_base + row * size_t{dst.bytesperline}], plane.data() + at, dst.bytesperline);
        }
    }
    return out;
}

/* Where a byte outside the picture does not hold black (Y 16, U/V 128), or empty. */
std::string black_outside(uint32_t fourcc, uint32_t bw, uint32_t bh, uint32_t pw, uint32_t ph,
                          const std::vector<std::span<const uint8_t>>& planes)
{
    const auto buf = pixfmt::frame_layout(fourcc, bw, bh);
    const auto pic = pixfmt::frame_layout(fourcc, pw, ph);
    const bool packed = buf->format->family == pixfmt::Family::packed_yuv;
    for (uint8_t c = 0; c < buf->colour_planes; ++c) {
        const pixfmt::ColourPlane& cp = buf->colour[c];
        for (uint32_t row = 0; row < cp.lines; ++row) {
            const uint32_t first = row < pic->colour[c].lines ? pic->colour[c].bytesperline : 0;
            for (uint32_t x = first; x < cp.bytesperline; ++x) {
                const uint8_t want = packed ? (x % 2 ? 128 : 16) : (c == 0 ? 16 : 128);
                const uint8_t got = planes[cp.memory_plane][cp.offset + size_t{row} * cp.bytesperline + x];
                if (got != want)
                    return "colour plane " + std::to_string(c) + " row " + std::to_string(row) + " byte " +
                           std::to_string(x) + ": " + std::to_string(got) + ", not " + std::to_string(want);
            }
        }
    }
    return {};
}

v4l2_rect selection(int fd, uint32_t type, uint32_t target)
{
    v4l2_selection s{};
    s.type = type;
    s.target = target;
    EXPECT_EQ(request(fd, VIDIOC_G_SELECTION, &s), 0) << "target " << target;
    return s.r;
}

class SourceTest : public SimTest {
protected:
    /* The planes (copied) of `frames` frames after S_FMT to fourcc bw x bh on the multi-planar queue. */
    std::vector<std::vector<std::vector<uint8_t>>> capture_frames(int fd, uint32_t fourcc, uint32_t bw, uint32_t bh,
                                                                  int frames)
    {
        const uint32_t type = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
        const v4l2_format f = set_format(fd, type, fourcc, bw, bh);
        EXPECT_EQ(f.fmt.pix_mp.width, bw);
        EXPECT_EQ(f.fmt.pix_mp.height, bh);
        MmapStream s(fd, type, 2);
        s.queue_all();
        EXPECT_EQ(s.stream_on(), 0);
        std::vector<std::vector<std::vector<uint8_t>>> out;
        for (int i = 0; i < frames; ++i) {
            Frame fr = s.next();
            auto& planes = out.emplace_back();
            for (auto bytes : s.bytes(fr)) planes.emplace_back(bytes.begin(), bytes.end());
            EXPECT_EQ(s.queue(fr.index()), 0);
        }
        EXPECT_EQ(s.stream_off(), 0);
        return out;
    }
    /* The last of `frames` frames. */
    std::vector<std::vector<uint8_t>> capture(int fd, uint32_t fourcc, uint32_t bw, uint32_t bh, int frames = 1)
    {
        return capture_frames(fd, fourcc, bw, bh, frames).back();
    }
    static std::vector<std::span<const uint8_t>> spans(const std::vector<std::vector<uint8_t>>& planes)
    {
        return {planes.begin(), planes.end()};
    }
};

/* ---- the DV timings requests ---- */

struct DvCase {
    const char* name;
    const char* settings;
    int error;   /* of every DV timings request */
};
void PrintTo(const DvCase& c, std::ostream* os) { *os << c.name; }

class DvRequests : public SourceTest, public ::testing::WithParamInterface<DvCase> {};

TEST_P(DvRequests, AnswerOnlyOnAnHdmiInput)
{
    ASSERT_TRUE(v4l2sim::configure(GetParam().settings));
    Fd fd = open_node();
    v4l2_dv_timings t{};
    v4l2_enum_dv_timings e{};
    v4l2_dv_timings_cap cap{};
    EXPECT_EQ(request(fd.get(), VIDIOC_QUERY_DV_TIMINGS, &t), GetParam().error);
    EXPECT_EQ(request(fd.get(), VIDIOC_G_DV_TIMINGS, &t), GetParam().error);
    EXPECT_EQ(request(fd.get(), VIDIOC_ENUM_DV_TIMINGS, &e), GetParam().error);
    EXPECT_EQ(request(fd.get(), VIDIOC_DV_TIMINGS_CAP, &cap), GetParam().error);
    if (GetParam().error) return;
    EXPECT_EQ(t.bt.width, 1280u);
    EXPECT_EQ(cap.type, uint32_t{V4L2_DV_BT_656_1120});
    EXPECT_EQ(cap.bt.min_width, 640u);
    EXPECT_EQ(cap.bt.max_height, 2160u);
    EXPECT_TRUE(cap.bt.capabilities & V4L2_DV_BT_CAP_PROGRESSIVE);
}

INSTANTIATE_TEST_SUITE_P(Inputs, DvRequests,
                         ::testing::Values(DvCase{"NoHdmiInput", "inputs=2", ENOTTY},
                                           DvCase{"OnTheCameraInput", "input_types=camera,hdmi", ENODATA},
                                           DvCase{"OnTheHdmiInput", "input_types=camera,hdmi;input=1", 0},
                                           DvCase{"HdmiFirst", "input_types=hdmi", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SourceTest, AnHdmiInputIsNamedAndFlaggedAsVividDoesIt)
{
    ASSERT_TRUE(v4l2sim::configure("input_types=camera,hdmi,camera"));
    Fd fd = open_node();
    const char* const names[] = {"Camera 0", "HDMI 1", "Camera 2"};
    for (uint32_t i = 0; i < 3; ++i) {
        v4l2_input in{};
        in.index = i;
        ASSERT_EQ(request(fd.get(), VIDIOC_ENUMINPUT, &in), 0);
        EXPECT_STREQ(reinterpret_cast<const char*>(in.name), names[i]);
        EXPECT_EQ(in.type, uint32_t{V4L2_INPUT_TYPE_CAMERA});
        EXPECT_EQ(in.capabilities, i == 1 ? uint32_t{V4L2_IN_CAP_DV_TIMINGS} : 0u);
        EXPECT_EQ(in.status, 0u);
    }
    v4l2_input in{};
    in.index = 3;
    EXPECT_EQ(request(fd.get(), VIDIOC_ENUMINPUT, &in), EINVAL);
}

/* The table's bt fields against the CEA-861 timings (porches and sync of each standard row). */
TEST_F(SourceTest, TheTimingsAreTheCea861Ones)
{
    struct Row {
        uint32_t w, h;
        uint64_t clock;
        uint32_t hfp, hs, hbp, vfp, vs, vbp;
        double fps;
    };
    const Row rows[] = {
        {640, 480, 25175000, 16, 96, 48, 10, 2, 33, 59.94},     {720, 480, 27000000, 16, 62, 60, 9, 6, 30, 59.94},
        {1280, 720, 74250000, 440, 40, 220, 5, 5, 20, 50},       {1280, 720, 74250000, 110, 40, 220, 5, 5, 20, 60},
        {1920, 1080, 74250000, 88, 44, 148, 4, 5, 36, 30},       {1920, 1080, 148500000, 528, 44, 148, 4, 5, 36, 50},
        {1920, 1080, 148500000, 88, 44, 148, 4, 5, 36, 60},      {3840, 2160, 297000000, 176, 88, 296, 8, 10, 72, 30},
    };
    ASSERT_TRUE(v4l2sim::configure("input_types=hdmi"));
    ASSERT_EQ(v4l2sim::dv_timings_names().size(), std::size(rows));
    Fd fd = open_node();
    for (uint32_t i = 0; i <= std::size(rows); ++i) {
        v4l2_enum_dv_timings e{};
        e.index = i;
        if (i == std::size(rows)) {
            EXPECT_EQ(request(fd.get(), VIDIOC_ENUM_DV_TIMINGS, &e), EINVAL);
            break;
        }
        ASSERT_EQ(request(fd.get(), VIDIOC_ENUM_DV_TIMINGS, &e), 0);
        const v4l2_bt_timings& bt = e.timings.bt;
        const Row& r = rows[i];
        SCOPED_TRACE(std::string(v4l2sim::dv_timings_names()[i]));
        EXPECT_EQ(e.timings.type, uint32_t{V4L2_DV_BT_656_1120});
        EXPECT_EQ(bt.width, r.w);
        EXPECT_EQ(bt.height, r.h);
        EXPECT_EQ(bt.interlaced, 0u);
        EXPECT_EQ(bt.pixelclock, r.clock);
        EXPECT_EQ(bt.hfrontporch, r.hfp);
        EXPECT_EQ(bt.hsync, r.hs);
        EXPECT_EQ(bt.hbackporch, r.hbp);
        EXPECT_EQ(bt.vfrontporch, r.vfp);
        EXPECT_EQ(bt.vsync, r.vs);
        EXPECT_EQ(bt.vbackporch, r.vbp);
        const double total = double(r.w + r.hfp + r.hs + r.hbp) * (r.h + r.vfp + r.vs + r.vbp);
        EXPECT_NEAR(double(bt.pixelclock) / total, r.fps, 0.01);
        const std::string name = std::to_string(r.w) + "x" + std::to_string(r.h) + "p" +
                                 std::to_string(static_cast<int>(std::lround(r.fps)));
        EXPECT_EQ(v4l2sim::dv_timings_names()[i], name);
    }
}

TEST_F(SourceTest, SetTimingsChangeTheFormatAndAreRefusedWhenUnknownOrBusy)
{
    ASSERT_TRUE(v4l2sim::configure("input_types=hdmi;dv_timings=640x480p60"));
    Fd fd = open_node();
    v4l2_format f{};
    f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    ASSERT_EQ(request(fd.get(), VIDIOC_G_FMT, &f), 0);
    EXPECT_EQ(f.fmt.pix.width, 640u) << "the format starts at the timings' size";
    EXPECT_EQ(f.fmt.pix.height, 480u);

    v4l2_enum_dv_timings e{};
    e.index = 6;   /* 1920x1080p60 */
    ASSERT_EQ(request(fd.get(), VIDIOC_ENUM_DV_TIMINGS, &e), 0);
    v4l2_dv_timings t = e.timings;
    ASSERT_EQ(request(fd.get(), VIDIOC_S_DV_TIMINGS, &t), 0);
    v4l2_dv_timings now{};
    ASSERT_EQ(request(fd.get(), VIDIOC_G_DV_TIMINGS, &now), 0);
    EXPECT_EQ(now.bt.width, 1920u);
    EXPECT_EQ(now.bt.pixelclock, 148500000u);
    ASSERT_EQ(request(fd.get(), VIDIOC_QUERY_DV_TIMINGS, &now), 0);
    EXPECT_EQ(now.bt.height, 1080u);
    ASSERT_EQ(request(fd.get(), VIDIOC_G_FMT, &f), 0);
    EXPECT_EQ(f.fmt.pix.width, 1920u);
    EXPECT_EQ(f.fmt.pix.height, 1080u);

    v4l2_dv_timings odd = e.timings;
    odd.bt.width = 1000;
    EXPECT_EQ(request(fd.get(), VIDIOC_S_DV_TIMINGS, &odd), EINVAL);

    MmapStream s(fd.get(), V4L2_BUF_TYPE_VIDEO_CAPTURE, 2);
    e.index = 0;
    ASSERT_EQ(request(fd.get(), VIDIOC_ENUM_DV_TIMINGS, &e), 0);
    t = e.timings;
    EXPECT_EQ(request(fd.get(), VIDIOC_S_DV_TIMINGS, &t), EBUSY) << "other timings while buffers exist";
    t = now;
    EXPECT_EQ(request(fd.get(), VIDIOC_S_DV_TIMINGS, &t), 0) << "the same timings are no change";
}

/* ---- the active picture in a larger buffer ---- */

struct CornerCase {
    const char* name;
    const char* settings;
    uint32_t fourcc;
    uint32_t buffer_width, buffer_height;
    uint32_t picture_width, picture_height;
};
void PrintTo(const CornerCase& c, std::ostream* os) { *os << c.name; }

class PictureInTheCorner : public SourceTest, public ::testing::WithParamInterface<CornerCase> {};

TEST_P(PictureInTheCorner, TheBarsHaveTheSourceSizeAndTheRestIsBlack)
{
    const CornerCase& c = GetParam();
    ASSERT_TRUE(v4l2sim::configure(std::string("unpaced=1;") + c.settings));
    Fd fd = open_node();
    const auto planes = capture(fd.get(), c.fourcc, c.buffer_width, c.buffer_height, 2);
    const std::vector<uint8_t> pic =
        picture(c.fourcc, c.buffer_width, c.buffer_height, c.picture_width, c.picture_height, spans(planes));
    ASSERT_FALSE(pic.empty());
    const FrameSpec spec{c.fourcc, c.picture_width, c.picture_height};
    EXPECT_EQ(check_packed_frame(spec, pic, 1u), "");
    EXPECT_EQ(black_outside(c.fourcc, c.buffer_width, c.buffer_height, c.picture_width, c.picture_height,
                            spans(planes)),
              "");

    const v4l2_rect active{0, 0, c.picture_width, c.picture_height};
    for (uint32_t type : {V4L2_BUF_TYPE_VIDEO_CAPTURE, V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE}) {
        for (uint32_t target : {V4L2_SEL_TGT_COMPOSE, V4L2_SEL_TGT_COMPOSE_DEFAULT, V4L2_SEL_TGT_COMPOSE_BOUNDS,
                                V4L2_SEL_TGT_CROP, V4L2_SEL_TGT_CROP_DEFAULT}) {
            const v4l2_rect r = selection(fd.get(), type, target);
            EXPECT_EQ(std::tie(r.left, r.top, r.width, r.height),
                      std::tie(active.left, active.top, active.width, active.height))
                << "target " << target;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sources, PictureInTheCorner,
    ::testing::Values(
        CornerCase{"Hdmi480pIn720pYuyv", "input_types=hdmi;dv_timings=640x480p60", V4L2_PIX_FMT_YUYV, 1280, 720,
                   640, 480},
        CornerCase{"Hdmi480pIn720pNm12", "input_types=hdmi;dv_timings=640x480p60", V4L2_PIX_FMT_NV12M, 1280, 720,
                   640, 480},
        CornerCase{"Hdmi720pIn1080pYm12", "input_types=camera,hdmi;dv_timings=1280x720p60;input=1",
                   V4L2_PIX_FMT_YUV420M, 1920, 1080, 1280, 720},
        CornerCase{"CameraSourceYuyv", "source=320x240", V4L2_PIX_FMT_YUYV, 640, 480, 320, 240},
        CornerCase{"CameraSourceNv12", "source=160x96", V4L2_PIX_FMT_NV12, 640, 480, 160, 96},
        CornerCase{"CameraSourceYu12", "source=320x240", V4L2_PIX_FMT_YUV420, 640, 480, 320, 240},
        CornerCase{"ASourceAsLargeAsTheBufferFillsIt", "source=640x480", V4L2_PIX_FMT_NV12M, 640, 480, 640, 480},
        CornerCase{"NoSourceFillsTheBuffer", "size=320x240", V4L2_PIX_FMT_YUYV, 320, 240, 320, 240}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SourceTest, ASourceLargerThanTheBufferIsCutToIt)
{
    ASSERT_TRUE(v4l2sim::configure("unpaced=1;source=640x480"));
    Fd fd = open_node();
    const auto planes = capture(fd.get(), V4L2_PIX_FMT_YUYV, 320, 240);
    /* the source's left 320 columns: bars 0..3 of 8, each 80 wide */
    const std::vector<uint8_t>& p = planes[0];
    for (uint32_t bar = 0; bar < 4; ++bar) {
        const size_t at = size_t{240 - 1} * 640 + (bar * 80 + 40) * 2;   /* last row, mid-bar */
        EXPECT_EQ(p[at], v4l2sim::bar_yuv[bar].y) << "bar " << bar;
    }
    const v4l2_rect compose = selection(fd.get(), V4L2_BUF_TYPE_VIDEO_CAPTURE, V4L2_SEL_TGT_COMPOSE);
    EXPECT_EQ(compose.width, 320u);
    EXPECT_EQ(compose.height, 240u);
    const v4l2_rect bounds = selection(fd.get(), V4L2_BUF_TYPE_VIDEO_CAPTURE, V4L2_SEL_TGT_CROP_BOUNDS);
    EXPECT_EQ(bounds.width, 640u);
}

}  // namespace
}  // namespace simtest

namespace simtest {
namespace {

/* ---- what an input reports of its signal ---- */

struct StatusCase {
    const char* status;
    uint32_t bits;      /* ENUMINPUT status */
    int query_error;    /* QUERY_DV_TIMINGS */
    bool noise;         /* the frames carry no picture */
};
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.status; }

class InputStatus : public SourceTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(InputStatus, IsReportedAndDecidesWhatTheFramesCarry)
{
    const StatusCase& c = GetParam();
    /* input 0 keeps its signal: the status is the named input's alone */
    ASSERT_TRUE(v4l2sim::configure(std::string("unpaced=1;input_types=camera,hdmi;dv_timings=640x480p60;input_status=ok,") +
                                   c.status + ";input=1"));
    Fd fd = open_node();
    v4l2_input in{};
    in.index = 1;
    ASSERT_EQ(request(fd.get(), VIDIOC_ENUMINPUT, &in), 0);
    EXPECT_EQ(in.status, c.bits);
    in.index = 0;
    ASSERT_EQ(request(fd.get(), VIDIOC_ENUMINPUT, &in), 0);
    EXPECT_EQ(in.status, 0u);
    v4l2_dv_timings t{};
    EXPECT_EQ(request(fd.get(), VIDIOC_QUERY_DV_TIMINGS, &t), c.query_error);
    EXPECT_EQ(request(fd.get(), VIDIOC_G_DV_TIMINGS, &t), 0) << "the timings set stay readable";

    const auto frames = capture_frames(fd.get(), V4L2_PIX_FMT_YUYV, 640, 480, 2);
    const std::vector<uint8_t>& first = frames[0][0];
    const std::vector<uint8_t>& later = frames[1][0];
    const std::string check = check_packed_frame({V4L2_PIX_FMT_YUYV, 640, 480}, later);
    if (c.noise) {
        EXPECT_NE(check, "");
        EXPECT_NE(first, later) << "noise differs frame to frame";
    } else if (c.bits == V4L2_IN_ST_NO_COLOR) {
        /* the bars' luma, chroma neutral */
        for (uint32_t bar = 0; bar < 8; ++bar) {
            const size_t at = size_t{240} * 1280 + (bar * 80 + 40) * 2;
            EXPECT_EQ(later[at], v4l2sim::bar_yuv[bar].y);
            EXPECT_EQ(later[at + 1], 128);
            EXPECT_EQ(later[at + 3], 128);
        }
    } else {
        EXPECT_EQ(check, "");
    }
}

INSTANTIATE_TEST_SUITE_P(Signals, InputStatus,
                         ::testing::Values(StatusCase{"ok", 0, 0, false},
                                           StatusCase{"no_signal", V4L2_IN_ST_NO_SIGNAL, ENOLINK, true},
                                           StatusCase{"no_power", V4L2_IN_ST_NO_POWER, ENOLINK, true},
                                           StatusCase{"no_sync", V4L2_IN_ST_NO_SYNC | V4L2_IN_ST_NO_H_LOCK, ENOLCK, true},
                                           StatusCase{"no_color", V4L2_IN_ST_NO_COLOR, 0, false}),
                         [](const auto& info) { return std::string(info.param.status); });

TEST_F(SourceTest, ACameraInputWithoutSignalReportsItToo)
{
    ASSERT_TRUE(v4l2sim::configure("input_status=no_signal"));
    Fd fd = open_node();
    v4l2_input in{};
    ASSERT_EQ(request(fd.get(), VIDIOC_ENUMINPUT, &in), 0);
    EXPECT_EQ(in.status, uint32_t{V4L2_IN_ST_NO_SIGNAL});
    v4l2_dv_timings t{};
    EXPECT_EQ(request(fd.get(), VIDIOC_QUERY_DV_TIMINGS, &t), ENOTTY);
    EXPECT_FALSE(v4l2sim::configure("input_status=ok,dark")) << "an unknown status is refused";
}

}  // namespace
}  // namespace simtest

namespace simtest {
namespace {

/* ---- a wrong bytes-per-line, swapped chroma ---- */

constexpr uint32_t FW = 64, FH = 32;

class FrameFaults : public SourceTest {
protected:
    /* One frame of fourcc FW x FH with these settings, its planes copied; bytesperline, as G_FMT reports it. */
    std::vector<std::vector<uint8_t>> frame(const std::string& settings, uint32_t fourcc, uint32_t* bytesperline = nullptr)
    {
        v4l2sim::reset();
        EXPECT_TRUE(v4l2sim::configure("unpaced=1;" + settings));
        Fd fd = open_node();
        auto planes = capture(fd.get(), fourcc, FW, FH);
        v4l2_format f{};
        f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
        EXPECT_EQ(request(fd.get(), VIDIOC_G_FMT, &f), 0);
        if (bytesperline) *bytesperline = f.fmt.pix_mp.plane_fmt[0].bytesperline;
        return planes;
    }
    static std::vector<uint8_t> joined(const std::vector<std::vector<uint8_t>>& planes)
    {
        std::vector<uint8_t> all;
        for (const auto& p : planes) all.insert(all.end(), p.begin(), p.end());
        return all;
    }
};

struct ShearCase {
    const char* name;
    uint32_t fourcc;
    int32_t error;
};
void PrintTo(const ShearCase& c, std::ostream* os) { *os << c.name; }

class Shear : public FrameFaults, public ::testing::WithParamInterface<ShearCase> {};

TEST_P(Shear, RowsLieTheErrorApartWhileBytesPerLineStaysAsReported)
{
    const ShearCase& c = GetParam();
    uint32_t reported = 0, sheared_reported = 0;
    const auto straight = frame("", c.fourcc, &reported);
    const auto sheared = frame("stride_error=" + std::to_string(c.error), c.fourcc, &sheared_reported);
    EXPECT_EQ(sheared_reported, reported) << "G_FMT's bytesperline is the true one";
    const FrameSpec spec{c.fourcc, FW, FH};
    ASSERT_EQ(check_packed_frame(spec, joined(straight), 0u), "");
    EXPECT_NE(check_packed_frame(spec, joined(sheared), 0u), "") << "read at bytesperline, the picture shears";
    /* each row, where it fits, is the straight frame's row at the producer's stride (narrower: the next row
       overwrites its tail) */
    const auto layout = pixfmt::frame_layout(c.fourcc, FW, FH);
    for (uint8_t p = 0; p < layout->colour_planes; ++p) {
        const pixfmt::ColourPlane& cp = layout->colour[p];
        const int32_t error = cp.bytesperline < layout->colour[0].bytesperline ? c.error / 2 : c.error;
        const size_t stride = static_cast<size_t>(int64_t{cp.bytesperline} + error);
        const size_t row_bytes = std::min<size_t>(stride, cp.bytesperline);
        for (uint32_t row = 0; row < cp.lines && row * stride + row_bytes <= cp.bytes(); ++row) {
            const uint8_t* want = straight[cp.memory_plane].data() + cp.offset + size_t{row} * cp.bytesperline;
            const uint8_t* got = sheared[cp.memory_plane].data() + cp.offset + row * stride;
            ASSERT_EQ(std::memcmp(want, got, row_bytes), 0) << "colour plane " << int(p) << " row " << row;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, Shear,
                         ::testing::Values(ShearCase{"YuyvWider", V4L2_PIX_FMT_YUYV, 8},
                                           ShearCase{"YuyvNarrower", V4L2_PIX_FMT_YUYV, -4},
                                           ShearCase{"Nv12Wider", V4L2_PIX_FMT_NV12, 16},
                                           ShearCase{"Nm12Narrower", V4L2_PIX_FMT_NV12M, -8},
                                           ShearCase{"Yu12Wider", V4L2_PIX_FMT_YUV420, 4},
                                           ShearCase{"Ym12Narrower", V4L2_PIX_FMT_YUV420M, -8},
                                           ShearCase{"Bg12Narrower", V4L2_PIX_FMT_SBGGR12, -2}),
                         [](const auto& info) { return std::string(info.param.name); });

struct SwapCase {
    const char* name;
    uint32_t fourcc;
    uint32_t reads_as;   /* the format whose chroma order the swapped frame has; 0: the same, planes swapped */
};
void PrintTo(const SwapCase& c, std::ostream* os) { *os << c.name; }

class SwappedPlanes : public FrameFaults, public ::testing::WithParamInterface<SwapCase> {};

TEST_P(SwappedPlanes, CarryTheChromaInTheOtherOrder)
{
    const SwapCase& c = GetParam();
    const auto swapped = frame("swap_planes=1", c.fourcc);
    const FrameSpec own{c.fourcc, FW, FH};
    EXPECT_NE(check_packed_frame(own, joined(swapped), 0u), "");
    if (c.reads_as) {
        EXPECT_EQ(check_packed_frame({c.reads_as, FW, FH}, joined(swapped), 0u), "");
    } else if (c.fourcc == V4L2_PIX_FMT_YUYV) {
        std::vector<uint8_t> undone = joined(swapped);
        for (size_t i = 0; i + 3 < undone.size(); i += 4) std::swap(undone[i + 1], undone[i + 3]);
        EXPECT_EQ(check_packed_frame(own, undone, 0u), "");
    } else {
        EXPECT_EQ(check_packed_frame(own, picture(c.fourcc, FW, FH, FW, FH, spans(swapped), true), 0u), "");
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, SwappedPlanes,
                         ::testing::Values(SwapCase{"Nv12", V4L2_PIX_FMT_NV12, V4L2_PIX_FMT_NV21},
                                           SwapCase{"Nm12", V4L2_PIX_FMT_NV12M, V4L2_PIX_FMT_NV21M},
                                           SwapCase{"Nm21", V4L2_PIX_FMT_NV21M, V4L2_PIX_FMT_NV12M},
                                           SwapCase{"Yu12", V4L2_PIX_FMT_YUV420, 0},
                                           SwapCase{"Ym12", V4L2_PIX_FMT_YUV420M, 0},
                                           SwapCase{"Yuyv", V4L2_PIX_FMT_YUYV, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace simtest
