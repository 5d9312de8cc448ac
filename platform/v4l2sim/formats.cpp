/* The pixel formats the simulated node knows and their byte layouts. */
#include "sim.h"

#include <algorithm>

namespace v4l2sim::detail {

// Filters the shared pixel format table down to what the simulated node supports, and works out
// frame geometry from it. Lookups and layouts both go through one list, built on first use and
// then constant, so pointers into it stay valid. Sizes are expected to be adjusted before a layout
// is computed.
const std::vector<FormatInfo>& known_formats()
{
    static const std::vector<FormatInfo> formats = [] {
        std::vector<FormatInfo> offered;
        for (const FormatInfo& f : pixfmt::formats)
            if (f.fourcc != V4L2_PIX_FMT_JPEG) offered.push_back(f);
        return offered;
    }();
    return formats;
}

const FormatInfo* find_format(uint32_t fourcc)
{
    for (const FormatInfo& f : known_formats())
        if (f.fourcc == fourcc) return &f;
    return nullptr;
}

std::string fourcc_text(uint32_t fourcc) { return pixfmt::fourcc_text(fourcc); }

// Text that does not parse gives 0.
uint32_t fourcc_from_text(std::string_view text) { return pixfmt::parse_fourcc(text).value_or(0); }

void adjust_size(uint32_t& width, uint32_t& height)
{
    // Clearing bit 0 after the clamp makes the size even: 641 becomes 640.
    width = std::clamp(width, min_size, max_size) & ~1u;
    height = std::clamp(height, min_size, max_size) & ~1u;
}

Layout layout_of(uint32_t fourcc, uint32_t width, uint32_t height)
{
    Layout l;
    l.fourcc = fourcc;
    l.width = width;
    l.height = height;
    // Checking find_format first keeps JPEG without a layout, whatever pixfmt could compute for
    // it.
    const auto table = find_format(fourcc) ? pixfmt::frame_layout(fourcc, width, height) : std::nullopt;
    if (!table) return l;
    l.num_planes = table->memory_planes;
    for (uint32_t p = 0; p < table->memory_planes; ++p) {
        l.bytesperline[p] = table->bytesperline[p];
        l.sizeimage[p] = static_cast<uint32_t>(table->sizeimage[p]);   /* sizes are clamped to 4096x4096 */
    }
    return l;
}

// A configured size can only enlarge a plane: with a need of 614400, 700000 wins but 500000 is
// ignored.
uint32_t plane_size(const Layout& layout, uint32_t p, const std::vector<uint32_t>& sizes)
{
    const uint32_t need = layout.sizeimage[p];
    return p < sizes.size() ? std::max(need, sizes[p]) : need;
}

}  // namespace v4l2sim::detail
