/*
 * The buffer pool's bookkeeping as an outside observer can check it: every
 * descriptor node on exactly one of the two lists, used_count equal to the
 * used list's length, and every block a produced buffer carries inside
 * memory the plugin owns. Shared by the fault storm and the fuzz target.
 */
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "krohost/host.h"
#include "krov5x6vcapsrc.h"

namespace reliability {

/* Walks both lists of a started instance whose pool holds `pool` buffers
 * (the count start negotiated: a setformat while streaming may have written
 * another `buffers` since); the caller holds the object lock or knows that no
 * other thread touches the pool. Empty when consistent. */
inline std::string pool_problems(const V5x6VcapSrc* src, uint32_t pool)
{
    if (!src->descs)
        return src->free_list || src->used_list ? "lists without descriptors" : "";
    std::string problems;
    std::set<const void*> seen;
    auto walk = [&](QrtList* list, const char* name) {
        size_t length = 0;
        for (QrtListNode* node = QRT_ListGetHead(list); node; node = QRT_ListGetNext(list, node)) {
            ++length;
            const auto* desc = static_cast<const v4l2_buffer*>(node->data);
            if (desc < src->descs || desc >= src->descs + pool)
                problems += std::string(name) + " list node carries no descriptor of the pool; ";
            if (!seen.insert(desc).second)
                problems += std::string(name) + " list holds a descriptor twice or on both lists; ";
            if (length > pool) {
                problems += std::string(name) + " list longer than the pool (a cycle?); ";
                break;
            }
        }
        return length;
    };
    const size_t used = walk(src->used_list, "used");
    const size_t free = walk(src->free_list, "free");
    if (used != src->used_count)
        problems += "used_count " + std::to_string(src->used_count) + " but the used list holds " +
                    std::to_string(used) + "; ";
    if (used + free != pool)
        problems += "lists hold " + std::to_string(used + free) + " nodes for " + std::to_string(pool) +
                    " buffers; ";
    return problems;
}

/* A memory range that the plugin may hand downstream. */
struct Range {
    uintptr_t start = 0;
    size_t length = 0;
    bool contains(uintptr_t from, size_t size) const
    {
        return from >= start && size <= length && from - start <= length - size;
    }
};

/* Live tagged blocks of the host's allocator, as ranges. */
inline std::vector<Range> live_block_ranges()
{
    std::vector<Range> ranges;
    for (const krohost::BlockInfo& block : krohost::live_blocks())
        ranges.push_back({reinterpret_cast<uintptr_t>(block.address), block.size});
    return ranges;
}

/* Every block of `buffer` inside one of `owned`; empty when so. Touches the
 * first and last byte of each block so a sanitizer sees a stray address. */
inline std::string foreign_memory(KroBuffer* buffer, const std::vector<Range>& owned)
{
    std::string problems;
    const int count = kro_buffer_get_memcnt(buffer);
    for (int i = 0; i < count; ++i) {
        const KroMemory* memory = kro_buffer_get_memory(buffer, i);
        const auto start = reinterpret_cast<uintptr_t>(memory->addr);
        bool inside = false;
        for (const Range& range : owned)
            inside = inside || range.contains(start, memory->size);
        if (!inside) {
            problems += "block " + std::to_string(i) + " (" + std::to_string(memory->size) +
                        " bytes) lies outside the pool's memory; ";
            continue;
        }
        if (memory->size > 0) {
            const volatile uint8_t* bytes = static_cast<const volatile uint8_t*>(memory->addr);
            (void)bytes[0];
            (void)bytes[memory->size - 1];
        }
    }
    return problems;
}

/* Blocks of `a` that overlap blocks of `b`: two frames out with downstream
 * at once must never share memory. Empty when they do not. */
inline std::string shared_memory(KroBuffer* a, KroBuffer* b)
{
    std::string problems;
    for (int i = 0; i < kro_buffer_get_memcnt(a); ++i) {
        const KroMemory* x = kro_buffer_get_memory(a, i);
        for (int j = 0; j < kro_buffer_get_memcnt(b); ++j) {
            const KroMemory* y = kro_buffer_get_memory(b, j);
            const auto xs = reinterpret_cast<uintptr_t>(x->addr), ys = reinterpret_cast<uintptr_t>(y->addr);
            if (x->size > 0 && y->size > 0 && xs < ys + y->size && ys < xs + x->size)
                problems += "a new frame (index " + std::to_string(a->index) + ") shares memory with a frame "
                            "downstream still holds (index " + std::to_string(b->index) + "); ";
        }
    }
    return problems;
}

} // namespace reliability
