#include "frame_reader.h"

#include <algorithm>

namespace krocap {

std::optional<FrameReader> FrameReader::for_format(const DeviceFormat& format)
{
    const uint32_t planes = std::min<uint32_t>(format.planes, 3);
    auto layout = pixfmt::frame_layout(format.fourcc, format.width, format.height,
                                       std::span<const uint32_t>(format.bytesperline, planes));
    if (!layout)
        return std::nullopt;
    const pixfmt::Family family = layout->format->family;
    if (family != pixfmt::Family::packed_yuv && family != pixfmt::Family::semi_planar &&
        family != pixfmt::Family::planar)
        return std::nullopt;
    FrameReader reader;
    reader.layout_ = *layout;
    return reader;
}

void FrameReader::bind(std::span<const PlaneView> planes)
{
    for (unsigned c = 0; c < 3; ++c) {
        planes_[c] = {};
        if (c >= layout_.colour_planes)
            continue;
        const pixfmt::ColourPlane& colour = layout_.colour[c];
        if (colour.memory_plane >= planes.size())
            continue;
        const PlaneView& block = planes[colour.memory_plane];
        if (!block.data || colour.offset > block.size)
            continue;
        planes_[c] = {block.data + colour.offset, block.size - static_cast<size_t>(colour.offset)};
    }
}

uint32_t FrameReader::row_bytes(unsigned c) const
{
    const uint32_t w = layout_.width;
    const uint32_t bytes = c == 0 ? (family() == pixfmt::Family::packed_yuv ? 2 * w : w)
                                  : (family() == pixfmt::Family::semi_planar ? (w + 1) / 2 * 2 : (w + 1) / 2);
    return std::min(bytes, layout_.colour[c].bytesperline);
}

const uint8_t* FrameReader::row(unsigned c, uint32_t y, size_t bytes) const
{
    if (c >= 3 || !planes_[c].base || y >= layout_.colour[c].lines)
        return nullptr;
    const uint64_t at = uint64_t{y} * layout_.colour[c].bytesperline;
    if (at + bytes > planes_[c].bytes)
        return nullptr;
    return planes_[c].base + at;
}

std::optional<uint8_t> FrameReader::luma(uint32_t x, uint32_t y) const
{
    const bool packed = family() == pixfmt::Family::packed_yuv;
    const size_t at = packed ? size_t{x} * 2 : x;
    if (const uint8_t* r = row(0, y, at + 1))
        return r[at];
    return std::nullopt;
}

std::optional<YuvSample> FrameReader::yuv(uint32_t x, uint32_t y) const
{
    const auto l = luma(x, y);
    if (!l)
        return std::nullopt;
    const uint32_t pair = x & ~1u;
    switch (family()) {
    case pixfmt::Family::packed_yuv:
        if (const uint8_t* r = row(0, y, size_t{pair} * 2 + 4))
            return YuvSample{*l, r[pair * 2 + 1], r[pair * 2 + 3]};
        break;
    case pixfmt::Family::semi_planar:
        if (const uint8_t* r = row(1, y / layout_.format->chroma_v, size_t{pair} + 2)) {
            const bool vu = layout_.format->vu;
            return YuvSample{*l, r[pair + (vu ? 1 : 0)], r[pair + (vu ? 0 : 1)]};
        }
        break;
    case pixfmt::Family::planar: {
        const uint32_t cy = y / layout_.format->chroma_v, cx = x / layout_.format->chroma_h;
        const uint8_t* u = row(1, cy, size_t{cx} + 1);
        const uint8_t* v = row(2, cy, size_t{cx} + 1);
        if (u && v)
            return YuvSample{*l, u[cx], v[cx]};
        break;
    }
    default:
        break;
    }
    return std::nullopt;
}

} // namespace krocap
