/* The node's identity and settings: capabilities, stat, formats, inputs, crop, stream parameters, controls. */
#include "sim_test.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdlib>
#include <string>

using namespace simtest;

namespace {

using DeviceTest = SimTest;

// Each row reconfigures the same device and then opens a fresh descriptor, so every QUERYCAP
// answer belongs to its own settings string. The row "none" shows that a node with no capabilities
// at all still opens and still answers QUERYCAP.
TEST_F(DeviceTest, QuerycapReportsTheConfiguredCapabilities)
{
    struct Case {
        const char* caps;
        uint32_t expected;
    };
    const Case cases[] = {
        {"capture,mplane,streaming,readwrite",
         V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_CAPTURE_MPLANE | V4L2_CAP_STREAMING | V4L2_CAP_READWRITE},
        {"capture,streaming", V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING},
        {"mplane,streaming", V4L2_CAP_VIDEO_CAPTURE_MPLANE | V4L2_CAP_STREAMING},
        {"none", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.caps);
        ASSERT_TRUE(dev().configure(std::string("caps=") + c.caps));
        Fd fd = open_node();
        ASSERT_TRUE(fd);
        v4l2_capability cap{};
        ASSERT_EQ(request(fd.get(), VIDIOC_QUERYCAP, &cap), 0);
        EXPECT_STREQ(reinterpret_cast<char*>(cap.driver), "v4l2sim");
        // V4L2_CAP_EXT_PIX_FORMAT is masked out of both words, so the comparison holds whether or
        // not it is reported. V4L2_CAP_DEVICE_CAPS belongs only to the capabilities word, where it
        // says that device_caps is valid, so it is masked there and then required on its own.
        EXPECT_EQ(cap.device_caps & ~V4L2_CAP_EXT_PIX_FORMAT, c.expected);
        EXPECT_EQ(cap.capabilities & ~(V4L2_CAP_EXT_PIX_FORMAT | V4L2_CAP_DEVICE_CAPS), c.expected);
        EXPECT_TRUE(cap.capabilities & V4L2_CAP_DEVICE_CAPS);
    }
}

// Covers both sides of the path handling: simulated paths must look like character devices to stat
// and fstat, while any other path must behave as an ordinary file system would.
TEST_F(DeviceTest, PathsAreCharacterDevicesAndOtherFilesPassThrough)
{
    struct stat st{};
    ASSERT_EQ(::stat("/dev/video0", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    // 81 is the major number Linux gives to video4linux nodes. The fstat check further down also
    // needs the minor number to match the device's own.
    EXPECT_EQ(major(st.st_rdev), 81u);
    ASSERT_EQ(::stat("/dev/ion", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));

    Fd fd = open_node();
    ASSERT_TRUE(fd);
    struct stat fst{};
    ASSERT_EQ(::fstat(fd.get(), &fst), 0);
    EXPECT_TRUE(S_ISCHR(fst.st_mode));
    EXPECT_EQ(fst.st_rdev, ::makedev(81, dev().minor_number()));
    EXPECT_EQ(dev().open_count(), 1);

    /* paths that are not simulated reach the file system */
    errno = 0;
    // The path has the form of a video node but was never configured, so the file system answers
    // with ENOENT.
    EXPECT_LT(::open("/dev/video7", O_RDWR), 0);
    EXPECT_EQ(errno, ENOENT);
    // mkstemp replaces the X characters in place, so this must be a writable array. Afterwards it
    // holds the real file name, which the later stat and unlink calls need.
    char name[] = "sim-passthrough-XXXXXX";
    Fd tmp(::mkstemp(name));
    ASSERT_TRUE(tmp);
    ASSERT_EQ(::write(tmp.get(), "abc", 3), 3);
    // The write left the offset at 3. Without this rewind the read would start at the end of the
    // file and return 0.
    ASSERT_EQ(::lseek(tmp.get(), 0, SEEK_SET), 0);
    // Four zeroed bytes for a three-byte read keep a terminator in place for the string
    // comparison.
    char buf[4] = {};
    EXPECT_EQ(::read(tmp.get(), buf, 3), 3);
    EXPECT_STREQ(buf, "abc");
    ASSERT_EQ(::stat(name, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    ::unlink(name);
}

TEST_F(DeviceTest, ExtraDevicesAppearOnTheirPaths)
{
    // The device= key directs the settings after it to a second node. Its caps list leaves out
    // "capture", so the single-planar capture bit has to be clear in the answer.
    ASSERT_TRUE(v4l2sim::configure("device=/dev/video3;caps=mplane,streaming;card=second"));
    Fd fd = open_node("/dev/video3");
    ASSERT_TRUE(fd);
    v4l2_capability cap{};
    ASSERT_EQ(request(fd.get(), VIDIOC_QUERYCAP, &cap), 0);
    EXPECT_STREQ(reinterpret_cast<char*>(cap.card), "second");
    EXPECT_EQ(cap.device_caps & V4L2_CAP_VIDEO_CAPTURE, 0u);
    // The descriptor is closed before its device is removed, so the failed open below concerns the
    // path alone.
    fd.reset();
    v4l2sim::remove_device("/dev/video3");
    EXPECT_LT(::open("/dev/video3", O_RDWR), 0);
}

/* ---- formats ---- */

struct LayoutCase {
    // The format code to request. The reply must give the same code back, so a row may only name a
    // format that its buffer type offers.
    uint32_t fourcc;
    uint32_t type;
    // Compared only for multi-planar rows; a single-planar reply has no such field and is checked
    // for a clear byte instead.
    uint32_t num_planes;
    // One entry for each plane, in bytes. Entries a row leaves out are 0, and single-planar rows
    // use the first entry alone.
    uint32_t bytesperline[3];
    uint32_t sizeimage[3];
};

class FormatLayoutTest : public SimTest, public ::testing::WithParamInterface<LayoutCase> {};

// Sets 640x480 in the row's format, checks the lines and sizes of the reply, then reads the format
// back and expects the same bytes.
TEST_P(FormatLayoutTest, SetFormatReportsLinesSizesAndPlanes)
{
    const LayoutCase& c = GetParam();
    Fd fd = open_node();
    v4l2_format f = set_format(fd.get(), c.type, c.fourcc, 640, 480);
    // Width, height and pixelformat are the first three fields of both the single-planar and the
    // multi-planar struct, so reading them through pix is valid for either type.
    EXPECT_EQ(f.fmt.pix.pixelformat, c.fourcc);
    EXPECT_EQ(f.fmt.pix.width, 640u);
    EXPECT_EQ(f.fmt.pix.height, 480u);
    if (is_mplane(c.type)) {
        ASSERT_EQ(f.fmt.pix_mp.num_planes, c.num_planes);
        for (uint32_t p = 0; p < c.num_planes; ++p) {
            EXPECT_EQ(f.fmt.pix_mp.plane_fmt[p].bytesperline, c.bytesperline[p]) << "plane " << p;
            EXPECT_EQ(f.fmt.pix_mp.plane_fmt[p].sizeimage, c.sizeimage[p]) << "plane " << p;
        }
    } else {
        EXPECT_EQ(f.fmt.pix.bytesperline, c.bytesperline[0]);
        EXPECT_EQ(f.fmt.pix.sizeimage, c.sizeimage[0]);
        // The plane count sits in the same union but beyond the end of the single-planar struct,
        // so it stays 0 only if the reply writes nothing there.
        EXPECT_EQ(f.fmt.pix_mp.num_planes, 0u) << "a single-planar reply leaves the plane-count byte clear";
    }
    // Zeroed first because the comparison below covers the whole union: a byte that the reply
    // leaves alone has to compare as 0.
    v4l2_format g{};
    g.type = c.type;
    ASSERT_EQ(request(fd.get(), VIDIOC_G_FMT, &g), 0);
    EXPECT_EQ(std::memcmp(&f.fmt, &g.fmt, sizeof f.fmt), 0) << "G_FMT differs from the S_FMT reply";
}

constexpr uint32_t single = V4L2_BUF_TYPE_VIDEO_CAPTURE;
constexpr uint32_t multi = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
// Sizes follow from 640x480. YUYV and the 12-bit Bayer formats take 2 bytes per pixel: 640 * 2 =
// 1280 per line, * 480 = 614400. The 4:2:0 formats take 640 * 480 * 3 / 2 = 460800, which the
// split ones divide into 307200 for luma and the rest for chroma; YUV420M has two chroma planes of
// 320 * 240 = 76800. Compressed formats have no line length and report 0, with 460800 as room for
// a frame.
INSTANTIATE_TEST_SUITE_P(
    AllFormats, FormatLayoutTest,
    ::testing::Values(LayoutCase{V4L2_PIX_FMT_YUYV, single, 1, {1280}, {614400}},
                      LayoutCase{V4L2_PIX_FMT_YUYV, multi, 1, {1280}, {614400}},
                      LayoutCase{V4L2_PIX_FMT_NV12, single, 1, {640}, {460800}},
                      LayoutCase{V4L2_PIX_FMT_NV12, multi, 1, {640}, {460800}},
                      LayoutCase{V4L2_PIX_FMT_NV21, single, 1, {640}, {460800}},
                      LayoutCase{V4L2_PIX_FMT_NV21, multi, 1, {640}, {460800}},
                      LayoutCase{V4L2_PIX_FMT_YUV420, single, 1, {640}, {460800}},
                      LayoutCase{V4L2_PIX_FMT_YUV420, multi, 1, {640}, {460800}},
                      LayoutCase{V4L2_PIX_FMT_NV12M, multi, 2, {640, 640}, {307200, 153600}},
                      LayoutCase{V4L2_PIX_FMT_NV21M, multi, 2, {640, 640}, {307200, 153600}},
                      LayoutCase{V4L2_PIX_FMT_YUV420M, multi, 3, {640, 320, 320}, {307200, 76800, 76800}},
                      LayoutCase{V4L2_PIX_FMT_MJPEG, single, 1, {0}, {460800}},
                      LayoutCase{V4L2_PIX_FMT_PJPG, multi, 1, {0}, {460800}},
                      LayoutCase{V4L2_PIX_FMT_H264, single, 1, {0}, {460800}},
                      LayoutCase{V4L2_PIX_FMT_SBGGR12, single, 1, {1280}, {614400}},
                      LayoutCase{V4L2_PIX_FMT_SBGGR12, multi, 1, {1280}, {614400}},
                      LayoutCase{V4L2_PIX_FMT_SRGGB12, multi, 1, {1280}, {614400}}));

// Both views describe one format held by the device. What is set through the multi-planar type is
// read back through the single-planar type, with NV12M shown as NV12 and its two planes counted as
// one image.
TEST_F(DeviceTest, SinglePlanarViewShowsSplitFormatsAsTheirContiguousTwin)
{
    Fd fd = open_node();
    /* NM12 exists only in the multi-planar view: asked for single-planar, the default comes back */
    v4l2_format f = set_format(fd.get(), single, V4L2_PIX_FMT_NV12M, 640, 480);
    EXPECT_EQ(f.fmt.pix.pixelformat, V4L2_PIX_FMT_YUYV);

    set_format(fd.get(), multi, V4L2_PIX_FMT_NV12M, 320, 240);
    v4l2_format g{};
    g.type = single;
    ASSERT_EQ(request(fd.get(), VIDIOC_G_FMT, &g), 0);
    EXPECT_EQ(g.fmt.pix.pixelformat, V4L2_PIX_FMT_NV12);
    // 320 * 240 * 3 / 2 = 115200, the sum of the two split planes.
    EXPECT_EQ(g.fmt.pix.sizeimage, 320u * 240 * 3 / 2);
}

TEST_F(DeviceTest, EnumFmtListsTheOfferedFormatsOfEachView)
{
    // Walks the indexes from 0 until the request fails, which is how V4L2 marks the end of an
    // enumeration. On the way it checks that the compressed flag is set for MJPEG, PJPG and H264
    // and for no other format.
    auto list = [](int fd, uint32_t type) {
        std::vector<uint32_t> formats;
        for (uint32_t i = 0;; ++i) {
            v4l2_fmtdesc d{};
            d.index = i;
            d.type = type;
            if (request(fd, VIDIOC_ENUM_FMT, &d) != 0) break;
            EXPECT_EQ((d.flags & V4L2_FMT_FLAG_COMPRESSED) != 0,
                      d.pixelformat == V4L2_PIX_FMT_MJPEG || d.pixelformat == V4L2_PIX_FMT_PJPG ||
                          d.pixelformat == V4L2_PIX_FMT_H264);
            formats.push_back(d.pixelformat);
        }
        return formats;
    };
    Fd fd = open_node();
    // The single-planar view has three entries fewer because NV12M, NV21M and YUV420M have no
    // single-planar form.
    EXPECT_EQ(list(fd.get(), single).size(), 9u);
    EXPECT_EQ(list(fd.get(), multi).size(), 12u);
    v4l2_fmtdesc bad{};
    bad.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    EXPECT_EQ(request(fd.get(), VIDIOC_ENUM_FMT, &bad), EINVAL);
    // Closes the node before its settings change, so that the new list is read through a
    // descriptor opened under the new settings.
    fd.reset();

    ASSERT_TRUE(dev().configure("formats=NM12,MJPG,NV12;format=NV12"));
    fd = open_node();
    // The enumeration keeps the order of the formats= setting. The single-planar list is the same
    // list without NM12, and the entries after it move up by one.
    EXPECT_EQ(list(fd.get(), multi), (std::vector<uint32_t>{V4L2_PIX_FMT_NV12M, V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_NV12}));
    EXPECT_EQ(list(fd.get(), single), (std::vector<uint32_t>{V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_NV12}));
    v4l2_format g{};
    g.type = single;
    ASSERT_EQ(request(fd.get(), VIDIOC_G_FMT, &g), 0);
    EXPECT_EQ(g.fmt.pix.pixelformat, V4L2_PIX_FMT_NV12);
}

// TRY_FMT answers with the size the device would use. 641x481 is rounded down to 640x480, 1x1 is
// raised to the minimum of 16x16, and 100000x9999 is cut to 4096x4096.
TEST_F(DeviceTest, TryFmtRoundsAndClampsTheSizeWithoutChangingTheFormat)
{
    Fd fd = open_node();
    struct Case {
        uint32_t w, h, want_w, want_h;
    };
    for (const Case& c : {Case{641, 481, 640, 480}, Case{1, 1, 16, 16}, Case{100000, 9999, 4096, 4096}}) {
        v4l2_format f{};
        f.type = single;
        f.fmt.pix.width = c.w;
        f.fmt.pix.height = c.h;
        f.fmt.pix.pixelformat = V4L2_PIX_FMT_NV12;
        ASSERT_EQ(request(fd.get(), VIDIOC_TRY_FMT, &f), 0);
        EXPECT_EQ(f.fmt.pix.width, c.want_w);
        EXPECT_EQ(f.fmt.pix.height, c.want_h);
        // The image size has to follow the adjusted size and not the requested one: for 1x1 it is
        // 16 * 16 * 3 / 2 = 384.
        EXPECT_EQ(f.fmt.pix.sizeimage, c.want_w * c.want_h * 3 / 2);
    }
    // The requests above all named NV12, so finding YUYV at width 640 here shows that TRY_FMT
    // stored nothing.
    v4l2_format g{};
    g.type = single;
    ASSERT_EQ(request(fd.get(), VIDIOC_G_FMT, &g), 0);
    EXPECT_EQ(g.fmt.pix.pixelformat, V4L2_PIX_FMT_YUYV);
    EXPECT_EQ(g.fmt.pix.width, 640u);
}

TEST_F(DeviceTest, RequestsOfTheWrongBufferTypeAreRefused)
{
    // Without "mplane" in the caps, the multi-planar type is as foreign to this node as the output
    // type, and each request that carries a buffer type must refuse it with EINVAL.
    ASSERT_TRUE(dev().configure("caps=capture,streaming"));
    Fd fd = open_node();
    v4l2_format f{};
    f.type = multi;
    EXPECT_EQ(request(fd.get(), VIDIOC_G_FMT, &f), EINVAL);
    f.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
    EXPECT_EQ(request(fd.get(), VIDIOC_S_FMT, &f), EINVAL);
    v4l2_requestbuffers r{};
    r.count = 2;
    r.type = multi;
    r.memory = V4L2_MEMORY_MMAP;
    EXPECT_EQ(request(fd.get(), VIDIOC_REQBUFS, &r), EINVAL);
    v4l2_streamparm p{};
    p.type = multi;
    EXPECT_EQ(request(fd.get(), VIDIOC_S_PARM, &p), EINVAL);
    // An unknown request number gives ENOTTY, which lets a caller tell a missing request from a
    // known one with a bad argument.
    EXPECT_EQ(request(fd.get(), _IOR('V', 250, int), &r), ENOTTY);
}

/* ---- inputs, crop, stream parameters ---- */

TEST_F(DeviceTest, InputsAreEnumeratedAndSelected)
{
    // With two inputs the valid indexes are 0 and 1, so asking for index 2 ends the enumeration
    // with EINVAL.
    ASSERT_TRUE(dev().configure("inputs=2"));
    Fd fd = open_node();
    v4l2_input in{};
    in.index = 1;
    ASSERT_EQ(request(fd.get(), VIDIOC_ENUMINPUT, &in), 0);
    EXPECT_STREQ(reinterpret_cast<char*>(in.name), "Camera 1");
    EXPECT_EQ(in.type, static_cast<uint32_t>(V4L2_INPUT_TYPE_CAMERA));
    in.index = 2;
    EXPECT_EQ(request(fd.get(), VIDIOC_ENUMINPUT, &in), EINVAL);

    int index = 1;
    EXPECT_EQ(request(fd.get(), VIDIOC_S_INPUT, &index), 0);
    index = 5;
    EXPECT_EQ(request(fd.get(), VIDIOC_S_INPUT, &index), EINVAL);
    // Set to a value that is no input, so the 1 read below can only come from the device. It also
    // shows that the refused switch to input 5 left the selection alone.
    index = -1;
    ASSERT_EQ(request(fd.get(), VIDIOC_G_INPUT, &index), 0);
    EXPECT_EQ(index, 1);
}

TEST_F(DeviceTest, CropResetsToTheDefaultRectangleAndClamps)
{
    Fd fd = open_node();
    v4l2_cropcap cc{};
    cc.type = single;
    ASSERT_EQ(request(fd.get(), VIDIOC_CROPCAP, &cc), 0);
    EXPECT_EQ(cc.defrect.width, 640u);
    EXPECT_EQ(cc.defrect.height, 480u);

    v4l2_crop c{};
    c.type = multi;
    // Left 600 plus width 200 reaches 800 in a frame 640 wide, so the rectangle moves to 640 - 200
    // = 440. In the same way the top becomes 480 - 200 = 280. The size is kept and only the
    // position gives way.
    c.c = {600, 400, 200, 200};
    ASSERT_EQ(request(fd.get(), VIDIOC_S_CROP, &c), 0);
    v4l2_crop g{};
    // Set through the multi-planar type and read through the single-planar one: both share one
    // rectangle.
    g.type = single;
    ASSERT_EQ(request(fd.get(), VIDIOC_G_CROP, &g), 0);
    EXPECT_EQ(g.c.left, 440);
    EXPECT_EQ(g.c.top, 280);
    EXPECT_EQ(g.c.width, 200u);
    fd.reset();

    // With crop=0 the requests do not exist for this node, hence ENOTTY. The structs still hold
    // the values that were accepted above, so the refusal comes from the setting.
    ASSERT_TRUE(dev().configure("crop=0"));
    fd = open_node();
    EXPECT_EQ(request(fd.get(), VIDIOC_CROPCAP, &cc), ENOTTY);
    EXPECT_EQ(request(fd.get(), VIDIOC_S_CROP, &c), ENOTTY);
}

TEST_F(DeviceTest, StreamParametersKeepWhatWasSent)
{
    Fd fd = open_node();
    v4l2_streamparm p{};
    p.type = single;
    // Before anything is set, the interval is 1/30 of a second.
    ASSERT_EQ(request(fd.get(), VIDIOC_G_PARM, &p), 0);
    EXPECT_EQ(p.parm.capture.timeperframe.numerator, 1u);
    EXPECT_EQ(p.parm.capture.timeperframe.denominator, 30u);
    EXPECT_TRUE(p.parm.capture.capability & V4L2_CAP_TIMEPERFRAME);

    v4l2_streamparm s{};
    s.type = multi;
    s.parm.capture.capturemode = 2;
    // This asks for 30 seconds per frame, a fraction likely to come from a caller that mixed up
    // the two numbers. It has to be stored as sent, neither swapped nor clamped.
    s.parm.capture.timeperframe = {30, 1};
    // The reserved words are kept as well, so a test can see what a client put there.
    s.parm.capture.reserved[1] = 7;
    ASSERT_EQ(request(fd.get(), VIDIOC_S_PARM, &s), 0);
    v4l2_streamparm g{};
    g.type = single;
    ASSERT_EQ(request(fd.get(), VIDIOC_G_PARM, &g), 0);
    EXPECT_EQ(g.parm.capture.capturemode, 2u);
    EXPECT_EQ(g.parm.capture.timeperframe.numerator, 30u);
    EXPECT_EQ(g.parm.capture.timeperframe.denominator, 1u);
    EXPECT_EQ(g.parm.capture.reserved[1], 7u);

    // The log holds the values as they were sent. Exactly one entry is expected, since the G_PARM
    // requests go under another name.
    auto logged = dev().log("VIDIOC_S_PARM");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].capturemode, 2u);
    EXPECT_EQ(logged[0].numerator, 30u);
    EXPECT_EQ(logged[0].denominator, 1u);
    EXPECT_EQ(logged[0].reserved1, 7u);
}

/* ---- controls ---- */

struct ControlCase {
    // Name of the control in a settings string; the test joins it to a state, as in
    // "hflip=absent".
    const char* key;
    uint32_t id;
};
const ControlCase control_cases[] = {
    {"exposure_auto", V4L2_CID_EXPOSURE_AUTO}, {"autogain", V4L2_CID_AUTOGAIN}, {"hflip", V4L2_CID_HFLIP},
    {"vflip", V4L2_CID_VFLIP},                 {"bitrate", V4L2_CID_MPEG_VIDEO_BITRATE},
};

TEST_F(DeviceTest, ControlsArePresentAbsentOrDisabledAsConfigured)
{
    for (const ControlCase& c : control_cases) {
        SCOPED_TRACE(c.key);
        for (const char* state : {"present", "absent", "disabled"}) {
            SCOPED_TRACE(state);
            // The previous state must be wiped, or its control settings and values would carry
            // over into this round.
            v4l2sim::reset();
            ASSERT_TRUE(dev().configure(std::string(c.key) + "=" + state));
            Fd fd = open_node();
            v4l2_queryctrl q{};
            q.id = c.id;
            const int query = request(fd.get(), VIDIOC_QUERYCTRL, &q);
            v4l2_control ctrl{c.id, 1};
            const int set = request(fd.get(), VIDIOC_S_CTRL, &ctrl);
            const int get = request(fd.get(), VIDIOC_G_CTRL, &ctrl);
            if (std::string(state) == "present") {
                EXPECT_EQ(query, 0);
                EXPECT_EQ(q.flags & V4L2_CTRL_FLAG_DISABLED, 0u);
                EXPECT_EQ(set, 0);
                EXPECT_EQ(get, 0);
                EXPECT_EQ(ctrl.value, 1);
                // Reads the value from the device itself, apart from what the ioctl wrote into the
                // caller's struct.
                EXPECT_EQ(dev().control(c.id), 1);
            } else if (std::string(state) == "absent") {
                EXPECT_EQ(query, EINVAL);
                EXPECT_EQ(set, EINVAL);
                EXPECT_EQ(get, EINVAL);
            } else {
                // A disabled control can still be queried and carries the flag, but setting it
                // fails. An absent one fails at the query already.
                EXPECT_EQ(query, 0);
                EXPECT_TRUE(q.flags & V4L2_CTRL_FLAG_DISABLED);
                EXPECT_EQ(set, EINVAL);
            }
        }
    }
}

// The control types treat values out of range differently: the boolean turns 5 into 1 and writes
// that back to the caller, while the exposure menu, whose entries run from 0 to 3, refuses 4 with
// ERANGE.
TEST_F(DeviceTest, ControlValuesAreValidated)
{
    Fd fd = open_node();
    v4l2_control flip{V4L2_CID_HFLIP, 5};
    ASSERT_EQ(request(fd.get(), VIDIOC_S_CTRL, &flip), 0);
    EXPECT_EQ(flip.value, 1) << "a boolean is clamped";
    v4l2_control exposure{V4L2_CID_EXPOSURE_AUTO, 4};
    EXPECT_EQ(request(fd.get(), VIDIOC_S_CTRL, &exposure), ERANGE);
    exposure.value = V4L2_EXPOSURE_MANUAL;
    EXPECT_EQ(request(fd.get(), VIDIOC_S_CTRL, &exposure), 0);
    v4l2_control bitrate{V4L2_CID_MPEG_VIDEO_BITRATE, 5000000};
    ASSERT_EQ(request(fd.get(), VIDIOC_S_CTRL, &bitrate), 0);
    EXPECT_EQ(dev().control(V4L2_CID_MPEG_VIDEO_BITRATE), 5000000);
    // The exposure value survives the later bitrate request, so each control keeps its own value.
    EXPECT_EQ(dev().control(V4L2_CID_EXPOSURE_AUTO), V4L2_EXPOSURE_MANUAL);

    v4l2_querymenu m{};
    m.id = V4L2_CID_EXPOSURE_AUTO;
    m.index = V4L2_EXPOSURE_MANUAL;
    ASSERT_EQ(request(fd.get(), VIDIOC_QUERYMENU, &m), 0);
    EXPECT_STREQ(reinterpret_cast<char*>(m.name), "Manual Mode");
}

TEST_F(DeviceTest, NextControlEnumerationSkipsAbsentControls)
{
    ASSERT_TRUE(dev().configure("hflip=absent;bitrate=absent"));
    Fd fd = open_node();
    std::vector<uint32_t> ids;
    v4l2_queryctrl q{};
    q.id = V4L2_CTRL_FLAG_NEXT_CTRL;
    while (request(fd.get(), VIDIOC_QUERYCTRL, &q) == 0) {
        if (q.type != V4L2_CTRL_TYPE_CTRL_CLASS) ids.push_back(q.id);
        q.id |= V4L2_CTRL_FLAG_NEXT_CTRL;
    }
    EXPECT_EQ(ids, (std::vector<uint32_t>{V4L2_CID_AUTOGAIN, V4L2_CID_VFLIP, V4L2_CID_EXPOSURE_AUTO,
                                                V4L2_CID_TEST_PATTERN}));
}

// A bad key, size, format name or errno name each makes configure return false.
TEST_F(DeviceTest, SettingsThatDoNotParseAreRefused)
{
    EXPECT_FALSE(dev().configure("no_such_key=1"));
    EXPECT_FALSE(dev().configure("size=big"));
    EXPECT_FALSE(dev().configure("format=XXXX"));
    EXPECT_FALSE(dev().configure("fault=DQBUF:ENOTANERRNO"));
    // Semicolons and newlines both separate settings, and the spaces around them are ignored. The
    // comment ends at the newline, so fps=60 still counts and gives an interval denominator of 60.
    EXPECT_TRUE(dev().configure("size=320x240 ; format=NV12 # comment\nfps=60"));
    const v4l2sim::Config c = dev().config();
    EXPECT_EQ(c.width, 320u);
    EXPECT_EQ(c.pixelformat, V4L2_PIX_FMT_NV12);
    EXPECT_EQ(c.interval.denominator, 60u);
}

}  // namespace

extern "C" {
// C linkage keeps these names unmangled, so the declarations must match the definitions by name
// alone; the linker would not notice a differing parameter list.
int sim_client_open(const char* path);
int sim_client_ioctl(int fd, unsigned long request, void* arg);
int sim_client_is_char_device(const char* path);
// Waits with select, as the log in the test below shows. The result is 0 when the time runs out
// with nothing to read.
int sim_client_wait(int fd, int timeout_ms);
int sim_client_close(int fd);
}

namespace {

// Drives the node only through the client functions, then checks from the device's log that each
// call arrived, once and in order.
TEST_F(DeviceTest, CallsFromAnotherSharedObjectAreServed)
{
    // On hold the node produces no frames, so the wait below has to run out its 10 ms and return
    // 0.
    ASSERT_TRUE(dev().configure("hold=1"));
    EXPECT_TRUE(sim_client_is_char_device("/dev/video0"));
    const int fd = sim_client_open("/dev/video0");
    ASSERT_GE(fd, 0);
    v4l2_capability cap{};
    EXPECT_EQ(sim_client_ioctl(fd, VIDIOC_QUERYCAP, &cap), 0);
    EXPECT_STREQ(reinterpret_cast<char*>(cap.driver), "v4l2sim");
    EXPECT_EQ(sim_client_wait(fd, 10), 0);
    EXPECT_EQ(sim_client_close(fd), 0);

    std::vector<std::string> order;
    for (const auto& e : dev().log()) order.push_back(e.request);
    EXPECT_EQ(order, (std::vector<std::string>{"stat", "open", "VIDIOC_QUERYCAP", "select", "close"}));
    EXPECT_EQ(dev().log("open")[0].flags, static_cast<uint32_t>(O_RDWR | O_NONBLOCK));
}

}  // namespace
