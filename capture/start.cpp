/*
 * The start sequence: maps the pixel format, then opens, negotiates, brings
 * up the ISP, sets the exposure mode, streams and proves with a test capture
 * that frames arrive, re-opening the node when they do not.
 */
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal.h"

namespace {

constexpr int kOpenAttempts = 6;
// These limits bound a start on a silent node: five waits of 2000 ms make 10 s per opening, and
// six openings make about 60 s before start gives up.
constexpr int kTestWaits = 5;
constexpr int kTestWaitMs = 2000;
constexpr int kNoDataError = 90;
// Under this notify policy one silent wait ends the test capture, so an opening costs about 2 s
// instead of 10. It does not end start, which still re-opens the node.
constexpr int32_t kNotifyAbandon = 2;

struct FormatMapping {
    uint32_t requested;
    uint32_t single_plane;   /* asked of the driver when mplane is 0 or 1 */
    uint32_t multi_plane;    /* asked when mplane is above 1 */
    bool bayer;
};

constexpr FormatMapping kFormatMap[] = {
    {V4L2_PIX_FMT_YUV420, V4L2_PIX_FMT_YUV420, V4L2_PIX_FMT_YUV420M, false},
    {v4l2_fourcc('I', '4', '2', '0'), V4L2_PIX_FMT_YUV420, V4L2_PIX_FMT_YUV420M, false},
    {V4L2_PIX_FMT_NV12, V4L2_PIX_FMT_NV12, V4L2_PIX_FMT_NV12M, false},
    {V4L2_PIX_FMT_NV21, V4L2_PIX_FMT_NV21, V4L2_PIX_FMT_NV21M, false},
    {V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_YUYV, false},
    {V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_MJPEG, false},
    {V4L2_PIX_FMT_PJPG, V4L2_PIX_FMT_PJPG, V4L2_PIX_FMT_PJPG, false},
    {V4L2_PIX_FMT_SBGGR12, V4L2_PIX_FMT_SBGGR12, V4L2_PIX_FMT_SBGGR12, true},
    {V4L2_PIX_FMT_SRGGB12, V4L2_PIX_FMT_SRGGB12, V4L2_PIX_FMT_SRGGB12, true},
};

// Has to run before v5x6vcapsrc_begin_stream, which copies device_format and raw_bayer into the
// run. The first matching row wins; a format without a row fails start.
bool map_pixel_format(V5x6VcapSrc* src)
{
    for (const FormatMapping& row : kFormatMap) {
        if (row.requested != src->pixelformat)
            continue;
        // NV12 with mplane 2 asks the driver for NV12M, with mplane 0 or 1 for plain NV12. Packed,
        // compressed and Bayer rows hold the same code in both columns.
        src->device_format = src->mplane > 1 ? row.multi_plane : row.single_plane;
        if (row.bayer)
            src->raw_bayer = 1;
        return true;
    }
    V5X6_TRACE_AS(src, "kro_v5x6vcapsrc_start", "Unknown pixel format(%x : %s)\n", src->pixelformat,
                  QRT_FourCC_String(src->pixelformat, nullptr));
    return false;
}

/* Values that would make the buffer set-up meaningless are refused up front. */
bool check_request(V5x6VcapSrc* src)
{
    if (src->width == 0 || src->height == 0) {
        V5X6_TRACE_AS(src, "kro_v5x6vcapsrc_start", "Invalid width(%d) height(%d)\n", src->width, src->height);
        return false;
    }
    // setformat gives -1 for a node number that no index holds.
    if (src->video_index < 0) {
        V5X6_TRACE_AS(src, "kro_v5x6vcapsrc_start", "Invalid device '%s': its number does not fit an index\n",
                      src->device);
        return false;
    }
    if (src->buffers == 0) {
        V5X6_TRACE_AS(src, "kro_v5x6vcapsrc_start", "Invalid buffers(%d): at least one is needed\n", src->buffers);
        return false;
    }
    return true;
}

// Both results are ignored, so a node that lacks either control still starts.
void set_exposure_mode(V5x6VcapSrc* src)
{
    v4l2_control exposure{};
    exposure.id = V4L2_CID_EXPOSURE_AUTO;
    // The two controls count in opposite directions: with ae set, V4L2_EXPOSURE_AUTO is 0 here
    // while the gain control below gets 1.
    exposure.value = src->ae ? V4L2_EXPOSURE_AUTO : V4L2_EXPOSURE_MANUAL;
    v5x6vcapsrc_ioctl(src->fd, VIDIOC_S_CTRL, &exposure);

    v4l2_control gain{};
    gain.id = V4L2_CID_AUTOGAIN;
    gain.value = src->ae ? 1 : 0;
    v5x6vcapsrc_ioctl(src->fd, VIDIOC_S_CTRL, &gain);
}

unsigned address_of(const V5x6VcapSrc* src)
{
    // Keeps only the low 32 bits of a 64-bit pointer, enough for the %x of a trace but not to be
    // turned back into a pointer.
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(src));
}

