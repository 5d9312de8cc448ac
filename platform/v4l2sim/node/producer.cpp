/*
 * The frame producer: one thread per streaming node that completes queued
 * buffers at the frame interval, paints them and applies the frame faults.
 */
#include "node/node.h"

#include <cerrno>

namespace v4l2sim {

using namespace detail;

std::chrono::nanoseconds Device::Impl::frame_interval() const
{
    using namespace std::chrono;
    auto as_ns = [](uint64_t num, uint64_t den) { return nanoseconds(num * 1000000000ull / den); };
    nanoseconds ns = cfg.interval.numerator && cfg.interval.denominator
                         ? as_ns(cfg.interval.numerator, cfg.interval.denominator)
                         : nanoseconds(33333333);
    const v4l2_fract& t = parm.timeperframe;
    if (t.numerator && t.denominator) {
        if (cfg.parm == ParmPacing::interval) ns = as_ns(t.numerator, t.denominator);
        if (cfg.parm == ParmPacing::rate) ns = as_ns(t.denominator, t.numerator);
    }
    return std::clamp<nanoseconds>(ns, microseconds(100), seconds(1));
}

void Device::Impl::producer_loop()
{
    using clock = std::chrono::steady_clock;
    std::unique_lock lock(mu);
    auto next = clock::now();
    while (!producer_stop) {
        if (held || gone) {
            producer_cv.wait(lock, [&] { return producer_stop || (!held && !gone); });
            next = clock::now();
            continue;
        }
        if (cfg.unpaced) {
            if (queued.empty()) {
                producer_cv.wait(lock, [&] { return producer_stop || held || gone || !queued.empty(); });
                continue;
            }
        } else {
            auto now = clock::now();
            if (now < next) {
                producer_cv.wait_until(lock, next, [&] { return producer_stop || held || gone; });
                continue;
            }
            next += frame_interval();
            if (next < now) next = now + frame_interval();   /* after a stall, no burst to catch up */
            if (queued.empty() || drops_this_slot()) {
                skip_frame_slot();   /* no buffer for this frame: dropped, as a sensor would */
                continue;
            }
        }
        if (cfg.unpaced && drops_this_slot()) {
            skip_frame_slot();
            continue;
        }
        uint32_t index = queued.front();
        queued.pop_front();
        complete_frame(lock, index);
    }
}

/* drop_every=N: the frame of every Nth slot (sequence N-1, 2N-1, ...) never arrives. */
bool Device::Impl::drops_this_slot() const
{
    return drop_every > 1 && (next_sequence + 1) % drop_every == 0;
}

void Device::Impl::skip_frame_slot()
{
    ++next_sequence;
    ++dropped;
}

bool Device::Impl::complete_frame(std::unique_lock<std::mutex>& lock, uint32_t index)
{
    SimBuffer& b = buffers[index];
    b.state = SimBuffer::State::active;
    PaintParams params;
    params.layout = layout;
    params.pattern = static_cast<Pattern>(test_pattern);
    const InputStatus status = status_of(input);
    /* without a signal (or lock) the receiver captures noise, as vivid does */
    if (status != InputStatus::ok && status != InputStatus::no_color) params.pattern = Pattern::noise;
    params.no_color = status == InputStatus::no_color;
    const v4l2_rect picture = source_rect();   /* the painter cuts it to the buffer */
    params.picture_width = picture.width;
    params.picture_height = picture.height;
    params.stride_error = cfg.stride_error;
    params.swap_chroma = cfg.swap_planes;
    const uint32_t sequence = next_sequence++;
    /* a frozen sensor sends the picture of its first frame again and again */
    params.sequence = cfg.frozen ? 0 : sequence;
    params.hflip = hflip != 0;
    params.vflip = vflip != 0;
    params.payload = cfg.payload;
    PaintTarget target;
    for (uint32_t p = 0; p < layout.num_planes && p < 3; ++p) {
        target.plane[p] = b.planes[p].kaddr;
        target.length[p] = b.planes[p].length;
    }
    const SimBuffer::Painted now{target.plane[0], layout.fourcc, layout.width, layout.height,
                                 params.hflip, params.vflip, params.pattern};
    const bool full = cfg.paint == Paint::every_frame || !b.painted_valid || !(b.painted == now);
    const uint64_t gen = generation;

    lock.unlock();
    uint32_t used[3];
    if (full) {
        paint_frame(params, target, used);
    } else {
        stamp_sequence(params, target);
        frame_bytesused(params, target, used);
    }
    lock.lock();

    if (producer_stop || generation != gen || index >= buffers.size()) return false;
    SimBuffer& done_buffer = buffers[index];
    if (done_buffer.state != SimBuffer::State::active) return false;
    done_buffer.painted = now;
    done_buffer.painted_valid = true;
    for (uint32_t p = 0; p < layout.num_planes && p < 3; ++p) done_buffer.planes[p].bytesused = used[p];
    uint32_t frame_flags = 0;
    const FormatInfo* info = find_format(layout.fourcc);
    if (info && info->family == Kind::compressed) {
        frame_flags = (layout.fourcc == V4L2_PIX_FMT_H264 && (sequence & 1)) ? V4L2_BUF_FLAG_PFRAME
                                                                                     : V4L2_BUF_FLAG_KEYFRAME;
    }
    done_buffer.flags = timestamp_flags | frame_flags;
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    done_buffer.timestamp.tv_sec = ts.tv_sec;
    done_buffer.timestamp.tv_usec = ts.tv_nsec / 1000;
    done_buffer.sequence = sequence;
    done_buffer.state = SimBuffer::State::done;
    done.push_back(index);
    ++frames;
    if (frames >= hold_at) {
        held = true;
        hold_at = UINT64_MAX;
    }
    if (frames >= unplug_at) {
        gone = true;
        unplug_at = UINT64_MAX;
    }
    update_readable();
    done_cv.notify_all();
    return true;
}

}  // namespace v4l2sim
