/*
 * The test picture: 8 vertical colour bars (or a gradient) with a grey
 * marker block in the top-left corner of the unflipped picture, mirrored by
 * the flip controls, and the frame counter in the first 4 bytes.
 *
 * A row of the picture depends only on whether it crosses the marker, so
 * each plane is drawn from two prepared rows copied down the plane.
 */
#include "sim.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace v4l2sim::detail {
namespace {

struct Colour {
    Yuv yuv;
    Rgb rgb;
};

void put_le32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

constexpr Colour black_colour = {{16, 128, 128}, {0, 0, 0}};

/* The source's picture size; a picture larger than the buffer is cut to it, not scaled. */
uint32_t picture_width(const PaintParams& p) { return p.picture_width ? p.picture_width : p.layout.width; }
uint32_t picture_height(const PaintParams& p) { return p.picture_height ? p.picture_height : p.layout.height; }

/* The kinds of output row: one through the picture, one through its marker, one below the picture. */
enum RowKind { picture_row, marker_row, outside_row, row_kinds };

/* Colours of one output row, column by column: the picture in its first columns, black beyond. */
std::vector<Colour> row_colours(const PaintParams& p, RowKind kind)
{
    const uint32_t w = picture_width(p);
    const uint32_t shift = p.pattern == Pattern::moving_bars ? p.sequence % 8 : 0;
    std::vector<Colour> row(p.layout.width, black_colour);
    if (kind == outside_row) return row;
    for (uint32_t x = 0; x < std::min(w, p.layout.width); ++x) {
        const uint32_t px = p.hflip ? w - 1 - x : x;   /* picture column shown at x */
        if (p.pattern == Pattern::black) {
            row[x] = black_colour;
        } else if (kind == marker_row && px < w / 8) {
            row[x] = {marker_yuv, marker_rgb};
        } else if (p.pattern == Pattern::gradient) {
            uint8_t c = gradient_component(px, w);
            row[x] = {{gradient_luma(px, w), 128, 128}, {c, c, c}};
        } else {
            unsigned bar = bar_at(px, w, shift);
            row[x] = {bar_yuv[bar], bar_rgb[bar]};
        }
        if (p.no_color) {
            const uint8_t grey = static_cast<uint8_t>(std::clamp((row[x].yuv.y - 16) * 255 / 219, 0, 255));
            row[x] = {{row[x].yuv.y, 128, 128}, {grey, grey, grey}};
        }
        if (p.swap_chroma) std::swap(row[x].yuv.u, row[x].yuv.v);
    }
    return row;
}

/* A capture of no signal: bytes of a xorshift generator seeded by the sequence, so every frame differs. */
void paint_noise(const PaintParams& p, const PaintTarget& t, const uint32_t bytesused[3])
{
    uint32_t state = p.sequence * 2654435761u + 1;
    for (uint32_t i = 0; i < p.layout.num_planes; ++i) {
        for (uint32_t b = 0; b < bytesused[i]; ++b) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            t.plane[i][b] = static_cast<uint8_t>(state);
        }
    }
}

/* What output row y shows. */
RowKind row_kind(const PaintParams& p, uint32_t y)
{
    const uint32_t h = picture_height(p);
    if (y >= std::min(h, p.layout.height)) return outside_row;
    const uint32_t py = p.vflip ? h - 1 - y : y;
    return py < h / 8 ? marker_row : picture_row;
}

/* Where rows of one colour plane go: `bytes` of memory, rows `stride` apart (the layout's bytesperline, or
   off by the stride error) and each `row_bytes` long; rows that would run past the plane are cut there. */
struct PlaneTarget {
    uint8_t* data;
    size_t bytes;
    uint32_t row_bytes;
    int32_t stride_error;
};

/* Copies row `rows(r)` to each row r of a plane of `count` rows. */
template <typename Rows>
void fill_plane(const PlaneTarget& t, uint32_t count, Rows rows)
{
    const int64_t stride = std::max<int64_t>(1, int64_t{t.row_bytes} + t.stride_error);
    for (uint32_t r = 0; r < count; ++r) {
        const size_t at = static_cast<size_t>(stride * r);
        if (at >= t.bytes) break;
        const std::vector<uint8_t>& src = rows(r);
        std::memcpy(t.data + at, src.data(), std::min<size_t>(t.row_bytes, t.bytes - at));
    }
}

