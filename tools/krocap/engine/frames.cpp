#include "frames.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <iterator>

namespace krocap {

FramePlanes planes_of(KroBuffer* buffer, const uint32_t (&limit)[3])
{
    FramePlanes planes;
    const int count = std::min(kro_buffer_get_memcnt(buffer), static_cast<int>(FramePlanes::kMost));
    // Read i/o hands over every plane in one block: it may hold them all.
    const uint64_t all_planes = uint64_t{limit[0]} + limit[1] + limit[2];
    for (int i = 0; i < count; ++i) {
        const KroMemory* memory = kro_buffer_get_memory(buffer, i);
        if (!memory)
            continue;
        size_t size = memory->size;
        const uint64_t most = count == 1 ? all_planes : (i < 3 ? limit[i] : 0);
        if (most != 0)
            size = static_cast<size_t>(std::min<uint64_t>(size, most));
        planes.views[planes.count++] = {static_cast<const uint8_t*>(memory->addr), size};
    }
    return planes;
}

uint64_t bytes_of(std::span<const PlaneView> planes)
{
    uint64_t total = 0;
    for (const PlaneView& p : planes)
        total += p.size;
    return total;
}

const char* frame_csv_header()
{
    return "index,pts_us,duration_us,sequence,plane_bytes,frame_type,release_latency_us,"
           "luma_min,luma_max,luma_mean,clipped_permille,repeats,picture_checks\n";
}

std::string frame_csv_line(const FrameRecord& r)
{
    std::string bytes;
    for (uint32_t p = 0; p < r.planes && p < std::size(r.plane_bytes); ++p)
        bytes += (p ? " " : "") + std::to_string(r.plane_bytes[p]);
    const FramePicture& p = r.picture;
    std::string picture = p.luma ? std::to_string(p.luma_min) + "," + std::to_string(p.luma_max) + "," +
                                       std::to_string(p.luma_mean) + "," + std::to_string(p.clipped_permille)
                                 : std::string(",,,");
    picture += "," + std::to_string(p.repeats) + ",";
    const auto checks = picture_checks();
    for (size_t c = 0, raised = 0; c < checks.size(); ++c)
        if (p.raised & (1u << c))
            picture += (raised++ ? " " : "") + std::string(checks[c].name);
    char line[384];
    std::snprintf(line, sizeof line, "%" PRIu64 ",%" PRId64 ",%" PRId64 ",%" PRIu64 ",%s,%d,%" PRId64 ",%s\n", r.index,
                  r.pts_us, r.duration_us, r.sequence, bytes.c_str(), r.frame_type, r.release_latency_us,
                  picture.c_str());
    return line;
}

// ---- RecordQueue ---------------------------------------------------------------

void RecordQueue::created(const FrameRecord& record)
{
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    pending_[record.index] = {record, now};
}

void RecordQueue::released(uint64_t index, std::span<const PlaneView> planes)
{
    const auto now = Clock::now();
    std::vector<FrameRecord> ready;
    {
        std::lock_guard lock(mutex_);
        const auto pending = pending_.find(index);
        if (pending == pending_.end())
            return;
        FrameRecord& r = pending->second.record;
        r.release_latency_us = std::chrono::duration_cast<std::chrono::microseconds>(now - pending->second.created).count();
        // A driver's count of planes is outside input: keep what fits.
        r.planes = static_cast<uint32_t>(std::min(planes.size(), std::size(r.plane_bytes)));
        for (uint32_t p = 0; p < r.planes; ++p)
            r.plane_bytes[p] = planes[p].size;
        ready = take_ready();
    }
    // Outside the log's lock, which the streaming thread takes: a viewer
    // copying the ring delays a worker at most.
    if (completed_ && !ready.empty())
        completed_(ready);
}

// The released records next in frame order.
std::vector<FrameRecord> RecordQueue::take_ready()
{
    std::vector<FrameRecord> ready;
    for (auto p = pending_.begin(); p != pending_.end() && p->first == next_ && p->second.record.release_latency_us >= 0;
         p = pending_.erase(p), ++next_) {
        const FrameRecord& r = p->second.record;
        if (in_order_)
            in_order_(r);
        ready.push_back(r);
    }
    return ready;
}

} // namespace krocap
