/*
 * What krocap asks a capture node itself, beside the plugin: the formats it
 * offers, the input it is on, and which of its formats the plugin takes.
 */
#pragma once

#include <linux/videodev2.h>

#include <cstdint>
#include <optional>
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

// The formats the node offers, in ENUM_FMT order, both buffer types.
std::vector<uint32_t> offered_formats(const std::string& device);

// The same as text for messages: "YUYV, H264", or "nothing it lists".
std::string offered_text(const std::string& device);

// VIDIOC_G_INPUT on a descriptor of its own; empty when the node does not say.
std::optional<int32_t> current_input(const std::string& device);

// VIDIOC_ENUM_FMT of one buffer type, in order.
std::vector<v4l2_fmtdesc> enum_formats(int fd, uint32_t type);

} // namespace krocap
