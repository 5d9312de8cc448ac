/*
 * The simulated capture node: its settings, its buffer queue and the
 * producer thread that fills queued buffers, answering requests the way a
 * videobuf2-based kernel driver does.
 *
 * One lock per device guards everything here. The producer paints without
 * it, so DQBUF and QBUF from other threads never wait for a frame to be
 * drawn; STREAMOFF joins the producer before it hands buffers back, so no
 * write into a buffer happens after STREAMOFF returns.
 */
#include "sim.h"

#include <linux/version.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace v4l2sim {

using namespace detail;

namespace {

// Every filled buffer carries these flags, and fill_buffer also reports them for a buffer that has
// not held a frame yet. They promise a CLOCK_MONOTONIC time taken at the end of the frame, so
// complete_frame has to read that clock after painting.
constexpr uint32_t timestamp_flags = V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC | V4L2_BUF_FLAG_TSTAMP_SRC_EOF;
// Serves both as the readbuffers value that G_PARM and S_PARM report and as the number of buffers
// start_fileio allocates, so the two agree.
constexpr uint32_t read_buffers = 2;

// Rounds up to whole pages: with 4096-byte pages, 153600 becomes 155648, while 0 stays 0.
// page_align(1) therefore yields the page size itself.
size_t page_align(size_t n)
{
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return (n + page - 1) / page * page;
}

bool is_mplane(uint32_t type) { return type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE; }

/* Whether [start, start + length) is mapped in the process, as the kernel finds out when it pins user pages. */
bool is_mapped(uintptr_t start, size_t length)
{
    // mincore wants a page-aligned start, so the range is widened to whole pages at both ends.
    // With 4096-byte pages, start 0x1010 and length 0x1000 give first 0x1000 and span 0x2000, two
    // pages.
    const uintptr_t page = page_align(1);
    const uintptr_t first = start / page * page;
    const size_t span = page_align(start + length - first);
    // mincore writes one byte per page here. The bytes are ignored: what counts is that the call
    // fails when part of the range is not mapped.
    std::vector<unsigned char> pages(span / page);
    return ::mincore(reinterpret_cast<void*>(first), span, pages.data()) == 0;
}

// The colorspace follows from the pixel format alone, so every place that changes fourcc also
// recomputes it. An unknown fourcc is treated like plain YUV.
uint32_t colorspace_of(uint32_t fourcc)
{
    const FormatInfo* f = find_format(fourcc);
    if (!f) return V4L2_COLORSPACE_SMPTE170M;
    if (f->family == Kind::bayer) return V4L2_COLORSPACE_RAW;
    if (f->family == Kind::compressed)
        return fourcc == V4L2_PIX_FMT_H264 ? V4L2_COLORSPACE_REC709 : V4L2_COLORSPACE_JPEG;
    return V4L2_COLORSPACE_SMPTE170M;
}

template <size_t N>
void copy_text(uint8_t (&dst)[N], const std::string& src)
{
    // The whole field is cleared first and at most N - 1 bytes are copied, so the text stays
    // terminated and no old bytes remain behind it. A 40-character card name in the 32-byte field
    // keeps its first 31.
    std::memset(dst, 0, N);
    std::memcpy(dst, src.data(), std::min(src.size(), N - 1));
}
template <size_t N>
void copy_text(char (&dst)[N], const std::string& src)
{
    std::memset(dst, 0, N);
    std::memcpy(dst, src.data(), std::min(src.size(), N - 1));
}

/* ---- controls ---- */
struct ControlInfo {
    uint32_t id;
    const char* name;
    uint32_t type;
    int32_t minimum, maximum, step, default_value;
    // Points at the setting in Config that makes the control present, disabled or absent. It is
    // null for a class entry, whose state comes from its members.
    ControlState Config::*state;
    // Points at the current value in the device. usable_control takes a null here as the mark of a
    // class entry and refuses to read or write it.
    int32_t Device::Impl::*value;
};

/* sorted by id, as V4L2_CTRL_FLAG_NEXT_CTRL walks them; the class entries head each class */
const ControlInfo controls[] = {
    {V4L2_CID_USER_CLASS, "User Controls", V4L2_CTRL_TYPE_CTRL_CLASS, 0, 0, 0, 0, nullptr, nullptr},
    {V4L2_CID_AUTOGAIN, "Gain, Automatic", V4L2_CTRL_TYPE_BOOLEAN, 0, 1, 1, 1, &Config::autogain,
     &Device::Impl::autogain},
    {V4L2_CID_HFLIP, "Horizontal Flip", V4L2_CTRL_TYPE_BOOLEAN, 0, 1, 1, 0, &Config::hflip, &Device::Impl::hflip},
    {V4L2_CID_VFLIP, "Vertical Flip", V4L2_CTRL_TYPE_BOOLEAN, 0, 1, 1, 0, &Config::vflip, &Device::Impl::vflip},
    {V4L2_CID_CODEC_CLASS, "Codec Controls", V4L2_CTRL_TYPE_CTRL_CLASS, 0, 0, 0, 0, nullptr, nullptr},
    {V4L2_CID_MPEG_VIDEO_BITRATE, "Video Bitrate", V4L2_CTRL_TYPE_INTEGER, 1, 100000000, 1, 2000000,
     &Config::bitrate, &Device::Impl::bitrate},
    {V4L2_CID_CAMERA_CLASS, "Camera Controls", V4L2_CTRL_TYPE_CTRL_CLASS, 0, 0, 0, 0, nullptr, nullptr},
    {V4L2_CID_EXPOSURE_AUTO, "Auto Exposure", V4L2_CTRL_TYPE_MENU, V4L2_EXPOSURE_AUTO,
     V4L2_EXPOSURE_APERTURE_PRIORITY, 1, V4L2_EXPOSURE_AUTO, &Config::exposure_auto, &Device::Impl::exposure_auto},
};
// Indexed by the menu value, 0 to 3. do_querymenu uses it for any menu control, so its length must
// cover the maximum of the exposure entry, the one menu in the table.
const char* const exposure_menu[] = {"Auto Mode", "Manual Mode", "Shutter Priority Mode", "Aperture Priority Mode"};

// Exact lookup in the whole table, whatever the configuration says. lookup_control is the variant
// that skips absent controls and follows the NEXT_CTRL flag.
const ControlInfo* find_control(uint32_t id)
{
    for (const ControlInfo& c : controls)
        if (c.id == id) return &c;
    return nullptr;
}

/* A class entry is there while any control of its class is. */
ControlState state_of(const Config& cfg, const ControlInfo& c)
{
    // A plain control answers from its own setting. A class entry searches for members of the same
    // class, and a disabled member is enough to make the class present.
    if (c.state) return cfg.*c.state;
    for (const ControlInfo& member : controls)
        if (member.state && V4L2_CTRL_ID2WHICH(member.id) == V4L2_CTRL_ID2WHICH(c.id) &&
            cfg.*member.state != ControlState::absent)
            return ControlState::present;
    return ControlState::absent;
}

// Brings a requested value into the control's range. Integers and booleans are adjusted without an
// error: 5 for a flip becomes 1, and a bitrate of 250000000 becomes 100000000. A menu value
// outside the range, such as 7, sets ERANGE instead, because there is no nearest menu item.
// Callers have to look at error before using the result.
int32_t validate(const ControlInfo& c, int64_t value, int& error)
{
    error = 0;
    if (c.type == V4L2_CTRL_TYPE_MENU) {
        if (value < c.minimum || value > c.maximum) error = ERANGE;
        return static_cast<int32_t>(value);
    }
    value = std::clamp<int64_t>(value, c.minimum, c.maximum);
    // Rounds down to a whole number of steps counted from the minimum, not from zero. The clamp
    // has to come first so that the difference is not negative.
    value = c.minimum + (value - c.minimum) / c.step * c.step;
    return static_cast<int32_t>(value);
}

}  // namespace

Device::Impl::Impl(std::string p, uint32_t m) : path(std::move(p)), minor(m) { apply_defaults(); }

// Puts format, input, crop, stream parameters and controls back to what cfg says. It leaves
// buffers, owner and the producer alone, and it takes no lock itself.
void Device::Impl::apply_defaults()
{
    const bool mplane_only = !(cfg.capabilities & V4L2_CAP_VIDEO_CAPTURE);
    // The configured format is tested against the multi-planar view, so a format split over
    // several memory planes may become current even on a single-planar node. fill_view and
    // allocate then present it as its contiguous twin.
    fourcc = format_offered(cfg.pixelformat, true) ? cfg.pixelformat : default_format(mplane_only);
    width = cfg.width;
    height = cfg.height;
    // Has to run before crop is set, so that the default crop equals the adjusted picture and not
    // the raw configured size. crop_bounds does the same adjustment and arrives at the same
    // rectangle.
    adjust_size(width, height);
    colorspace = colorspace_of(fourcc);
    input = 0;
    crop = {0, 0, width, height};
    parm = {};
    parm.capability = V4L2_CAP_TIMEPERFRAME;
    parm.timeperframe = cfg.interval;
    parm.readbuffers = read_buffers;
    // Class entries have no value pointer and are skipped.
    for (const ControlInfo& c : controls)
        if (c.value) this->*c.value = c.default_value;
}

// A buffer type counts as valid when the node advertises the matching capability. Other types,
// output queues included, are refused, and the request handlers turn that into EINVAL.
bool Device::Impl::type_ok(uint32_t type) const
{
    if (type == V4L2_BUF_TYPE_VIDEO_CAPTURE) return cfg.capabilities & V4L2_CAP_VIDEO_CAPTURE;
    if (type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE) return cfg.capabilities & V4L2_CAP_VIDEO_CAPTURE_MPLANE;
    return false;
}

