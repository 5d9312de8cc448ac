/*
 * Recomputes the test picture from a frame's geometry and compares captured bytes with it,
 * reporting the first difference as text and a match as an empty string. check_frame does the
 * work: compressed payloads branch off early to check_compressed, while raw frames pass plane
 * count, plane size and counter checks before pixels are read, so that later indexing stays inside
 * the planes. check_packed_frame cuts one block into planes and hands them on. Layouts come from
 * pixfmt, picture colours from v4l2sim, and nothing is kept between calls.
 */
#include "frame_check.h"

#include <pixfmt/pixfmt.h>

#include <cstdio>
#include <cstring>

namespace simtest {
namespace {

// An unknown fourcc counts as uncompressed, which lets check_frame reach its own "unknown format"
// answer.
bool is_compressed(uint32_t f)
{
    const pixfmt::Format* format = pixfmt::find(f);
    return format && format->compressed();
}

// The top byte is widened before its shift because a value of 0x80 or more, promoted to int, would
// not fit after moving 24 bits. The caller must have four bytes ready.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }

struct Expected {
    v4l2sim::Yuv yuv;
    v4l2sim::Rgb rgb;
};

/* The colour the picture has at output pixel (x, y). */
Expected expected_at(const FrameSpec& s, uint32_t x, uint32_t y, uint32_t shift)
{
    // Maps the output pixel back to the unflipped picture: at width 640 with hflip, x = 0 reads
    // source column 639, so the marker's columns 0 to 79 show up at 560 to 639.
    const uint32_t px = s.hflip ? s.width - 1 - x : x;
    const uint32_t py = s.vflip ? s.height - 1 - y : y;
    if (px < s.width / 8 && py < s.height / 8) return {v4l2sim::marker_yuv, v4l2sim::marker_rgb};
    if (s.pattern == v4l2sim::Pattern::gradient) {
        uint8_t c = v4l2sim::gradient_component(px, s.width);
        return {{v4l2sim::gradient_luma(px, s.width), 128, 128}, {c, c, c}};
    }
    unsigned bar = v4l2sim::bar_at(px, s.width, shift);
    return {v4l2sim::bar_yuv[bar], v4l2sim::bar_rgb[bar]};
}

std::string mismatch(const char* what, uint32_t x, uint32_t y, unsigned got, unsigned want)
{
    char buf[128];
    std::snprintf(buf, sizeof buf, "%s at (%u,%u) is %u, expected %u", what, x, y, got, want);
    return buf;
}

/* Rows checked in full: one through the marker's band at each edge and the middle. */
std::vector<uint32_t> rows_to_check(const FrameSpec& s) { return {s.height / 16, s.height / 2, s.height - 1 - s.height / 16}; }

std::string check_compressed(const FrameSpec& s, std::span<const uint8_t> p, std::optional<uint32_t> sequence)
{
    // Must come first: the fixed-offset reads below do no length check of their own.
    if (p.size() < v4l2sim::compressed_header_size) return "compressed frame shorter than its header";
    const bool h264 = s.fourcc == V4L2_PIX_FMT_H264;
    const uint8_t jpeg[4] = {0xff, 0xd8, 0xff, 0xfe}, annexb[4] = {0, 0, 0, 1};
    if (std::memcmp(p.data(), h264 ? annexb : jpeg, 4) != 0) return "wrong start code";
    if (std::memcmp(p.data() + 4, v4l2sim::compressed_magic, 8) != 0) return "no V4L2SIM header";
    if (le32(&p[12]) != s.fourcc) return "header names another format";
    if (sequence && le32(&p[16]) != *sequence) return mismatch("header sequence", 0, 0, le32(&p[16]), *sequence);
    if (le32(&p[20]) != s.width || le32(&p[24]) != s.height) return "header size differs";
    if (le32(&p[28]) != p.size()) return mismatch("header length", 0, 0, le32(&p[28]), static_cast<unsigned>(p.size()));
    // A JPEG-style payload ends in a two-byte marker that is not filler: of 20000 bytes, filler
    // stops at offset 19997 and the marker takes 19998 and 19999. An H.264 payload is filler to
    // its last byte.
    const size_t body_end = h264 ? p.size() : p.size() - 2;
    // Each filler byte is the low eight bits of its own offset, so offset 300 must hold 44;
    // shifted data shows up at once.
    for (size_t i = v4l2sim::compressed_header_size; i < body_end; ++i)
        if (p[i] != static_cast<uint8_t>(i)) return mismatch("filler byte", static_cast<uint32_t>(i), 0, p[i], i & 0xff);
    if (!h264 && (p[p.size() - 2] != 0xff || p[p.size() - 1] != 0xd9)) return "no end-of-image marker";
    return {};
}

}  // namespace

std::vector<size_t> plane_sizes(uint32_t f, uint32_t w, uint32_t h)
{
    const auto layout = pixfmt::frame_layout(f, w, h);
    if (!layout) return {};
    return {layout->sizeimage.begin(), layout->sizeimage.begin() + layout->memory_planes};
}

size_t frame_size(uint32_t f, uint32_t w, uint32_t h)
{
    size_t total = 0;
    for (size_t n : plane_sizes(f, w, h)) total += n;
    return total;
}

uint32_t frame_counter(std::span<const uint8_t> plane0) { return plane0.size() >= 4 ? le32(plane0.data()) : 0; }

std::string check_frame(const FrameSpec& s, const std::vector<std::span<const uint8_t>>& planes,
                        std::optional<uint32_t> sequence)
{
    if (planes.empty()) return "no planes";
    // Has to precede the size checks, because a compressed payload may be much shorter than its
    // buffer.
    if (is_compressed(s.fourcc)) return check_compressed(s, planes[0], sequence);

    const std::vector<size_t> sizes = plane_sizes(s.fourcc, s.width, s.height);
    if (sizes.empty()) return "unknown format";
    if (planes.size() != sizes.size()) return "wrong plane count";
    for (size_t i = 0; i < sizes.size(); ++i)
        if (planes[i].size() < sizes[i]) return mismatch("plane size", static_cast<uint32_t>(i), 0, planes[i].size(), sizes[i]);

    if (sequence && frame_counter(planes[0]) != *sequence)
        return mismatch("counter", 0, 0, frame_counter(planes[0]), *sequence);
    // Moving bars repeat after eight frames, so sequence 10 is compared at shift 2; without a
    // sequence, shift 0 is assumed.
    const uint32_t shift = s.pattern == v4l2sim::Pattern::moving_bars ? (sequence ? *sequence % 8 : 0) : 0;

    const uint32_t w = s.width;
    const uint8_t* p0 = planes[0].data();
    /* chroma planes of the 4:2:0 formats, contiguous or split */
    const auto layout = pixfmt::frame_layout(s.fourcc, s.width, s.height);
    // layout needs no check here: plane_sizes already got one for the same arguments. The lookup
    // covers both layouts, as a colour plane is found by its memory plane plus an offset in it.
    auto colour_plane = [&](int c) { return planes[layout->colour[c].memory_plane].data() + layout->colour[c].offset; };
    const uint8_t* uv = nullptr;  /* interleaved */
    const uint8_t* u = nullptr;
    const uint8_t* v = nullptr;
    const bool vu_order = layout->format->vu;
    if (layout->format->family == pixfmt::Family::semi_planar) uv = colour_plane(1);
    if (layout->format->family == pixfmt::Family::planar) {
        u = colour_plane(1);
        v = colour_plane(2);
    }

    // For height 480 these are rows 30, 240 and 449.
    for (uint32_t y : rows_to_check(s)) {
        for (uint32_t x = 0; x < w; ++x) {
            if (y == 0 && x < 4) continue;   /* the counter */
            const Expected e = expected_at(s, x, y, shift);
            const Expected pair = expected_at(s, x & ~1u, y & ~1u, shift);   /* what a chroma sample shows */
            switch (s.fourcc) {
            case V4L2_PIX_FMT_YUYV: {
                const uint8_t* row = p0 + size_t{y} * w * 2;
                if (row[x * 2] != e.yuv.y) return mismatch("Y", x, y, row[x * 2], e.yuv.y);
                const uint8_t* c = row + (x & ~1u) * 2;
                // YUYV shares chroma between two neighbours in one row only, hence the row stays y
                // here, unlike in pair.
                const Expected first = expected_at(s, x & ~1u, y, shift);
                if (c[1] != first.yuv.u) return mismatch("U", x, y, c[1], first.yuv.u);
                if (c[3] != first.yuv.v) return mismatch("V", x, y, c[3], first.yuv.v);
                break;
            }
            case V4L2_PIX_FMT_SBGGR12:
            case V4L2_PIX_FMT_SRGGB12: {
                const uint8_t* at = p0 + (size_t{y} * w + x) * 2;
                const unsigned got = at[0] | at[1] << 8;
                const bool rggb = s.fourcc == V4L2_PIX_FMT_SRGGB12;
                const bool even_row = (y & 1) == 0, even_col = (x & 1) == 0;
                uint8_t component;
                // On RGGB the even-row site is red and the odd-row one blue; BGGR swaps them. For
                // BGGR at (1,1), even_row and rggb are both false, so red is expected.
                if (even_row == even_col)   /* the two non-green sites of a 2x2 cell */
                    component = (even_row == rggb) ? e.rgb.r : e.rgb.b;
                else
                    component = e.rgb.g;
                if (got != v4l2sim::bayer_sample(component))
                    return mismatch("Bayer sample", x, y, got, v4l2sim::bayer_sample(component));
                break;
            }
            default: {
                if (p0[size_t{y} * w + x] != e.yuv.y) return mismatch("Y", x, y, p0[size_t{y} * w + x], e.yuv.y);
                const size_t crow = y / 2;
                if (uv) {
                    // An interleaved chroma row is w bytes, one pair for two pixels: x = 5 uses
                    // bytes 4 and 5.
                    const uint8_t* c = uv + crow * w + (x & ~1u);
                    const uint8_t cu = vu_order ? c[1] : c[0], cv = vu_order ? c[0] : c[1];
                    if (cu != pair.yuv.u) return mismatch("U", x, y, cu, pair.yuv.u);
                    if (cv != pair.yuv.v) return mismatch("V", x, y, cv, pair.yuv.v);
                } else if (u) {
                    const size_t at = crow * (w / 2) + x / 2;
                    if (u[at] != pair.yuv.u) return mismatch("U", x, y, u[at], pair.yuv.u);
                    if (v[at] != pair.yuv.v) return mismatch("V", x, y, v[at], pair.yuv.v);
                }
                break;
            }
            }
        }
    }
    return {};
}

std::string check_packed_frame(const FrameSpec& spec, std::span<const uint8_t> frame, std::optional<uint32_t> sequence)
{
    std::vector<std::span<const uint8_t>> planes;
    size_t at = 0;
    // Bytes after the last plane are ignored. An unknown format yields no planes, which
    // check_frame reports.
    for (size_t n : plane_sizes(spec.fourcc, spec.width, spec.height)) {
        if (at + n > frame.size()) return "frame shorter than its planes";
        planes.push_back(frame.subspan(at, n));
        at += n;
    }
    if (is_compressed(spec.fourcc)) planes = {frame};
    return check_frame(spec, planes, sequence);
}

}  // namespace simtest
