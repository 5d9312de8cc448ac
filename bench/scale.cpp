/*
 * Several plugin instances in one process: N simulated nodes (or N real
 * ones), one instance per node, each with its own streaming thread running
 * the plugin's create-and-release cycle, paced. Per N: the process's CPU
 * per frame (every instance's thread and every node's producer), which must
 * stay flat in N, and the delivery latency (frame completion to create's
 * return), whose p99 must stay near the bare loop's with as many nodes.
 */
#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstring>
#include <iostream>
#include <memory>
#include <thread>

#include "bench.h"
#include "session.h"

namespace bench {
namespace {

constexpr uint32_t kPacedFps = 200;

struct ScaleResult {
    double cpu_ns_per_frame = 0;      // the process's, over every instance's frames
    double thread_cpu_ns_per_frame = 0;   // the instances' own threads
    std::vector<double> latency_us;   // every counted frame of every instance
    bool ok = true;
};

// One consumer on one node: the plugin through the loader or the bare loop.
class Consumer {
public:
    virtual ~Consumer() = default;
    virtual bool ok() const = 0;
    // One frame: its completion time and the moment the consumer had it;
    // false when none came.
    virtual bool take(int64_t& frame_ns, int64_t& returned_ns) = 0;
};

class PluginConsumer : public Consumer {
public:
    explicit PluginConsumer(const Stream& stream) : session_(stream) { started_ = session_.start(); }
    bool ok() const override { return started_; }
    bool take(int64_t& frame_ns, int64_t& returned_ns) override
    {
        Frame frame = session_.create();
        returned_ns = monotonic_ns();
        if (!frame)
            return false;
        frame_ns = session_.frame_time_ns(frame.get());
        return true;   // released here, on the streaming thread, as krobench node does
    }

private:
    PluginSession session_;
    bool started_ = false;
};

class BareConsumer : public Consumer {
public:
    explicit BareConsumer(const Stream& stream) : capture_(stream) {}
    bool ok() const override { return capture_.ok(); }
    bool take(int64_t& frame_ns, int64_t& returned_ns) override
    {
        v4l2_buffer buffer;
        if (!capture_.dequeue(buffer))
            return false;
        returned_ns = monotonic_ns();
        frame_ns = static_cast<int64_t>(buffer.timestamp.tv_sec) * 1000000000 + buffer.timestamp.tv_usec * 1000;
        return capture_.requeue(buffer);
    }

private:
    BareCapture capture_;
};

std::string node_path(const Options& options, uint32_t i)
{
    if (!options.devices.empty())
        return options.devices[i];
    return "/dev/video" + std::to_string(i);
}

// N consumers, each on its own thread; they settle (the ring turns over
// once), meet, count `frames` frames each, meet again. The process CPU is
// read at the two meetings.
ScaleResult measure(const Options& options, uint32_t n, bool bare, uint64_t frames)
{
    std::vector<Stream> streams(n);
    for (uint32_t i = 0; i < n; ++i) {
        Stream& s = streams[i];
        if (options.devices.empty()) {
            s.fps = kPacedFps;
            s.buffers = options.buffers;
        } else {
            s = node_stream(options);
        }
        s.device = node_path(options, i);
        if (options.devices.empty())
            configure_camera(s);
    }
    ScaleResult result;
    std::vector<std::vector<double>> latencies(n);
    std::vector<int64_t> thread_cpu(n, 0);
    std::atomic<bool> failed{false};
    int64_t cpu_at_start = 0, cpu_at_end = 0;
    std::barrier meet(static_cast<std::ptrdiff_t>(n), [&]() noexcept {
        (cpu_at_start ? cpu_at_end : cpu_at_start) = process_cpu_ns();
    });
    {
        std::vector<std::thread> threads;
        for (uint32_t i = 0; i < n; ++i)
            threads.emplace_back([&, i] {
                std::unique_ptr<Consumer> consumer;
                if (bare)
                    consumer = std::make_unique<BareConsumer>(streams[i]);
                else
                    consumer = std::make_unique<PluginConsumer>(streams[i]);
                bool ok = consumer->ok();
                int64_t frame_ns = 0, returned_ns = 0;
                for (uint32_t k = 0; ok && k < streams[i].buffers + 2; ++k)
                    ok = consumer->take(frame_ns, returned_ns);
                meet.arrive_and_wait();
                const int64_t cpu0 = thread_cpu_ns();
                // The frames that completed while the others started are
                // stale: taken, paid for, not timed.
                for (uint32_t k = 0; ok && k < streams[i].buffers; ++k)
                    ok = consumer->take(frame_ns, returned_ns);
                latencies[i].reserve(frames);
                for (uint64_t k = 0; ok && k < frames; ++k) {
                    ok = consumer->take(frame_ns, returned_ns);
                    latencies[i].push_back(static_cast<double>(returned_ns - frame_ns) / 1e3);
                }
                thread_cpu[i] = thread_cpu_ns() - cpu0;
                meet.arrive_and_wait();
                if (!ok)
                    failed = true;
            });
        for (std::thread& t : threads)
            t.join();
    }
    result.ok = !failed;
    const double total = static_cast<double>(frames + options.buffers) * n;
    result.cpu_ns_per_frame = static_cast<double>(cpu_at_end - cpu_at_start) / total;
    int64_t own = 0;
    for (int64_t c : thread_cpu)
        own += c;
    result.thread_cpu_ns_per_frame = static_cast<double>(own) / total;
    for (auto& l : latencies)
        result.latency_us.insert(result.latency_us.end(), l.begin(), l.end());
    return result;
}

} // namespace

int run_scale(const Options& options)
{
    const bool real = !options.devices.empty();
    const uint64_t frames = options.frames ? options.frames : (options.quick ? 200 : 600);
    const int rounds = options.rounds ? options.rounds : (options.quick ? 1 : 3);
    std::vector<uint32_t> counts;
    for (uint32_t n : {1u, 2u, 4u, 8u})
        if (!real || n <= options.devices.size())
            counts.push_back(n);
    if (real && counts.back() != options.devices.size())
        counts.push_back(static_cast<uint32_t>(options.devices.size()));

    struct Row {
        std::vector<double> cpu, thread_cpu, p50, p99, bare_p50, bare_p99;
    };
    std::vector<Row> rows(counts.size());
    // A count whose capture fails ends the measurement; the counts done
    // before it are still shown.
    size_t measured = counts.size();
    std::string failure;
    for (int round = 0; round < rounds && failure.empty(); ++round) {
        for (size_t c = 0; c < measured; ++c) {
            const uint32_t n = counts[c];
            const ScaleResult plugin = measure(options, n, false, frames);
            const ScaleResult bare = measure(options, n, true, frames);
            if (!plugin.ok || !bare.ok) {
                failure = std::to_string(n) + " instances: " + (plugin.ok ? "bare loop" : "plugin") + " capture failed";
                std::cerr << "krobench scale: " << failure << "\n";
                measured = c;
                break;
            }
            rows[c].cpu.push_back(plugin.cpu_ns_per_frame);
            rows[c].thread_cpu.push_back(plugin.thread_cpu_ns_per_frame);
            rows[c].p50.push_back(median(plugin.latency_us));
            rows[c].p99.push_back(percentile(plugin.latency_us, 99));
            rows[c].bare_p50.push_back(median(bare.latency_us));
            rows[c].bare_p99.push_back(percentile(bare.latency_us, 99));
        }
    }

    Table table("scale",
                std::string("Several instances in one process, ") +
                    (real ? "one per node of " + options.devices.front() + "...": "one per simulated node, " +
                                                                                     std::to_string(kPacedFps) + " fps each"),
                {"instances", "frames each", "CPU ns/frame (process)", "CPU / 1 instance", "streaming thread CPU ns/frame",
                 "latency median us", "latency p99 us", "bare p99 us", "p99 / bare"});
    if (measured == 0)
        return 2;
    const double cpu1 = median(rows[0].cpu);
    for (size_t c = 0; c < measured; ++c) {
        const Row& r = rows[c];
        const double cpu = median(r.cpu);
        const double p99 = median(r.p99), bare_p99 = median(r.bare_p99);
        table.add({count(counts[c]), count(static_cast<long>(frames)), fixed(cpu, 0), fixed(cpu / cpu1, 3),
                   fixed(median(r.thread_cpu), 0), fixed(median(r.p50), 1), fixed(p99, 1), fixed(bare_p99, 1),
                   fixed(p99 / bare_p99, 3)});
        // On real nodes only the figures: a driver's timestamp need not be
        // the frame's completion (vivid stamps a frame ahead of its time).
        if (real)
            continue;
        if (counts[c] == counts.back() && counts[c] > 1)
            check_target(cpu <= 1.1 * cpu1, "per-instance CPU at N=" + std::to_string(counts[c]) + " " +
                                                 fixed(cpu, 0) + " ns <= 1.1 x N=1 (" + fixed(cpu1, 0) + " ns)");
        if (counts[c] == 1 || counts[c] == 4)
            check_target(p99 <= 1.2 * bare_p99, "latency p99 at N=" + std::to_string(counts[c]) + " " +
                                                     fixed(p99, 1) + " us <= 1.2 x the bare loop's (" +
                                                     fixed(bare_p99, 1) + " us)");
    }
    table.note("Each instance runs the plugin's create-and-release cycle through the loader on a thread of its own "
               "(as krobench node does), 6 buffers, 640x480 YUYV; the bare loops (select, DQBUF, QBUF) run the "
               "same way, one per node. CPU is the process's (every thread: the instances' and " +
               std::string(real ? "the driver's work done in them" : "each simulated node's producer") +
               ") between two meetings of all the threads, over every instance's frames; medians of " +
               std::to_string(rounds) + " rounds. Latency is create's return minus the frame's driver timestamp, "
               "over every frame of every instance" +
               (real ? std::string("; a real driver's timestamp need not be the frame's completion, so on real "
                                   "nodes neither figure is a target.")
                     : std::string(".")));
    if (!failure.empty())
        table.note("Stopped at " + failure + ".");
    table.write(options.out_dir);
    return failure.empty() ? exit_status() : 2;
}

} // namespace bench
