/*
 * Controls: one table of the controls the node has, each present, absent or
 * disabled by a setting; QUERYCTRL, QUERY_EXT_CTRL, QUERYMENU, G/S_CTRL and
 * the extended controls.
 */
#include "node/node.h"

#include <cerrno>

namespace v4l2sim {

using namespace detail;

namespace {

/* ---- controls ---- */
struct ControlInfo {
    uint32_t id;
    const char* name;
    uint32_t type;
    int32_t minimum, maximum, step, default_value;
    ControlState Config::*state;
    int32_t Device::Impl::*value;
    const char* const* menu = nullptr;   /* the names of a menu's items, minimum to maximum */
};

const char* const exposure_menu[] = {"Auto Mode", "Manual Mode", "Shutter Priority Mode", "Aperture Priority Mode"};
/* Pattern's values, named as vivid names its test patterns, so that a client finds the bars alike on both */
const char* const test_pattern_menu[] = {"100% Colorbar", "Moving 100% Colorbar", "Gray Ramp", "100% Black", "Noise"};

/* sorted by id, as V4L2_CTRL_FLAG_NEXT_CTRL walks them; the class entries head each class */
const ControlInfo controls[] = {
    {V4L2_CID_USER_CLASS, "User Controls", V4L2_CTRL_TYPE_CTRL_CLASS, 0, 0, 0, 0, nullptr, nullptr},
    {V4L2_CID_AUTOGAIN, "Gain, Automatic", V4L2_CTRL_TYPE_BOOLEAN, 0, 1, 1, 1, &Config::autogain,
     &Device::Impl::autogain},
    {V4L2_CID_HFLIP, "Horizontal Flip", V4L2_CTRL_TYPE_BOOLEAN, 0, 1, 1, 0, &Config::hflip, &Device::Impl::hflip},
    {V4L2_CID_VFLIP, "Vertical Flip", V4L2_CTRL_TYPE_BOOLEAN, 0, 1, 1, 0, &Config::vflip, &Device::Impl::vflip},
    {V4L2_CID_CODEC_CLASS, "Codec Controls", V4L2_CTRL_TYPE_CTRL_CLASS, 0, 0, 0, 0, nullptr, nullptr},
    {V4L2_CID_MPEG_VIDEO_BITRATE, "Video Bitrate", V4L2_CTRL_TYPE_INTEGER, 1, 100000000, 1, 2000000,
     &Config::bitrate, &Device::Impl::bitrate},
    {V4L2_CID_CAMERA_CLASS, "Camera Controls", V4L2_CTRL_TYPE_CTRL_CLASS, 0, 0, 0, 0, nullptr, nullptr},
    {V4L2_CID_EXPOSURE_AUTO, "Auto Exposure", V4L2_CTRL_TYPE_MENU, V4L2_EXPOSURE_AUTO,
     V4L2_EXPOSURE_APERTURE_PRIORITY, 1, V4L2_EXPOSURE_AUTO, &Config::exposure_auto, &Device::Impl::exposure_auto,
     exposure_menu},
    {V4L2_CID_IMAGE_PROC_CLASS, "Image Processing Controls", V4L2_CTRL_TYPE_CTRL_CLASS, 0, 0, 0, 0, nullptr, nullptr},
    {V4L2_CID_TEST_PATTERN, "Test Pattern", V4L2_CTRL_TYPE_MENU, 0, static_cast<int32_t>(Pattern::noise), 1, 0,
     &Config::test_pattern, &Device::Impl::test_pattern, test_pattern_menu},
};
const ControlInfo* find_control(uint32_t id)
{
    for (const ControlInfo& c : controls)
        if (c.id == id) return &c;
    return nullptr;
}

/* A class entry is there while any control of its class is. */
ControlState state_of(const Config& cfg, const ControlInfo& c)
{
    if (c.state) return cfg.*c.state;
    for (const ControlInfo& member : controls)
        if (member.state && V4L2_CTRL_ID2WHICH(member.id) == V4L2_CTRL_ID2WHICH(c.id) &&
            cfg.*member.state != ControlState::absent)
            return ControlState::present;
    return ControlState::absent;
}

int32_t validate(const ControlInfo& c, int64_t value, int& error)
{
    error = 0;
    if (c.type == V4L2_CTRL_TYPE_MENU) {
        if (value < c.minimum || value > c.maximum) error = ERANGE;
        return static_cast<int32_t>(value);
    }
    value = std::clamp<int64_t>(value, c.minimum, c.maximum);
    value = c.minimum + (value - c.minimum) / c.step * c.step;
    return static_cast<int32_t>(value);
}

}  // namespace

void Device::Impl::reset_controls()
{
    for (const ControlInfo& c : controls)
        if (c.value) this->*c.value = c.default_value;
    test_pattern = static_cast<int32_t>(cfg.pattern);   /* the control starts at the configured pattern */
}


/* The control with this id, or for V4L2_CTRL_FLAG_NEXT_CTRL the first present one after it. */
static const ControlInfo* lookup_control(const Config& cfg, uint32_t id)
{
    const bool next = id & V4L2_CTRL_FLAG_NEXT_CTRL;
    id &= ~(V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND);
    for (const ControlInfo& c : controls) {
        if (state_of(cfg, c) == ControlState::absent) continue;
        if (next ? c.id > id : c.id == id) return &c;
    }
    return nullptr;
}

static uint32_t control_flags(const Config& cfg, const ControlInfo& c)
{
    if (c.type == V4L2_CTRL_TYPE_CTRL_CLASS) return V4L2_CTRL_FLAG_READ_ONLY | V4L2_CTRL_FLAG_WRITE_ONLY;
    return state_of(cfg, c) == ControlState::disabled ? V4L2_CTRL_FLAG_DISABLED : 0;
}

/* The fields VIDIOC_QUERYCTRL and VIDIOC_QUERY_EXT_CTRL replies have in common; the rest zeroed. */
template <typename Query>
static void fill_query(Query& q, const ControlInfo& c, const Config& cfg)
{
    std::memset(&q, 0, sizeof q);
    q.id = c.id;
    q.type = c.type;
    copy_text(q.name, c.name);
    q.minimum = c.minimum;
    q.maximum = c.maximum;
    q.step = static_cast<decltype(q.step)>(c.step);
    q.default_value = c.default_value;
    q.flags = control_flags(cfg, c);
}

Result Device::Impl::do_queryctrl(v4l2_queryctrl& q)
{
    const ControlInfo* c = lookup_control(cfg, q.id);
    if (!c) return Result::fail(EINVAL);
    fill_query(q, *c, cfg);
    return Result::ok();
}

Result Device::Impl::do_query_ext_ctrl(v4l2_query_ext_ctrl& q)
{
    const ControlInfo* c = lookup_control(cfg, q.id);
    if (!c) return Result::fail(EINVAL);
    fill_query(q, *c, cfg);
    q.elem_size = c->type == V4L2_CTRL_TYPE_CTRL_CLASS ? 0 : sizeof(int32_t);
    q.elems = 1;
    return Result::ok();
}

Result Device::Impl::do_querymenu(v4l2_querymenu& m)
{
    const ControlInfo* c = lookup_control(cfg, m.id);
    if (!c || c->type != V4L2_CTRL_TYPE_MENU || m.index < static_cast<uint32_t>(c->minimum) ||
        m.index > static_cast<uint32_t>(c->maximum))
        return Result::fail(EINVAL);
    char name[sizeof m.name] = {};
    std::strncpy(name, c->menu[m.index - static_cast<uint32_t>(c->minimum)], sizeof name - 1);
    std::memcpy(m.name, name, sizeof name);
    m.reserved = 0;
    return Result::ok();
}

/* A control that requests may read and write: present, not disabled and not a class entry. */
static const ControlInfo* usable_control(const Config& cfg, uint32_t id, int& error)
{
    const ControlInfo* c = find_control(id);
    error = EINVAL;
    if (!c || state_of(cfg, *c) != ControlState::present) return nullptr;
    if (!c->value) {
        error = EACCES;
        return nullptr;
    }
    error = 0;
    return c;
}

Result Device::Impl::do_g_ctrl(v4l2_control& c)
{
    int error;
    const ControlInfo* info = usable_control(cfg, c.id, error);
    if (!info) return Result::fail(error);
    c.value = this->*info->value;
    return Result::ok();
}

Result Device::Impl::do_s_ctrl(v4l2_control& c)
{
    int error;
    const ControlInfo* info = usable_control(cfg, c.id, error);
    if (!info) return Result::fail(error);
    int32_t v = validate(*info, c.value, error);
    if (error) return Result::fail(error);
    this->*info->value = v;
    c.value = v;
    return Result::ok();
}

Result Device::Impl::do_ext_ctrls(v4l2_ext_controls& c, unsigned long request)
{
    if (c.which == V4L2_CTRL_WHICH_REQUEST_VAL) return Result::fail(EINVAL);   /* no media requests */
    if (c.count == 0) {
        /* only checks that the class exists */
        if (c.which == V4L2_CTRL_WHICH_CUR_VAL || c.which == V4L2_CTRL_WHICH_DEF_VAL) return Result::ok();
        const ControlInfo* cls = find_control(c.which | 1);
        return cls && state_of(cfg, *cls) != ControlState::absent ? Result::ok() : Result::fail(EINVAL);
    }
    if (!c.controls) return Result::fail(EFAULT);
    c.error_idx = c.count;
    const bool defaults = c.which == V4L2_CTRL_WHICH_DEF_VAL;
    if (defaults && request != VIDIOC_G_EXT_CTRLS) return Result::fail(EINVAL);
    const bool one_class = c.which != V4L2_CTRL_WHICH_CUR_VAL && !defaults;
    for (uint32_t i = 0; i < c.count; ++i) {
        int error;
        const ControlInfo* info = usable_control(cfg, c.controls[i].id, error);
        if (info && one_class && V4L2_CTRL_ID2WHICH(info->id) != c.which) error = EINVAL;
        if (info && !error && request != VIDIOC_G_EXT_CTRLS) validate(*info, c.controls[i].value, error);
        if (error) {
            /* only a try names the failing control; get and set fail before touching any */
            c.error_idx = request == VIDIOC_TRY_EXT_CTRLS ? i : c.count;
            return Result::fail(error);
        }
    }
    for (uint32_t i = 0; i < c.count; ++i) {
        int error;
        const ControlInfo* info = usable_control(cfg, c.controls[i].id, error);
        if (request == VIDIOC_G_EXT_CTRLS) {
            c.controls[i].value = defaults ? info->default_value : this->*info->value;
        } else {
            int32_t v = validate(*info, c.controls[i].value, error);
            c.controls[i].value = v;
            if (request == VIDIOC_S_EXT_CTRLS) this->*info->value = v;
        }
    }
    return Result::ok();
}

}  // namespace v4l2sim
