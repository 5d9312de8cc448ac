#include "session.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/select.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "v4l2sim/v4l2sim.h"
#include <pixfmt/pixfmt.h>

namespace bench {

namespace {

// Repeats a request that a signal interrupted, so callers see only real failures, with errno still
// set by the last attempt.
int xioctl(int fd, unsigned long request, void* arg)
{
    int r;
    do {
        r = ioctl(fd, request, arg);
    } while (r == -1 && errno == EINTR);
    return r;
}

} // namespace

// Has to agree with configure_camera, so that both routes give the same camera. An fps of 0 ends
// the text in "unpaced=1", an fps of 200 in "unpaced=0;fps=200".
std::string camera_settings(const Stream& stream)
{
    std::string settings = "log=0;paint=once;format=" + pixfmt::fourcc_text(stream.pixelformat) +
                           ";size=" + std::to_string(stream.width) + "x" + std::to_string(stream.height);
    if (stream.fps == 0)
        settings += ";unpaced=1";
    else
        settings += ";unpaced=0;fps=" + std::to_string(stream.fps);
    return settings;
}

Stream node_stream(const Options& options)
{
    Stream stream;
    stream.device = options.device;
    stream.width = options.width;
    stream.height = options.height;
    std::memcpy(&stream.pixelformat, options.format.c_str(), std::min<size_t>(4, options.format.size()));
    stream.buffers = options.buffers;
    stream.interval_n = options.interval_n;
    stream.interval_d = options.interval_d;
    stream.mplane = options.mplane;
    stream.input = options.input;
    return stream;
}

void configure_camera(const Stream& stream)
{
    v4l2sim::Config config;
    config.log = false;
    config.paint = v4l2sim::Paint::once;
    config.pixelformat = stream.pixelformat;
    config.width = stream.width;
    config.height = stream.height;
    config.unpaced = stream.fps == 0;
    // The interval is in seconds per frame: 200 fps gives 1/200, or 5 ms. Unpaced streams get
    // 1/30, which avoids a zero denominator.
    config.interval = {1, stream.fps ? stream.fps : 30};
    v4l2sim::device(stream.device).set_config(config);
}

std::vector<std::string> simulator_env(const Stream& stream)
{
    return {std::string("LD_PRELOAD=") + V4L2SIM_LIBRARY, "V4L2SIM_CONFIG=" + camera_settings(stream)};
}

std::vector<std::string> v4l2ctl_args(const std::string& program, const Stream& stream, uint64_t frames)
{
    std::string fourcc = pixfmt::fourcc_text(stream.pixelformat);
    if (stream.mplane > 1)
        fourcc = stream.pixelformat == V4L2_PIX_FMT_NV12 ? "NM12" : stream.pixelformat == V4L2_PIX_FMT_NV21 ? "NM21" : "YM12";
    return {program, "-d", stream.device,
            "--set-fmt-video=width=" + std::to_string(stream.width) + ",height=" + std::to_string(stream.height) +
                ",pixelformat=" + fourcc,
            "--stream-mmap=" + std::to_string(stream.buffers), "--stream-count=" + std::to_string(frames)};
}

// The static's initialisation runs once even when several threads build their sessions at the same
// time. A failed load ends the process with status 2, so callers need no null check.
krohost::Plugin& plugin()
{
    static std::unique_ptr<krohost::Plugin> loaded = [] {
        std::string error;
        auto opened = krohost::Plugin::open(krohost::built_plugin_path(), &error);
        if (!opened) {
            std::fprintf(stderr, "krobench: cannot load the plugin: %s\n", error.c_str());
            std::exit(2);
        }
        return opened;
    }();
    return *loaded;
}

PluginSession::PluginSession(const Stream& stream) : instance_(plugin())
{
    krohost::StructurePtr format = krohost::make_structure("format");
    krohost::structure_set_string(format.get(), "device", stream.device);
    krohost::structure_set_uint32(format.get(), "width", stream.width);
    krohost::structure_set_uint32(format.get(), "height", stream.height);
    krohost::structure_set_uint32(format.get(), "pixelformat", stream.pixelformat);
    krohost::structure_set_uint32(format.get(), "buffers", stream.buffers);
    krohost::structure_set_uint32(format.get(), "io", 1);
    // fps_n / fps_d is the frame interval in seconds, as timeperframe has it.
    const bool interval_given = stream.interval_n && stream.interval_d;
    krohost::structure_set_uint32(format.get(), "fps_n", interval_given ? stream.interval_n : 1);
    krohost::structure_set_uint32(format.get(), "fps_d", interval_given ? stream.interval_d : (stream.fps ? stream.fps : 30));
    if (stream.mplane)
        krohost::structure_set_uint32(format.get(), "mplane", stream.mplane);
    if (stream.input >= 0)
        krohost::structure_set_uint32(format.get(), "input", static_cast<uint32_t>(stream.input));
    instance_.setformat(format.get());
}

PluginSession::~PluginSession() { stop(); }

bool PluginSession::start()
{
    started_ = instance_.start() == 0;
    return started_;
}

// Does nothing unless the last start succeeded, so an explicit stop followed by the destructor's
// stops the instance once.
void PluginSession::stop()
{
    if (started_)
        instance_.stop();
    started_ = false;
}

// Valid only for a frame of this session's current run, since pts counts from that run's first
// timestamp. A first timestamp of 12 s 500000 us and a pts of 5000 give 12505000 us, returned as
// 12505000000 ns.
int64_t PluginSession::frame_time_ns(const KroBuffer* frame) const
{
    const timeval& first = src()->first_ts;
    const int64_t first_us = static_cast<int64_t>(first.tv_sec) * 1000000 + first.tv_usec;
    return (first_us + frame->pts) * 1000;
}

// Each failing step returns early with ok_ still false, and the destructor then undoes whatever
// was set up. The descriptor is non-blocking so that waiting happens in select, where it has a
// time limit.
BareCapture::BareCapture(const Stream& stream)
    : fd_(open(stream.device.c_str(), O_RDWR | O_NONBLOCK)), device_(stream.device)
{
    if (!fd_)
        return;
    v4l2_format format{};
    if (stream.mplane > 1) {
        // The multi-planar driver format of the plugin's NV12 (or NV21) over two planes.
        type_ = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
        format.type = type_;
        format.fmt.pix_mp.width = stream.width;
        format.fmt.pix_mp.height = stream.height;
        format.fmt.pix_mp.pixelformat =
            stream.pixelformat == V4L2_PIX_FMT_NV21 ? V4L2_PIX_FMT_NV21M : V4L2_PIX_FMT_NV12M;
        format.fmt.pix_mp.field = V4L2_FIELD_NONE;
    } else {
        format.type = type_;
        format.fmt.pix.width = stream.width;
        format.fmt.pix.height = stream.height;
        format.fmt.pix.pixelformat = stream.pixelformat;
        format.fmt.pix.field = V4L2_FIELD_NONE;
    }
    if (xioctl(fd_.get(), VIDIOC_S_FMT, &format) == -1)
        return;
    if (stream.fps || (stream.interval_n && stream.interval_d)) {
        v4l2_streamparm parm{};
        parm.type = type_;
        parm.parm.capture.timeperframe = stream.interval_n && stream.interval_d
                                             ? v4l2_fract{stream.interval_n, stream.interval_d}
                                             : v4l2_fract{1, stream.fps};
        xioctl(fd_.get(), VIDIOC_S_PARM, &parm);
    }
    v4l2_requestbuffers request{};
    request.count = stream.buffers;
    request.type = type_;
    request.memory = V4L2_MEMORY_MMAP;
    if (xioctl(fd_.get(), VIDIOC_REQBUFS, &request) == -1)
        return;
    // REQBUFS writes back the number of buffers the driver granted, which may differ from the
    // number requested, so the loop follows request.count.
    for (uint32_t i = 0; i < request.count; ++i) {
        v4l2_buffer buffer = blank();
        buffer.index = i;
        if (xioctl(fd_.get(), VIDIOC_QUERYBUF, &buffer) == -1)
            return;
        const bool multi = type_ == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
        for (uint32_t p = 0; p < (multi ? std::min<uint32_t>(buffer.length, VIDEO_MAX_PLANES) : 1); ++p) {
            // A multi-planar buffer's length is its number of planes, and the byte sizes are in
            // planes_, which QUERYBUF has just filled. Four buffers of two planes make eight
            // mappings.
            const uint32_t length = multi ? planes_[p].length : buffer.length;
            const off_t offset = multi ? planes_[p].m.mem_offset : buffer.m.offset;
            void* address = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_.get(), offset);
            if (address == MAP_FAILED)
                return;
            mappings_.emplace_back(address, length);
        }
        // Every buffer is queued before STREAMON, so the driver has somewhere to put the first
        // frames.
        if (xioctl(fd_.get(), VIDIOC_QBUF, &buffer) == -1)
            return;
    }
    ok_ = xioctl(fd_.get(), VIDIOC_STREAMON, &type_) == 0;
}

