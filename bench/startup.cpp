/*
 * Start time: from start's call to its return on a node whose first frame is
 * ready one frame interval after streaming began, as a sensor's is. The
 * simulated camera is held until then: a watcher sees the stream begin and
 * lets the producer go one interval later.
 */

#include <atomic>
#include <iostream>
#include <thread>

#include "bench.h"
#include "session.h"
#include "v4l2sim/v4l2sim.h"

namespace bench {

namespace {

int64_t thread_cpu_ns()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

struct StartSample {
    double total_ms = 0;          // start's call to its return
    double to_stream_ms = 0;      // start's call to the stream running (negotiation, pool, STREAMON)
    double ready_to_return_us = 0;// first frame's timestamp to start's return
    double cpu_ms = 0;            // CPU time of the calling thread during start
};

std::optional<StartSample> measure_start(const Stream& stream)
{
    v4l2sim::Device& camera = v4l2sim::device(kNode);
    camera.hold(true);
    const int64_t interval_ns = 1000000000LL / stream.fps;
    std::atomic<int64_t> streaming_at{0};
    std::atomic<bool> give_up{false};
    std::thread watcher([&] {
        while (!camera.streaming() && !give_up.load())
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        const int64_t seen = monotonic_ns();
        streaming_at = seen;
        const int64_t release_at = seen + interval_ns;
        while (monotonic_ns() < release_at)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        camera.hold(false);
    });

    PluginSession session(stream);
    const int64_t cpu0 = thread_cpu_ns();
    const int64_t called = monotonic_ns();
    const bool started = session.start();
    const int64_t returned = monotonic_ns();
    const int64_t cpu = thread_cpu_ns() - cpu0;
    give_up = true;
    watcher.join();
    camera.hold(false);
    if (!started)
        return std::nullopt;
    // The frame that ended start's test capture is the one the first create returns.
    Frame first = session.create();
    if (!first)
        return std::nullopt;
    StartSample s;
    s.total_ms = static_cast<double>(returned - called) / 1e6;
    s.to_stream_ms = static_cast<double>(streaming_at.load() - called) / 1e6;
    s.ready_to_return_us = static_cast<double>(returned - session.frame_time_ns(first.get())) / 1e3;
    s.cpu_ms = static_cast<double>(cpu) / 1e6;
    return s;
}

} // namespace

int run_start(const Options& options)
{
    const int repeats = options.rounds ? options.rounds : (options.quick ? 5 : 20);
    Stream stream;
    stream.fps = 30;
    configure_camera(stream);

    std::vector<double> total, to_stream, ready, cpu;
    for (int i = 0; i < repeats; ++i) {
        const auto s = measure_start(stream);
        if (!s) {
            std::cerr << "krobench start: start " << i << " failed\n";
            return 2;
        }
        total.push_back(s->total_ms);
        to_stream.push_back(s->to_stream_ms);
        ready.push_back(s->ready_to_return_us);
        cpu.push_back(s->cpu_ms);
    }
    Table table("start", "Start time, 640x480 YUYV, 4 buffers, 30 fps, first frame one interval (33.3 ms) after "
                         "the stream begins",
                {"measure", "median", "min", "max"});
    auto row = [&](const std::string& what, const std::vector<double>& v, int decimals) {
        table.add({what, fixed(median(v), decimals), fixed(percentile(v, 0), decimals),
                   fixed(percentile(v, 100), decimals)});
    };
    row("start's call to its return, ms", total, 2);
    row("of which until the stream runs (negotiation, pool, STREAMON), ms", to_stream, 2);
    row("first frame ready to start's return, us", ready, 1);
    row("CPU time of the calling thread, ms", cpu, 3);
    table.note(std::to_string(repeats) + " starts, each on a fresh instance. The stream's begin is seen by a "
               "watcher thread polling every 20 us; the first frame's readiness is its driver timestamp.");
    table.write(options.out_dir);
    return exit_status();
}

} // namespace bench
