/*
 * The options of each camera of a run: "--device PATH,key=value,..." names
 * the node and the settings of that camera alone.
 */
#include <CLI/CLI.hpp>

#include <filesystem>
#include <functional>
#include <string_view>

#include "options.h"
#include "outputs/outputs.h"

namespace krocap {
namespace {

constexpr const char* kDefaultDevice = "/dev/video0";

// "N" names /dev/videoN.
std::string device_path(const std::string& text)
{
    if (!text.empty() && text.size() < 4 && text.find_first_not_of("0123456789") == std::string::npos)
        return "/dev/video" + text;
    return text;
}

template <typename Number>
bool number_into(const std::string& text, Number& to, Number low, Number high)
{
    Number value{};
    if (!CLI::detail::lexical_cast(text, value) || value < low || value > high)
        return false;
    to = value;
    return true;
}

struct Setting {
    std::string_view key;
    std::function<bool(Options&, const std::string&)> apply;
};

const Setting kSettings[] = {
    {"width", [](Options& o, const std::string& v) { return number_into(v, o.width, 1u, 16384u); }},
    {"height", [](Options& o, const std::string& v) { return number_into(v, o.height, 1u, 16384u); }},
    {"format", [](Options& o, const std::string& v) { o.format_text = v; o.mplane.reset(); return true; }},
    {"fps", [](Options& o, const std::string& v) { o.fps_text = v; return true; }},
    {"buffers", [](Options& o, const std::string& v) { return number_into(v, o.buffers, 1u, 32u); }},
    {"io",
     [](Options& o, const std::string& v) {
         if (v != "mmap" && v != "userptr" && v != "read")
             return false;
         o.io = v == "read" ? Io::read : v == "userptr" ? Io::userptr : Io::mmap;
         return true;
     }},
    {"mplane",
     [](Options& o, const std::string& v) {
         uint32_t planes = 0;
         if (!number_into(v, planes, 0u, 8u))
             return false;
         o.mplane = planes;
         return true;
     }},
    {"input",
     [](Options& o, const std::string& v) {
         int32_t input = 0;
         if (!number_into(v, input, 0, 255))
             return false;
         o.input = input;
         return true;
     }},
    {"channel", [](Options& o, const std::string& v) { return number_into(v, o.channel, 0u, UINT32_MAX); }},
    {"rotate", [](Options& o, const std::string& v) { return number_into(v, o.rotate, 0u, 3u); }},
    {"ae", [](Options& o, const std::string& v) { return number_into(v, o.ae, 0u, 1u); }},
    {"wdr", [](Options& o, const std::string& v) { return number_into(v, o.wdr, 0u, UINT32_MAX); }},
    {"out", [](Options& o, const std::string& v) { o.out_path = v; return !v.empty(); }},
    {"png", [](Options& o, const std::string& v) { o.png_path = v; return !v.empty(); }},
    {"contact-sheet", [](Options& o, const std::string& v) { o.contact_sheet_path = v; return !v.empty(); }},
    {"csv", [](Options& o, const std::string& v) { o.csv_path = v; return !v.empty(); }},
    {"out-pattern",
     [](Options& o, const std::string& v) {
         o.out_pattern = v;
         return !v.empty() && check_out_pattern(v).empty();
     }},
    {"sim",
     [](Options& o, const std::string& v) {
         o.sim_settings = o.sim_settings.empty() ? v : o.sim_settings + ";" + v;
         return true;
     }},
};

// One camera from its --device text; the message otherwise.
std::optional<std::string> apply_device(const std::string& spec, Options& camera)
{
    size_t comma = spec.find(',');
    camera.device = device_path(spec.substr(0, comma));
    if (camera.device.empty())
        return "--device " + spec + ": no node named";
    // The settings run up to the next comma; a "sim=" value has none of
    // its own ("key=value;...").
    while (comma != std::string::npos) {
        const size_t next = spec.find(',', comma + 1);
        const std::string item = spec.substr(comma + 1, next == std::string::npos ? std::string::npos : next - comma - 1);
        comma = next;
        const size_t equals = item.find('=');
        const std::string key = item.substr(0, equals);
        const Setting* setting = nullptr;
        for (const Setting& s : kSettings)
            if (s.key == key)
                setting = &s;
        if (!setting || equals == std::string::npos)
            return "--device " + spec + ": '" + item + "' is not a setting; say key=value with one of width, height, "
                   "format, fps, buffers, io, mplane, input, channel, rotate, ae, wdr, out, out-pattern, csv, png, "
                   "contact-sheet, sim";
        if (!setting->apply(camera, item.substr(equals + 1)))
            return "--device " + spec + ": bad value in '" + item + "'";
    }
    if (const auto error = settle_options(camera))
        return "--device " + spec + ": " + *error;
    if (!camera.sim_settings.empty() && !camera.simulate)
        return "--device " + spec + ": sim= needs --simulate";
    return std::nullopt;
}

// The file a path names once "./", ".." and links are resolved: two
// outputs naming one file would interleave or overwrite each other.
std::string same_file_key(const std::string& path)
{
    namespace fs = std::filesystem;
    std::error_code error;
    fs::path named = fs::absolute(path, error);
    if (error)
        return fs::path(path).lexically_normal().string();
    // A link to a file not made yet is followed too (weakly_canonical stops
    // at the first name that does not exist); a loop of links gives up.
    for (int hops = 0; hops < 40 && fs::is_symlink(fs::symlink_status(named, error)); ++hops) {
        const fs::path target = fs::read_symlink(named, error);
        if (error)
            break;
        named = target.is_absolute() ? target : named.parent_path() / target;
    }
    const fs::path resolved = fs::weakly_canonical(named, error);
    return error ? named.lexically_normal().string() : resolved.string();
}

// Why two outputs of the run (of one camera or of two) name the same file;
// empty when none do.
std::string shared_output(const Options& common, const std::vector<Options>& cameras)
{
    struct Named {
        std::string what;
        std::string key;
    };
    std::vector<Named> seen;
    const bool several = cameras.size() > 1;
    auto add = [&](const std::string& what, const std::string& path) -> std::string {
        if (path.empty() || path == "-")
            return {};
        const std::string key = same_file_key(path);
        for (const Named& other : seen)
            if (other.key == key)
                return other.what + " and " + what + " name the same file (" + key + ")";
        seen.push_back({what, key});
        return {};
    };
    for (size_t i = 0; i < cameras.size(); ++i) {
        const Options& c = cameras[i];
        const std::string who = several ? "--device " + c.device + " " : std::string();
        const std::pair<const char*, const std::string*> outputs[] = {
            {"out", &c.out_path},   {"out-pattern", &c.out_pattern},         {"csv", &c.csv_path},
            {"png", &c.png_path},   {"contact-sheet", &c.contact_sheet_path},
        };
        for (const auto& [name, path] : outputs)
            if (std::string why = add(who + (several ? std::string(name) + "=" : "--" + std::string(name) + " ") + *path,
                                      *path);
                !why.empty())
                return why;
    }
    return add("--phase-file " + common.phase_file, common.phase_file);
}

} // namespace

std::vector<Options> camera_options(const Options& options, std::string* error)
{
    std::vector<Options> cameras;
    const std::vector<std::string> specs =
        options.devices.empty() ? std::vector<std::string>{kDefaultDevice} : options.devices;
    for (const std::string& spec : specs) {
        Options camera = options;
        camera.devices.clear();
        if (const auto message = apply_device(spec, camera)) {
            *error = *message;
            return {};
        }
        for (const Options& other : cameras)
            if (same_file_key(other.device) == same_file_key(camera.device)) {
                *error = "--device " + camera.device + " is named twice" +
                         (other.device == camera.device ? std::string() : " (as " + other.device + ")");
                return {};
            }
        cameras.push_back(std::move(camera));
    }
    if (cameras.size() > 1 && !options.out_path.empty() + !options.png_path.empty() +
                                  !options.contact_sheet_path.empty() + !options.csv_path.empty() +
                                  !options.out_pattern.empty()) {
        *error = "with several cameras, name each one's files in its --device: PATH,out=FILE,csv=FILE,"
                 "out-pattern=PATTERN,png=FILE,...";
        return {};
    }
    if (const std::string why = shared_output(options, cameras); !why.empty()) {
        *error = why;
        return {};
    }
    return cameras;
}

} // namespace krocap
