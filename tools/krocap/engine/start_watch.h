/*
 * A start that explains itself. The plugin's start makes up to six open
 * attempts, each waiting up to five times two seconds for a first frame
 * after stream-on; it says nothing while it waits. StartWatch follows the
 * attempts through the plugin's traces, shows them on the progress line
 * (one line per attempt off a terminal), tells a Ctrl-C what start still
 * waits for, and turns the traces of a failed start into the one line that
 * says why.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "krohost/host.h"

namespace krocap {

// The plugin's start: attempts, and the wait for a frame in each.
constexpr int kStartAttempts = 6;
constexpr int kFrameWaitSeconds = 10;

// "ENODEV", or empty for an errno this table does not know.
std::string errno_name(int error);
// "19 is ENODEV, the device was disconnected"; the bare number when unknown.
std::string errno_meaning(int error);

// Why start failed, in one line, from its traces: the no-frame line when
// the test captures found nothing, else the trace that names the request
// and errno (with the errno's name), not one carrying an instance address.
std::string start_failure_line(const std::vector<krohost::TraceRecord>& traces);

class StartWatch {
public:
    using Clock = std::chrono::steady_clock;
    StartWatch();
    ~StartWatch();
    StartWatch(const StartWatch&) = delete;
    StartWatch& operator=(const StartWatch&) = delete;

    // From any thread with every trace of the plugin while start runs.
    void observe(const krohost::TraceRecord& record);
    // Start returned: the progress line goes.
    void finish();
    // What start waits for and how long at most, for a Ctrl-C during it.
    std::string waiting_text() const;
    int attempt() const { return attempt_.load(); }

private:
    void show();
    int seconds_left() const;

    const bool terminal_;
    std::atomic<int> attempt_{1};
    std::atomic<int64_t> attempt_began_ns_;
    const Clock::time_point began_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    int shown_attempt_ = 0;
    bool shown_line_ = false;
    std::thread thread_;
};

} // namespace krocap
