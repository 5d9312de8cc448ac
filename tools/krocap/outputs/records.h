/*
 * The files a run was asked to write, checked before streaming starts, and
 * the per-frame outputs of their own: one raw file per frame (--out-pattern)
 * and the per-frame records (--csv, and the live view's /frames.csv).
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cli/options.h"
#include "engine/picture.h"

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

// One frame's record, as --csv and the live view's /frames.csv give it.
struct FrameRecord {
    uint64_t index = 0;                 // krocap's frame number, from 0
    int64_t pts_us = 0;
    int64_t duration_us = 0;
    uint64_t sequence = 0;              // the driver's, counted from the first frame
    uint32_t planes = 0;                // memory blocks the frame came in
    uint64_t plane_bytes[3] = {0, 0, 0};
    int32_t frame_type = 0;
    int64_t release_latency_us = -1;    // from create's return to the release; -1 while out
};
// The CSV header line and one record's line, each ending in a newline;
// plane_bytes is one field, the blocks' sizes separated by spaces.
const char* frame_csv_header();
std::string frame_csv_line(const FrameRecord& record);

// The last kCapacity records: a fixed ring, so a long run's memory stays
// flat. Readers copy it under a lock no streaming thread takes.
class FrameRing {
public:
    static constexpr size_t kCapacity = 1024;
    void add(const FrameRecord& record);
    // Oldest first.
    std::vector<FrameRecord> snapshot() const;

private:
    mutable std::mutex mutex_;
    std::unique_ptr<FrameRecord[]> ring_ = std::make_unique<FrameRecord[]>(kCapacity);
    uint64_t added_ = 0;
};

// The records in frame order, each complete once its frame is released:
// written to the --csv file and kept in the live view's ring, either or both.
class FrameLog {
public:
    using Clock = std::chrono::steady_clock;

    bool open(const std::string& path, std::string* error);
    void keep_in(FrameRing* ring) { ring_ = ring; }
    // From the streaming thread, as create hands the frame out.
    void created(const FrameRecord& record);
    // From a worker, with the planes it saw, as it releases the frame.
    void released(uint64_t index, const std::vector<PlaneView>& planes);
    // Closes the file; false with the reason when a write failed.
    bool close(std::string* error);
    uint64_t lines() const { return lines_; }

private:
    std::vector<FrameRecord> take_ready();

    struct Pending {
        FrameRecord record;
        Clock::time_point created;
    };
    struct Closer {
        void operator()(FILE* f) const { std::fclose(f); }
    };
    std::unique_ptr<FILE, Closer> file_;
    FrameRing* ring_ = nullptr;
    std::mutex mutex_;
    std::map<uint64_t, Pending> pending_;   // frames still out with downstream, and released ones waiting their turn
    uint64_t next_ = 0;
    uint64_t lines_ = 0;
    bool failed_ = false;
};

} // namespace krocap
