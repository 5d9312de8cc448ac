/*
 * v4l2sim: simulated V4L2 capture devices and a simulated "/dev/ion", served
 * by interposing the C library's file calls (open, ioctl, mmap, select, ...)
 * on the configured paths and on the descriptors opened from them.
 *
 * Linked into a program, or loaded with LD_PRELOAD, the library answers
 * those calls itself; every other call goes to the C library untouched.
 * This header is the in-process interface for tests: configuration, fault
 * injection and inspection. Programs run under LD_PRELOAD are configured
 * through the V4L2SIM_CONFIG environment variable instead (README.md).
 */
#pragma once

#include <linux/videodev2.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace v4l2sim {

/* A repeat count that never runs out. */
inline constexpr int always = -1;

enum class ControlState { present, absent, disabled };

/* What the producer draws into each frame. */
enum class Pattern {
    bars,          /* 8 static vertical colour bars */
    moving_bars,   /* the bars move one bar to the left per frame */
    gradient,      /* a horizontal luma ramp, neutral chroma */
    black,         /* every pixel black, no marker and no frame counter */
    noise,         /* pseudo-random bytes, new every frame, as a capture of no signal */
};

enum class Paint {
    every_frame,   /* the whole picture is drawn into every frame */
    once,          /* each buffer is drawn once; later frames only update the counter */
};

/* What kind of source an input is: a camera sensor, or an HDMI receiver with DV timings. */
enum class InputType { camera, hdmi };

/* What an input reports in VIDIOC_ENUMINPUT `status`; anything but ok and no_color gives noise frames. */
enum class InputStatus { ok, no_signal, no_power, no_sync, no_color };

/* How VIDIOC_S_PARM's timeperframe sets the pace of the producer. */
enum class ParmPacing {
    interval,      /* standard V4L2: numerator/denominator seconds per frame */
    rate,          /* numerator/denominator frames per second */
    ignore,        /* the configured interval stays */
};

/* The settings of one simulated capture device. */
struct Config {
    /* V4L2_CAP_VIDEO_CAPTURE, _VIDEO_CAPTURE_MPLANE, _STREAMING, _READWRITE, in any combination. */
    uint32_t capabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_CAPTURE_MPLANE |
                            V4L2_CAP_STREAMING | V4L2_CAP_READWRITE;
    std::string driver = "v4l2sim";
    std::string card = "v4l2sim camera";
    std::string bus_info;                 /* empty: "platform:v4l2sim-<minor>" */
    std::vector<uint32_t> formats;        /* formats offered, in this order; empty: every known format */
    uint32_t pixelformat = V4L2_PIX_FMT_YUYV;   /* format after open and reset */
    uint32_t width = 640;
    uint32_t height = 480;
    uint32_t inputs = 1;                  /* camera inputs, "Camera 0", "Camera 1", ... */
    std::vector<InputType> input_types;   /* per input; missing entries: camera */
    std::vector<InputStatus> input_status;   /* per input; missing entries: ok */
    uint32_t dv_timings = 3;              /* the HDMI inputs' timings after open: an index of dv_timings_names() */
    uint32_t source_width = 0;            /* a camera input's active picture, top-left in the buffer; */
    uint32_t source_height = 0;           /* 0: the picture fills the buffer */
    int32_t stride_error = 0;             /* bytes the producer's rows lie further apart than bytesperline says */
    bool swap_planes = false;             /* chroma U and V (planes, or bytes) come out swapped */
    bool crop = true;                     /* CROPCAP/G_CROP/S_CROP and crop selections; else ENOTTY */
    bool mmap = true;                     /* V4L2_MEMORY_MMAP accepted by REQBUFS */
    bool userptr = true;                  /* V4L2_MEMORY_USERPTR accepted by REQBUFS */
    v4l2_fract interval{1, 30};           /* seconds per frame until S_PARM changes it */
    bool unpaced = false;                 /* complete each queued buffer at once */
    ParmPacing parm = ParmPacing::interval;
    Pattern pattern = Pattern::bars;
    Paint paint = Paint::every_frame;
    bool frozen = false;                  /* every frame carries the picture of sequence 0 (counter included) */
    uint32_t payload = 20000;             /* bytes of a compressed frame, at most the buffer size */
    /* Bytes of each buffer plane, in plane order, where above what the format
     * needs: the sizeimage that the format replies report and the length that
     * QUERYBUF gives (and that a user pointer must hold). Missing or smaller
     * entries take the format's need. Frames fill only the picture, so the
     * bytes beyond it keep what they held. */
    std::vector<uint32_t> plane_sizes;
    uint8_t fill = 0;                     /* the byte fresh memory-mapped buffers hold */
    uint32_t min_buffers = 1;             /* REQBUFS raises smaller counts to this */
    uint32_t max_buffers = VIDEO_MAX_FRAME;   /* and lowers larger ones to this */
    ControlState exposure_auto = ControlState::present;
    ControlState autogain = ControlState::present;
    ControlState hflip = ControlState::present;
    ControlState vflip = ControlState::present;
    ControlState bitrate = ControlState::present;
    ControlState test_pattern = ControlState::present;   /* V4L2_CID_TEST_PATTERN: pattern as a menu */
    bool log = true;                      /* record requests */
    size_t log_limit = 200000;            /* the oldest entries go beyond this */
};

