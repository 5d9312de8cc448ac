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
// Frames each at the largest count, and rounds: see run_scale. Many short
// rounds rather than a few long ones, so that the plugin's and the bare
// loop's runs alternate often and a busy spell of the machine falls on both.
constexpr uint64_t kFramesEach = 150;
constexpr int kRounds = 10;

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

// The figures of one count over the rounds: each round measures the plugin
// and the bare loop in turn on the same nodes (which goes first alternates),
// so the latency ratio of a round compares two runs taken moments apart.
// The latencies of every round are also pooled: a p99 rests on the few
// slowest frames, which a host's busy spell decides, and in a single round
// one of the two runs may get such a spell and the other none (a bare p99
// of 125 us in one round, 2782 in another). Over the pooled rounds both
// got their share of them, so the p99 of the pools is what compares.
struct CountRounds {
    std::vector<double> cpu, thread_cpu, p50, p99, bare_p50, bare_p99, p99_ratio;
    std::vector<double> pool, bare_pool;
};

std::string spread(const std::vector<double>& values, int decimals)
{
    const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
    return fixed(*lo, decimals) + ".." + fixed(*hi, decimals);
}

// Latency on a real node: a driver may stamp a frame with its ideal time
// (vivid stamps it ahead of its delivery), so what can be compared is the
// delay beyond each instance's earliest delivery of the run.
void beyond_least(std::vector<double>& latency_us)
{
    if (latency_us.empty())
        return;
    const double least = *std::min_element(latency_us.begin(), latency_us.end());
    for (double& l : latency_us)
        l -= least;
}

} // namespace

