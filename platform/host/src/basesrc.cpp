/*
 * The base source record, the per-instance object lock, error posts, and the
 * host's own bookkeeping of misuse and live objects.
 */
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <thread>

#include "host_internal.h"
#include "krohost/host.h"

namespace krohost::detail {

// The function-local static is built on first use and its initialisation is thread-safe, so code
// that runs during static initialisation can count objects without depending on the order of the
// files.
Counters& counters()
{
    static Counters instance;
    return instance;
}

// Does not return. The message is flushed first because abort need not flush stdio streams.
void fatal(const std::string& message)
{
    std::fprintf(stderr, "krohost: %s\n", message.c_str());
    std::fflush(stderr);
    std::abort();
}

namespace {
std::mutex misuse_mutex;
std::vector<std::string> misuse_list;
} // namespace

// Unlike fatal, this returns, so the caller has to leave its own state usable. Printing happens
// before the lock is taken, which keeps the critical section down to the list append.
void report_misuse(const std::string& message)
{
    std::fprintf(stderr, "krohost: %s\n", message.c_str());
    std::lock_guard lock(misuse_mutex);
    misuse_list.push_back(message);
}

} // namespace krohost::detail

namespace {

using krohost::detail::counters;
using krohost::detail::fatal;

// Marks a base record whose private words kro_basesrc_init filled.
constexpr uintptr_t kPreparedMagic = 0x6b726f62;   // "krob"
// Indices into host_private.
enum PrivateWord { kMagicWord = 0, kStateWord = 1 };

// What the host keeps per instance. The trace context handed to the plugin is
// this record too, so traces can be told apart by instance.
struct SourceState {
    std::mutex mutex;
    // Stored only by the thread that has the mutex; a default-constructed id means that nobody
    // holds it.
    std::atomic<std::thread::id> owner{};   // thread holding `mutex`, if any
};

// Gives null for a null record, a zero-filled one and a released one. The magic word is checked
// before the state word is used as a pointer, so the record's memory must at least be initialised.
SourceState* state_of(const KroBaseSrc* src)
{
    if (src == nullptr || src->host_private[kMagicWord] != kPreparedMagic)
        return nullptr;
    return reinterpret_cast<SourceState*>(src->host_private[kStateWord]);
}

// Never gives null: fatal ends the process first, so the lock functions use the result unchecked.
SourceState* locked_state_of(void* object, const char* caller)
{
    SourceState* state = state_of(static_cast<KroBaseSrc*>(object));
    if (state == nullptr) {
        std::ostringstream message;
        message << caller << "(" << object << "): not a base source prepared by kro_basesrc_init";
        fatal(message.str());
    }
    return state;
}

std::mutex error_mutex;
std::vector<krohost::ErrorPost> error_list;
// error_list's size, changed under error_mutex and read without it: a
// capture loop asks for it on every frame.
std::atomic<size_t> error_count{0};
std::atomic<bool> error_echo{true};

} // namespace