// An empty cfg.formats means every known format is offered. A format unknown to find_format is
// refused even when listed, and one with several memory planes is hidden from the single-planar
// view, which can describe just one.
bool Device::Impl::format_offered(uint32_t f, bool mplane) const
{
    const FormatInfo* info = find_format(f);
    if (!info || (!mplane && info->memory_planes > 1)) return false;
    return cfg.formats.empty() || std::find(cfg.formats.begin(), cfg.formats.end(), f) != cfg.formats.end();
}

// Tries the configured format, then the first listed one this view can show, then YUYV when there
// is no list. If nothing in the list suits the view, the first entry is returned all the same, and
// fill_view maps it to its contiguous twin.
uint32_t Device::Impl::default_format(bool mplane) const
{
    if (format_offered(cfg.pixelformat, mplane)) return cfg.pixelformat;
    for (uint32_t f : cfg.formats)
        if (format_offered(f, mplane)) return f;
    if (cfg.formats.empty()) return V4L2_PIX_FMT_YUYV;
    return cfg.formats.front();
}

/* The format as one view sees it: a single-planar view shows a split format as its contiguous twin.
 * sizeimage is what the buffers of that view get (Config::plane_sizes). */
static void fill_view(v4l2_format& f, uint32_t fourcc, uint32_t width, uint32_t height, uint32_t colorspace,
                      const std::vector<uint32_t>& plane_sizes)
{
    const uint32_t type = f.type;
    // This wipes what the client asked for, so a caller that needs the requested size or format
    // must read it before calling, as try_format does.
    std::memset(&f.fmt, 0, sizeof f.fmt);
    if (is_mplane(type)) {
        Layout l = layout_of(fourcc, width, height);
        auto& mp = f.fmt.pix_mp;
        mp.width = width;
        mp.height = height;
        mp.pixelformat = fourcc;
        mp.field = V4L2_FIELD_NONE;
        mp.colorspace = colorspace;
        mp.num_planes = static_cast<uint8_t>(l.num_planes);
        for (uint32_t p = 0; p < l.num_planes; ++p) {
            mp.plane_fmt[p].bytesperline = l.bytesperline[p];
            // plane_size gets the same configured sizes here as in allocate, so the reported
            // sizeimage is the length the buffers will have. Changing one call without the other
            // would make clients map or pass too little.
            mp.plane_fmt[p].sizeimage = plane_size(l, p, plane_sizes);
        }
    } else {
        const FormatInfo* info = find_format(fourcc);
        // The twin's fourcc is what the client sees, and do_s_fmt stores it back from this reply.
        // Setting a split format through this view thus makes the contiguous one current.
        uint32_t view = info ? info->contiguous : fourcc;
        Layout l = layout_of(view, width, height);
        auto& pix = f.fmt.pix;
        pix.width = width;
        pix.height = height;
        pix.pixelformat = view;
        pix.field = V4L2_FIELD_NONE;
        pix.bytesperline = l.bytesperline[0];
        pix.sizeimage = plane_size(l, 0, plane_sizes);
        pix.colorspace = colorspace;
        // The magic value tells clients that the extended fields of v4l2_pix_format are
        // meaningful, in line with V4L2_CAP_EXT_PIX_FORMAT in do_querycap.
        pix.priv = V4L2_PIX_FMT_PRIV_MAGIC;
    }
}

// Reports the current format in the view named by f.type, which the caller must have set and
// checked.
void Device::Impl::fill_format(v4l2_format& f) const
{
    fill_view(f, fourcc, width, height, colorspace, cfg.plane_sizes);
}

// Negotiates without touching the device: an unsuitable format or size is replaced, not refused.
// do_s_fmt runs the same code and then stores the answer, so TRY_FMT predicts what S_FMT will do.
void Device::Impl::try_format(v4l2_format& f) const
{
    /* width, height and pixelformat sit at the same place in both views */
    uint32_t w = f.fmt.pix.width, h = f.fmt.pix.height, pf = f.fmt.pix.pixelformat;
    const bool mplane = is_mplane(f.type);
    // Must come before the size and colorspace steps, because fill_view computes the layout from
    // the format finally chosen.
    if (!format_offered(pf, mplane)) pf = default_format(mplane);
    adjust_size(w, h);
    fill_view(f, pf, w, h, colorspace_of(pf), cfg.plane_sizes);
}

/* ---- readability of the real descriptors ---- */

void Device::Impl::update_readable()
{
    // Each open file has a descriptor with an event counter that clients can poll; a write of 1
    // makes it readable and a read drains it. This has to be called after each change to done,
    // owner or gone, with mu held, or polling clients sleep on or wake for nothing.
    for (OpenFile* file : files) {
        // Finished frames wake just the file that owns the queue. An unplugged node makes every
        // file readable, so that all pollers return and find ENODEV on their next request.
        const bool want = gone || (owner == file && !done.empty());
        // signalled mirrors the counter, and acting on changes alone keeps it at 0 or 1. Without
        // this test a second write would pile up and a read of an empty counter could block with
        // the lock held.
        if (want == file->signalled) continue;
        uint64_t v = 1;
        if (want) {
            ssize_t n = ::write(file->fd, &v, sizeof v);
            (void)n;
        } else {
            ssize_t n = real::read(file->fd, &v, sizeof v);
            (void)n;
        }
        file->signalled = want;
    }
}

// Wakes all three kinds of waiter: pollers through their descriptors, blocked DQBUF and read calls
// through done_cv, and the producer through producer_cv. Each rechecks its own condition, so a
// needless wake costs nothing but time.
void Device::Impl::wake_all()
{
    update_readable();
    done_cv.notify_all();
    producer_cv.notify_all();
}

// Takes mu itself, and std::mutex is not recursive, so code already holding the lock must test
// gone directly.
bool Device::Impl::unplugged() const
{
    std::lock_guard lock(mu);
    return gone;
}

// The locking entrance to the fault list for callers outside the lock. Methods here that already
// hold mu call faults.take themselves; going through this one would deadlock.
int Device::Impl::take_fault(std::string_view op)
{
    std::lock_guard lock(mu);
    return faults.take(op);
}

// Must be called without mu. The log settings are copied under the lock, and the file write
// happens after it is released, so slow logging does not hold up the producer or other requests.
void Device::Impl::record(LogEntry entry)
{
    // The number is taken before any waiting for the lock, so entries from several threads may
    // reach the log in a different order than their numbers.
    entry.seq = next_seq();
    bool enabled;
    size_t limit;
    {
        std::lock_guard lock(mu);
        enabled = cfg.log;
        limit = cfg.log_limit;
    }
    write_log_file(path, entry);
    log.add(std::move(entry), enabled, limit);
}

/* ---- open and release ---- */

Result Device::Impl::open_file(OpenFile& file)
{
    std::lock_guard lock(mu);
    if (gone) return Result::fail(ENOENT);
    if (int e = faults.take("open")) return {-1, e, true};
    // Keeps a bare pointer, so the OpenFile must outlive its place in this list, until release or
    // shutdown removes it.
    files.push_back(&file);
    update_readable();
    return Result::ok(file.fd);
}

// Closing the owner's descriptor ends streaming and frees the buffers; closing any other one
// leaves the queue running.
void Device::Impl::release(OpenFile& file)
{
    std::unique_lock lock(mu);
    // Set before end_io, which lets go of the lock while it joins the producer. A DQBUF woken in
    // that gap then returns EBADF for a closed file, where it would otherwise see a stopped stream
    // and return EINVAL.
    file.closed = true;
    if (owner == &file) end_io(lock);
    std::erase(files, &file);
    done_cv.notify_all();
}

// signalled is not changed, so the new descriptor has to be in the state the flag claims, as a
// duplicate of the old one is.
void Device::Impl::rebind(OpenFile& file, int fd)
{
    std::lock_guard lock(mu);
    file.fd = fd;
}

// The order matters: the producer writes through the kernel-side mapping, so it has to be joined
// before free_buffers unmaps it. The lock is released for a while during the join, and callers
// must not rely on state read before the call.
void Device::Impl::end_io(std::unique_lock<std::mutex>& lock)
{
    stop_streaming(lock);
    free_buffers(lock);
    fileio = false;
    owner = nullptr;
}

// Ends all I/O and drops every open file. Marking the files closed lets calls still blocked in
// DQBUF or read return EBADF when they get the lock back.
void Device::Impl::shutdown()
{
    std::unique_lock lock(mu);
    end_io(lock);
    for (OpenFile* f : files) f->closed = true;
    files.clear();
    done_cv.notify_all();
}

/* ---- the queue ---- */

Result Device::Impl::allocate(uint32_t count, v4l2_buf_type type, v4l2_memory mem)
{
    const FormatInfo* info = find_format(fourcc);
    // read() copies from plane 0 alone, so read I/O needs the contiguous layout even on a
    // multi-planar node. fileio must therefore be set before this runs.
    const bool contiguous = !is_mplane(type) || fileio;
    layout = layout_of(contiguous && info ? info->contiguous : fourcc, width, height);
    queue_type = type;
    memory = mem;
    buffers.assign(count, SimBuffer{});
    // Running offset into one shared memory file that holds all planes of all buffers. It serves
    // both as the place in the file and as the key a client passes to mmap.
    size_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        SimBuffer& b = buffers[i];
        b.index = i;
        for (uint32_t p = 0; p < layout.num_planes; ++p) {
            b.planes[p].length = plane_size(layout, p, cfg.plane_sizes);
            if (mem == V4L2_MEMORY_MMAP) {
                b.planes[p].mem_offset = static_cast<uint32_t>(total);
                // Rounding is needed because mmap offsets must be page multiples. With 4096-byte
                // pages and one plane of 153600 bytes per buffer, buffers 0, 1 and 2 sit at 0,
                // 155648 and 311296.
                total += page_align(b.planes[p].length);
            }
        }
    }
    // Marks a new buffer set. Mappings and half-painted frames remember the number they began
    // with, so they are not mistaken for members of this set although the indexes repeat.
    ++generation;
    // User pointer buffers get no memory here; do_qbuf fills in their addresses each time one is
    // queued.
    if (mem != V4L2_MEMORY_MMAP || total == 0) return Result::ok();

    memfd = ::memfd_create("v4l2sim", MFD_CLOEXEC);
    if (memfd < 0 || ::ftruncate(memfd, static_cast<off_t>(total)) != 0) {
        // errno is saved first, since the close below may overwrite it. Clearing buffers puts the
        // device back to having none, so a failed request can simply be repeated.
        int e = errno;
        if (memfd >= 0) real::close(memfd);
        memfd = -1;
        buffers.clear();
        return Result::fail(e ? e : ENOMEM);
    }
    // The producer's own view of the memory. Shared mappings of the same file let a client see
    // each painted frame without a copy.
    void* m = real::mmap64(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
    if (m == MAP_FAILED) {
        real::close(memfd);
        memfd = -1;
        buffers.clear();
        return Result::fail(ENOMEM);
    }
    kmap = static_cast<uint8_t*>(m);
    kmap_size = total;
    if (cfg.fill != 0) std::memset(kmap, cfg.fill, total);   /* a fresh memfd reads as zero already */
    for (SimBuffer& b : buffers)
        for (uint32_t p = 0; p < layout.num_planes; ++p) b.planes[p].kaddr = kmap + b.planes[p].mem_offset;
    return Result::ok();
}