/* One prepared row of bytes per row kind, from the colours of each kind. */
template <typename Encode>
std::array<std::vector<uint8_t>, row_kinds> prepare(const std::vector<Colour> (&rows)[row_kinds], Encode encode)
{
    std::array<std::vector<uint8_t>, row_kinds> prepared;
    for (int k = 0; k < row_kinds; ++k) prepared[k] = encode(rows[k]);
    return prepared;
}

void paint_yuyv(const PaintParams& p, const PlaneTarget& t, const std::vector<Colour> (&rows)[row_kinds])
{
    const uint32_t w = p.layout.width;
    const auto prepared = prepare(rows, [&](const std::vector<Colour>& row) {
        std::vector<uint8_t> d(size_t{w} * 2);
        for (uint32_t x = 0; x + 1 < w; x += 2) {
            d[x * 2] = row[x].yuv.y;
            d[x * 2 + 1] = row[x].yuv.u;
            d[x * 2 + 2] = row[x + 1].yuv.y;
            d[x * 2 + 3] = row[x].yuv.v;
        }
        return d;
    });
    fill_plane(t, p.layout.height, [&](uint32_t r) -> const auto& { return prepared[row_kind(p, r)]; });
}

void paint_luma(const PaintParams& p, const PlaneTarget& t, const std::vector<Colour> (&rows)[row_kinds])
{
    const auto prepared = prepare(rows, [&](const std::vector<Colour>& row) {
        std::vector<uint8_t> d(row.size());
        for (size_t x = 0; x < row.size(); ++x) d[x] = row[x].yuv.y;
        return d;
    });
    fill_plane(t, p.layout.height, [&](uint32_t r) -> const auto& { return prepared[row_kind(p, r)]; });
}

/* Interleaved chroma of 4:2:0: one U,V (or V,U) pair per two columns, one row per two rows. */
void paint_uv(const PaintParams& p, const PlaneTarget& t, const std::vector<Colour> (&rows)[row_kinds], bool swap)
{
    const auto prepared = prepare(rows, [&](const std::vector<Colour>& row) {
        std::vector<uint8_t> d(row.size());
        for (size_t x = 0; x + 1 < row.size(); x += 2) {
            d[x] = swap ? row[x].yuv.v : row[x].yuv.u;
            d[x + 1] = swap ? row[x].yuv.u : row[x].yuv.v;
        }
        return d;
    });
    fill_plane(t, p.layout.height / 2, [&](uint32_t r) -> const auto& { return prepared[row_kind(p, 2 * r)]; });
}

/* One chroma component of planar 4:2:0 at half width and half height. */
void paint_chroma(const PaintParams& p, const PlaneTarget& t, const std::vector<Colour> (&rows)[row_kinds], bool v)
{
    const auto prepared = prepare(rows, [&](const std::vector<Colour>& row) {
        std::vector<uint8_t> d(row.size() / 2);
        for (size_t x = 0; x < d.size(); ++x) d[x] = v ? row[2 * x].yuv.v : row[2 * x].yuv.u;
        return d;
    });
    fill_plane(t, p.layout.height / 2, [&](uint32_t r) -> const auto& { return prepared[row_kind(p, 2 * r)]; });
}

/* 12-bit samples in little-endian 16-bit words, BGGR or RGGB mosaic. */
void paint_bayer(const PaintParams& p, const PlaneTarget& t, const std::vector<Colour> (&rows)[row_kinds], bool rggb)
{
    enum { R, G, B };
    const int order[2][2] = {{rggb ? R : B, G}, {G, rggb ? B : R}};
    std::array<std::vector<uint8_t>, row_kinds> prepared[2];   /* [row parity][row kind] */
    for (int parity = 0; parity < 2; ++parity) {
        prepared[parity] = prepare(rows, [&](const std::vector<Colour>& row) {
            std::vector<uint8_t> d(row.size() * 2);
            for (size_t x = 0; x < row.size(); ++x) {
                const Rgb& c = row[x].rgb;
                const int which = order[parity][x & 1];
                const uint16_t s = bayer_sample(which == R ? c.r : which == G ? c.g : c.b);
                d[2 * x] = static_cast<uint8_t>(s);
                d[2 * x + 1] = static_cast<uint8_t>(s >> 8);
            }
            return d;
        });
    }
    fill_plane(t, p.layout.height, [&](uint32_t r) -> const auto& { return prepared[r & 1][row_kind(p, r)]; });
}

uint32_t compressed_size(const PaintParams& p, uint32_t length)
{
    uint32_t size = std::max<uint32_t>(p.payload, compressed_header_size + 2);
    return std::min(size, length);
}

