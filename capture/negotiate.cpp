/*
 * Device negotiation: verifies the opened node, selects input, crop, stream
 * parameters, size and format, bitrate and flips in a fixed order, then sets
 * up the buffer pool for the I/O method.
 */
#include <cerrno>
#include <cstring>
#include <sys/ioctl.h>

#include "internal.h"

namespace {

constexpr int32_t kCompressedBitrate = 5000000;
constexpr uint32_t kCaptureModeVendor = 2;

/* Flip masks by rotate - 1: bit 0 asks for VFLIP, bit 1 for HFLIP. */
constexpr uint32_t kFlipVertical = 1;
constexpr uint32_t kFlipHorizontal = 2;
constexpr uint32_t kFlipMasks[] = {kFlipVertical | kFlipHorizontal, kFlipHorizontal, kFlipVertical};

bool is_compressed(uint32_t format)
{
    return format == V4L2_PIX_FMT_MJPEG || format == V4L2_PIX_FMT_PJPG || format == V4L2_PIX_FMT_H264;
}

/* Issues one S_CTRL; its result feeds the negotiation status. */
int set_control(const V5x6VcapSrc* src, uint32_t id, int32_t value)
{
    v4l2_control control{};
    control.id = id;
    control.value = value;
    const int r = v5x6vcapsrc_ioctl(src->fd, VIDIOC_S_CTRL, &control);
    if (r == -1)
        V5X6_TRACE_AS(src, "v5x6vcapsrc_init_device", "VIDIOC_S_CTRL failed\n");
    return r;
}

/* The bytes a read() of one frame fills in the negotiated format. */
uint32_t read_image_size(const V5x6VcapStream* stream, const v4l2_format& format)
{
    if (!v5x6vcapsrc_is_mplane(stream))
        return format.fmt.pix.sizeimage;
    uint32_t size = 0;
    for (uint32_t p = 0; p < stream->mplane; ++p)
        size += format.fmt.pix_mp.plane_fmt[p].sizeimage;
    return size;
}

int setup_buffers(V5x6VcapSrc* src, const v4l2_format& format, int status)
{
    switch (src->stream->io) {
    case V5X6_IO_MMAP:
        return v5x6vcapsrc_init_mmap(src);
    case V5X6_IO_USERPTR:
        return v5x6vcapsrc_init_userptr(src, format);
    default:
        if (status != 0)
            return status;
        return v5x6vcapsrc_init_read(src, read_image_size(src->stream, format));
    }
}

} // namespace