// The producer must be stopped already: end_io joins it first, and do_reqbufs refuses while
// streaming. The unused lock parameter makes callers show that they hold mu. Calling it with no
// buffers does no harm.
void Device::Impl::free_buffers(std::unique_lock<std::mutex>&)
{
    if (kmap) real::munmap(kmap, kmap_size);
    if (memfd >= 0) real::close(memfd);   /* client mappings keep the memory until they are unmapped */
    kmap = nullptr;
    kmap_size = 0;
    memfd = -1;
    buffers.clear();
    queued.clear();
    // Emptying done and then calling update_readable drains the owner's descriptor, so a poll does
    // not report a frame that went away with the buffers.
    done.clear();
    read_pos = 0;
    registry().forget_regions(this, true);
    update_readable();
}

// The caller holds mu, so the new thread waits at its first lock until the caller has finished
// setting up. The previous thread must have been joined and moved out, because assigning over a
// running std::thread terminates the process.
void Device::Impl::start_producer()
{
    producer_stop = false;
    producer = std::thread([this] { producer_loop(); });
}

// Joins the producer and hands every buffer back to the client, also when nothing was streaming.
// The buffers and their memory stay, so a client can queue them again and restart.
void Device::Impl::stop_streaming(std::unique_lock<std::mutex>& lock)
{
    // Cleared before the waiters are notified, so a blocked DQBUF finds the stream stopped and
    // returns EINVAL.
    streaming = false;
    producer_stop = true;
    producer_cv.notify_all();
    done_cv.notify_all();
    // Moved into a local before the lock is dropped, so a second stop arriving meanwhile finds
    // nothing to join.
    std::thread t = std::move(producer);
    if (t.joinable()) {
        // The producer needs mu to notice producer_stop and to leave complete_frame. Joining with
        // the lock held would deadlock.
        lock.unlock();
        t.join();
        lock.lock();
    }
    producer_stop = false;
    // This covers buffers that were queued, being painted or done but not fetched. Frames not
    // dequeued by now are lost, as STREAMOFF prescribes.
    for (SimBuffer& b : buffers) b.state = SimBuffer::State::dequeued;
    queued.clear();
    done.clear();
    read_pos = 0;
    next_sequence = 0;
    update_readable();
}

// Chooses the frame period in the manner cfg.parm names. With interval, a client's 1/30 gives
// 33333333 ns. With rate, the fraction is read as frames per second, so 30/1 gives the same
// 33333333 ns. In other modes, or with a zero in the fraction, the configured interval stands.
std::chrono::nanoseconds Device::Impl::frame_interval() const
{
    using namespace std::chrono;
    auto as_ns = [](uint64_t num, uint64_t den) { return nanoseconds(num * 1000000000ull / den); };
    // The zero tests avoid a division by zero; an incomplete setting falls back to about 30 frames
    // a second.
    nanoseconds ns = cfg.interval.numerator && cfg.interval.denominator
                         ? as_ns(cfg.interval.numerator, cfg.interval.denominator)
                         : nanoseconds(33333333);
    const v4l2_fract& t = parm.timeperframe;
    if (t.numerator && t.denominator) {
        if (cfg.parm == ParmPacing::interval) ns = as_ns(t.numerator, t.denominator);
        if (cfg.parm == ParmPacing::rate) ns = as_ns(t.denominator, t.numerator);
    }
    // Whatever the client sent, the period stays between 100 microseconds and one second, so the
    // loop neither spins nor appears to hang.
    return std::clamp<nanoseconds>(ns, microseconds(100), seconds(1));
}

// Body of the producer thread. Each turn either waits, gives up one frame slot or completes one
// buffer, and then tests everything again from the top. mu is held throughout except inside the
// waits and while complete_frame paints, so state may have changed after either.
void Device::Impl::producer_loop()
{
    using clock = std::chrono::steady_clock;
    std::unique_lock lock(mu);
    auto next = clock::now();
    while (!producer_stop) {
        if (held || gone) {
            // A held or unplugged device makes no frames and uses up no sequence numbers. The
            // schedule restarts from the present afterwards, so the pause does not count as missed
            // slots.
            producer_cv.wait(lock, [&] { return producer_stop || (!held && !gone); });
            next = clock::now();
            continue;
        }
        if (cfg.unpaced) {
            // Unpaced, a frame is made as soon as a buffer is there. Waiting for one costs no
            // sequence number, unlike the paced case below.
            if (queued.empty()) {
                producer_cv.wait(lock, [&] { return producer_stop || held || gone || !queued.empty(); });
                continue;
            }
        } else {
            auto now = clock::now();
            if (now < next) {
                // A newly queued buffer does not end this wait, because frames come at their slot
                // and not on demand. A new interval from S_PARM likewise takes effect with the
                // slot after this one.
                producer_cv.wait_until(lock, next, [&] { return producer_stop || held || gone; });
                continue;
            }
            // Counting from the planned time and not from now keeps painting time out of the
            // period. With a 33 ms period, a slot planned at 100 but reached at 180 would give
            // 133, already past, so the next line moves it to 213.
            next += frame_interval();
            if (next < now) next = now + frame_interval();   /* after a stall, no burst to catch up */
            if (queued.empty() || drops_this_slot()) {
                skip_frame_slot();   /* no buffer for this frame: dropped, as a sensor would */
                continue;
            }
        }
        // The queue is known to hold a buffer here, and it stays at the front: the drop uses up a
        // sequence number, not the buffer.
        if (cfg.unpaced && drops_this_slot()) {
            skip_frame_slot();
            continue;
        }
        // Buffers are filled in the order they were queued.
        uint32_t index = queued.front();
        queued.pop_front();
        complete_frame(lock, index);
    }
}

/* drop_every=N: the frame of every Nth slot (sequence N-1, 2N-1, ...) never arrives. */
bool Device::Impl::drops_this_slot() const
{
    // With drop_every = 3, sequence 2 is dropped since (2 + 1) % 3 is 0, and the client sees 0, 1,
    // 3, 4, 6. Values 0 and 1 switch dropping off.
    return drop_every > 1 && (next_sequence + 1) % drop_every == 0;
}

void Device::Impl::skip_frame_slot()
{
    // Advancing the number without delivering a buffer leaves a gap in the sequence, which is how
    // a client can tell that a frame was lost.
    ++next_sequence;
    ++dropped;
}

// Paints one buffer and puts it on the done list. All that painting needs is copied while mu is
// held, the painting runs without it, and the result is published after locking again. Returns
// false when the buffer was taken away meanwhile.
bool Device::Impl::complete_frame(std::unique_lock<std::mutex>& lock, uint32_t index)
{
    SimBuffer& b = buffers[index];
    // Active means in the producer's hands: do_qbuf refuses such a buffer, and clients still see
    // it reported as queued.
    b.state = SimBuffer::State::active;
    PaintParams params;
    params.layout = layout;
    params.pattern = cfg.pattern;
    // The number is used up even if the frame is later discarded.
    params.sequence = next_sequence++;
    params.hflip = hflip != 0;
    params.vflip = vflip != 0;
    params.payload = cfg.payload;
    PaintTarget target;
    // The painting interface has room for three planes, hence the second limit, repeated where
    // bytesused is stored.
    for (uint32_t p = 0; p < layout.num_planes && p < 3; ++p) {
        target.plane[p] = b.planes[p].kaddr;
        target.length[p] = b.planes[p].length;
    }
    // Describes the picture a full paint would leave in the buffer. It includes the address of
    // plane 0, so a user pointer buffer queued with other memory does not match.
    const SimBuffer::Painted now{target.plane[0], layout.fourcc, layout.width, layout.height,
                                 params.hflip, params.vflip, params.pattern};
    // If the buffer still carries the same picture, only the sequence stamp is renewed, which is
    // much cheaper than painting. Paint::every_frame turns this shortcut off, for instance when a
    // client writes into its buffers.
    const bool full = cfg.paint == Paint::every_frame || !b.painted_valid || !(b.painted == now);
    const uint64_t gen = generation;

    lock.unlock();
    uint32_t used[3];
    if (full) {
        paint_frame(params, target, used);
    } else {
        stamp_sequence(params, target);
        // The stamp does not yield plane sizes as painting does, so they are worked out
        // separately.
        frame_bytesused(params, target, used);
    }
    lock.lock();

    // The lock was released, so the stream may have been stopped or the buffers replaced.
    // stop_streaming may be waiting in join for this very return and then resets the buffer
    // itself.
    if (producer_stop || generation != gen || index >= buffers.size()) return false;
    // Looked up again, because a reference from before the unlock could point into a vector that
    // has since been rebuilt.
    SimBuffer& done_buffer = buffers[index];
    if (done_buffer.state != SimBuffer::State::active) return false;
    done_buffer.painted = now;
    done_buffer.painted_valid = true;
    for (uint32_t p = 0; p < layout.num_planes && p < 3; ++p) done_buffer.planes[p].bytesused = used[p];
    uint32_t frame_flags = 0;
    const FormatInfo* info = find_format(layout.fourcc);
    if (info && info->family == Kind::compressed) {
        // H.264 frames alternate: sequence 0 is a key frame, 1 a P frame, 2 a key frame again.
        // Every frame of the other compressed formats stands alone and is marked as a key frame.
        frame_flags = (layout.fourcc == V4L2_PIX_FMT_H264 && (params.sequence & 1)) ? V4L2_BUF_FLAG_PFRAME
                                                                                     : V4L2_BUF_FLAG_KEYFRAME;
    }
    done_buffer.flags = timestamp_flags | frame_flags;
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    done_buffer.timestamp.tv_sec = ts.tv_sec;
    done_buffer.timestamp.tv_usec = ts.tv_nsec / 1000;
    done_buffer.sequence = params.sequence;
    done_buffer.state = SimBuffer::State::done;
    done.push_back(index);
    ++frames;
    // The frame that reaches the limit is still delivered; production pauses after it. UINT64_MAX
    // disarms the trigger, so it fires once for each setting.
    if (frames >= hold_at) {
        held = true;
        hold_at = UINT64_MAX;
    }
    // The last frame is counted but cannot be dequeued while the node is gone, since ioctl answers
    // ENODEV before it looks at the queue.
    if (frames >= unplug_at) {
        gone = true;
        unplug_at = UINT64_MAX;
    }
    // Comes after the changes to done and gone, since readability is computed from both.
    update_readable();
    done_cv.notify_all();
    return true;
}

