#include "granted.h"

#include <linux/videodev2.h>

#include <cmath>
#include <cstdio>


namespace krocap {
namespace {

FrameInterval read_interval(int fd, bool multi_planar)
{
    v4l2_streamparm p{};
    p.type = multi_planar ? V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE : V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(fd, VIDIOC_G_PARM, &p) == -1) {
        p.type = multi_planar ? V4L2_BUF_TYPE_VIDEO_CAPTURE : V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
        if (xioctl(fd, VIDIOC_G_PARM, &p) == -1)
            return {};
    }
    if (!(p.parm.capture.capability & V4L2_CAP_TIMEPERFRAME))
        return {};
    return {p.parm.capture.timeperframe.numerator, p.parm.capture.timeperframe.denominator};
}

std::optional<v4l2_rect> read_compose(int fd, bool multi_planar)
{
    v4l2_selection s{};
    s.type = multi_planar ? V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE : V4L2_BUF_TYPE_VIDEO_CAPTURE;
    s.target = V4L2_SEL_TGT_COMPOSE;
    if (xioctl(fd, VIDIOC_G_SELECTION, &s) == -1 || s.r.width == 0 || s.r.height == 0)
        return std::nullopt;
    return s.r;
}

} // namespace

Granted read_granted(const std::string& device, bool multi_planar)
{
    Granted g;
    g.format = probe_format(device, multi_planar);
    const Descriptor fd = open_node(device);
    if (fd.get() >= 0) {
        const bool multi = g.format ? g.format->multi_planar : multi_planar;
        g.interval = read_interval(fd.get(), multi);
        g.compose = read_compose(fd.get(), multi);
    }
    return g;
}

std::string letterbox_difference(const Granted& g)
{
    if (!g.format || !g.compose)
        return {};
    const DeviceFormat& d = *g.format;
    const v4l2_rect& r = *g.compose;
    if (r.left == 0 && r.top == 0 && r.width >= d.width && r.height >= d.height)
        return {};
    return "the driver composes the picture into " + std::to_string(r.width) + "x" + std::to_string(r.height) +
           " at " + std::to_string(r.left) + "," + std::to_string(r.top) + " of the " + std::to_string(d.width) + "x" +
           std::to_string(d.height) + " buffer: the source is smaller than the frame asked. Ask --width " +
           std::to_string(r.width) + " --height " + std::to_string(r.height) + ", or keep it with --allow-letterbox";
}

uint32_t asked_driver_format(const Options& o)
{
    return driver_format_for(o.pixelformat, o.mplane);
}

std::string format_difference(const Options& o, const DeviceFormat& given)
{
    const uint32_t asked = asked_driver_format(o);
    if (given.fourcc != asked)
        return "asked " + fourcc_text(asked) + ", the driver gives " + fourcc_text(given.fourcc);
    const pixfmt::Format* f = pixfmt::find(asked);
    const uint32_t planes = f ? f->memory_planes : 1;
    if (given.multi_planar && f && f->family != pixfmt::Family::bayer && given.planes != planes)
        return "asked " + fourcc_text(asked) + " in " + std::to_string(planes) + " planes, the driver gives " +
               std::to_string(given.planes);
    return {};
}

std::vector<std::string> adjustments(const Options& o, const Granted& g)
{
    std::vector<std::string> lines;
    if (g.format) {
        const DeviceFormat& d = *g.format;
        if (std::string line = format_difference(o, d); !line.empty())
            lines.push_back(std::move(line));
        if (d.width != o.width || d.height != o.height)
            lines.push_back("driver adjusted " + std::to_string(o.width) + "x" + std::to_string(o.height) + " to " +
                            std::to_string(d.width) + "x" + std::to_string(d.height));
    }
    if (o.interval.given() && g.interval.given()) {
        const double asked = o.interval.rate(), runs = g.interval.rate();
        if (std::fabs(asked - runs) > asked * 0.005)
            lines.push_back("asked " + number_text(asked, 3) + " fps, the driver runs at " + number_text(runs, 3));
    }
    return lines;
}

uint64_t missed_before(int64_t duration_us, double interval_us)
{
    if (interval_us <= 0 || duration_us <= 0)
        return 0;
    const double periods = std::round(static_cast<double>(duration_us) / interval_us);
    return periods > 1 ? static_cast<uint64_t>(periods) - 1 : 0;
}

} // namespace krocap
