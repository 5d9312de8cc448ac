/*
 * Frame buffers and memory blocks. Each public record is the first member of
 * a host record that keeps what the producer and downstream must not touch.
 * A registry of live objects lets kro_object_delete tell buffers from memory
 * blocks and catches a buffer dropped twice.
 */
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <sstream>
#include <unordered_map>
#include <vector>

#include "host_internal.h"
#include "krohost/host.h"

namespace {

using krohost::detail::counters;
using krohost::detail::fatal;
using krohost::detail::report_misuse;

struct HostMemory {
    KroMemory pub;                  // first: a KroMemory* is a HostMemory*
    KroBuffer* owner = nullptr;     // the buffer it was appended to
};

struct HostBuffer {
    KroBuffer pub;                  // first: a KroBuffer* is a HostBuffer*
    std::atomic<int> refs{1};
    std::atomic<bool> dying{false}; // set once, by whoever starts the release
    std::vector<HostMemory*> memories;
    void* parent = nullptr;
    void* extradata = nullptr;
    int extradata_length = 0;       // 4-byte elements
    std::vector<uint32_t> extradata_copy;
    KroBufferFinalizeFunc finalize = nullptr;
    void* user_data = nullptr;
};

enum class Kind { buffer, memory };

std::mutex registry_mutex;
std::unordered_map<const void*, Kind> registry;

std::atomic<long> finalize_calls{0};
std::atomic<long> finalize_failures{0};

void register_object(const void* object, Kind kind)
{
    std::lock_guard lock(registry_mutex);
    registry.emplace(object, kind);
}

std::optional<Kind> kind_of(const void* object)
{
    std::lock_guard lock(registry_mutex);
    auto it = registry.find(object);
    if (it == registry.end())
        return std::nullopt;
    return it->second;
}

void unregister_object(const void* object)
{
    std::lock_guard lock(registry_mutex);
    registry.erase(object);
}

HostBuffer* host_of(KroBuffer* buffer) { return reinterpret_cast<HostBuffer*>(buffer); }
const HostBuffer* host_of(const KroBuffer* buffer) { return reinterpret_cast<const HostBuffer*>(buffer); }

HostBuffer* live_buffer(KroBuffer* buffer, const char* caller)
{
    if (kind_of(buffer) != Kind::buffer) {
        std::ostringstream message;
        message << caller << "(" << buffer << "): not a live buffer";
        fatal(message.str());
    }
    return host_of(buffer);
}

void free_memory(HostMemory* memory)
{
    unregister_object(memory);
    delete memory;
    counters().memories.fetch_sub(1, std::memory_order_relaxed);
}

// Runs the finalize callback once, then frees the buffer and its blocks.
void release_buffer(HostBuffer* host, const char* caller)
{
    if (host->dying.exchange(true)) {
        std::ostringstream message;
        message << caller << "(" << &host->pub << "): buffer is already being released";
        fatal(message.str());
    }
    if (host->finalize != nullptr) {
        finalize_calls.fetch_add(1, std::memory_order_relaxed);
        if (host->finalize(&host->pub) != 0)
            finalize_failures.fetch_add(1, std::memory_order_relaxed);
    }
    unregister_object(host);
    for (HostMemory* memory : host->memories)
        free_memory(memory);
    delete host;
    counters().buffers.fetch_sub(1, std::memory_order_relaxed);
}

} // namespace

