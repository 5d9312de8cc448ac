/*
 * Footprint: resident memory, live framework objects and QRT blocks,
 * descriptors and mappings after 100 frames and after 100 000 frames of one
 * run. A per-frame path that allocates only what the frame's release gives
 * back leaves them all where they were.
 */
#include <deque>
#include <iostream>

#include "bench.h"
#include "session.h"
#include "v4l2sim/v4l2sim.h"

namespace bench {

namespace {

struct Sample {
    Footprint process;
    krohost::LiveCounts live;
    int camera_mappings = 0;
};

Sample sample()
{
    return {footprint(), krohost::live_counts(), v4l2sim::device(kNode).live_mappings()};
}

} // namespace

int run_footprint(const Options& options)
{
    constexpr uint64_t kEarly = 100;
    const uint64_t total = options.frames ? options.frames : (options.quick ? 20000 : 100000);
    Stream stream;   // unpaced, 4 buffers
    configure_camera(stream);
    // A run before the measured one, so that library code the frame path
    // reaches only now and then (a queue moving to its next block every 128
    // frames, say) is resident before the first sample: its pages are
    // faulted in once and are not memory the frames accumulate.
    {
        PluginSession warm(stream);
        if (warm.start()) {
            std::deque<Frame> held;
            for (int i = 0; i < 2000; ++i) {
                held.push_back(warm.create());
                if (held.size() > 1)
                    held.pop_front();
            }
        }
    }
    PluginSession session(stream);
    if (!session.start()) {
        std::cerr << "krobench footprint: start failed\n";
        return 2;
    }

    // Downstream keeps one frame, so buffers are released while others are out.
    std::deque<Frame> held;
    // Run the sampling once first, so that its own first use (code pages
    // faulted in, buffers of the C++ library) is not counted.
    Sample early = sample();
    for (uint64_t i = 1; i <= total; ++i) {
        Frame frame = session.create();
        if (!frame) {
            std::cerr << "krobench footprint: create failed at frame " << i << "\n";
            return 2;
        }
        held.push_back(std::move(frame));
        if (held.size() > 1)
            held.pop_front();
        if (i == kEarly)
            early = sample();
    }
    const Sample late = sample();

    const std::string late_name = "after " + std::to_string(total);
    Table table("footprint", "Footprint after 100 frames and after " + std::to_string(total) +
                                 " frames of one run (unpaced, 4 buffers, one frame held)",
                {"measure", "after 100", late_name, "difference"});
    auto row = [&](const char* what, long a, long b, bool check = true) {
        table.add({what, count(a), count(b), count(b - a)});
        const std::string name = std::string(what).substr(std::string(what).find_first_not_of(' '));
        if (check)
            check_target(a == b, name + " unchanged (" + count(a) + " -> " + count(b) + ")");
    };
    // Pages of mapped files (library code) are the kernel's to drop under
    // memory pressure, so they may only shrink; the anonymous and shared
    // pages, where a leak would show, must stay exactly as they were.
    row("resident memory KiB", early.process.rss_kib, late.process.rss_kib, false);
    row("  anonymous KiB", early.process.rss_anon_kib, late.process.rss_anon_kib);
    row("  shared memory KiB", early.process.rss_shmem_kib, late.process.rss_shmem_kib);
    row("  mapped files KiB", early.process.rss_file_kib, late.process.rss_file_kib, false);
    check_target(late.process.rss_kib <= early.process.rss_kib && late.process.rss_file_kib <= early.process.rss_file_kib,
                 "resident memory not grown (" + count(early.process.rss_kib) + " -> " + count(late.process.rss_kib) +
                     " KiB)");
    row("framework buffers", early.live.buffers, late.live.buffers);
    row("framework memory blocks", early.live.memories, late.live.memories);
    row("QRT blocks", early.live.blocks, late.live.blocks);
    row("QRT bytes", static_cast<long>(early.live.bytes), static_cast<long>(late.live.bytes));
    row("list nodes", early.live.nodes, late.live.nodes);
    row("descriptors", early.process.descriptors, late.process.descriptors);
    row("process mappings", early.process.mappings, late.process.mappings);
    row("camera buffer mappings", early.camera_mappings, late.camera_mappings);
    table.note("A run of 2000 frames comes first, so that code reached only now and then is resident. "
               "Resident memory is the whole process's (/proc/self/status: VmRSS, RssAnon, RssShmem, RssFile), the simulator's included; "
               "descriptors and mappings are /proc/self/fd and /proc/self/maps; the framework and QRT counts "
               "are the host's live objects.");
    table.write(options.out_dir);
    return exit_status();
}

} // namespace bench
