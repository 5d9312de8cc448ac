/*
 * The capture programs side by side on the simulated camera, paced, each a
 * process of its own: the bare loop and the plugin's own loop (krobench
 * loop), v4l2-ctl and gst-launch with the simulator preloaded, and krocap
 * with its defaults, with one camera and with two. For each: CPU, context
 * switches and system calls per frame, from the difference of a short and a
 * long run (start-up cancels out), every program in turn within a round;
 * medians over the rounds. krocap with its defaults must cost at most 1.1
 * times v4l2-ctl.
 */
#include <linux/limits.h>
#include <unistd.h>

#include <functional>
#include <iostream>
#include <map>

#include "bench.h"
#include "child.h"
#include "session.h"

namespace bench {
namespace {

// One frame every 5 ms, the same pace for each program, so the costs compare at equal load.
constexpr uint32_t kPacedFps = 200;

// One camera format in the spellings the different programs take. gst_caps leaves out the frame
// rate, which the gst-launch command line appends from the stream's fps.
struct Config {
    std::string name;
    Stream stream;
    std::string krocap_format;   // as krocap names the driver format
    std::string gst_caps;
};

std::vector<Config> configs()
{
    Config yuyv{"640x480 YUYV", {}, "YUYV", "video/x-raw,format=YUY2,width=640,height=480"};
    Config nm12{"1920x1080 NM12", {}, "NM12", "video/x-raw,format=NV12,width=1920,height=1080"};
    nm12.stream.width = 1920;
    nm12.stream.height = 1080;
    nm12.stream.pixelformat = V4L2_PIX_FMT_NV12;
    nm12.stream.mplane = 2;
    // The pace and the buffer count are set here for both formats, so that the loops get the same
    // 6 buffers that the v4l2-ctl row has in its name.
    for (Config* c : {&yuyv, &nm12}) {
        c->stream.fps = kPacedFps;
        c->stream.buffers = 6;
    }
    return {yuyv, nm12};
}

std::string beside_me(const std::string& relative)
{
    char exe[PATH_MAX] = {};
    // readlink does not terminate the string, so its returned length sets the end. If it fails,
    // the path falls back to the current directory.
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string dir = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string("./krobench");
    // Keeps everything up to the last slash: "/b/bench/krobench" becomes "/b/bench/" plus the
    // relative path. Without a slash, npos + 1 wraps to 0 and the directory part is empty.
    return dir.substr(0, dir.rfind('/') + 1) + relative;
}

// One program: how to run it for a number of frames, and the frames it
// then delivers in all (two cameras deliver twice as many).
struct Consumer {
    // Also the key of the result maps in run_consumers, so names must be unique within the list.
    std::string name;
    std::function<std::vector<std::string>(const Config&, uint64_t frames)> args;
    uint32_t cameras = 1;
    bool simulator_preloaded = false;   // otherwise it serves its own node in-process
};

// Order matters: run_consumers takes the entry at index 2 as v4l2-ctl whenever that program was
// found, so exactly the two loops must stand before it. The programs that were not found are left
// out of the list.
std::vector<Consumer> consumers(const std::string& krocap, const std::optional<std::string>& v4l2ctl,
                                const std::optional<std::string>& gst)
{
    const std::string self = beside_me("krobench");
    auto loop = [self](const char* kind) {
        // The captures are by value because the returned function is stored in a Consumer and
        // called after this function has ended; kind only points at string literals.
        return [self, kind](const Config& c, uint64_t frames) {
            return std::vector<std::string>{self, "loop", kind, "--frames", std::to_string(frames), "--fps",
                                            std::to_string(c.stream.fps), "--width", std::to_string(c.stream.width),
                                            "--height", std::to_string(c.stream.height), "--format",
                                            c.stream.mplane ? "NV12" : "YUYV", "--mplane",
                                            std::to_string(c.stream.mplane), "--buffers",
                                            std::to_string(c.stream.buffers)};
        };
    };
    auto krocap_args = [krocap](uint32_t cameras) {
        return [krocap, cameras](const Config& c, uint64_t frames) {
            // No buffer count is passed, unlike for the loops, since krocap is measured with its
            // own defaults. The pace goes in twice, once for the simulated camera and once as
            // krocap's --fps.
            std::vector<std::string> a = {krocap, "--simulate", "--sim",
                                          "log=0;paint=once;unpaced=0;fps=" + std::to_string(c.stream.fps), "--fps",
                                          std::to_string(c.stream.fps), "--width", std::to_string(c.stream.width),
                                          "--height", std::to_string(c.stream.height), "--format", c.krocap_format,
                                          "--frames", std::to_string(frames), "--json"};
            // One camera passes no --device at all; two cameras pass /dev/video0 and /dev/video1.
            for (uint32_t i = 0; i < cameras && cameras > 1; ++i)
                a.insert(a.end(), {"--device", "/dev/video" + std::to_string(i)});
            return a;
        };
    };
    std::vector<Consumer> all = {
        {"bare loop (select, DQBUF, QBUF)", loop("bare")},
        {"plugin create + release (krobench loop)", loop("plugin")},
    };
    if (v4l2ctl)
        all.push_back({"v4l2-ctl --stream-mmap=6",
                       [v4l2ctl](const Config& c, uint64_t frames) { return v4l2ctl_args(*v4l2ctl, c.stream, frames); },
                       1, true});
    if (gst)
        all.push_back({"gst-launch v4l2src ! fakesink",
                       [gst](const Config& c, uint64_t frames) {
                           return std::vector<std::string>{
                               *gst, "-q", "v4l2src", "device=" + c.stream.device,
                               "num-buffers=" + std::to_string(frames), "!",
                               c.gst_caps + ",framerate=" + std::to_string(c.stream.fps) + "/1", "!", "fakesink"};
                       },
                       1, true});
    // run_consumers compares against this exact name to decide which row has a target, so a change
    // here must be made there too.
    all.push_back({"krocap, defaults", krocap_args(1)});
    all.push_back({"krocap, two cameras", krocap_args(2), 2});
    return all;
}

// A syscalls value of -1 means not counted and is printed as "-" in the table.
struct PerFrame {
    double cpu_ns = 0, voluntary = 0, involuntary = 0, syscalls = -1;
};

// Runs the program for both lengths and divides the difference by the extra frames. Either plain
// run failing makes the result empty, whereas a failed system call count only leaves syscalls at
// -1.
std::optional<PerFrame> cost(const Consumer& consumer, const Config& c, uint64_t shorter, uint64_t longer,
                             bool count_calls)
{
    const std::vector<std::string> env =
        consumer.simulator_preloaded ? simulator_env(c.stream) : std::vector<std::string>{};
    const auto a = run_child(consumer.args(c, shorter), env);
    const auto b = run_child(consumer.args(c, longer), env);
    if (!a || !b)
        return std::nullopt;
    // Frames are per camera, so runs of 100 and 500 frames with two cameras give 400 * 2 = 800
    // delivered frames to divide by.
    const double frames = static_cast<double>((longer - shorter) * consumer.cameras);
    PerFrame f{static_cast<double>(b->cpu_ns - a->cpu_ns) / frames,
               static_cast<double>(b->voluntary - a->voluntary) / frames,
               static_cast<double>(b->involuntary - a->involuntary) / frames};
    // Counting uses a separate pair of runs, so perf's own overhead stays out of the CPU and
    // switch figures.
    if (count_calls) {
        const auto sa = count_syscalls(consumer.args(c, shorter), env);
        const auto sb = count_syscalls(consumer.args(c, longer), env);
        // Both counts become double before the subtraction, because an unsigned difference would
        // wrap if the short run had made more calls.
        if (sa && sb)
            f.syscalls = (static_cast<double>(*sb) - static_cast<double>(*sa)) / frames;
    }
    return f;
}

} // namespace

// Measures every program for each format, round by round, then reduces the rounds to one table row
// per program. A missing krocap or any failed run ends the whole measurement with 2 before a table
// is written; v4l2-ctl and gst-launch are optional.
int run_consumers(const Options& options)
{
    const std::string krocap = beside_me("../tools/krocap/krocap");
    if (access(krocap.c_str(), X_OK) != 0) {
        std::cerr << "krobench consumers: no krocap at " << krocap << "\n";
        return 2;
    }
    const auto v4l2ctl = find_in_path("v4l2-ctl");
    const auto gst = find_in_path("gst-launch-1.0");
    const uint64_t shorter = 100;
    // The frames option sets the difference between the two runs, not the length of the longer
    // one. By default the runs are 100 and 500 frames, the longer taking about 2.5 s at 200 fps.
    const uint64_t longer = shorter + (options.frames ? options.frames : (options.quick ? 300 : 400));
    const int rounds = options.rounds ? options.rounds : (options.quick ? 1 : 5);
    const auto all = consumers(krocap, v4l2ctl, gst);

    Table table("consumers",
                "Capture programs on the simulated camera, paced at " + std::to_string(kPacedFps) +
                    " fps, as processes",
                {"format", "consumer", "CPU us/frame", "CPU / v4l2-ctl", "system calls/frame",
                 "voluntary switches/frame", "involuntary switches/frame"});
    for (const Config& c : configs()) {
        std::map<std::string, std::vector<double>> cpu, ratio, voluntary, involuntary;
        std::map<std::string, double> calls;
        for (int round = 0; round < rounds; ++round) {
            std::map<std::string, PerFrame> got;
            for (const Consumer& consumer : all) {
                // System calls are counted in the first round only, so that column is a single
                // measurement and not a median.
                const auto f = cost(consumer, c, shorter, longer, round == 0);
                if (!f) {
                    std::cerr << "krobench consumers: " << consumer.name << " on " << c.name << " failed\n";
                    return 2;
                }
                got[consumer.name] = *f;
                cpu[consumer.name].push_back(f->cpu_ns / 1e3);
                voluntary[consumer.name].push_back(f->voluntary);
                involuntary[consumer.name].push_back(f->involuntary);
                if (round == 0)
                    calls[consumer.name] = f->syscalls;
            }
            // Ratios wait until all programs of the round have run, as the loops come before
            // v4l2-ctl in the list. The guard is needed because without v4l2-ctl index 2 is a
            // different program.
            if (v4l2ctl)
                for (const Consumer& consumer : all)
                    ratio[consumer.name].push_back(got[consumer.name].cpu_ns / got[all[2].name].cpu_ns);
        }
        for (const Consumer& consumer : all) {
            const std::string& n = consumer.name;
            // Taking the median of the ratios keeps each comparison within its own round. With CPU
            // figures 10, 30, 20 against 10, 20, 10 the ratios are 1, 1.5 and 2, so r is 1.5,
            // while the ratio of the medians would be 2.
            const double r = v4l2ctl ? median(ratio[n]) : 0;
            table.add({c.name, n, fixed(median(cpu[n]), 1), v4l2ctl ? fixed(r, 3) : "-",
                       calls[n] >= 0 ? fixed(calls[n], 2) : "-", fixed(median(voluntary[n]), 2),
                       fixed(median(involuntary[n]), 2)});
            // Checked once per format. The two-camera row is only reported, and without v4l2-ctl
            // there is nothing to compare with, so no target is checked.
            if (v4l2ctl && n == "krocap, defaults")
                check_target(r <= 1.1, c.name + " " + n + " CPU / v4l2-ctl " + fixed(r, 3) + " <= 1.1");
        }
    }
    table.note("Each program runs " + std::to_string(shorter) + " and " + std::to_string(longer) +
               " frames per camera; the figures are the differences per frame, so start-up and negotiation cancel "
               "out. CPU and switches are wait4's (every thread of the process, the simulated camera's producer "
               "thread included: the loops and krocap link the simulator, v4l2-ctl and gst-launch have it "
               "preloaded); system calls are perf stat's raw_syscalls:sys_enter count in one more pair of runs. "
               "\"CPU / v4l2-ctl\" is the median of the per-round ratios over " +
               std::to_string(rounds) + " rounds. krocap runs with its defaults: 12 buffers, frames handed 8 "
               "at a time to 2 downstream threads that keep 1 each and release the rest; two cameras share those "
               "threads.");
    table.write(options.out_dir);
    return exit_status();
}

} // namespace bench
