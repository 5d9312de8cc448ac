#include "records.h"
#include "sinks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <linux/limits.h>
#include <cctype>
#include <cstring>
#include <iterator>

namespace krocap {
namespace {

} // namespace

std::string check_paths(const Options& o)
{
    // Pictures are only ever regular files; --out and --csv may be a pipe
    // or a device (/dev/null).
    const struct {
        const char* option;
        std::string path;
        OutputKind kind;
    } paths[] = {
        {"--out", o.out_path == "-" ? std::string() : o.out_path, OutputKind::any},
        {"--out-pattern", o.out_pattern.empty() ? std::string() : pattern_path(o.out_pattern, 0), OutputKind::any},
        {"--csv", o.csv_path, OutputKind::any},
        {"--png", o.png_path, OutputKind::regular},
        {"--contact-sheet", o.contact_sheet_path, OutputKind::regular},
    };
    // The longest name the pattern makes: that of the largest frame number.
    if (!o.out_pattern.empty())
        if (std::string why = check_name_length(
                "--out-pattern", pattern_path(o.out_pattern, o.frames ? o.frames - 1 : UINT64_MAX));
            !why.empty())
            return why;
    for (const auto& p : paths) {
        if (p.path.empty())
            continue;
        const std::string why = check_output_path(p.option, p.path, p.kind);
        if (!why.empty())
            return why;
    }
    return {};
}

// ---- --out-pattern ------------------------------------------------------------

std::string check_out_pattern(const std::string& pattern)
{
    int conversions = 0;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '%')
            continue;
        if (i + 1 < pattern.size() && pattern[i + 1] == '%') {
            ++i;
            continue;
        }
        size_t j = i + 1;
        if (j < pattern.size() && pattern[j] == '0')
            ++j;
        const size_t digits = j;
        while (j < pattern.size() && std::isdigit(static_cast<unsigned char>(pattern[j])))
            ++j;
        if (j - digits > 2)
            return "the width of '" + pattern.substr(i, j - i + 1) + "' is too wide";
        if (j >= pattern.size() || (pattern[j] != 'u' && pattern[j] != 'd' && pattern[j] != 'i'))
            return "'" + pattern.substr(i, std::min(j + 1, pattern.size()) - i) +
                   "' is not an integer conversion such as %u or %04u";
        ++conversions;
        i = j;
    }
    if (conversions != 1)
        return "it needs exactly one integer conversion such as %04u (it has " + std::to_string(conversions) + ")";
    return {};
}

std::string pattern_path(const std::string& pattern, uint64_t number)
{
    // The pattern was checked: one integer conversion, which %llu serves
    // whatever its letter, since the frame number is never negative.
    std::string format;
    for (size_t i = 0; i < pattern.size(); ++i) {
        format += pattern[i];
        if (pattern[i] != '%')
            continue;
        if (pattern[i + 1] == '%') {
            format += pattern[++i];
            continue;
        }
        while (std::isdigit(static_cast<unsigned char>(pattern[i + 1])))
            format += pattern[++i];
        format += "ll";
        format += 'u';
        ++i;
    }
    const auto value = static_cast<unsigned long long>(number);
    std::string path(static_cast<size_t>(std::snprintf(nullptr, 0, format.c_str(), value)), '\0');
    std::snprintf(path.data(), path.size() + 1, format.c_str(), value);
    return path;
}


// ---- PatternSink -------------------------------------------------------------

void PatternSink::write(uint64_t number, std::span<const PlaneView> planes)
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

// ---- CsvFile -----------------------------------------------------------------------

bool CsvFile::open(const std::string& path, std::string* error)
{
    file_.reset(open_output(path, "w"));
    if (!file_) {
        *error = std::strerror(errno);
        return false;
    }
    std::fputs(frame_csv_header(), file_.get());
    return true;
}

void CsvFile::write(const FrameRecord& record)
{
    if (file_ && std::fputs(frame_csv_line(record).c_str(), file_.get()) < 0)
        failed_ = true;
    ++lines_;
}

bool CsvFile::close(std::string* error)
{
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
