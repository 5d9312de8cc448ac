/*
 * The settings from V4L2SIM_CONFIG and configure(): how each key's value is
 * read and what it sets. The parsers follow the one table of settings
 * (settings_table.h) entry by entry, which the static_asserts below check.
 */
#include "settings_table.h"
#include "sim.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace v4l2sim::detail {

namespace {

void warn(const std::string& text)
{
    std::string line = "v4l2sim: " + text + "\n";
    ssize_t n = ::write(2, line.data(), line.size());
    (void)n;
}

}  // namespace

/* V4L2SIM_CONFIG holds either settings or the path of a file of settings. */
std::string config_text()
{
    const char* env = std::getenv("V4L2SIM_CONFIG");
    if (!env || !*env) return {};
    std::string value = env;
    if (value.find('=') != std::string::npos) return value;
    int fd = real::open(value.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0) {
        warn("cannot read V4L2SIM_CONFIG file " + value);
        return {};
    }
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = real::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    real::close(fd);
    return text;
}

namespace {

bool parse_times(std::string_view text, int& times)
{
    if (text == "always") {
        times = always;
        return true;
    }
    int v = errno_from_text(text);   /* a plain number parses the same way */
    if (v < 0) return false;
    times = v;
    return true;
}

bool parse_uint(std::string_view text, uint64_t& out)
{
    if (text.empty()) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10) return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    out = v;
    return true;
}

bool parse_u32(std::string_view text, uint32_t& out)
{
    uint64_t v;
    if (!parse_uint(text, v) || v > UINT32_MAX) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

/* A byte, decimal or 0x-prefixed hexadecimal. */
bool parse_byte(std::string_view text, uint8_t& out)
{
    uint32_t v = 0;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        for (char c : text.substr(2)) {
            const int digit = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
            if (digit < 0 || v > 0xff) return false;
            v = v * 16 + static_cast<uint32_t>(digit);
        }
    } else if (!parse_u32(text, v)) {
        return false;
    }
    if (v > 0xff) return false;
    out = static_cast<uint8_t>(v);
    return true;
}

bool parse_bool(std::string_view text, bool& out)
{
    if (text == "1" || text == "on" || text == "yes" || text == "true") return out = true, true;
    if (text == "0" || text == "off" || text == "no" || text == "false") return out = false, true;
    return false;
}

std::vector<std::string_view> split(std::string_view text, char sep)
{
    std::vector<std::string_view> parts;
    while (true) {
        size_t at = text.find(sep);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) break;
        text = text.substr(at + 1);
    }
    return parts;
}

bool parse_state(std::string_view text, ControlState& out)
{
    if (text == "present") return out = ControlState::present, true;
    if (text == "absent") return out = ControlState::absent, true;
    if (text == "disabled") return out = ControlState::disabled, true;
    return false;
}

/* "N" or "N:TIMES" for the reported-value faults. */
bool parse_override(std::string_view text, Override& out, int default_times)
{
    auto parts = split(text, ':');
    if (parts.size() > 2 || !parse_u32(parts[0], out.value)) return false;
    out.times = default_times;
    return parts.size() < 2 || parse_times(parts[1], out.times);
}

using Value = std::string_view;

constexpr uint32_t max_stride_error = 65536;

/* WIDTHxHEIGHT */
bool parse_size(std::string_view text, uint32_t& width, uint32_t& height)
{
    auto parts = split(text, 'x');
    uint32_t w = 0, h = 0;
    if (parts.size() != 2 || !parse_u32(parts[0], w) || !parse_u32(parts[1], h)) return false;
    width = w;
    height = h;
    return true;
}

/* A setting the node takes: its key and how its value is read, in the order
   of the table of settings. The settings parser and the key list krocap
   offers are both this table, so a key added here is known to both. */
struct DeviceSetting {
    std::string_view key;
    bool (*apply)(Device::Impl& d, Value value);
    bool resets_node;   /* defines what the node starts with: format, input, crop and parameters go back */
};

bool apply_caps(Device::Impl& d, Value value)
{
    uint32_t caps = 0;
    for (std::string_view name : split(value, ',')) {
        if (name == "capture") caps |= V4L2_CAP_VIDEO_CAPTURE;
        else if (name == "mplane" || name == "capture_mplane") caps |= V4L2_CAP_VIDEO_CAPTURE_MPLANE;
        else if (name == "streaming") caps |= V4L2_CAP_STREAMING;
        else if (name == "readwrite") caps |= V4L2_CAP_READWRITE;
        else if (name != "none" && !name.empty()) return false;
    }
    d.cfg.capabilities = caps;
    return true;
}

