#include "options.h"

#include "engine/timings.h"
#include "outputs/outputs.h"

#include <CLI/CLI.hpp>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <iostream>

#ifdef KROCAP_WITH_SERVE
#include "view/view.h"
#endif

namespace krocap {
namespace {

const char* const kDescription =
    "krocap: capture frames through the v4l2src plugin as the framework does it.\n"
    "Loads the plugin, configures one instance through setformat, starts it, runs the\n"
    "streaming loop (one create per frame) and hands every frame, in batches, to downstream\n"
    "worker threads that hold it for a while and release it, then stops and finalizes.\n";

const char* const kFooter =
    "Frame rate: --fps RATE sends the frame interval 1/RATE in seconds, the way a V4L2\n"
    "driver reads timeperframe: fps_n (the numerator) = 1 and fps_d (the denominator) =\n"
    "RATE for whole rates, e.g. --fps 30 sends fps_n=1 fps_d=30; a fractional rate is\n"
    "sent as the smallest whole fraction, e.g. --fps 12.5 sends fps_n=2 fps_d=25 and\n"
    "--fps 30000/1001 sends fps_n=1001 fps_d=30000. --fps 0 sends no interval.\n"
    "\n"
    "Formats: YUYV, NV12, NV21, YU12 (or I420), MJPG, PJPG, BG12, RG12 as the plugin takes\n"
    "them; NM12, NM21 and YM12 name the multi-planar driver formats and stand for NV12,\n"
    "NV21 and YU12 with --mplane 2, 2 and 3.\n"
    "\n"
    "Several cameras: each --device runs its own plugin instance and streaming thread;\n"
    "the downstream threads are shared. Settings after the path apply to that camera\n"
    "alone and override the options: width, height, format, fps, buffers, io, mplane,\n"
    "input, channel, rotate, ae, wdr, out, out-pattern, csv, png, contact-sheet and sim\n"
    "(the simulated camera's settings, \"key=value;...\"), e.g.\n"
    "  krocap -d /dev/video0 -d /dev/video1,format=NV12,width=1280,height=720\n"
    "With several cameras --out, --out-pattern, --csv, --png and --contact-sheet are\n"
    "named per camera (out=, out-pattern=, csv=, png=, contact-sheet=). Two outputs that\n"
    "name one file, and a node named twice, are bad usage.\n"
    "\n"
    "Bring-up: --list-devices shows the capture nodes, --list-formats (with -d) what the\n"
    "node offers and which of it the plugin takes. After start krocap reads back what\n"
    "the driver granted and prints one line for each thing it changed; --strict makes\n"
    "that a failure.\n"
    "\n"
    "Outputs: --out truncates FILE (--append appends); --out - writes the frames to\n"
    "standard output and the summary to standard error. --out-pattern 'frame-%04u.raw'\n"
    "writes frame N (from 0) to its own file. --csv FILE writes one line per frame:\n"
    "index, pts, duration, sequence, bytes per plane, frame type, release latency.\n"
    "Every output path is checked before streaming starts.\n"
    "\n"
    "Ctrl-C ends the capture cleanly (stop, finalize, summary); a second Ctrl-C leaves\n"
    "at once with exit status 130, also while start is still waiting for a frame.\n"
    "\n"
    "A reader of --out that goes away (krocap --out - | head) ends the capture cleanly,\n"
    "as Ctrl-C does. A FIFO output without a reader is waited for, and said so; a\n"
    "signal then leaves at once (130 for SIGINT, 143 for SIGTERM).\n"
    "\n"
    "Live view: bound to loopback it answers only Host 127.0.0.1, localhost or [::1]\n"
    "(421 otherwise); bound to another address also that address and each\n"
    "--serve-host NAME, and it is then reachable without authentication.\n"
    "\n"
    "Exit status: 0 success (also when the reader of --out left a run of -n 0); 1 start\n"
    "or capture failed, an output cannot be written (checked before streaming), --plugin\n"
    "is not a regular file, standard output or error is closed, a requested file or\n"
    "frame was not written, or --strict and the driver did not grant what was asked;\n"
    "2 bad usage; 130 left at once on a second Ctrl-C; 130 or 143 on the first signal\n"
    "while an output FIFO waits for its reader.\n";

// A range check lets NaN through (every comparison with it is false), and
// infinities are no rate: every floating-point option takes finite values.
const CLI::Validator kFinite(
    [](const std::string& text) {
        double value = 0;
        if (!CLI::detail::lexical_cast(text, value) || !std::isfinite(value))
            return std::string("'" + text.substr(0, 32) + "' is not a finite number");
        return std::string();
    },
    "FINITE");

// Plain argument names for --help and the manual page ("--width N"), the
// default said after the text, rather than the parser's forms
// ("UINT:UINT in [1 - 16384]=640").
CLI::Option* shown(CLI::Option* option, const char* name)
{
    option->option_text(name);
    if (const std::string fallback = option->get_default_str(); !fallback.empty())
        option->description(option->get_description() + " (default " + fallback + ")");
    return option;
}

} // namespace

std::optional<std::string> settle_options(Options& o)
{
    const auto driver_format = parse_fourcc(o.format_text);
    if (!driver_format)
        return std::string("--format: '" + o.format_text + "' is not a FourCC of four characters");
    const RequestedFormat requested = plugin_format_for(*driver_format);
    o.pixelformat = requested.pixelformat;
    if (requested.mplane) {
        if (o.mplane && *o.mplane != *requested.mplane)
            return std::string("--format " + o.format_text + " is a " + std::to_string(*requested.mplane) +
                               "-plane format; it does not go with --mplane " + std::to_string(*o.mplane));
        o.mplane = requested.mplane;
    }

    const auto interval = parse_rate(o.fps_text);
    if (!interval)
        return std::string("--fps: '" + o.fps_text + "' is not a rate such as 30, 12.5 or 30000/1001");
    o.interval = *interval;

    if (o.buffersize_auto)
        o.buffersize.reset();
    o.buffersize_auto = o.io == Io::userptr && !o.buffersize;
    if (o.buffersize_auto)
        o.buffersize = default_buffer_size(*driver_format, o.width, o.height);
    if ((!o.ini_path.empty() || !o.opd_path.empty() || o.opd_tune) && !o.isp)
        return std::string("--ini, --opd and --opd-tune need --isp");
    return std::nullopt;
}

std::variant<Options, int> parse_options(int argc, char** argv)
{
    Options o;
    CLI::App app(kDescription, "krocap");
    app.footer(kFooter);
    app.get_formatter()->column_width(34);

    std::string io_text = "mmap";
    int32_t input = -1;
    shown(app.add_option("--plugin", o.plugin,
                   "the plugin to load (default: the one installed with krocap, else the one its build "
                   "tree built)"), "PATH");
    shown(app.add_option("-d,--device", o.devices,
                   "capture node, or N for /dev/videoN; repeat it for several cameras, each with its own "
                   "settings after commas: PATH,width=W,format=F,... (see below); default /dev/video0"), "PATH[,KEY=VALUE...]");
    std::string frames_text = std::to_string(o.frames);
    app.add_flag("--list-devices", o.list_devices, "list the capture nodes with their driver, card and bus, then leave");
    app.add_flag("--list-formats", o.list_formats,
                 "list the node's formats, sizes and frame intervals, and which the plugin takes, then leave");
    app.add_flag("--list-timings", o.list_timings,
                 "list the DV timings the node's input offers (with --input, that input's), then leave");
    app.add_flag("--version", o.version, "print the version, the commit and the plugin with its build id");
    app.add_flag("--simulate", o.simulate,
                 "serve the node and /dev/ion from the simulated camera (for a machine without a camera)");
    shown(app.add_option("--sim", o.sim_settings,
                   "settings of the simulated camera, \"key=value;...\" (e.g. \"unpaced=1;paint=once\")"), "\"KEY=VALUE;...\"");
    shown(app.add_option("--width", o.width, "frame width")->capture_default_str()->check(CLI::Range(1u, 16384u)), "N");
    shown(app.add_option("--height", o.height, "frame height")->capture_default_str()->check(CLI::Range(1u, 16384u)), "N");
    shown(app.add_option("-f,--format", o.format_text, "pixel format FourCC (see below)")->capture_default_str(), "FOURCC");
    shown(app.add_option("--fps", o.fps_text, "frames per second (see below)")->capture_default_str(), "RATE");
    shown(app.add_option("--buffers", o.buffers, "driver buffers")->capture_default_str()->check(CLI::Range(1u, 32u)), "N");
    shown(app.add_option("--io", io_text, "I/O method")->capture_default_str()->check(
        CLI::IsMember({"mmap", "userptr", "read"})), "mmap|userptr|read");
    shown(app.add_option("--buffersize", o.buffersize,
                   "bytes of each user-pointer buffer (default: one frame, whole pages)"), "BYTES");
    shown(app.add_option("--mplane", o.mplane, "plane count to ask for (2 or 3 select multi-planar buffers)")
        ->check(CLI::Range(0u, 8u)), "N");
    shown(app.add_option("--rotate", o.rotate, "0 none, 1 both flips, 2 horizontal, 3 vertical")
        ->capture_default_str()
        ->check(CLI::Range(0u, 3u)), "0-3");
    shown(app.add_option("--input", input, "video input index (default: the one the node is on)")->check(
        CLI::Range(0, 255)), "N");
    shown(app.add_option("--channel", o.channel, "channel number stamped on every frame")->capture_default_str(), "N");
    shown(app.add_option("--ae", o.ae, "automatic exposure and gain, 0 or 1")->capture_default_str()->check(
        CLI::Range(0u, 1u)), "0|1");
    shown(app.add_option("--wdr", o.wdr, "wide-dynamic-range mode handed to the driver")->capture_default_str(), "N");
    shown(app.add_option("--timings", o.timings,
                   "DV timings to set on the input before start (HDMI and other digital inputs): an index of "
                   "--list-timings, or WxHpRATE such as 1920x1080p60"), "INDEX|WxHpRATE");
    app.add_flag("--allow-letterbox", o.allow_letterbox,
                 "a source whose picture fills only part of the buffer asked (DV timings, a compose rectangle) is no failure");
    app.add_flag("--isp", o.isp, "drive the ISP channel of the node");
    shown(app.add_option("--ini", o.ini_path, "ISP tuning blob to push"), "FILE");
    shown(app.add_option("--opd", o.opd_path, "AE region blob to push"), "FILE");
    app.add_flag("--opd-tune", o.opd_tune, "fetch the AE statistics of every frame");
    shown(app.add_option("-n,--frames", frames_text, "frames to capture; 0 runs until Ctrl-C")->capture_default_str(), "N");
    shown(app.add_option("--hold", o.hold, "frames each downstream thread keeps before releasing the oldest")
        ->capture_default_str()
        ->check(CLI::Range(0u, 64u)), "N");
    shown(app.add_option("--release-threads", o.release_threads, "downstream threads that hold and release frames")
        ->capture_default_str()
        ->check(CLI::Range(1u, 16u)), "K");
    shown(app.add_option("--batch", o.batch,
                   "frames handed to a downstream thread at a time: it is woken once for them (sooner when the "
                   "driver would be left fewer than two buffers, or the plugin waits for one)")
        ->capture_default_str()
        ->check(CLI::Range(1u, 32u)), "B");
    shown(app.add_option("-o,--out", o.out_path, "write every frame's planes, raw, to FILE (- for standard output)"), "FILE");
    app.add_flag("--append", o.append, "--out appends to FILE instead of truncating it");
    shown(app.add_option("--out-pattern", o.out_pattern, "one raw file per frame, named by PATTERN, e.g. 'frame-%04u.raw'"), "PATTERN");
    shown(app.add_option("--csv", o.csv_path, "one line per frame to FILE (see below)"), "FILE");
    app.add_flag("--strict", o.strict, "fail (exit 1) when the driver grants other than what was asked");
    shown(app.add_option("--png", o.png_path, "the last frame as a PNG (JPEG frames as .jpg, as they came)"), "FILE");
    shown(app.add_option("--contact-sheet", o.contact_sheet_path, "thumbnails of frames spread over the run, as a PNG"), "FILE");
    app.add_flag("--status", o.status, "after the capture, print the camera status read back with getformat");
#ifdef KROCAP_WITH_SERVE
    shown(app.add_option("--serve", o.serve,
                   "while capturing, serve a live view over HTTP on [ADDR:]PORT (address 127.0.0.1 unless named; "
                   "port 0: any free one, printed); its /frames.csv holds the last " +
                       std::to_string(kLiveRecords) + " frames' --csv lines"), "[ADDR:]PORT");
    shown(app.add_option("--serve-host", o.serve_hosts,
                   "a name the live view answers to (repeat for more) when it listens on an address other than "
                   "loopback; it always answers its address and 127.0.0.1, localhost, [::1]; other Host headers "
                   "get 421"), "NAME");
    shown(app.add_option("--serve-fps", o.serve_fps, "pictures per second the live view encodes at most")
        ->capture_default_str()
        ->check(kFinite)
        ->check(CLI::Range(0.1, 60.0)), "RATE");
#endif
    app.add_flag("--json", o.json, "print the summary as one JSON object on standard output");
    app.add_flag("--verbose", o.verbose, "show every trace of the plugin (otherwise warnings and errors)");
    // A callback rather than CLI11's negated flag, whose help shows "{false}".
    app.add_flag_callback("--no-picture-checks", [&o] { o.picture_checks = false; },
                          "skip the picture checks (frozen, black, flat, clipped, sheared, plane order)");
    app.add_flag("--allow-still", o.allow_still, "a frozen or black stream does not fail the run");
    shown(app.add_option("--expect", o.expect,
                   "bars: switch the node's test pattern to its colour bars and fail unless the frames show them")
        ->check(CLI::IsMember({"bars"})), "bars");
    shown(app.add_option("--trace-requests", o.trace_requests,
                   "write every request the plugin makes of the node, with its reply and errno, to FILE"), "FILE");
    shown(app.add_option("--phase-file", o.phase_file,
                   "write \"capturing\" to FILE once every camera streams and \"stopping\" before the first one "
                   "stops, for a sampler of the process"), "FILE");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int status = app.exit(e);
        return status == 0 ? 0 : 2;
    }

