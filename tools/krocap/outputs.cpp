#include "outputs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace krocap {
namespace {

// "out/a.raw" gives "out", a bare name gives the current directory, and "/a.raw" gives "/", where
// cutting at the slash would leave an empty string.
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
    // Any failure of stat is taken as a new name, and the directory decides. Nothing is created by
    // this test.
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
    // An empty path means there is nothing to check, so "-" is turned into one. For a pattern only
    // the name of frame 0 is tested, and the pattern must already have passed check_out_pattern.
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
    // The file work runs outside the lock, so threads writing different frames do not wait for
    // each other; the mutex covers only the count and the first error. A failed frame does not
    // stop later ones from being tried.
    const std::string path = pattern_path(pattern_, number);
    std::string error;
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        error = path + ": " + std::strerror(errno);
    for (const PlaneView& plane : planes)
        if (file && error.empty() && std::fwrite(plane.data, 1, plane.size, file) != plane.size)
            error = path + ": " + std::strerror(errno);
    // fclose comes before the test of `error`, so the file is closed even after a failed write.
    // Its result counts because buffered bytes may only reach the disk here.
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

// ---- CsvSink -------------------------------------------------------------------

bool CsvSink::open(const std::string& path, std::string* error)
{
    file_.reset(std::fopen(path.c_str(), "w"));
    if (!file_) {
        *error = std::strerror(errno);
        return false;
    }
    std::fputs("index,pts_us,duration_us,sequence,plane_bytes,frame_type,release_latency_us\n", file_.get());
    return true;
}

void CsvSink::created(Row row)
{
    std::lock_guard lock(mutex_);
    const uint64_t index = row.index;
    pending_[index] = std::move(row);
}

void CsvSink::released(uint64_t index, const std::vector<PlaneView>& planes)
{
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    const auto row = pending_.find(index);
    if (row == pending_.end())
        return;
    row->second.release_latency_us =
        std::chrono::duration_cast<std::chrono::microseconds>(now - row->second.created).count();
    for (const PlaneView& plane : planes)
        row->second.plane_bytes.push_back(plane.size);
    flush_ready();
}

void CsvSink::flush_ready()
{
    for (auto row = pending_.begin(); row != pending_.end() && row->first == next_ && row->second.release_latency_us >= 0;
         row = pending_.erase(row), ++next_) {
        const Row& r = row->second;
        std::string bytes;
        for (uint64_t b : r.plane_bytes)
            bytes += (bytes.empty() ? "" : " ") + std::to_string(b);
        if (file_ && std::fprintf(file_.get(), "%llu,%lld,%lld,%llu,%s,%d,%lld\n",
                                  static_cast<unsigned long long>(r.index), static_cast<long long>(r.pts_us),
                                  static_cast<long long>(r.duration_us), static_cast<unsigned long long>(r.sequence),
                                  bytes.c_str(), r.frame_type, static_cast<long long>(r.release_latency_us)) < 0)
            failed_ = true;
        ++lines_;
    }
}

bool CsvSink::close(std::string* error)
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
