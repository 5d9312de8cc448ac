/*
 * Checks that a frame holds the simulated camera's test picture: static
 * colour bars with the grey marker block in the top-left corner of the
 * unflipped picture, the frame counter in the first bytes of the first
 * plane, or the camera's header for compressed formats.
 */
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <span>

namespace capture {

struct Picture {
    uint32_t fourcc;          /* the format the driver delivers */
    uint32_t width;
    uint32_t height;
    bool hflip = false;
    bool vflip = false;
};

struct PlaneBytes {
    const uint8_t* data;
    size_t size;
};

/* The frame in `planes` (one per memory plane of the format) is the test
 * picture with frame counter `sequence`. */
::testing::AssertionResult shows_test_picture(const Picture& picture, std::span<const PlaneBytes> planes,
                                              uint32_t sequence);

} // namespace capture