extern "C" {

KroBuffer* kro_buffer_new(int)
{
    if (krohost::detail::should_fail_buffer_new())
        return nullptr;
    auto* host = new HostBuffer{};
    register_object(host, Kind::buffer);
    counters().buffers.fetch_add(1, std::memory_order_relaxed);
    return &host->pub;
}

KroMemory* kro_memory_new(int)
{
    if (krohost::detail::should_fail_memory_new())
        return nullptr;
    auto* memory = new HostMemory{};
    register_object(memory, Kind::memory);
    counters().memories.fetch_add(1, std::memory_order_relaxed);
    return &memory->pub;
}

int kro_buffer_append_memory(KroBuffer* buffer, KroMemory* memory)
{
    if (buffer == nullptr || memory == nullptr)
        return -1;
    auto* block = reinterpret_cast<HostMemory*>(memory);
    if (block->owner != nullptr) {
        std::ostringstream message;
        message << "kro_buffer_append_memory(" << buffer << ", " << memory << "): the block already belongs to buffer "
                << block->owner;
        report_misuse(message.str());
        return -1;
    }
    block->owner = buffer;
    host_of(buffer)->memories.push_back(block);
    return 0;
}

int kro_buffer_get_memcnt(KroBuffer* buffer)
{
    if (buffer == nullptr)
        return -1;
    return static_cast<int>(host_of(buffer)->memories.size());
}

KroMemory* kro_buffer_get_memory(KroBuffer* buffer, int index)
{
    if (buffer == nullptr || index < 0)
        return nullptr;
    const auto& memories = host_of(buffer)->memories;
    if (static_cast<size_t>(index) >= memories.size())
        return nullptr;
    return &memories[index]->pub;
}

void kro_buffer_set_parent(KroBuffer* buffer, void* parent)
{
    if (buffer != nullptr)
        host_of(buffer)->parent = parent;
}

void* kro_buffer_get_parent(KroBuffer* buffer) { return buffer ? host_of(buffer)->parent : nullptr; }

void kro_buffer_set_extradata(KroBuffer* buffer, void* data, int length)
{
    if (buffer == nullptr)
        return;
    HostBuffer* host = host_of(buffer);
    host->extradata = data;
    host->extradata_length = length;
    host->extradata_copy.clear();
    if (data != nullptr && length > 0) {
        const auto* words = static_cast<const uint32_t*>(data);
        host->extradata_copy.assign(words, words + length);
    }
}

void kro_buffer_set_finalize_func(KroBuffer* buffer, KroBufferFinalizeFunc func, void* user_data)
{
    if (buffer == nullptr)
        return;
    host_of(buffer)->finalize = func;
    host_of(buffer)->user_data = user_data;
}

void kro_buffer_ref(KroBuffer* buffer)
{
    HostBuffer* host = live_buffer(buffer, "kro_buffer_ref");
    if (host->refs.fetch_add(1, std::memory_order_relaxed) <= 0)
        fatal("kro_buffer_ref: buffer has no reference left");
}

void kro_buffer_unref(KroBuffer* buffer)
{
    HostBuffer* host = live_buffer(buffer, "kro_buffer_unref");
    const int before = host->refs.fetch_sub(1, std::memory_order_acq_rel);
    if (before <= 0)
        fatal("kro_buffer_unref: buffer has no reference left");
    if (before == 1)
        release_buffer(host, "kro_buffer_unref");
}

void kro_object_delete(void* object)
{
    if (object == nullptr)
        return;
    const std::optional<Kind> kind = kind_of(object);
    if (!kind) {
        std::ostringstream message;
        message << "kro_object_delete(" << object << "): not a live buffer or memory block";
        fatal(message.str());
    }
    if (*kind == Kind::buffer) {
        HostBuffer* host = host_of(static_cast<KroBuffer*>(object));
        host->refs.store(0, std::memory_order_relaxed);
        release_buffer(host, "kro_object_delete");
        return;
    }
    auto* memory = static_cast<HostMemory*>(object);
    if (memory->owner != nullptr) {
        std::ostringstream message;
        message << "kro_object_delete(" << object << "): memory block belongs to buffer " << memory->owner
                << "; it goes with that buffer";
        report_misuse(message.str());
        return;
    }
    free_memory(memory);
}

} // extern "C"

namespace krohost {

bool is_live_buffer(const KroBuffer* buffer) { return kind_of(buffer) == Kind::buffer; }

int buffer_refcount(const KroBuffer* buffer) { return host_of(buffer)->refs.load(); }

KroBufferFinalizeFunc buffer_finalize_func(const KroBuffer* buffer) { return host_of(buffer)->finalize; }

void* buffer_finalize_user_data(const KroBuffer* buffer) { return host_of(buffer)->user_data; }

Extradata buffer_extradata(const KroBuffer* buffer)
{
    const HostBuffer* host = host_of(buffer);
    return {host->extradata, host->extradata_length, host->extradata_copy};
}

BufferStats buffer_stats() { return {finalize_calls.load(), finalize_failures.load()}; }

} // namespace krohost
