#include "precheck.h"

#include <linux/videodev2.h>

#include <cerrno>
#include <cmath>
#include <cstring>

#include "granted.h"
#include "node.h"
#include "probe.h"
#include "timings.h"

namespace krocap {
namespace {

// What an input's status flags mean for a capture: each fatal one ends
// the run before streaming (the frames would be noise or nothing); the
// others are said.
struct InputStatus {
    uint32_t flag;
    const char* what;      // "no signal" ...
    const char* meaning;
    bool fatal;
};
constexpr InputStatus kInputStatus[] = {
    {V4L2_IN_ST_NO_POWER, "no power", "the camera or its receiver is not powered", true},
    {V4L2_IN_ST_NO_SIGNAL, "no signal", "the source is off or its cable is out", true},
    {V4L2_IN_ST_NO_SYNC, "no sync", "the receiver cannot lock to what the source sends", true},
    {V4L2_IN_ST_NO_H_LOCK, "no horizontal lock", "the receiver cannot lock to what the source sends", true},
    {V4L2_IN_ST_NO_V_LOCK, "no vertical lock", "the receiver cannot lock to what the source sends", true},
    {V4L2_IN_ST_NO_CARRIER, "no carrier", "the source sends nothing the receiver can demodulate", true},
    {V4L2_IN_ST_NO_ACCESS, "no access", "the source refuses this receiver", true},
    {V4L2_IN_ST_NO_COLOR, "no colour", "the picture will come out grey", false},
};

// What a failed VIDIOC_QUERY_DV_TIMINGS says of the link.
struct QueryFailure {
    int error;
    const char* what;
    const char* meaning;
};
constexpr QueryFailure kQueryFailures[] = {
    {ENOLINK, "no signal", "the source is off or its cable is out"},
    {ENOLCK, "no lock", "the receiver cannot lock to what the source sends"},
    {ERANGE, "timings out of range", "the source sends timings the receiver cannot take"},
};

std::string input_name(const v4l2_input& input)
{
    return "input " + std::to_string(input.index) + " (" + reinterpret_cast<const char*>(input.name) + ")";
}

std::optional<v4l2_input> enum_input(int fd, int32_t index)
{
    v4l2_input input{};
    input.index = static_cast<uint32_t>(index);
    if (index < 0 || xioctl(fd, VIDIOC_ENUMINPUT, &input) == -1)
        return std::nullopt;
    return input;
}

// The first fatal status of the input as a line, the others into `lines`.
std::string status_failure(const v4l2_input& input, std::vector<std::string>* lines)
{
    for (const InputStatus& s : kInputStatus) {
        if (!(input.status & s.flag))
            continue;
        const std::string line = std::string(s.what) + " on " + input_name(input) + ": " + s.meaning;
        if (s.fatal)
            return line;
        if (lines)
            lines->push_back(line);
    }
    return {};
}

// The status flags in words: "ok", or what each set flag means ("no signal, no colour").
std::string status_words(uint32_t status)
{
    std::string words;
    for (const InputStatus& s : kInputStatus)
        if (status & s.flag)
            words += (words.empty() ? "" : ", ") + std::string(s.what);
    return words.empty() ? "ok" : words;
}

std::string query_failure(const v4l2_input& input, int error)
{
    for (const QueryFailure& q : kQueryFailures)
        if (q.error == error)
            return std::string(q.what) + " on " + input_name(input) + ": " + q.meaning;
    return {};
}

bool wants_multi_planar(const Options& o)
{
    const pixfmt::Format* f = pixfmt::find(fourcc_text(o.pixelformat));
    return o.mplane.value_or(0) > 1 || (f && f->family == pixfmt::Family::bayer);
}

// A node without the buffer type the plugin will use, and the --format that
// would use the one it has.
std::string buffer_type_failure(const Options& o, uint32_t caps)
{
    const bool multi = wants_multi_planar(o);
    const bool has_single = caps & V4L2_CAP_VIDEO_CAPTURE, has_multi = caps & V4L2_CAP_VIDEO_CAPTURE_MPLANE;
    const pixfmt::Format* named = pixfmt::find(fourcc_text(o.pixelformat));
    if (!multi && has_multi && !has_single) {
        const pixfmt::Format* split = named ? pixfmt::split(named->contiguous, named->colour_planes()) : nullptr;
        if (split && split->memory_planes > 1)
            return "this node is multi-planar only: use --format " + fourcc_text(split->fourcc) + " (or --mplane " +
                   std::to_string(split->memory_planes) + ")";
        return "this node is multi-planar only, and " + o.format_text +
               " has no multi-planar form: use NM12, NM21 or YM12 (--list-formats shows what it offers)";
    }
    if (multi && has_single && !has_multi) {
        if (named && named->family == pixfmt::Family::bayer)
            return "this node is single-planar only, and the plugin captures " + o.format_text +
                   " in multi-planar buffers";
        return "this node is single-planar only: use --format " + fourcc_text(named ? named->contiguous : o.pixelformat) +
               " (without --mplane)";
    }
    return {};
}

// VIDIOC_TRY_FMT of what the plugin will ask: the FourCC and plane count
// the driver would give instead, as the adjustment line; empty when it
// gives them or does not say.
std::string format_adjustment(int fd, const Options& o)
{
    const bool multi = wants_multi_planar(o);
    const uint32_t asked = asked_driver_format(o);
    v4l2_format f{};
    f.type = multi ? V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE : V4L2_BUF_TYPE_VIDEO_CAPTURE;
    // width, height, pixelformat and field lie at the same place in both views.
    f.fmt.pix_mp.width = o.width;
    f.fmt.pix_mp.height = o.height;
    f.fmt.pix_mp.pixelformat = asked;
    f.fmt.pix_mp.field = V4L2_FIELD_NONE;
    if (xioctl(fd, VIDIOC_TRY_FMT, &f) == -1 || f.fmt.pix_mp.pixelformat == 0)
        return {};
    DeviceFormat given;
    given.fourcc = f.fmt.pix_mp.pixelformat;
    given.multi_planar = multi;
    given.planes = multi ? f.fmt.pix_mp.num_planes : 1;
    return format_difference(o, given);
}

std::string selection_text(int fd, bool multi)
{
    std::string text;
    for (const auto& [target, name] : {std::pair{V4L2_SEL_TGT_CROP, "crop"}, std::pair{V4L2_SEL_TGT_COMPOSE, "compose"}}) {
        v4l2_selection s{};
        s.type = multi ? V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE : V4L2_BUF_TYPE_VIDEO_CAPTURE;
        s.target = target;
        if (xioctl(fd, VIDIOC_G_SELECTION, &s) == -1)
            continue;
        text += std::string("; ") + name + " " + std::to_string(s.r.width) + "x" + std::to_string(s.r.height) + " at " +
                std::to_string(s.r.left) + "," + std::to_string(s.r.top);
    }
    return text;
}

// The DV timings of a digital input against the buffer asked (set first
// with --timings): the line that says them, and the failure when the
// active picture does not fill the buffer.
void check_timings(int fd, const Options& o, const v4l2_input& input, NodeCheck& c)
{
    if (!o.timings.empty()) {
        std::string why;
        const auto set = set_timings(fd, o.timings, &why);
        if (!set) {
            c.reason = "timings not set";
            c.failure = "--timings " + o.timings + " on " + input_name(input) + ": " + why;
            return;
        }
        c.lines.push_back(input_name(input) + ": DV timings set to " + timings_line(*set));
    }
    int query_errno = 0;
    const auto timings = current_timings(fd, &query_errno);
    if (!timings) {
        if (const std::string failure = query_failure(input, query_errno); !failure.empty()) {
            c.reason = "no signal";
            c.failure = failure;
        }
        return;
    }
    const v4l2_bt_timings& bt = timings->bt;
    c.input_status.push_back({"dv_timings", timings_line(*timings)});
    c.lines.push_back(input_name(input) + ": DV timings " + timings_line(*timings) +
                      selection_text(fd, wants_multi_planar(o)));
    if ((bt.width == o.width && bt.height == o.height) || o.allow_letterbox || bt.width == 0 || bt.height == 0)
        return;
    // A listed timing of the buffer's size is the one to offer, at the rate
    // asked when one has it.
    std::string fitting;
    double fitting_off = 0;
    for (const v4l2_dv_timings& t : enum_timings(fd)) {
        const double off = std::fabs(timings_rate(t) - o.interval.rate());
        if (t.bt.width == o.width && t.bt.height == o.height && !t.bt.interlaced && (fitting.empty() || off < fitting_off)) {
            fitting = timings_text(t);
            fitting_off = off;
        }
    }
    c.reason = "timings mismatch";
    c.failure = "the source sends " + timings_text(*timings) + " on " + input_name(input) + ", the buffer asked is " +
                std::to_string(o.width) + "x" + std::to_string(o.height) + ": the picture would fill " +
                std::to_string(bt.width) + "x" + std::to_string(bt.height) + " of it. Ask --width " +
                std::to_string(bt.width) + " --height " + std::to_string(bt.height) +
                (fitting.empty() ? std::string() : ", set the timings with --timings " + fitting) +
                " (--list-timings lists them), or keep it with --allow-letterbox";
}

} // namespace

std::string substituted_format(const Options& o, const std::string& offered)
{
    return "the framework would take the driver's frames for " + fourcc_text(asked_driver_format(o)) + ": " +
           o.device + " offers " + offered + " (--list-formats shows which the plugin takes)";
}

NodeCheck check_node(const Options& o)
{
    NodeCheck c;
    const Descriptor fd = open_node(o.device);
    if (fd.get() < 0)
        return c;
    int current = -1;
    if (xioctl(fd.get(), VIDIOC_G_INPUT, &current) == 0 && current >= 0)
        c.input = current;

    v4l2_capability cap{};
    if (xioctl(fd.get(), VIDIOC_QUERYCAP, &cap) == 0) {
        const uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
        if (std::string why = buffer_type_failure(o, caps); !why.empty()) {
            c.reason = "wrong buffer type";
            c.failure = std::move(why);
            return c;
        }
    }
    c.adjustment = format_adjustment(fd.get(), o);
    if (!c.adjustment.empty()) {
        c.reason = "format substituted";
        c.failure = substituted_format(o, offered_text(o.device));
        return c;
    }

    const int32_t used = o.input.value_or(c.input.value_or(0));
    auto input = enum_input(fd.get(), used);
    if (!input)
        return c;
    // A digital input is selected first (the plugin's start selects it too):
    // its status and timings are those of the current input only.
    const bool digital = input->capabilities & V4L2_IN_CAP_DV_TIMINGS;
    if (used != current && digital) {
        int select = used;
        if (xioctl(fd.get(), VIDIOC_S_INPUT, &select) == -1)
            return c;
        input = enum_input(fd.get(), used);
        if (!input)
            return c;
    }
    c.input_status = {{"input", input_name(*input)}, {"signal", status_words(input->status)}};
    // The status is meant for the current input; a driver that reports
    // one for another input says as much (most report none there).
    if (std::string failure = status_failure(*input, &c.lines); !failure.empty()) {
        c.reason = "no signal";
        c.failure = std::move(failure);
        return c;
    }
    if (digital)
        check_timings(fd.get(), o, *input, c);
    return c;
}

std::optional<std::string> check_node_after_failure(const Options& o)
{
    const Descriptor fd = open_node(o.device);
    const int open_errno = fd.get() < 0 ? errno : 0;
    v4l2_capability cap{};
    const bool gone = (fd.get() < 0 && (open_errno == ENOENT || open_errno == ENODEV || open_errno == ENXIO)) ||
                      (fd.get() >= 0 && xioctl(fd.get(), VIDIOC_QUERYCAP, &cap) == -1 && errno == ENODEV);
    if (gone)
        return "the camera went away (ENODEV): " + o.device + " is gone";
    if (fd.get() < 0)
        return std::nullopt;
    int current = -1;
    if (xioctl(fd.get(), VIDIOC_G_INPUT, &current) == -1)
        return std::nullopt;
    const auto input = enum_input(fd.get(), current);
    if (!input)
        return std::nullopt;
    if (std::string failure = status_failure(*input, nullptr); !failure.empty())
        return failure;
    if (input->capabilities & V4L2_IN_CAP_DV_TIMINGS) {
        int query_errno = 0;
        if (!current_timings(fd.get(), &query_errno))
            if (std::string failure = query_failure(*input, query_errno); !failure.empty())
                return failure;
    }
    return std::nullopt;
}

} // namespace krocap