    auto usage_error = [](const std::string& message) {
        std::cerr << "krocap: " << message << "\nRun with --help for more information.\n";
        return 2;
    };

    if (frames_text.empty() || frames_text.find_first_not_of("0123456789") != std::string::npos || frames_text.size() > 10 || std::stoull(frames_text) > kMostFrames)
        return usage_error("--frames: '" + frames_text + "' is not a frame count from 0 (until Ctrl-C) to " +
                           std::to_string(kMostFrames));
    o.frames = std::stoull(frames_text);
    if (!o.sim_settings.empty() && !o.simulate)
        return usage_error("--sim needs --simulate");
    if (o.version || o.list_devices || o.list_formats || o.list_timings) {
        if (input >= 0)
            o.input = input;
        return o;
    }
    if (!o.timings.empty() && !is_timings_choice(o.timings))
        return usage_error("--timings: '" + o.timings + "' is not an index or WxHpRATE such as 1920x1080p60");
    if (!o.out_pattern.empty())
        if (const std::string why = check_out_pattern(o.out_pattern); !why.empty())
            return usage_error("--out-pattern '" + o.out_pattern + "': " + why);
    if (o.append && (o.out_path.empty() || o.out_path == "-"))
        return usage_error("--append needs --out FILE");

    o.io = io_text == "read" ? Io::read : io_text == "userptr" ? Io::userptr : Io::mmap;
    if (input >= 0)
        o.input = input;
    if (const auto error = settle_options(o))
        return usage_error(*error);
    if (!o.sim_settings.empty() && !o.simulate)
        return usage_error("--sim needs --simulate");
    std::string error;
    if (camera_options(o, &error).empty())
        return usage_error(error);
#ifdef KROCAP_WITH_SERVE
    if (!o.serve.empty() && !is_serve_address(o.serve))
        return usage_error("--serve: '" + o.serve + "' is not [ADDR:]PORT, e.g. 8080, 0 or 0.0.0.0:8080");
    if (!o.serve_hosts.empty() && o.serve.empty())
        return usage_error("--serve-host needs --serve");
#endif
    return o;
}

} // namespace krocap