int v5x6vcapsrc_init_device(V5x6VcapSrc* src)
{
    V5x6VcapStream* const stream = src->stream;
    const char* const device = stream->device;
    const v4l2_buf_type type = v5x6vcapsrc_buf_type(stream);
    int status = 0;

    v4l2_capability cap{};
    if (v5x6vcapsrc_ioctl(src->fd, VIDIOC_QUERYCAP, &cap) == -1) {
        const int err = errno;
        V5X6_TRACE(src, "QUERYCAP failed '%s': %d, %s\n", device, err, strerror(err));
        return -1;
    }
    if (!(cap.capabilities & (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_CAPTURE_MPLANE))) {
        V5X6_TRACE(src, "%s is not video capture device\n", device);
        return -1;
    }
    if (stream->io == V5X6_IO_READ) {
        if (!(cap.capabilities & V4L2_CAP_READWRITE)) {
            V5X6_TRACE(src, "%s does not support read i/o\n", device);
            return -1;
        }
    } else if (stream->io > V5X6_IO_USERPTR) {
        V5X6_TRACE(src, "%s does not support io(%d)\n", device, stream->io);
        return -1;
    } else if (!(cap.capabilities & V4L2_CAP_STREAMING)) {
        V5X6_TRACE(src, "%s does not support streaming i/o\n", device);
        return -1;
    }

    // Issued once: a driver that is interrupted here is not asked again.
    v4l2_input input{};
    input.index = static_cast<uint32_t>(src->input);
    input.type = V4L2_INPUT_TYPE_CAMERA;
    if (ioctl(src->fd, VIDIOC_S_INPUT, &input) == -1) {
        V5X6_TRACE(src, "%s VIDIOC_S_INPUT error.\n", device);
        return -1;
    }

    v4l2_cropcap cropcap{};
    cropcap.type = type;
    if (v5x6vcapsrc_ioctl(src->fd, VIDIOC_CROPCAP, &cropcap) == 0) {
        v4l2_crop crop{};
        crop.type = type;
        crop.c = cropcap.defrect;
        if (v5x6vcapsrc_ioctl(src->fd, VIDIOC_S_CROP, &crop) == -1)
            V5X6_TRACE(src, "%s S_CROP error\n", device);
    }

    v4l2_streamparm parm{};
    parm.type = type;
    parm.parm.capture.capturemode = kCaptureModeVendor;
    parm.parm.capture.timeperframe.numerator = src->fps_n;
    parm.parm.capture.timeperframe.denominator = src->fps_d;
    parm.parm.capture.reserved[1] = src->wdr;
    v5x6vcapsrc_ioctl(src->fd, VIDIOC_S_PARM, &parm);

    // width, height, pixelformat and field lie at the same place in both views.
    v4l2_format format{};
    format.type = type;
    format.fmt.pix_mp.width = stream->width;
    format.fmt.pix_mp.height = stream->height;
    format.fmt.pix_mp.pixelformat = stream->device_format;
    format.fmt.pix_mp.field = V4L2_FIELD_NONE;
    v5x6vcapsrc_ioctl(src->fd, VIDIOC_S_FMT, &format);

    status = v5x6vcapsrc_ioctl(src->fd, VIDIOC_G_FMT, &format);
    stream->mplane = format.fmt.pix_mp.num_planes;
    src->mplane = stream->mplane;
    if (stream->mplane > VIDEO_MAX_PLANES) {
        V5X6_TRACE(src, "%s reports %u planes, more than %d\n", device, stream->mplane, VIDEO_MAX_PLANES);
        return -1;
    }
    const v4l2_format negotiated = format;

    if (is_compressed(stream->device_format)) {
        v4l2_queryctrl query{};
        query.id = V4L2_CID_MPEG_VIDEO_BITRATE;
        status = v5x6vcapsrc_ioctl(src->fd, VIDIOC_QUERYCTRL, &query);
        if (status == -1) {
            if (errno != EINVAL) {
                V5X6_TRACE(src, "VIDIOC_QUERYCTRL failed\n");
                return -1;
            }
            V5X6_TRACE(src, "V4L2_CID_MPEG_VIDEO_BITRATE not support\n");
        } else if (!(query.flags & V4L2_CTRL_FLAG_DISABLED)) {
            status = set_control(src, V4L2_CID_MPEG_VIDEO_BITRATE, kCompressedBitrate);
        }
    }

    // Read once: a setformat on another thread must not move the index past the table.
    const uint32_t rotate = src->rotate;
    if (rotate - 1 <= 2) {
        const uint32_t mask = kFlipMasks[rotate - 1];
        if (mask & kFlipVertical)
            status = set_control(src, V4L2_CID_VFLIP, 1);
        if (mask & kFlipHorizontal)
            status = set_control(src, V4L2_CID_HFLIP, 1);
    }

    if (v5x6vcapsrc_ioctl(src->fd, VIDIOC_G_FMT, &format) == -1) {
        const int err = errno;
        V5X6_TRACE(src, "VIDIOC_G_FMT failed. (errno: %d (%s)\n", err, strerror(err));
    }

    const int result = setup_buffers(src, negotiated, status);
    // The instance shows what the last set-up achieved; the run keeps its own.
    src->buffers = stream->buffers;
    if (result != 0) {
        V5X6_TRACE(src, "buffer setup failed.\n");
        return result;
    }
    return v5x6vcapsrc_init_lists(src);
}
