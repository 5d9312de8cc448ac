/*
 * The driver's sequence numbers as krocap learns them: the plugin hands no
 * sequence on with a frame, but traces the gaps in the driver's sequence
 * ("driver skipped N frames (sequence S after P)": N frames since its line
 * before, S and P the latest gap) inside create, on the camera's streaming
 * thread, before the frame it precedes comes out, at most once a second;
 * stop traces what is left.
 */
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "krohost/loader.h"

namespace krocap {

// The frames a gap trace of the plugin names; nothing for any other trace.
std::optional<uint32_t> skipped_frames(std::string_view text);

// Whether the loaded plugin traces the gaps: its read-only data, as the
// loader mapped it, carries the trace's text (no byte of the file is read).
// A build that does not leaves the drops to the frame times.
bool plugin_traces_gaps(const krohost::Plugin& plugin);

// Each frame's sequence relative to the first frame of the run, and the
// frames skipped between the first frame and the last.
class SequenceCount {
public:
    // From the trace hook, before the frame after the gap is handed out.
    void skipped(uint32_t frames) { pending_.fetch_add(frames, std::memory_order_relaxed); }
    // The sequence of frame `number` (0 for the first), with the gaps traced
    // since the frame before.
    uint64_t next(uint64_t number);
    uint64_t drops() const { return drops_; }
    // After stop: the plugin writes its gap line at most once a second, with
    // the frames skipped since the line before, and stop writes what was
    // left; those gaps lie before frames already counted.
    uint64_t settle()
    {
        drops_ += pending_.exchange(0, std::memory_order_relaxed);
        return drops_;
    }

private:
    std::atomic<uint64_t> pending_{0};
    uint64_t sequence_ = 0;
    uint64_t drops_ = 0;
};

} // namespace krocap
