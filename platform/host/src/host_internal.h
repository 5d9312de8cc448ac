/* Pieces shared by the files of the host stand-in; not part of its API. */
#pragma once

#include <atomic>
#include <string>

namespace krohost::detail {

// Counters behind live_counts(); each file bumps its own.
struct Counters {
    std::atomic<long> sources{0};
    std::atomic<long> buffers{0};
    std::atomic<long> memories{0};
    std::atomic<long> structures{0};
    std::atomic<long> lists{0};
    std::atomic<long> nodes{0};
    std::atomic<long> files{0};
};
Counters& counters();

// Prints "krohost: <message>" to stderr and aborts: the caller found a bug in
// whoever called it that would otherwise corrupt memory or hang.
[[noreturn]] void fatal(const std::string& message);
// Prints the message and keeps it in misuse_reports().
void report_misuse(const std::string& message);

// The QRT block counters, for live_counts() and leak_report().
void block_totals(long* blocks, size_t* bytes);

// Failure injection for kro_buffer_new / kro_memory_new.
bool should_fail_buffer_new();
bool should_fail_memory_new();

} // namespace krohost::detail