bool apply_formats(Device::Impl& d, Value value)
{
    std::vector<uint32_t> formats;
    for (std::string_view name : split(value, ',')) {
        uint32_t f = fourcc_from_text(name);
        if (!find_format(f)) return false;
        formats.push_back(f);
    }
    d.cfg.formats = formats;
    return true;
}

bool apply_memory(Device::Impl& d, Value value)
{
    bool mmap = false, userptr = false;
    for (std::string_view name : split(value, ',')) {
        if (name == "mmap") mmap = true;
        else if (name == "userptr") userptr = true;
        else if (name != "none") return false;
    }
    d.cfg.mmap = mmap;
    d.cfg.userptr = userptr;
    return true;
}

bool apply_plane_sizes(Device::Impl& d, Value value)
{
    std::vector<uint32_t> sizes;
    if (!value.empty() && value != "none") {
        for (std::string_view size : split(value, ',')) {
            uint32_t v = 0;
            if (!parse_u32(size, v)) return false;
            sizes.push_back(v);
        }
    }
    if (sizes.size() > VIDEO_MAX_PLANES) return false;
    d.cfg.plane_sizes = sizes;
    return true;
}

/* OP:ERRNO[:TIMES[:SKIP]] */
bool apply_fault(Device::Impl& d, Value value)
{
    auto parts = split(value, ':');
    FaultRule rule;
    rule.op = canonical_op(parts[0]);
    rule.error = parts.size() > 1 ? errno_from_text(parts[1]) : -1;
    const bool ok = parts.size() >= 2 && parts.size() <= 4 && rule.error > 0 &&
                    (parts.size() < 3 || parse_times(parts[2], rule.times)) &&
                    (parts.size() < 4 || parse_times(parts[3], rule.skip));
    if (ok) d.faults.rules.push_back(rule);
    return ok;
}

/* OP:TIMES */
bool apply_eintr(Device::Impl& d, Value value)
{
    auto parts = split(value, ':');
    FaultRule rule{canonical_op(parts[0]), EINTR, 1, 0};
    const bool ok = parts.size() == 2 && parse_times(parts[1], rule.times);
    if (ok) d.faults.rules.push_back(rule);
    return ok;
}

bool apply_eagain(Device::Impl& d, Value value)
{
    FaultRule rule{"VIDIOC_DQBUF", EAGAIN, 1, 0};
    const bool ok = parse_times(value, rule.times);
    if (ok) d.faults.rules.push_back(rule);
    return ok;
}

template <Override Faults::*which, int default_times>
bool apply_override(Device::Impl& d, Value value)
{
    return parse_override(value, d.faults.*which, default_times);
}

template <ControlState Config::*which>
bool apply_state(Device::Impl& d, Value value)
{
    return parse_state(value, d.cfg.*which);
}

template <bool Config::*which>
bool apply_flag(Device::Impl& d, Value value)
{
    return parse_bool(value, d.cfg.*which);
}

template <uint32_t Config::*which>
bool apply_count(Device::Impl& d, Value value)
{
    return parse_u32(value, d.cfg.*which);
}

// A setting that names one value of an enumeration.
template <typename E>
struct Choice {
    std::string_view name;
    E value;
};
constexpr Choice<ParmPacing> parm_choices[] = {
    {"interval", ParmPacing::interval}, {"rate", ParmPacing::rate}, {"ignore", ParmPacing::ignore}};
constexpr Choice<Pattern> pattern_choices[] = {
    {"bars", Pattern::bars}, {"moving", Pattern::moving_bars}, {"gradient", Pattern::gradient},
    {"black", Pattern::black}, {"noise", Pattern::noise}};
constexpr Choice<Paint> paint_choices[] = {{"frame", Paint::every_frame}, {"once", Paint::once}};

template <auto which, const auto& choices>
bool apply_choice(Device::Impl& d, Value value)
{
    for (const auto& choice : choices) {
        if (value == choice.name) {
            d.cfg.*which = choice.value;
            return true;
        }
    }
    return false;
}

constexpr Choice<InputType> input_type_choices[] = {{"camera", InputType::camera}, {"hdmi", InputType::hdmi}};

