#include "records.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <iterator>

namespace krocap {
namespace {

std::string directory_of(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A file that may be created or overwritten: an existing non-directory that
// is writable, or a new name in a writable directory.
std::string check_writable(const char* option, const std::string& path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return std::string(option) + " " + path + ": is a directory";
        if (access(path.c_str(), W_OK) != 0)
            return std::string(option) + " " + path + ": " + std::strerror(errno);
        return {};
    }
    const std::string dir = directory_of(path);
    if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::string(option) + " " + path + ": there is no directory " + dir;
    if (access(dir.c_str(), W_OK) != 0)
        return std::string(option) + " " + path + ": cannot write in " + dir + ": " + std::strerror(errno);
    return {};
}

std::string check_readable(const char* option, const std::string& path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return std::string(option) + " " + path + ": " + std::strerror(errno);
    if (!S_ISREG(st.st_mode))
        return std::string(option) + " " + path + ": is not a regular file";
    if (access(path.c_str(), R_OK) != 0)
        return std::string(option) + " " + path + ": " + std::strerror(errno);
    return {};
}

} // namespace

std::string check_paths(const Options& o)
{
    const struct {
        const char* option;
        std::string path;
        bool write;
    } paths[] = {
        {"--out", o.out_path == "-" ? std::string() : o.out_path, true},
        {"--out-pattern", o.out_pattern.empty() ? std::string() : pattern_path(o.out_pattern, 0), true},
        {"--csv", o.csv_path, true},
        {"--png", o.png_path, true},
        {"--contact-sheet", o.contact_sheet_path, true},
        {"--ini", o.ini_path, false},
        {"--opd", o.opd_path, false},
    };
    for (const auto& p : paths) {
        if (p.path.empty())
            continue;
        const std::string why = p.write ? check_writable(p.option, p.path) : check_readable(p.option, p.path);
        if (!why.empty())
            return why;
    }
    return {};
}

// ---- PatternSink -------------------------------------------------------------

void PatternSink::write(uint64_t number, const std::vector<PlaneView>& planes)
{
    const std::string path = pattern_path(pattern_, number);
    std::string error;
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        error = path + ": " + std::strerror(errno);
    for (const PlaneView& plane : planes)
        if (file && error.empty() && std::fwrite(plane.data, 1, plane.size, file) != plane.size)
            error = path + ": " + std::strerror(errno);
    if (file && std::fclose(file) != 0 && error.empty())
        error = path + ": " + std::strerror(errno);
    std::lock_guard lock(mutex_);
    if (error.empty())
        ++files_;
    else if (error_.empty())
        error_ = error;
}

uint64_t PatternSink::files() const
{
    std::lock_guard lock(mutex_);
    return files_;
}

std::string PatternSink::error() const
{
    std::lock_guard lock(mutex_);
    return error_;
}

// ---- frame records ----------------------------------------------------------------

const char* frame_csv_header()
{
    return "index,pts_us,duration_us,sequence,plane_bytes,frame_type,release_latency_us\n";
}

std::string frame_csv_line(const FrameRecord& r)
{
    std::string bytes;
    for (uint32_t p = 0; p < r.planes && p < std::size(r.plane_bytes); ++p)
        bytes += (p ? " " : "") + std::to_string(r.plane_bytes[p]);
    char line[256];
    std::snprintf(line, sizeof line, "%" PRIu64 ",%" PRId64 ",%" PRId64 ",%" PRIu64 ",%s,%d,%" PRId64 "\n", r.index,
                  r.pts_us, r.duration_us, r.sequence, bytes.c_str(), r.frame_type, r.release_latency_us);
    return line;
}

void FrameRing::add(const FrameRecord& record)
{
    std::lock_guard lock(mutex_);
    ring_[added_ % kCapacity] = record;
    ++added_;
}

std::vector<FrameRecord> FrameRing::snapshot() const
{
    std::vector<FrameRecord> records;
    {
        std::lock_guard lock(mutex_);
        const uint64_t count = std::min<uint64_t>(added_, kCapacity);
        records.reserve(count);
        for (uint64_t i = added_ - count; i < added_; ++i)
            records.push_back(ring_[i % kCapacity]);
    }
    // Two workers may add the runs they completed in either order.
    std::sort(records.begin(), records.end(), [](const FrameRecord& a, const FrameRecord& b) { return a.index < b.index; });
    return records;
}

// ---- FrameLog -------------------------------------------------------------------

bool FrameLog::open(const std::string& path, std::string* error)
{
    file_.reset(std::fopen(path.c_str(), "w"));
    if (!file_) {
        *error = std::strerror(errno);
        return false;
    }
    std::fputs(frame_csv_header(), file_.get());
    return true;
}

void FrameLog::created(const FrameRecord& record)
{
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    pending_[record.index] = {record, now};
}

void FrameLog::released(uint64_t index, const std::vector<PlaneView>& planes)
{
    const auto now = Clock::now();
    std::vector<FrameRecord> ready;
    {
        std::lock_guard lock(mutex_);
        const auto pending = pending_.find(index);
        if (pending == pending_.end())
            return;
        FrameRecord& r = pending->second.record;
        r.release_latency_us = std::chrono::duration_cast<std::chrono::microseconds>(now - pending->second.created).count();
        // A driver's count of planes is outside input: keep what fits.
        r.planes = static_cast<uint32_t>(std::min(planes.size(), std::size(r.plane_bytes)));
        for (uint32_t p = 0; p < r.planes; ++p)
            r.plane_bytes[p] = planes[p].size;
        ready = take_ready();
    }
    // Outside the log's lock, which the streaming thread takes: a viewer
    // copying the ring delays a worker at most.
    if (ring_)
        for (const FrameRecord& r : ready)
            ring_->add(r);
}

// The released records next in frame order, written to the file.
std::vector<FrameRecord> FrameLog::take_ready()
{
    std::vector<FrameRecord> ready;
    for (auto p = pending_.begin(); p != pending_.end() && p->first == next_ && p->second.record.release_latency_us >= 0;
         p = pending_.erase(p), ++next_) {
        const FrameRecord& r = p->second.record;
        if (file_ && std::fputs(frame_csv_line(r).c_str(), file_.get()) < 0)
            failed_ = true;
        ++lines_;
        ready.push_back(r);
    }
    return ready;
}

bool FrameLog::close(std::string* error)
{
    std::lock_guard lock(mutex_);
    if (!file_)
        return true;
    const int saved = failed_ ? EIO : 0;
    const bool closed = std::fclose(file_.release()) == 0;
    if (failed_ || !closed) {
        *error = std::strerror(failed_ ? saved : errno);
        return false;
    }
    return true;
}

} // namespace krocap
