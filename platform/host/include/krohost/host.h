/*
 * libkrohost: the media framework (kro_*) and its utility library (QRT_*) as
 * the loading process provides them to a source plugin, plus what tests and
 * tools need to watch and steer them.
 *
 * The C functions of kro.h and qrt.h are implemented here, except
 * QRT_TIMEVALtoMS, which the plugin exports itself.
 *
 * Units of this host:
 *  - QRT_TimevalDiff counts microseconds, so a producer that stamps
 *    KroBuffer.pts and .duration from it stamps microseconds.
 *  - QRT_ThreadSleep counts milliseconds.
 *  - kro_buffer_set_extradata's length counts 4-byte elements: 256 means the
 *    1024-byte AE statistics block. The host keeps the pointer and length and
 *    also takes a copy of the data at that moment (see buffer_extradata),
 *    because a producer may overwrite its block with the next frame.
 *
 * Misuse that would corrupt state (locking an instance twice from one thread,
 * unlocking one the thread does not hold, dropping a buffer that is not live,
 * freeing an unknown QRT block) prints a message to stderr and aborts. Misuse
 * that the host can survive (a list node added twice, a node deleted while
 * still linked, ...) prints a message and is kept in misuse_reports().
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kro.h"
#include "qrt.h"

extern "C" {

/* Downstream's side of buffers: one more reference / one reference less.
 * When the last reference goes, the finalize callback (if any) runs once on
 * that thread, then the buffer and its memory blocks are freed. */
void kro_buffer_ref(KroBuffer* buffer);
void kro_buffer_unref(KroBuffer* buffer);

/* What kro_basesrc_init installs in the flush slot: does nothing, returns 0. */
int kro_basesrc_default_flush(KroBaseSrc* src);

} // extern "C"

namespace krohost {

// ---- base source ---------------------------------------------------------

// Releases what kro_basesrc_init prepared (the lock and trace context).
// Aborts when the instance is still locked. Safe on a record never prepared.
void basesrc_release(KroBaseSrc* src);
// Whether some thread holds the instance's object lock right now.
bool is_locked(const KroBaseSrc* src);
// Whether the calling thread holds the instance's object lock.
bool holds_lock(const KroBaseSrc* src);

// ---- error posts -----------------------------------------------------------

struct ErrorPost {
    void* plugin;
    int code;
    std::string text;
};
std::vector<ErrorPost> error_posts();
// How many there are, without copying them (a capture loop asks every frame).
size_t error_post_count();
void clear_error_posts();
// Error posts are echoed to stderr unless switched off here.
void set_error_echo(bool on);

// ---- misuse the host survived ---------------------------------------------

std::vector<std::string> misuse_reports();
void clear_misuse_reports();

// ---- buffers ---------------------------------------------------------------

bool is_live_buffer(const KroBuffer* buffer);
int buffer_refcount(const KroBuffer* buffer);
KroBufferFinalizeFunc buffer_finalize_func(const KroBuffer* buffer);
void* buffer_finalize_user_data(const KroBuffer* buffer);

struct Extradata {
    void* data = nullptr;          // the pointer the producer handed over
    int length = 0;                // in 4-byte elements
    std::vector<uint32_t> copy;    // the elements as they were when attached
};
Extradata buffer_extradata(const KroBuffer* buffer);

// ---- structures ------------------------------------------------------------

enum class ValueType { none, string, uint32, int32, boolean };

KroStructure* structure_new(std::string_view name = {});
void structure_free(KroStructure* s);
struct StructureDeleter {
    void operator()(KroStructure* s) const { structure_free(s); }
};
using StructurePtr = std::unique_ptr<KroStructure, StructureDeleter>;
inline StructurePtr make_structure(std::string_view name = {}) { return StructurePtr(structure_new(name)); }

void structure_set_string(KroStructure* s, std::string_view key, std::string_view value);
void structure_set_uint32(KroStructure* s, std::string_view key, uint32_t value);
void structure_set_int32(KroStructure* s, std::string_view key, int32_t value);
void structure_set_bool(KroStructure* s, std::string_view key, bool value);
void structure_remove(KroStructure* s, std::string_view key);

bool structure_has(const KroStructure* s, std::string_view key);
ValueType structure_type(const KroStructure* s, std::string_view key);
std::vector<std::string> structure_keys(const KroStructure* s);   // sorted
// Typed reads: empty unless the key holds exactly that type.
std::optional<std::string> structure_string(const KroStructure* s, std::string_view key);
std::optional<uint32_t> structure_uint32(const KroStructure* s, std::string_view key);
std::optional<int32_t> structure_int32(const KroStructure* s, std::string_view key);
std::optional<bool> structure_bool(const KroStructure* s, std::string_view key);

// Keys stored by kro_structure_putvar1, in call order (the test API's setters
// are not logged).
std::vector<std::string> structure_put_log(const KroStructure* s);
void structure_clear_put_log(KroStructure* s);

// ---- traces ----------------------------------------------------------------

struct TraceRecord {
    void* ctx;
    int level;
    std::string file;
    int line;
    std::string function;
    std::string text;              // formatted, exactly as the format gave it
};

// Echo of traces to stderr as "file:line function: text". On by default
// (off when the environment holds KROHOST_TRACE=0). The filter, when set,
// picks the records that are echoed.
void set_trace_echo(bool on);
void set_trace_echo_filter(std::function<bool(const TraceRecord&)> filter);

// Captures every trace made while it lives, from any thread.
class TraceCapture {
public:
    TraceCapture();
    ~TraceCapture();
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    std::vector<TraceRecord> records() const;
    // Records of `function` (empty: any) whose text contains `fragment`.
    std::vector<TraceRecord> find(std::string_view function, std::string_view fragment = {}) const;
    size_t count(std::string_view function, std::string_view fragment = {}) const;
    // Waits until count(function, fragment) reaches `at_least`.
    bool wait_for(std::string_view function, std::string_view fragment, std::chrono::milliseconds timeout,
                  size_t at_least = 1) const;
    void clear();