/* A comma list of choices, one per input. */
template <typename E, const auto& choices>
bool parse_choice_list(Value value, std::vector<E>& out)
{
    std::vector<E> list;
    for (std::string_view name : split(value, ',')) {
        const auto* found = std::find_if(std::begin(choices), std::end(choices),
                                         [&](const auto& choice) { return choice.name == name; });
        if (found == std::end(choices)) return false;
        list.push_back(found->value);
    }
    out = list;
    return true;
}

constexpr Choice<InputStatus> input_status_choices[] = {{"ok", InputStatus::ok},
                                                        {"no_signal", InputStatus::no_signal},
                                                        {"no_power", InputStatus::no_power},
                                                        {"no_sync", InputStatus::no_sync},
                                                        {"no_color", InputStatus::no_color}};

bool apply_input_types(Device::Impl& d, Value value)
{
    if (!parse_choice_list<InputType, input_type_choices>(value, d.cfg.input_types)) return false;
    d.cfg.inputs = std::max<uint32_t>(d.cfg.inputs, static_cast<uint32_t>(d.cfg.input_types.size()));
    return true;
}

constexpr DeviceSetting device_settings[] = {
    {"caps", apply_caps, true},
    {"driver", [](Device::Impl& d, Value v) { return d.cfg.driver = v, true; }, false},
    {"card", [](Device::Impl& d, Value v) { return d.cfg.card = v, true; }, false},
    {"bus_info", [](Device::Impl& d, Value v) { return d.cfg.bus_info = v, true; }, false},
    {"formats", apply_formats, true},
    {"format",
     [](Device::Impl& d, Value v) {
         uint32_t f = fourcc_from_text(v);
         if (!find_format(f)) return false;
         d.cfg.pixelformat = f;
         return true;
     },
     true},
    {"size", [](Device::Impl& d, Value v) { return parse_size(v, d.cfg.width, d.cfg.height); }, true},
    {"inputs", apply_count<&Config::inputs>, true},
    {"input_types", apply_input_types, true},
    {"dv_timings",
     [](Device::Impl& d, Value v) {
         const auto table = dv_timings_table();
         for (uint32_t i = 0; i < table.size(); ++i)
             if (table[i].name == v) return d.cfg.dv_timings = i, true;
         return false;
     },
     true},
    {"source",
     [](Device::Impl& d, Value v) {
         if (v == "none") return d.cfg.source_width = d.cfg.source_height = 0, true;
         uint32_t w = 0, h = 0;
         if (!parse_size(v, w, h)) return false;
         d.cfg.source_width = w;
         d.cfg.source_height = h;
         return true;
     },
     true},
    {"input_status",
     [](Device::Impl& d, Value v) {
         return parse_choice_list<InputStatus, input_status_choices>(v, d.cfg.input_status);
     },
     false},
    {"stride_error",
     [](Device::Impl& d, Value v) {
         const bool negative = !v.empty() && v.front() == '-';
         uint32_t n = 0;
         if (!parse_u32(negative ? v.substr(1) : v, n) || n > max_stride_error) return false;
         d.cfg.stride_error = negative ? -static_cast<int32_t>(n) : static_cast<int32_t>(n);
         return true;
     },
     false},
    {"swap_planes", apply_flag<&Config::swap_planes>, false},
    {"input",
     [](Device::Impl& d, Value v) {
         /* the input the node is on, as another program may have left it */
         uint32_t n = 0;
         if (!parse_u32(v, n) || n >= d.cfg.inputs) return false;
         d.input = n;
         d.follow_source();
         return true;
     },
     false},
    {"crop", apply_flag<&Config::crop>, true},
    {"memory", apply_memory, false},
    {"interval",
     [](Device::Impl& d, Value v) {
         auto parts = split(v, '/');
         v4l2_fract i{};
         if (parts.size() != 2 || !parse_u32(parts[0], i.numerator) || !parse_u32(parts[1], i.denominator) ||
             !i.numerator || !i.denominator)
             return false;
         d.cfg.interval = i;
         return true;
     },
     true},
    {"fps",
     [](Device::Impl& d, Value v) {
         uint32_t rate = 0;
         if (!parse_u32(v, rate) || !rate) return false;
         d.cfg.interval = {1, rate};
         return true;
     },
     true},
    {"unpaced", apply_flag<&Config::unpaced>, false},
    {"parm", apply_choice<&Config::parm, parm_choices>, false},
    {"pattern",
     [](Device::Impl& d, Value v) {
         /* the test pattern control shows the pattern, and a new one takes effect at once */
         const bool ok = apply_choice<&Config::pattern, pattern_choices>(d, v);
         d.test_pattern = static_cast<int32_t>(d.cfg.pattern);
         return ok;
     },
     false},
    {"paint", apply_choice<&Config::paint, paint_choices>, false},
    {"frozen", apply_flag<&Config::frozen>, false},
    {"payload", apply_count<&Config::payload>, false},
    {"plane_sizes", apply_plane_sizes, false},
    {"fill", [](Device::Impl& d, Value v) { return parse_byte(v, d.cfg.fill); }, false},
    {"min_buffers", apply_count<&Config::min_buffers>, false},
    {"max_buffers", apply_count<&Config::max_buffers>, false},
    {"exposure_auto", apply_state<&Config::exposure_auto>, false},
    {"autogain", apply_state<&Config::autogain>, false},
    {"hflip", apply_state<&Config::hflip>, false},
    {"vflip", apply_state<&Config::vflip>, false},
    {"bitrate", apply_state<&Config::bitrate>, false},
    {"test_pattern", apply_state<&Config::test_pattern>, false},
    {"log", apply_flag<&Config::log>, false},
    {"log_limit",
     [](Device::Impl& d, Value v) {
         uint64_t n = 0;
         if (!parse_uint(v, n)) return false;
         d.cfg.log_limit = static_cast<size_t>(n);
         return true;
     },
     false},
    {"fault", apply_fault, false},
    {"eintr", apply_eintr, false},
    {"eagain", apply_eagain, false},
    {"grant", apply_override<&Faults::grant, always>, false},
    {"planes", apply_override<&Faults::planes, always>, false},
    {"dq_index", apply_override<&Faults::index, 1>, false},
    {"oversize", apply_override<&Faults::oversize, 1>, false},
    {"dq_empty", [](Device::Impl& d, Value v) { return parse_times(v, d.faults.empty.times); }, false},
    {"dq_error", [](Device::Impl& d, Value v) { return parse_times(v, d.faults.error_flag.times); }, false},
    {"dq_stamp_back", apply_override<&Faults::stamp_back, 1>, false},
    {"dq_flags", apply_override<&Faults::flags, 1>, false},
    {"dq_sequence", apply_override<&Faults::sequence, 1>, false},
    {"hold",
     [](Device::Impl& d, Value v) {
         const bool ok = parse_bool(v, d.held);
         d.producer_cv.notify_all();
         return ok;
     },
     false},
    {"hold_after", [](Device::Impl& d, Value v) { return parse_uint(v, d.hold_at); }, false},
    {"unplug_after", [](Device::Impl& d, Value v) { return parse_uint(v, d.unplug_at); }, false},
    {"drop_every",
     [](Device::Impl& d, Value v) {
         uint64_t n = 0;
         if (!parse_uint(v, n) || n == 1) return false;
         d.drop_every = n;
         return true;
     },
     false},
};

}  // namespace

