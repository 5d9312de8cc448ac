/*
 * Delivery latency: from the simulated frame's completion (its driver
 * timestamp, CLOCK_MONOTONIC) to create returning it, with downstream
 * holding a number of frames; and the time from a release to the next
 * create's return when every buffer was out with downstream.
 */
#include <condition_variable>
#include <deque>
#include <iostream>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "bench.h"
#include "session.h"

namespace bench {

namespace {

struct LatencyCase {
    uint32_t fps;        // 0: unpaced
    uint32_t buffers;
    uint32_t hold;       // frames downstream keeps; it drops the oldest beyond that
};

struct LatencyResult {
    std::vector<double> latency_us;
    double frames_per_s = 0;
};

// The simulated camera set up for a case, and the stream that asks for it.
Stream configured_stream(const LatencyCase& c)
{
    Stream stream;
    stream.fps = c.fps;
    stream.buffers = c.buffers;
    configure_camera(stream);
    return stream;
}

// What both consumers count. The frames queued before the first create are
// as old as the start, so the ring turns over once before anything counts;
// after that, each frame's latency and the rate they came at.
class LatencyCount {
public:
    LatencyCount(const LatencyCase& c, uint64_t frames) : settle_(c.buffers + 2), frames_(frames)
    {
        result_.latency_us.reserve(frames);
    }

    // Frames to take in all, the settling ones included.
    uint64_t total() const { return settle_ + frames_; }

    // Frame i reached the consumer at returned_ns; the driver completed it at frame_ns.
    void add(uint64_t i, int64_t returned_ns, int64_t frame_ns)
    {
        if (i == settle_)
            first_counted_ = returned_ns;
        if (i >= settle_)
            result_.latency_us.push_back(static_cast<double>(returned_ns - frame_ns) / 1e3);
    }

    LatencyResult finish()
    {
        const int64_t span = monotonic_ns() - first_counted_;
        result_.frames_per_s = static_cast<double>(frames_) * 1e9 / static_cast<double>(span);
        return std::move(result_);
    }

private:
    const uint64_t settle_;
    const uint64_t frames_;
    int64_t first_counted_ = 0;
    LatencyResult result_;
};

std::optional<LatencyResult> measure_latency(const LatencyCase& c, uint64_t frames)
{
    PluginSession session(configured_stream(c));
    if (!session.start())
        return std::nullopt;

    LatencyCount tally(c, frames);
    std::deque<Frame> held;
    for (uint64_t i = 0; i < tally.total(); ++i) {
        Frame frame = session.create();
        const int64_t returned = monotonic_ns();
        if (!frame)
            return std::nullopt;
        tally.add(i, returned, session.frame_time_ns(frame.get()));
        held.push_back(std::move(frame));
        while (held.size() > c.hold)
            held.pop_front();
    }
    return tally.finish();
}

// The same with the bare loop: it holds driver buffers dequeued, and its
// frame time is the timestamp of the dequeued descriptor.
std::optional<LatencyResult> measure_bare_latency(const LatencyCase& c, uint64_t frames)
{
    BareCapture capture(configured_stream(c));
    if (!capture.ok())
        return std::nullopt;

    LatencyCount tally(c, frames);
    std::deque<v4l2_buffer> held;
    for (uint64_t i = 0; i < tally.total(); ++i) {
        v4l2_buffer buffer;
        if (!capture.dequeue(buffer))
            return std::nullopt;
        const int64_t returned = monotonic_ns();
        const int64_t frame_ns =
            static_cast<int64_t>(buffer.timestamp.tv_sec) * 1000000000 + buffer.timestamp.tv_usec * 1000;
        tally.add(i, returned, frame_ns);
        held.push_back(buffer);
        while (held.size() > c.hold) {
            if (!capture.requeue(held.front()))
                return std::nullopt;
            held.pop_front();
        }
    }
    return tally.finish();
}

std::string rate_text(uint32_t fps) { return fps ? std::to_string(fps) + " fps" : "unpaced"; }

// ---- release to the next create, every buffer out ----

struct Delivered {
    Frame frame;
    int64_t returned_ns;
};

// The streaming thread's side: create after create, each frame handed over
// with the moment create returned it.
class Streamer {
public:
    Streamer(PluginSession& session, uint64_t frames)
        : thread_([this, &session, frames] {
              for (uint64_t i = 0; i < frames; ++i) {
                  Frame frame = session.create();
                  const int64_t returned = monotonic_ns();
                  std::lock_guard lock(mutex_);
                  delivered_.push_back({std::move(frame), returned});
                  arrived_.notify_one();
              }
          })
    {
    }
    ~Streamer() { thread_.join(); }

