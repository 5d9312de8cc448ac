/*
 * /state and /metrics: the summary of every camera as --json prints it,
 * and the same figures in the Prometheus text format. Each is made again
 * only when a camera posted a new copy of its report or its health
 * changed, however many ask in between: a request costs little more than
 * sending its bytes.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model.h"

namespace krocap {

// The content type of the Prometheus text format that /metrics speaks.
inline constexpr const char* kMetricsType = "text/plain; version=0.0.4; charset=utf-8";

// A label value as the text format wants it: backslash, double quote and
// line feed escaped.
std::string metric_label_value(const std::string& text);

class LiveView::Summaries {
public:
    explicit Summaries(std::vector<LiveView*> views) : views_(std::move(views)) {}
    // On the server's thread only.
    const std::string& state();
    std::string metrics();

private:
    struct Made {
        std::vector<uint64_t> posts;        // each camera's copy it was made from
        std::vector<std::string> states;    // each camera's health then
        std::string text;
        bool made = false;
    };
    // Whether `made` still holds for the copies and health of now.
    bool current(Made& made);

    std::vector<LiveView*> views_;
    Made state_;
    Made metrics_;
    std::vector<std::string> age_labels_;   // each camera's labels, for its last frame's age
    std::vector<int64_t> last_frame_ns_;
};

} // namespace krocap
