/*
 * The pixel formats the tools, the simulated camera and the test checkers
 * know: FourCC names, how a frame's colour planes lie in its memory planes,
 * their line lengths and sizes. One table for all of them (the plugin keeps
 * its own: it links only the C library).
 */
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pixfmt {

// A FourCC as V4L2 defines it: the first character in the lowest byte.
constexpr uint32_t fourcc(char a, char b, char c, char d)
{
    return static_cast<uint32_t>(static_cast<uint8_t>(a)) | static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24;
}
// Four characters; those that are not printable show as '.'.
std::string fourcc_text(uint32_t value);
// Four printable characters, or empty.
std::optional<uint32_t> parse_fourcc(std::string_view text);

enum class Family : uint8_t {
    packed_yuv,    // YUYV: Y0 U Y1 V
    semi_planar,   // NV12/NV21: a luma plane, then interleaved chroma
    planar,        // YU12: luma, then U, then V
    compressed,    // MJPG, PJPG, JPEG, H264: a payload of varying length
    bayer,         // 12-bit samples in 16-bit little-endian words
};

struct Format {
    uint32_t fourcc;
    const char* description;   // as a V4L2 driver's ENUM_FMT names it
    Family family;
    uint8_t memory_planes;     // buffer planes: NM12 has 2, YM12 3, the rest 1
    uint32_t contiguous;       // the one-memory-plane format of the same picture (NM12: NV12; itself when one)
    uint8_t chroma_h;          // chroma subsampling: pixels per chroma sample across ...
    uint8_t chroma_v;          // ... and down (4:2:0: 2 and 2; 4:2:2: 2 and 1; none: 1 and 1)
    bool vu = false;           // V before U (NV21)
    bool rggb = false;         // Bayer order RGGB rather than BGGR

    uint8_t colour_planes() const
    {
        return family == Family::semi_planar ? 2 : family == Family::planar ? 3 : 1;
    }
    bool compressed() const { return family == Family::compressed; }
    bool jpeg() const { return compressed() && fourcc != pixfmt::fourcc('H', '2', '6', '4'); }
};

inline constexpr std::array<Format, 13> formats = {{
    {fourcc('Y', 'U', 'Y', 'V'), "YUYV 4:2:2", Family::packed_yuv, 1, fourcc('Y', 'U', 'Y', 'V'), 2, 1},
    {fourcc('N', 'V', '1', '2'), "Y/CbCr 4:2:0", Family::semi_planar, 1, fourcc('N', 'V', '1', '2'), 2, 2},
    {fourcc('N', 'V', '2', '1'), "Y/CrCb 4:2:0", Family::semi_planar, 1, fourcc('N', 'V', '2', '1'), 2, 2, true},
    {fourcc('Y', 'U', '1', '2'), "Planar YUV 4:2:0", Family::planar, 1, fourcc('Y', 'U', '1', '2'), 2, 2},
    {fourcc('N', 'M', '1', '2'), "Y/CbCr 4:2:0 (N-C)", Family::semi_planar, 2, fourcc('N', 'V', '1', '2'), 2, 2},
    {fourcc('N', 'M', '2', '1'), "Y/CrCb 4:2:0 (N-C)", Family::semi_planar, 2, fourcc('N', 'V', '2', '1'), 2, 2, true},
    {fourcc('Y', 'M', '1', '2'), "Planar YUV 4:2:0 (N-C)", Family::planar, 3, fourcc('Y', 'U', '1', '2'), 2, 2},
    {fourcc('M', 'J', 'P', 'G'), "Motion-JPEG", Family::compressed, 1, fourcc('M', 'J', 'P', 'G'), 1, 1},
    {fourcc('P', 'J', 'P', 'G'), "GSPCA PJPG", Family::compressed, 1, fourcc('P', 'J', 'P', 'G'), 1, 1},
    {fourcc('J', 'P', 'E', 'G'), "JFIF JPEG", Family::compressed, 1, fourcc('J', 'P', 'E', 'G'), 1, 1},
    {fourcc('H', '2', '6', '4'), "H.264", Family::compressed, 1, fourcc('H', '2', '6', '4'), 1, 1},
    {fourcc('B', 'G', '1', '2'), "12-bit Bayer BGBG/GRGR", Family::bayer, 1, fourcc('B', 'G', '1', '2'), 1, 1},
    {fourcc('R', 'G', '1', '2'), "12-bit Bayer RGRG/GBGB", Family::bayer, 1, fourcc('R', 'G', '1', '2'), 1, 1, false,
     true},
}};

const Format* find(uint32_t fourcc);
// A FourCC name of the table, or "I420", the common name of YU12; null otherwise.
const Format* find(std::string_view name);
// The format that holds `contiguous`'s picture in `memory_planes` buffer planes (NV12 in 2: NM12); null when none.
const Format* split(uint32_t contiguous, uint32_t memory_planes);

// Where one colour plane (Y, UV, U or V; the whole frame for packed,
// Bayer and compressed formats) lies.
struct ColourPlane {
    uint8_t memory_plane = 0;   // the buffer plane that holds it
    uint64_t offset = 0;        // from the start of that buffer plane
    uint32_t bytesperline = 0;
    uint32_t lines = 0;
    uint64_t bytes() const { return uint64_t{bytesperline} * lines; }
};

struct FrameLayout {
    const Format* format = nullptr;
    uint32_t width = 0;
    uint32_t height = 0;
    uint8_t colour_planes = 0;
    std::array<ColourPlane, 3> colour{};
    uint8_t memory_planes = 0;
    std::array<uint32_t, 3> bytesperline{};   // of each buffer plane (0 for compressed frames)
    std::array<uint64_t, 3> sizeimage{};      // bytes each buffer plane needs
    uint64_t total() const { return sizeimage[0] + sizeimage[1] + sizeimage[2]; }
};

/*
 * The layout of a width x height frame. `bytesperline` holds the line
 * lengths a driver reported for its buffer planes (missing or 0: lines
 * without padding). Chroma lines are as many as half the luma lines,
 * rounded up; contiguous chroma lines are as long as the luma lines
 * (semi-planar) or half as long (planar), as V4L2 defines them. A
 * compressed frame's buffer is sized for 12 bits per pixel, with no lines.
 * Empty for a format the table does not hold.
 */
std::optional<FrameLayout> frame_layout(uint32_t fourcc, uint32_t width, uint32_t height,
                                        std::span<const uint32_t> bytesperline = {});

} // namespace pixfmt
