/*
 * Per-frame CPU cost on the simulated camera with frames produced as fast as
 * possible and painted once per buffer: the plugin's create-and-release
 * cycle through the loader, a bare select/DQBUF/QBUF loop over the same node
 * in the same process, and v4l2-ctl --stream-mmap with the simulator
 * preloaded. The three run in turn within each round, so that the ratios of
 * one round share the machine's state of that moment; the figures are the
 * medians over the rounds.
 */

#include <sys/resource.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <optional>

#include "bench.h"
#include "child.h"
#include "session.h"

namespace bench {

namespace {

struct Cost {
    double cpu_ns_per_frame = 0;
    double frames_per_s = 0;
    double switches_per_frame = 0;   // context switches, voluntary and not
};

long context_switches()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_nvcsw + usage.ru_nivcsw;
}

// Times `frames` calls of `step` after `warmup` untimed ones.
template <typename Step>
std::optional<Cost> time_loop(uint64_t warmup, uint64_t frames, Step step)
{
    for (uint64_t i = 0; i < warmup; ++i)
        if (!step())
            return std::nullopt;
    const long switches0 = context_switches();
    const int64_t cpu0 = process_cpu_ns();
    const int64_t wall0 = monotonic_ns();
    for (uint64_t i = 0; i < frames; ++i)
        if (!step())
            return std::nullopt;
    const int64_t wall = monotonic_ns() - wall0;
    const int64_t cpu = process_cpu_ns() - cpu0;
    const long switches = context_switches() - switches0;
    const double n = static_cast<double>(frames);
    return Cost{static_cast<double>(cpu) / n, n * 1e9 / static_cast<double>(wall), static_cast<double>(switches) / n};
}

std::optional<Cost> bare_cost(const Stream& stream, uint64_t warmup, uint64_t frames)
{
    BareCapture capture(stream);
    if (!capture.ok())
        return std::nullopt;
    return time_loop(warmup, frames, [&] { return capture.cycle(); });
}

std::optional<Cost> plugin_cost(const Stream& stream, uint64_t warmup, uint64_t frames)
{
    PluginSession session(stream);
    if (!session.start())
        return std::nullopt;
    return time_loop(warmup, frames, [&] { return session.create() != nullptr; });
}

// ---- v4l2-ctl under the preloaded simulator ----

std::optional<ChildCost> v4l2ctl_run(const std::string& program, const Stream& stream, uint64_t frames)
{
    return run_child(v4l2ctl_args(program, stream, frames), simulator_env(stream));
}

// The process's start-up and negotiation cancel out in the difference of a
// short and a long run.
std::optional<Cost> v4l2ctl_cost(const std::string& program, const Stream& stream, uint64_t warmup,
                                 uint64_t frames)
{
    const auto shorter = v4l2ctl_run(program, stream, warmup);
    const auto longer = v4l2ctl_run(program, stream, warmup + frames);
    if (!shorter || !longer)
        return std::nullopt;
    const double n = static_cast<double>(frames);
    return Cost{static_cast<double>(longer->cpu_ns - shorter->cpu_ns) / n,
                n * 1e9 / static_cast<double>(longer->wall_ns - shorter->wall_ns),
                static_cast<double>(longer->voluntary + longer->involuntary - shorter->voluntary - shorter->involuntary) / n};
}

struct Series {
    std::string name;
    std::vector<double> cpu, rate, ratio, switches;   // ratio: to the bare loop of the same round
};

} // namespace

int run_cycle(const Options& options)
{
    Stream stream;   // 640 x 480 YUYV, 4 buffers, unpaced
    configure_camera(stream);
    const int rounds = options.rounds ? options.rounds : (options.quick ? 3 : 7);
    const uint64_t frames = options.frames ? options.frames : (options.quick ? 5000 : 50000);
    const uint64_t warmup = frames / 10;
    const std::optional<std::string> v4l2ctl = find_in_path("v4l2-ctl");

    Series bare{"bare loop (select, DQBUF, QBUF)", {}, {}, {}, {}};
    Series through_plugin{"plugin create + release, through the loader", {}, {}, {}, {}};
    Series ctl{"v4l2-ctl --stream-mmap, simulator preloaded", {}, {}, {}, {}};
    for (int round = 0; round < rounds; ++round) {
        const auto b = bare_cost(stream, warmup, frames);
        const auto p = plugin_cost(stream, warmup, frames);
        const auto c = v4l2ctl ? v4l2ctl_cost(*v4l2ctl, stream, warmup, frames) : std::nullopt;
        if (!b || !p) {
            std::cerr << "krobench cycle: round " << round << ": the " << (b ? "plugin" : "bare") << " loop failed\n";
            return 2;
        }
        auto add = [&](Series& s, const Cost& cost) {
            s.cpu.push_back(cost.cpu_ns_per_frame);
            s.rate.push_back(cost.frames_per_s);
            s.ratio.push_back(cost.cpu_ns_per_frame / b->cpu_ns_per_frame);
            s.switches.push_back(cost.switches_per_frame);
        };
        add(bare, *b);
        add(through_plugin, *p);
        if (c)
            add(ctl, *c);
    }

    Table table("cycle", "Per-frame CPU cost, simulated camera unpaced, 640x480 YUYV, 4 buffers",
                {"consumer", "frames/s", "CPU ns/frame", "CPU ns/frame min..max", "CPU / bare",
                 "context switches/frame"});
    for (const Series* s : {&bare, &through_plugin, &ctl}) {
        if (s->cpu.empty()) {
            table.add({s->name, "-", "-", "-", "-", "-"});
            continue;
        }
        table.add({s->name, fixed(median(s->rate), 0), fixed(median(s->cpu), 0),
                   fixed(percentile(s->cpu, 0), 0) + ".." + fixed(percentile(s->cpu, 100), 0),
                   fixed(median(s->ratio), 3), fixed(median(s->switches), 2)});
    }
    table.note("Process CPU time (all threads, the simulator's producer thread included) per frame over " +
               std::to_string(frames) + " frames after " + std::to_string(warmup) + " untimed ones; medians of " +
               std::to_string(rounds) + " rounds, each round running the three consumers in turn. \"CPU / bare\" is "
               "the median of the per-round ratios. v4l2-ctl's figure is the difference between a run of " +
               std::to_string(warmup + frames) + " and one of " + std::to_string(warmup) +
               " frames, so its start-up cancels out" + (v4l2ctl ? "." : "; v4l2-ctl was not found (v4l-utils)."));
    table.write(options.out_dir);
    check_target(median(through_plugin.ratio) <= 1.25,
                 "plugin/bare CPU per frame " + fixed(median(through_plugin.ratio), 3) + " <= 1.25");
    return exit_status();
}

} // namespace bench
