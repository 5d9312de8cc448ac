/*
 * Verifies a captured frame by recomputing, at a small grid of sample points, the bytes the camera
 * should have drawn there. shows_test_picture checks the plane count, then either hands a
 * compressed frame to check_compressed or compares the counter and the samples in the format's
 * layout. colour_at supplies the expected colours, and one Sampler carries the first failure
 * through the run, so later checks change nothing once something has differed.
 */
#include "frame_check.h"

#include <linux/videodev2.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "v4l2sim/v4l2sim.h"
#include <pixfmt/pixfmt.h>

namespace capture {
namespace {

using pixfmt::fourcc_text;

struct Colour {
    v4l2sim::Yuv yuv;
    v4l2sim::Rgb rgb;
};

uint32_t le32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

/* What the camera draws at output pixel (x, y). */
Colour colour_at(const Picture& p, uint32_t x, uint32_t y)
{
    // Flips are undone first, so the marker and bars are looked up in the unflipped scene. At
    // width 640 with hflip, x = 600 maps to px = 39, inside the marker's 80 columns when py is
    // below height / 8.
    const uint32_t px = p.hflip ? p.width - 1 - x : x;
    const uint32_t py = p.vflip ? p.height - 1 - y : y;
    if (py < p.height / 8 && px < p.width / 8)
        return {v4l2sim::marker_yuv, v4l2sim::marker_rgb};
    const unsigned bar = v4l2sim::bar_at(px, p.width);
    return {v4l2sim::bar_yuv[bar], v4l2sim::bar_rgb[bar]};
}

/* Compares sampled bytes and describes the first difference. */
class Sampler {
public:
    explicit Sampler(const Picture& picture) : picture_(picture) {}

    // Records a failure instead of reading when the bytes lie outside the plane. A width of 2
    // compares a little-endian 16-bit value, the default a single byte.
    void expect(const char* what, const PlaneBytes& plane, size_t offset, unsigned expected, unsigned width = 1)
    {
        if (!failure_.empty())
            return;
        if (offset + width > plane.size) {
            fail(what, offset, "beyond the plane", expected, 0);
            return;
        }
        unsigned got = plane.data[offset];
        if (width == 2)
            got |= static_cast<unsigned>(plane.data[offset + 1]) << 8;
        if (got != expected)
            fail(what, offset, "differs", expected, got);
    }

    // Call it before expect on the same plane: a short plane is then reported by its total size
    // rather than by the first sample that falls outside.
    void need(const char* what, const PlaneBytes& plane, size_t bytes)
    {
        if (failure_.empty() && plane.size < bytes) {
            std::ostringstream out;
            out << what << " holds " << plane.size << " bytes, the picture needs " << bytes;
            failure_ = out.str();
        }
    }

    void fail_with(const std::string& text)
    {
        if (failure_.empty())
            failure_ = text;
    }

    const std::string& failure() const { return failure_; }

private:
    void fail(const char* what, size_t offset, const char* how, unsigned expected, unsigned got)
    {
        std::ostringstream out;
        out << fourcc_text(picture_.fourcc) << " " << what << " at byte " << offset << " " << how << ": expected "
            << expected << ", got " << got;
        failure_ = out.str();
    }

