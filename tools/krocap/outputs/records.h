/*
 * The files a run was asked to write, checked before streaming starts, and
 * the per-frame outputs of their own: one raw file per frame (--out-pattern)
 * and the per-frame records (--csv).
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/engine.h"

namespace krocap {

// Why an output path of the options cannot serve (a directory that is
// missing or not writable, a path that is a directory), naming the
// option; empty when all can.
std::string check_paths(const Options& options);

// Checks a --out-pattern: exactly one integer conversion ("%u", "%d" or
// "%i" with an optional 0 flag and a width of at most two digits), no other
// directive but "%%". The reason on error, empty when it is good.
std::string check_out_pattern(const std::string& pattern);
// The pattern's file name for frame `number`.
std::string pattern_path(const std::string& pattern, uint64_t number);

// Frame n's planes to the pattern's file for n.
class PatternSink {
public:
    explicit PatternSink(std::string pattern) : pattern_(std::move(pattern)) {}
    void write(uint64_t number, std::span<const PlaneView> planes);
    uint64_t files() const;
    std::string error() const;

private:
    const std::string pattern_;
    mutable std::mutex mutex_;
    uint64_t files_ = 0;
    std::string error_;
};

// The --csv file: the header, then one line per record, in frame order.
class CsvFile {
public:
    bool open(const std::string& path, std::string* error);
    void write(const FrameRecord& record);
    // Closes the file; false with the reason when a write failed.
    bool close(std::string* error);
    uint64_t lines() const { return lines_; }

private:
    struct Closer {
        void operator()(FILE* f) const { std::fclose(f); }
    };
    std::unique_ptr<FILE, Closer> file_;
    uint64_t lines_ = 0;
    bool failed_ = false;
};

} // namespace krocap
