/*
 * Reads single pixels and rows of a frame in place, through the shared
 * format table's layout and the driver's line lengths. Every read is
 * bounded by the planes' sizes: a driver's buffer is outside input.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include <pixfmt/pixfmt.h>

#include "picture.h"
#include "probe.h"

namespace krocap {

struct YuvSample {
    uint8_t y, u, v;
};

class FrameReader {
public:
    // Empty for formats without a YUV layout (compressed, Bayer).
    static std::optional<FrameReader> for_format(const DeviceFormat& format);

    void bind(std::span<const PlaneView> planes);
    uint32_t width() const { return layout_.width; }
    uint32_t height() const { return layout_.height; }
    uint8_t colour_planes() const { return layout_.colour_planes; }
    pixfmt::Family family() const { return layout_.format->family; }
    // Lines of colour plane c, and the bytes of picture in each.
    uint32_t lines(unsigned c) const { return layout_.colour[c].lines; }
    uint32_t row_bytes(unsigned c) const;
    uint32_t bytesperline(unsigned c) const { return layout_.colour[c].bytesperline; }
    // Colour plane c of the bound frame: where it starts and the bytes it
    // holds (null and 0 when the frame lacks it).
    struct Plane {
        const uint8_t* base = nullptr;
        size_t bytes = 0;
    };
    Plane plane(unsigned c) const { return c < 3 ? planes_[c] : Plane{}; }
    // Row y of colour plane c when `bytes` of it can be read, else null.
    const uint8_t* row(unsigned c, uint32_t y, size_t bytes) const;
    std::optional<uint8_t> luma(uint32_t x, uint32_t y) const;
    std::optional<YuvSample> yuv(uint32_t x, uint32_t y) const;

private:
    pixfmt::FrameLayout layout_;
    Plane planes_[3];
};

} // namespace krocap
