/*
 * krocap's command line: the options as the user gives them, and each
 * camera's settings over the common ones.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/engine.h"

namespace krocap {

// The most frames --frames takes: beyond it a count is a typing error.
constexpr uint64_t kMostFrames = 1000000000;

// Either the options or the exit status to leave with at once (0 after
// --help, 2 for bad usage, with the message already printed).
std::variant<Options, int> parse_options(int argc, char** argv);

// Derives what follows from the texts (the plugin format, the interval, the
// user-pointer buffer size); the message of the first bad one otherwise.
std::optional<std::string> settle_options(Options& options);

// The options of each camera: one per --device (a single /dev/video0 when
// none is given), the device's own settings applied over the common ones.
// Empty, with the message in `error`, when a device's settings are bad.
std::vector<Options> camera_options(const Options& options, std::string* error);

} // namespace krocap
