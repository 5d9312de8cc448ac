#include "downstream.h"

#include <algorithm>

#include "krohost/host.h"

namespace krocap {
namespace {

int64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

Downstream::Downstream(const Settings& settings, Hook on_arrival, Hook before_release)
    : settings_(settings), on_arrival_(std::move(on_arrival)), before_release_(std::move(before_release)),
      last_push_ns_(now_ns())
{
    const uint32_t threads = std::max<uint32_t>(1, settings_.threads);
    for (uint32_t i = 0; i < threads; ++i)
        workers_.push_back(std::make_unique<Worker>());
    for (auto& worker : workers_)
        worker->thread = std::thread([this, w = worker.get()] { run(*w); });
}

Downstream::~Downstream()
{
    finish();
}

void Downstream::push(KroBuffer* buffer, uint64_t number)
{
    held_.fetch_add(1);
    last_push_ns_.store(now_ns());
    Worker& worker = *workers_[number % workers_.size()];
    {
        std::lock_guard lock(worker.mutex);
        worker.incoming.push_back({buffer, number});
    }
    worker.wake.notify_one();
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
        worker->wake.notify_one();
    }
    for (auto& worker : workers_)
        worker->thread.join();
}

bool Downstream::stalled() const
{
    return now_ns() - last_push_ns_.load() > std::chrono::nanoseconds(settings_.stall).count();
}

void Downstream::release(const Frame& frame)
{
    if (before_release_)
        before_release_(frame.buffer, frame.number);
    kro_buffer_unref(frame.buffer);
    held_.fetch_sub(1);
    released_.fetch_add(1);
}

void Downstream::run(Worker& worker)
{
    // Wake up often enough to notice a stall soon after it begins.
    const auto poll = std::max(std::chrono::milliseconds(1), settings_.stall / 4);
    std::deque<Frame> kept;
    for (;;) {
        std::unique_lock lock(worker.mutex);
        worker.wake.wait_for(lock, poll, [&] { return !worker.incoming.empty() || worker.finishing; });
        if (!worker.incoming.empty()) {
            const Frame frame = worker.incoming.front();
            worker.incoming.pop_front();
            lock.unlock();
            if (on_arrival_)
                on_arrival_(frame.buffer, frame.number);
            kept.push_back(frame);
            while (kept.size() > settings_.hold) {
                release(kept.front());
                kept.pop_front();
            }
            continue;
        }
        const bool finishing = worker.finishing;
        lock.unlock();
        if (finishing) {
            for (const Frame& frame : kept)
                release(frame);
            return;
        }
        if (!kept.empty() && stalled()) {
            release(kept.front());
            kept.pop_front();
            stall_releases_.fetch_add(1);
        }
    }
}

} // namespace krocap