/*
 * One call that reached a simulated device. Fields that the request does not
 * carry stay 0. Requests that send values (S_*, TRY_FMT, QBUF, REQBUFS,
 * STREAMON/OFF, mmap, ...) record the arguments as the caller sent them;
 * requests that read values (G_*, DQBUF, QUERYBUF, ENUM*, QUERYCTRL) record
 * the reply.
 */
struct LogEntry {
    uint64_t seq = 0;                 /* order across all devices */
    std::string request;              /* "VIDIOC_DQBUF", "open", "close", "mmap", "munmap", "read",
                                         "select", "poll", "dup", "dup2", "dup3", "fcntl" (fd: the
                                         duplicated descriptor, result: the new one),
                                         "ION_IOC_VENDOR_FLUSH_RANGE", ... */
    int fd = -1;
    int result = 0;
    int error = 0;                    /* errno when result is -1 */
    bool injected = false;            /* the result came from an injected fault */

    uint32_t type = 0;                /* buffer type */
    uint32_t index = 0;               /* buffer, input or enumeration index */
    uint32_t memory = 0;
    uint32_t count = 0;               /* REQBUFS: requested count */
    uint32_t granted = 0;             /* REQBUFS: granted count */
    uint32_t length = 0;              /* v4l2_buffer.length: plane count or single-plane length */
    uint32_t flags = 0;               /* buffer flags, open flags, mmap prot */
    uint32_t bytesused = 0;
    uint32_t sequence = 0;
    uint32_t id = 0;                  /* control id */
    int64_t value = 0;                /* control value */
    uint32_t pixelformat = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t num_planes = 0;
    uint32_t sizeimage = 0;
    uint32_t capturemode = 0;
    uint32_t numerator = 0;           /* timeperframe */
    uint32_t denominator = 0;
    uint32_t reserved1 = 0;           /* parm.capture.reserved[1] */
    v4l2_rect rect{};                 /* crop or selection rectangle */
    uint64_t address = 0;             /* mmap/munmap address, user pointer, flush start */
    uint64_t size = 0;                /* mapping length, read count, flush length */
    uint64_t offset = 0;              /* mmap offset */
    int64_t timeout_us = -1;          /* select/poll timeout, -1 for none */
    bool ready = false;               /* select/poll: the device's descriptor was reported ready */

    std::string text() const;         /* one line, for messages */
};

/* A simulated capture device. References stay valid for the life of the process. */
class Device {
public:
    const std::string& path() const;
    uint32_t minor_number() const;

    Config config() const;
    /* Replaces the settings; the format, input, crop and controls go back to their defaults. */
    void set_config(const Config& config);
    /* Applies "key=value;key=value" settings (README.md) to this device; false when one was refused. */
    bool configure(std::string_view settings);

    /* ---- faults; each call adds to the ones already set ---- */

