/*
 * The two things every measurement drives against the simulated camera: the
 * plugin through the framework's loader, and a bare V4L2 capture loop over
 * the same node (select, DQBUF, QBUF and nothing else).
 */
#pragma once

#include <linux/videodev2.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench.h"
#include "krohost/host.h"
#include "krohost/loader.h"
#include "krov5x6vcapsrc.h"
#include "measure.h"

namespace bench {

inline constexpr const char* kNode = "/dev/video0";

// What the camera delivers and how the consumer asks for it.
struct Stream {
    uint32_t width = 640;
    uint32_t height = 480;
    uint32_t pixelformat = V4L2_PIX_FMT_YUYV;
    uint32_t buffers = 4;
    uint32_t fps = 0;            // 0: unpaced, each queued buffer completes at once
    // For a real node: the plugin's frame interval fps_n/fps_d in seconds
    // (0/0: 1/fps) and its plane count (0: single-plane).
    std::string device = kNode;
    uint32_t interval_n = 0;
    uint32_t interval_d = 0;
    uint32_t mplane = 0;
    int32_t input = -1;          // the video input to select, -1: the plugin's default
};

// What the command line asks of a real node (--device, size, format,
// interval, planes, buffers).
Stream node_stream(const Options& options);

// The simulated camera's settings for a stream: frames as fast as possible
// (or at fps), each buffer painted once, no request log, so that what is
// measured is the consumer and not the simulator's bookkeeping.
std::string camera_settings(const Stream& stream);
// Applies them to the in-process simulated camera's node stream.device.
void configure_camera(const Stream& stream);
// The environment that has the preloaded simulator serve the stream.
std::vector<std::string> simulator_env(const Stream& stream);
// v4l2-ctl streaming `frames` from the stream's node into memory-mapped
// buffers, as many as the stream asks for.
std::vector<std::string> v4l2ctl_args(const std::string& program, const Stream& stream, uint64_t frames);

// The plugin built in this tree, loaded once.
krohost::Plugin& plugin();

// Drops the last reference, which runs the plugin's finalize callback.
struct FrameRelease {
    void operator()(KroBuffer* buffer) const { kro_buffer_unref(buffer); }
};
using Frame = std::unique_ptr<KroBuffer, FrameRelease>;

// One plugin instance configured for a stream through setformat.
class PluginSession {
public:
    explicit PluginSession(const Stream& stream);
    ~PluginSession();
    PluginSession(const PluginSession&) = delete;
    PluginSession& operator=(const PluginSession&) = delete;

    bool start();
    void stop();
    Frame create() { return Frame(instance_.create()); }
    V5x6VcapSrc* src() const { return instance_.as<V5x6VcapSrc>(); }
    // The driver timestamp of a frame the plugin produced, in nanoseconds of
    // CLOCK_MONOTONIC: the run's first timestamp plus the frame's pts (us).
    int64_t frame_time_ns(const KroBuffer* frame) const;

private:
    krohost::Instance instance_;
    bool started_ = false;
};

// A capture loop written straight against V4L2, with memory-mapped buffers.
class BareCapture {
public:
    explicit BareCapture(const Stream& stream);
    ~BareCapture();
    BareCapture(const BareCapture&) = delete;
    BareCapture& operator=(const BareCapture&) = delete;

    bool ok() const { return ok_; }
    // select, then DQBUF (again after EAGAIN). False, said on stderr, on
    // any other error or when no frame came for 3 s. Counts the frames the
    // driver's sequence skipped over since the first one dequeued.
    bool dequeue(v4l2_buffer& buffer);
    // Frames lost so far: the gaps in the dequeued buffers' sequence numbers
    // (forward jumps); a sequence that did not grow counts as a step back.
    uint64_t lost() const { return lost_; }
    uint64_t sequence_steps_back() const { return steps_back_; }
    // The delivered rate: frames over the span of their driver timestamps
    // (first to last dequeued), 0 before two frames.
    double measured_fps() const;
    bool requeue(v4l2_buffer& buffer);
    // select, DQBUF, QBUF: one frame through the driver.
    bool cycle()
    {
        v4l2_buffer buffer;
        return dequeue(buffer) && requeue(buffer);
    }

private:
    // A descriptor of the stream's type, the plane table attached when multi-planar.
    v4l2_buffer blank();

    Fd fd_;
    std::string device_;
    std::vector<Mapping> mappings_;
    v4l2_buf_type type_ = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    v4l2_plane planes_[VIDEO_MAX_PLANES] = {};
    bool ok_ = false;
    bool sequenced_ = false;   // a buffer dequeued, next_sequence_ valid
    uint32_t next_sequence_ = 0;
    uint64_t lost_ = 0;
    uint64_t steps_back_ = 0;
    uint64_t dequeued_ = 0;
    int64_t first_us_ = 0, last_us_ = 0;
};

} // namespace bench
