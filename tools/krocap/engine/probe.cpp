#include "probe.h"

#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>

#include <cstdio>

namespace krocap {
Descriptor::~Descriptor()
{
    if (fd_ >= 0)
        close(fd_);
}

namespace {
// Set while krocap itself asks the node, so that a trace of the plugin's
// requests can leave krocap's own out (the call's return address cannot
// tell: under a sanitizer every call returns through its interceptor).
thread_local bool own_request = false;
} // namespace

int xioctl(int fd, unsigned long request, void* arg)
{
    own_request = true;
    int r;
    do {
        r = ioctl(fd, request, arg);
    } while (r == -1 && errno == EINTR);
    own_request = false;
    return r;
}

std::string number_text(double value, int decimals)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    std::string s = text;
    if (s.find('.') != std::string::npos) {
        while (s.back() == '0')
            s.pop_back();
        if (s.back() == '.')
            s.pop_back();
    }
    return s;
}

bool in_own_request()
{
    return own_request;
}

Descriptor open_node(const std::string& device)
{
    return Descriptor(open(device.c_str(), O_RDWR | O_NONBLOCK));
}

namespace {

std::optional<DeviceFormat> read_format(int fd, bool multi_planar)
{
    v4l2_format f{};
    f.type = multi_planar ? V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE : V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (xioctl(fd, VIDIOC_G_FMT, &f) == -1)
        return std::nullopt;
    DeviceFormat d;
    d.multi_planar = multi_planar;
    if (multi_planar) {
        const v4l2_pix_format_mplane& mp = f.fmt.pix_mp;
        d.fourcc = mp.pixelformat;
        d.width = mp.width;
        d.height = mp.height;
        d.planes = mp.num_planes == 0 ? 1 : (mp.num_planes > 3 ? 3 : mp.num_planes);
        for (uint32_t p = 0; p < d.planes; ++p) {
            d.bytesperline[p] = mp.plane_fmt[p].bytesperline;
            d.sizeimage[p] = mp.plane_fmt[p].sizeimage;
        }
    } else {
        d.fourcc = f.fmt.pix.pixelformat;
        d.width = f.fmt.pix.width;
        d.height = f.fmt.pix.height;
        d.planes = 1;
        d.bytesperline[0] = f.fmt.pix.bytesperline;
        d.sizeimage[0] = f.fmt.pix.sizeimage;
    }
    return d;
}

} // namespace

std::optional<DeviceFormat> probe_format(const std::string& device, bool multi_planar)
{
    const Descriptor fd = open_node(device);
    if (fd.get() < 0)
        return std::nullopt;
    if (auto format = read_format(fd.get(), multi_planar))
        return format;
    return read_format(fd.get(), !multi_planar);
}

} // namespace krocap
