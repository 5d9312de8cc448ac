/*
 * A camera's configuration, as the run takes it: what the user asked for
 * (the command line fills it in) and how it turns into the plugin's
 * property keys.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kro.h"

#include <pixfmt/pixfmt.h>

namespace krocap {

// The plugin's I/O method values (property "io").
enum class Io : uint32_t { read = 0, mmap = 1, userptr = 2 };
const char* io_name(Io io);

// A frame interval as the plugin hands it to the driver: fps_n goes into
// timeperframe.numerator and fps_d into its denominator, so the pair is
// seconds per frame (30 fps is 1/30, 12.5 fps is 2/25).
struct FrameInterval {
    uint32_t fps_n = 0;
    uint32_t fps_d = 0;
    bool given() const { return fps_n != 0 && fps_d != 0; }
    double rate() const { return given() ? static_cast<double>(fps_d) / fps_n : 0.0; }
};
// Parses a rate in frames per second: "30", "12.5", "29.97" or "30000/1001".
// "0" asks for no rate at all (the driver keeps its own). Empty on bad text.
std::optional<FrameInterval> parse_rate(const std::string& text);

// FourCC helpers of the shared format table: the first character in the
// lowest byte, as V4L2 defines them; parse_fourcc takes four printable
// characters.
using pixfmt::fourcc;
using pixfmt::fourcc_text;
using pixfmt::parse_fourcc;

// What the plugin is asked for when the user names a driver format: the
// multi-planar driver formats are the plugin's formats with a plane count.
struct RequestedFormat {
    uint32_t pixelformat = 0;          // property "pixelformat"
    std::optional<uint32_t> mplane;    // property "mplane", when the format implies one
};
RequestedFormat plugin_format_for(uint32_t driver_fourcc);
// The other way: the driver format the plugin asks for when given its
// `pixelformat` and a plane count (NV12 over 2 planes is NM12, I420 is YU12).
uint32_t driver_format_for(uint32_t pixelformat, std::optional<uint32_t> mplane);

struct Options {
    std::string plugin;                // empty: the plugin built beside the tool
    std::vector<std::string> devices;  // --device as given: "PATH[,key=value...]", one per camera
    std::string device = "/dev/video0"; // this camera's node (see camera_options)
    bool simulate = false;
    std::string sim_settings;          // "key=value;..." for the simulated camera

    uint32_t width = 640;
    uint32_t height = 480;
    std::string format_text = "YUYV";
    uint32_t pixelformat = 0;          // after the mapping above
    std::optional<uint32_t> mplane;
    std::string fps_text = "30";
    FrameInterval interval;
    // Downstream keeps release_threads x hold frames and a batch on its way,
    // and the driver two more: 2 + 8 + 2.
    uint32_t buffers = 12;
    Io io = Io::mmap;
    std::optional<uint32_t> buffersize;
    bool buffersize_auto = false;      // buffersize is the default for the format, not asked for
    uint32_t rotate = 0;
    std::optional<int32_t> input;
    uint32_t channel = 0;
    uint32_t ae = 1;
    uint32_t wdr = 0;
    std::string timings;               // --timings INDEX|WxHpRATE: DV timings set before start
    bool allow_letterbox = false;      // a DV source smaller or larger than the buffer is no failure

    bool isp = false;
    std::string ini_path;
    std::string opd_path;
    bool opd_tune = false;

    uint64_t frames = 100;             // 0: until interrupted
    uint32_t hold = 1;
    uint32_t release_threads = 2;
    uint32_t batch = 8;                // frames a downstream thread is woken for

    std::string out_path;              // "-": standard output
    bool append = false;               // --out appends instead of truncating
    std::string out_pattern;           // one file per frame, e.g. "frame-%04u.raw"
    std::string csv_path;              // one line per frame
    bool strict = false;               // a driver that grants less than asked fails the run
    bool list_devices = false;
    bool list_formats = false;
    bool list_timings = false;
    bool version = false;
    std::string png_path;
    std::string contact_sheet_path;
    bool status = false;
    std::string serve;                 // "[ADDR:]PORT" of the live view; empty: none
    std::vector<std::string> serve_hosts;   // --serve-host: names the view answers besides its address
    double serve_fps = 10;
    bool json = false;
    bool verbose = false;
    std::string phase_file;            // --phase-file: "capturing", then "stopping"
    bool picture_checks = true;        // --no-picture-checks turns them off
    bool allow_still = false;          // a frozen or black stream does not fail the run
    std::string expect;                // --expect: "bars", or empty
    std::string trace_requests;        // --trace-requests FILE: every request the plugin makes of the node
};

// Bytes of one uncompressed frame of `pixelformat` (a plugin or driver
// format), or a generous guess for compressed ones: the user-pointer buffer
// size when none is given, rounded up to whole pages.
uint32_t default_buffer_size(uint32_t pixelformat, uint32_t width, uint32_t height);

// Why `path` cannot be an output file, naming the option; empty when it
// can: an existing file that is writable (a regular one for `regular`) or
// a new name in a writable directory, and a name the system takes (no
// component over NAME_MAX, the whole under PATH_MAX).
enum class OutputKind { any, regular };
std::string check_output_path(const char* option, const std::string& path, OutputKind kind);
// The name-length part of it alone.
std::string check_name_length(const char* option, const std::string& path);

// Why a file the plugin is to read (--ini, --opd) cannot be read, naming
// the option; empty when both can.
std::string check_inputs(const Options& options);

// Fills a property structure with every key the options set.
void fill_properties(const Options& options, KroStructure* format);

} // namespace krocap
