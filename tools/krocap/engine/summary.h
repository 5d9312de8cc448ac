/*
 * The run's figures: the timing statistics of the frames, each camera's
 * report, the whole run's totals, and their one JSON form, which --json
 * prints and the live view serves.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "checks.h"
#include "config.h"
#include "probe.h"

namespace krocap {

// Durations in microseconds, counted in buckets that split every power of
// two into 32: a fixed table of 15 KiB whatever the run's length, with
// percentiles good to about 3 %.
class DurationHistogram {
public:
    static constexpr uint32_t kSubBits = 5;
    static constexpr uint32_t kSub = 1u << kSubBits;
    static constexpr uint32_t kBuckets = (64 - kSubBits + 1) * kSub;

    void add(uint64_t value) { ++counts_[bucket_of(value)]; ++total_; }
    uint64_t total() const { return total_; }
    // The smallest bucket bound below which a fraction `p` (0..1) of the
    // values lie: the bucket's upper end.
    uint64_t percentile(double p) const;
    // Values above `limit`, counting a bucket that holds `limit` as above
    // when its lower end is.
    uint64_t count_above(double limit) const;

    static uint32_t bucket_of(uint64_t value);
    static uint64_t lower_of(uint32_t bucket);
    static uint64_t upper_of(uint32_t bucket);

private:
    uint64_t counts_[kBuckets] = {};
    uint64_t total_ = 0;
};

// Timing of the frames as the plugin stamped them (pts and duration in the
// host's unit, microseconds): running figures only, so a run of any length
// keeps the same few bytes.
class FrameTiming {
public:
    // Frames longer than 1.5 times `interval_us` count as late from then
    // on, exactly; without it late_frames() estimates from the histogram.
    void set_late_reference(double interval_us) { late_reference_us_ = interval_us; }
    void add(int64_t pts_us, int64_t duration_us);

    uint64_t frames() const { return frames_; }
    int64_t first_pts_us() const { return first_pts_; }
    int64_t last_pts_us() const { return last_pts_; }
    // Frames per second over the pts span; 0 with fewer than two frames.
    double measured_fps() const;
    // Mean and standard deviation (Welford's running form) of the
    // durations after the first frame.
    double mean_interval_us() const { return intervals_ ? mean_ : 0.0; }
    double jitter_us() const;
    int64_t max_interval_us() const { return max_duration_; }
    int64_t min_interval_us() const { return intervals_ ? min_duration_ : 0; }
    // Duration below which a fraction p of the intervals lie (bucket bound,
    // within the extremes).
    int64_t interval_percentile_us(double p) const;
    // Frames whose duration exceeds 1.5 times `interval_us` (likely drops).
    uint64_t late_frames(double interval_us) const;

private:
    uint64_t frames_ = 0;
    int64_t first_pts_ = 0;
    int64_t last_pts_ = 0;
    uint64_t intervals_ = 0;           // durations from the second frame on
    double mean_ = 0;
    double squares_ = 0;               // sum of squared differences from the mean
    int64_t max_duration_ = 0;
    int64_t min_duration_ = 0;
    double late_reference_us_ = 0;
    uint64_t late_ = 0;                // against late_reference_us_
    DurationHistogram histogram_;
};

struct ErrorPostRecord {
    int code = 0;
    std::string text;
};

// Posts of the same code and text together, in the order each first came,
// with how many times each came.
std::vector<std::pair<ErrorPostRecord, size_t>> folded(const std::vector<ErrorPostRecord>& posts);

struct Report {
    // What was asked for.
    std::string plugin;
    std::string device;
    bool simulated = false;
    uint32_t width = 0;
    uint32_t height = 0;
    std::string format;                // as named on the command line
    std::string io;
    uint32_t buffers = 0;
    FrameInterval interval;
    uint32_t hold = 0;
    uint32_t release_threads = 0;
    uint32_t batch = 0;

    // What happened.
    int start_result = 0;
    std::optional<int> stop_result;
    std::string exit_reason;           // "completed", "interrupted", "start failed", ...
    int exit_status = 0;
    std::optional<DeviceFormat> device_format;
    FrameTiming timing;
    double late_reference_us = 0;      // the interval that late frames are measured against
    uint64_t late_frames = 0;
    FrameInterval granted_interval;    // as the driver reports it after start; not given when it does not
    std::vector<std::string> adjustments;   // what the driver granted otherwise than asked, one line each
    // The input as the node reported it before start: "input", "signal",
    // "dv_timings"; empty when the node has no inputs to ask about.
    std::vector<std::pair<std::string, std::string>> input_status;
    uint64_t drops = 0;                // frames the driver skipped
    std::string drop_source;           // how they were counted
    std::string drops_from;            // "sequence", "interval" or "none"
    uint64_t csv_lines = 0;
    double wall_fps = 0;               // frames per second of the streaming loop's own clock
    uint64_t frame_bytes = 0;          // bytes of the last frame's blocks
    uint64_t out_bytes = 0;
    uint64_t refused_frames = 0;       // replies the plugin refused and requeued
    uint64_t ae_frames = 0;            // frames that carried AE statistics
    uint64_t buffer_waits = 0;         // the plugin's waits for a free buffer
    uint64_t stall_releases = 0;       // frames downstream released early to keep the stream going
    uint32_t held = 0;                 // frames downstream holds (a live view's figure; none at the end)
    std::vector<ErrorPostRecord> error_posts;
    uint64_t cpu_ns_per_frame = 0;          // the whole process's, over every camera's frames
    uint64_t streaming_cpu_ns_per_frame = 0;   // this camera's streaming thread's own
    std::vector<std::pair<std::string, int32_t>> status;   // getformat keys that the plugin wrote
    std::string status_note;           // why there is no status to show ("no ISP status ..."), or empty
    std::vector<std::pair<std::string, std::string>> files;   // what was written, "png" -> path, ...
    std::vector<std::string> notes;    // pictures that could not be made, and why
    PictureReport picture;             // the picture checks (not enabled: --no-picture-checks)
    // CLOCK_MONOTONIC times of the stream, for its health (health.h): when
    // its frames were first awaited, the newest frame's arrival, since when
    // frames came without a stall, and when it ended (0 while it runs).
    int64_t started_ns = 0;
    int64_t last_frame_ns = 0;
    int64_t streaming_since_ns = 0;
    int64_t stopped_ns = 0;
    // "frozen" or "black" while a run of still frames long enough to fail
    // the capture is going on (not with --allow-still), and since when.
    std::string still;
    int64_t still_since_ns = 0;
};

// What holds for the whole run, over every camera.
struct RunTotals {
    std::string plugin;
    uint32_t hold = 0;
    uint32_t release_threads = 0;
    uint32_t batch = 0;
    uint64_t cpu_ns_per_frame = 0;     // the process's CPU over every camera's frames
    std::string exit_reason;           // the first failed camera's, else "completed" or "interrupted"
    int exit_status = 0;
};

// One JSON object. With one camera it holds that camera's keys; with
// several, the whole run's figures. Either way "cameras" lists every
// camera's object.
// Strings that are not UTF-8 (paths are bytes) are shown with each bad
// byte replaced by U+FFFD.
std::string to_json(const std::vector<const Report*>& cameras, const RunTotals& totals);

// Whether `text` is UTF-8 (no overlong forms, no surrogates).
bool is_utf8(std::string_view text);
// `text` with each byte that does not belong to a UTF-8 character replaced
// by U+FFFD: what reaches a terminal, a page or JSON.
std::string utf8_shown(std::string_view text);

} // namespace krocap
