#include "summary.h"

#include "health.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace krocap {
uint32_t DurationHistogram::bucket_of(uint64_t value)
{
    if (value < kSub)
        return static_cast<uint32_t>(value);
    // value >> shift lies in [kSub, 2 kSub): its low bits pick the sub-bucket.
    const uint32_t shift = static_cast<uint32_t>(63 - __builtin_clzll(value)) - kSubBits;
    return (shift + 1) * kSub + static_cast<uint32_t>(value >> shift) - kSub;
}

uint64_t DurationHistogram::lower_of(uint32_t bucket)
{
    if (bucket < kSub)
        return bucket;
    const uint32_t shift = bucket / kSub - 1;
    return static_cast<uint64_t>(kSub + bucket % kSub) << shift;
}

uint64_t DurationHistogram::upper_of(uint32_t bucket)
{
    return bucket + 1 >= kBuckets ? UINT64_MAX : lower_of(bucket + 1) - 1;
}

uint64_t DurationHistogram::percentile(double p) const
{
    if (total_ == 0)
        return 0;
    const double wanted = std::clamp(p, 0.0, 1.0) * static_cast<double>(total_);
    uint64_t seen = 0;
    for (uint32_t b = 0; b < kBuckets; ++b) {
        seen += counts_[b];
        if (counts_[b] && static_cast<double>(seen) >= wanted)
            return upper_of(b);
    }
    return UINT64_MAX;
}

uint64_t DurationHistogram::count_above(double limit) const
{
    uint64_t above = 0;
    for (uint32_t b = 0; b < kBuckets; ++b)
        if (static_cast<double>(lower_of(b)) > limit)
            above += counts_[b];
    return above;
}

void FrameTiming::add(int64_t pts_us, int64_t duration_us)
{
    if (frames_ == 0) {
        first_pts_ = pts_us;
    } else {
        ++intervals_;
        const double d = static_cast<double>(duration_us);
        const double delta = d - mean_;
        mean_ += delta / static_cast<double>(intervals_);
        squares_ += delta * (d - mean_);
        if (intervals_ == 1) {
            max_duration_ = min_duration_ = duration_us;
        } else {
            max_duration_ = std::max(max_duration_, duration_us);
            min_duration_ = std::min(min_duration_, duration_us);
        }
        if (late_reference_us_ > 0 && d > 1.5 * late_reference_us_)
            ++late_;
        histogram_.add(duration_us > 0 ? static_cast<uint64_t>(duration_us) : 0);
    }
    last_pts_ = pts_us;
    ++frames_;
}

double FrameTiming::measured_fps() const
{
    if (frames_ < 2 || last_pts_ <= first_pts_)
        return 0.0;
    return static_cast<double>(frames_ - 1) * 1e6 / static_cast<double>(last_pts_ - first_pts_);
}

double FrameTiming::jitter_us() const
{
    if (intervals_ < 2)
        return 0.0;
    return std::sqrt(squares_ / static_cast<double>(intervals_));
}

int64_t FrameTiming::interval_percentile_us(double p) const
{
    if (intervals_ == 0)
        return 0;
    const uint64_t bound = histogram_.percentile(p);
    return std::clamp(bound > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(bound),
                      std::max<int64_t>(min_duration_, 0), max_duration_);
}

uint64_t FrameTiming::late_frames(double interval_us) const
{
    if (interval_us <= 0)
        return 0;
    if (interval_us == late_reference_us_)
        return late_;
    return histogram_.count_above(1.5 * interval_us);
}