/* After a failed attempt nothing of it may stay behind: a later start
 * begins from scratch instead of reporting a dead stream as started. */
int fail_start(V5x6VcapSrc* src)
{
    // Releasing frees the stream and the pool, which other threads reach under this lock. The
    // caller gets -1 whatever value the failed step returned.
    kro_object_lock(src);
    v5x6vcapsrc_release_attempt(src);
    kro_object_unlock(src);
    return -1;
}

} // namespace

bool v5x6vcapsrc_begin_stream(V5x6VcapSrc* src)
{
    const int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0) {
        const int err = errno;
        V5X6_TRACE(src, "eventfd failed: %d, %s\n", err, strerror(err));
        return false;
    }
    // The copy is taken under the lock setformat holds while it replaces
    // (and frees) the device path and the other fields.
    kro_object_lock(src);
    const char* const path = src->device ? src->device : "";
    const size_t path_size = strlen(path) + 1;
    auto* const block = static_cast<uint8_t*>(V5X6_CALLOC(1, sizeof(V5x6VcapStream) + path_size));
    if (!block) {
        kro_object_unlock(src);
        close(wake_fd);
        V5X6_TRACE(src, "Out of memory\n");
        return false;
    }
    auto* const stream = reinterpret_cast<V5x6VcapStream*>(block);
    char* const device = reinterpret_cast<char*>(block + sizeof(V5x6VcapStream));
    memcpy(device, path, path_size);
    stream->device = device;
    stream->io = src->io;
    stream->mplane = src->mplane;
    stream->buffers = src->buffers;
    stream->buffersize = src->buffersize;
    stream->width = src->width;
    stream->height = src->height;
    stream->device_format = src->device_format;
    stream->raw_bayer = src->raw_bayer;
    stream->video_index = src->video_index;
    stream->isp_video_index = -1;
    stream->wake_fd = wake_fd;
    // A second stop or finalize watches the pointer unlocked.
    v5x6vcapsrc_store<V5x6VcapStream*>(src->stream, stream);
    kro_object_unlock(src);
    return true;
}

int v5x6vcapsrc_open_device(V5x6VcapSrc* src)
{
    const char* const device = src->stream->device;
    struct stat st{};
    if (stat(device, &st) == -1) {
        const int err = errno;
        V5X6_TRACE(src, "Cannot identify '%s': %d, %s\n", device, err, strerror(err));
        return -1;
    }
    // A regular file or directory given as device is refused before it is opened.
    if (!S_ISCHR(st.st_mode)) {
        V5X6_TRACE(src, "%s is no device\n", device);
        return -1;
    }
    src->fd = open(device, O_RDWR | O_NONBLOCK);
    if (src->fd < 0) {
        const int err = errno;
        V5X6_TRACE(src, "Cannot open '%s': %d, %s\n", device, err, strerror(err));
        return -1;
    }
    return 0;
}