extern "C" {

int kro_basesrc_default_flush(KroBaseSrc*) { return 0; }

int kro_basesrc_init(KroBaseSrc* src)
{
    if (src == nullptr)
        return -1;
    if (state_of(src) != nullptr)
        fatal("kro_basesrc_init: the base source is already prepared");
    auto* state = new SourceState;
    src->host_private[kMagicWord] = kPreparedMagic;
    src->host_private[kStateWord] = reinterpret_cast<uintptr_t>(state);
    src->trace_ctx = state;
    // The slot is overwritten unconditionally, so a plugin with its own flush has to install it
    // after this call.
    src->flush = kro_basesrc_default_flush;
    counters().sources.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

void kro_object_lock(void* object)
{
    SourceState* state = locked_state_of(object, "kro_object_lock");
    // Locking a std::mutex again from its owner is undefined, so it is caught here. Relaxed order
    // is enough: if thread A holds the lock, B may read A's id or an older value, but never B's
    // own id, and goes on to block in mutex.lock.
    if (state->owner.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
        std::ostringstream message;
        message << "kro_object_lock(" << object << "): this thread already holds the lock";
        fatal(message.str());
    }
    state->mutex.lock();
    state->owner.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

void kro_object_unlock(void* object)
{
    SourceState* state = locked_state_of(object, "kro_object_unlock");
    if (state->owner.load(std::memory_order_relaxed) != std::this_thread::get_id()) {
        std::ostringstream message;
        message << "kro_object_unlock(" << object << "): this thread does not hold the lock";
        fatal(message.str());
    }
    // The owner is cleared while the mutex is still held. After the unlock, another thread could
    // already have stored its id, and this store would wipe it out.
    state->owner.store(std::thread::id{}, std::memory_order_relaxed);
    state->mutex.unlock();
}

void kro_plugin_error_post(void* plugin, int code, const char* text)
{
    const std::string message = text ? text : "";
    if (error_echo.load(std::memory_order_relaxed))
        std::fprintf(stderr, "krohost: error %d from %p: %s\n", code, plugin, message.c_str());
    std::lock_guard lock(error_mutex);
    error_list.push_back({plugin, code, message});
    error_count.store(error_list.size(), std::memory_order_release);
}

} // extern "C"

namespace krohost {

void basesrc_release(KroBaseSrc* src)
{
    SourceState* state = state_of(src);
    if (state == nullptr)
        return;
    // Destroying a locked mutex is undefined, hence the check before the delete.
    if (state->owner.load() != std::thread::id{})
        fatal("basesrc_release: the instance is still locked");
    delete state;
    // With the magic word cleared, state_of gives null again: a second release returns early, and
    // the record may be prepared anew.
    src->host_private[kMagicWord] = 0;
    src->host_private[kStateWord] = 0;
    src->trace_ctx = nullptr;
    counters().sources.fetch_sub(1, std::memory_order_relaxed);
}

// A snapshot that may be outdated on return. A thread that has taken the mutex but not yet stored
// its id does not count as holding it.
bool is_locked(const KroBaseSrc* src)
{
    const SourceState* state = state_of(src);
    return state != nullptr && state->owner.load() != std::thread::id{};
}

bool holds_lock(const KroBaseSrc* src)
{
    const SourceState* state = state_of(src);
    return state != nullptr && state->owner.load() == std::this_thread::get_id();
}

std::vector<ErrorPost> error_posts()
{
    std::lock_guard lock(error_mutex);
    // The copy is made under the lock, so the caller can walk it while other threads keep posting.
    return error_list;
}

size_t error_post_count() { return error_count.load(std::memory_order_acquire); }

void clear_error_posts()
{
    std::lock_guard lock(error_mutex);
    error_list.clear();
    error_count.store(0, std::memory_order_release);
}

void set_error_echo(bool on) { error_echo.store(on); }

std::vector<std::string> misuse_reports()
{
    std::lock_guard lock(detail::misuse_mutex);
    return detail::misuse_list;
}

void clear_misuse_reports()
{
    std::lock_guard lock(detail::misuse_mutex);
    detail::misuse_list.clear();
}

LiveCounts live_counts()
{
    // The counters are loaded one by one, so the set is consistent only while no other thread
    // creates or frees objects.
    const detail::Counters& c = counters();
    LiveCounts counts;
    counts.sources = c.sources.load();
    counts.buffers = c.buffers.load();
    counts.memories = c.memories.load();
    counts.structures = c.structures.load();
    counts.lists = c.lists.load();
    counts.nodes = c.nodes.load();
    counts.files = c.files.load();
    detail::block_totals(&counts.blocks, &counts.bytes);
    return counts;
}

std::string leak_report()
{
    const LiveCounts c = live_counts();
    std::ostringstream out;
    out << "live: sources " << c.sources << ", buffers " << c.buffers << ", memories " << c.memories
        << ", structures " << c.structures << ", lists " << c.lists << ", nodes " << c.nodes << ", files "
        << c.files << ", blocks " << c.blocks << " (" << c.bytes << " bytes)\n";
    // The blocks are read separately from the totals above, so the two can differ if another
    // thread allocates in between.
    for (const BlockInfo& block : live_blocks())
        out << "  " << block.size << " bytes at " << block.address << " from " << block.file << ":" << block.line
            << " " << block.function << " (tag " << block.tag << ")\n";
    return out.str();
}

} // namespace krohost
