#include "summaries.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>

namespace krocap {
namespace {

// One family of the text format: its name, kind and help line, and how a
// camera's report gives its value.
struct Family {
    const char* name;
    const char* type;
    const char* help;
    double (*value)(const Report&);
};

double frames(const Report& r) { return static_cast<double>(r.timing.frames()); }

constexpr Family kFamilies[] = {
    {"krocap_frames_total", "counter", "Frames the camera delivered.", frames},
    {"krocap_drops_total", "counter", "Frames the driver skipped (see /state's drop_source).",
     [](const Report& r) { return static_cast<double>(r.drops); }},
    {"krocap_late_frames_total", "counter", "Frames later than 1.5 intervals after the one before.",
     [](const Report& r) { return static_cast<double>(r.late_frames); }},
    {"krocap_refused_frames_total", "counter", "Replies the plugin refused and requeued.",
     [](const Report& r) { return static_cast<double>(r.refused_frames); }},
    {"krocap_error_posts_total", "counter", "Error messages the plugin posted.",
     [](const Report& r) { return static_cast<double>(r.error_posts.size()); }},
    {"krocap_buffer_waits_total", "counter", "Times the plugin waited for a free buffer.",
     [](const Report& r) { return static_cast<double>(r.buffer_waits); }},
    {"krocap_measured_fps", "gauge", "Frames per second over the frames' timestamps.",
     [](const Report& r) { return r.timing.measured_fps(); }},
    {"krocap_granted_fps", "gauge", "Frames per second the driver granted (0: it does not say).",
     [](const Report& r) { return r.granted_interval.rate(); }},
    {"krocap_held_buffers", "gauge", "Frames held downstream.",
     [](const Report& r) { return static_cast<double>(r.held); }},
    {"krocap_cpu_seconds_per_frame", "gauge", "The process's CPU time per frame.",
     [](const Report& r) { return static_cast<double>(r.cpu_ns_per_frame) / 1e9; }},
};

void append_sample(std::string& out, const char* name, const std::string& labels, double value)
{
    char number[64];
    if (std::isnan(value))
        std::snprintf(number, sizeof number, "NaN");
    else if (value == std::floor(value) && std::fabs(value) < 1e15)
        std::snprintf(number, sizeof number, "%.0f", value);
    else
        std::snprintf(number, sizeof number, "%.9g", value);
    out += name;
    out += '{';
    out += labels;
    out += "} ";
    out += number;
    out += '\n';
}

void append_head(std::string& out, const char* name, const char* type, const char* help)
{
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

std::string labels_of(size_t camera, const Report& r)
{
    return "camera=\"" + std::to_string(camera) + "\",device=\"" + metric_label_value(r.device) + "\",format=\"" +
           metric_label_value(r.format) + "\"";
}

constexpr const char* kAgeName = "krocap_last_frame_age_seconds";

} // namespace

std::string metric_label_value(const std::string& text)
{
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        if (c == '\\')
            escaped += "\\\\";
        else if (c == '"')
            escaped += "\\\"";
        else if (c == '\n')
            escaped += "\\n";
        else
            escaped += c;
    }
    return escaped;
}

// All but the last frame's age, which changes with every request: the
// Summaries add it.
static std::string metrics_body(const std::vector<Report>& reports, int64_t now_ns)
{
    std::vector<std::string> labels;
    for (size_t i = 0; i < reports.size(); ++i)
        labels.push_back(labels_of(i, reports[i]));
    std::string out;
    for (const Family& family : kFamilies) {
        append_head(out, family.name, family.type, family.help);
        for (size_t i = 0; i < reports.size(); ++i)
            append_sample(out, family.name, labels[i], family.value(reports[i]));
    }
    append_head(out, "krocap_frame_interval_seconds", "summary", "Intervals between the frames' timestamps.");
    for (size_t i = 0; i < reports.size(); ++i) {
        const FrameTiming& t = reports[i].timing;
        const uint64_t intervals = t.frames() > 1 ? t.frames() - 1 : 0;
        for (const auto& [quantile, p] : {std::pair{"0.5", 0.5}, std::pair{"0.99", 0.99}})
            append_sample(out, "krocap_frame_interval_seconds", labels[i] + ",quantile=\"" + quantile + "\"",
                          static_cast<double>(t.interval_percentile_us(p)) / 1e6);
        append_sample(out, "krocap_frame_interval_seconds_sum", labels[i],
                      t.mean_interval_us() * static_cast<double>(intervals) / 1e6);
        append_sample(out, "krocap_frame_interval_seconds_count", labels[i], static_cast<double>(intervals));
    }
    append_head(out, "krocap_camera_health", "gauge",
                "1 for the camera's state now (streaming, stalled, frozen, black, no_signal, stopped), else 0.");
    for (size_t i = 0; i < reports.size(); ++i) {
        const std::string now = health_of(reports[i], now_ns).state;
        for (const char* state : kHealthStates)
            append_sample(out, "krocap_camera_health", labels[i] + ",state=\"" + state + "\"", now == state ? 1 : 0);
    }
    append_head(out, kAgeName, "gauge", "Seconds since the newest frame came.");
    return out;
}

// ---- made once per change ------------------------------------------------------------

bool LiveView::Summaries::current(Made& made)
{
    bool same = made.made && made.posts.size() == views_.size();
    made.posts.resize(views_.size());
    made.states.resize(views_.size());
    for (size_t i = 0; i < views_.size(); ++i) {
        const uint64_t posts = views_[i]->state_.posts();
        std::string state = views_[i]->state_.health().state;
        same = same && posts == made.posts[i] && state == made.states[i];
        made.posts[i] = posts;
        made.states[i] = std::move(state);
    }
    made.made = true;
    return same;
}

const std::string& LiveView::Summaries::state()
{
    if (!current(state_))
        state_.text = state_json(views_);
    return state_.text;
}

std::string LiveView::Summaries::metrics()
{
    const int64_t now_ns = monotonic_ns();
    if (!current(metrics_)) {
        const std::vector<Report> reports = posted_reports(views_);
        metrics_.text = metrics_body(reports, now_ns);
        age_labels_.clear();
        last_frame_ns_.clear();
        for (size_t i = 0; i < reports.size(); ++i)
            if (reports[i].timing.frames()) {
                age_labels_.push_back(labels_of(i, reports[i]));
                last_frame_ns_.push_back(reports[i].last_frame_ns);
            }
    }
    std::string out = metrics_.text;
    for (size_t i = 0; i < age_labels_.size(); ++i)
        append_sample(out, kAgeName, age_labels_[i], static_cast<double>(now_ns - last_frame_ns_[i]) / 1e9);
    return out;
}

} // namespace krocap