// The picture checks: each check's counts, whether it applies, and the verdict.
static nlohmann::ordered_json picture_json(const PictureReport& p)
{
    using nlohmann::ordered_json;
    ordered_json j;
    j["enabled"] = p.enabled;
    if (!p.enabled && !p.expect_bars) {
        j["verdict"] = "not checked";
        return j;
    }
    j["frames"] = p.frames;
    if (!p.skipped.empty())
        j["skipped"] = p.skipped;
    const auto checks = picture_checks();
    for (size_t c = 0; c < checks.size() && c < p.checks.size(); ++c) {
        const CheckCount& count = p.checks[c];
        ordered_json check;
        check["applies"] = count.applies;
        if (count.applies) {
            check["checked"] = count.checked;
            check["frames"] = count.frames;
            check["longest_run"] = count.longest_run;
            check["run_since"] = count.longest_run ? ordered_json(count.run_since) : ordered_json(nullptr);
        }
        check["means"] = checks[c].meaning;
        j[checks[c].name] = check;
    }
    if (p.expect_bars) {
        ordered_json bars;
        bars["pattern"] = p.pattern.empty() ? ordered_json(nullptr) : ordered_json(p.pattern);
        bars["level"] = p.bars_level.empty() ? ordered_json(nullptr) : ordered_json(p.bars_level);
        bars["checked"] = p.bars_checked;
        bars["differ"] = p.bars_failed;
        bars["difference"] = p.bars_difference.empty() ? ordered_json(nullptr) : ordered_json(p.bars_difference);
        j["bars"] = bars;
    }
    j["verdict"] = p.failure.empty() ? "ok" : "failed";
    j["failure"] = p.failure.empty() ? ordered_json(nullptr) : ordered_json(p.failure);
    return j;
}

std::vector<std::pair<ErrorPostRecord, size_t>> folded(const std::vector<ErrorPostRecord>& posts)
{
    std::vector<std::pair<ErrorPostRecord, size_t>> kinds;
    for (const ErrorPostRecord& post : posts) {
        auto same = std::find_if(kinds.begin(), kinds.end(), [&](const auto& kind) {
            return kind.first.code == post.code && kind.first.text == post.text;
        });
        if (same == kinds.end())
            kinds.push_back({post, 1});
        else
            ++same->second;
    }
    return kinds;
}

static nlohmann::ordered_json camera_json(const Report& r, int64_t now_ns)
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
    j["min_interval_us"] = t.min_interval_us();
    j["p50_interval_us"] = t.interval_percentile_us(0.50);
    j["p99_interval_us"] = t.interval_percentile_us(0.99);
    j["late_frames"] = r.late_frames;
    j["late_reference_us"] = r.late_reference_us;
    j["granted_fps"] = r.granted_interval.rate();
    j["adjustments"] = r.adjustments;
    if (!r.input_status.empty()) {
        ordered_json input;
        for (const auto& [key, value] : r.input_status)
            input[key] = value;
        j["input_status"] = input;
    }
    j["drops"] = r.drops;
    j["drop_source"] = r.drop_source;
    j["drops_from"] = r.drops_from;
    j["csv_lines"] = r.csv_lines;
    ordered_json posts = ordered_json::array();
    for (const ErrorPostRecord& post : r.error_posts)
        posts.push_back({{"code", post.code}, {"text", post.text}});
    j["error_posts"] = posts;
    j["cpu_ns_per_frame"] = r.cpu_ns_per_frame;
    j["streaming_cpu_ns_per_frame"] = r.streaming_cpu_ns_per_frame;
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
    j["refused"] = r.refused_frames;
    j["ae_frames"] = r.ae_frames;
    j["hold"] = r.hold;
    j["release_threads"] = r.release_threads;
    j["batch"] = r.batch;
    j["buffer_waits"] = r.buffer_waits;
    j["stall_releases"] = r.stall_releases;
    j["held"] = r.held;
    ordered_json status = ordered_json::object();
    for (const auto& [key, value] : r.status)
        status[key] = value;
    j["status"] = status;
    if (!r.status_note.empty())
        j["status_note"] = r.status_note;
    ordered_json files = ordered_json::object();
    for (const auto& [kind, path] : r.files)
        files[kind] = path;
    j["files"] = files;
    j["notes"] = r.notes;
    j["picture"] = picture_json(r.picture);
    j["start_result"] = r.start_result;
    if (r.stop_result)
        j["stop_result"] = *r.stop_result;
    else
        j["stop_result"] = nullptr;
    j["exit_reason"] = r.exit_reason;
    j["exit_status"] = r.exit_status;
    const Health health = health_of(r, now_ns);
    j["health"] = {{"state", health.state},
                   {"reason", health.reason},
                   {"since_us", health.since_ns / 1000},
                   {"since", wall_time_of(health.since_ns)}};
    return j;
}

