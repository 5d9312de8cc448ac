/*
 * Formats, sizes and selection: ENUM_FMT, G/S/TRY_FMT, the frame sizes and
 * intervals, G/S_PARM, CROPCAP, G/S_CROP and G/S_SELECTION.
 */
#include "node/node.h"

#include <cerrno>

namespace v4l2sim {

using namespace detail;

/* The node starts with the format, size, crop, parameters and controls its
   settings give. */
Device::Impl::Impl(std::string p, uint32_t m) : path(std::move(p)), minor(m) { apply_defaults(); }

void Device::Impl::apply_defaults()
{
    const bool mplane_only = !(cfg.capabilities & V4L2_CAP_VIDEO_CAPTURE);
    fourcc = format_offered(cfg.pixelformat, true) ? cfg.pixelformat : default_format(mplane_only);
    width = cfg.width;
    height = cfg.height;
    adjust_size(width, height);
    colorspace = colorspace_of(fourcc);
    input = 0;
    dv_timings = cfg.dv_timings;
    crop = source_rect();
    follow_source();   /* an HDMI input starts at its timings' size */
    parm = {};
    parm.capability = V4L2_CAP_TIMEPERFRAME;
    parm.timeperframe = cfg.interval;
    parm.readbuffers = read_buffers;
    reset_controls();
}

bool Device::Impl::type_ok(uint32_t type) const
{
    if (type == V4L2_BUF_TYPE_VIDEO_CAPTURE) return cfg.capabilities & V4L2_CAP_VIDEO_CAPTURE;
    if (type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE) return cfg.capabilities & V4L2_CAP_VIDEO_CAPTURE_MPLANE;
    return false;
}

bool Device::Impl::format_offered(uint32_t f, bool mplane) const
{
    const FormatInfo* info = find_format(f);
    if (!info || (!mplane && info->memory_planes > 1)) return false;
    return cfg.formats.empty() || std::find(cfg.formats.begin(), cfg.formats.end(), f) != cfg.formats.end();
}

uint32_t Device::Impl::default_format(bool mplane) const
{
    if (format_offered(cfg.pixelformat, mplane)) return cfg.pixelformat;
    for (uint32_t f : cfg.formats)
        if (format_offered(f, mplane)) return f;
    if (cfg.formats.empty()) return V4L2_PIX_FMT_YUYV;
    return cfg.formats.front();
}

/* The format as one view sees it: a single-planar view shows a split format as its contiguous twin.
 * sizeimage is what the buffers of that view get (Config::plane_sizes). */
static void fill_view(v4l2_format& f, uint32_t fourcc, uint32_t width, uint32_t height, uint32_t colorspace,
                      const std::vector<uint32_t>& plane_sizes)
{
    const uint32_t type = f.type;
    std::memset(&f.fmt, 0, sizeof f.fmt);
    if (is_mplane(type)) {
        Layout l = layout_of(fourcc, width, height);
        auto& mp = f.fmt.pix_mp;
        mp.width = width;
        mp.height = height;
        mp.pixelformat = fourcc;
        mp.field = V4L2_FIELD_NONE;
        mp.colorspace = colorspace;
        mp.num_planes = static_cast<uint8_t>(l.num_planes);
        for (uint32_t p = 0; p < l.num_planes; ++p) {
            mp.plane_fmt[p].bytesperline = l.bytesperline[p];
            mp.plane_fmt[p].sizeimage = plane_size(l, p, plane_sizes);
        }
    } else {
        const FormatInfo* info = find_format(fourcc);
        uint32_t view = info ? info->contiguous : fourcc;
        Layout l = layout_of(view, width, height);
        auto& pix = f.fmt.pix;
        pix.width = width;
        pix.height = height;
        pix.pixelformat = view;
        pix.field = V4L2_FIELD_NONE;
        pix.bytesperline = l.bytesperline[0];
        pix.sizeimage = plane_size(l, 0, plane_sizes);
        pix.colorspace = colorspace;
        pix.priv = V4L2_PIX_FMT_PRIV_MAGIC;
    }
}

void Device::Impl::fill_format(v4l2_format& f) const
{
    fill_view(f, fourcc, width, height, colorspace, cfg.plane_sizes);
}

void Device::Impl::try_format(v4l2_format& f) const
{
    /* width, height and pixelformat sit at the same place in both views */
    uint32_t w = f.fmt.pix.width, h = f.fmt.pix.height, pf = f.fmt.pix.pixelformat;
    const bool mplane = is_mplane(f.type);
    if (!format_offered(pf, mplane)) pf = default_format(mplane);
    adjust_size(w, h);
    fill_view(f, pf, w, h, colorspace_of(pf), cfg.plane_sizes);
}

Result Device::Impl::do_enum_fmt(v4l2_fmtdesc& f)
{
    if (!type_ok(f.type)) return Result::fail(EINVAL);
    const bool mplane = is_mplane(f.type);
    std::vector<uint32_t> list;
    if (cfg.formats.empty()) {
        for (const FormatInfo& k : known_formats()) list.push_back(k.fourcc);
    } else {
        list = cfg.formats;
    }
    std::erase_if(list, [&](uint32_t x) { return !format_offered(x, mplane); });
    if (f.index >= list.size()) return Result::fail(EINVAL);
    const FormatInfo* info = find_format(list[f.index]);
    const uint32_t index = f.index, type = f.type;
    std::memset(&f, 0, sizeof f);
    f.index = index;
    f.type = type;
    f.pixelformat = info->fourcc;
    copy_text(f.description, info->description);
    if (info->family == Kind::compressed) f.flags = V4L2_FMT_FLAG_COMPRESSED;
    return Result::ok();
}

Result Device::Impl::do_g_fmt(v4l2_format& f)
{
    if (!type_ok(f.type)) return Result::fail(EINVAL);
    fill_format(f);
    uint32_t planes;
    if (faults.planes.take(planes)) f.fmt.pix_mp.num_planes = static_cast<uint8_t>(planes);
    return Result::ok();
}

Result Device::Impl::do_try_fmt(v4l2_format& f)
{
    if (!type_ok(f.type)) return Result::fail(EINVAL);
    try_format(f);
    return Result::ok();
}

Result Device::Impl::do_s_fmt(OpenFile& file, v4l2_format& f)
{
    if (!type_ok(f.type)) return Result::fail(EINVAL);
    if (!buffers.empty() || is_busy_for(file)) return Result::fail(EBUSY);
    try_format(f);
    fourcc = f.fmt.pix.pixelformat;
    width = f.fmt.pix.width;
    height = f.fmt.pix.height;
    colorspace = colorspace_of(fourcc);
    return Result::ok();
}

Result Device::Impl::do_g_parm(v4l2_streamparm& p)
{
    if (!type_ok(p.type)) return Result::fail(EINVAL);
    std::memset(&p.parm, 0, sizeof p.parm);
    p.parm.capture = parm;
    return Result::ok();
}

Result Device::Impl::do_s_parm(v4l2_streamparm& p)
{
    if (!type_ok(p.type)) return Result::fail(EINVAL);
    /* kept as sent, including the capture mode and the reserved words */
    parm = p.parm.capture;
    /* a driver that cannot change its rate says which one it keeps */
    if (cfg.parm == ParmPacing::ignore) parm.timeperframe = cfg.interval;
    parm.capability = V4L2_CAP_TIMEPERFRAME;
    if (!parm.readbuffers) parm.readbuffers = read_buffers;
    std::memset(&p.parm, 0, sizeof p.parm);
    p.parm.capture = parm;
    producer_cv.notify_all();
    return Result::ok();
}

static bool crop_type_ok(const Device::Impl& d, uint32_t type)
{
    /* the crop requests name a capture queue by either type */
    return (type == V4L2_BUF_TYPE_VIDEO_CAPTURE || type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE) &&
           (d.type_ok(V4L2_BUF_TYPE_VIDEO_CAPTURE) || d.type_ok(V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE));
}

/* Whether a crop request may go on: the node crops, and the type names its capture queue. */
static Result check_crop(const Device::Impl& d, uint32_t type)
{
    if (!d.cfg.crop) return Result::fail(ENOTTY);
    if (!crop_type_ok(d, type)) return Result::fail(EINVAL);
    return Result::ok();
}

/* The whole picture the sensor gives (or the source's, when it sends one of its own size), which bounds
   every crop rectangle. */
static v4l2_rect crop_bounds(const Device::Impl& d)
{
    const Config& cfg = d.cfg;
    if (d.is_hdmi(d.input) || (cfg.source_width && cfg.source_height)) return d.source_rect();
    uint32_t w = cfg.width, h = cfg.height;
    adjust_size(w, h);
    return {0, 0, w, h};
}

static v4l2_rect clamp_rect(v4l2_rect r, const v4l2_rect& bounds)
{
    r.width = std::clamp<uint32_t>(r.width, 1, bounds.width);
    r.height = std::clamp<uint32_t>(r.height, 1, bounds.height);
    r.left = std::clamp<int32_t>(r.left, bounds.left, bounds.left + static_cast<int32_t>(bounds.width - r.width));
    r.top = std::clamp<int32_t>(r.top, bounds.top, bounds.top + static_cast<int32_t>(bounds.height - r.height));
    return r;
}

Result Device::Impl::do_cropcap(v4l2_cropcap& c)
{
    if (Result r = check_crop(*this, c.type); r.rc < 0) return r;
    const uint32_t type = c.type;
    std::memset(&c, 0, sizeof c);
    c.type = type;
    c.bounds = crop_bounds(*this);
    c.defrect = c.bounds;
    c.pixelaspect = {1, 1};
    return Result::ok();
}

Result Device::Impl::do_g_crop(v4l2_crop& c)
{
    if (Result r = check_crop(*this, c.type); r.rc < 0) return r;
    c.c = crop;
    return Result::ok();
}

Result Device::Impl::do_s_crop(v4l2_crop& c)
{
    if (Result r = check_crop(*this, c.type); r.rc < 0) return r;
    crop = clamp_rect(c.c, crop_bounds(*this));
    return Result::ok();
}

Result Device::Impl::do_g_selection(v4l2_selection& s)
{
    if (Result r = check_crop(*this, s.type); r.rc < 0) return r;
    std::memset(s.reserved, 0, sizeof s.reserved);
    s.flags = 0;
    switch (s.target) {
    case V4L2_SEL_TGT_CROP:
        s.r = crop;
        return Result::ok();
    case V4L2_SEL_TGT_CROP_DEFAULT:
    case V4L2_SEL_TGT_CROP_BOUNDS:
        s.r = crop_bounds(*this);
        return Result::ok();
    case V4L2_SEL_TGT_COMPOSE:
    case V4L2_SEL_TGT_COMPOSE_DEFAULT:
    case V4L2_SEL_TGT_COMPOSE_BOUNDS:
        /* where the picture lies in the buffer: its top-left corner, at the source's size */
        s.r = active_rect();
        return Result::ok();
    default:
        return Result::fail(EINVAL);
    }
}

Result Device::Impl::do_s_selection(v4l2_selection& s)
{
    if (Result r = check_crop(*this, s.type); r.rc < 0) return r;
    if (s.target != V4L2_SEL_TGT_CROP) return Result::fail(EINVAL);
    crop = clamp_rect(s.r, crop_bounds(*this));
    s.r = crop;
    std::memset(s.reserved, 0, sizeof s.reserved);
    return Result::ok();
}

Result Device::Impl::do_enum_framesizes(v4l2_frmsizeenum& f)
{
    if (!format_offered(f.pixel_format, true) || f.index != 0) return Result::fail(EINVAL);
    std::memset(f.reserved, 0, sizeof f.reserved);
    f.type = V4L2_FRMSIZE_TYPE_STEPWISE;
    f.stepwise = {min_size, max_size, 2, min_size, max_size, 2};
    return Result::ok();
}

Result Device::Impl::do_enum_frameintervals(v4l2_frmivalenum& f)
{
    if (!format_offered(f.pixel_format, true) || f.index != 0) return Result::fail(EINVAL);
    if (f.width < min_size || f.width > max_size || f.height < min_size || f.height > max_size)
        return Result::fail(EINVAL);
    std::memset(f.reserved, 0, sizeof f.reserved);
    f.type = V4L2_FRMIVAL_TYPE_CONTINUOUS;
    f.stepwise.min = {1, 1000};
    f.stepwise.max = {1, 1};
    f.stepwise.step = {1, 1};
    return Result::ok();
}

}  // namespace v4l2sim