void Device::Impl::fill_buffer(const SimBuffer& b, v4l2_buffer& vb) const
{
    // Read before the memset, which would wipe the client's pointer to its plane array along with
    // the rest.
    v4l2_plane* planes = is_mplane(queue_type) ? vb.m.planes : nullptr;
    std::memset(&vb, 0, sizeof vb);
    vb.index = b.index;
    vb.type = queue_type;
    vb.memory = memory;
    vb.flags = b.flags ? b.flags : timestamp_flags;
    // A buffer being painted is reported as queued, since from the client's side the driver still
    // has it.
    if (b.state == SimBuffer::State::queued || b.state == SimBuffer::State::active) vb.flags |= V4L2_BUF_FLAG_QUEUED;
    if (b.state == SimBuffer::State::done) vb.flags |= V4L2_BUF_FLAG_DONE;
    // Worked out at each call from the recorded mappings. Matching the generation keeps a mapping
    // left over from an earlier buffer set from marking a new buffer with the same index.
    if (memory == V4L2_MEMORY_MMAP && registry().has_mapping(this, generation, b.index))
        vb.flags |= V4L2_BUF_FLAG_MAPPED;
    vb.field = V4L2_FIELD_NONE;
    vb.timestamp = b.timestamp;
    vb.sequence = b.sequence;
    if (planes) {
        vb.m.planes = planes;
        vb.length = layout.num_planes;   /* the reply carries the buffer's own plane count */
        // Writes num_planes entries into the client's array, so check_planes_array must have
        // accepted its size first.
        for (uint32_t p = 0; p < layout.num_planes; ++p) {
            v4l2_plane& pl = planes[p];
            std::memset(&pl, 0, sizeof pl);
            pl.bytesused = b.planes[p].bytesused;
            pl.length = b.planes[p].length;
            if (memory == V4L2_MEMORY_MMAP)
                pl.m.mem_offset = b.planes[p].mem_offset;
            else
                pl.m.userptr = b.planes[p].userptr;
        }
    } else {
        vb.bytesused = b.planes[0].bytesused;
        vb.length = b.planes[0].length;
        if (memory == V4L2_MEMORY_MMAP)
            vb.m.offset = b.planes[0].mem_offset;
        else
            vb.m.userptr = b.planes[0].userptr;
    }
}

// Guards each use of the client's plane array in the buffer requests. With two planes in the
// layout, a length of 1 fails, while 2 up to VIDEO_MAX_PLANES passes. A missing array is EFAULT if
// a length was claimed and EINVAL if it was zero.
Result Device::Impl::check_planes_array(const v4l2_buffer& vb) const
{
    if (!is_mplane(vb.type)) return Result::ok();
    if (vb.length > VIDEO_MAX_PLANES) return Result::fail(EINVAL);
    if (!vb.m.planes) return Result::fail(vb.length ? EFAULT : EINVAL);
    if (vb.length < layout.num_planes) return Result::fail(EINVAL);
    return Result::ok();
}

/* ---- requests ---- */

Result Device::Impl::do_querycap(v4l2_capability& cap)
{
    std::memset(&cap, 0, sizeof cap);
    copy_text(cap.driver, cfg.driver);
    copy_text(cap.card, cfg.card);
    // The minor number in the default text lets clients tell several simulated nodes apart.
    copy_text(cap.bus_info, cfg.bus_info.empty() ? "platform:v4l2sim-" + std::to_string(minor) : cfg.bus_info);
    cap.version = LINUX_VERSION_CODE;
    cap.device_caps = cfg.capabilities | V4L2_CAP_EXT_PIX_FORMAT;
    // V4L2_CAP_DEVICE_CAPS tells clients that device_caps is filled in; without it they would
    // ignore that field.
    cap.capabilities = cap.device_caps | V4L2_CAP_DEVICE_CAPS;
    return Result::ok();
}

// The index counts the formats that the given view can show, so the same index may name different
// formats for the two buffer types.
Result Device::Impl::do_enum_fmt(v4l2_fmtdesc& f)
{
    if (!type_ok(f.type)) return Result::fail(EINVAL);
    const bool mplane = is_mplane(f.type);
    std::vector<uint32_t> list;
    if (cfg.formats.empty()) {
        for (const FormatInfo& k : known_formats()) list.push_back(k.fourcc);
    } else {
        list = cfg.formats;
    }
    // Also removes listed formats that find_format does not know, which is why the lookup below
    // can be used without a null test.
    std::erase_if(list, [&](uint32_t x) { return !format_offered(x, mplane); });
    if (f.index >= list.size()) return Result::fail(EINVAL);
    const FormatInfo* info = find_format(list[f.index]);
    const uint32_t index = f.index, type = f.type;
    std::memset(&f, 0, sizeof f);
    f.index = index;
    f.type = type;
    f.pixelformat = info->fourcc;
    copy_text(f.description, info->description);
    if (info->family == Kind::compressed) f.flags = V4L2_FMT_FLAG_COMPRESSED;
    return Result::ok();
}

Result Device::Impl::do_g_fmt(v4l2_format& f)
{
    if (!type_ok(f.type)) return Result::fail(EINVAL);
    fill_format(f);
    uint32_t planes;
    // The injected count changes just this reply; the device's own layout keeps its real number of
    // planes.
    if (faults.planes.take(planes)) f.fmt.pix_mp.num_planes = static_cast<uint8_t>(planes);
    return Result::ok();
}

Result Device::Impl::do_try_fmt(v4l2_format& f)
{
    if (!type_ok(f.type)) return Result::fail(EINVAL);
    try_format(f);
    return Result::ok();
}

Result Device::Impl::do_s_fmt(OpenFile& file, v4l2_format& f)
{
    if (!type_ok(f.type)) return Result::fail(EINVAL);
    // Even the owner is refused while buffers exist, because their lengths were fixed by the old
    // format. The client has to free them with REQBUFS of count 0 first.
    if (!buffers.empty() || is_busy_for(file)) return Result::fail(EBUSY);
    try_format(f);
    // Taken from the adjusted reply, not from the request. The crop rectangle is left as it was.
    fourcc = f.fmt.pix.pixelformat;
    width = f.fmt.pix.width;
    height = f.fmt.pix.height;
    colorspace = colorspace_of(fourcc);
    return Result::ok();
}

// Replaces the whole buffer set. Count 0 frees the buffers and gives up ownership, after which
// another open file may take the queue; any other granted count makes this file the owner.
Result Device::Impl::do_reqbufs(OpenFile& file, v4l2_requestbuffers& r, std::unique_lock<std::mutex>& lock)
{
    if (!type_ok(r.type)) return Result::fail(EINVAL);
    // Memory mapping and user pointers are each accepted if configured; every other memory type is
    // refused.
    if (r.memory == V4L2_MEMORY_MMAP ? !cfg.mmap : r.memory == V4L2_MEMORY_USERPTR ? !cfg.userptr : true)
        return Result::fail(EINVAL);
    if (is_busy_for(file) || fileio || streaming) return Result::fail(EBUSY);
    // From here on the old set is gone, even if the allocation below fails.
    free_buffers(lock);
    owner = nullptr;
    uint32_t count = r.count;
    if (count > 0) {
        count = std::clamp(count, cfg.min_buffers, cfg.max_buffers);
        uint32_t granted;
        // The injected grant overrides the usual limits, so it may lie below min_buffers. It may
        // even be 0, in which case nothing is allocated and the queue stays without an owner.
        if (faults.grant.take(granted)) count = std::min<uint32_t>(granted, 256);
    }
    if (count > 0) {
        Result res = allocate(count, static_cast<v4l2_buf_type>(r.type), static_cast<v4l2_memory>(r.memory));
        if (res.rc < 0) return res;
        owner = &file;
    }
    r.count = count;
    // Orphaned buffers are supported because a client's mapping keeps the shared memory alive
    // after the set is freed.
    r.capabilities = (cfg.mmap ? V4L2_BUF_CAP_SUPPORTS_MMAP : 0) | (cfg.userptr ? V4L2_BUF_CAP_SUPPORTS_USERPTR : 0) |
                     V4L2_BUF_CAP_SUPPORTS_ORPHANED_BUFS;
    r.flags = 0;
    std::memset(r.reserved, 0, sizeof r.reserved);
    return Result::ok();
}

