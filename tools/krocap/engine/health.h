/*
 * A camera's health at a glance: one state of its stream, why, and since
 * when. The summary, --json and the live view all take it from here, so the
 * page and the machines read the same verdict.
 */
#pragma once

#include <cstdint>
#include <string>

namespace krocap {

struct Report;

struct Health {
    // "streaming", "stalled", "frozen", "black", "no_signal" or "stopped".
    std::string state;
    std::string reason;    // why, in a few words; empty while streaming
    int64_t since_ns = 0;  // CLOCK_MONOTONIC: when the state began
};

// The states, in the order /metrics lists them.
inline constexpr const char* kHealthStates[] = {"streaming", "stalled", "frozen", "black", "no_signal", "stopped"};

// No frame for this long counts as stalled: several intervals of the rate
// the driver granted (else asked for), so that a slow rate is not called
// stalled between two of its frames.
int64_t stalled_after_ns(const Report& report);

// The health of `report` at `now_ns` (CLOCK_MONOTONIC).
Health health_of(const Report& report, int64_t now_ns);
// The same, now.
Health health_of(const Report& report);

// CLOCK_MONOTONIC now, in nanoseconds.
int64_t monotonic_ns();
// A CLOCK_MONOTONIC time as the wall clock's UTC, ISO 8601 with
// milliseconds ("2024-05-01T12:00:00.250Z").
std::string wall_time_of(int64_t monotonic_ns);

} // namespace krocap
