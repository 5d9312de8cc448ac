/*
 * SIGINT and SIGTERM are blocked in every thread (the mask is inherited by
 * every thread made later) and taken by one watcher thread, so no plugin call
 * is ever interrupted. The first one asks the streaming loops to end; a
 * second one leaves at once. The watcher sleeps in sigwaitinfo: it wakes for
 * a signal and for nothing else, and its end is a signal of its own.
 */
#pragma once

#include <signal.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace krocap {

class SignalWatch {
public:
    // Blocks the signals in this thread; construct before any other thread.
    SignalWatch();
    ~SignalWatch();
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

    void start();
    bool requested() const { return requested_.load(std::memory_order_relaxed); }
    // What the run waits for, said on the first signal (empty: nothing to
    // say); set while a wait that the signal cannot cut short goes on.
    void set_waiting(std::function<std::string()> waiting);
    // While set, the first signal leaves at once (128 + the signal's
    // number): a wait in a call that no signal interrupts here (an open
    // of a FIFO that has no reader) has nothing to end cleanly.
    void leave_on_first(bool leave) { leave_on_first_.store(leave); }

private:
    void watch();

    std::mutex waiting_mutex_;
    std::function<std::string()> waiting_;
    sigset_t set_{};
    std::atomic<bool> requested_{false};
    std::atomic<bool> done_{false};
    std::atomic<bool> leave_on_first_{false};
    std::thread thread_;
};

} // namespace krocap
