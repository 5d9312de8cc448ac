/*
 * krobench: the performance measurements of the plugin on the simulated
 * camera, in-process (the simulator is linked in and serves "/dev/video0").
 *
 *   krobench cycle|latency|release|footprint|start [--out DIR] [--quick]
 *                                                  [--rounds N] [--frames N]
 *   krobench loop plugin|bare [--frames N]
 *
 * "loop" runs one capture loop and nothing else, for perf and callgrind:
 * the loops are the functions bench::plugin_loop and bench::bare_loop, so
 * callgrind's --toggle-collect can count exactly their instructions.
 */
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

} // namespace bench

namespace {

int usage()
{
    std::cerr << "usage: krobench cycle|latency|release|footprint|start [--out DIR] [--quick] [--rounds N] "
                 "[--frames N]\n"
                 "       krobench loop plugin|bare [--frames N]\n";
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
    return usage();
}
