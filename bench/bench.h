/*
 * The measurements of krobench, one per subcommand. Each prints its table,
 * writes it to the output folder when one is given, and returns the exit
 * status: 1 when a target was missed.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

struct Options {
    std::string out_dir;          // where NAME.md and NAME.tsv go; empty: print only
    bool quick = false;           // a short run that still checks the targets
    int rounds = 0;               // 0: the measurement's default
    uint64_t frames = 0;          // 0: the measurement's default
    std::string loop_kind;        // loop: "plugin" or "bare"
    // node: a real capture node, not the simulated camera
    std::string device;
    uint32_t width = 640, height = 480;
    std::string format = "YUYV";
    uint32_t interval_n = 1, interval_d = 30;
    uint32_t mplane = 0;
    int32_t input = -1;          // krobench node: the video input to select (-1: the plugin's default)
    uint32_t buffers = 6;
    bool buffers_given = false;
    bool loop_interval_given = false;   // loop: --interval for a real node
    uint32_t fps = 0;             // loop: the simulated camera's pace (0: unpaced)
    // scale: real nodes, one instance each (empty: simulated ones)
    std::vector<std::string> devices;
};

int run_cycle(const Options& options);       // per-frame CPU: plugin, bare loop, v4l2-ctl
int run_latency(const Options& options);     // frame completion to create's return
int run_release(const Options& options);     // release to create's return, every buffer out
int run_footprint(const Options& options);   // after 100 frames and after 100 000
int run_start(const Options& options);       // start's call to its return
int run_loop(const Options& options);        // one bare or plugin loop, for perf and callgrind
int run_node(const Options& options);
int run_scale(const Options& options);       // N instances in one process, one per node
int run_consumers(const Options& options);   // krocap against v4l2-ctl and the loops, as processes        // the plugin cycle on a real node (vivid)

} // namespace bench
