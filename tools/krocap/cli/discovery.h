/*
 * Finding the camera before capturing from it: the capture nodes of the
 * machine grouped by the device they belong to (as v4l2-ctl --list-devices
 * groups them), the formats, sizes and frame intervals of one node with
 * what the plugin makes of each (as --list-formats-ext).
 */
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "engine/node.h"

namespace krocap {

// Every capture node: /dev/video* and, under --simulate, the simulated one
// (`extra`). Returns the number of capture nodes shown.
int list_devices(std::ostream& out, const std::vector<std::string>& extra);

// The node's formats in both buffer types it offers; false (with the
// reason written) when the node cannot be opened or is no capture node.
bool list_formats(std::ostream& out, std::ostream& err, const std::string& device);

// The DV timings of the node's input (`input`, else the one it is on), as
// v4l2-ctl --list-dv-timings gives them, one line each; false (with the
// reason written) when the input has none.
bool list_timings(std::ostream& out, std::ostream& err, const std::string& device, std::optional<int32_t> input);

} // namespace krocap
