/*
 * The node's inputs: ENUMINPUT, G_INPUT and S_INPUT, the status an input
 * reports, and the DV timings of HDMI inputs (QUERY/G/S/ENUM_DV_TIMINGS,
 * DV_TIMINGS_CAP). As with a kernel driver, a node without any HDMI input
 * lacks the timings requests (ENOTTY); on a camera input of a node that has
 * one they give ENODATA.
 */
#include "node/node.h"

/* the kernel header's initializers leave the trailing fields to zero-initialization */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <linux/v4l2-dv-timings.h>

#include <cerrno>

namespace v4l2sim {

using namespace detail;

namespace detail {

std::span<const DvTimings> dv_timings_table()
{
    /* the standard CEA-861 timings, as the kernel's header defines them */
    static const DvTimings table[] = {
        {"640x480p60", V4L2_DV_BT_CEA_640X480P59_94},   {"720x480p60", V4L2_DV_BT_CEA_720X480P59_94},
        {"1280x720p50", V4L2_DV_BT_CEA_1280X720P50},    {"1280x720p60", V4L2_DV_BT_CEA_1280X720P60},
        {"1920x1080p30", V4L2_DV_BT_CEA_1920X1080P30},  {"1920x1080p50", V4L2_DV_BT_CEA_1920X1080P50},
        {"1920x1080p60", V4L2_DV_BT_CEA_1920X1080P60},  {"3840x2160p30", V4L2_DV_BT_CEA_3840X2160P30},
    };
    return table;
}
#pragma GCC diagnostic pop

}  // namespace detail

namespace {

/* ENUMINPUT `status` bits of each InputStatus */
uint32_t status_bits(InputStatus s)
{
    switch (s) {
    case InputStatus::ok: return 0;
    case InputStatus::no_signal: return V4L2_IN_ST_NO_SIGNAL;
    case InputStatus::no_power: return V4L2_IN_ST_NO_POWER;
    case InputStatus::no_sync: return V4L2_IN_ST_NO_SYNC | V4L2_IN_ST_NO_H_LOCK;
    case InputStatus::no_color: return V4L2_IN_ST_NO_COLOR;
    }
    return 0;
}

bool same_timings(const v4l2_bt_timings& a, const v4l2_bt_timings& b)
{
    return a.width == b.width && a.height == b.height && a.interlaced == b.interlaced &&
           a.pixelclock == b.pixelclock && a.hfrontporch == b.hfrontporch && a.hsync == b.hsync &&
           a.hbackporch == b.hbackporch && a.vfrontporch == b.vfrontporch && a.vsync == b.vsync &&
           a.vbackporch == b.vbackporch;
}

}  // namespace

bool Device::Impl::is_hdmi(uint32_t i) const
{
    return i < cfg.input_types.size() && cfg.input_types[i] == InputType::hdmi;
}

bool Device::Impl::has_hdmi() const
{
    for (uint32_t i = 0; i < cfg.inputs; ++i)
        if (is_hdmi(i)) return true;
    return false;
}

InputStatus Device::Impl::status_of(uint32_t i) const
{
    return i < cfg.input_status.size() ? cfg.input_status[i] : InputStatus::ok;
}

v4l2_rect Device::Impl::source_rect() const
{
    if (is_hdmi(input)) {
        const v4l2_bt_timings& bt = dv_timings_table()[dv_timings].timings.bt;
        return {0, 0, bt.width, bt.height};
    }
    if (cfg.source_width && cfg.source_height) return {0, 0, cfg.source_width, cfg.source_height};
    return {0, 0, width, height};
}

v4l2_rect Device::Impl::active_rect() const
{
    const v4l2_rect source = source_rect();
    return {0, 0, std::min(source.width, width), std::min(source.height, height)};
}

void Device::Impl::follow_source()
{
    if (!is_hdmi(input)) return;
    const v4l2_rect source = source_rect();
    width = source.width;
    height = source.height;
    crop = source;
}

Result Device::Impl::do_enuminput(v4l2_input& in)
{
    if (in.index >= cfg.inputs) return Result::fail(EINVAL);
    const uint32_t index = in.index;
    std::memset(&in, 0, sizeof in);
    in.index = index;
    /* named as vivid names its inputs */
    copy_text(in.name, (is_hdmi(index) ? "HDMI " : "Camera ") + std::to_string(index));
    in.type = V4L2_INPUT_TYPE_CAMERA;
    if (is_hdmi(index)) in.capabilities = V4L2_IN_CAP_DV_TIMINGS;
    in.status = status_bits(status_of(index));
    return Result::ok();
}

Result Device::Impl::do_g_input(int& index)
{
    index = static_cast<int>(input);
    return Result::ok();
}

Result Device::Impl::do_s_input(int& request)
{
    const uint32_t index = static_cast<uint32_t>(request);
    if (index >= cfg.inputs) return Result::fail(EINVAL);
    if (!buffers.empty()) return Result::fail(EBUSY);
    input = index;
    follow_source();
    return Result::ok();
}

/* ENOTTY without any HDMI input, ENODATA on a camera input. */
static Result check_dv(const Device::Impl& d)
{
    if (!d.has_hdmi()) return Result::fail(ENOTTY);
    if (!d.is_hdmi(d.input)) return Result::fail(ENODATA);
    return Result::ok();
}

Result Device::Impl::do_dv_timings_cap(v4l2_dv_timings_cap& c)
{
    if (Result r = check_dv(*this); r.rc < 0) return r;
    const uint32_t pad = c.pad;
    std::memset(&c, 0, sizeof c);
    c.pad = pad;
    c.type = V4L2_DV_BT_656_1120;
    auto& cap = c.bt;
    cap.min_width = cap.min_height = UINT32_MAX;
    cap.min_pixelclock = UINT64_MAX;
    for (const DvTimings& t : dv_timings_table()) {
        const v4l2_bt_timings& bt = t.timings.bt;
        cap.min_width = std::min(cap.min_width, bt.width);
        cap.max_width = std::max(cap.max_width, bt.width);
        cap.min_height = std::min(cap.min_height, bt.height);
        cap.max_height = std::max(cap.max_height, bt.height);
        cap.min_pixelclock = std::min<uint64_t>(cap.min_pixelclock, bt.pixelclock);
        cap.max_pixelclock = std::max<uint64_t>(cap.max_pixelclock, bt.pixelclock);
    }
    cap.standards = V4L2_DV_BT_STD_CEA861 | V4L2_DV_BT_STD_DMT;
    cap.capabilities = V4L2_DV_BT_CAP_PROGRESSIVE;
    return Result::ok();
}

Result Device::Impl::do_enum_dv_timings(v4l2_enum_dv_timings& e)
{
    if (Result r = check_dv(*this); r.rc < 0) return r;
    const auto table = dv_timings_table();
    if (e.index >= table.size()) return Result::fail(EINVAL);
    std::memset(e.reserved, 0, sizeof e.reserved);
    e.timings = table[e.index].timings;
    return Result::ok();
}

Result Device::Impl::do_query_dv_timings(v4l2_dv_timings& t)
{
    if (Result r = check_dv(*this); r.rc < 0) return r;
    /* what the receiver detects: nothing without a signal, no lock on an unstable one */
    switch (status_of(input)) {
    case InputStatus::no_signal:
    case InputStatus::no_power:
        return Result::fail(ENOLINK);
    case InputStatus::no_sync:
        return Result::fail(ENOLCK);
    default:
        break;
    }
    t = dv_timings_table()[dv_timings].timings;
    return Result::ok();
}

Result Device::Impl::do_g_dv_timings(v4l2_dv_timings& t)
{
    if (Result r = check_dv(*this); r.rc < 0) return r;
    t = dv_timings_table()[dv_timings].timings;
    return Result::ok();
}

Result Device::Impl::do_s_dv_timings(v4l2_dv_timings& t)
{
    if (Result r = check_dv(*this); r.rc < 0) return r;
    const auto table = dv_timings_table();
    for (uint32_t i = 0; i < table.size(); ++i) {
        if (t.type != V4L2_DV_BT_656_1120 || !same_timings(t.bt, table[i].timings.bt)) continue;
        if (i == dv_timings) return Result::ok();
        if (!buffers.empty()) return Result::fail(EBUSY);
        dv_timings = i;
        follow_source();
        t = table[i].timings;
        return Result::ok();
    }
    return Result::fail(EINVAL);
}

}  // namespace v4l2sim