namespace {

/* The table's description of what key takes, as plain text. */
std::string takes(std::string_view key)
{
    for (const SettingInfo& info : setting_table::settings) {
        if (info.key != key) continue;
        std::string text(info.value);
        if (info.group != SettingInfo::Group::fault) text += " (default " + std::string(info.meaning) + ")";
        std::erase(text, '`');
        return text;
    }
    return {};
}

/* A value quoted for a message; a long one only by its start and length. */
std::string quoted(std::string_view value)
{
    constexpr size_t shown = 40;
    if (value.size() <= shown) return "'" + std::string(value) + "'";
    return "'" + std::string(value.substr(0, shown)) + "...' (" + std::to_string(value.size()) + " bytes)";
}

std::string bad_value(std::string_view key, std::string_view value)
{
    return "bad value " + quoted(value) + " for " + std::string(key) + "; it takes " + takes(key);
}

}  // namespace

std::string device_setting_error(Device::Impl& d, std::string_view key, std::string_view value)
{
    const DeviceSetting* setting = nullptr;
    for (const DeviceSetting& s : device_settings)
        if (s.key == key) setting = &s;
    if (!setting) return "unknown setting " + quoted(key);
    std::lock_guard lock(d.mu);
    if (!setting->apply(d, value)) return bad_value(key, value);
    if (setting->resets_node && d.buffers.empty()) d.apply_defaults();
    return {};
}

bool apply_device_setting(Device::Impl& d, std::string_view key, std::string_view value)
{
    const std::string error = device_setting_error(d, key, value);
    if (!error.empty()) warn(error);
    return error.empty();
}

