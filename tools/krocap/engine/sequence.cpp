#include "sequence.h"

#include <link.h>

#include <algorithm>
#include <cstdio>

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

namespace {

// Whether `text` lies in the mapped bytes [begin, begin + size). The bytes
// span the segment, not one object: an instrumented build poisons the gaps
// between its globals, so this reads them uninstrumented, byte by byte.
__attribute__((no_sanitize("address"))) bool mapped_bytes_hold(const char* begin, size_t size, std::string_view text)
{
    for (size_t i = 0; i + text.size() <= size; ++i) {
        size_t k = 0;
        while (k < text.size() && begin[i + k] == text[k])
            ++k;
        if (k == text.size())
            return true;
    }
    return false;
}

struct TextSearch {
    uintptr_t inside;      // an address in the plugin (its descriptor)
    bool found = false;
};

// Looks for the gap trace's text in the read-only loaded segments of the
// object that holds `inside`.
int find_gap_text(dl_phdr_info* info, size_t, void* data)
{
    auto* search = static_cast<TextSearch*>(data);
    const ElfW(Phdr)* begin = info->dlpi_phdr;
    const ElfW(Phdr)* end = begin + info->dlpi_phnum;
    const auto holds = [&](const ElfW(Phdr)& ph) {
        const uintptr_t start = info->dlpi_addr + ph.p_vaddr;
        return ph.p_type == PT_LOAD && search->inside >= start && search->inside < start + ph.p_memsz;
    };
    if (std::none_of(begin, end, holds))
        return 0;
    const std::string_view text(kGapFormat);
    for (const ElfW(Phdr)* ph = begin; ph != end && !search->found; ++ph)
        if (ph->p_type == PT_LOAD && (ph->p_flags & PF_R) && !(ph->p_flags & PF_W)) {
            search->found =
                mapped_bytes_hold(reinterpret_cast<const char*>(info->dlpi_addr + ph->p_vaddr), ph->p_filesz, text);
        }
    return 1;
}

} // namespace

bool plugin_traces_gaps(const krohost::Plugin& plugin)
{
    TextSearch search{reinterpret_cast<uintptr_t>(plugin.symbol("plugin_desc"))};
    if (search.inside == 0)
        return false;
    dl_iterate_phdr(&find_gap_text, &search);
    return search.found;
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