    /*
     * Makes operation op fail with errno error `times` times (or always),
     * after `skip` calls that go through. op is a request name
     * ("VIDIOC_DQBUF" or "DQBUF") or one of "open", "close", "stat", "mmap",
     * "munmap", "read", "select", "poll".
     */
    void fail(std::string_view op, int error, int times = 1, int skip = 0);
    void fail(unsigned long request, int error, int times = 1, int skip = 0);
    /* EINTR `times` times before the request goes through. */
    void interrupt(unsigned long request, int times);
    /* EAGAIN from VIDIOC_DQBUF `times` times. */
    void eagain_on_dqbuf(int times);
    /* VIDIOC_REQBUFS with a nonzero count grants `count` buffers instead. */
    void grant_buffers(uint32_t count, int times = always);
    /* VIDIOC_G_FMT replies with num_planes = planes (also in a single-planar reply). */
    void report_planes(uint32_t planes, int times = always);
    /* VIDIOC_DQBUF dequeues the next buffer but reports `index`. */
    void report_index(uint32_t index, int times = 1);
    /* VIDIOC_DQBUF reports bytesused `extra` bytes beyond the buffer's length. */
    void report_oversize(uint32_t extra, int times = 1);
    /* VIDIOC_DQBUF reports bytesused 0 (every plane). */
    void report_empty(int times = 1);
    /* VIDIOC_DQBUF of a multi-planar buffer reports bytesused 0 in its first `planes` planes only. */
    void report_empty_planes(uint32_t planes, int times = 1);
    /* VIDIOC_DQBUF sets V4L2_BUF_FLAG_ERROR: the driver says the data is corrupt. */
    void report_error_flag(int times = 1);
    /* VIDIOC_DQBUF reports a timestamp `ms` milliseconds before the frame's (at least 0). */
    void report_stamp_back(uint32_t ms, int times = 1);
    /* VIDIOC_DQBUF adds `flags` (V4L2_BUF_FLAG_PFRAME, _BFRAME, ...) to its reply. */
    void report_flags(uint32_t flags, int times = 1);
    /* VIDIOC_DQBUF reports `sequence` instead of the frame's own number. */
    void report_sequence(uint32_t sequence, int times = 1);
    /* No frames while held: select and poll time out, blocking DQBUF waits. */
    void hold(bool on);
    /* Holds once `frames` frames have been produced in all; hold(false) resumes. */
    void hold_after(uint64_t frames);
    /* The node disappears: ENODEV from every request, select/poll ready with an error. */
    void unplug();
    void unplug_after(uint64_t frames);
    void replug();
    void clear_faults();

    /* ---- inspection ---- */

    std::vector<LogEntry> log() const;
    std::vector<LogEntry> log(std::string_view request) const;   /* only that request */
    void clear_log();
    int open_count() const;           /* files open on the node; duplicated descriptors share one */
    int live_mappings() const;        /* mappings of its buffers not yet unmapped */
    bool streaming() const;
    uint32_t buffer_count() const;    /* buffers allocated by REQBUFS or read() */
    uint32_t queued_buffers() const;  /* buffers the driver holds, waiting or being filled */
    uint32_t done_buffers() const;    /* filled, waiting for DQBUF */
    uint64_t frames_produced() const; /* since the device was set up or reset */
    uint64_t frames_dropped() const;  /* frame slots that delivered nothing (drop_every, or no buffer queued) */
    bool wait_for_frames(uint64_t frames, std::chrono::milliseconds timeout) const;
    int32_t control(uint32_t id) const;   /* current value of a control */

    struct Impl;
    explicit Device(Impl* impl) : impl_(impl) {}
    Impl& impl() const { return *impl_; }

private:
    Impl* impl_;
};

/* The device on path, created with default settings when there is none. */
Device& device(std::string_view path = "/dev/video0");
/* Stops serving path until device(path) is asked for again. */
void remove_device(std::string_view path);
/* Applies settings; "device=PATH" selects the device later keys apply to. False when one was refused. */
bool configure(std::string_view settings);
/* Every key that configure() knows, in the order of README.md's tables. */
const std::vector<std::string_view>& setting_keys();
/* What is wrong with settings text, as configure() would refuse it (unknown key, bad value, with the valid
   values named); empty when every setting is fine. Applies nothing. */
