/*
 * Supplies the clocks, statistics, process footprint reading, result tables and pass/fail record
 * that the benchmarks share. Footprint figures come from text and directory listings under
 * /proc/self, read through raw system calls. A table collects rows and notes in memory until write
 * renders them to standard output and, if a directory is given, to files. Target checks print
 * their outcome at once and set one file-wide flag, which exit_status later turns into the
 * process's result, so it has to be asked after the last check.
 */
#include "measure.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

namespace bench {

namespace {

int64_t clock_ns(clockid_t clock)
{
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The footprint is read without touching the heap, so that reading it does
// not change what it reports: plain reads into buffers on the stack.
long lines_of(const char* path)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    char chunk[4096];
    long lines = 0;
    // Ends at end of file (0) or on a read error (-1); in both cases the lines counted so far are
    // returned.
    for (ssize_t n; (n = read(fd, chunk, sizeof chunk)) > 0;)
        lines += std::count(chunk, chunk + n, '\n');
    close(fd);
    return lines;
}

long entries_of(const char* directory)
{
    const int fd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    // The kernel's records are read in place as dirent64, whose leading 64-bit fields need this
    // alignment.
    alignas(8) char chunk[4096];
    long entries = 0;
    // The raw call stands in for opendir, which would allocate its buffer on the heap.
    for (long n; (n = syscall(SYS_getdents64, fd, chunk, sizeof chunk)) > 0;) {
        for (long at = 0; at < n;) {
            const auto* entry = reinterpret_cast<const dirent64*>(chunk + at);
            // Leaves out "." and "..", which every listing carries.
            if (entry->d_name[0] != '.')
                ++entries;
            // Records vary in length with the name, so each one tells where the next begins.
            at += entry->d_reclen;
        }
    }
    close(fd);
    return entries - 1;   // the directory's own descriptor, open while it is read
}

// The number after `key` in a /proc status text, 0 when it is not there.
long status_value(const char* text, const char* key)
{
    const char* at = std::strstr(text, key);
    // strtol skips the blanks after the key and stops at the unit: "VmRSS:   5120 kB" gives 5120.
    return at ? std::strtol(at + std::strlen(key), nullptr, 10) : 0;
}

// Once set it stays set, so a later met target can't hide an earlier miss.
bool any_target_missed = false;

} // namespace

int64_t monotonic_ns() { return clock_ns(CLOCK_MONOTONIC); }
int64_t process_cpu_ns() { return clock_ns(CLOCK_PROCESS_CPUTIME_ID); }
int64_t thread_cpu_ns() { return clock_ns(CLOCK_THREAD_CPUTIME_ID); }

// Nearest-rank percentile, sorted on a by-value copy so the caller's order survives. With 4
// samples, 50 gives rank 2, index 1 (the lower middle one, no averaging), and 99 gives ceil(3.96)
// = 4, index 3. A pct of 0 gives the minimum.
double percentile(std::vector<double> samples, double pct)
{
    if (samples.empty())
        return 0;
    std::sort(samples.begin(), samples.end());
    const double rank = std::ceil(pct / 100.0 * static_cast<double>(samples.size()));
    const size_t index = rank < 1 ? 0 : static_cast<size_t>(rank) - 1;
    return samples[std::min(index, samples.size() - 1)];
}

Footprint footprint()
{
    Footprint f;
    // Zeroed, and filled to one byte short of its size, so the text always ends in a NUL for
    // strstr.
    char status[8192] = {};
    const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        size_t used = 0;
        for (ssize_t n; used < sizeof status - 1 && (n = read(fd, status + used, sizeof status - 1 - used)) > 0;)
            used += static_cast<size_t>(n);
        // Closed before the descriptors are counted below, so it doesn't add to them.
        close(fd);
    }
    f.rss_kib = status_value(status, "VmRSS:");
    f.rss_anon_kib = status_value(status, "RssAnon:");
    f.rss_file_kib = status_value(status, "RssFile:");
    f.rss_shmem_kib = status_value(status, "RssShmem:");
    f.descriptors = entries_of("/proc/self/fd");
    f.mappings = lines_of("/proc/self/maps");
    return f;
}

Fd::~Fd()
{
    if (fd_ >= 0)
        close(fd_);
}

Mapping::~Mapping()
{
    // Neither null nor mmap's failure value is a mapping to undo.
    if (address_ && address_ != MAP_FAILED)
        munmap(address_, length_);
}

Table::Table(std::string name, std::string heading, std::vector<std::string> columns)
    : name_(std::move(name)), heading_(std::move(heading)), columns_(std::move(columns))
{
}

void Table::add(std::vector<std::string> cells) { rows_.push_back(std::move(cells)); }

void Table::note(std::string text) { notes_.push_back(std::move(text)); }

void Table::write(const std::string& out_dir) const
{
    std::ostringstream md;
    md << "### " << heading_ << "\n\n|";
    for (const std::string& column : columns_)
        md << " " << column << " |";
    md << "\n|";
    // The first column holds labels and is left-aligned; the others are right-aligned for figures.
    for (size_t i = 0; i < columns_.size(); ++i)
        md << (i == 0 ? " :--- |" : " ---: |");
    md << "\n";
    for (const auto& row : rows_) {
        md << "|";
        for (const std::string& cell : row)
            md << " " << cell << " |";
        md << "\n";
    }
    if (!notes_.empty()) {
        md << "\n";
        for (const std::string& note : notes_)
            md << note << "\n";
    }
    md << "\n";
    std::cout << md.str() << std::flush;
    if (out_dir.empty())
        return;

    // The stream doesn't create directories, so out_dir must already exist.
    std::ofstream(out_dir + "/" + name_ + ".md") << md.str();
    std::ofstream tsv(out_dir + "/" + name_ + ".tsv");
    for (size_t i = 0; i < columns_.size(); ++i)
        tsv << (i ? "\t" : "") << columns_[i];
    tsv << "\n";
    for (const auto& row : rows_) {
        for (size_t i = 0; i < row.size(); ++i)
            tsv << (i ? "\t" : "") << row[i];
        tsv << "\n";
    }
}

std::string fixed(double value, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

void check_target(bool met, const std::string& what)
{
    std::cout << (met ? "target met: " : "TARGET MISSED: ") << what << "\n";
    if (!met)
        any_target_missed = true;
}

int exit_status() { return any_target_missed ? 1 : 0; }

} // namespace bench
