/*
 * The registry: the simulated devices, the descriptors opened on them, the
 * mappings and user-pointer blocks they know (the settings from
 * V4L2SIM_CONFIG are read in settings.cpp).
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

// Both counters are constant-initialized, so they already read 0 when a call arrives before the
// static constructors have run.
std::atomic<int> sim_files{0};
// In step with the size of the mappings table: add_mapping raises it for a new start address and
// forget_regions lowers it by the number of entries erased.
std::atomic<int> sim_mappings{0};

// Nodes switched off by "paths" are passed over, so their paths count as not simulated.
Device::Impl* Registry::find_device(std::string_view path)
{
    for (auto& d : devices)
        if (d->active && d->path == path) return d.get();
    return nullptr;
}

// Finds the node by path or creates it. A node that had been switched off comes back with its
// defaults restored, while one still active is returned with its settings intact.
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
    // The second argument is evaluated before the insertion, so it equals the new node's position
    // in the list, starting at 0. Nodes are held by unique_ptr, so references to earlier ones
    // survive the growth of the vector.
    devices.push_back(std::make_unique<Device::Impl>(std::string(path), static_cast<uint32_t>(devices.size())));
    return *devices.back();
}

// The shared pointer is copied under the lock, so the caller's OpenFile stays alive even if
// another thread removes the descriptor from the table meanwhile.
std::shared_ptr<OpenFile> Registry::file(int fd)
{
    std::lock_guard lock(mu);
    auto it = files.find(fd);
    return it == files.end() ? nullptr : it->second;
}

bool Registry::is_ion_path(std::string_view path) { return ion.enabled && path == ion.path; }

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
    // An entry at the same start address is overwritten, and insert_or_assign then reports false,
    // so the counter rises only for a new address.
    if (mappings.insert_or_assign(start, r).second) ++sim_mappings;
}

void Registry::add_userptr(Device::Impl* device, uintptr_t start, size_t length, uint32_t buffer, uint32_t plane)
{
    std::lock_guard lock(regions_mu);
    // A buffer plane has one user-pointer block at a time. Queuing it again with another address
    // drops the old block first, so knows_range no longer accepts the old range on its account.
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

// The generation must match as well as the index, so a mapping recorded under another generation
// does not count for a buffer that has the same number.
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

// User-pointer blocks are dropped in both cases, mappings only when userptr_only is false. Erasing
// through the returned count keeps sim_mappings in step with the table.
void Registry::forget_regions(const Device::Impl* device, bool userptr_only)
{
    std::lock_guard lock(regions_mu);
    std::erase_if(userptrs, [&](const auto& kv) { return kv.second.device == device; });
    if (userptr_only) return;
    sim_mappings -= static_cast<int>(std::erase_if(mappings, [&](const auto& kv) { return kv.second.device == device; }));
}

// The range must lie inside a single region; one that spans two adjacent regions is not known. The
// end is exclusive: for a region at 0x1000 of length 0x1000, 0x1800 to 0x2000 fits and 0x1800 to
// 0x2001 does not. Callers must check that start is below end, as ion_ioctl does.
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
    // The initializer runs once, and other threads calling meanwhile wait for it. Nothing called
    // from it may use registry(), which is why the settings are applied through r.
    static Registry* instance = [] {
        auto* r = new Registry;
        // The default node exists before the settings are read, so settings without a "device"
        // have a target and an empty configuration still gives one node.
        r->devices.push_back(std::make_unique<Device::Impl>("/dev/video0", 0));
        r->apply_settings(config_text());
        return r;
    }();
    return *instance;
}

}  // namespace v4l2sim::detail
