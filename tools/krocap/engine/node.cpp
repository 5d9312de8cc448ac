#include "node.h"

#include <algorithm>

#include "config.h"
#include "probe.h"

namespace krocap {
namespace {

constexpr PluginFormat kPluginFormats[] = {
    {fourcc('Y', 'U', 'Y', 'V'), "YUYV", ""},
    {fourcc('N', 'V', '1', '2'), "NV12", ""},
    {fourcc('N', 'V', '2', '1'), "NV21", ""},
    {fourcc('Y', 'U', '1', '2'), "YU12", ""},
    {fourcc('N', 'M', '1', '2'), "NM12", "NV12 in 2 planes"},
    {fourcc('N', 'M', '2', '1'), "NM21", "NV21 in 2 planes"},
    {fourcc('Y', 'M', '1', '2'), "YM12", "YU12 in 3 planes"},
    {fourcc('M', 'J', 'P', 'G'), "MJPG", ""},
    {fourcc('P', 'J', 'P', 'G'), "PJPG", ""},
    {fourcc('B', 'G', '1', '2'), "BG12", "12-bit Bayer, multi-planar buffers"},
    {fourcc('R', 'G', '1', '2'), "RG12", "12-bit Bayer, multi-planar buffers"},
};

} // namespace

std::vector<v4l2_fmtdesc> enum_formats(int fd, uint32_t type)
{
    std::vector<v4l2_fmtdesc> formats;
    for (uint32_t i = 0; i < 256; ++i) {
        v4l2_fmtdesc f{};
        f.index = i;
        f.type = type;
        if (xioctl(fd, VIDIOC_ENUM_FMT, &f) == -1)
            break;
        formats.push_back(f);
    }
    return formats;
}

const PluginFormat* plugin_format(uint32_t driver_fourcc)
{
    for (const PluginFormat& f : kPluginFormats)
        if (f.driver_fourcc == driver_fourcc)
            return &f;
    return nullptr;
}

std::string plugin_format_names()
{
    std::string names;
    for (const PluginFormat& f : kPluginFormats)
        names += (names.empty() ? "" : ", ") + std::string(f.option);
    return names;
}

std::vector<uint32_t> offered_formats(const std::string& device)
{
    std::vector<uint32_t> formats;
    const Descriptor fd = open_node(device);
    if (fd.get() < 0)
        return formats;
    for (uint32_t type : {V4L2_BUF_TYPE_VIDEO_CAPTURE, V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE})
        for (const v4l2_fmtdesc& f : enum_formats(fd.get(), type))
            if (std::find(formats.begin(), formats.end(), f.pixelformat) == formats.end())
                formats.push_back(f.pixelformat);
    return formats;
}

std::string offered_text(const std::string& device)
{
    std::string offered;
    for (uint32_t f : offered_formats(device))
        offered += (offered.empty() ? "" : ", ") + fourcc_text(f);
    return offered.empty() ? std::string("nothing it lists") : offered;
}

std::optional<int32_t> current_input(const std::string& device)
{
    const Descriptor fd = open_node(device);
    int input = -1;
    if (fd.get() < 0 || xioctl(fd.get(), VIDIOC_G_INPUT, &input) == -1 || input < 0)
        return std::nullopt;
    return input;
}

} // namespace krocap
