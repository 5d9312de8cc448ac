/*
 * Tagged memory with bookkeeping for leak reports, injectable allocation
 * failures, and whole-file reads.
 */
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <limits>
#include <malloc.h>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

#include "host_internal.h"
#include "krohost/host.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtimes' own count; GCC ships no header that declares it.
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
// Makes system_heap_in_use() ask the sanitizer runtime instead of malloc.
#define KROHOST_SANITIZER_ALLOCATOR 1
#endif

namespace {

using krohost::detail::counters;
using krohost::detail::fatal;

// The size is the one requested, so a zero-size block is listed with 0 though it takes a byte.
// File and function are copied, so the record does not depend on the caller's strings staying
// alive.
struct Block {
    size_t size;
    int tag;
    std::string file;
    int line;
    std::string function;
};

// Guards blocks and live_bytes together, so that the count and the sum agree.
std::mutex blocks_mutex;
std::unordered_map<const void*, Block> blocks;
size_t live_bytes = 0;

// One failure plan per kind of allocation, all under one mutex.
struct Injector {
    krohost::FailurePlan plan;
    bool armed = false;
    long seen = 0;        // matching calls since the plan was set

    // Call with failures_mutex held. Only calls that match the plan advance seen. With skip 2 and
    // count 3, positions 0 and 1 succeed, 2 to 4 fail and 5 succeeds again; a negative count fails
    // every matching call after the skipped ones.
    bool should_fail(const char* function)
    {
        if (!armed)
            return false;
        // A plan that names a function never matches a null one, which is what the buffer, memory
        // and read checks pass.
        if (!plan.function.empty() && (function == nullptr || plan.function != function))
            return false;
        const long position = seen++;
        if (position < plan.skip)
            return false;
        return plan.count < 0 || position - plan.skip < plan.count;
    }
};

std::mutex failures_mutex;
Injector qrt_injector, buffer_injector, memory_injector, read_injector;
// Whether any plan is set: while none is, the allocations of every frame
// skip the mutex.
std::atomic<bool> any_armed{false};
long failures_made = 0;
// The target-dependent answers, under failures_mutex too.
krohost::FileReadResult read_result = krohost::FileReadResult::bytes;
bool zero_size_null = false;

std::mutex observer_mutex;
std::function<void(std::string_view)> file_observer;

// The observer is copied under the lock and called outside it, so it may itself open files or
// replace the observer without deadlock.
void observe(std::string_view call)
{
    std::function<void(std::string_view)> observer;
    {
        std::lock_guard lock(observer_mutex);
        observer = file_observer;
    }
    if (observer)
        observer(call);
}

bool zero_size_gives_null()
{
    std::lock_guard lock(failures_mutex);
    return zero_size_null;
}

// What a whole read of `done` bytes reports in the configured mode.
int32_t read_answer(int32_t done)
{
    std::lock_guard lock(failures_mutex);
    switch (read_result) {
    case krohost::FileReadResult::status:
        return 0;
    case krohost::FileReadResult::items:
        return 1;
    case krohost::FileReadResult::bytes:
        break;
    }
    return done;
}

// The flag only decides whether to take the mutex; the plan itself is read under it. The failure
// count is shared by all the injectors.
bool inject(Injector& injector, const char* function)
{
    if (!any_armed.load(std::memory_order_acquire))
        return false;
    std::lock_guard lock(failures_mutex);
    const bool fail = injector.should_fail(function);
    if (fail)
        ++failures_made;
    return fail;
}

// Setting a plan restarts its count of calls. The flag then stays up until clear_failures(), even
// once the plan has run out.
void arm(Injector& injector, krohost::FailurePlan plan)
{
    std::lock_guard lock(failures_mutex);
    injector = Injector{std::move(plan), true, 0};
    any_armed.store(true, std::memory_order_release);
}

// Injection is asked first, so a zero-size request also advances the plan. Only a block that was
// really obtained is recorded.
void* allocate(size_t size, bool zeroed, int tag, const char* file, int line, const char* function)
{
    if (inject(qrt_injector, function))
        return nullptr;
    if (size == 0 && zero_size_gives_null())
        return nullptr;
    // A zero-size request still gets a unique block of its own.
    const size_t real_size = size == 0 ? 1 : size;
    void* block = zeroed ? std::calloc(1, real_size) : std::malloc(real_size);
    if (block == nullptr)
        return nullptr;
    std::lock_guard lock(blocks_mutex);
    blocks.emplace(block, Block{size, tag, file ? file : "", line, function ? function : ""});
    // Adds the requested size, not real_size; QRT_Free subtracts the same recorded figure.
    live_bytes += size;
    return block;
}

} // namespace

namespace krohost::detail {

void block_totals(long* count, size_t* bytes)
{
    std::lock_guard lock(blocks_mutex);
    *count = static_cast<long>(blocks.size());
    *bytes = live_bytes;
}

bool should_fail_buffer_new() { return inject(buffer_injector, nullptr); }
bool should_fail_memory_new() { return inject(memory_injector, nullptr); }

} // namespace krohost::detail

struct QrtFile {
    int fd;
};