std::string to_json(const std::vector<const Report*>& cameras, const RunTotals& totals)
{
    using nlohmann::ordered_json;
    ordered_json list = ordered_json::array();
    const int64_t now_ns = monotonic_ns();
    for (const Report* r : cameras)
        list.push_back(camera_json(*r, now_ns));
    ordered_json j;
    if (cameras.size() == 1) {
        j = list[0];
        // A failure before the camera's own steps (no plugin) is the run's.
        j["exit_reason"] = totals.exit_reason;
        j["exit_status"] = totals.exit_status;
    } else {
        uint64_t frames = 0, buffer_waits = 0, stall_releases = 0, late = 0;
        double fps = 0;
        ordered_json posts = ordered_json::array();
        for (const Report* r : cameras) {
            frames += r->timing.frames();
            fps += r->wall_fps;
            buffer_waits += r->buffer_waits;
            stall_releases += r->stall_releases;
            late += r->late_frames;
            for (const ErrorPostRecord& post : r->error_posts)
                posts.push_back({{"device", r->device}, {"code", post.code}, {"text", post.text}});
        }
        j["frames"] = frames;
        j["wall_fps"] = fps;
        j["late_frames"] = late;
        j["error_posts"] = posts;
        j["cpu_ns_per_frame"] = totals.cpu_ns_per_frame;
        j["plugin"] = totals.plugin;
        j["hold"] = totals.hold;
        j["release_threads"] = totals.release_threads;
        j["batch"] = totals.batch;
        j["buffer_waits"] = buffer_waits;
        j["stall_releases"] = stall_releases;
        j["exit_reason"] = totals.exit_reason;
        j["exit_status"] = totals.exit_status;
    }
    j["cameras"] = list;
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

namespace {

// The length of the UTF-8 character at the start of `text`, 0 when its
// first byte does not begin one.
size_t utf8_length(std::string_view text)
{
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80)
        return 1;
    // The second byte's range excludes overlong forms, surrogates and values beyond U+10FFFF.
    struct Form {
        unsigned char lead_low, lead_high;
        size_t length;
        unsigned char second_low, second_high;
    };
    static constexpr Form forms[] = {
        {0xc2, 0xdf, 2, 0x80, 0xbf}, {0xe0, 0xe0, 3, 0xa0, 0xbf}, {0xe1, 0xec, 3, 0x80, 0xbf},
        {0xed, 0xed, 3, 0x80, 0x9f}, {0xee, 0xef, 3, 0x80, 0xbf}, {0xf0, 0xf0, 4, 0x90, 0xbf},
        {0xf1, 0xf3, 4, 0x80, 0xbf}, {0xf4, 0xf4, 4, 0x80, 0x8f},
    };
    for (const Form& f : forms) {
        if (lead < f.lead_low || lead > f.lead_high)
            continue;
        if (text.size() < f.length || byte(1) < f.second_low || byte(1) > f.second_high)
            return 0;
        for (size_t i = 2; i < f.length; ++i)
            if ((byte(i) & 0xc0) != 0x80)
                return 0;
        return f.length;
    }
    return 0;
}

} // namespace

bool is_utf8(std::string_view text)
{
    for (size_t i = 0; i < text.size();) {
        const size_t n = utf8_length(text.substr(i));
        if (n == 0)
            return false;
        i += n;
    }
    return true;
}

std::string utf8_shown(std::string_view text)
{
    std::string shown;
    shown.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const size_t n = utf8_length(text.substr(i));
        shown += n ? text.substr(i, n) : std::string_view("\xef\xbf\xbd");
        i += n ? n : 1;
    }
    return shown;
}

} // namespace krocap
