#include "report.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace krocap {
namespace {

std::string fixed(double value, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

} // namespace

void FrameTiming::add(int64_t pts_us, int64_t duration_us)
{
    if (frames_ == 0)
        first_pts_ = pts_us;
    else {
        durations_.push_back(duration_us);
        max_duration_ = std::max(max_duration_, duration_us);
    }
    last_pts_ = pts_us;
    ++frames_;
}

double FrameTiming::measured_fps() const
{
    // Needs two frames and a timestamp that advanced, which also keeps the division from zero or a
    // negative span.
    if (frames_ < 2 || last_pts_ <= first_pts_)
        return 0.0;
    // Frames minus one, because the span covers the gaps between them: 31 frames over 1000000 us
    // are 30 fps.
    return static_cast<double>(frames_ - 1) * 1e6 / static_cast<double>(last_pts_ - first_pts_);
}

double FrameTiming::mean_interval_us() const
{
    if (durations_.empty())
        return 0.0;
    double sum = 0;
    for (int64_t d : durations_)
        sum += static_cast<double>(d);
    return sum / static_cast<double>(durations_.size());
}

double FrameTiming::jitter_us() const
{
    if (durations_.size() < 2)
        return 0.0;
    const double mean = mean_interval_us();
    double squares = 0;
    for (int64_t d : durations_)
        squares += (static_cast<double>(d) - mean) * (static_cast<double>(d) - mean);
    return std::sqrt(squares / static_cast<double>(durations_.size()));
}

uint64_t FrameTiming::late_frames(double interval_us) const
{
    if (interval_us <= 0)
        return 0;
    return static_cast<uint64_t>(std::count_if(durations_.begin(), durations_.end(), [&](int64_t d) {
        return static_cast<double>(d) > 1.5 * interval_us;
    }));
}

void print_summary(std::ostream& out, const Report& r)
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
        << "\n";
    out << "  pts         first " << t.first_pts_us() << " us, last " << t.last_pts_us() << " us\n";
    out << "  interval    mean " << fixed(t.mean_interval_us(), 0) << " us, jitter " << fixed(t.jitter_us(), 0)
        << " us (standard deviation), longest " << t.max_interval_us() << " us\n";
    out << "  late        " << r.late_frames << " frames longer than 1.5 intervals (likely drops)\n";
    out << "  downstream  " << r.release_threads << " threads holding up to " << r.hold << " frames each";
    if (r.stall_releases)
        out << ", " << r.stall_releases << " released early because the stream stalled";
    if (r.buffer_waits)
        out << "; the plugin waited " << r.buffer_waits << " times for a free buffer";
    out << "\n";
    out << "  errors      " << r.error_posts.size() << " error posts";
    for (const ErrorPostRecord& post : r.error_posts)
        out << (&post == &r.error_posts.front() ? ": " : ", ") << post.code << " \"" << post.text << "\"";
    out << "\n";
    out << "  cpu         " << r.cpu_ns_per_frame << " ns per frame (whole process)\n";
    if (r.ae_frames)
        out << "  statistics  " << r.ae_frames << " frames carried AE statistics\n";
    if (!r.status.empty()) {
        out << "  status     ";
        for (const auto& [key, value] : r.status)
            out << " " << key << "=" << value;
        out << "\n";
    }
    for (const auto& [kind, path] : r.files) {
        const char* label = kind == "raw" ? "raw frames  " : kind == "contact-sheet" ? "thumbnails  " : "last frame  ";
        out << "  " << label << path << "\n";
    }
    for (const std::string& note : r.notes)
        out << "  note        " << note << "\n";
}

std::string to_json(const Report& r)
{
    using nlohmann::ordered_json;
    const FrameTiming& t = r.timing;
    ordered_json j;
    j["frames"] = t.frames();
    j["requested_fps"] = r.interval.rate();
    j["fps_n"] = r.interval.fps_n;
    j["fps_d"] = r.interval.fps_d;
    j["measured_fps"] = t.measured_fps();
    j["wall_fps"] = r.wall_fps;
    j["first_pts_us"] = t.first_pts_us();
    j["last_pts_us"] = t.last_pts_us();
    j["mean_interval_us"] = t.mean_interval_us();
    j["jitter_us"] = t.jitter_us();
    j["max_interval_us"] = t.max_interval_us();
    j["late_frames"] = r.late_frames;
    j["late_reference_us"] = r.late_reference_us;
    ordered_json posts = ordered_json::array();
    for (const ErrorPostRecord& post : r.error_posts)
        posts.push_back({{"code", post.code}, {"text", post.text}});
    j["error_posts"] = posts;
    j["cpu_ns_per_frame"] = r.cpu_ns_per_frame;
    j["width"] = r.width;
    j["height"] = r.height;
    j["format"] = r.format;
    j["io"] = r.io;
    j["buffers"] = r.buffers;
    j["device"] = r.device;
    j["simulated"] = r.simulated;
    j["plugin"] = r.plugin;
    if (r.device_format) {
        const DeviceFormat& d = *r.device_format;
        ordered_json driver;
        driver["fourcc"] = fourcc_text(d.fourcc);
        driver["width"] = d.width;
        driver["height"] = d.height;
        driver["planes"] = d.planes;
        driver["multi_planar"] = d.multi_planar;
        ordered_json lines = ordered_json::array(), sizes = ordered_json::array();
        for (uint32_t p = 0; p < d.planes; ++p) {
            lines.push_back(d.bytesperline[p]);
            sizes.push_back(d.sizeimage[p]);
        }
        driver["bytesperline"] = lines;
        driver["sizeimage"] = sizes;
        j["driver_format"] = driver;
    } else {
        j["driver_format"] = nullptr;
    }
    j["frame_bytes"] = r.frame_bytes;
    j["out_bytes"] = r.out_bytes;
    j["ae_frames"] = r.ae_frames;
    j["hold"] = r.hold;
    j["release_threads"] = r.release_threads;
    j["buffer_waits"] = r.buffer_waits;
    j["stall_releases"] = r.stall_releases;
    ordered_json status = ordered_json::object();
    for (const auto& [key, value] : r.status)
        status[key] = value;
    j["status"] = status;
    ordered_json files = ordered_json::object();
    for (const auto& [kind, path] : r.files)
        files[kind] = path;
    j["files"] = files;
    j["notes"] = r.notes;
    j["start_result"] = r.start_result;
    if (r.stop_result)
        j["stop_result"] = *r.stop_result;
    else
        j["stop_result"] = nullptr;
    j["exit_reason"] = r.exit_reason;
    j["exit_status"] = r.exit_status;
    return j.dump();
}

} // namespace krocap