extern "C" {

void* QRT_Malloc(size_t size, int, int tag, const char* file, int line, const char* function)
{
    return allocate(size, false, tag, file, line, function);
}

// The division catches a product that would wrap: with a 64-bit size_t, 2^60 items of 16 bytes
// would come out as 0. Blocks from here are recorded with tag 0.
void* QRT_Calloc(size_t count, size_t size, int, const char* file, int line, const char* function)
{
    if (size != 0 && count > std::numeric_limits<size_t>::max() / size)
        return nullptr;
    return allocate(count * size, true, 0, file, line, function);
}

// A pointer missing from the table is fatal and never reaches std::free.
void QRT_Free(void* block, int)
{
    if (block == nullptr)
        return;
    {
        std::lock_guard lock(blocks_mutex);
        auto it = blocks.find(block);
        if (it == blocks.end()) {
            std::ostringstream message;
            message << "QRT_Free(" << block << "): not a live QRT block (freed twice, or not from QRT_Malloc)";
            fatal(message.str());
        }
        live_bytes -= it->second.size;
        // The entry must go before std::free: once freed, the address can be handed to another
        // thread, whose emplace would find the old entry and insert nothing.
        blocks.erase(it);
    }
    std::free(block);
}

// The observer hears of the call before the arguments are checked, so refused opens are seen too.
// Only mode 2 is accepted, and the file is opened read-only.
QrtFile* QRT_FileOpen(const char* path, int mode)
{
    observe("QRT_FileOpen");
    if (path == nullptr || mode != 2)
        return nullptr;
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    counters().files.fetch_add(1, std::memory_order_relaxed);
    return new QrtFile{fd};
}

// Gives -1 for a null file, a failed fstat, or a size above 2147483647, which the return type
// cannot hold.
int32_t QRT_FileSize(QrtFile* file)
{
    observe("QRT_FileSize");
    struct stat info {};
    if (file == nullptr || fstat(file->fd, &info) != 0 || info.st_size > std::numeric_limits<int32_t>::max())
        return -1;
    return static_cast<int32_t>(info.st_size);
}

int32_t QRT_FileRead(QrtFile* file, void* destination, int32_t size)
{
    observe("QRT_FileRead");
    // The injector comes last in the test, so a call with bad arguments does not use up a position
    // in the plan.
    if (file == nullptr || destination == nullptr || size < 0 || inject(read_injector, nullptr))
        return -1;
    auto* out = static_cast<char*>(destination);
    int32_t done = 0;
    // read() may deliver less than asked, so the loop goes on until size bytes are in or the file
    // ends. An interrupted call is simply repeated.
    while (done < size) {
        const ssize_t n = read(file->fd, out + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return done > 0 ? done : -1;
        if (n == 0)
            break;
        done += static_cast<int32_t>(n);
    }
    // For 500 bytes read this gives 500, 0 or 1, depending on the mode set by
    // set_file_read_result().
    return read_answer(done);
}

int QRT_FileClose(QrtFile* file)
{
    observe("QRT_FileClose");
    if (file == nullptr)
        return -1;
    // The record is deleted and the counter lowered whatever close() returns, so the handle must
    // not be used again even after a failure.
    const int result = close(file->fd);
    delete file;
    counters().files.fetch_sub(1, std::memory_order_relaxed);
    return result;
}

} // extern "C"

namespace krohost {

// Returns copies made under the lock, in no particular order; blocks may be freed while the caller
// walks the list.
std::vector<BlockInfo> live_blocks()
{
    std::lock_guard lock(blocks_mutex);
    std::vector<BlockInfo> list;
    for (const auto& [address, block] : blocks)
        list.push_back({address, block.size, block.tag, block.file, block.line, block.function});
    return list;
}

void fail_qrt_alloc(FailurePlan plan) { arm(qrt_injector, std::move(plan)); }
void fail_buffer_new(FailurePlan plan) { arm(buffer_injector, std::move(plan)); }
void fail_memory_new(FailurePlan plan) { arm(memory_injector, std::move(plan)); }
void fail_file_read(FailurePlan plan) { arm(read_injector, std::move(plan)); }

void clear_failures()
{
    {
        std::lock_guard lock(failures_mutex);
        qrt_injector = buffer_injector = memory_injector = read_injector = Injector{};
        any_armed.store(false, std::memory_order_release);
        failures_made = 0;
        read_result = FileReadResult::bytes;
        zero_size_null = false;
    }
    set_file_observer({});
    set_list_observer({});
}

void set_file_read_result(FileReadResult result)
{
    std::lock_guard lock(failures_mutex);
    read_result = result;
}

void set_zero_size_alloc_null(bool on)
{
    std::lock_guard lock(failures_mutex);
    zero_size_null = on;
}

// An empty function turns observing off. A call already under way on another thread may still run
// its copy of the old observer after this returns.
void set_file_observer(std::function<void(std::string_view)> observer)
{
    std::lock_guard lock(observer_mutex);
    file_observer = std::move(observer);
}

// Covers the process's heap use, not just QRT blocks; block_totals() gives those.
size_t system_heap_in_use()
{
#ifdef KROHOST_SANITIZER_ALLOCATOR
    return __sanitizer_get_current_allocated_bytes();
#else
    return mallinfo2().uordblks;
#endif
}

// Counts failures of all four kinds since the last clear_failures(); setting a new plan does not
// reset it.
long injected_failures()
{
    std::lock_guard lock(failures_mutex);
    return failures_made;
}

} // namespace krohost
