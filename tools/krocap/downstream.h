/*
 * Downstream of the plugin as krocap plays it: worker threads that take the
 * frames of the streaming loop, look at them, keep a few for a while and
 * release them with kro_buffer_unref, so the plugin's buffer finalize
 * callback runs on their threads, never on the streaming thread.
 *
 * Frame n goes to worker n % threads. Each worker keeps up to `hold` frames
 * and releases the oldest when one more arrives. When no frame has come for
 * the stall time (the plugin's create waits for a free buffer because
 * downstream holds them all) each worker releases its oldest frame, so the
 * stream goes on, slowly, instead of locking up.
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

    struct Settings {
        uint32_t threads = 2;
        uint32_t hold = 2;
        std::chrono::milliseconds stall{50};
    };

    // `on_arrival` runs when a worker takes a frame, `before_release` just
    // before it lets the frame go.
    Downstream(const Settings& settings, Hook on_arrival, Hook before_release);
    ~Downstream();
    Downstream(const Downstream&) = delete;
    Downstream& operator=(const Downstream&) = delete;

    // From the streaming thread: hands the frame over; never blocks on the workers.
    void push(KroBuffer* buffer, uint64_t number);
    // Releases every frame still held and joins the workers.
    void finish();

    // Frames handed over and not yet released.
    uint32_t held() const { return held_.load(); }
    uint64_t released() const { return released_.load(); }
    // Frames released by the stall rule rather than by a newer frame.
    uint64_t stall_releases() const { return stall_releases_.load(); }

private:
    struct Frame {
        KroBuffer* buffer;
        uint64_t number;
    };
    struct Worker {
        std::mutex mutex;
        std::condition_variable wake;
        std::deque<Frame> incoming;
        bool finishing = false;
        std::thread thread;
    };

    void run(Worker& worker);
    void release(const Frame& frame);
    bool stalled() const;

    const Settings settings_;
    const Hook on_arrival_;
    const Hook before_release_;
    std::vector<std::unique_ptr<Worker>> workers_;
    std::atomic<int64_t> last_push_ns_;
    std::atomic<uint32_t> held_{0};
    std::atomic<uint64_t> released_{0};
    std::atomic<uint64_t> stall_releases_{0};
    bool finished_ = false;
};

} // namespace krocap