    Delivered next()
    {
        std::unique_lock lock(mutex_);
        arrived_.wait(lock, [this] { return !delivered_.empty(); });
        Delivered d = std::move(delivered_.front());
        delivered_.pop_front();
        return d;
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<Delivered> delivered_;
    std::thread thread_;
};

std::optional<std::vector<double>> measure_release_wait(uint32_t buffers, uint64_t samples)
{
    Stream stream;
    stream.buffers = buffers;
    configure_camera(stream);
    PluginSession session(stream);
    if (!session.start())
        return std::nullopt;

    std::vector<double> wait_us;
    std::deque<Frame> held;
    bool failed = false;
    {
        Streamer streamer(session, buffers + samples);
        for (uint32_t i = 0; i < buffers; ++i) {
            Delivered d = streamer.next();
            failed |= !d.frame;
            held.push_back(std::move(d.frame));
        }
        // Long enough for create to be in its wait for a free buffer, and
        // spread over one pause of that wait, so that the release falls at
        // every phase of it.
        std::minstd_rand spread(1);
        for (uint64_t i = 0; i < samples; ++i) {
            std::this_thread::sleep_for(std::chrono::microseconds(15000 + spread() % 10000));
            const int64_t released = monotonic_ns();
            held.pop_front();
            Delivered d = streamer.next();
            failed |= !d.frame;
            wait_us.push_back(static_cast<double>(d.returned_ns - released) / 1e3);
            held.push_back(std::move(d.frame));
        }
    }
    held.clear();
    if (failed)
        return std::nullopt;
    return wait_us;
}

} // namespace

int run_latency(const Options& options)
{
    const uint64_t paced_frames = options.frames ? options.frames : (options.quick ? 60 : 200);
    const uint64_t unpaced_frames = options.quick ? 5000 : 50000;
    std::vector<LatencyCase> cases;
    for (uint32_t fps : {30u, 0u}) {
        for (uint32_t buffers : {2u, 8u}) {
            std::set<uint32_t> holds = {0, 1, buffers - 1};
            for (uint32_t hold : holds)
                cases.push_back({fps, buffers, hold});
        }
    }

    Table table("latency", "Delivery latency: frame completion to create's return, 640x480 YUYV",
                {"rate", "buffers", "held downstream", "frames", "median us", "p99 us", "max us", "frames/s",
                 "bare median us", "bare p99 us"});
    for (const LatencyCase& c : cases) {
        const uint64_t frames = c.fps ? paced_frames : unpaced_frames;
        const auto r = measure_latency(c, frames);
        const auto b = measure_bare_latency(c, frames);
        if (!r || !b) {
            std::cerr << "krobench latency: " << rate_text(c.fps) << ", " << c.buffers << " buffers, hold " << c.hold
                      << ": " << (r ? "bare loop" : "plugin") << " capture failed\n";
            return 2;
        }
        table.add({rate_text(c.fps), count(c.buffers), count(c.hold), count(static_cast<long>(frames)),
                   fixed(median(r->latency_us), 1), fixed(percentile(r->latency_us, 99), 1),
                   fixed(percentile(r->latency_us, 100), 1), fixed(r->frames_per_s, 1),
                   fixed(median(b->latency_us), 1), fixed(percentile(b->latency_us, 99), 1)});
    }
    table.note("Latency is the time create returned (CLOCK_MONOTONIC) minus the frame's driver timestamp "
               "(the run's first timestamp plus the buffer's pts, microseconds). Downstream keeps the newest "
               "\"held\" frames and releases the oldest on the streaming thread. The bare columns are the "
               "select/DQBUF/QBUF loop under the same settings, holding as many driver buffers, with the "
               "dequeued descriptor's timestamp. Unpaced, every queued buffer "
               "completes at once, so a frame waits behind the ones completed before it: with 8 buffers and "
               "nothing held the figure is the queue depth times the cycle time, not a delay of the plugin.");
    table.write(options.out_dir);
    return exit_status();
}

int run_release(const Options& options)
{
    const uint64_t samples = options.frames ? options.frames : (options.quick ? 20 : 100);
    Table table("release", "Release to the next create's return, every buffer out downstream (unpaced)",
                {"buffers", "samples", "median us", "p99 us", "min us", "max us"});
    for (uint32_t buffers : {2u, 8u}) {
        const auto r = measure_release_wait(buffers, samples);
        if (!r) {
            std::cerr << "krobench release: " << buffers << " buffers: capture failed\n";
            return 2;
        }
        table.add({count(buffers), count(static_cast<long>(samples)), fixed(median(*r), 1),
                   fixed(percentile(*r, 99), 1), fixed(percentile(*r, 0), 1), fixed(percentile(*r, 100), 1)});
    }
    table.note("Create runs on a streaming thread of its own; the releasing thread waits 15 to 25 ms (spread evenly) "
               "so that create is in its wait for a free buffer, then drops the oldest frame. The wait checks for a free "
               "buffer once per pause of 10 ms, so the figures spread over 0..10 ms by design.");
    table.write(options.out_dir);
    return exit_status();
}

} // namespace bench