    // A reference, so the Picture must outlive the Sampler.
    const Picture& picture_;
    std::string failure_;
};

/* Columns at every bar's centre, inside the marker and at the right edge;
 * rows inside the marker band, in the middle and near the bottom. */
std::vector<uint32_t> sample_columns(const Picture& p)
{
    std::vector<uint32_t> columns;
    // Clearing the low bit keeps these columns on the first pixel of a chroma pair. For width 640
    // they are 40, 120 and so on to 600, followed by 638.
    for (uint32_t bar = 0; bar < 8; ++bar)
        columns.push_back((bar * p.width / 8 + p.width / 16) & ~1u);
    columns.push_back(p.width - 2);
    return columns;
}

std::vector<uint32_t> sample_rows(const Picture& p)
{
    // For height 480 this gives rows 30, 240, 478 and 479; the last two share one 4:2:0 chroma
    // row.
    return {(p.height / 16) & ~1u, (p.height / 2) & ~1u, (p.height - 2) & ~1u, p.height - 1};
}

void check_compressed(const Picture& p, const PlaneBytes& plane, uint32_t sequence, Sampler& sampler)
{
    // The size is tested before any byte is read; the extra 2 bytes are the end marker.
    if (plane.size < v4l2sim::compressed_header_size + 2) {
        sampler.fail_with("compressed frame of " + std::to_string(plane.size) + " bytes has no header");
        return;
    }
    const uint8_t* d = plane.data;
    // JPEG start of image followed by a comment segment, which holds the camera's fields: the
    // magic at byte 4, then little-endian words from byte 12 on.
    const bool jpeg = d[0] == 0xff && d[1] == 0xd8 && d[2] == 0xff && d[3] == 0xfe;
    if (!jpeg || memcmp(d + 4, v4l2sim::compressed_magic, 8) != 0)
        sampler.fail_with("compressed frame does not start with the camera's header");
    else if (le32(d + 12) != p.fourcc)
        sampler.fail_with("compressed header names " + fourcc_text(le32(d + 12)));
    else if (le32(d + 16) != sequence)
        sampler.fail_with("compressed header counts " + std::to_string(le32(d + 16)) + ", expected " +
                          std::to_string(sequence));
    else if (le32(d + 20) != p.width || le32(d + 24) != p.height)
        sampler.fail_with("compressed header has another size");
    else if (le32(d + 28) != plane.size)
        sampler.fail_with("payload of " + std::to_string(le32(d + 28)) + " bytes in a block of " +
                          std::to_string(plane.size));
    else if (d[plane.size - 2] != 0xff || d[plane.size - 1] != 0xd9)
        sampler.fail_with("compressed frame does not end with FF D9");
}

} // namespace

::testing::AssertionResult shows_test_picture(const Picture& p, std::span<const PlaneBytes> planes,
                                              uint32_t sequence)
{
    Sampler sampler(p);
    const uint32_t w = p.width, h = p.height;
    const size_t luma = static_cast<size_t>(w) * h;
    const size_t quarter = static_cast<size_t>(w / 2) * (h / 2);
    auto plane = [&](size_t i) { return i < planes.size() ? planes[i] : PlaneBytes{nullptr, 0}; };

    size_t expected_planes = 1;
    switch (p.fourcc) {
    case V4L2_PIX_FMT_NV12M:
        expected_planes = 2;
        break;
    case V4L2_PIX_FMT_YUV420M:
        expected_planes = 3;
        break;
    default:
        break;
    }
    if (planes.size() != expected_planes)
        return ::testing::AssertionFailure() << fourcc_text(p.fourcc) << " frame in " << planes.size()
                                             << " planes, expected " << expected_planes;

    if (p.fourcc == V4L2_PIX_FMT_MJPEG || p.fourcc == V4L2_PIX_FMT_PJPG) {
        check_compressed(p, plane(0), sequence, sampler);
    } else {
        const PlaneBytes first = plane(0);
        sampler.need("plane 0", first, 4);
        // The counter is read directly, not through expect, so an earlier failure has to be ruled
        // out first.
        if (sampler.failure().empty() && le32(first.data + v4l2sim::counter_offset) != sequence)
            sampler.fail_with("frame counter " + std::to_string(le32(first.data)) + ", expected " +
                              std::to_string(sequence));
        for (uint32_t y : sample_rows(p)) {
            for (uint32_t x : sample_columns(p)) {
                const Colour c = colour_at(p, x, y);
                // Chroma is shared by a pixel pair (and, in 4:2:0, a row pair).
                const Colour pair = colour_at(p, x & ~1u, y);
                // An odd row such as 479 takes its chroma from row 478, since both share one
                // sample row in 4:2:0.
                const Colour quad = colour_at(p, x & ~1u, y & ~1u);
                switch (p.fourcc) {
                case V4L2_PIX_FMT_YUYV: {
                    sampler.need("plane 0", first, luma * 2);
                    // Each pixel pair takes 4 bytes, Y U Y V. At width 640, pixel (40, 30) has Y
                    // at 38480, and its pair's U and V at 38481 and 38483.
                    const size_t at = static_cast<size_t>(y) * w * 2 + x * 2;
                    sampler.expect("Y", first, at, c.yuv.y);
                    const size_t pair_at = static_cast<size_t>(y) * w * 2 + (x & ~1u) * 2;
                    sampler.expect("U", first, pair_at + 1, pair.yuv.u);
                    sampler.expect("V", first, pair_at + 3, pair.yuv.v);
                    break;
                }
                case V4L2_PIX_FMT_NV12:
                case V4L2_PIX_FMT_NV12M: {
                    const bool split = p.fourcc == V4L2_PIX_FMT_NV12M;
                    const PlaneBytes uv = split ? plane(1) : PlaneBytes{first.data + luma, first.size - luma};
                    // Luma is checked first: if the contiguous plane is shorter than that, the
                    // size computed for uv has wrapped, and the recorded failure keeps expect from
                    // reading through it.
                    sampler.need("luma", first, luma);
                    sampler.need("chroma", uv, luma / 2);
                    sampler.expect("Y", first, static_cast<size_t>(y) * w + x, c.yuv.y);
                    // Interleaved UV rows are as wide as luma rows: pixel (40, 30) gives 15 * 640
                    // + 40 = 9640 for U and 9641 for V.
                    const size_t at = static_cast<size_t>(y / 2) * w + (x & ~1u);
                    sampler.expect("U", uv, at, quad.yuv.u);
                    sampler.expect("V", uv, at + 1, quad.yuv.v);
                    break;
                }
                case V4L2_PIX_FMT_YUV420:
                case V4L2_PIX_FMT_YUV420M: {
                    const bool split = p.fourcc == V4L2_PIX_FMT_YUV420M;
                    const PlaneBytes u = split ? plane(1) : PlaneBytes{first.data + luma, quarter};
                    const PlaneBytes v = split ? plane(2) : PlaneBytes{first.data + luma + quarter, quarter};
                    // In the contiguous layout u and v are given their sizes without looking at
                    // the block, so the whole 460800 bytes of a 640 x 480 frame are required here.
                    sampler.need("luma", first, split ? luma : luma + 2 * quarter);
                    sampler.need("U plane", u, quarter);
                    sampler.need("V plane", v, quarter);
                    sampler.expect("Y", first, static_cast<size_t>(y) * w + x, c.yuv.y);
                    const size_t at = static_cast<size_t>(y / 2) * (w / 2) + x / 2;
                    sampler.expect("U", u, at, quad.yuv.u);
                    sampler.expect("V", v, at, quad.yuv.v);
                    break;
                }
                case V4L2_PIX_FMT_SBGGR12:
                case V4L2_PIX_FMT_SRGGB12: {
                    sampler.need("plane 0", first, luma * 2);
                    enum { R, G, B };
                    const bool rggb = p.fourcc == V4L2_PIX_FMT_SRGGB12;
                    // Colour of the sample by row and column parity. Green lies on the same
                    // diagonal in both orders; red and blue swap.
                    const int order[2][2] = {{rggb ? R : B, G}, {G, rggb ? B : R}};
                    const int which = order[y & 1][x & 1];
                    const uint8_t component = which == R ? c.rgb.r : which == G ? c.rgb.g : c.rgb.b;
                    sampler.expect("sample", first, (static_cast<size_t>(y) * w + x) * 2,
                                   v4l2sim::bayer_sample(component), 2);
                    break;
                }
                default:
                    // Reached at the first sample, so a format added to the tests needs a case
                    // here, and a plane count above if it uses several planes.
                    return ::testing::AssertionFailure() << "no picture check for " << fourcc_text(p.fourcc);
                }
            }
        }
    }
    if (!sampler.failure().empty())
        return ::testing::AssertionFailure() << sampler.failure();
    return ::testing::AssertionSuccess();
}

} // namespace capture
