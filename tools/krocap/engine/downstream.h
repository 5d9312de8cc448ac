/*
 * Downstream of the plugin as krocap plays it: worker threads, shared by
 * every camera of the run, that take the frames of the streaming loops, look
 * at them, keep a few for a while and release them with kro_buffer_unref, so
 * the plugin's buffer finalize callback runs on their threads, never on a
 * streaming thread.
 *
 * Each camera hands its frames over through its own Feed, in batches: a
 * worker is woken once for `batch` frames of the feed, the next batch goes
 * to the next worker. Each worker keeps up to `hold` frames of each feed and
 * releases the oldest when one more of that feed arrives. Waking a thread
 * costs a system call on each side and a context switch, which on a slow
 * board (or an emulated one) is dearer than everything else krocap does per
 * frame, so a batch is handed over at once only when it must be: when it is
 * full, when the frames out downstream would leave the plugin fewer than two
 * buffers for the driver, when the plugin waits for a free buffer, and at the
 * end.
 *
 * The workers sleep until a frame or a request comes: no timer wakes them.
 * When a camera's plugin waits for a free buffer (downstream holds them all)
 * and no frame has come for the feed's stall time, its streaming thread asks
 * every worker to release its oldest frame of that feed, so the stream goes
 * on, slowly, instead of locking up.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kro.h"

namespace krocap {

class Downstream {
public:
    // Called on a worker thread with the frame and its number (0, 1, ...).
    using Hook = std::function<void(KroBuffer* buffer, uint64_t number)>;

    // One camera's frames on their way through the workers.
    class Feed {
    public:
        // `on_arrival` runs when a worker takes a frame, `before_release`
        // just before it lets the frame go. `buffers` is the camera's driver
        // buffer count: a batch is handed over early rather than leave the
        // driver fewer than two.
        Feed(Hook on_arrival, Hook before_release, std::chrono::milliseconds stall, uint32_t buffers)
            : on_arrival_(std::move(on_arrival)), before_release_(std::move(before_release)), stall_(stall),
              hand_over_at_(buffers > 2 ? buffers - 2 : 1)
        {
        }
        Feed(const Feed&) = delete;
        Feed& operator=(const Feed&) = delete;

        // Frames handed over and not yet released.
        uint32_t held() const { return held_.load(std::memory_order_relaxed); }
        uint64_t released() const { return released_.load(); }
        // Frames released by the stall rule rather than by a newer frame.
        uint64_t stall_releases() const { return stall_releases_.load(); }

    private:
        friend class Downstream;
        const Hook on_arrival_;
        const Hook before_release_;
        const std::chrono::milliseconds stall_;
        const uint32_t hand_over_at_;           // frames out downstream that hand a batch over at once
        size_t index_ = 0;
        std::atomic<uint32_t> held_{0};
        std::atomic<uint64_t> released_{0};
        std::atomic<uint64_t> stall_releases_{0};
        std::mutex drain_mutex;
        std::condition_variable drained;
        size_t drains_done_ = 0;               // guarded by drain_mutex
        // Kept by the feed's streaming thread alone.
        uint64_t pushes_ = 0;
        uint64_t batches_ = 0;                  // batches handed over: picks the next worker
        uint32_t batched_ = 0;                  // frames of the open batch, not yet rung for
        uint64_t starved_at_push_ = UINT64_MAX;
        int64_t starved_since_ns_ = 0;
    };

    struct Settings {
        uint32_t threads = 2;
        uint32_t hold = 1;
        uint32_t batch = 8;   // frames of a feed a worker is woken for
    };

    // The feeds must outlive the workers (finish, or the destructor).
    Downstream(const Settings& settings, const std::vector<Feed*>& feeds);
    ~Downstream();
    Downstream(const Downstream&) = delete;
    Downstream& operator=(const Downstream&) = delete;

    // From the feed's streaming thread: adds the frame to the feed's open
    // batch and hands the batch over when it must (see above); never
    // blocks on the workers' hooks.
    void push(Feed& feed, KroBuffer* buffer, uint64_t number);
    // From the feed's streaming thread, while its plugin waits for a free
    // buffer: once no frame has come for the stall time, every worker
    // releases its oldest frame of the feed. True when that was asked.
    bool starved(Feed& feed);
    // From the feed's streaming thread after its last push: returns once
    // every worker has let go of every frame of the feed.
    void drain(Feed& feed);
    // Releases every frame still held and joins the workers.
    void finish();

private:
    struct Frame {
        Feed* feed;
        KroBuffer* buffer;
        uint64_t number;
    };
    // Wakes one sleeping thread with one futex call, and only when it
    // sleeps: a condition variable costs more calls per hand-off.
    class Doorbell {
    public:
        void ring();
        // Returns once rung since the last return.
        void wait();

    private:
        std::atomic<uint32_t> state_{0};   // 0 quiet, 1 rung, 2 a thread sleeps
    };
    struct Worker {
        std::mutex mutex;
        Doorbell wake;
        std::deque<Frame> incoming;            // guarded by mutex
        struct Requests {
            uint32_t stalls = 0;               // release the oldest frame this often
            bool drain = false;                // release every frame
            bool any() const { return stalls != 0 || drain; }
        };
        std::vector<Requests> requests;        // per feed; guarded by mutex
        bool finishing = false;                // guarded by mutex
        std::vector<std::deque<Frame>> kept;   // per feed; the worker's own
        std::thread thread;
    };

    Worker& batch_worker(const Feed& feed) { return *workers_[(feed.batches_ + feed.index_) % workers_.size()]; }
    void hand_over(Feed& feed);
    void run(Worker& worker);
    void release(const Frame& frame);
    void ask_every_worker(Feed& feed, bool drain);
    void serve(Worker& worker, std::vector<Worker::Requests>& requests);

    const Settings settings_;
    const std::vector<Feed*> feeds_;
    std::vector<std::unique_ptr<Worker>> workers_;
    bool finished_ = false;
};

} // namespace krocap
