/*
 * Per-frame CPU cost on the simulated camera with frames produced as fast as
 * possible and painted once per buffer: the plugin's create-and-release
 * cycle through the loader, a bare select/DQBUF/QBUF loop over the same node
 * in the same process, and v4l2-ctl --stream-mmap with the simulator
 * preloaded. The three run in turn within each round, so that the ratios of
 * one round share the machine's state of that moment; the figures are the
 * medians over the rounds.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <iostream>
#include <optional>

#include "bench.h"
#include "session.h"

extern char** environ;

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

struct ChildCost {
    int64_t cpu_ns = 0;
    int64_t wall_ns = 0;
    long switches = 0;
};

std::optional<std::string> find_in_path(const char* program)
{
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        const size_t end = dirs.find(':', start);
        const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return std::nullopt;
}

std::optional<ChildCost> v4l2ctl_run(const std::string& program, const Stream& stream, uint64_t frames)
{
    char fourcc[5] = {};
    std::memcpy(fourcc, &stream.pixelformat, 4);
    const std::string fmt = "--set-fmt-video=width=" + std::to_string(stream.width) +
                            ",height=" + std::to_string(stream.height) + ",pixelformat=" + fourcc;
    const std::string mmap = "--stream-mmap=" + std::to_string(stream.buffers);
    const std::string count = "--stream-count=" + std::to_string(frames);
    std::vector<std::string> args = {program, "-d", kNode, fmt, mmap, count};

    std::vector<std::string> env_text = {std::string("LD_PRELOAD=") + V4L2SIM_LIBRARY,
                                         "V4L2SIM_CONFIG=" + camera_settings(stream)};
    for (char** e = environ; *e; ++e) {
        if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0 && std::strncmp(*e, "V4L2SIM_CONFIG=", 15) != 0)
            env_text.emplace_back(*e);
    }
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int64_t wall0 = monotonic_ns();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return std::nullopt;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    const int64_t wall = monotonic_ns() - wall0;
    auto ns = [](const timeval& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_usec * 1000; };
    return ChildCost{ns(usage.ru_utime) + ns(usage.ru_stime), wall, usage.ru_nvcsw + usage.ru_nivcsw};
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
                static_cast<double>(longer->switches - shorter->switches) / n};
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
