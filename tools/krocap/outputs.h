/*
 * The files a run was asked to write, checked before streaming starts, and
 * the per-frame outputs of their own: one raw file per frame (--out-pattern)
 * and one CSV line per frame (--csv).
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "options.h"
#include "picture.h"

namespace krocap {

// Why an output or input path of the options cannot serve (a directory
// that is missing or not writable, a path that is a directory, a tuning
// file that is missing or unreadable), naming the option; empty when all
// can.
std::string check_paths(const Options& options);

// Frame n's planes to the pattern's file for n.
class PatternSink {
public:
    explicit PatternSink(std::string pattern) : pattern_(std::move(pattern)) {}
    void write(uint64_t number, const std::vector<PlaneView>& planes);
    uint64_t files() const;
    std::string error() const;

private:
    const std::string pattern_;
    mutable std::mutex mutex_;
    uint64_t files_ = 0;
    std::string error_;
};

// One line per frame in frame order, written once the frame is released.
class CsvSink {
public:
    using Clock = std::chrono::steady_clock;
    struct Row {
        uint64_t index = 0;
        int64_t pts_us = 0;
        int64_t duration_us = 0;
        uint64_t sequence = 0;          // the driver's, as the frame times give it
        int32_t frame_type = 0;
        std::vector<uint64_t> plane_bytes;
        Clock::time_point created{};
        int64_t release_latency_us = -1;
    };

    bool open(const std::string& path, std::string* error);
    // From the streaming thread, as create hands the frame out.
    void created(Row row);
    // From a worker, with the planes it saw, as it releases the frame.
    void released(uint64_t index, const std::vector<PlaneView>& planes);
    // Closes the file; false with the reason when a write failed.
    bool close(std::string* error);
    uint64_t lines() const { return lines_; }

private:
    void flush_ready();

    struct Closer {
        void operator()(FILE* f) const { std::fclose(f); }
    };
    std::unique_ptr<FILE, Closer> file_;
    std::mutex mutex_;
    std::map<uint64_t, Row> pending_;   // frames still out with downstream, and released ones waiting their turn
    uint64_t next_ = 0;
    uint64_t lines_ = 0;
    bool failed_ = false;
};

} // namespace krocap