int run_scale(const Options& options)
{
    const bool real = !options.devices.empty();
    const uint64_t frames = options.frames ? options.frames : (options.quick ? 100 : kFramesEach);
    const int rounds = options.rounds ? options.rounds : (options.quick ? 3 : kRounds);
    std::vector<uint32_t> counts;
    for (uint32_t n : {1u, 2u, 4u, 8u})
        if (!real || n <= options.devices.size())
            counts.push_back(n);
    if (real && counts.back() != options.devices.size())
        counts.push_back(static_cast<uint32_t>(options.devices.size()));
    // Fewer instances take more frames each, so that every count's p99
    // rests on as many samples.
    auto frames_of = [&](uint32_t n) { return std::max<uint64_t>(frames, frames * counts.back() / n); };

    std::vector<CountRounds> rows(counts.size());
    // A count whose capture fails ends the measurement; the counts done
    // before it are still shown.
    size_t measured = counts.size();
    std::string failure;
    for (int round = 0; round < rounds && failure.empty(); ++round) {
        for (size_t c = 0; c < measured; ++c) {
            const uint32_t n = counts[c];
            ScaleResult plugin, bare;
            if (round % 2 == 0) {
                plugin = measure(options, n, false, frames_of(n));
                bare = measure(options, n, true, frames_of(n));
            } else {
                bare = measure(options, n, true, frames_of(n));
                plugin = measure(options, n, false, frames_of(n));
            }
            if (!plugin.ok || !bare.ok) {
                failure = std::to_string(n) + " instances: " + (plugin.ok ? "bare loop" : "plugin") + " capture failed";
                std::cerr << "krobench scale: " << failure << "\n";
                measured = c;
                break;
            }
            if (real) {
                beyond_least(plugin.latency_us);
                beyond_least(bare.latency_us);
            }
            CountRounds& r = rows[c];
            r.cpu.push_back(plugin.cpu_ns_per_frame);
            r.thread_cpu.push_back(plugin.thread_cpu_ns_per_frame);
            r.p50.push_back(median(plugin.latency_us));
            r.p99.push_back(percentile(plugin.latency_us, 99));
            r.bare_p50.push_back(median(bare.latency_us));
            r.bare_p99.push_back(percentile(bare.latency_us, 99));
            r.p99_ratio.push_back(r.p99.back() / r.bare_p99.back());
            r.pool.insert(r.pool.end(), plugin.latency_us.begin(), plugin.latency_us.end());
            r.bare_pool.insert(r.bare_pool.end(), bare.latency_us.begin(), bare.latency_us.end());
            std::cerr << "krobench scale: round " << round + 1 << ", " << n << " instances: CPU "
                      << fixed(plugin.cpu_ns_per_frame, 0) << " ns/frame, p99 " << fixed(r.p99.back(), 1)
                      << " us, bare p99 " << fixed(r.bare_p99.back(), 1) << " us; medians "
                      << fixed(r.p50.back(), 1) << " and " << fixed(r.bare_p50.back(), 1) << " us\n";
        }
    }

    const std::string latency = real ? "delay beyond the least" : "latency";
    Table table("scale",
                std::string("Several instances in one process, ") +
                    (real ? "one per node of " + options.devices.front() + "...": "one per simulated node, " +
                                                                                     std::to_string(kPacedFps) + " fps each"),
                {"instances", "frames each", "CPU ns/frame (process)", "CPU / 1 instance", "streaming thread CPU ns/frame",
                 latency + " median us", "bare median us", latency + " p99 us", "p99 min..max", "bare p99 us", "bare p99 min..max",
                 "p99 / bare", "p99 / bare min..max (rounds)"});
    if (measured == 0)
        return 2;
    const double cpu1 = median(rows[0].cpu);
    for (size_t c = 0; c < measured; ++c) {
        const CountRounds& r = rows[c];
        const double cpu = median(r.cpu);
        const double p99 = percentile(r.pool, 99), bare_p99 = percentile(r.bare_pool, 99), ratio = p99 / bare_p99;
        table.add({count(counts[c]), count(static_cast<long>(frames_of(counts[c]))), fixed(cpu, 0),
                   fixed(cpu / cpu1, 3), fixed(median(r.thread_cpu), 0), fixed(median(r.pool), 1), fixed(median(r.bare_pool), 1), fixed(p99, 1),
                   spread(r.p99, 1), fixed(bare_p99, 1), spread(r.bare_p99, 1), fixed(ratio, 3),
                   spread(r.p99_ratio, 3)});
        // On real nodes only the figures: a driver's timestamp need not be
        // the frame's completion.
        if (real)
            continue;
        if (counts[c] == counts.back() && counts[c] > 1)
            check_target(cpu <= 1.1 * cpu1, "per-instance CPU at N=" + std::to_string(counts[c]) + " " +
                                                 fixed(cpu, 0) + " ns <= 1.1 x N=1 (" + fixed(cpu1, 0) + " ns)");
        if (counts[c] == 1 || counts[c] == 4)
            check_target(ratio <= 1.2, "latency p99 at N=" + std::to_string(counts[c]) + " " + fixed(ratio, 3) +
                                           " x the bare loop's <= 1.2 (" + std::to_string(r.p99.size()) +
                                           " rounds pooled, per round " + spread(r.p99_ratio, 3) + "; p99 " +
                                           fixed(p99, 1) + " us, bare " + fixed(bare_p99, 1) + " us)");
    }
    table.note("Each instance runs the plugin's create-and-release cycle through the loader on a thread of its own "
               "(as krobench node does), " + std::to_string(options.buffers) + " buffers, 640x480 YUYV; the bare loops "
               "(select, DQBUF, QBUF) run the same way, one per node. Each round measures, for every count, the "
               "plugin and the bare loops in turn on the same nodes, which of the two first alternating between "
               "rounds. CPU is the process's (every thread: the instances' and " +
               std::string(real ? "the driver's work done in them" : "each simulated node's producer") +
               ") between two meetings of all the threads, over every instance's frames, the median of " +
               std::to_string(rounds) + " rounds. The latency medians and p99s are those of every round's "
               "frames pooled (" + std::to_string(frames * counts.back() * static_cast<uint64_t>(rounds)) +
               " samples a count), and \"p99 / bare\" is the ratio of the two pooled p99s: a p99 rests on the "
               "slowest frames, which a busy spell of the machine decides, and pooled rounds give both runs their "
               "share of those; min..max are the single rounds' (about " + std::to_string(frames * counts.back()) +
               " samples each, fewer instances taking more frames each).");
    table.note(real ? "The figure is create's return minus the frame's driver timestamp, less its least value of "
                      "the instance's run: vivid stamps a frame with its ideal time, ahead of its delivery, so "
                      "only the delay beyond the earliest delivery compares; neither figure is a target here."
                    : "Latency is create's return minus the frame's driver timestamp, over every frame of every "
                      "instance.");
    if (!failure.empty())
        table.note("Stopped at " + failure + ".");
    table.write(options.out_dir);
    return failure.empty() ? exit_status() : 2;
}

} // namespace bench
