/*
 * The registry: the simulated devices, the descriptors opened on them, the
 * mappings and user-pointer blocks they know, and the settings from
 * V4L2SIM_CONFIG.
 *
 * It is built on first use, which may come from an interposed call made
 * before this library's static constructors ran, and it is never destroyed,
 * so calls made during process exit still find it.
 */
#include "sim.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace v4l2sim::detail {

std::atomic<int> sim_files{0};
std::atomic<int> sim_mappings{0};

namespace {

void warn(const std::string& text)
{
    std::string line = "v4l2sim: " + text + "\n";
    ssize_t n = ::write(2, line.data(), line.size());
    (void)n;
}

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
    out = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        out = out * 10 + static_cast<uint64_t>(c - '0');
    }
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

}  // namespace

bool apply_device_setting(Device::Impl& d, std::string_view key, std::string_view value)
{
    std::lock_guard lock(d.mu);
    Config& c = d.cfg;
    /* settings that define what the node starts with put the format, input, crop and parameters back */
    const bool resets_node = key == "caps" || key == "formats" || key == "format" || key == "size" ||
                             key == "inputs" || key == "crop" || key == "interval" || key == "fps";
    bool ok = true;
    if (key == "caps") {
        uint32_t caps = 0;
        for (std::string_view name : split(value, ',')) {
            if (name == "capture") caps |= V4L2_CAP_VIDEO_CAPTURE;
            else if (name == "mplane" || name == "capture_mplane") caps |= V4L2_CAP_VIDEO_CAPTURE_MPLANE;
            else if (name == "streaming") caps |= V4L2_CAP_STREAMING;
            else if (name == "readwrite") caps |= V4L2_CAP_READWRITE;
            else if (name != "none" && !name.empty()) ok = false;
        }
        if (ok) c.capabilities = caps;
    } else if (key == "driver") {
        c.driver = value;
    } else if (key == "card") {
        c.card = value;
    } else if (key == "bus_info") {
        c.bus_info = value;
    } else if (key == "formats") {
        std::vector<uint32_t> formats;
        for (std::string_view name : split(value, ',')) {
            uint32_t f = fourcc_from_text(name);
            if (!find_format(f)) ok = false;
            formats.push_back(f);
        }
        if (ok) c.formats = formats;
    } else if (key == "format") {
        uint32_t f = fourcc_from_text(value);
        ok = find_format(f) != nullptr;
        if (ok) c.pixelformat = f;
    } else if (key == "size") {
        auto parts = split(value, 'x');
        ok = parts.size() == 2 && parse_u32(parts[0], c.width) && parse_u32(parts[1], c.height);
    } else if (key == "inputs") {
        ok = parse_u32(value, c.inputs);
    } else if (key == "input") {
        /* the input the node is on, as another program may have left it */
        uint32_t n = 0;
        ok = parse_u32(value, n) && n < c.inputs;
        if (ok) d.input = n;
    } else if (key == "crop") {
        ok = parse_bool(value, c.crop);
    } else if (key == "memory") {
        c.mmap = c.userptr = false;
        for (std::string_view name : split(value, ',')) {
            if (name == "mmap") c.mmap = true;
            else if (name == "userptr") c.userptr = true;
            else if (name != "none") ok = false;
        }
    } else if (key == "interval") {
        auto parts = split(value, '/');
        ok = parts.size() == 2 && parse_u32(parts[0], c.interval.numerator) &&
             parse_u32(parts[1], c.interval.denominator) && c.interval.numerator && c.interval.denominator;
    } else if (key == "fps") {
        ok = parse_u32(value, c.interval.denominator) && c.interval.denominator;
        c.interval.numerator = 1;
    } else if (key == "unpaced") {
        ok = parse_bool(value, c.unpaced);
    } else if (key == "parm") {
        if (value == "interval") c.parm = ParmPacing::interval;
        else if (value == "rate") c.parm = ParmPacing::rate;
        else if (value == "ignore") c.parm = ParmPacing::ignore;
        else ok = false;
    } else if (key == "pattern") {
        if (value == "bars") c.pattern = Pattern::bars;
        else if (value == "moving") c.pattern = Pattern::moving_bars;
        else if (value == "gradient") c.pattern = Pattern::gradient;
        else ok = false;
    } else if (key == "paint") {
        if (value == "frame") c.paint = Paint::every_frame;
        else if (value == "once") c.paint = Paint::once;
        else ok = false;
    } else if (key == "payload") {
        ok = parse_u32(value, c.payload);
    } else if (key == "plane_sizes") {
        std::vector<uint32_t> sizes;
        if (!value.empty() && value != "none") {
            for (std::string_view size : split(value, ',')) {
                uint32_t v = 0;
                if (!parse_u32(size, v)) ok = false;
                sizes.push_back(v);
            }
        }
        ok = ok && sizes.size() <= VIDEO_MAX_PLANES;
        if (ok) c.plane_sizes = sizes;
    } else if (key == "fill") {
        ok = parse_byte(value, c.fill);
    } else if (key == "min_buffers") {
        ok = parse_u32(value, c.min_buffers);
    } else if (key == "max_buffers") {
        ok = parse_u32(value, c.max_buffers);
    } else if (key == "exposure_auto") {
        ok = parse_state(value, c.exposure_auto);
    } else if (key == "autogain") {
        ok = parse_state(value, c.autogain);
    } else if (key == "hflip") {
        ok = parse_state(value, c.hflip);
    } else if (key == "vflip") {
        ok = parse_state(value, c.vflip);
    } else if (key == "bitrate") {
        ok = parse_state(value, c.bitrate);
    } else if (key == "log") {
        ok = parse_bool(value, c.log);
    } else if (key == "log_limit") {
        uint64_t v = 0;
        ok = parse_uint(value, v);
        c.log_limit = static_cast<size_t>(v);
    } else {
        Faults& f = d.faults;
        auto parts = split(value, ':');
        if (key == "fault") {
            /* OP:ERRNO[:TIMES[:SKIP]] */
            FaultRule rule;
            rule.op = canonical_op(parts[0]);
            rule.error = parts.size() > 1 ? errno_from_text(parts[1]) : -1;
            ok = parts.size() >= 2 && parts.size() <= 4 && rule.error > 0 &&
                 (parts.size() < 3 || parse_times(parts[2], rule.times)) &&
                 (parts.size() < 4 || parse_times(parts[3], rule.skip));
            if (ok) f.rules.push_back(rule);
        } else if (key == "eintr") {
            /* OP:TIMES */
            FaultRule rule{canonical_op(parts[0]), EINTR, 1, 0};
            ok = parts.size() == 2 && parse_times(parts[1], rule.times);
            if (ok) f.rules.push_back(rule);
        } else if (key == "eagain") {
            FaultRule rule{"VIDIOC_DQBUF", EAGAIN, 1, 0};
            ok = parse_times(value, rule.times);
            if (ok) f.rules.push_back(rule);
        } else if (key == "grant") {
            ok = parse_override(value, f.grant, always);
        } else if (key == "planes") {
            ok = parse_override(value, f.planes, always);
        } else if (key == "dq_index") {
            ok = parse_override(value, f.index, 1);
        } else if (key == "oversize") {
            ok = parse_override(value, f.oversize, 1);
        } else if (key == "dq_empty") {
            ok = parse_times(value, f.empty.times);
        } else if (key == "dq_error") {
            ok = parse_times(value, f.error_flag.times);
        } else if (key == "dq_stamp_back") {
            ok = parse_override(value, f.stamp_back, 1);
        } else if (key == "dq_flags") {
            ok = parse_override(value, f.flags, 1);
        } else if (key == "dq_sequence") {
            ok = parse_override(value, f.sequence, 1);
        } else if (key == "hold") {
            ok = parse_bool(value, d.held);
            d.producer_cv.notify_all();
        } else if (key == "hold_after") {
            ok = parse_uint(value, d.hold_at);
        } else if (key == "unplug_after") {
            ok = parse_uint(value, d.unplug_at);
        } else if (key == "drop_every") {
            ok = parse_uint(value, d.drop_every) && d.drop_every != 1;
        } else {
            warn("unknown setting '" + std::string(key) + "'");
            return false;
        }
    }
    if (!ok) {
        warn("bad value '" + std::string(value) + "' for " + std::string(key));
        return false;
    }
    if (resets_node && d.buffers.empty()) d.apply_defaults();
    return true;
}

