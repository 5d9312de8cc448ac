#include "config.h"

#include <linux/limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <numeric>

#include "krohost/host.h"

namespace krocap {
namespace {

constexpr uint32_t kPageSize = 4096;

bool all_digits(const std::string& text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// A decimal number "123" or "12.5" as numerator / 10^decimals.
std::optional<std::pair<uint64_t, uint64_t>> parse_decimal(const std::string& text)
{
    const size_t dot = text.find('.');
    const std::string whole = text.substr(0, dot);
    const std::string fraction = dot == std::string::npos ? std::string() : text.substr(dot + 1);
    if ((whole.empty() && fraction.empty()) || (!whole.empty() && !all_digits(whole)) ||
        (dot != std::string::npos && !all_digits(fraction)) || whole.size() + fraction.size() > 12)
        return std::nullopt;
    uint64_t scale = 1;
    for (size_t i = 0; i < fraction.size(); ++i)
        scale *= 10;
    return std::pair<uint64_t, uint64_t>{std::stoull(whole.empty() ? "0" : whole) * scale +
                                             (fraction.empty() ? 0 : std::stoull(fraction)),
                                         scale};
}

// The plugin reads a blob file of at most this size whole, and keeps the
// blob it holds for a larger one (its V5X6_BLOB_FILE_LIMIT).
constexpr uint64_t kBlobFileLimit = 16 * 1024 * 1024;

// What the plugin would make of the file: nothing for an empty one, the
// blob it holds for one beyond its bound or one that reads fewer bytes than
// its size (a kernel file): a run that pushes no tuning fails here.
std::string check_blob(const char* option, const std::string& path, uint64_t size)
{
    const std::string named = std::string(option) + " " + path + ": ";
    if (size == 0)
        return named + "the file is empty: the plugin would push nothing to the ISP";
    if (size > kBlobFileLimit)
        return named + std::to_string(size) + " bytes, beyond the plugin's 16 MiB for a blob file: it would keep "
                       "the blob it holds and push nothing new";
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return named + std::strerror(errno);
    char chunk[65536];
    uint64_t read = 0;
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;)
        read += n;
    std::fclose(file);
    if (read != size)
        return named + "reads " + std::to_string(read) + " of its " + std::to_string(size) +
               " bytes: the plugin would keep the blob it holds";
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
    return check_blob(option, path, st.st_size);
}

std::string directory_of(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

std::string check_name_length(const char* option, const std::string& path)
{
    if (path.size() >= PATH_MAX)
        return std::string(option) + ": the path is " + std::to_string(path.size()) + " bytes long, beyond the " +
               std::to_string(PATH_MAX - 1) + " the system takes";
    for (size_t start = 0; start < path.size();) {
        const size_t slash = std::min(path.find('/', start), path.size());
        if (slash - start > NAME_MAX)
            return std::string(option) + ": the name '" + path.substr(start, 40) + "...' is " +
                   std::to_string(slash - start) + " bytes long, beyond the " + std::to_string(NAME_MAX) +
                   " the system takes";
        start = slash + 1;
    }
    return {};
}

std::string check_output_path(const char* option, const std::string& path, OutputKind kind)
{
    if (std::string why = check_name_length(option, path); !why.empty())
        return why;
    struct stat st {};
    if (stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return std::string(option) + " " + path + ": is a directory";
        if (kind == OutputKind::regular && !S_ISREG(st.st_mode))
            return std::string(option) + " " + path + ": is not a regular file";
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

std::string check_inputs(const Options& o)
{
    for (const auto& [option, path] : {std::pair{"--ini", &o.ini_path}, std::pair{"--opd", &o.opd_path}})
        if (!path->empty())
            if (std::string why = check_readable(option, *path); !why.empty())
                return why;
    return {};
}

const char* io_name(Io io)
{
    switch (io) {
    case Io::read:
        return "read";
    case Io::mmap:
        return "mmap";
    case Io::userptr:
        return "userptr";
    }
    return "?";
}

std::optional<FrameInterval> parse_rate(const std::string& text)
{
    // Frames per second as frames / seconds.
    uint64_t frames = 0, seconds = 1;
    if (const size_t slash = text.find('/'); slash != std::string::npos) {
        const std::string top = text.substr(0, slash), bottom = text.substr(slash + 1);
        if (!all_digits(top) || !all_digits(bottom) || top.size() > 9 || bottom.size() > 9)
            return std::nullopt;
        frames = std::stoull(top);
        seconds = std::stoull(bottom);
        if (seconds == 0)
            return std::nullopt;
    } else {
        const auto decimal = parse_decimal(text);
        if (!decimal)
            return std::nullopt;
        frames = decimal->first;
        seconds = decimal->second;
    }
    if (frames == 0)
        return FrameInterval{};
    const uint64_t divisor = std::gcd(frames, seconds);
    frames /= divisor;
    seconds /= divisor;
    if (frames > UINT32_MAX || seconds > UINT32_MAX)
        return std::nullopt;
    // Seconds per frame: the interval is the rate turned upside down.
    return FrameInterval{static_cast<uint32_t>(seconds), static_cast<uint32_t>(frames)};
}

RequestedFormat plugin_format_for(uint32_t driver_fourcc)
{
    // A format of several buffer planes is its one-plane picture with a plane count.
    const pixfmt::Format* f = pixfmt::find(driver_fourcc);
    if (f && f->memory_planes > 1)
        return {f->contiguous, f->memory_planes};
    return {driver_fourcc, std::nullopt};
}

uint32_t driver_format_for(uint32_t pixelformat, std::optional<uint32_t> mplane)
{
    // The table's name of the plugin's format, split over as many buffer
    // planes as its picture has when several were asked for.
    const pixfmt::Format* named = pixfmt::find(fourcc_text(pixelformat));
    const pixfmt::Format* delivered =
        named ? pixfmt::split(named->contiguous, mplane.value_or(1) > 1 ? named->colour_planes() : 1) : nullptr;
    return delivered ? delivered->fourcc : pixelformat;
}

uint32_t default_buffer_size(uint32_t pixelformat, uint32_t width, uint32_t height)
{
    // The frame's bytes by the format table (the plugin's I420 is YU12);
    // two bytes per pixel for a compressed or unknown format: room enough
    // for any compressed frame of that size.
    const pixfmt::Format* f = pixfmt::find(fourcc_text(pixelformat));
    const auto layout = f && !f->compressed() ? pixfmt::frame_layout(f->fourcc, width, height) : std::nullopt;
    uint64_t bytes = layout ? layout->total() : static_cast<uint64_t>(width) * height * 2;
    bytes = (bytes + kPageSize - 1) / kPageSize * kPageSize;
    return bytes > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(bytes);
}

void fill_properties(const Options& o, KroStructure* format)
{
    using namespace krohost;
    structure_set_string(format, "device", o.device);
    structure_set_uint32(format, "width", o.width);
    structure_set_uint32(format, "height", o.height);
    if (o.interval.given()) {
        structure_set_uint32(format, "fps_n", o.interval.fps_n);
        structure_set_uint32(format, "fps_d", o.interval.fps_d);
    }
    structure_set_uint32(format, "buffers", o.buffers);
    structure_set_uint32(format, "io", static_cast<uint32_t>(o.io));
    if (o.mplane)
        structure_set_uint32(format, "mplane", *o.mplane);
    if (o.buffersize)
        structure_set_uint32(format, "buffersize", *o.buffersize);
    structure_set_uint32(format, "pixelformat", o.pixelformat);
    structure_set_uint32(format, "channel", o.channel);
    structure_set_uint32(format, "rotate", o.rotate);
    structure_set_uint32(format, "useisp", o.isp ? 1 : 0);
    structure_set_uint32(format, "ae", o.ae);
    structure_set_uint32(format, "wdr", o.wdr);
    if (o.input)
        structure_set_uint32(format, "input", static_cast<uint32_t>(*o.input));
    if (!o.ini_path.empty())
        structure_set_string(format, "ini_path", o.ini_path);
    if (!o.opd_path.empty())
        structure_set_string(format, "opd_path", o.opd_path);
    if (o.opd_tune)
        structure_set_bool(format, "opd_tune", true);
}

} // namespace krocap
