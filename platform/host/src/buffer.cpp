/*
 * Frame buffers and memory blocks. Each public record is the first member of
 * a host record that keeps what the producer and downstream must not touch.
 * A table of live objects lets kro_object_delete tell buffers from memory
 * blocks and catches a buffer dropped twice.
 *
 * A frame makes and drops one buffer and a block or more, on any thread, so
 * that path allocates nothing once warm: the table is open-addressed, and a
 * dropped record waits in a small pool for the next frame, which keeps its
 * block list's storage too.
 */
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <sstream>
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

enum class Kind : uintptr_t { buffer = 1, memory = 2 };

// Live objects by address: linear probing in a power-of-two table kept at
// most half full, so a lookup touches a slot or two and an insert or erase
// allocates nothing; it doubles when half full, which is rare, so no count
// of objects is refused. Erase shifts the following entries back instead of
// leaving tombstones, so steady churn never degrades the probes.
class LiveTable {
public:
    void insert(const void* object, Kind kind)
    {
        if ((used_ + 1) * 2 > slots_.size())
            grow();
        place(object, kind);
        ++used_;
    }

    std::optional<Kind> find(const void* object) const
    {
        if (slots_.empty() || object == nullptr)
            return std::nullopt;
        for (size_t i = home(object);; i = next(i)) {
            if (slots_[i].object == object)
                return slots_[i].kind;
            if (slots_[i].object == nullptr)
                return std::nullopt;
        }
    }

    void erase(const void* object)
    {
        if (slots_.empty() || object == nullptr)
            return;
        size_t hole = home(object);
        while (slots_[hole].object != object) {
            if (slots_[hole].object == nullptr)
                return;
            hole = next(hole);
        }
        // Move back every entry after the hole whose home lies at or before
        // it (cyclically), so that each entry stays reachable from its home.
        for (size_t i = next(hole); slots_[i].object != nullptr; i = next(i)) {
            const size_t h = home(slots_[i].object);
            const bool stays = hole <= i ? (hole < h && h <= i) : (hole < h || h <= i);
            if (!stays) {
                slots_[hole] = slots_[i];
                hole = i;
            }
        }
        slots_[hole] = Slot{};
        --used_;
    }

private:
    struct Slot {
        const void* object = nullptr;
        Kind kind = Kind::buffer;
    };
    static constexpr size_t kFirstSize = 1024;

    size_t home(const void* object) const
    {
        // Fibonacci hashing of the address; the top bits of the product mix
        // all of its bits, the low ones of which are alignment zeros.
        const uint64_t product = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(object)) * 0x9e3779b97f4a7c15ull;
        return static_cast<size_t>(product >> 32) & (slots_.size() - 1);
    }
    size_t next(size_t i) const { return (i + 1) & (slots_.size() - 1); }

    void place(const void* object, Kind kind)
    {
        size_t i = home(object);
        while (slots_[i].object != nullptr)
            i = next(i);
        slots_[i] = Slot{object, kind};
    }

    void grow()
    {
        std::vector<Slot> old(std::max(kFirstSize, slots_.size() * 2));
        old.swap(slots_);
        for (const Slot& slot : old)
            if (slot.object != nullptr)
                place(slot.object, slot.kind);
    }

    std::vector<Slot> slots_;
    size_t used_ = 0;
};

// Records dropped and kept for reuse, up to a bound past which they go back
// to the heap: enough for every buffer of several streams in flight. Under
// AddressSanitizer none is kept, so that a use after release still meets a
// freed block and the leak check still sees every record.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kSpareRecords = 0;
#else
constexpr size_t kSpareRecords = 128;
#endif

template <typename Record>
class Spares {
public:
    Record* take() { return count_ == 0 ? nullptr : records_[--count_]; }
    // False when full: the caller deletes the record.
    bool keep(Record* record)
    {
        if (count_ == records_.size())
            return false;
        records_[count_++] = record;
        return true;
    }

private:
    std::array<Record*, kSpareRecords> records_{};
    size_t count_ = 0;
};

// One lock for the table and both pools: a frame's release takes it once.
std::mutex objects_mutex;
LiveTable live_objects;
Spares<HostBuffer> spare_buffers;
Spares<HostMemory> spare_memories;

std::atomic<long> finalize_calls{0};
std::atomic<long> finalize_failures{0};

std::optional<Kind> kind_of(const void* object)
{
    std::lock_guard lock(objects_mutex);
    return live_objects.find(object);
}

// A pooled record made as a new one would be; its vectors keep their storage.
void reset(HostBuffer* host)
{
    host->pub = KroBuffer{};
    host->refs.store(1, std::memory_order_relaxed);
    host->dying.store(false, std::memory_order_relaxed);
    host->memories.clear();
    host->parent = nullptr;
    host->extradata = nullptr;
    host->extradata_length = 0;
    host->extradata_copy.clear();
    host->finalize = nullptr;
    host->user_data = nullptr;
}

void reset(HostMemory* memory) { *memory = HostMemory{}; }

template <typename Record>
Record* new_record(Spares<Record>& spares, Kind kind)
{
    std::lock_guard lock(objects_mutex);
    Record* record = spares.take();
    if (record != nullptr)
        reset(record);
    else
        record = new Record{};
    live_objects.insert(record, kind);
    return record;
}

// Drops a block from the table and keeps or frees it; objects_mutex held.
void drop_memory_locked(HostMemory* memory)
{
    live_objects.erase(memory);
    if (!spare_memories.keep(memory))
        delete memory;
    counters().memories.fetch_sub(1, std::memory_order_relaxed);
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
    std::lock_guard lock(objects_mutex);
    drop_memory_locked(memory);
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
    std::lock_guard lock(objects_mutex);
    live_objects.erase(host);
    for (HostMemory* memory : host->memories)
        drop_memory_locked(memory);
    if (!spare_buffers.keep(host))
        delete host;
    counters().buffers.fetch_sub(1, std::memory_order_relaxed);
}

} // namespace

extern "C" {

KroBuffer* kro_buffer_new(int)
{
    if (krohost::detail::should_fail_buffer_new())
        return nullptr;
    HostBuffer* host = new_record(spare_buffers, Kind::buffer);
    counters().buffers.fetch_add(1, std::memory_order_relaxed);
    return &host->pub;
}

KroMemory* kro_memory_new(int)
{
    if (krohost::detail::should_fail_memory_new())
        return nullptr;
    HostMemory* memory = new_record(spare_memories, Kind::memory);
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