Device::Impl* Registry::find_device(std::string_view path)
{
    for (auto& d : devices)
        if (d->active && d->path == path) return d.get();
    return nullptr;
}

Device::Impl& Registry::get_device(std::string_view path)
{
    for (auto& d : devices) {
        if (d->path != path) continue;
        if (!d->active) {
            d->active = true;
            d->restore_defaults();
        }
        return *d;
    }
    devices.push_back(std::make_unique<Device::Impl>(std::string(path), static_cast<uint32_t>(devices.size())));
    return *devices.back();
}

std::shared_ptr<OpenFile> Registry::file(int fd)
{
    std::lock_guard lock(mu);
    auto it = files.find(fd);
    return it == files.end() ? nullptr : it->second;
}

bool Registry::is_ion_path(std::string_view path) { return ion.enabled && path == ion.path; }

bool Registry::apply_settings(std::string_view settings)
{
    bool all_ok = true;
    Device::Impl* current = nullptr;
    for (auto& d : devices)
        if (!current && d->active) current = d.get();
    for_each_setting(settings, [&](std::string_view key, std::string_view value) {
        if (key == "device") {
            current = &get_device(value);
        } else if (key == "paths") {
            for (auto& d : devices) d->active = false;
            current = nullptr;
            for (std::string_view p : split(value, ',')) {
                if (p.empty()) continue;
                Device::Impl& d = get_device(p);
                if (!current) current = &d;
            }
        } else if (key == "ion") {
            std::lock_guard lock(ion.mu);
            if (value == "off" || value == "0") {
                ion.enabled = false;
            } else if (value == "on" || value == "1") {
                ion.enabled = true;
            } else {
                ion.enabled = true;
                ion.path = value;
            }
        } else if (key == "log_file") {
            set_log_file(std::string(value));
        } else {
            if (!current) current = &get_device("/dev/video0");
            all_ok = apply_device_setting(*current, key, value) && all_ok;
        }
    });
    return all_ok;
}

