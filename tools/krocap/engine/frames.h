/*
 * A frame as the engine hands it on: its memory blocks read in place, and
 * its record (--csv, the live view's /frames.csv), complete once downstream
 * has released the frame.
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "checks.h"
#include "kro.h"
#include "picture.h"

namespace krocap {

// The frame's memory blocks in order, block p clamped to `limit[p]` bytes
// when that is non-zero (a plane's driver size, for blocks that span the
// whole mapped plane); a lone block to the sum of the limits. Blocks past
// FramePlanes::kMost are left out (the plugin makes one a plane).
FramePlanes planes_of(KroBuffer* buffer, const uint32_t (&limit)[3] = {0, 0, 0});
uint64_t bytes_of(std::span<const PlaneView> planes);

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
    FramePicture picture;               // the picture checks' figures of the frame
};
// The CSV header line and one record's line, each ending in a newline;
// plane_bytes is one field, the blocks' sizes separated by spaces. The
// picture checks' columns follow the others: luma minimum, maximum and mean
// over the sample, the sampled pixels clipped per thousand, the frames in a
// row before with the same bytes, and the checks the frame raised
// (separated by spaces); empty where they were not run.
const char* frame_csv_header();
std::string frame_csv_line(const FrameRecord& record);

// The records in frame order, each complete once its frame is released.
class RecordQueue {
public:
    using Clock = std::chrono::steady_clock;
    // `in_order` runs for each completed record in frame order, under the
    // queue's lock (keep it short: a line to a buffered file); `completed`
    // with the records a release completed, outside the lock, so that a
    // slow reader delays a worker at most, never the streaming thread.
    using InOrder = std::function<void(const FrameRecord&)>;
    using Completed = std::function<void(const std::vector<FrameRecord>&)>;
    RecordQueue(InOrder in_order, Completed completed)
        : in_order_(std::move(in_order)), completed_(std::move(completed))
    {
    }
    // From the streaming thread, as create hands the frame out.
    void created(const FrameRecord& record);
    // From a worker, with the planes it saw, as it releases the frame.
    void released(uint64_t index, std::span<const PlaneView> planes);

private:
    std::vector<FrameRecord> take_ready();

    struct Pending {
        FrameRecord record;
        Clock::time_point created;
    };
    const InOrder in_order_;
    const Completed completed_;
    std::mutex mutex_;
    std::map<uint64_t, Pending> pending_;   // frames still out with downstream, and released ones waiting their turn
    uint64_t next_ = 0;
};

} // namespace krocap
