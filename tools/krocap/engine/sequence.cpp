#include "sequence.h"

#include <cstdio>
#include <fstream>
#include <iterator>

namespace krocap {
namespace {

// The plugin's format of the trace; both ends read it, so one text.
constexpr char kGapFormat[] = "driver skipped %u frames (sequence %u after %u)";

} // namespace

std::optional<uint32_t> skipped_frames(std::string_view text)
{
    constexpr std::string_view prefix = "driver skipped ";
    if (text.substr(0, prefix.size()) != prefix)
        return std::nullopt;
    const std::string copy(text);
    unsigned skipped = 0, sequence = 0, after = 0;
    if (std::sscanf(copy.c_str(), kGapFormat, &skipped, &sequence, &after) != 3)
        return std::nullopt;
    return skipped;
}

bool plugin_traces_gaps(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return bytes.find(kGapFormat) != std::string::npos;
}

uint64_t SequenceCount::next(uint64_t number)
{
    // Gaps before the first frame have no frame before them in this run.
    const uint64_t gap = pending_.exchange(0, std::memory_order_relaxed);
    if (number == 0) {
        sequence_ = 0;
        return sequence_;
    }
    drops_ += gap;
    sequence_ += 1 + gap;
    return sequence_;
}

} // namespace krocap