    void deliver(const TraceRecord& record);   // called by QRT_Trace

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::vector<TraceRecord> records_;
};

// ---- tagged memory and allocation failures ---------------------------------

struct BlockInfo {
    const void* address;
    size_t size;
    int tag;
    std::string file;
    int line;
    std::string function;
};
std::vector<BlockInfo> live_blocks();

// A plan of failing allocations: `skip` matching calls succeed, then `count`
// matching calls fail (count < 0: every following one). A call matches when
// `function` is empty or equals the function-name text of the call; for
// kro_buffer_new / kro_memory_new the function is not known and must be empty.
struct FailurePlan {
    long skip = 0;
    long count = 1;
    std::string function;

    // `skip` calls pass, then `count` fail.
    static FailurePlan after(long skip, long count = 1) { return {skip, count, {}}; }
    // Calls from `function`: `skip` pass, then `count` fail (default: all).
    static FailurePlan in_function(std::string function, long skip = 0, long count = -1)
    {
        return {skip, count, std::move(function)};
    }
};
void fail_qrt_alloc(FailurePlan plan);     // QRT_Malloc and QRT_Calloc
void fail_buffer_new(FailurePlan plan);
void fail_memory_new(FailurePlan plan);
void fail_file_read(FailurePlan plan);     // QRT_FileRead gives -1; `function` must be empty
// Clears every plan above and restores the defaults of the section below.
void clear_failures();
long injected_failures();                  // failures made since the last clear

// ---- answers the framework leaves to the target ---------------------------

// How QRT_FileRead reports a read that went through: the bytes read (the
// default), 0 as a status, or 1 as a count of one whole item. The framework
// does not say which its target gives; a failed read gives -1 in every mode.
enum class FileReadResult { bytes, status, items };
void set_file_read_result(FileReadResult result);
// Whether a QRT_Malloc or QRT_Calloc of 0 bytes gives null (default: a block
// of its own, as the C library's malloc(0) may give either).
void set_zero_size_alloc_null(bool on);

// Runs `observer` on the calling thread at the start of every QRT_FileOpen,
// QRT_FileSize, QRT_FileRead and QRT_FileClose with that name (empty: none),
// for what only the caller's side can tell, such as the locks it holds.
void set_file_observer(std::function<void(std::string_view call)> observer);
// Runs `observer` on the calling thread at the start of every
// QRT_ListAddTail and QRT_ListDel, with that name and the list (empty: none),
// before the list changes: for the locks the caller holds, or to hold the
// caller there while another thread goes on. clear_failures() clears it.
void set_list_observer(std::function<void(std::string_view call, QrtList* list)> observer);

// ---- the system allocator --------------------------------------------------

// Bytes that the process's system allocator (malloc, strdup, new) has handed
// out and not taken back; under AddressSanitizer or ThreadSanitizer, their
// allocator's count. For leak checks of blocks that do not come from
// QRT_Malloc, such as the plugin's device path: compare two readings around
// repeated work, since the process allocates for itself as well.
size_t system_heap_in_use();

// ---- live objects ------------------------------------------------------------

struct LiveCounts {
    long sources = 0;          // base records prepared and not released
    long buffers = 0;
    long memories = 0;
    long structures = 0;
    long lists = 0;
    long nodes = 0;
    long files = 0;
    long blocks = 0;           // QRT_Malloc/QRT_Calloc blocks
    size_t bytes = 0;          // bytes asked for by those blocks
    bool operator==(const LiveCounts&) const = default;
};
LiveCounts live_counts();
// Counts and every live QRT block with the place that allocated it.
std::string leak_report();

struct BufferStats {
    long finalize_calls = 0;       // finalize callbacks run
    long finalize_failures = 0;    // of which returned non-zero
};
BufferStats buffer_stats();

} // namespace krohost
