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

/* Colours of one output row, column by column. */
std::vector<Colour> row_colours(const PaintParams& p, bool marker_row)
{
    const uint32_t w = p.layout.width;
    const uint32_t shift = p.pattern == Pattern::moving_bars ? p.sequence % 8 : 0;
    std::vector<Colour> row(w);
    for (uint32_t x = 0; x < w; ++x) {
        const uint32_t px = p.hflip ? w - 1 - x : x;   /* picture column shown at x */
        if (p.pattern == Pattern::black) {
            row[x] = {{16, 128, 128}, {0, 0, 0}};
        } else if (marker_row && px < w / 8) {
            row[x] = {marker_yuv, marker_rgb};
        } else if (p.pattern == Pattern::gradient) {
            uint8_t c = gradient_component(px, w);
            row[x] = {{gradient_luma(px, w), 128, 128}, {c, c, c}};
        } else {
            unsigned bar = bar_at(px, w, shift);
            row[x] = {bar_yuv[bar], bar_rgb[bar]};
        }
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

/* Whether output row y crosses the marker block. */
bool is_marker_row(const PaintParams& p, uint32_t y)
{
    const uint32_t h = p.layout.height;
    const uint32_t py = p.vflip ? h - 1 - y : y;
    return py < h / 8;
}

/* Copies the prepared rows down a plane: row r of `rows` rows, each row_bytes long. */
void fill_plane(uint8_t* plane, uint32_t rows, uint32_t row_bytes, const std::vector<uint8_t>& normal,
                const std::vector<uint8_t>& marker, const PaintParams& p, uint32_t luma_rows_per_row)
{
    for (uint32_t r = 0; r < rows; ++r) {
        const auto& src = is_marker_row(p, r * luma_rows_per_row) ? marker : normal;
        std::memcpy(plane + static_cast<size_t>(r) * row_bytes, src.data(), row_bytes);
    }
}

void paint_yuyv(const PaintParams& p, uint8_t* plane, const std::vector<Colour> rows[2])
{
    const uint32_t w = p.layout.width;
    std::vector<uint8_t> prepared[2];
    for (int m = 0; m < 2; ++m) {
        prepared[m].resize(w * 2);
        for (uint32_t x = 0; x + 1 < w; x += 2) {
            const Colour& c0 = rows[m][x];
            const Colour& c1 = rows[m][x + 1];
            uint8_t* d = &prepared[m][x * 2];
            d[0] = c0.yuv.y;
            d[1] = c0.yuv.u;
            d[2] = c1.yuv.y;
            d[3] = c0.yuv.v;
        }
    }
    fill_plane(plane, p.layout.height, w * 2, prepared[0], prepared[1], p, 1);
}

void paint_luma(const PaintParams& p, uint8_t* plane, const std::vector<Colour> rows[2])
{
    const uint32_t w = p.layout.width;
    std::vector<uint8_t> prepared[2];
    for (int m = 0; m < 2; ++m) {
        prepared[m].resize(w);
        for (uint32_t x = 0; x < w; ++x) prepared[m][x] = rows[m][x].yuv.y;
    }
    fill_plane(plane, p.layout.height, w, prepared[0], prepared[1], p, 1);
}

/* Interleaved chroma of 4:2:0: one U,V (or V,U) pair per two columns, one row per two rows. */
void paint_uv(const PaintParams& p, uint8_t* plane, const std::vector<Colour> rows[2], bool swap)
{
    const uint32_t w = p.layout.width;
    std::vector<uint8_t> prepared[2];
    for (int m = 0; m < 2; ++m) {
        prepared[m].resize(w);
        for (uint32_t x = 0; x + 1 < w; x += 2) {
            const Yuv& c = rows[m][x].yuv;
            prepared[m][x] = swap ? c.v : c.u;
            prepared[m][x + 1] = swap ? c.u : c.v;
        }
    }
    fill_plane(plane, p.layout.height / 2, w, prepared[0], prepared[1], p, 2);
}

/* One chroma component of planar 4:2:0 at half width and half height. */
void paint_chroma(const PaintParams& p, uint8_t* plane, const std::vector<Colour> rows[2], bool v)
{
    const uint32_t cw = p.layout.width / 2;
    std::vector<uint8_t> prepared[2];
    for (int m = 0; m < 2; ++m) {
        prepared[m].resize(cw);
        for (uint32_t x = 0; x < cw; ++x) prepared[m][x] = v ? rows[m][2 * x].yuv.v : rows[m][2 * x].yuv.u;
    }
    fill_plane(plane, p.layout.height / 2, cw, prepared[0], prepared[1], p, 2);
}

/* 12-bit samples in little-endian 16-bit words, BGGR or RGGB mosaic. */
void paint_bayer(const PaintParams& p, uint8_t* plane, const std::vector<Colour> rows[2], bool rggb)
{
    const uint32_t w = p.layout.width;
    const uint32_t row_bytes = w * 2;
    enum { R, G, B };
    const int order[2][2] = {{rggb ? R : B, G}, {G, rggb ? B : R}};
    std::vector<uint8_t> prepared[2][2];   /* [row parity][marker] */
    for (int parity = 0; parity < 2; ++parity) {
        for (int m = 0; m < 2; ++m) {
            auto& d = prepared[parity][m];
            d.resize(row_bytes);
            for (uint32_t x = 0; x < w; ++x) {
                const Rgb& c = rows[m][x].rgb;
                int which = order[parity][x & 1];
                uint16_t s = bayer_sample(which == R ? c.r : which == G ? c.g : c.b);
                d[2 * x] = static_cast<uint8_t>(s);
                d[2 * x + 1] = static_cast<uint8_t>(s >> 8);
            }
        }
    }
    for (uint32_t y = 0; y < p.layout.height; ++y) {
        const auto& src = prepared[y & 1][is_marker_row(p, y) ? 1 : 0];
        std::memcpy(plane + static_cast<size_t>(y) * row_bytes, src.data(), row_bytes);
    }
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
    const std::vector<Colour> rows[2] = {row_colours(p, false), row_colours(p, true)};
    const auto layout = pixfmt::frame_layout(f->fourcc, p.layout.width, p.layout.height);
    /* where colour plane c starts: in its own buffer plane, or after the others in one */
    auto colour_plane = [&](int c) { return t.plane[layout->colour[c].memory_plane] + layout->colour[c].offset; };
    uint8_t* p0 = t.plane[0];
    switch (f->family) {
    case Kind::packed_yuv:
        paint_yuyv(p, p0, rows);
        break;
    case Kind::bayer:
        paint_bayer(p, p0, rows, f->rggb);
        break;
    case Kind::semi_planar:
        paint_luma(p, p0, rows);
        paint_uv(p, colour_plane(1), rows, f->vu);
        break;
    case Kind::planar:
        paint_luma(p, p0, rows);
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
