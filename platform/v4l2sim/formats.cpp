/* The pixel formats the simulated node knows and their byte layouts. */
#include "sim.h"

#include <algorithm>

namespace v4l2sim::detail {

const std::vector<FormatInfo>& known_formats()
{
    static const std::vector<FormatInfo> formats = {
        {V4L2_PIX_FMT_YUYV, "YUYV 4:2:2", Kind::packed_yuyv, 1, V4L2_PIX_FMT_YUYV, false, false},
        {V4L2_PIX_FMT_NV12, "Y/CbCr 4:2:0", Kind::semi_planar, 1, V4L2_PIX_FMT_NV12, false, false},
        {V4L2_PIX_FMT_NV21, "Y/CrCb 4:2:0", Kind::semi_planar, 1, V4L2_PIX_FMT_NV21, true, false},
        {V4L2_PIX_FMT_YUV420, "Planar YUV 4:2:0", Kind::planar, 1, V4L2_PIX_FMT_YUV420, false, false},
        {V4L2_PIX_FMT_NV12M, "Y/CbCr 4:2:0 (N-C)", Kind::semi_planar, 2, V4L2_PIX_FMT_NV12, false, false},
        {V4L2_PIX_FMT_NV21M, "Y/CrCb 4:2:0 (N-C)", Kind::semi_planar, 2, V4L2_PIX_FMT_NV21, true, false},
        {V4L2_PIX_FMT_YUV420M, "Planar YUV 4:2:0 (N-C)", Kind::planar, 3, V4L2_PIX_FMT_YUV420, false, false},
        {V4L2_PIX_FMT_MJPEG, "Motion-JPEG", Kind::compressed, 1, V4L2_PIX_FMT_MJPEG, false, false},
        {V4L2_PIX_FMT_PJPG, "GSPCA PJPG", Kind::compressed, 1, V4L2_PIX_FMT_PJPG, false, false},
        {V4L2_PIX_FMT_H264, "H.264", Kind::compressed, 1, V4L2_PIX_FMT_H264, false, false},
        {V4L2_PIX_FMT_SBGGR12, "12-bit Bayer BGBG/GRGR", Kind::bayer, 1, V4L2_PIX_FMT_SBGGR12, false, false},
        {V4L2_PIX_FMT_SRGGB12, "12-bit Bayer RGRG/GBGB", Kind::bayer, 1, V4L2_PIX_FMT_SRGGB12, false, true},
    };
    return formats;
}

const FormatInfo* find_format(uint32_t fourcc)
{
    for (const FormatInfo& f : known_formats())
        if (f.fourcc == fourcc) return &f;
    return nullptr;
}

std::string fourcc_text(uint32_t fourcc)
{
    std::string s;
    for (int i = 0; i < 4; ++i) {
        char c = static_cast<char>((fourcc >> (8 * i)) & 0xff);
        s += (c >= 32 && c < 127) ? c : '.';
    }
    return s;
}

uint32_t fourcc_from_text(std::string_view text)
{
    if (text.size() != 4) return 0;
    return v4l2_fourcc(text[0], text[1], text[2], text[3]);
}

void adjust_size(uint32_t& width, uint32_t& height)
{
    width = std::clamp(width, min_size, max_size) & ~1u;
    height = std::clamp(height, min_size, max_size) & ~1u;
}

Layout layout_of(uint32_t fourcc, uint32_t width, uint32_t height)
{
    Layout l;
    l.fourcc = fourcc;
    l.width = width;
    l.height = height;
    const FormatInfo* f = find_format(fourcc);
    if (!f) return l;
    const uint32_t luma = width * height;
    l.num_planes = f->planes;
    switch (f->kind) {
    case Kind::packed_yuyv:
    case Kind::bayer:
        l.bytesperline[0] = width * 2;
        l.sizeimage[0] = width * 2 * height;
        break;
    case Kind::compressed:
        l.bytesperline[0] = 0;
        l.sizeimage[0] = luma * 3 / 2;
        break;
    case Kind::semi_planar:
        if (f->planes == 1) {
            l.bytesperline[0] = width;
            l.sizeimage[0] = luma + luma / 2;
        } else {
            l.bytesperline[0] = l.bytesperline[1] = width;
            l.sizeimage[0] = luma;
            l.sizeimage[1] = luma / 2;
        }
        break;
    case Kind::planar:
        if (f->planes == 1) {
            l.bytesperline[0] = width;
            l.sizeimage[0] = luma + 2 * (width / 2) * (height / 2);
        } else {
            l.bytesperline[0] = width;
            l.bytesperline[1] = l.bytesperline[2] = width / 2;
            l.sizeimage[0] = luma;
            l.sizeimage[1] = l.sizeimage[2] = (width / 2) * (height / 2);
        }
        break;
    }
    return l;
}

uint32_t plane_size(const Layout& layout, uint32_t p, const std::vector<uint32_t>& sizes)
{
    const uint32_t need = layout.sizeimage[p];
    return p < sizes.size() ? std::max(need, sizes[p]) : need;
}

}  // namespace v4l2sim::detail
