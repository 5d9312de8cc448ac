/*
 * --expect bars: the test pattern control switched to its colour bars, and
 * a frame read against the bars of the shared table: order, colour within a
 * tolerance, geometry and no shear, from the frame's own planes.
 */
#include <linux/videodev2.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

#include <pixfmt/bars.h>

#include "checks.h"
#include "frame_reader.h"

namespace krocap {
namespace {

// Per channel, after a BT.601 limited-range conversion: wide enough for a
// driver that encodes in BT.709 (vivid at HD sizes), well below the 64
// levels between 75% and 100% bars.
constexpr int kTolerance = 48;
// Points read across each bar, on rows spread over the lower half of the
// picture (the upper one holds markers and text overlays).
constexpr uint32_t kPointsPerBar = 6;
constexpr uint32_t kRows = 8;

struct Rgb {
    int r, g, b;
};

int clamp8(double v)
{
    return std::clamp(static_cast<int>(v + 0.5), 0, 255);
}

Rgb to_rgb(const YuvSample& s)
{
    const double y = 1.164 * (s.y - 16), u = s.u - 128, v = s.v - 128;
    return {clamp8(y + 1.596 * v), clamp8(y - 0.392 * u - 0.813 * v), clamp8(y + 2.017 * u)};
}

bool near(const Rgb& seen, const pixfmt::BarColour& want)
{
    return std::abs(seen.r - want.r) <= kTolerance && std::abs(seen.g - want.g) <= kTolerance &&
           std::abs(seen.b - want.b) <= kTolerance;
}

std::string rgb_text(int r, int g, int b)
{
    return "RGB " + std::to_string(r) + "," + std::to_string(g) + "," + std::to_string(b);
}

// The bar whose colour is nearest, to say what was seen.
const pixfmt::BarColour& nearest(const Rgb& seen, const pixfmt::ColourBars& bars)
{
    const pixfmt::BarColour* best = &bars.bars[0];
    int best_distance = 1 << 30;
    for (const pixfmt::BarColour& bar : bars.bars) {
        const int d = std::abs(seen.r - bar.r) + std::abs(seen.g - bar.g) + std::abs(seen.b - bar.b);
        if (d < best_distance) {
            best_distance = d;
            best = &bar;
        }
    }
    return *best;
}

std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

bool names_bars(const std::string& item)
{
    const std::string name = lower(item);
    const bool bars = name.find("colorbar") != std::string::npos || name.find("color bar") != std::string::npos ||
                      name.find("colourbar") != std::string::npos || name.find("colour bar") != std::string::npos;
    // Bars that move, lie across, fade or are colour-converted are not the
    // eight still vertical bars read here.
    for (const char* other : {"moving", "horizontal", "fade", "csc", "gray", "grey"})
        if (name.find(other) != std::string::npos)
            return false;
    return bars;
}

} // namespace

std::string bars_difference(const FrameReader& f, const pixfmt::ColourBars& bars)
{
    const uint32_t w = f.width(), h = f.height();
    if (w < 16 || h < 2)
        return "the frame is too small for bars";
    const uint32_t bar_width = w / 8;
    const uint32_t margin = std::max<uint32_t>(2, w / 64);
    for (uint32_t k = 0; k < kRows; ++k) {
        const uint32_t y = h / 2 + k * (h / 2 - 1) / (kRows - 1);
        for (uint32_t bar = 0; bar < 8; ++bar) {
            const uint32_t left = bar * w / 8 + margin;
            const uint32_t span = bar_width > 2 * margin ? bar_width - 2 * margin : 1;
            for (uint32_t i = 0; i < kPointsPerBar; ++i) {
                const uint32_t x = left + i * span / kPointsPerBar;
                const auto sample = f.yuv(x, y);
                const pixfmt::BarColour& want = bars.bars[bar];
                if (!sample)
                    return "row " + std::to_string(y) + " cannot be read: the planes are smaller than the format";
                const Rgb seen = to_rgb(*sample);
                if (near(seen, want))
                    continue;
                return "bar " + std::to_string(bar + 1) + " (" + want.name + ") at row " + std::to_string(y) +
                       ", column " + std::to_string(x) + ": expected " + bars.name + " " + want.name + " " +
                       rgb_text(want.r, want.g, want.b) + ", seen " + rgb_text(seen.r, seen.g, seen.b) + " (" +
                       nearest(seen, bars).name + "; Y'CbCr " + std::to_string(sample->y) + "," +
                       std::to_string(sample->u) + "," + std::to_string(sample->v) + ")";
            }
        }
    }
    return {};
}

// The node's test pattern menu: the standard control, else one a driver
// names "Test Pattern" among its own (vivid's lies in its private class).
std::optional<v4l2_queryctrl> test_pattern_control(int fd)
{
    const auto usable = [](const v4l2_queryctrl& c) {
        return c.type == V4L2_CTRL_TYPE_MENU && !(c.flags & V4L2_CTRL_FLAG_DISABLED);
    };
    v4l2_queryctrl control{};
    control.id = V4L2_CID_TEST_PATTERN;
    if (xioctl(fd, VIDIOC_QUERYCTRL, &control) == 0 && usable(control))
        return control;
    v4l2_queryctrl next{};
    next.id = V4L2_CTRL_FLAG_NEXT_CTRL;
    // Bounded: a driver that answers the same control again ends the walk.
    for (int guard = 0; guard < 4096 && xioctl(fd, VIDIOC_QUERYCTRL, &next) == 0; ++guard) {
        const std::string name(reinterpret_cast<const char*>(next.name), strnlen(reinterpret_cast<const char*>(next.name), sizeof next.name));
        if (lower(name) == "test pattern" && usable(next))
            return next;
        const uint32_t after = next.id;
        next = v4l2_queryctrl{};
        next.id = after | V4L2_CTRL_FLAG_NEXT_CTRL;
    }
    return std::nullopt;
}

std::optional<BarsPattern> select_bars_pattern(const std::string& device)
{
    Descriptor node = open_node(device);
    if (node.get() < 0)
        return std::nullopt;
    const std::optional<v4l2_queryctrl> control = test_pattern_control(node.get());
    if (!control)
        return std::nullopt;
    v4l2_control current{};
    current.id = control->id;
    if (xioctl(node.get(), VIDIOC_G_CTRL, &current) != 0)
        return std::nullopt;
    for (int32_t index = control->minimum; index <= control->maximum; ++index) {
        v4l2_querymenu item{};
        item.id = control->id;
        item.index = static_cast<uint32_t>(index);
        if (xioctl(node.get(), VIDIOC_QUERYMENU, &item) != 0)
            continue;
        const std::string name(reinterpret_cast<const char*>(item.name), strnlen(reinterpret_cast<const char*>(item.name), sizeof item.name));
        if (!names_bars(name))
            continue;
        v4l2_control set{};
        set.id = control->id;
        set.value = index;
        if (xioctl(node.get(), VIDIOC_S_CTRL, &set) != 0)
            return std::nullopt;
        BarsPattern pattern;
        pattern.name = name;
        pattern.control = control->id;
        pattern.index = index;
        pattern.previous = current.value;
        // A name that says 75% is vivid's default bars; any other bars are full level.
        pattern.bars = name.find("75%") != std::string::npos ? &pixfmt::bars_75 : &pixfmt::bars_100;
        return pattern;
    }
    return std::nullopt;
}

void restore_pattern(const std::string& device, const BarsPattern& pattern)
{
    if (pattern.previous == pattern.index)
        return;
    Descriptor node = open_node(device);
    v4l2_control set{};
    set.id = pattern.control;
    set.value = pattern.previous;
    if (node.get() >= 0)
        xioctl(node.get(), VIDIOC_S_CTRL, &set);
}

} // namespace krocap
