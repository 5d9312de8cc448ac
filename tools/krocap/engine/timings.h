/*
 * DV timings of a node's input (HDMI and other digital video receivers):
 * the ones it offers, the one it detects or is set to, setting one by
 * index or by size and rate, and the text v4l2-ctl's users read them in
 * ("1280x720p60").
 */
#pragma once

#include <linux/videodev2.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace krocap {

// "1280x720p60", "1920x1080i50", "640x480p59.94".
std::string timings_text(const v4l2_dv_timings& timings);
// The same with the pixel clock, for listings: "1280x720p60 (74.25 MHz)".
std::string timings_line(const v4l2_dv_timings& timings);
// Frames per second of BT.656/1120 timings, 0 when they say none.
double timings_rate(const v4l2_dv_timings& timings);

// VIDIOC_ENUM_DV_TIMINGS, in index order; empty when the input has none.
std::vector<v4l2_dv_timings> enum_timings(int fd);

// What the input receives: VIDIOC_QUERY_DV_TIMINGS, else (a receiver that
// cannot detect) VIDIOC_G_DV_TIMINGS. `query_errno` gets QUERY's errno
// when it failed (ENOLINK: no signal, ENOLCK: no lock, ERANGE: out of
// range), 0 when it answered or cannot detect.
std::optional<v4l2_dv_timings> current_timings(int fd, int* query_errno);

// Sets the timings `choice` names: an index of the ENUM_DV_TIMINGS list,
// or "WxHpRATE" ("1920x1080p60"; "i" for interlaced, the rate within 1 %,
// as v4l2-ctl's --set-dv-bt-timings width=,height=,fps= finds them). The
// set timings, or empty with `why` saying what went wrong.
std::optional<v4l2_dv_timings> set_timings(int fd, const std::string& choice, std::string* why);

// Whether `choice` is a timings choice set_timings takes (for usage errors).
bool is_timings_choice(const std::string& choice);

} // namespace krocap
