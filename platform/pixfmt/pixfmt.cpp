/*
 * Looks pixel formats up in the header's table and works out where a frame's colour planes lie in
 * memory. Lookups scan the table and yield a pointer into it, or null. A frame layout starts from
 * such a lookup, takes the luma line length from the caller or else from the width, and derives
 * the chroma planes from that.
 */
#include "pixfmt/pixfmt.h"

namespace pixfmt {

std::string fourcc_text(uint32_t value)
{
    std::string text;
    for (int i = 0; i < 4; ++i) {
        const char c = static_cast<char>((value >> (8 * i)) & 0xff);
        text += (c >= 32 && c < 127) ? c : '.';
    }
    return text;
}

std::optional<uint32_t> parse_fourcc(std::string_view text)
{
    if (text.size() != 4)
        return std::nullopt;
    for (char c : text)
        if (c < 32 || c >= 127)
            return std::nullopt;
    return fourcc(text[0], text[1], text[2], text[3]);
}

const Format* find(uint32_t value)
{
    for (const Format& f : formats)
        if (f.fourcc == value)
            return &f;
    return nullptr;
}

const Format* find(std::string_view name)
{
    // I420 is not in the table, so it is mapped to YU12 before the name is read as a FourCC.
    if (name == "I420")
        return find(fourcc('Y', 'U', '1', '2'));
    const auto value = parse_fourcc(name);
    return value ? find(*value) : nullptr;
}

const Format* split(uint32_t contiguous, uint32_t memory_planes)
{
    for (const Format& f : formats)
        if (f.contiguous == contiguous && f.memory_planes == memory_planes)
            return &f;
    return nullptr;
}

std::optional<FrameLayout> frame_layout(uint32_t value, uint32_t width, uint32_t height,
                                        std::span<const uint32_t> bytesperline)
{
    const Format* f = find(value);
    if (!f)
        return std::nullopt;
    auto given = [&](size_t p) { return p < bytesperline.size() ? bytesperline[p] : 0u; };
    FrameLayout l;
    l.format = f;
    l.width = width;
    l.height = height;
    l.colour_planes = f->colour_planes();
    l.memory_planes = f->memory_planes;

    if (f->compressed()) {
        l.colour[0] = {0, 0, 0, 0};
        l.sizeimage[0] = uint64_t{width} * height * 3 / 2;
        return l;
    }
    const uint32_t packed = f->family == Family::packed_yuv || f->family == Family::bayer ? width * 2 : width;
    const uint32_t luma_line = given(0) ? given(0) : packed;
    l.colour[0] = {0, 0, luma_line, height};
    // Rounded up so that an odd height keeps its last chroma line: 5x3 YU12 gets 2 chroma lines of
    // 3 bytes, with U at offset 15, V at 21 and 27 bytes in all.
    const uint32_t chroma_lines = (height + f->chroma_v - 1) / f->chroma_v;
    const bool contiguous = f->memory_planes == 1;
    uint64_t offset = l.colour[0].bytes();
    for (uint8_t c = 1; c < l.colour_planes; ++c) {
        uint32_t line = f->family == Family::semi_planar ? luma_line : (luma_line + 1) / 2;
        // A reported chroma length counts only when chroma has a buffer plane of its own.
        if (!contiguous && given(c))
            line = given(c);
        ColourPlane& cp = l.colour[c];
        cp.memory_plane = contiguous ? 0 : c;
        cp.offset = contiguous ? offset : 0;
        cp.bytesperline = line;
        cp.lines = chroma_lines;
        offset += cp.bytes();
    }
    for (uint8_t c = 0; c < l.colour_planes; ++c) {
        const ColourPlane& cp = l.colour[c];
        // The colour plane at offset 0 sets its buffer plane's line length; contiguous chroma only
        // adds to the size. NV12 with 2048-byte lines and 1080 rows gives 2048 and 3317760.
        if (cp.offset == 0)
            l.bytesperline[cp.memory_plane] = cp.bytesperline;
        l.sizeimage[cp.memory_plane] += cp.bytes();
    }
    return l;
}

} // namespace pixfmt
