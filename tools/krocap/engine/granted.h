/*
 * What the driver granted against what was asked: read back after start
 * (format, size, planes, bytes per line, frame interval), one line for each
 * difference, and the frames the driver skipped as the frame times show them
 * against the granted interval.
 */
#pragma once

#include <linux/videodev2.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config.h"
#include "probe.h"

namespace krocap {

struct Granted {
    std::optional<DeviceFormat> format;
    FrameInterval interval;            // seconds per frame as G_PARM gives it; not given when unknown
    // The part of the buffer the driver composes the picture into
    // (G_SELECTION's compose rectangle); not given when it cannot say.
    std::optional<v4l2_rect> compose;
};

// G_FMT and G_PARM on a descriptor of its own, for the buffer type the
// plugin uses (`multi_planar`) first.
Granted read_granted(const std::string& device, bool multi_planar);

// The driver format the plugin asks for, for these options.
uint32_t asked_driver_format(const Options& options);

// The driver's FourCC or plane count against what the plugin asks:
// "asked YUYV, the driver gives NV12", "asked NM12 in 2 planes, the driver
// gives 1"; empty when they agree. A run with such a difference fails: the
// framework would take the frames for the format asked.
std::string format_difference(const Options& options, const DeviceFormat& given);

// One line for each difference between the options and what was granted,
// e.g. "driver adjusted 641x479 to 640x478", "asked 10 fps, the driver runs at 30".
std::vector<std::string> adjustments(const Options& options, const Granted& granted);

// A picture that fills only part of the buffer (a source smaller than the
// frame, on any input): "the driver composes the picture into 640x480 at
// 0,0 of the 1280x720 buffer ..."; empty when it fills the buffer or the
// driver does not say.
std::string letterbox_difference(const Granted& granted);

// Frames missing before a frame whose duration is `duration_us`, at `interval_us`.
uint64_t missed_before(int64_t duration_us, double interval_us);

} // namespace krocap
