/*
 * The one table of settings: every key V4L2SIM_CONFIG (and configure())
 * takes, what its value is, what the node starts with or what the fault
 * does, and for a fault where it acts. The parsers in settings.cpp are bound
 * to it entry by entry at compile time, and README.md's two settings tables
 * are checked against it by a test (tests/sim/settings_readme_test.cpp), so
 * the code, the key list and the documentation cannot drift apart.
 *
 * Header only and plain data, so that the test reads it without the library.
 */
#pragma once

#include <cstddef>
#include <iterator>
#include <string_view>

namespace v4l2sim::detail {

struct SettingInfo {
    enum class Group { simulator, node, fault };
    std::string_view key;
    Group group;
    std::string_view value;     /* what the value is */
    std::string_view meaning;   /* simulator and node settings: the default; faults: the effect */
    std::string_view where = {};   /* faults: the calls it acts on */
};

namespace setting_table {
using Group = SettingInfo::Group;
inline constexpr SettingInfo settings[] = {
    /* of the whole simulator */
    {"device", Group::simulator, "path: the device later keys apply to (created if new)", "`/dev/video0`"},
    {"paths", Group::simulator, "comma-separated paths: exactly these capture nodes", "`/dev/video0`"},
    {"ion", Group::simulator, "`off`, `on`, or the path of the ION device", "`/dev/ion`"},
    {"log_file", Group::simulator, "append every request of every device to this file, one line each", "none"},
    /* of the current node */
    {"caps", Group::node, "comma list of `capture`, `mplane`, `streaming`, `readwrite`, or `none`", "all four"},
    {"driver", Group::node, "VIDIOC_QUERYCAP `driver` text", "`v4l2sim`"},
    {"card", Group::node, "VIDIOC_QUERYCAP `card` text", "`v4l2sim camera`"},
    {"bus_info", Group::node, "VIDIOC_QUERYCAP `bus_info` text", "`platform:v4l2sim-N`"},
    {"formats", Group::node, "comma list of FourCCs offered, in ENUM_FMT order", "all 12"},
    {"format", Group::node, "FourCC after open", "`YUYV`"},
    {"size", Group::node, "`WIDTHxHEIGHT` after open; also the crop bounds", "`640x480`"},
    {"inputs", Group::node, "number of camera inputs", "1"},
    {"input_types", Group::node,
     "comma list of `camera` or `hdmi`, input by input, raising `inputs` to its length: an `hdmi` input is "
     "named \"HDMI N\" (\"Camera N\" otherwise), has V4L2_IN_CAP_DV_TIMINGS and answers the DV timings "
     "requests (QUERY/G/S/ENUM_DV_TIMINGS, DV_TIMINGS_CAP; ENODATA on a camera input, ENOTTY on a node without "
     "an `hdmi` input); the format takes its timings' size on open, S_INPUT and S_DV_TIMINGS, and a larger S_FMT "
     "gets the picture at the timings' size in its top-left corner, black around it",
     "all `camera`"},
    {"dv_timings", Group::node,
     "the `hdmi` inputs' timings after open (the CEA-861 ones, in ENUM_DV_TIMINGS order): `640x480p60`, "
     "`720x480p60`, `1280x720p50`, `1280x720p60`, `1920x1080p30`, `1920x1080p50`, `1920x1080p60`, "
     "`3840x2160p30`; S_DV_TIMINGS changes them",
     "`1280x720p60`"},
    {"source", Group::node,
     "`WIDTHxHEIGHT` or `none`: the picture a camera input sends, drawn at that size in the top-left corner of "
     "the buffer (cut to it), black around it; also the crop bounds. G_SELECTION's compose targets give the "
     "rectangle the picture covers, for either kind of input",
     "none (the picture fills the buffer)"},
    {"input_status", Group::node,
     "comma list, input by input, of `ok`, `no_signal`, `no_power`, `no_sync`, `no_color`: VIDIOC_ENUMINPUT "
     "`status` (V4L2_IN_ST_NO_SIGNAL, _NO_POWER, _NO_SYNC with _NO_H_LOCK, _NO_COLOR); without signal, power or "
     "sync the frames are noise (as vivid's with no signal) and QUERY_DV_TIMINGS fails with ENOLINK (ENOLCK "
     "without sync); `no_color` frames carry the picture with neutral chroma (grey RGB)",
     "all `ok`"},
    {"stride_error", Group::node,
     "`N` bytes, -65536 to 65536: the producer writes each plane's rows N bytes further apart (N/2 for the "
     "half-width chroma planes of YU12/YM12) than the `bytesperline` G/S_FMT report, so the picture shears; "
     "rows that would run past their plane are cut there",
     "0"},
    {"swap_planes", Group::node,
     "`1`: the chroma comes out swapped: the U and V planes of YU12/YM12 trade places, the interleaved U,V of "
     "NV12/NM12 (and NV21/NM21) come as V,U, and YUYV carries V where U belongs",
     "0"},
    {"input", Group::node,
     "the input the node is on (below `inputs`), as another program may have left it; `inputs`, `size` and the "
     "other node-defining keys put it back to 0, so give it after them",
     "0"},
    {"crop", Group::node, "`0`: CROPCAP, G/S_CROP and crop selections give ENOTTY", "1"},
    {"memory", Group::node, "comma list of `mmap`, `userptr` accepted by REQBUFS", "both"},
    {"interval", Group::node, "frame interval `N/D` seconds", "`1/30`"},
    {"fps", Group::node, "frame rate `N` (interval 1/N)", "30"},
    {"unpaced", Group::node, "`1`: complete each queued buffer at once", "0"},
    {"parm", Group::node,
     "how S_PARM's timeperframe paces: `interval` (seconds per frame, standard), `rate` (frames per second, as "
     "the vendor capture driver reads it), `ignore` (the configured rate stays, and S_PARM's reply and G_PARM "
     "report it, as a driver that cannot change its rate does)",
     "`interval`"},
    {"pattern", Group::node,
     "`bars`, `moving` (one bar to the left per frame), `gradient`, `black` (no marker, no counter), `noise` "
     "(random bytes every frame, no counter); also the test pattern control's value",
     "`bars`"},
    {"paint", Group::node,
     "`frame` (draw every frame) or `once` (draw each buffer once, then only the counter: for benchmarks)",
     "`frame`"},
    {"frozen", Group::node,
     "`1`: every frame carries the same picture, that of sequence 0 with its counter (a stuck sensor); the "
     "buffers' `sequence` still counts",
     "0"},
    {"payload", Group::node, "bytes of a compressed frame", "20000"},
    {"plane_sizes", Group::node,
     "comma list of bytes per buffer plane, in plane order (`460800`, `327680,163840`), or `none`: where an "
     "entry is above the format's need it is the plane's `sizeimage` in G/S/TRY_FMT, its QUERYBUF `length` and "
     "the least a user-pointer plane must hold; missing or smaller entries take the need",
     "none"},
    {"fill", Group::node, "the byte fresh memory-mapped buffers hold, decimal or `0x` hexadecimal", "0"},
    {"min_buffers", Group::node, "REQBUFS clamps the count to at least this", "1"},
    {"max_buffers", Group::node, "REQBUFS clamps the count to at most this", "32"},
    {"exposure_auto", Group::node, "control V4L2_CID_EXPOSURE_AUTO: `present`, `absent` or `disabled`",
     "`present`"},
    {"autogain", Group::node, "control V4L2_CID_AUTOGAIN: `present`, `absent` or `disabled`", "`present`"},
    {"hflip", Group::node, "control V4L2_CID_HFLIP: `present`, `absent` or `disabled`", "`present`"},
    {"vflip", Group::node, "control V4L2_CID_VFLIP: `present`, `absent` or `disabled`", "`present`"},
    {"bitrate", Group::node, "control V4L2_CID_MPEG_VIDEO_BITRATE: `present`, `absent` or `disabled`",
     "`present`"},
    {"test_pattern", Group::node,
     "control V4L2_CID_TEST_PATTERN, a menu of the patterns (\"100% Colorbar\", \"Moving 100% Colorbar\", "
     "\"Gray Ramp\", \"100% Black\", \"Noise\", as vivid names them): `present`, `absent` or `disabled`",
     "`present`"},
    {"log", Group::node, "record requests (`0` for none)", "1"},
    {"log_limit", Group::node, "request log entries kept", "200000"},
    /* faults of the current node */
    {"fault", Group::fault, "`OP:ERRNO[:TIMES[:SKIP]]`",
     "OP fails with ERRNO TIMES times (default 1) after SKIP calls went through. OP is a request (`VIDIOC_DQBUF` "
     "or `DQBUF`) or `open`, `close`, `stat`, `mmap`, `munmap`, `read`, `select`, `poll`; ERRNO a name (`EIO`) or "
     "number",
     "the call OP"},
    {"eintr", Group::fault, "`OP:TIMES`", "EINTR TIMES times before OP goes through", "the call OP"},
    {"eagain", Group::fault, "`TIMES`", "EAGAIN from DQBUF", "DQBUF"},
    {"grant", Group::fault, "`N[:TIMES]`", "REQBUFS with a nonzero count grants N buffers", "REQBUFS"},
    {"planes", Group::fault, "`P[:TIMES]`", "G_FMT reports `num_planes` P (0-255), also in a single-planar reply",
     "G_FMT"},
    {"dq_index", Group::fault, "`I[:TIMES]`", "DQBUF takes the next buffer but reports index I (default once)",
     "DQBUF"},
    {"oversize", Group::fault, "`N[:TIMES]`", "DQBUF reports `bytesused` N bytes beyond the buffer (default once)",
     "DQBUF"},
    {"dq_empty", Group::fault, "`TIMES`", "DQBUF reports `bytesused` 0 (every plane)", "DQBUF"},
    {"dq_error", Group::fault, "`TIMES`", "DQBUF sets `V4L2_BUF_FLAG_ERROR` (the data is corrupt)", "DQBUF"},
    {"dq_stamp_back", Group::fault, "`MS[:TIMES]`",
     "DQBUF reports a timestamp MS ms before the frame's (default once)", "DQBUF"},
    {"dq_flags", Group::fault, "`FLAGS[:TIMES]`",
     "DQBUF adds these buffer flags to its reply, e.g. 16 for V4L2_BUF_FLAG_PFRAME (default once)", "DQBUF"},
    {"dq_sequence", Group::fault, "`S[:TIMES]`",
     "DQBUF reports sequence number S instead of the frame's (default once); the frame's bytes keep their own",
     "DQBUF"},
    {"hold", Group::fault, "`1`", "no frames until released: select/poll time out, blocking DQBUF waits",
     "the producer"},
    {"hold_after", Group::fault, "`N`", "hold once N frames were produced", "the producer"},
    {"unplug_after", Group::fault, "`N`",
     "the node vanishes after N frames: ENODEV from every request, `read` and `mmap`; select/poll ready with an "
     "error (POLLERR, POLLHUP); `open` and `stat` give ENOENT; `close` works",
     "the producer, then every call"},
    {"drop_every", Group::fault, "`N` (2 or more)",
     "the frame of every Nth slot (sequence N-1, 2N-1, ...) never arrives: its sequence number is skipped and, "
     "paced, its interval passes empty, as when a sensor's frame finds no buffer; `frames_dropped()` counts these "
     "and the frames dropped for want of a queued buffer",
     "the producer"},
};
}  // namespace setting_table

/* Whether the keys of table, from `first` on, are `keys` in the same order (for the static_asserts that bind
   the parsers to the table). */
template <typename Entry, size_t N>
constexpr bool keys_follow_table(const Entry (&entries)[N], size_t first)
{
    if (first + N > std::size(setting_table::settings)) return false;
    for (size_t i = 0; i < N; ++i)
        if (entries[i].key != setting_table::settings[first + i].key) return false;
    return true;
}

}  // namespace v4l2sim::detail
