/*
 * krobench: the performance measurements of the plugin on the simulated
 * camera, in-process (the simulator is linked in and serves "/dev/video0").
 *
 *   krobench cycle|latency|release|footprint|start [--out DIR] [--quick]
 *                                                  [--rounds N] [--frames N]
 *   krobench loop plugin|bare [--frames N] [--fps F --width W --height H
 *                              --format FOURCC --mplane P --buffers B]
 *   krobench scale [--devices PATH,PATH,...] [--quick] [--rounds N] [--frames N]
 *   krobench consumers [--out DIR] [--quick] [--rounds N] [--frames N]
 *   krobench node --device PATH [--width W --height H --format FOURCC
 *                 --interval N/D --mplane P --buffers B] [--frames N]
 *
 * "loop" runs one capture loop and nothing else, for perf and callgrind:
 * the loops are the functions bench::plugin_loop and bench::bare_loop, so
 * callgrind's --toggle-collect can count exactly their instructions.
 */
#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>

#include "bench.h"
#include "session.h"

namespace {
constexpr int exit_usage = 64;   // a command line krobench does not take
} // namespace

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
    stream.width = options.width;
    stream.height = options.height;
    std::memcpy(&stream.pixelformat, options.format.c_str(), std::min<size_t>(4, options.format.size()));
    stream.mplane = options.mplane;
    stream.fps = options.fps;
    if (options.buffers_given)
        stream.buffers = options.buffers;
    if (options.device.empty()) {
        configure_camera(stream);
    } else {
        // A real node (with V4L2SIM_CONFIG="paths=;ion=off" the simulator serves nothing).
        stream.device = options.device;
        if (options.loop_interval_given) {
            stream.interval_n = options.interval_n;
            stream.interval_d = options.interval_d;
        }
    }
    uint64_t delivered = 0, lost = 0, steps_back = 0;
    double measured_fps = 0;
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
        lost = capture.lost();
        steps_back = capture.sequence_steps_back();
        measured_fps = capture.measured_fps();
    } else {
        std::cerr << "krobench loop: plugin or bare\n";
        return exit_usage;
    }
    const int64_t cpu = process_cpu_ns() - cpu0;
    std::cout << options.loop_kind << " loop: " << delivered << " frames, "
              << fixed(static_cast<double>(cpu) / static_cast<double>(frames), 0) << " CPU ns/frame";
    // The bare loop's frames lost (gaps in the driver's sequence numbers)
    // and its delivered rate from the driver's timestamps.
    if (options.loop_kind == "bare") {
        std::cout << ", lost " << lost << ", measured_fps " << fixed(measured_fps, 2);
        if (steps_back)
            std::cout << ", sequence steps back " << steps_back;
    }
    std::cout << "\n";
    return delivered == frames ? 0 : 1;
}

