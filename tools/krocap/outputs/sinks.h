/*
 * What downstream does with a frame before it lets it go: append its planes
 * to a raw file, keep a copy of the newest frame for the picture, and turn
 * frames spread over the run into thumbnails. All of them read the frame's
 * memory blocks in place, on the worker threads.
 */
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"

namespace krocap {

// The descriptor that "--out -" writes to: standard output as it was when
// krocap started, before the rest of its output was moved to standard error.
void set_frames_output(int fd);

// fopen(path, mode) for writing; a FIFO that has no reader yet is said to
// be waited for on standard error first. Null with errno on failure.
FILE* open_output(const std::string& path, const char* mode);

// Appends frames to a file in frame order, whichever worker has them.
class RawSink {
public:
    // Opens `path`, truncated or appended to; "-" is the frames' standard
    // output (see set_frames_output). False with the reason in `error`.
    bool open(const std::string& path, bool append, std::string* error);
    // Waits until every earlier frame is written, then writes this one.
    // Frame numbers come without gaps: every frame handed downstream arrives.
    void write(uint64_t number, std::span<const PlaneView> planes);
    // Closes the file; a write error that only the flush shows lands in error().
    void close();
    uint64_t bytes() const { return bytes_.load(); }
    const std::string& error() const { return error_; }
    // The reader of the pipe or FIFO went away (EPIPE): nothing more goes.
    bool reader_gone() const { return reader_gone_.load(); }
    // "standard output", or the file's name.
    const std::string& name() const { return name_; }

private:
    struct Closer {
        void operator()(FILE* f) const { std::fclose(f); }
    };
    std::unique_ptr<FILE, Closer> file_;
    std::mutex mutex_;
    std::condition_variable turn_;
    uint64_t next_ = 0;
    std::string error_;
    std::string name_;
    std::atomic<uint64_t> bytes_{0};
    std::atomic<bool> reader_gone_{false};
};

// The newest frame, copied when it is released while still the newest, so
// that only the end of the run (or a stall) costs a copy.
class LastFrame {
public:
    // From the streaming thread: the newest frame's number.
    void produced(uint64_t number) { newest_.store(number); }
    // From a worker, before releasing the frame.
    void offer(uint64_t number, std::span<const PlaneView> planes);

    struct Copy {
        uint64_t number = 0;
        std::vector<std::vector<uint8_t>> planes;
        std::vector<PlaneView> views() const;
    };
    std::optional<Copy> take();

private:
    std::atomic<uint64_t> newest_{UINT64_MAX};
    std::mutex mutex_;
    std::optional<Copy> copy_;
};

// Thumbnails of frames spread over the run. With a known frame count the
// frames are picked evenly; otherwise every `stride`-th frame is kept and the
// stride doubles whenever the sheet is full.
class Thumbnails {
public:
    Thumbnails(uint32_t capacity, uint64_t total_frames, uint32_t width);
    bool wanted(uint64_t number) const;
    void add(uint64_t number, const DeviceFormat& format, std::span<const PlaneView> planes);
    // In frame order.
    std::vector<Image> images() const;
    const std::string& error() const { return error_; }

private:
    const uint32_t capacity_;
    const uint64_t total_;
    const uint32_t width_;
    mutable std::mutex mutex_;
    uint64_t stride_ = 1;
    std::vector<std::pair<uint64_t, Image>> kept_;
    std::string error_;
};

} // namespace krocap
