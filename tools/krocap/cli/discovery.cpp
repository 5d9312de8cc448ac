#include "discovery.h"

#include <dirent.h>
#include <linux/videodev2.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "cli.h"
#include "engine/node.h"
#include "engine/simulation.h"
#include "engine/probe.h"
#include "engine/timings.h"

namespace krocap {
namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;

struct NodeCaps {
    std::string driver, card, bus;
    uint32_t caps = 0;
};

std::optional<NodeCaps> query_caps(int fd)
{
    v4l2_capability cap{};
    if (xioctl(fd, VIDIOC_QUERYCAP, &cap) == -1)
        return std::nullopt;
    NodeCaps n;
    n.driver = reinterpret_cast<const char*>(cap.driver);
    n.card = reinterpret_cast<const char*>(cap.card);
    n.bus = reinterpret_cast<const char*>(cap.bus_info);
    n.caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    return n;
}

bool is_capture(uint32_t caps)
{
    return caps & (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_CAPTURE_MPLANE);
}

std::string caps_text(uint32_t caps)
{
    std::string text;
    auto add = [&](uint32_t bit, const char* name) {
        if (caps & bit)
            text += (text.empty() ? "" : ", ") + std::string(name);
    };
    add(V4L2_CAP_VIDEO_CAPTURE, "capture");
    add(V4L2_CAP_VIDEO_CAPTURE_MPLANE, "multi-planar capture");
    add(V4L2_CAP_STREAMING, "streaming");
    add(V4L2_CAP_READWRITE, "read");
    return text;
}

// The number after "/dev/video", for sorting; large for other names.
long node_number(const std::string& path)
{
    const size_t at = path.find_last_not_of("0123456789");
    if (at == std::string::npos || at + 1 == path.size())
        return 1L << 30;
    return std::stol(path.substr(at + 1));
}

std::string interval_text(const v4l2_fract& f)
{
    char text[64];
    if (f.numerator == 0 || f.denominator == 0)
        return "?";
    std::snprintf(text, sizeof text, "%.3fs (%.3f fps)", static_cast<double>(f.numerator) / f.denominator,
                  static_cast<double>(f.denominator) / f.numerator);
    return text;
}

void list_intervals(std::ostream& out, int fd, uint32_t format, uint32_t width, uint32_t height, const char* indent)
{
    for (uint32_t i = 0; i < 64; ++i) {
        v4l2_frmivalenum f{};
        f.index = i;
        f.pixel_format = format;
        f.width = width;
        f.height = height;
        if (xioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &f) == -1)
            return;
        if (f.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
            out << indent << "Interval: Discrete " << interval_text(f.discrete) << "\n";
            continue;
        }
        out << indent << "Interval: " << (f.type == V4L2_FRMIVAL_TYPE_CONTINUOUS ? "Continuous " : "Stepwise ")
            << interval_text(f.stepwise.min) << " - " << interval_text(f.stepwise.max) << "\n";
        return;
    }
}

void list_sizes(std::ostream& out, int fd, uint32_t format, uint32_t current_width, uint32_t current_height)
{
    for (uint32_t i = 0; i < 256; ++i) {
        v4l2_frmsizeenum s{};
        s.index = i;
        s.pixel_format = format;
        if (xioctl(fd, VIDIOC_ENUM_FRAMESIZES, &s) == -1)
            return;
        if (s.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
            out << "\t\tSize: Discrete " << s.discrete.width << "x" << s.discrete.height << "\n";
            list_intervals(out, fd, format, s.discrete.width, s.discrete.height, "\t\t\t");
            continue;
        }
        const auto& w = s.stepwise;
        out << "\t\tSize: " << (s.type == V4L2_FRMSIZE_TYPE_CONTINUOUS ? "Continuous " : "Stepwise ")
            << w.min_width << "x" << w.min_height << " - " << w.max_width << "x" << w.max_height << " with step "
            << w.step_width << "/" << w.step_height << "\n";
        // A range of sizes: the intervals at the node's current size.
        if (current_width && current_height) {
            out << "\t\t\tat " << current_width << "x" << current_height << ":\n";
            list_intervals(out, fd, format, current_width, current_height, "\t\t\t");
        }
        return;
    }
}

std::pair<uint32_t, uint32_t> current_size(int fd, uint32_t type)
{
    v4l2_format f{};
    f.type = type;
    if (xioctl(fd, VIDIOC_G_FMT, &f) == -1)
        return {0, 0};
    return {f.fmt.pix.width, f.fmt.pix.height};
}

} // namespace

int list_devices(std::ostream& out, const std::vector<std::string>& extra)
{
    std::vector<std::string> paths = extra;
    if (DIR* dir = opendir("/dev")) {
        while (const dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.rfind("video", 0) == 0 && name.size() > 5 &&
                name.find_first_not_of("0123456789", 5) == std::string::npos)
                paths.push_back("/dev/" + name);
        }
        closedir(dir);
    }
    std::sort(paths.begin(), paths.end(), [](const std::string& a, const std::string& b) {
        return node_number(a) != node_number(b) ? node_number(a) < node_number(b) : a < b;
    });
    paths.erase(std::unique(paths.begin(), paths.end()), paths.end());

    // Grouped by the device (card and bus) the nodes belong to, in node order.
    std::vector<std::pair<std::string, std::vector<std::string>>> groups;
    int shown = 0;
    for (const std::string& path : paths) {
        const Descriptor fd = open_node(path);
        if (fd.get() < 0)
            continue;
        const auto caps = query_caps(fd.get());
        if (!caps || !is_capture(caps->caps))
            continue;
        const std::string title = caps->card + " (" + caps->bus + "), driver " + caps->driver + ":";
        auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == title; });
        if (group == groups.end())
            group = groups.insert(groups.end(), {title, {}});
        group->second.push_back(path + "\t" + caps_text(caps->caps));
        ++shown;
    }
    for (const auto& [title, nodes] : groups) {
        out << title << "\n";
        for (const std::string& node : nodes)
            out << "\t" << node << "\n";
        out << "\n";
    }
    return shown;
}