// There is no ownership test, so any open file may query the buffers.
Result Device::Impl::do_querybuf(v4l2_buffer& vb)
{
    if (!type_ok(vb.type) || buffers.empty() || vb.type != queue_type) return Result::fail(EINVAL);
    if (vb.index >= buffers.size()) return Result::fail(EINVAL);
    if (Result r = check_planes_array(vb); r.rc < 0) return r;
    fill_buffer(buffers[vb.index], vb);
    return Result::ok();
}

// Accepted before STREAMON as well; such buffers wait in the queue until the producer starts. All
// checks come before the first change, so a refused buffer stays with the client as it was.
Result Device::Impl::do_qbuf(OpenFile& file, v4l2_buffer& vb)
{
    if (fileio || is_busy_for(file)) return Result::fail(EBUSY);
    if (buffers.empty() || vb.type != queue_type || vb.memory != memory) return Result::fail(EINVAL);
    if (vb.index >= buffers.size()) return Result::fail(EINVAL);
    if (vb.flags & V4L2_BUF_FLAG_REQUEST_FD) return Result::fail(EBADR);   /* no media requests */
    if (Result r = check_planes_array(vb); r.rc < 0) return r;
    SimBuffer& b = buffers[vb.index];
    // Refuses a buffer that is queued already, being painted or waiting to be dequeued, so no
    // index is in a queue twice.
    if (b.state != SimBuffer::State::dequeued) return Result::fail(EINVAL);
    if (memory == V4L2_MEMORY_USERPTR) {
        const bool mplane = is_mplane(queue_type);
        // A first pass checks all planes and a second stores them, so a bad last plane does not
        // leave the buffer half changed. The length must cover the full plane size, since the
        // producer writes that much without asking again.
        for (uint32_t p = 0; p < layout.num_planes; ++p) {
            unsigned long ptr = mplane ? vb.m.planes[p].m.userptr : vb.m.userptr;
            uint32_t length = mplane ? vb.m.planes[p].length : vb.length;
            if (!ptr || length < plane_size(layout, p, cfg.plane_sizes)) return Result::fail(EINVAL);
            if (!is_mapped(ptr, length)) return Result::fail(EFAULT);
        }
        for (uint32_t p = 0; p < layout.num_planes; ++p) {
            unsigned long ptr = mplane ? vb.m.planes[p].m.userptr : vb.m.userptr;
            uint32_t length = mplane ? vb.m.planes[p].length : vb.length;
            b.planes[p].userptr = ptr;
            b.planes[p].length = length;
            // The producer paints straight into the client's memory, which must therefore stay
            // mapped until the buffer is dequeued or the stream is stopped.
            b.planes[p].kaddr = reinterpret_cast<uint8_t*>(ptr);
            registry().add_userptr(this, ptr, length, b.index, p);
        }
    }
    b.state = SimBuffer::State::queued;
    queued.push_back(b.index);
    // Done after the state change so that the reply shows the buffer as queued.
    fill_buffer(b, vb);
    producer_cv.notify_all();
    return Result::ok();
}

Result Device::Impl::do_dqbuf(OpenFile& file, v4l2_buffer& vb, std::unique_lock<std::mutex>& lock)
{
    if (fileio || is_busy_for(file)) return Result::fail(EBUSY);
    if (!type_ok(vb.type) || buffers.empty() || vb.type != queue_type) return Result::fail(EINVAL);
    if (Result r = check_planes_array(vb); r.rc < 0) return r;
    for (;;) {
        if (gone) return Result::fail(ENODEV);
        if (file.closed) return Result::fail(EBADF);
        if (!streaming) return Result::fail(EINVAL);
        if (!done.empty()) break;
        if (file.nonblocking()) return Result::fail(EAGAIN);
        done_cv.wait(lock);
    }
    const uint32_t index = done.front();
    done.pop_front();
    SimBuffer& b = buffers[index];
    b.state = SimBuffer::State::dequeued;
    fill_buffer(b, vb);
    uint32_t value;
    if (faults.index.take(value)) vb.index = value;
    if (faults.oversize.take(value)) {
        if (is_mplane(queue_type))
            vb.m.planes[0].bytesused = vb.m.planes[0].length + value;
        else
            vb.bytesused = vb.length + value;
    }
    if (faults.empty.take(value)) {
        if (is_mplane(queue_type))
            for (uint32_t p = 0; p < vb.length && p < layout.num_planes && (value == 0 || p < value); ++p)
                vb.m.planes[p].bytesused = 0;
        else
            vb.bytesused = 0;
    }
    if (faults.error_flag.take(value)) vb.flags |= V4L2_BUF_FLAG_ERROR;
    if (faults.flags.take(value)) vb.flags |= value;
    if (faults.sequence.take(value)) vb.sequence = value;
    if (faults.stamp_back.take(value)) {
        const int64_t us = int64_t{vb.timestamp.tv_sec} * 1000000 + vb.timestamp.tv_usec - int64_t{value} * 1000;
        vb.timestamp.tv_sec = static_cast<time_t>(us > 0 ? us / 1000000 : 0);
        vb.timestamp.tv_usec = static_cast<suseconds_t>(us > 0 ? us % 1000000 : 0);
    }
    update_readable();
    return Result::ok();
}

// No queued buffer is needed to start. A second call while streaming succeeds without restarting
// the producer or the sequence numbers.
Result Device::Impl::do_streamon(OpenFile& file, const int& type)
{
    if (!type_ok(type) || buffers.empty() || static_cast<uint32_t>(type) != queue_type) return Result::fail(EINVAL);
    if (fileio || is_busy_for(file)) return Result::fail(EBUSY);
    if (streaming) return Result::ok();
    streaming = true;
    next_sequence = 0;
    start_producer();
    return Result::ok();
}

// Succeeds when there are no buffers, for any open file, since there is nothing to stop. It also
// works on a stream that was not started, returning all queued buffers to the client.
Result Device::Impl::do_streamoff(OpenFile& file, const int& type, std::unique_lock<std::mutex>& lock)
{
    if (!type_ok(type)) return Result::fail(EINVAL);
    if (buffers.empty()) return Result::ok();
    if (static_cast<uint32_t>(type) != queue_type) return Result::fail(EINVAL);
    if (fileio || is_busy_for(file)) return Result::fail(EBUSY);
    stop_streaming(lock);
    return Result::ok();
}

Result Device::Impl::do_g_parm(v4l2_streamparm& p)
{
    if (!type_ok(p.type)) return Result::fail(EINVAL);
    std::memset(&p.parm, 0, sizeof p.parm);
    p.parm.capture = parm;
    return Result::ok();
}

Result Device::Impl::do_s_parm(v4l2_streamparm& p)
{
    if (!type_ok(p.type)) return Result::fail(EINVAL);
    /* kept as sent, including the capture mode and the reserved words */
    parm = p.parm.capture;
    /* a driver that cannot change its rate says which one it keeps */
    if (cfg.parm == ParmPacing::ignore) parm.timeperframe = cfg.interval;
    parm.capability = V4L2_CAP_TIMEPERFRAME;
    // A client that sends 0 leaves the choice to the driver and gets the default back.
    if (!parm.readbuffers) parm.readbuffers = read_buffers;
    std::memset(&p.parm, 0, sizeof p.parm);
    p.parm.capture = parm;
    producer_cv.notify_all();
    return Result::ok();
}

Result Device::Impl::do_enuminput(v4l2_input& in)
{
    if (in.index >= cfg.inputs) return Result::fail(EINVAL);
    const uint32_t index = in.index;
    std::memset(&in, 0, sizeof in);
    in.index = index;
    copy_text(in.name, "Camera " + std::to_string(index));
    in.type = V4L2_INPUT_TYPE_CAMERA;
    return Result::ok();
}

static bool crop_type_ok(const Device::Impl& d, uint32_t type)
{
    /* the crop requests name a capture queue by either type */
    return (type == V4L2_BUF_TYPE_VIDEO_CAPTURE || type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE) &&
           (d.type_ok(V4L2_BUF_TYPE_VIDEO_CAPTURE) || d.type_ok(V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE));
}

/* Whether a crop request may go on: the node crops, and the type names its capture queue. */
static Result check_crop(const Device::Impl& d, uint32_t type)
{
    if (!d.cfg.crop) return Result::fail(ENOTTY);
    if (!crop_type_ok(d, type)) return Result::fail(EINVAL);
    return Result::ok();
}

/* The whole picture the sensor gives, which bounds every crop rectangle. */
static v4l2_rect crop_bounds(const Config& cfg)
{
    // Based on the configured picture, not the current format, so S_FMT does not move the limits.
    uint32_t w = cfg.width, h = cfg.height;
    adjust_size(w, h);
    return {0, 0, w, h};
}

static v4l2_rect clamp_rect(v4l2_rect r, const v4l2_rect& bounds)
{
    // The size is limited before the position, because the allowed range of left and top depends
    // on it. In bounds of 640x480, a request with left 600 and width 200 keeps its width and moves
    // to left 440; a width of 1000 becomes 640 at left 0.
    r.width = std::clamp<uint32_t>(r.width, 1, bounds.width);
    r.height = std::clamp<uint32_t>(r.height, 1, bounds.height);
    r.left = std::clamp<int32_t>(r.left, bounds.left, bounds.left + static_cast<int32_t>(bounds.width - r.width));
    r.top = std::clamp<int32_t>(r.top, bounds.top, bounds.top + static_cast<int32_t>(bounds.height - r.height));
    return r;
}

Result Device::Impl::do_cropcap(v4l2_cropcap& c)
{
    if (Result r = check_crop(*this, c.type); r.rc < 0) return r;
    const uint32_t type = c.type;
    std::memset(&c, 0, sizeof c);
    c.type = type;
    c.bounds = crop_bounds(cfg);
    c.defrect = c.bounds;
    c.pixelaspect = {1, 1};
    return Result::ok();
}