void write_compressed_header(const PaintParams& p, uint8_t* d, uint32_t size)
{
    const bool h264 = p.layout.fourcc == V4L2_PIX_FMT_H264;
    const uint8_t jpeg_start[4] = {0xff, 0xd8, 0xff, 0xfe};
    const uint8_t h264_start[4] = {0x00, 0x00, 0x00, 0x01};
    std::memcpy(d, h264 ? h264_start : jpeg_start, 4);
    std::memcpy(d + 4, compressed_magic, 8);
    put_le32(d + 12, p.layout.fourcc);
    put_le32(d + 16, p.sequence);
    put_le32(d + 20, p.layout.width);
    put_le32(d + 24, p.layout.height);
    put_le32(d + 28, size);
}

void paint_compressed(const PaintParams& p, uint8_t* d, uint32_t size)
{
    if (size < compressed_header_size) {
        std::memset(d, 0, size);
        return;
    }
    write_compressed_header(p, d, size);
    for (uint32_t i = compressed_header_size; i < size; ++i) d[i] = static_cast<uint8_t>(i);
    if (p.layout.fourcc != V4L2_PIX_FMT_H264 && size >= compressed_header_size + 2) {
        d[size - 2] = 0xff;
        d[size - 1] = 0xd9;
    }
}

}  // namespace

void frame_bytesused(const PaintParams& p, const PaintTarget& t, uint32_t bytesused[3])
{
    const FormatInfo* f = find_format(p.layout.fourcc);
    for (uint32_t i = 0; i < 3; ++i) bytesused[i] = i < p.layout.num_planes ? p.layout.sizeimage[i] : 0;
    if (f && f->family == Kind::compressed) bytesused[0] = compressed_size(p, t.length[0]);
}

void paint_frame(const PaintParams& p, const PaintTarget& t, uint32_t bytesused[3])
{
    frame_bytesused(p, t, bytesused);
    const FormatInfo* f = find_format(p.layout.fourcc);
    if (!f) return;
    for (uint32_t i = 0; i < p.layout.num_planes; ++i)
        if (!t.plane[i] || t.length[i] < bytesused[i]) return;   /* a buffer too small is left as it is */

    if (f->family == Kind::compressed) {
        paint_compressed(p, t.plane[0], bytesused[0]);
        return;
    }
    if (p.pattern == Pattern::noise) {
        paint_noise(p, t, bytesused);
        return;
    }
    const std::vector<Colour> rows[row_kinds] = {row_colours(p, picture_row), row_colours(p, marker_row),
                                                 row_colours(p, outside_row)};
    const auto layout = pixfmt::frame_layout(f->fourcc, p.layout.width, p.layout.height);
    /* colour plane c: in its own buffer plane, or after the others in one; the stride error scales with the
       plane's line length (half of it for the half-width chroma planes) */
    auto colour_plane = [&](int c) {
        const pixfmt::ColourPlane& cp = layout->colour[c];
        const int32_t error = cp.bytesperline < layout->colour[0].bytesperline ? p.stride_error / 2 : p.stride_error;
        return PlaneTarget{t.plane[cp.memory_plane] + cp.offset, static_cast<size_t>(cp.bytes()), cp.bytesperline,
                           error};
    };
    switch (f->family) {
    case Kind::packed_yuv:
        paint_yuyv(p, colour_plane(0), rows);
        break;
    case Kind::bayer:
        paint_bayer(p, colour_plane(0), rows, f->rggb);
        break;
    case Kind::semi_planar:
        paint_luma(p, colour_plane(0), rows);
        paint_uv(p, colour_plane(1), rows, f->vu);
        break;
    case Kind::planar:
        paint_luma(p, colour_plane(0), rows);
        paint_chroma(p, colour_plane(1), rows, false);
        paint_chroma(p, colour_plane(2), rows, true);
        break;
    case Kind::compressed:
        break;
    }
    stamp_sequence(p, t);
}

void stamp_sequence(const PaintParams& p, const PaintTarget& t)
{
    const FormatInfo* f = find_format(p.layout.fourcc);
    if (!f || !t.plane[0]) return;
    if (f->family == Kind::compressed) {
        uint32_t size = compressed_size(p, t.length[0]);
        if (size >= compressed_header_size) write_compressed_header(p, t.plane[0], size);
    } else if (t.length[0] >= counter_offset + 4 && p.pattern != Pattern::black && p.pattern != Pattern::noise) {
        put_le32(t.plane[0] + counter_offset, p.sequence);
    }
}

}  // namespace v4l2sim::detail