// The order matters: streaming stops before the memory is unmapped, and the mappings go before the
// request for zero buffers, because a driver may refuse to free buffers that are still mapped.
BareCapture::~BareCapture()
{
    if (!fd_)
        return;
    xioctl(fd_.get(), VIDIOC_STREAMOFF, &type_);
    mappings_.clear();
    v4l2_requestbuffers release{};
    release.type = type_;
    release.memory = V4L2_MEMORY_MMAP;
    xioctl(fd_.get(), VIDIOC_REQBUFS, &release);
}

bool BareCapture::dequeue(v4l2_buffer& buffer)
{
    // As long as the plugin's create waits (three waits of a second), so
    // that a guest that stalls now and then fails neither loop alone.
    for (int quiet = 0; quiet < 3;) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(fd_.get(), &readable);
        timeval timeout{1, 0};
        const int ready = select(fd_.get() + 1, &readable, nullptr, nullptr, &timeout);
        if (ready == 0) {
            ++quiet;
            continue;
        }
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0) {
            std::fprintf(stderr, "krobench: bare loop on %s: select: %s\n", device_.c_str(), std::strerror(errno));
            return false;
        }
        buffer = blank();
        if (xioctl(fd_.get(), VIDIOC_DQBUF, &buffer) == 0) {
            const int64_t stamp_us =
                static_cast<int64_t>(buffer.timestamp.tv_sec) * 1000000 + buffer.timestamp.tv_usec;
            const auto gap = static_cast<int32_t>(buffer.sequence - next_sequence_);
            if (sequenced_ && gap > 0)
                lost_ += static_cast<uint64_t>(gap);
            else if (sequenced_ && gap < 0)
                ++steps_back_;
            if (!sequenced_)
                first_us_ = stamp_us;
            last_us_ = stamp_us;
            ++dequeued_;
            sequenced_ = true;
            next_sequence_ = buffer.sequence + 1;
            return true;
        }
        if (errno != EAGAIN) {
            std::fprintf(stderr, "krobench: bare loop on %s: VIDIOC_DQBUF: %s\n", device_.c_str(), std::strerror(errno));
            return false;
        }
    }
    std::fprintf(stderr, "krobench: bare loop on %s: no frame for 3 s\n", device_.c_str());
    return false;
}

double BareCapture::measured_fps() const
{
    return dequeued_ > 1 && last_us_ > first_us_
               ? static_cast<double>(dequeued_ - 1) * 1e6 / static_cast<double>(last_us_ - first_us_)
               : 0.0;
}

v4l2_buffer BareCapture::blank()
{
    v4l2_buffer buffer{};
    buffer.type = type_;
    buffer.memory = V4L2_MEMORY_MMAP;
    if (type_ == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE) {
        // One plane table for every descriptor: the loop has one in flight.
        std::memset(planes_, 0, sizeof planes_);
        buffer.m.planes = planes_;
        // Going in, this is the capacity of the plane table; the driver replaces it with the
        // number of planes in use.
        buffer.length = VIDEO_MAX_PLANES;
    }
    return buffer;
}

// Takes the descriptor that dequeue filled, whose index names the buffer. Without this call the
// queue drains: with four buffers, a fifth dequeue would find none left to fill and time out.
bool BareCapture::requeue(v4l2_buffer& buffer) { return xioctl(fd_.get(), VIDIOC_QBUF, &buffer) == 0; }

} // namespace bench