// The plugin's create-and-release cycle on one thread against a real node,
// with the simulator serving nothing (the caller sets
// V4L2SIM_CONFIG="paths=;ion=off"): what the plugin costs per frame on a
// real driver, without a capture tool's downstream threads.
int run_node(const Options& options)
{
    const Stream stream = node_stream(options);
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

// The command line: one subcommand per measurement, their options as
// before; the parsed subcommand's name, or empty after --help or an error
// (then *status is the exit status).
std::string parse_command_line(int argc, char** argv, bench::Options& o, int* status)
{
    CLI::App app("krobench: the plugin's performance measurements on the simulated camera", "krobench");
    std::string interval = std::to_string(o.interval_n) + "/" + std::to_string(o.interval_d);
    std::string loop_interval;
    app.require_subcommand(1);
    auto measurement_options = [&o](CLI::App* sub) {
        sub->add_option("--out", o.out_dir, "write NAME.md and NAME.tsv into DIR");
        sub->add_flag("--quick", o.quick, "a short run that still checks the targets");
        sub->add_option("--rounds", o.rounds, "rounds (0: the measurement's default)")->check(CLI::NonNegativeNumber);
        sub->add_option("--frames", o.frames, "frames (0: the measurement's default)");
    };
    for (const char* name : {"cycle", "latency", "release", "footprint", "start", "scale", "consumers"}) {
        static const std::map<std::string, std::string> what = {
            {"cycle", "per-frame CPU: the plugin, a bare capture loop, v4l2-ctl"},
            {"latency", "frame completion to create's return"},
            {"release", "release to create's return, every buffer out"},
            {"footprint", "memory after 100 frames and after 100 000"},
            {"start", "start's call to its return"},
            {"scale", "N instances in one process (1, 2, 4, 8), one per node: CPU per frame and latency"},
            {"consumers", "krocap, v4l2-ctl, gst-launch and the loops as processes: CPU, calls, switches per frame"}};
        CLI::App* sub = app.add_subcommand(name, what.at(name));
        measurement_options(sub);
        if (std::string(name) == "scale") {
            sub->add_option("--devices", o.devices, "real capture nodes, one instance each (default: simulated ones)")
                ->delimiter(',');
            sub->add_option("--width", o.width, "frame width on real nodes")->capture_default_str();
            sub->add_option("--height", o.height, "frame height on real nodes")->capture_default_str();
            sub->add_option("--format", o.format, "the plugin's pixel format on real nodes")->capture_default_str();
            sub->add_option("--interval", interval, "frame interval N/D seconds on real nodes")->capture_default_str();
            sub->add_option("--mplane", o.mplane, "plane count to ask for on real nodes")->capture_default_str();
            sub->add_option("--buffers", o.buffers, "driver buffers")->capture_default_str();
        }
    }
    CLI::App* loop = app.add_subcommand("loop", "one capture loop and nothing else, for perf and callgrind");
    loop->add_option("kind", o.loop_kind, "plugin or bare")->required()->check(CLI::IsMember({"plugin", "bare"}));
    loop->add_option("--frames", o.frames, "frames (default 100000)");
    loop->add_option("--fps", o.fps, "the simulated camera's pace, or the rate asked of a real node (0: unpaced)");
    loop->add_option("--device", o.device, "a real capture node instead of the simulated camera");
    loop->add_option("--interval", loop_interval, "frame interval N/D seconds asked of a real node (instead of 1/fps)");
    loop->add_option("--width", o.width, "frame width")->capture_default_str();
    loop->add_option("--height", o.height, "frame height")->capture_default_str();
    loop->add_option("--format", o.format, "the plugin's pixel format FourCC")->capture_default_str();
    loop->add_option("--mplane", o.mplane, "plane count to ask for")->capture_default_str();
    loop->add_option("--buffers", o.buffers, "driver buffers (default 4)")->each([&o](const std::string&) {
        o.buffers_given = true;
    });
    CLI::App* node = app.add_subcommand("node", "the plugin's create-and-release cycle on a real capture node");
    node->add_option("--device", o.device, "the capture node")->required();
    node->add_option("--width", o.width, "frame width")->capture_default_str();
    node->add_option("--height", o.height, "frame height")->capture_default_str();
    node->add_option("--format", o.format, "the plugin's pixel format FourCC")->capture_default_str();
    node->add_option("--interval", interval, "frame interval N/D seconds")->capture_default_str()->check(
        [](const std::string& text) {
            unsigned n, d;
            char end;
            return std::sscanf(text.c_str(), "%u/%u%c", &n, &d, &end) == 2 ? "" : "wants N/D, got " + text;
        });
    node->add_option("--mplane", o.mplane, "plane count to ask for")->capture_default_str();
    node->add_option("--input", o.input, "video input to select (default: the plugin's, input 0)");
    node->add_option("--buffers", o.buffers, "driver buffers")->capture_default_str();
    node->add_option("--frames", o.frames, "frames (default 100)");
    try {
        app.parse(argc, argv);
        std::sscanf(interval.c_str(), "%u/%u", &o.interval_n, &o.interval_d);
        o.loop_interval_given = !loop_interval.empty() &&
                                std::sscanf(loop_interval.c_str(), "%u/%u", &o.interval_n, &o.interval_d) == 2;
    } catch (const CLI::CallForHelp& e) {
        *status = app.exit(e);
        return {};
    } catch (const CLI::ParseError& e) {
        app.exit(e);
        *status = exit_usage;
        return {};
    }
    return app.get_subcommands().front()->get_name();
}

} // namespace

int main(int argc, char** argv)
{
    bench::Options options;
    int status = 0;
    const std::string command = parse_command_line(argc, argv, options, &status);
    if (command.empty())
        return status;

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
    if (command == "scale")
        return bench::run_scale(options);
    if (command == "consumers")
        return bench::run_consumers(options);
    return bench::run_node(options);
}