namespace {

/* access() past the library's own (which takes the registry lock a caller may hold) */
int real_access(const std::string& path, int mode)
{
    return static_cast<int>(::syscall(SYS_faccessat, AT_FDCWD, path.c_str(), mode));
}

/* Whether the log file can be appended to: it exists and is writable, or its folder is. */
std::string log_file_error(std::string_view value)
{
    if (value.empty()) return {};
    const std::string path(value);
    if (real_access(path, F_OK) == 0) {
        if (real_access(path, W_OK) == 0) return {};
    } else {
        const size_t slash = path.rfind('/');
        const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        if (real_access(folder, W_OK | X_OK) == 0) return {};
    }
    return "log_file " + quoted(value) + " cannot be written (" + std::strerror(errno) + "); it takes " +
           takes("log_file");
}

/* Settings of the whole simulator rather than of one node: `check` says what is wrong with the value, and
   `apply` (for a value check accepted) makes it so. */
struct RegistrySetting {
    std::string_view key;
    std::string (*check)(std::string_view value);
    void (*apply)(Registry& r, Device::Impl*& current, std::string_view value);
};

std::string path_error(std::string_view key, std::string_view value)
{
    return value.empty() ? bad_value(key, value) : std::string{};
}

constexpr RegistrySetting registry_settings[] = {
    {"device", [](std::string_view v) { return path_error("device", v); },
     [](Registry& r, Device::Impl*& current, std::string_view v) { current = &r.get_device(v); }},
    {"paths", [](std::string_view) { return std::string{}; },
     [](Registry& r, Device::Impl*& current, std::string_view v) {
         for (auto& d : r.devices) d->active = false;
         current = nullptr;
         for (std::string_view p : split(v, ',')) {
             if (p.empty()) continue;
             Device::Impl& d = r.get_device(p);
             if (!current) current = &d;
         }
     }},
    {"ion", [](std::string_view v) { return path_error("ion", v); },
     [](Registry& r, Device::Impl*&, std::string_view v) {
         std::lock_guard lock(r.ion.mu);
         if (v == "off" || v == "0") {
             r.ion.enabled = false;
         } else if (v == "on" || v == "1") {
             r.ion.enabled = true;
         } else {
             r.ion.enabled = true;
             r.ion.path = v;
         }
     }},
    {"log_file", log_file_error,
     [](Registry&, Device::Impl*&, std::string_view v) { set_log_file(std::string(v)); }},
};

const RegistrySetting* find_registry_setting(std::string_view key)
{
    for (const RegistrySetting& s : registry_settings)
        if (s.key == key) return &s;
    return nullptr;
}

static_assert(keys_follow_table(registry_settings, 0), "the simulator's settings are the table's first entries");
static_assert(keys_follow_table(device_settings, std::size(registry_settings)),
              "the node's settings follow the table entry by entry");
static_assert(std::size(registry_settings) + std::size(device_settings) == std::size(setting_table::settings),
              "every setting of the table has its parser");

}  // namespace

std::vector<std::string_view> setting_key_list()
{
    std::vector<std::string_view> keys;
    for (const RegistrySetting& s : registry_settings) keys.push_back(s.key);
    for (const DeviceSetting& s : device_settings) keys.push_back(s.key);
    return keys;
}

bool Registry::apply_settings(std::string_view settings)
{
    bool all_ok = true;
    Device::Impl* current = nullptr;
    for (auto& d : devices)
        if (!current && d->active) current = d.get();
    for_each_setting(settings, [&](std::string_view key, std::string_view value) {
        if (const RegistrySetting* s = find_registry_setting(key)) {
            if (std::string error = s->check(value); !error.empty()) {
                warn(error);
                all_ok = false;
                return;
            }
            return s->apply(*this, current, value);
        }
        if (!current) current = &get_device("/dev/video0");
        all_ok = apply_device_setting(*current, key, value) && all_ok;
    });
    return all_ok;
}

std::string check_settings_text(std::string_view settings)
{
    /* the node's settings go to a node of the default settings that nobody sees; "device=" starts another */
    auto scratch = std::make_unique<Device::Impl>("", 0);
    std::string errors;
    for_each_setting(settings, [&](std::string_view key, std::string_view value) {
        std::string error;
        if (const RegistrySetting* s = find_registry_setting(key)) {
            error = s->check(value);
            if (key == "device" && error.empty()) scratch = std::make_unique<Device::Impl>("", 0);
        } else {
            error = device_setting_error(*scratch, key, value);
        }
        if (!error.empty()) errors += (errors.empty() ? "" : "; ") + error;
    });
    return errors;
}

}  // namespace v4l2sim::detail