Result Device::Impl::do_g_crop(v4l2_crop& c)
{
    if (Result r = check_crop(*this, c.type); r.rc < 0) return r;
    c.c = crop;
    return Result::ok();
}

Result Device::Impl::do_s_crop(v4l2_crop& c)
{
    if (Result r = check_crop(*this, c.type); r.rc < 0) return r;
    // The rectangle is remembered and reported back, while complete_frame does not use it for
    // painting. The client's structure is not updated here, so it learns the adjusted crop through
    // G_CROP; do_s_selection does return it.
    crop = clamp_rect(c.c, crop_bounds(cfg));
    return Result::ok();
}

Result Device::Impl::do_g_selection(v4l2_selection& s)
{
    if (Result r = check_crop(*this, s.type); r.rc < 0) return r;
    std::memset(s.reserved, 0, sizeof s.reserved);
    s.flags = 0;
    switch (s.target) {
    case V4L2_SEL_TGT_CROP:
        s.r = crop;
        return Result::ok();
    // The default and the bounds are the same rectangle, as in do_cropcap.
    case V4L2_SEL_TGT_CROP_DEFAULT:
    case V4L2_SEL_TGT_CROP_BOUNDS:
        s.r = crop_bounds(cfg);
        return Result::ok();
    default:
        return Result::fail(EINVAL);
    }
}

Result Device::Impl::do_s_selection(v4l2_selection& s)
{
    if (Result r = check_crop(*this, s.type); r.rc < 0) return r;
    if (s.target != V4L2_SEL_TGT_CROP) return Result::fail(EINVAL);
    crop = clamp_rect(s.r, crop_bounds(cfg));
    s.r = crop;
    std::memset(s.reserved, 0, sizeof s.reserved);
    return Result::ok();
}

/* The control with this id, or for V4L2_CTRL_FLAG_NEXT_CTRL the first present one after it. */
static const ControlInfo* lookup_control(const Config& cfg, uint32_t id)
{
    const bool next = id & V4L2_CTRL_FLAG_NEXT_CTRL;
    id &= ~(V4L2_CTRL_FLAG_NEXT_CTRL | V4L2_CTRL_FLAG_NEXT_COMPOUND);
    for (const ControlInfo& c : controls) {
        if (state_of(cfg, c) == ControlState::absent) continue;
        // Relies on the table being sorted: the first present entry with a greater id is the next
        // control. A client starts with id 0 and the flag, passes each returned id back, and stops
        // at EINVAL.
        if (next ? c.id > id : c.id == id) return &c;
    }
    return nullptr;
}

static uint32_t control_flags(const Config& cfg, const ControlInfo& c)
{
    // The kernel marks class entries this way, as headings that can be neither read nor written.
    if (c.type == V4L2_CTRL_TYPE_CTRL_CLASS) return V4L2_CTRL_FLAG_READ_ONLY | V4L2_CTRL_FLAG_WRITE_ONLY;
    return state_of(cfg, c) == ControlState::disabled ? V4L2_CTRL_FLAG_DISABLED : 0;
}

/* The fields VIDIOC_QUERYCTRL and VIDIOC_QUERY_EXT_CTRL replies have in common; the rest zeroed. */
template <typename Query>
static void fill_query(Query& q, const ControlInfo& c, const Config& cfg)
{
    // Clears the id the client sent, so the control must have been looked up before.
    std::memset(&q, 0, sizeof q);
    q.id = c.id;
    q.type = c.type;
    copy_text(q.name, c.name);
    q.minimum = c.minimum;
    q.maximum = c.maximum;
    // step is signed in one reply structure and unsigned in the other, so the cast follows
    // whichever is being filled.
    q.step = static_cast<decltype(q.step)>(c.step);
    q.default_value = c.default_value;
    q.flags = control_flags(cfg, c);
}

Result Device::Impl::do_queryctrl(v4l2_queryctrl& q)
{
    const ControlInfo* c = lookup_control(cfg, q.id);
    if (!c) return Result::fail(EINVAL);
    fill_query(q, *c, cfg);
    return Result::ok();
}

Result Device::Impl::do_query_ext_ctrl(v4l2_query_ext_ctrl& q)
{
    const ControlInfo* c = lookup_control(cfg, q.id);
    if (!c) return Result::fail(EINVAL);
    fill_query(q, *c, cfg);
    q.elem_size = c->type == V4L2_CTRL_TYPE_CTRL_CLASS ? 0 : sizeof(int32_t);
    q.elems = 1;
    return Result::ok();
}

Result Device::Impl::do_querymenu(v4l2_querymenu& m)
{
    const ControlInfo* c = lookup_control(cfg, m.id);
    // The index is checked against the control's maximum before it is used in exposure_menu, so 0
    // to 3 pass and 4 is refused.
    if (!c || c->type != V4L2_CTRL_TYPE_MENU || m.index > static_cast<uint32_t>(c->maximum))
        return Result::fail(EINVAL);
    char name[sizeof m.name] = {};
    std::strncpy(name, exposure_menu[m.index], sizeof name - 1);
    std::memcpy(m.name, name, sizeof name);
    m.reserved = 0;
    return Result::ok();
}

/* A control that requests may read and write: present, not disabled and not a class entry. */
static const ControlInfo* usable_control(const Config& cfg, uint32_t id, int& error)
{
    const ControlInfo* c = find_control(id);
    // Unknown, absent and disabled controls all give EINVAL; a class entry gives EACCES. The
    // result is null exactly when error is set.
    error = EINVAL;
    if (!c || state_of(cfg, *c) != ControlState::present) return nullptr;
    if (!c->value) {
        error = EACCES;
        return nullptr;
    }
    error = 0;
    return c;
}

Result Device::Impl::do_g_ctrl(v4l2_control& c)
{
    int error;
    const ControlInfo* info = usable_control(cfg, c.id, error);
    if (!info) return Result::fail(error);
    c.value = this->*info->value;
    return Result::ok();
}

Result Device::Impl::do_s_ctrl(v4l2_control& c)
{
    int error;
    const ControlInfo* info = usable_control(cfg, c.id, error);
    if (!info) return Result::fail(error);
    int32_t v = validate(*info, c.value, error);
    if (error) return Result::fail(error);
    this->*info->value = v;
    // The client gets the adjusted value back. A changed flip shows from the next frame the
    // producer starts, because it no longer matches what the buffers were painted with.
    c.value = v;
    return Result::ok();
}

// Handles get, set and try in two passes under one lock: the first checks every control and
// changes nothing, the second applies. A set with one bad entry thus leaves all controls as they
// were.
Result Device::Impl::do_ext_ctrls(v4l2_ext_controls& c, unsigned long request)
{
    if (c.which == V4L2_CTRL_WHICH_REQUEST_VAL) return Result::fail(EINVAL);   /* no media requests */
    if (c.count == 0) {
        /* only checks that the class exists */
        if (c.which == V4L2_CTRL_WHICH_CUR_VAL || c.which == V4L2_CTRL_WHICH_DEF_VAL) return Result::ok();
        // A class entry's id is the class number with the lowest bit set, so this finds the
        // heading of the requested class.
        const ControlInfo* cls = find_control(c.which | 1);
        return cls && state_of(cfg, *cls) != ControlState::absent ? Result::ok() : Result::fail(EINVAL);
    }
    if (!c.controls) return Result::fail(EFAULT);
    // An index equal to count means that no particular control is to blame.
    c.error_idx = c.count;
    const bool defaults = c.which == V4L2_CTRL_WHICH_DEF_VAL;
    if (defaults && request != VIDIOC_G_EXT_CTRLS) return Result::fail(EINVAL);
    // Any other value of which names a class, and then all controls in the list must belong to it.
    const bool one_class = c.which != V4L2_CTRL_WHICH_CUR_VAL && !defaults;
    for (uint32_t i = 0; i < c.count; ++i) {
        int error;
        const ControlInfo* info = usable_control(cfg, c.controls[i].id, error);
        if (info && one_class && V4L2_CTRL_ID2WHICH(info->id) != c.which) error = EINVAL;
        // Called for its error alone; the adjusted value is thrown away and worked out again in
        // the second pass.
        if (info && !error && request != VIDIOC_G_EXT_CTRLS) validate(*info, c.controls[i].value, error);
        if (error) {
            /* only a try names the failing control; get and set fail before touching any */
            c.error_idx = request == VIDIOC_TRY_EXT_CTRLS ? i : c.count;
            return Result::fail(error);
        }
    }
    for (uint32_t i = 0; i < c.count; ++i) {
        int error;
        // Cannot be null here: the first pass accepted the same id, and mu has been held since.
        const ControlInfo* info = usable_control(cfg, c.controls[i].id, error);
        if (request == VIDIOC_G_EXT_CTRLS) {
            c.controls[i].value = defaults ? info->default_value : this->*info->value;
        } else {
            int32_t v = validate(*info, c.controls[i].value, error);
            c.controls[i].value = v;
            // A try returns the adjusted value to the client but does not store it.
            if (request == VIDIOC_S_EXT_CTRLS) this->*info->value = v;
        }
    }
    return Result::ok();
}

Result Device::Impl::do_enum_framesizes(v4l2_frmsizeenum& f)
{
    // One stepwise entry covers all sizes, so index 0 is the whole list and index 1 ends the
    // enumeration.
    if (!format_offered(f.pixel_format, true) || f.index != 0) return Result::fail(EINVAL);
    std::memset(f.reserved, 0, sizeof f.reserved);
    f.type = V4L2_FRMSIZE_TYPE_STEPWISE;
    f.stepwise = {min_size, max_size, 2, min_size, max_size, 2};
    return Result::ok();
}

