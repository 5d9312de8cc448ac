#include "downstream.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "guard.h"
#include "krohost/host.h"

namespace krocap {
namespace {

// Only read while a plugin waits for a free buffer, never per frame.
int64_t now_ns()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

long futex(std::atomic<uint32_t>& word, int op, uint32_t value)
{
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), op | FUTEX_PRIVATE_FLAG, value, nullptr, nullptr, 0);
}

} // namespace

void Downstream::Doorbell::ring()
{
    if (state_.exchange(1) == 2)
        futex(state_, FUTEX_WAKE, 1);
}

void Downstream::Doorbell::wait()
{
    for (;;) {
        uint32_t quiet = 0;
        if (state_.compare_exchange_strong(quiet, 2))
            futex(state_, FUTEX_WAIT, 2);   // returns at once when rung meanwhile
        if (state_.exchange(0) == 1)
            return;
    }
}

Downstream::Downstream(const Settings& settings, const std::vector<Feed*>& feeds)
    : settings_(settings), feeds_(feeds)
{
    for (size_t f = 0; f < feeds_.size(); ++f)
        feeds_[f]->index_ = f;
    const uint32_t threads = std::max<uint32_t>(1, settings_.threads);
    for (uint32_t i = 0; i < threads; ++i) {
        auto worker = std::make_unique<Worker>();
        worker->requests.resize(feeds_.size());
        worker->kept.resize(feeds_.size());
        workers_.push_back(std::move(worker));
    }
    for (auto& worker : workers_)
        worker->thread = std::thread([this, w = worker.get()] { guarded("a downstream worker", [&] { run(*w); }); });
}

Downstream::~Downstream()
{
    finish();
}

void Downstream::push(Feed& feed, KroBuffer* buffer, uint64_t number)
{
    const uint32_t held = feed.held_.fetch_add(1, std::memory_order_relaxed) + 1;
    ++feed.pushes_;
    Worker& worker = batch_worker(feed);
    {
        std::lock_guard lock(worker.mutex);
        worker.incoming.push_back({&feed, buffer, number});
    }
    if (++feed.batched_ >= settings_.batch || held >= feed.hand_over_at_)
        hand_over(feed);
}

// Wakes the worker of the feed's open batch; the next batch goes to the next
// worker.
void Downstream::hand_over(Feed& feed)
{
    if (feed.batched_ == 0)
        return;
    Worker& worker = batch_worker(feed);
    feed.batched_ = 0;
    ++feed.batches_;
    worker.wake.ring();
}

bool Downstream::starved(Feed& feed)
{
    if (feed.held() == 0)
        return false;
    // Frames still in the open batch are the first to let go of.
    if (feed.batched_ != 0) {
        hand_over(feed);
        feed.starved_at_push_ = feed.pushes_;
        feed.starved_since_ns_ = now_ns();
        return false;
    }
    const int64_t now = now_ns();
    if (feed.starved_at_push_ != feed.pushes_) {
        // The first wait since the last frame: the stall time starts now.
        feed.starved_at_push_ = feed.pushes_;
        feed.starved_since_ns_ = now;
        return false;
    }
    if (now - feed.starved_since_ns_ < std::chrono::nanoseconds(feed.stall_).count())
        return false;
    feed.starved_since_ns_ = now;
    ask_every_worker(feed, false);
    return true;
}

void Downstream::drain(Feed& feed)
{
    hand_over(feed);
    {
        std::lock_guard lock(feed.drain_mutex);
        feed.drains_done_ = 0;
    }
    ask_every_worker(feed, true);
    std::unique_lock lock(feed.drain_mutex);
    feed.drained.wait(lock, [&] { return feed.drains_done_ == workers_.size(); });
}

void Downstream::ask_every_worker(Feed& feed, bool drain)
{
    for (auto& worker : workers_) {
        {
            std::lock_guard lock(worker->mutex);
            Worker::Requests& r = worker->requests[feed.index_];
            if (drain)
                r.drain = true;
            else
                ++r.stalls;
        }
        worker->wake.ring();
    }
}

void Downstream::finish()
{
    if (finished_)
        return;
    finished_ = true;
    for (auto& worker : workers_) {
        {
            std::lock_guard lock(worker->mutex);
            worker->finishing = true;
        }
        worker->wake.ring();
    }
    for (auto& worker : workers_)
        worker->thread.join();
}

void Downstream::release(const Frame& frame)
{
    Feed& feed = *frame.feed;
    if (feed.before_release_)
        feed.before_release_(frame.buffer, frame.number);
    kro_buffer_unref(frame.buffer);
    feed.held_.fetch_sub(1, std::memory_order_relaxed);
    feed.released_.fetch_add(1, std::memory_order_relaxed);
}

void Downstream::serve(Worker& worker, std::vector<Worker::Requests>& requests)
{
    for (size_t f = 0; f < requests.size(); ++f) {
        Feed& feed = *feeds_[f];
        std::deque<Frame>& kept = worker.kept[f];
        for (; requests[f].stalls != 0 && !kept.empty(); --requests[f].stalls) {
            release(kept.front());
            kept.pop_front();
            feed.stall_releases_.fetch_add(1, std::memory_order_relaxed);
        }
        if (requests[f].drain) {
            for (const Frame& frame : kept)
                release(frame);
            kept.clear();
            {
                std::lock_guard lock(feed.drain_mutex);
                ++feed.drains_done_;
            }
            feed.drained.notify_all();
        }
        requests[f] = {};
    }
}

void Downstream::run(Worker& worker)
{
    std::vector<Worker::Requests> requests(feeds_.size());
    std::deque<Frame> arrived;
    for (;;) {
        // No timeout: a frame, a request or the end rings.
        worker.wake.wait();
        bool finishing;
        {
            std::lock_guard lock(worker.mutex);
            arrived.swap(worker.incoming);
            requests.swap(worker.requests);
            finishing = worker.finishing;
        }
        // Frames first: a request covers every frame handed over before it.
        for (const Frame& frame : arrived) {
            Feed& feed = *frame.feed;
            if (feed.on_arrival_)
                feed.on_arrival_(frame.buffer, frame.number);
            std::deque<Frame>& kept = worker.kept[feed.index_];
            kept.push_back(frame);
            while (kept.size() > settings_.hold) {
                release(kept.front());
                kept.pop_front();
            }
        }
        arrived.clear();
        serve(worker, requests);
        if (finishing) {
            for (auto& kept : worker.kept) {
                for (const Frame& frame : kept)
                    release(frame);
                kept.clear();
            }
            return;
        }
    }
}

} // namespace krocap
