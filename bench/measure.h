/*
 * What every bench program needs: clocks, sample statistics, the process's
 * footprint, small RAII holders and the output of one result table in the
 * three forms bench/run uses (a printed table, a Markdown fragment and a
 * tab-separated data file for the plot).
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// ---- clocks ----------------------------------------------------------------

int64_t monotonic_ns();          // CLOCK_MONOTONIC, the simulator's frame time base
int64_t process_cpu_ns();        // CLOCK_PROCESS_CPUTIME_ID: every thread of the process
int64_t thread_cpu_ns();         // CLOCK_THREAD_CPUTIME_ID: the calling thread

// ---- statistics ------------------------------------------------------------

// Nearest-rank percentile (0..100) of the samples; 0 for no samples.
double percentile(std::vector<double> samples, double pct);
inline double median(const std::vector<double>& samples) { return percentile(samples, 50); }

// ---- footprint ---------------------------------------------------------------

struct Footprint {
    long rss_kib = 0;            // resident set, /proc/self/status VmRSS
    long rss_anon_kib = 0;       // of which private anonymous memory (heaps, stacks)
    long rss_file_kib = 0;       // of which pages of mapped files (code of the libraries)
    long rss_shmem_kib = 0;      // of which shared memory (the camera's buffers)
    long descriptors = 0;        // entries of /proc/self/fd
    long mappings = 0;           // lines of /proc/self/maps
};
Footprint footprint();

// ---- RAII --------------------------------------------------------------------

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd();
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_;
};

class Mapping {
public:
    Mapping() = default;
    Mapping(void* address, size_t length) : address_(address), length_(length) {}
    ~Mapping();
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    Mapping(Mapping&& other) noexcept : address_(other.address_), length_(other.length_)
    {
        other.address_ = nullptr;
        other.length_ = 0;
    }
    void* get() const { return address_; }

private:
    void* address_ = nullptr;
    size_t length_ = 0;
};

// ---- results -------------------------------------------------------------------

// One result table: printed to stdout, and, when an output folder is given,
// written as DIR/NAME.md (a Markdown table under its heading and notes) and
// DIR/NAME.tsv (the same cells, tab-separated, with a header line).
class Table {
public:
    Table(std::string name, std::string heading, std::vector<std::string> columns);
    void add(std::vector<std::string> cells);
    void note(std::string text);      // a line of text under the table
    void write(const std::string& out_dir) const;

private:
    std::string name_;
    std::string heading_;
    std::vector<std::string> columns_;
    std::vector<std::vector<std::string>> rows_;
    std::vector<std::string> notes_;
};

std::string fixed(double value, int decimals);
inline std::string count(long value) { return std::to_string(value); }

// A target the figures must meet: printed and remembered; the program exits
// with status 1 when any target was missed.
void check_target(bool met, const std::string& what);
int exit_status();

} // namespace bench