int v5x6vcapsrc_start_capturing(V5x6VcapSrc* src)
{
    const V5x6VcapStream* stream = src->stream;
    // With read() there is no buffer queue to switch on, so this succeeds without asking the
    // driver.
    if (stream->io != V5X6_IO_MMAP && stream->io != V5X6_IO_USERPTR)
        return 0;
    v4l2_buf_type type = v5x6vcapsrc_buf_type(stream);
    if (v5x6vcapsrc_ioctl(src->fd, VIDIOC_STREAMON, &type) == -1) {
        const int err = errno;
        V5X6_TRACE(src, "VIDIOC_STREAMON failed '%s': %d, %s\n", stream->device, err, strerror(err));
        return -1;
    }
    return 0;
}

// Only waits for readability and dequeues nothing, so the frame stays with the driver.
int v5x6vcapsrc_test_capturing(V5x6VcapSrc* src)
{
    // poll rather than select: a descriptor above FD_SETSIZE must not
    // write outside an fd_set.
    for (int wait = 0; wait < kTestWaits; ++wait) {
        pollfd readable{src->fd, POLLIN, 0};
        // A timeout (0) and a failed poll (-1) both count as one silent wait.
        if (poll(&readable, 1, kTestWaitMs) > 0)
            return 0;
        // Policy 0 goes through all the waits without posting an error; other policies post one
        // per silent wait.
        if (src->base.notify_policy == 0)
            continue;
        V5X6_TRACE(src, "CAPTURE FAILED! (%s), NOTIFY...\n", src->stream->device);
        kro_plugin_error_post(src, kNoDataError, "no data!");
        ++src->base.notify_count;
        if (src->base.notify_policy == kNotifyAbandon)
            break;
    }
    return -1;
}

extern "C" int kro_v5x6vcapsrc_start(KroBaseSrc* base)
{
    V5x6VcapSrc* src = v5x6vcapsrc_of(base);
    if (src->slots || src->descs)
        return 0;
    // setformat changes these under the lock, the device path among them.
    kro_object_lock(src);
    const bool valid = map_pixel_format(src) && check_request(src);
    kro_object_unlock(src);
    if (!valid)
        return -1;

    for (int attempts_left = kOpenAttempts;;) {
        if (!v5x6vcapsrc_begin_stream(src))
            return fail_start(src);
        if (v5x6vcapsrc_open_device(src) != 0) {
            V5X6_TRACE(src, "open_device failed (0x%x)\n", address_of(src));
            return fail_start(src);
        }
        if (v5x6vcapsrc_init_device(src) != 0) {
            V5X6_TRACE(src, "init_device failed (0x%x)\n", address_of(src));
            return fail_start(src);
        }
        if (src->useisp && v5x6vcapsrc_isp_bring_up(src) != 0)
            return fail_start(src);
        set_exposure_mode(src);
        if (v5x6vcapsrc_start_capturing(src) != 0) {
            V5X6_TRACE(src, "start_capturing failed (%d)\n", -1);
            return fail_start(src);
        }
        if (v5x6vcapsrc_test_capturing(src) == 0)
            break;

        // Traced from the run's copy before stop releases it: setformat may
        // be replacing the instance's path meanwhile.
        const bool last_attempt = --attempts_left == 0;
        if (!last_attempt)
            V5X6_TRACE(src, "CAPTURE FAILED! (%s), REINIT...\n", src->stream->device);
        kro_v5x6vcapsrc_stop(base);
        v5x6vcapsrc_close_device(src);
        if (last_attempt) {
            V5X6_TRACE(src, "Failed!!!\n");
            return -1;
        }
    }

    // The frame that made the node readable is left for the first create.
    kro_object_lock(src);
    if (src->useisp)
        v5x6vcapsrc_update_isp(src);
    v5x6vcapsrc_set_update_pending(src, 0);
    src->stream->ready = 1;
    kro_object_unlock(src);
    return 0;
}
