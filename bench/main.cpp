/*
 * krobench: the performance measurements of the plugin on the simulated
 * camera, in-process (the simulator is linked in and serves "/dev/video0").
 *
 *   krobench cycle|latency|release|footprint|start [--out DIR] [--quick]
 *                                                  [--rounds N] [--frames N]
 *   krobench loop plugin|bare [--frames N]
 *   krobench node --device PATH [--width W --height H --format FOURCC
 *                 --interval N/D --mplane P --buffers B] [--frames N]
 *
 * "loop" runs one capture loop and nothing else, for perf and callgrind:
 * the loops are the functions bench::plugin_loop and bench::bare_loop, so
 * callgrind's --toggle-collect can count exactly their instructions.
 */
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "bench.h"
#include "session.h"

namespace bench {

__attribute__((noinline)) uint64_t plugin_loop(PluginSession& session, uint64_t frames)
{
    uint64_t delivered = 0;
    for (uint64_t i = 0; i < frames; ++i)
        delivered += session.create() != nullptr;
    return delivered;
}

__attribute__((noinline)) uint64_t bare_loop(BareCapture& capture, uint64_t frames)
{
    uint64_t delivered = 0;
    for (uint64_t i = 0; i < frames; ++i)
        delivered += capture.cycle();
    return delivered;
}

int run_loop(const Options& options)
{
    const uint64_t frames = options.frames ? options.frames : 100000;
    Stream stream;
    configure_camera(stream);
    uint64_t delivered = 0;
    const int64_t cpu0 = process_cpu_ns();
    if (options.loop_kind == "plugin") {
        PluginSession session(stream);
        if (!session.start())
            return 2;
        delivered = plugin_loop(session, frames);
    } else if (options.loop_kind == "bare") {
        BareCapture capture(stream);
        if (!capture.ok())
            return 2;
        delivered = bare_loop(capture, frames);
    } else {
        std::cerr << "krobench loop: plugin or bare\n";
        return 64;
    }
    const int64_t cpu = process_cpu_ns() - cpu0;
    std::cout << options.loop_kind << " loop: " << delivered << " frames, "
              << fixed(static_cast<double>(cpu) / static_cast<double>(frames), 0) << " CPU ns/frame\n";
    return delivered == frames ? 0 : 1;
}

// The plugin's create-and-release cycle on one thread against a real node,
// with the simulator serving nothing (the caller sets
// V4L2SIM_CONFIG="paths=;ion=off"): what the plugin costs per frame on a
// real driver, without a capture tool's downstream threads.
int run_node(const Options& options)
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
    const uint64_t frames = options.frames ? options.frames : 100;

    PluginSession session(stream);
    if (!session.start()) {
        std::cerr << "krobench node: start on " << options.device << " failed\n";
        return 2;
    }
    int64_t first_pts = 0, last_pts = 0;
    const int64_t cpu0 = process_cpu_ns();
    for (uint64_t i = 0; i < frames; ++i) {
        Frame frame = session.create();
        if (!frame) {
            std::cerr << "krobench node: create failed after " << i << " frames\n";
            return 2;
        }
        if (i == 0)
            first_pts = frame->pts;
        last_pts = frame->pts;
    }
    const int64_t cpu = process_cpu_ns() - cpu0;
    const double fps = frames > 1 && last_pts > first_pts
                           ? static_cast<double>(frames - 1) * 1e6 / static_cast<double>(last_pts - first_pts)
                           : 0.0;
    std::cout << "frames " << frames << " measured_fps " << fixed(fps, 4) << " cpu_ns_per_frame "
              << fixed(static_cast<double>(cpu) / static_cast<double>(frames), 0) << "\n";
    return 0;
}

} // namespace bench

namespace {

int usage()
{
    std::cerr << "usage: krobench cycle|latency|release|footprint|start [--out DIR] [--quick] [--rounds N] "
                 "[--frames N]\n"
                 "       krobench loop plugin|bare [--frames N]\n"
                 "       krobench node --device PATH [--width W] [--height H] [--format FOURCC] [--interval N/D]\n"
                 "                     [--mplane P] [--buffers B] [--frames N]\n";
    return 64;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return usage();
    const std::string command = argv[1];
    bench::Options options;
    int i = 2;
    if (command == "loop") {
        if (argc < 3)
            return usage();
        options.loop_kind = argv[2];
        i = 3;
    }
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--quick")
            options.quick = true;
        else if (arg == "--out" && has_value)
            options.out_dir = argv[++i];
        else if (arg == "--rounds" && has_value)
            options.rounds = std::atoi(argv[++i]);
        else if (arg == "--frames" && has_value)
            options.frames = std::strtoull(argv[++i], nullptr, 10);
        else if (arg == "--device" && has_value)
            options.device = argv[++i];
        else if (arg == "--width" && has_value)
            options.width = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        else if (arg == "--height" && has_value)
            options.height = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        else if (arg == "--format" && has_value)
            options.format = argv[++i];
        else if (arg == "--mplane" && has_value)
            options.mplane = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        else if (arg == "--buffers" && has_value)
            options.buffers = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        else if (arg == "--interval" && has_value) {
            if (std::sscanf(argv[++i], "%u/%u", &options.interval_n, &options.interval_d) != 2)
                return usage();
        }
        else
            return usage();
    }

    // The wait for a free buffer traces once per pause; that is expected here.
    krohost::set_trace_echo(false);
    krohost::set_error_echo(false);
    bench::plugin();

    if (command == "cycle")
        return bench::run_cycle(options);
    if (command == "latency")
        return bench::run_latency(options);
    if (command == "release")
        return bench::run_release(options);
    if (command == "footprint")
        return bench::run_footprint(options);
    if (command == "start")
        return bench::run_start(options);
    if (command == "loop")
        return bench::run_loop(options);
    if (command == "node" && !options.device.empty())
        return bench::run_node(options);
    return usage();
}
