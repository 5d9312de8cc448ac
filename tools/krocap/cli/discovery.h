/*
 * Finding the camera before capturing from it: the capture nodes of the
 * machine grouped by the device they belong to (as v4l2-ctl --list-devices
 * groups them), the formats, sizes and frame intervals of one node with
 * what the plugin makes of each (as --list-formats-ext), and the input a
 * node is on.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace krocap {

// The driver FourCCs the plugin captures, and the --format that selects each.
struct PluginFormat {
    uint32_t driver_fourcc;
    const char* option;        // --format value
    const char* note;          // "", or what the option stands for
};
const PluginFormat* plugin_format(uint32_t driver_fourcc);
// "YUYV, NV12, ..." for messages.
std::string plugin_format_names();

// Every capture node: /dev/video* and, under --simulate, the simulated one
// (`extra`). Returns the number of capture nodes shown.
int list_devices(std::ostream& out, const std::vector<std::string>& extra);

// The node's formats in both buffer types it offers; false (with the
// reason written) when the node cannot be opened or is no capture node.
bool list_formats(std::ostream& out, std::ostream& err, const std::string& device);

// The formats the node offers, in ENUM_FMT order, both buffer types.
std::vector<uint32_t> offered_formats(const std::string& device);

// VIDIOC_G_INPUT on a descriptor of its own; empty when the node does not say.
std::optional<int32_t> current_input(const std::string& device);

} // namespace krocap