bool list_formats(std::ostream& out, std::ostream& err, const std::string& device)
{
    const Descriptor fd = open_node(device);
    if (fd.get() < 0) {
        const int e = errno;
        err << "krocap: " << device << ": " << std::strerror(e) << "\n";
        return false;
    }
    const auto caps = query_caps(fd.get());
    if (!caps || !is_capture(caps->caps)) {
        err << "krocap: " << device << " is no video capture node\n";
        return false;
    }
    out << device << ": " << caps->card << " (" << caps->bus << "), driver " << caps->driver << "\n";
    if (const auto input = current_input(device))
        out << "Input: " << *input << " (krocap keeps it unless --input says otherwise)\n";
    const struct {
        uint32_t cap, type;
        const char* name;
    } types[] = {
        {V4L2_CAP_VIDEO_CAPTURE, V4L2_BUF_TYPE_VIDEO_CAPTURE, "single-planar (Video Capture)"},
        {V4L2_CAP_VIDEO_CAPTURE_MPLANE, V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE, "multi-planar (Video Capture Multiplanar)"},
    };
    for (const auto& t : types) {
        if (!(caps->caps & t.cap))
            continue;
        out << "\nType: " << t.name << "\n";
        const auto [width, height] = current_size(fd.get(), t.type);
        for (const v4l2_fmtdesc& f : enum_formats(fd.get(), t.type)) {
            const PluginFormat* plugin = plugin_format(f.pixelformat);
            out << "\t[" << f.index << "]: '" << fourcc_text(f.pixelformat) << "' ("
                << reinterpret_cast<const char*>(f.description)
                << ((f.flags & V4L2_FMT_FLAG_COMPRESSED) ? ", compressed" : "") << ")  ";
            if (plugin)
                out << "plugin takes it: --format " << plugin->option
                    << (*plugin->note ? std::string(" (") + plugin->note + ")" : std::string()) << "\n";
            else
                out << "refused by the plugin\n";
            list_sizes(out, fd.get(), f.pixelformat, width, height);
        }
    }
    return true;
}

bool list_timings(std::ostream& out, std::ostream& err, const std::string& device, std::optional<int32_t> input)
{
    const Descriptor fd = open_node(device);
    if (fd.get() < 0) {
        const int e = errno;
        err << "krocap: " << device << ": " << std::strerror(e) << "\n";
        return false;
    }
    int index = input.value_or(-1);
    if (input && xioctl(fd.get(), VIDIOC_S_INPUT, &index) == -1) {
        const int e = errno;
        err << "krocap: " << device << ": input " << *input << ": " << std::strerror(e) << "\n";
        return false;
    }
    if (!input && xioctl(fd.get(), VIDIOC_G_INPUT, &index) == -1)
        index = 0;
    v4l2_input in{};
    in.index = static_cast<uint32_t>(index);
    const std::string name = "input " + std::to_string(index) +
                             (xioctl(fd.get(), VIDIOC_ENUMINPUT, &in) == 0
                                  ? " (" + std::string(reinterpret_cast<const char*>(in.name)) + ")"
                                  : std::string());
    const std::vector<v4l2_dv_timings> all = enum_timings(fd.get());
    if (!(in.capabilities & V4L2_IN_CAP_DV_TIMINGS) || all.empty()) {
        err << "krocap: " << device << ": " << name
            << " has no DV timings (HDMI and other digital inputs have them; --input N picks one)\n";
        return false;
    }
    int query_errno = 0;
    const auto now = current_timings(fd.get(), &query_errno);
    out << device << ": " << name << ", "
        << (now ? "now " + timings_line(*now) : std::string("no timings detected (") + std::strerror(query_errno) + ")")
        << "\n";
    for (size_t i = 0; i < all.size(); ++i)
        out << "\t[" << i << "]: " << timings_line(all[i]) << "\n";
    return true;
}

// --version, --list-devices, --list-formats, --list-timings: they look and leave.
int discover(const Options& options)
{
    std::string error;
    std::vector<Options> cameras = camera_options(options, &error);
    if (cameras.empty()) {
        std::cerr << "krocap: " << error << "\n";
        return 2;
    }
    if (options.version)
        return print_version(std::cout, options.plugin.empty() ? default_plugin_path() : options.plugin) ? kExitOk
                                                                                                          : kExitFailed;
    std::vector<std::string> simulated;
    if (options.simulate) {
        if (!simulation::serve(cameras, &error)) {
            std::cerr << "krocap: --simulate: " << error << "\n";
            return kExitFailed;
        }
        for (const Options& camera : cameras)
            simulated.push_back(camera.device);
    } else {
        simulation::stand_aside();
    }
    if (options.list_devices) {
        if (list_devices(std::cout, simulated) == 0) {
            std::cerr << "krocap: no video capture node on this machine (run with --simulate for the simulated "
                         "camera)\n";
            return kExitFailed;
        }
        return kExitOk;
    }
    bool all = true;
    for (const Options& camera : cameras)
        all &= options.list_timings ? list_timings(std::cout, std::cerr, camera.device, camera.input)
                                    : list_formats(std::cout, std::cerr, camera.device);
    return all ? kExitOk : kExitFailed;
}

} // namespace krocap
