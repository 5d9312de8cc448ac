/*
 * What krocap asks the node itself before the plugin starts, so that a run
 * whose frames the framework could not use fails before its first frame,
 * saying why: a buffer type the node lacks, a format the driver would
 * substitute, an input without signal, DV timings that do not fill the
 * buffer. And after a capture failed, what became of the node. One
 * descriptor of its own for each; a question the node does not answer is
 * no failure (start then says what it can).
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config.h"

namespace krocap {

struct NodeCheck {
    std::optional<int32_t> input;      // the input the node is on now (G_INPUT)
    std::vector<std::string> lines;    // what krocap tells before start (timings, rectangles, warnings)
    std::string adjustment;            // a format the driver would give instead: "asked YUYV, the driver gives NV12"
    std::string reason;                // the exit reason when the run must not start, else empty
    std::string failure;               // and its line
    // The input's state as the node reports it, for the summary and the live
    // view: "input", "signal" and, for a digital input, "dv_timings".
    std::vector<std::pair<std::string, std::string>> input_status;
};
NodeCheck check_node(const Options& options);

// The failure's line for a driver that gives another format than asked
// (said before it as format_difference says it), with what the node offers.
std::string substituted_format(const Options& options, const std::string& offered);

// After a capture failed: why, when the node can tell ("the camera went
// away (ENODEV): /dev/video0 is gone", "no signal on input 3 (HDMI): ...");
// empty when it looks as before.
std::optional<std::string> check_node_after_failure(const Options& options);

} // namespace krocap