Result Device::Impl::do_enum_frameintervals(v4l2_frmivalenum& f)
{
    if (!format_offered(f.pixel_format, true) || f.index != 0) return Result::fail(EINVAL);
    if (f.width < min_size || f.width > max_size || f.height < min_size || f.height > max_size)
        return Result::fail(EINVAL);
    std::memset(f.reserved, 0, sizeof f.reserved);
    f.type = V4L2_FRMIVAL_TYPE_CONTINUOUS;
    // From 1/1000 of a second to a full second for every size in range, again as a single entry.
    f.stepwise.min = {1, 1000};
    f.stepwise.max = {1, 1};
    f.stepwise.step = {1, 1};
    return Result::ok();
}

/* ---- logging of arguments ---- */

static void describe_format(LogEntry& e, const v4l2_format& f)
{
    e.type = f.type;
    e.pixelformat = f.fmt.pix.pixelformat;
    e.width = f.fmt.pix.width;
    e.height = f.fmt.pix.height;
    e.num_planes = f.fmt.pix_mp.num_planes;   /* the byte is read for either view, as clients do */
    e.sizeimage = is_mplane(f.type) ? f.fmt.pix_mp.plane_fmt[0].sizeimage : f.fmt.pix.sizeimage;
}

static void describe_buffer(LogEntry& e, const v4l2_buffer& b)
{
    e.type = b.type;
    e.index = b.index;
    e.memory = b.memory;
    e.length = b.length;
    e.flags = b.flags;
    e.sequence = b.sequence;
    if (is_mplane(b.type)) {
        // The entry is described before check_planes_array has run, so the client's pointer and
        // length are tested here too. Only the first plane is recorded.
        if (b.m.planes && b.length > 0 && b.length <= VIDEO_MAX_PLANES) {
            e.bytesused = b.m.planes[0].bytesused;
            if (b.memory == V4L2_MEMORY_USERPTR) e.address = b.m.planes[0].m.userptr;
            if (b.memory == V4L2_MEMORY_MMAP) e.offset = b.m.planes[0].m.mem_offset;
        }
    } else {
        e.bytesused = b.bytesused;
        if (b.memory == V4L2_MEMORY_USERPTR) e.address = b.m.userptr;
        if (b.memory == V4L2_MEMORY_MMAP) e.offset = b.m.offset;
    }
}

// Copies the interesting arguments into the log entry. ioctl calls it before the request runs and,
// for the requests in reply_is_logged, again after success, so the reply overwrites what was sent.
// Requests without a case leave the entry with its name alone.
static void describe(LogEntry& e, unsigned long request, const void* arg)
{
    if (!arg) return;
    switch (request) {
    case VIDIOC_G_FMT:
    case VIDIOC_S_FMT:
    case VIDIOC_TRY_FMT:
        describe_format(e, *static_cast<const v4l2_format*>(arg));
        break;
    case VIDIOC_ENUM_FMT: {
        auto& f = *static_cast<const v4l2_fmtdesc*>(arg);
        e.type = f.type;
        e.index = f.index;
        e.pixelformat = f.pixelformat;
        break;
    }
    case VIDIOC_REQBUFS: {
        auto& r = *static_cast<const v4l2_requestbuffers*>(arg);
        e.type = r.type;
        e.memory = r.memory;
        e.count = r.count;
        break;
    }
    case VIDIOC_QUERYBUF:
    case VIDIOC_QBUF:
    case VIDIOC_DQBUF:
        describe_buffer(e, *static_cast<const v4l2_buffer*>(arg));
        break;
    case VIDIOC_STREAMON:
    case VIDIOC_STREAMOFF:
        e.type = static_cast<uint32_t>(*static_cast<const int*>(arg));
        break;
    case VIDIOC_G_PARM:
    case VIDIOC_S_PARM: {
        auto& p = *static_cast<const v4l2_streamparm*>(arg);
        e.type = p.type;
        e.capturemode = p.parm.capture.capturemode;
        e.numerator = p.parm.capture.timeperframe.numerator;
        e.denominator = p.parm.capture.timeperframe.denominator;
        e.reserved1 = p.parm.capture.reserved[1];
        break;
    }
    case VIDIOC_G_INPUT:
    case VIDIOC_S_INPUT:
        e.index = static_cast<uint32_t>(*static_cast<const int*>(arg));
        break;
    case VIDIOC_ENUMINPUT:
        e.index = static_cast<const v4l2_input*>(arg)->index;
        break;
    case VIDIOC_CROPCAP: {
        auto& c = *static_cast<const v4l2_cropcap*>(arg);
        e.type = c.type;
        e.rect = c.defrect;
        break;
    }
    case VIDIOC_G_CROP:
    case VIDIOC_S_CROP: {
        auto& c = *static_cast<const v4l2_crop*>(arg);
        e.type = c.type;
        e.rect = c.c;
        break;
    }
    case VIDIOC_G_SELECTION:
    case VIDIOC_S_SELECTION: {
        auto& s = *static_cast<const v4l2_selection*>(arg);
        e.type = s.type;
        // The entry has no field of its own for a selection target, so it goes into index.
        e.index = s.target;
        e.rect = s.r;
        break;
    }
    case VIDIOC_QUERYCTRL: {
        auto& q = *static_cast<const v4l2_queryctrl*>(arg);
        e.id = q.id;
        e.flags = q.flags;
        e.value = q.default_value;
        break;
    }
    case VIDIOC_QUERY_EXT_CTRL: {
        auto& q = *static_cast<const v4l2_query_ext_ctrl*>(arg);
        e.id = q.id;
        e.flags = q.flags;
        break;
    }
    case VIDIOC_QUERYMENU: {
        auto& m = *static_cast<const v4l2_querymenu*>(arg);
        e.id = m.id;
        e.index = m.index;
        break;
    }
    case VIDIOC_G_CTRL:
    case VIDIOC_S_CTRL: {
        auto& c = *static_cast<const v4l2_control*>(arg);
        e.id = c.id;
        e.value = c.value;
        break;
    }
    case VIDIOC_G_EXT_CTRLS:
    case VIDIOC_S_EXT_CTRLS:
    case VIDIOC_TRY_EXT_CTRLS: {
        auto& c = *static_cast<const v4l2_ext_controls*>(arg);
        e.count = c.count;
        if (c.count && c.controls) {
            e.id = c.controls[0].id;
            e.value = c.controls[0].value;
        }
        break;
    }
    case VIDIOC_ENUM_FRAMESIZES: {
        auto& f = *static_cast<const v4l2_frmsizeenum*>(arg);
        e.index = f.index;
        e.pixelformat = f.pixel_format;
        break;
    }
    default:
        break;
    }
}

/* Requests whose reply, rather than what was sent, is worth recording. */
static bool reply_is_logged(unsigned long request)
{
    // For the other requests the log keeps what the client sent, as with S_FMT. A failed request
    // also keeps its arguments, since ioctl records replies on success only.
    switch (request) {
    case VIDIOC_G_FMT:
    case VIDIOC_ENUM_FMT:
    case VIDIOC_QUERYBUF:
    case VIDIOC_DQBUF:
    case VIDIOC_G_PARM:
    case VIDIOC_G_INPUT:
    case VIDIOC_CROPCAP:
    case VIDIOC_G_CROP:
    case VIDIOC_G_SELECTION:
    case VIDIOC_QUERYCTRL:
    case VIDIOC_QUERY_EXT_CTRL:
    case VIDIOC_G_CTRL:
    case VIDIOC_G_EXT_CTRLS:
        return true;
    default:
        return false;
    }
}

/* Requests that carry no argument, or an argument the simulator never reads. */
static bool takes_no_argument(unsigned long request) { return request == VIDIOC_LOG_STATUS; }

/* Requests that change the node and so yield to a descriptor of higher priority. */
static bool needs_priority(unsigned long request)
{
    // Queueing and dequeueing are not listed, so a client that is already streaming keeps going
    // when another file raises its priority.
    switch (request) {
    case VIDIOC_S_FMT:
    case VIDIOC_S_INPUT:
    case VIDIOC_S_CROP:
    case VIDIOC_S_SELECTION:
    case VIDIOC_S_PARM:
    case VIDIOC_S_CTRL:
    case VIDIOC_S_EXT_CTRLS:
    case VIDIOC_S_PRIORITY:
    case VIDIOC_REQBUFS:
    case VIDIOC_STREAMON:
    case VIDIOC_STREAMOFF:
        return true;
    default:
        return false;
    }
}

// Gives V4L2_PRIORITY_UNSET when no file is open. ioctl refuses a change only if this is strictly
// above the caller's own priority, so files of equal priority do not block each other.
uint32_t Device::Impl::highest_priority() const
{
    uint32_t highest = V4L2_PRIORITY_UNSET;
    for (const OpenFile* f : files) highest = std::max(highest, f->priority);
    return highest;
}

// Depends on request_name giving names with this prefix to the requests it knows and something
// else to the rest.
static bool is_known(unsigned long request) { return request_name(request).rfind("VIDIOC_", 0) == 0; }

