/*
 * Colour bars as test pattern generators draw them: eight vertical bars of
 * equal width, left to right white, yellow, cyan, green, magenta, red, blue,
 * black, at full level ("100%", as the simulated camera draws them) or at
 * three quarters ("75%", vivid's default). One table for the tools that
 * check a captured picture against them.
 */
#pragma once

#include <array>
#include <cstdint>

namespace pixfmt {

struct BarColour {
    const char* name;
    uint8_t r, g, b;
};

struct ColourBars {
    const char* name;   // "100%" or "75%"
    std::array<BarColour, 8> bars;
};

inline constexpr ColourBars bars_100 = {"100%",
                                        {{{"white", 255, 255, 255},
                                          {"yellow", 255, 255, 0},
                                          {"cyan", 0, 255, 255},
                                          {"green", 0, 255, 0},
                                          {"magenta", 255, 0, 255},
                                          {"red", 255, 0, 0},
                                          {"blue", 0, 0, 255},
                                          {"black", 0, 0, 0}}}};

inline constexpr ColourBars bars_75 = {"75%",
                                       {{{"white", 191, 191, 191},
                                         {"yellow", 191, 191, 0},
                                         {"cyan", 0, 191, 191},
                                         {"green", 0, 191, 0},
                                         {"magenta", 191, 0, 191},
                                         {"red", 191, 0, 0},
                                         {"blue", 0, 0, 191},
                                         {"black", 0, 0, 0}}}};

// The bar under picture column x of a picture `width` wide.
constexpr unsigned bar_under(uint32_t x, uint32_t width)
{
    return width ? static_cast<unsigned>(uint64_t{x} * 8 / width) : 0;
}

}  // namespace pixfmt
