/*
 * Checks that bytes captured from the simulated camera carry its test
 * picture: the colour bars (or gradient), the marker block in the corner
 * the flips put it in, and the frame counter. Used on frames taken in
 * process and on frames that v4l2-ctl saved to a file.
 */
#pragma once

#include <v4l2sim/v4l2sim.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace simtest {

struct FrameSpec {
    uint32_t fourcc = V4L2_PIX_FMT_YUYV;
    uint32_t width = 640;
    uint32_t height = 480;
    bool hflip = false;
    bool vflip = false;
    v4l2sim::Pattern pattern = v4l2sim::Pattern::bars;
};

/* Bytes of each memory plane of a frame of fourcc (M formats have 2 or 3). */
std::vector<size_t> plane_sizes(uint32_t fourcc, uint32_t width, uint32_t height);
/* All planes together, as v4l2-ctl writes them one after the other. */
size_t frame_size(uint32_t fourcc, uint32_t width, uint32_t height);

/* The counter of an uncompressed frame: 32-bit little-endian at the start of plane 0. */
uint32_t frame_counter(std::span<const uint8_t> plane0);

/*
 * Empty when the frame matches; otherwise what differs. The sequence, when
 * given, must be the frame's counter (and, for moving bars, sets the shift).
 */
std::string check_frame(const FrameSpec& spec, const std::vector<std::span<const uint8_t>>& planes,
                        std::optional<uint32_t> sequence = std::nullopt);

/* The same for a frame whose planes lie one after the other in one block. */
std::string check_packed_frame(const FrameSpec& spec, std::span<const uint8_t> frame,
                               std::optional<uint32_t> sequence = std::nullopt);

}  // namespace simtest
