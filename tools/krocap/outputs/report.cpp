#include "outputs.h"

#include <stdio.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <sstream>

#include "sinks.h"

namespace krocap {
namespace {

std::string fixed(double value, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

// The picture checks in one line: what each raised, of the frames it read;
// --expect bars in another.
void print_picture(std::ostream& out, const PictureReport& p)
{
    if (p.enabled) {
        std::string found;
        const auto checks = picture_checks();
        for (size_t c = 0; c < checks.size() && c < p.checks.size(); ++c)
            if (p.checks[c].applies)
                found += (found.empty() ? "" : ", ") + std::string(checks[c].name) + " " +
                         std::to_string(p.checks[c].frames) + " of " + std::to_string(p.checks[c].checked);
        out << "  picture     " << (p.failure.empty() || p.expect_bars ? "" : "FAILED: ") << found
            << (p.skipped.empty() ? "" : "; " + p.skipped) << "\n";
    }
    if (p.expect_bars)
        out << "  bars        " << (p.pattern.empty() ? std::string("no test pattern control") : "\"" + p.pattern + "\"")
            << ", " << p.bars_checked << " frames checked, "
            << (p.bars_failed || p.bars_checked == 0 ? std::to_string(p.bars_failed) + " differ: " + p.bars_difference
                                                      : p.bars_level + " bars in every one")
            << "\n";
}

// The summary's label of each kind of file a camera wrote.
const char* file_label(const std::string& kind)
{
    static const struct {
        const char* kind;
        const char* label;
    } labels[] = {
        {"raw", "raw frames  "}, {"frames", "frame files "}, {"csv", "records     "},
        {"png", "last frame  "}, {"jpeg", "last frame  "}, {"contact-sheet", "thumbnails  "},
    };
    for (const auto& l : labels)
        if (kind == l.kind)
            return l.label;
    return "file        ";
}

void print_camera(std::ostream& out, const Report& r)
{
    const FrameTiming& t = r.timing;
    out << "krocap: " << r.exit_reason << ": " << t.frames() << " frames from " << r.device
        << (r.simulated ? " (simulated camera)" : "") << "\n";
    std::string format = r.format + " " + std::to_string(r.width) + "x" + std::to_string(r.height);
    if (r.device_format) {
        const DeviceFormat& d = *r.device_format;
        format += ", driver " + fourcc_text(d.fourcc) + " " + std::to_string(d.width) + "x" +
                  std::to_string(d.height) + " in " + std::to_string(d.planes) + (d.planes == 1 ? " plane" : " planes");
    }
    out << "  format      " << format << ", " << r.io << " i/o, " << r.buffers << " buffers\n";
    out << "  rate        " << fixed(t.measured_fps(), 2) << " fps measured, "
        << (r.interval.given() ? fixed(r.interval.rate(), 2) + " requested (fps_n=" +
                                     std::to_string(r.interval.fps_n) + " fps_d=" + std::to_string(r.interval.fps_d) +
                                     ")"
                               : std::string("driver's own rate requested"))
        << (r.granted_interval.given() ? ", driver runs at " + fixed(r.granted_interval.rate(), 2) : std::string())
        << "\n";
    for (const std::string& line : r.adjustments)
        out << "  granted     " << line << "\n";
    out << "  pts         first " << t.first_pts_us() << " us, last " << t.last_pts_us() << " us\n";
    out << "  interval    mean " << fixed(t.mean_interval_us(), 0) << " us, jitter " << fixed(t.jitter_us(), 0)
        << " us (standard deviation), longest " << t.max_interval_us() << " us\n";
    out << "  late        " << r.late_frames << " frames longer than 1.5 intervals of " << fixed(r.late_reference_us, 0)
        << " us\n";
    if (!r.drop_source.empty())
        out << "  drops       " << r.drops << " frames the driver skipped, " << r.drop_source << "\n";
    out << "  downstream  " << r.release_threads << " threads holding up to " << r.hold << " frames each, handed "
        << r.batch << " at a time";
    if (r.stall_releases)
        out << ", " << r.stall_releases << " released early because the stream stalled";
    if (r.buffer_waits)
        out << "; the plugin waited " << r.buffer_waits << " times for a free buffer";
    out << "\n";
    out << "  errors      " << r.error_posts.size() << " error posts";
    const char* separator = ": ";
    for (const auto& [post, times] : folded(r.error_posts)) {
        out << separator << post.code << " \"" << post.text << "\"" << (times > 1 ? " (" + std::to_string(times) + " times)" : "");
        separator = ", ";
    }
    out << "\n";
    out << "  cpu         " << r.cpu_ns_per_frame << " ns per frame (whole process)\n";
    print_picture(out, r.picture);
    if (r.refused_frames)
        out << "  refused     " << r.refused_frames << " frames the plugin refused\n";
    if (r.ae_frames)
        out << "  statistics  " << r.ae_frames << " frames carried AE statistics\n";
    if (!r.status_note.empty())
        out << "  status      " << r.status_note << "\n";
    if (!r.status.empty()) {
        out << "  status     ";
        // The plugin gives -1 for a value it could not read.
        for (const auto& [key, value] : r.status)
            out << " " << key << "=" << (value == -1 ? std::string("unread") : std::to_string(value));
        out << "\n";
    }
    for (const auto& [kind, path] : r.files)
        out << "  " << file_label(kind) << path << "\n";
    for (const std::string& note : r.notes)
        out << "  note        " << note << "\n";
}

} // namespace

void print_summary(std::ostream& shown, const std::vector<const Report*>& cameras, const RunTotals& totals)
{
    // Paths are bytes; the terminal gets UTF-8.
    std::ostringstream out;
    struct Show {
        std::ostream& to;
        std::ostringstream& text;
        ~Show() { to << utf8_shown(text.str()); }
    } show{shown, out};
    uint64_t frames = 0;
    for (const Report* r : cameras) {
        frames += r->timing.frames();
        // A missing node was explained already, with what to do instead.
        if (r->exit_reason != "no device")
            print_camera(out, *r);
    }
    if (cameras.size() < 2)
        return;
    double fps = 0;
    for (const Report* r : cameras)
        fps += r->wall_fps;
    out << "krocap: " << totals.exit_reason << ": " << frames << " frames from " << cameras.size() << " cameras, "
        << fixed(fps, 2) << " fps in all, " << totals.release_threads << " downstream threads holding up to "
        << totals.hold << " frames of each camera, " << totals.cpu_ns_per_frame
        << " ns CPU per frame (whole process)\n";
}

// ---- standard output under --json ---------------------------------------------

// ---- terminal codes off a terminal ------------------------------------------------

namespace {

// Writes what the C library's stdout gets to descriptor 1 without the
// terminal's control sequences (ESC [ ... final byte, and other ESC pairs):
// the plugin colours its ISP lines for a console, which a pipe or a file
// should not carry. The state lasts across writes, as a sequence may.
struct EscapeFilter {
    enum class State { text, escape, sequence } state = State::text;
};

ssize_t write_all(int fd, const char* data, size_t size)
{
    for (size_t done = 0; done < size;) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n <= 0)
            return n;
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(size);
}

ssize_t filtered_write(void* cookie, const char* data, size_t size)
{
    auto* filter = static_cast<EscapeFilter*>(cookie);
    std::string kept;
    kept.reserve(size);
    for (size_t i = 0; i < size; ++i) {
        const unsigned char c = static_cast<unsigned char>(data[i]);
        switch (filter->state) {
        case EscapeFilter::State::text:
            if (c == 0x1b)
                filter->state = EscapeFilter::State::escape;
            else
                kept.push_back(static_cast<char>(c));
            break;
        case EscapeFilter::State::escape:
            filter->state = c == '[' ? EscapeFilter::State::sequence : EscapeFilter::State::text;
            break;
        case EscapeFilter::State::sequence:
            if (c >= 0x40 && c <= 0x7e)
                filter->state = EscapeFilter::State::text;
            break;
        }
    }
    return write_all(STDOUT_FILENO, kept.data(), kept.size()) < 0 ? -1 : static_cast<ssize_t>(size);
}

} // namespace

JsonOutput::JsonOutput(bool json, bool frames) : frames_(frames)
{
    if (json || frames) {
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        if (saved_ >= 0)
            dup2(STDERR_FILENO, STDOUT_FILENO);
        if (frames && saved_ >= 0)
            set_frames_output(saved_);
    }
    // The C library's stdout is a variable of its own: what is printed
    // through it (the plugin's lines) goes through the filter, while
    // std::cout keeps the stream it was made with.
    if (isatty(STDOUT_FILENO) == 1)
        return;
    static EscapeFilter filter;
    cookie_io_functions_t io{};
    io.write = filtered_write;
    if (FILE* stream = fopencookie(&filter, "w", io)) {
        std::fflush(stdout);
        setvbuf(stream, nullptr, _IOLBF, BUFSIZ);
        plain_ = stdout;
        stdout = stream;
    }
}

JsonOutput::~JsonOutput()
{
    if (plain_) {
        std::fflush(stdout);
        FILE* const stream = stdout;
        stdout = plain_;
        std::fclose(stream);
    }
    if (saved_ < 0)
        return;
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
}

void JsonOutput::emit(const std::string& json)
{
    std::cout.flush();
    std::fflush(stdout);
    const std::string line = json + "\n";
    const int fd = frames_ ? STDERR_FILENO : saved_ >= 0 ? saved_ : STDOUT_FILENO;
    for (size_t done = 0; done < line.size();) {
        const ssize_t n = write(fd, line.data() + done, line.size() - done);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
}

} // namespace krocap
