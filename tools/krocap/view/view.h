/*
 * krocap --serve, the live view, and all the other rooms may use of it: one
 * view per camera, each an observer of that camera's frames, all shown by
 * one HTTP server (the first camera as /..., each as /camera/N/...).
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"

namespace krocap {

// The last frames whose records /frames.csv holds.
inline constexpr size_t kLiveRecords = 1024;

// Whether "[ADDR:]PORT" names a place to listen.
bool is_serve_address(const std::string& text);

class LiveViews {
public:
    struct Settings {
        std::string address;          // "[ADDR:]PORT"
        std::vector<std::string> names;   // --serve-host NAME...
        double fps = 10;              // pictures per second at most
        RunTotals totals;             // the run's settings, for the summary
    };
    // One view per camera; `isp` says for each whether its status is read
    // again every second.
    LiveViews(const Settings& settings, const std::vector<bool>& isp);
    ~LiveViews();
    LiveViews(const LiveViews&) = delete;
    LiveViews& operator=(const LiveViews&) = delete;

    // Binds and starts answering; false with the reason in `error`.
    bool listen(std::string* error);
    const std::string& host() const;
    uint16_t port() const;
    // Once it listens: http://HOST:PORT/ (an IPv6 host in brackets), and
    // whether only this machine can reach it.
    std::string url() const;
    bool loopback() const;

    // The observer of camera `camera`'s frames.
    FrameObserver& camera(size_t camera);
    // Before the camera starts: its report as the page shows it meanwhile.
    void starting(size_t camera, Report before);
    // After the run: each camera's last report, which /state and /end give
    // until krocap exits.
    void ended(size_t camera, Report after);

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

} // namespace krocap
