#include "health.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "summary.h"

namespace krocap {
namespace {

constexpr int64_t kStalledIntervals = 5;
constexpr int64_t kStalledAtLeastNs = 250'000'000;

int64_t clock_now(clockid_t clock)
{
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Before the stream and after it the camera's reason says it all.
bool stream_runs(const Report& r)
{
    return r.stopped_ns == 0 && (r.exit_reason == "capturing" || r.exit_reason == "starting");
}

} // namespace

int64_t monotonic_ns()
{
    return clock_now(CLOCK_MONOTONIC);
}

std::string wall_time_of(int64_t monotonic)
{
    const int64_t wall = clock_now(CLOCK_REALTIME) - (monotonic_ns() - monotonic);
    const time_t seconds = static_cast<time_t>(wall / 1'000'000'000);
    tm utc{};
    gmtime_r(&seconds, &utc);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(wall / 1'000'000 % 1000));
    return text;
}

int64_t stalled_after_ns(const Report& r)
{
    double interval_us = r.granted_interval.given() ? 1e6 / r.granted_interval.rate()
                         : r.interval.given()       ? 1e6 / r.interval.rate()
                                                    : r.timing.mean_interval_us();
    if (!(interval_us > 0))
        interval_us = 1e6 / 30;
    return std::max(kStalledAtLeastNs, static_cast<int64_t>(interval_us * 1e3) * kStalledIntervals);
}

Health health_of(const Report& r, int64_t now_ns)
{
    if (!stream_runs(r)) {
        // An input without a signal is its own state: the camera is fine,
        // its source is not.
        if (r.exit_reason == "no signal")
            return {"no_signal", "the source is off or its cable is out", r.stopped_ns ? r.stopped_ns : now_ns};
        return {"stopped", r.exit_reason, r.stopped_ns ? r.stopped_ns : now_ns};
    }
    if (r.timing.frames() == 0)
        return {"stalled", r.exit_reason == "starting" ? "starting" : "no frame yet",
                r.started_ns ? r.started_ns : now_ns};
    const int64_t limit = stalled_after_ns(r);
    if (now_ns - r.last_frame_ns > limit)
        return {"stalled", "no frame for over " + std::to_string(limit / 1'000'000) + " ms", r.last_frame_ns + limit};
    if (r.still == "black")
        return {"black", "black frames in a row: the sensor sends no light", r.still_since_ns};
    if (r.still == "frozen")
        return {"frozen", "the same picture frame after frame", r.still_since_ns};
    return {"streaming", "", r.streaming_since_ns};
}

Health health_of(const Report& r)
{
    return health_of(r, monotonic_ns());
}

} // namespace krocap