void Registry::add_mapping(Device::Impl* device, uintptr_t start, size_t length, int fd, uint64_t generation,
                           uint32_t buffer)
{
    std::lock_guard lock(regions_mu);
    Region r;
    r.start = start;
    r.length = length;
    r.device = device;
    r.fd = fd;
    r.generation = generation;
    r.buffer = buffer;
    if (mappings.insert_or_assign(start, r).second) ++sim_mappings;
}

void Registry::add_userptr(Device::Impl* device, uintptr_t start, size_t length, uint32_t buffer, uint32_t plane)
{
    std::lock_guard lock(regions_mu);
    std::erase_if(userptrs, [&](const auto& kv) {
        return kv.second.device == device && kv.second.buffer == buffer && kv.second.plane == plane;
    });
    Region r;
    r.start = start;
    r.length = length;
    r.device = device;
    r.buffer = buffer;
    r.plane = plane;
    userptrs.emplace(start, r);
}

bool Registry::has_mapping(const Device::Impl* device, uint64_t generation, uint32_t buffer)
{
    std::lock_guard lock(regions_mu);
    for (const auto& [start, r] : mappings)
        if (r.device == device && r.generation == generation && r.buffer == buffer) return true;
    return false;
}

int Registry::live_mappings(const Device::Impl* device)
{
    std::lock_guard lock(regions_mu);
    int n = 0;
    for (const auto& [start, r] : mappings)
        if (r.device == device) ++n;
    return n;
}

void Registry::forget_regions(const Device::Impl* device, bool userptr_only)
{
    std::lock_guard lock(regions_mu);
    std::erase_if(userptrs, [&](const auto& kv) { return kv.second.device == device; });
    if (userptr_only) return;
    sim_mappings -= static_cast<int>(std::erase_if(mappings, [&](const auto& kv) { return kv.second.device == device; }));
}

bool Registry::knows_range(uintptr_t start, uintptr_t end)
{
    std::lock_guard lock(regions_mu);
    auto inside = [&](const Region& r) { return start >= r.start && end <= r.start + r.length; };
    for (const auto& [s, r] : mappings)
        if (inside(r)) return true;
    for (const auto& [s, r] : userptrs)
        if (inside(r)) return true;
    return false;
}

Registry& registry()
{
    static Registry* instance = [] {
        auto* r = new Registry;
        r->devices.push_back(std::make_unique<Device::Impl>("/dev/video0", 0));
        r->apply_settings(config_text());
        return r;
    }();
    return *instance;
}

}  // namespace v4l2sim::detail