std::string check_settings(std::string_view text);
/* Names of the DV timings an HDMI input offers (ENUM_DV_TIMINGS order), as the dv_timings setting takes them. */
const std::vector<std::string_view>& dv_timings_names();
/*
 * Back to the defaults: only "/dev/video0" with default settings and
 * "/dev/ion"; every simulated descriptor is forgotten (its real descriptor
 * closed), streaming stops, faults, logs and counters are cleared.
 */
void reset();

/* One flush-range request that reached the simulated ION device. */
struct FlushRecord {
    uintptr_t start = 0;
    uintptr_t end = 0;
    bool accepted = false;            /* the range lay inside a known mapping or user-pointer block */
    int error = 0;                    /* EINVAL when refused, or the injected errno */
};

class Ion {
public:
    const std::string& path() const;
    bool enabled() const;
    void enable(bool on);
    std::vector<FlushRecord> flushes() const;
    std::vector<LogEntry> log() const;
    void clear();                     /* flushes, log and faults */
    /* The flush-range request fails with errno error `times` times after `skip` that go through. */
    void fail(int error, int times = 1, int skip = 0);
    int open_count() const;
};
Ion& ion();

/* ---- the frame pattern, for checkers ---- */

struct Yuv {
    uint8_t y, u, v;
};
struct Rgb {
    uint8_t r, g, b;
};

/* 100% colour bars, BT.601 limited range: white, yellow, cyan, green, magenta, red, blue, black. */
inline constexpr Yuv bar_yuv[8] = {
    {235, 128, 128}, {210, 16, 146}, {170, 166, 16}, {145, 54, 34},
    {106, 202, 222}, {81, 90, 240},  {41, 240, 110}, {16, 128, 128},
};
inline constexpr Rgb bar_rgb[8] = {
    {255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
    {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0},
};
/* The marker block: grey, w/8 x h/8 pixels in the top-left corner of the unflipped picture. */
inline constexpr Yuv marker_yuv = {126, 128, 128};
inline constexpr Rgb marker_rgb = {128, 128, 128};

/* Bar under picture column x (unflipped) for a frame whose bars moved `shift` steps. */
constexpr unsigned bar_at(uint32_t x, uint32_t width, uint32_t shift = 0)
{
    return (x * 8 / width + shift) % 8;
}
/* Gradient luma at picture column x (unflipped). */
constexpr uint8_t gradient_luma(uint32_t x, uint32_t width)
{
    return static_cast<uint8_t>(16 + (219 * x) / (width > 1 ? width - 1 : 1));
}
constexpr uint8_t gradient_component(uint32_t x, uint32_t width)
{
    return static_cast<uint8_t>((255 * x) / (width > 1 ? width - 1 : 1));
}
/* A 12-bit Bayer sample for an 8-bit colour component. */
constexpr uint16_t bayer_sample(uint8_t component) { return static_cast<uint16_t>(component * 4095 / 255); }

/*
 * The frame counter: the sequence number, 32-bit little-endian, in the first
 * 4 bytes of the first plane of every uncompressed frame (they overwrite the
 * first pixels of the marker block). Compressed frames carry it in their
 * header instead.
 */
inline constexpr size_t counter_offset = 0;

/*
 * Compressed frames (MJPG, PJPG, H264) are a fake payload of
 * Config::payload bytes with this 32-byte header:
 *   0  start code: FF D8 FF FE (MJPG, PJPG) or 00 00 00 01 (H264)
 *   4  "V4L2SIM " (8 characters)
 *  12  pixel format, 32-bit little-endian
 *  16  sequence number, 32-bit little-endian
 *  20  width, 24 height, 28 payload length, 32-bit little-endian each
 * followed by filler bytes (offset & 0xff); MJPG and PJPG end with FF D9.
 * Flags: V4L2_BUF_FLAG_KEYFRAME on every MJPG/PJPG frame and on even-sequence
 * H264 frames, V4L2_BUF_FLAG_PFRAME on odd-sequence H264 frames.
 */
inline constexpr size_t compressed_header_size = 32;
inline constexpr char compressed_magic[9] = "V4L2SIM ";

}  // namespace v4l2sim