// Entry point for all requests. The order of the early checks decides which error wins: unplugged,
// injected fault, unknown request, missing argument, priority. mu is held for the whole call,
// though DQBUF releases it while waiting and STREAMOFF while joining the producer.
Result Device::Impl::ioctl(OpenFile& file, unsigned long request, void* arg, LogEntry& entry)
{
    std::unique_lock lock(mu);
    entry.request = request_name(request);
    if (gone) return Result::fail(ENODEV);
    // Runs before the fault check so that a request failed by injection is still logged with its
    // arguments.
    describe(entry, request, arg);
    if (int e = faults.take(entry.request)) return {-1, e, true};
    if (!is_known(request)) return Result::fail(ENOTTY);
    if (!arg && !takes_no_argument(request)) return Result::fail(EFAULT);
    if (needs_priority(request) && highest_priority() > file.priority) return Result::fail(EBUSY);

    // Stands for requests that are known by name but have no case below, as from a driver that
    // does not implement them.
    Result res = Result::fail(ENOTTY);
    switch (request) {
    case VIDIOC_QUERYCAP: res = do_querycap(*static_cast<v4l2_capability*>(arg)); break;
    case VIDIOC_ENUM_FMT: res = do_enum_fmt(*static_cast<v4l2_fmtdesc*>(arg)); break;
    case VIDIOC_G_FMT: res = do_g_fmt(*static_cast<v4l2_format*>(arg)); break;
    case VIDIOC_S_FMT: res = do_s_fmt(file, *static_cast<v4l2_format*>(arg)); break;
    case VIDIOC_TRY_FMT: res = do_try_fmt(*static_cast<v4l2_format*>(arg)); break;
    case VIDIOC_REQBUFS: {
        auto& r = *static_cast<v4l2_requestbuffers*>(arg);
        res = do_reqbufs(file, r, lock);
        // The entry keeps the requested count from describe, so both numbers end up in the log.
        if (res.rc == 0) entry.granted = r.count;
        break;
    }
    case VIDIOC_QUERYBUF: res = do_querybuf(*static_cast<v4l2_buffer*>(arg)); break;
    case VIDIOC_QBUF: res = do_qbuf(file, *static_cast<v4l2_buffer*>(arg)); break;
    case VIDIOC_DQBUF: res = do_dqbuf(file, *static_cast<v4l2_buffer*>(arg), lock); break;
    case VIDIOC_STREAMON: res = do_streamon(file, *static_cast<int*>(arg)); break;
    case VIDIOC_STREAMOFF: res = do_streamoff(file, *static_cast<int*>(arg), lock); break;
    case VIDIOC_G_PARM: res = do_g_parm(*static_cast<v4l2_streamparm*>(arg)); break;
    case VIDIOC_S_PARM: res = do_s_parm(*static_cast<v4l2_streamparm*>(arg)); break;
    case VIDIOC_ENUMINPUT: res = do_enuminput(*static_cast<v4l2_input*>(arg)); break;
    case VIDIOC_G_INPUT:
        *static_cast<int*>(arg) = static_cast<int>(input);
        res = Result::ok();
        break;
    case VIDIOC_S_INPUT: {
        const uint32_t index = static_cast<uint32_t>(*static_cast<int*>(arg));
        if (index >= cfg.inputs)
            res = Result::fail(EINVAL);
        else if (!buffers.empty())
            res = Result::fail(EBUSY);
        else {
            input = index;
            res = Result::ok();
        }
        break;
    }
    case VIDIOC_CROPCAP: res = do_cropcap(*static_cast<v4l2_cropcap*>(arg)); break;
    case VIDIOC_G_CROP: res = do_g_crop(*static_cast<v4l2_crop*>(arg)); break;
    case VIDIOC_S_CROP: res = do_s_crop(*static_cast<v4l2_crop*>(arg)); break;
    case VIDIOC_G_SELECTION: res = do_g_selection(*static_cast<v4l2_selection*>(arg)); break;
    case VIDIOC_S_SELECTION: res = do_s_selection(*static_cast<v4l2_selection*>(arg)); break;
    case VIDIOC_QUERYCTRL: res = do_queryctrl(*static_cast<v4l2_queryctrl*>(arg)); break;
    case VIDIOC_QUERY_EXT_CTRL: res = do_query_ext_ctrl(*static_cast<v4l2_query_ext_ctrl*>(arg)); break;
    case VIDIOC_QUERYMENU: res = do_querymenu(*static_cast<v4l2_querymenu*>(arg)); break;
    case VIDIOC_G_CTRL: res = do_g_ctrl(*static_cast<v4l2_control*>(arg)); break;
    case VIDIOC_S_CTRL: res = do_s_ctrl(*static_cast<v4l2_control*>(arg)); break;
    case VIDIOC_G_EXT_CTRLS:
    case VIDIOC_S_EXT_CTRLS:
    case VIDIOC_TRY_EXT_CTRLS: res = do_ext_ctrls(*static_cast<v4l2_ext_controls*>(arg), request); break;
    case VIDIOC_ENUM_FRAMESIZES: res = do_enum_framesizes(*static_cast<v4l2_frmsizeenum*>(arg)); break;
    case VIDIOC_ENUM_FRAMEINTERVALS: res = do_enum_frameintervals(*static_cast<v4l2_frmivalenum*>(arg)); break;
    case VIDIOC_G_PRIORITY:
        *static_cast<uint32_t*>(arg) = highest_priority();
        res = Result::ok();
        break;
    case VIDIOC_S_PRIORITY: {
        const uint32_t p = *static_cast<uint32_t*>(arg);
        if (p < V4L2_PRIORITY_BACKGROUND || p > V4L2_PRIORITY_RECORD)
            res = Result::fail(EINVAL);
        else {
            file.priority = p;
            res = Result::ok();
        }
        break;
    }
    case VIDIOC_LOG_STATUS: res = Result::ok(); break;
    default: break;
    }
    if (res.rc == 0 && reply_is_logged(request)) describe(entry, request, arg);
    return res;
}

/* ---- read() I/O ---- */

Result Device::Impl::read(OpenFile& file, void* buf, size_t count)
{
    std::unique_lock lock(mu);
    if (gone) return Result::fail(ENODEV);
    if (int e = faults.take("read")) return {-1, e, true};
    // A node without the read capability refuses here, before any buffers are set up.
    if (!(cfg.capabilities & V4L2_CAP_READWRITE)) return Result::fail(EINVAL);
    if (is_busy_for(file)) return Result::fail(EBUSY);
    if (!fileio) {
        // Buffers requested through REQBUFS and read I/O exclude each other. The first read on an
        // idle node starts the stream; later ones find fileio set and go straight to the wait.
        if (!buffers.empty()) return Result::fail(EBUSY);
        if (Result r = start_fileio(file); r.rc < 0) return r;
    }
    for (;;) {
        if (gone) return Result::fail(ENODEV);
        if (file.closed) return Result::fail(EBADF);
        if (!done.empty()) break;
        if (file.nonblocking()) return Result::fail(EAGAIN);
        done_cv.wait(lock);
    }
    SimBuffer& b = buffers[done.front()];
    // read_pos marks how far the front frame has been consumed and stays within its bytesused, so
    // this does not go below zero.
    const uint32_t available = b.planes[0].bytesused - read_pos;
    // One call returns data from one frame at most. A frame of 614400 bytes read in pieces of
    // 400000 gives 400000, then 214400, and the next call begins a new frame.
    const size_t n = std::min<size_t>(count, available);
    std::memcpy(buf, b.planes[0].kaddr + read_pos, n);
    read_pos += static_cast<uint32_t>(n);
    // The buffer goes back to the producer once it is used up; until then it stays at the front of
    // done and the descriptor stays readable.
    if (read_pos >= b.planes[0].bytesused) {
        done.pop_front();
        read_pos = 0;
        b.state = SimBuffer::State::queued;
        queued.push_back(b.index);
        producer_cv.notify_all();
        update_readable();
    }
    return Result::ok(static_cast<int>(n));
}

Result Device::Impl::start_fileio(OpenFile& file)
{
    // Set first because allocate picks the contiguous layout by it, and taken back if the
    // allocation fails, so that the node is idle again.
    fileio = true;
    const auto type = type_ok(V4L2_BUF_TYPE_VIDEO_CAPTURE) ? V4L2_BUF_TYPE_VIDEO_CAPTURE
                                                            : V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
    if (Result r = allocate(read_buffers, type, V4L2_MEMORY_MMAP); r.rc < 0) {
        fileio = false;
        return r;
    }
    owner = &file;
    // All buffers are queued at once, since a client using read() does not queue any itself. From
    // here they circulate between the producer and read until end_io.
    for (SimBuffer& b : buffers) {
        b.state = SimBuffer::State::queued;
        queued.push_back(b.index);
    }
    streaming = true;
    start_producer();
    return Result::ok();
}

void Device::Impl::before_wait(OpenFile& file, bool for_read)
{
    /* Like a kernel driver's poll, a wait for reading on an idle read-capable node starts read() I/O. */
    std::lock_guard lock(mu);
    if (!for_read || gone || fileio || !buffers.empty() || is_busy_for(file)) return;
    if (!(cfg.capabilities & V4L2_CAP_READWRITE)) return;
    // The result is dropped: on failure the node stays idle, and the next read tries again and
    // reports the error.
    start_fileio(file);
}

/* ---- mmap ---- */

Result Device::Impl::mmap(OpenFile& file, void* addr, size_t length, int prot, int flags, off64_t offset,
                          void** out)
{
    std::unique_lock lock(mu);
    if (gone) return Result::fail(ENODEV);
    if (int e = faults.take("mmap")) return {-1, e, true};
    // A private mapping would not show later frames, so only shared ones are accepted. Read I/O
    // keeps its buffers to itself, and user pointer queues have no memory to map.
    if (!(flags & MAP_SHARED) || memory != V4L2_MEMORY_MMAP || buffers.empty() || fileio || memfd < 0)
        return Result::fail(EINVAL);
    for (const SimBuffer& b : buffers) {
        for (uint32_t p = 0; p < layout.num_planes; ++p) {
            // The offset must be exactly the start of a plane as QUERYBUF reported it; one inside
            // a plane matches nothing and ends in EINVAL.
            if (b.planes[p].mem_offset != offset) continue;
            // Clients may round the length up to whole pages: with 4096-byte pages, a plane of
            // 153600 bytes accepts up to 155648. Shorter mappings are allowed too.
            if (length == 0 || length > page_align(b.planes[p].length)) return Result::fail(EINVAL);
            void* m = real::mmap64(addr, length, prot, flags, memfd, offset);
            if (m == MAP_FAILED) return Result::fail(errno);
            // Recording the generation and buffer index lets fill_buffer set the mapped flag for
            // this buffer while its set exists.
            registry().add_mapping(this, reinterpret_cast<uintptr_t>(m), length, file.fd, generation, b.index);
            *out = m;
            return Result::ok();
        }
    }
    return Result::fail(EINVAL);
}

}  // namespace v4l2sim
