/* The in-process interface of v4l2sim.h: configuration, faults and inspection. */
#include "sim.h"

#include <cerrno>

namespace v4l2sim {

using namespace detail;

// Takes mu itself, so the caller must not hold it. The log is cleared after mu is released; the
// log accessors below do not take mu either.
void Device::Impl::restore_defaults()
{
    {
        std::lock_guard lock(mu);
        cfg = Config{};
        drop_faults();
        frames = 0;
        dropped = 0;
        apply_defaults();
        wake_all();
    }
    log.clear();
}

// Does not lock or wake anyone: the caller holds mu and calls wake_all afterwards, since waiting
// threads may depend on the flags changed here.
void Device::Impl::drop_faults()
{
    faults = {};
    held = false;
    // UINT64_MAX stands for "not armed", here and in unplug_at, as a frame count does not get that
    // far.
    hold_at = UINT64_MAX;
    gone = false;
    unplug_at = UINT64_MAX;
    drop_every = 0;
}

const std::string& Device::path() const { return impl_->path; }
uint32_t Device::minor_number() const { return impl_->minor; }

Config Device::config() const
{
    std::lock_guard lock(impl_->mu);
    return impl_->cfg;
}

void Device::set_config(const Config& config)
{
    std::lock_guard lock(impl_->mu);
    impl_->cfg = config;
    // With buffers allocated, the new configuration is stored but the defaults are not applied
    // again.
    if (impl_->buffers.empty()) impl_->apply_defaults();
}

bool Device::configure(std::string_view settings)
{
    bool all_ok = true;
    for_each_setting(settings, [&](std::string_view key, std::string_view value) {
        // The call stands left of && so that one bad setting does not keep the later ones from
        // being applied; the result is still false if any failed.
        all_ok = apply_device_setting(*impl_, key, value) && all_ok;
    });
    return all_ok;
}

// Rules add up in the order they are given. The name goes through canonical_op, as it does in
// log(request), so both accept the same spellings.
void Device::fail(std::string_view op, int error, int times, int skip)
{
    std::lock_guard lock(impl_->mu);
    impl_->faults.rules.push_back({canonical_op(op), error, times, skip});
}

// Turns the request number into its name, so both overloads feed the same rule list.
void Device::fail(unsigned long request, int error, int times, int skip)
{
    fail(request_name(request), error, times, skip);
}

void Device::interrupt(unsigned long request, int times) { fail(request, EINTR, times); }
void Device::eagain_on_dqbuf(int times) { fail(VIDIOC_DQBUF, EAGAIN, times); }

/* Arms one of the values the device reports instead of the true one. */
static void arm_override(Device::Impl& device, Override Faults::*which, uint32_t value, int times)
{
    std::lock_guard lock(device.mu);
    // The member pointer picks the override. Arming the same one again replaces its value and
    // count: times of 1 and then 3 leaves 3, not 4.
    device.faults.*which = {value, times};
}

void Device::grant_buffers(uint32_t count, int times) { arm_override(*impl_, &Faults::grant, count, times); }
void Device::report_planes(uint32_t planes, int times) { arm_override(*impl_, &Faults::planes, planes, times); }
void Device::report_index(uint32_t index, int times) { arm_override(*impl_, &Faults::index, index, times); }
void Device::report_oversize(uint32_t extra, int times) { arm_override(*impl_, &Faults::oversize, extra, times); }
void Device::report_empty(int times) { arm_override(*impl_, &Faults::empty, 0, times); }
void Device::report_empty_planes(uint32_t planes, int times) { arm_override(*impl_, &Faults::empty, planes, times); }
void Device::report_error_flag(int times) { arm_override(*impl_, &Faults::error_flag, 0, times); }
void Device::report_stamp_back(uint32_t ms, int times) { arm_override(*impl_, &Faults::stamp_back, ms, times); }
void Device::report_flags(uint32_t flags, int times) { arm_override(*impl_, &Faults::flags, flags, times); }
void Device::report_sequence(uint32_t sequence, int times)
{
    arm_override(*impl_, &Faults::sequence, sequence, times);
}

// Leaves hold_at alone, so hold(false) does not cancel a pending hold_after.
void Device::hold(bool on)
{
    std::lock_guard lock(impl_->mu);
    impl_->held = on;
    impl_->producer_cv.notify_all();
}

// The threshold is compared with the device's running total, not with frames from this call on.
// With 10 frames produced, hold_after(5) holds at once, while hold_after(12) stays armed.
void Device::hold_after(uint64_t frames)
{
    std::lock_guard lock(impl_->mu);
    impl_->hold_at = frames;
    if (impl_->frames >= frames) {
        impl_->held = true;
        // Disarmed once it has taken effect, so that a later hold(false) is not undone by the same
        // threshold.
        impl_->hold_at = UINT64_MAX;
    }
}

void Device::unplug()
{
    std::lock_guard lock(impl_->mu);
    impl_->gone = true;
    impl_->wake_all();
}

// Counts like hold_after, but a threshold already reached must also wake the waiting threads, as
// unplug does.
void Device::unplug_after(uint64_t frames)
{
    std::lock_guard lock(impl_->mu);
    impl_->unplug_at = frames;
    if (impl_->frames >= frames) {
        impl_->gone = true;
        impl_->unplug_at = UINT64_MAX;
        impl_->wake_all();
    }
}

// Clears only the gone flag: a pending unplug_after stays armed, and a device taken out by
// remove_device stays inactive.
void Device::replug()
{
    std::lock_guard lock(impl_->mu);
    impl_->gone = false;
    impl_->wake_all();
}

// Also releases a hold and plugs the device back in, because drop_faults resets those too.
// Configuration, frame counters and log stay, unlike in restore_defaults.
void Device::clear_faults()
{
    std::lock_guard lock(impl_->mu);
    impl_->drop_faults();
    impl_->wake_all();
}

std::vector<LogEntry> Device::log() const { return impl_->log.entries(); }
std::vector<LogEntry> Device::log(std::string_view request) const { return impl_->log.entries(canonical_op(request)); }
void Device::clear_log() { impl_->log.clear(); }

int Device::open_count() const
{
    std::lock_guard lock(impl_->mu);
    return static_cast<int>(impl_->files.size());
}

int Device::live_mappings() const { return registry().live_mappings(impl_); }

bool Device::streaming() const
{
    std::lock_guard lock(impl_->mu);
    return impl_->streaming;
}

uint32_t Device::buffer_count() const
{
    std::lock_guard lock(impl_->mu);
    return static_cast<uint32_t>(impl_->buffers.size());
}

uint32_t Device::queued_buffers() const
{
    std::lock_guard lock(impl_->mu);
    uint32_t n = 0;
    // The active buffer counts as queued too: with 2 queued, 1 active and 1 done, the result is 3.
    for (const SimBuffer& b : impl_->buffers)
        n += b.state == SimBuffer::State::queued || b.state == SimBuffer::State::active;
    return n;
}

uint32_t Device::done_buffers() const
{
    std::lock_guard lock(impl_->mu);
    return static_cast<uint32_t>(impl_->done.size());
}

uint64_t Device::frames_produced() const
{
    std::lock_guard lock(impl_->mu);
    return impl_->frames;
}

uint64_t Device::frames_dropped() const
{
    std::lock_guard lock(impl_->mu);
    return impl_->dropped;
}

bool Device::wait_for_frames(uint64_t frames, std::chrono::milliseconds timeout) const
{
    std::unique_lock lock(impl_->mu);
    // The wait releases mu, so frames can be counted meanwhile. The condition is tested first, so
    // a total already reached returns true even with a zero timeout. Unplugging does not end the
    // wait early.
    return impl_->done_cv.wait_for(lock, timeout, [&] { return impl_->frames >= frames; });
}

int32_t Device::control(uint32_t id) const
{
    std::lock_guard lock(impl_->mu);
    switch (id) {
    case V4L2_CID_EXPOSURE_AUTO: return impl_->exposure_auto;
    case V4L2_CID_AUTOGAIN: return impl_->autogain;
    case V4L2_CID_HFLIP: return impl_->hflip;
    case V4L2_CID_VFLIP: return impl_->vflip;
    case V4L2_CID_MPEG_VIDEO_BITRATE: return impl_->bitrate;
    // An id not listed reads as 0, which a caller cannot tell from a control set to 0.
    default: return 0;
    }
}

// The reference is used after r.mu is released. That works because remove_device and reset mark
// devices inactive instead of erasing them.
Device& device(std::string_view path)
{
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    return r.get_device(path).facade;
}

void remove_device(std::string_view path)
{
    Registry& r = registry();
    Device::Impl* d;
    {
        std::lock_guard lock(r.mu);
        d = r.find_device(path);
        if (!d) return;
        // Only marked inactive under r.mu; unplug then takes the device's own lock after r.mu has
        // been released.
        d->active = false;
    }
    /* descriptors still open on it see a vanished node until they are closed */
    d->facade.unplug();
}

const std::vector<std::string_view>& setting_keys()
{
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid.
    static const std::vector<std::string_view> keys = setting_key_list();
    return keys;
}

std::string check_settings(std::string_view text) { return detail::check_settings_text(text); }

const std::vector<std::string_view>& dv_timings_names()
{
    static const std::vector<std::string_view> names = [] {
        std::vector<std::string_view> list;
        for (const auto& t : detail::dv_timings_table()) list.push_back(t.name);
        return list;
    }();
    return names;
}

bool configure(std::string_view settings)
{
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    return r.apply_settings(settings);
}

// Works in stages: detach the open files, shut the devices down, close the descriptors, forget the
// mappings, then restore defaults. Shutting down and closing run without r.mu held.
void reset()
{
    Registry& r = registry();
    std::map<int, std::shared_ptr<OpenFile>> files;
    std::vector<Device::Impl*> devices;
    {
        std::lock_guard lock(r.mu);
        // Swapping empties the shared table in one step under the lock, while the local map keeps
        // the OpenFile objects alive until reset returns.
        files.swap(r.files);
        sim_files = 0;
        for (auto& d : r.devices) devices.push_back(d.get());
    }
    for (Device::Impl* d : devices) d->shutdown();
    for (auto& [fd, file] : files) real::close(fd);
    {
        std::lock_guard lock(r.regions_mu);
        r.mappings.clear();
        r.userptrs.clear();
        sim_mappings = 0;
    }
    {
        std::lock_guard lock(r.mu);
        for (Device::Impl* d : devices) {
            d->active = d->path == "/dev/video0";
            // Takes the device's mu while r.mu is held, so code that needs both must lock them in
            // this order to avoid a deadlock.
            d->restore_defaults();
        }
        // Makes sure the default device exists even if nothing has asked for it yet.
        if (!r.find_device("/dev/video0")) r.get_device("/dev/video0");
    }
    {
        std::lock_guard lock(r.ion.mu);
        r.ion.path = ION_DEVICE_PATH_DEFAULT;
        r.ion.enabled = true;
        r.ion.flushes.clear();
        r.ion.faults = {};
        r.ion.opens = 0;
    }
    r.ion.log.clear();
    set_log_file({});
}

/* ---- the ION device ---- */

const std::string& Ion::path() const { return registry().ion.path; }

bool Ion::enabled() const
{
    std::lock_guard lock(registry().ion.mu);
    return registry().ion.enabled;
}

void Ion::enable(bool on)
{
    std::lock_guard lock(registry().ion.mu);
    registry().ion.enabled = on;
}

// Returns a copy made under the lock, so later flushes do not change what the caller holds.
std::vector<FlushRecord> Ion::flushes() const
{
    std::lock_guard lock(registry().ion.mu);
    return registry().ion.flushes;
}

std::vector<LogEntry> Ion::log() const { return registry().ion.log.entries(); }

// Drops the flush records, faults and log, but keeps path, enabled and the open count, which reset
// does set back.
void Ion::clear()
{
    {
        std::lock_guard lock(registry().ion.mu);
        registry().ion.flushes.clear();
        registry().ion.faults = {};
    }
    registry().ion.log.clear();
}

void Ion::fail(int error, int times, int skip)
{
    std::lock_guard lock(registry().ion.mu);
    // The operation name is fixed, so ION faults are aimed at the flush request alone.
    registry().ion.faults.rules.push_back({"ION_IOC_VENDOR_FLUSH_RANGE", error, times, skip});
}

int Ion::open_count() const
{
    std::lock_guard lock(registry().ion.mu);
    return registry().ion.opens;
}

// The methods work on the registry's ION state, so this one instance serves merely as a handle to
// it.
Ion& ion()
{
    static Ion instance;
    return instance;
}

}  // namespace v4l2sim
