/*
 * The run's figures and how they are shown: the timing statistics of the
 * frames, the summary for people and the one JSON object for programs.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "options.h"
#include "probe.h"

namespace krocap {

// Timing of the frames as the plugin stamped them (pts and duration in the
// host's unit, microseconds).
class FrameTiming {
public:
    void add(int64_t pts_us, int64_t duration_us);

    uint64_t frames() const { return frames_; }
    int64_t first_pts_us() const { return first_pts_; }
    int64_t last_pts_us() const { return last_pts_; }
    // Frames per second over the pts span; 0 with fewer than two frames.
    double measured_fps() const;
    // Mean and standard deviation of the durations after the first frame.
    double mean_interval_us() const;
    double jitter_us() const;
    int64_t max_interval_us() const { return max_duration_; }
    // Frames whose duration exceeds 1.5 times `interval_us` (likely drops).
    uint64_t late_frames(double interval_us) const;

private:
    uint64_t frames_ = 0;
    int64_t first_pts_ = 0;
    int64_t last_pts_ = 0;
    int64_t max_duration_ = 0;
    std::vector<int64_t> durations_;   // from the second frame on
};

struct ErrorPostRecord {
    int code = 0;
    std::string text;
};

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

    // What happened.
    int start_result = 0;
    std::optional<int> stop_result;
    std::string exit_reason;           // "completed", "interrupted", "start failed", ...
    int exit_status = 0;
    std::optional<DeviceFormat> device_format;
    FrameTiming timing;
    double late_reference_us = 0;      // the interval that late frames are measured against
    uint64_t late_frames = 0;
    double wall_fps = 0;               // frames per second of the streaming loop's own clock
    uint64_t frame_bytes = 0;          // bytes of the last frame's blocks
    uint64_t out_bytes = 0;
    uint64_t ae_frames = 0;            // frames that carried AE statistics
    uint64_t buffer_waits = 0;         // the plugin's waits for a free buffer
    uint64_t stall_releases = 0;       // frames downstream released early to keep the stream going
    std::vector<ErrorPostRecord> error_posts;
    uint64_t cpu_ns_per_frame = 0;
    std::vector<std::pair<std::string, int32_t>> status;   // getformat keys that the plugin wrote
    std::vector<std::pair<std::string, std::string>> files;   // what was written, "png" -> path, ...
    std::vector<std::string> notes;    // pictures that could not be made, and why
};

void print_summary(std::ostream& out, const Report& report);
std::string to_json(const Report& report);

} // namespace krocap
