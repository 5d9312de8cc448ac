/*
 * Internals of the simulator: the C library's own entry points, the format
 * tables, the painter, faults, the request log, the device model and the
 * registry of simulated descriptors and mappings.
 */
#pragma once

#include "v4l2sim/v4l2sim.h"

#include <pixfmt/pixfmt.h>

#include <poll.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <thread>

/* Marks what the library's files share among themselves: such names stay out
   of its dynamic symbol table, so splitting a file exports nothing new. */
#define V4L2SIM_LOCAL __attribute__((visibility("hidden")))

namespace v4l2sim::detail {

/* ---- the C library's functions behind the interposed names ---- */
namespace real {
int open(const char* path, int flags, mode_t mode);
int close(int fd);
ssize_t read(int fd, void* buf, size_t count);
int ioctl(int fd, unsigned long request, void* arg);
void* mmap64(void* addr, size_t length, int prot, int flags, int fd, off64_t offset);
int munmap(void* addr, size_t length);
}  // namespace real

/* ---- formats: the shared table, less what the node does not simulate (JPEG) ---- */
using FormatInfo = pixfmt::Format;
using Kind = pixfmt::Family;

const FormatInfo* find_format(uint32_t fourcc);
const std::vector<FormatInfo>& known_formats();   /* in ENUM_FMT order */
std::string fourcc_text(uint32_t fourcc);
uint32_t fourcc_from_text(std::string_view text);   /* 0 when it is not four printable characters */

/* Byte layout of one frame of a format; num_planes memory planes. */
struct Layout {
    uint32_t fourcc = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t num_planes = 1;
    uint32_t bytesperline[3] = {};
    uint32_t sizeimage[3] = {};
    uint32_t total() const { return sizeimage[0] + sizeimage[1] + sizeimage[2]; }
};
Layout layout_of(uint32_t fourcc, uint32_t width, uint32_t height);
/* Bytes of buffer plane p: the layout's sizeimage, or sizes[p] when that is larger (Config::plane_sizes). */
uint32_t plane_size(const Layout& layout, uint32_t p, const std::vector<uint32_t>& sizes);
/* Width and height rounded and clamped as the driver does. */
void adjust_size(uint32_t& width, uint32_t& height);
inline constexpr uint32_t min_size = 16;
inline constexpr uint32_t max_size = 4096;

/* ---- DV timings of the HDMI inputs ---- */
struct DvTimings {
    std::string_view name;   /* "1280x720p60", the dv_timings setting's value */
    v4l2_dv_timings timings;
};
V4L2SIM_LOCAL std::span<const DvTimings> dv_timings_table();   /* in ENUM_DV_TIMINGS order */

/* ---- the painter ---- */
struct PaintParams {
    Layout layout;
    Pattern pattern = Pattern::bars;
    uint32_t sequence = 0;
    bool hflip = false;
    bool vflip = false;
    uint32_t payload = 0;
    /* the active picture, drawn in the buffer's top-left corner (black around it); 0: the whole buffer */
    uint32_t picture_width = 0;
    uint32_t picture_height = 0;
    int32_t stride_error = 0;   /* rows written this many bytes further apart than the layout's bytesperline */
    bool swap_chroma = false;   /* U and V trade places */
    bool no_color = false;      /* chroma neutral, RGB grey */
};
struct PaintTarget {
    uint8_t* plane[3] = {};
    uint32_t length[3] = {};
};
/* Draws the whole frame; returns bytesused per plane. */
void paint_frame(const PaintParams& params, const PaintTarget& target, uint32_t bytesused[3]);
/* Writes only the sequence number (the counter, or the compressed header's field). */
void stamp_sequence(const PaintParams& params, const PaintTarget& target);
/* bytesused of each plane of a frame without drawing it. */
void frame_bytesused(const PaintParams& params, const PaintTarget& target, uint32_t bytesused[3]);

/* ---- faults ---- */
struct FaultRule {
    std::string op;
    int error = 0;
    int times = 1;
    int skip = 0;
};
/* A value reported instead of the true one, `times` times. */
struct Override {
    uint32_t value = 0;
    int times = 0;
    bool take(uint32_t& out);
};
struct Faults {
    std::vector<FaultRule> rules;
    Override grant;
    Override planes;
    Override index;
    Override oversize;
    Override empty;        /* bytesused 0 */
    Override error_flag;   /* V4L2_BUF_FLAG_ERROR set */
    Override stamp_back;   /* timestamp value ms before the frame's */
    Override flags;        /* buffer flags added to the reply */
    Override sequence;     /* sequence number reported instead of the frame's */
    /* errno of the first ready rule for op, consuming it; 0 when none fires. */
    int take(std::string_view op);
};
/* "VIDIOC_DQBUF" and "DQBUF" name the same request; other names stay as they are. */
std::string canonical_op(std::string_view op);
std::string request_name(unsigned long request);
int errno_from_text(std::string_view text);   /* "EIO" or a number; -1 when unknown */

/* ---- the request log ---- */
uint64_t next_seq();
class Log {
public:
    void add(LogEntry entry, bool enabled, size_t limit);
    std::vector<LogEntry> entries(std::string_view request = {}) const;
    void clear();

private:
    mutable std::mutex mu_;
    std::deque<LogEntry> entries_;
};
/* A file every entry is appended to as a line (settings key log_file). */
void set_log_file(const std::string& path);
void write_log_file(const std::string& device, const LogEntry& entry);

/* ---- the simulated descriptors ---- */
struct OpenFile {
    int fd = -1;                      /* one of its descriptors: dup() gives it more */
    int descriptors = 0;              /* open descriptors of this file; guarded by the registry lock */
    int flags = 0;
    Device::Impl* device = nullptr;   /* null for the ION device */
    bool signalled = false;           /* the eventfd counter is nonzero; guarded by the device lock */
    uint32_t priority = V4L2_PRIORITY_DEFAULT;   /* VIDIOC_S_PRIORITY of this descriptor */
    bool closed = false;
    bool nonblocking() const;         /* current O_NONBLOCK of the real descriptor */
};

struct Result {
    int rc = 0;
    int error = 0;
    bool injected = false;
    static Result ok(int rc = 0) { return {rc, 0, false}; }
    static Result fail(int error) { return {-1, error, false}; }
};

}  // namespace v4l2sim::detail

namespace v4l2sim {

using detail::Layout;
using detail::OpenFile;
using detail::Result;

/* One driver buffer of the queue. */
struct SimBuffer {
    enum class State { dequeued, queued, active, done };
    uint32_t index = 0;
    State state = State::dequeued;
    struct Plane {
        uint32_t length = 0;        /* size of the plane's memory */
        uint32_t mem_offset = 0;    /* mmap: offset to give to mmap */
        unsigned long userptr = 0;  /* userptr: the caller's block */
        uint32_t bytesused = 0;
        uint8_t* kaddr = nullptr;   /* where the producer writes */
    } planes[VIDEO_MAX_PLANES];
    uint32_t flags = 0;             /* frame flags of the last completion */
    timeval timestamp{};
    uint32_t sequence = 0;
    /* what was drawn last, for the paint-once mode */
    struct Painted {
        uint8_t* plane0 = nullptr;
        uint32_t fourcc = 0, width = 0, height = 0;
        bool hflip = false, vflip = false;
        Pattern pattern = Pattern::bars;
        bool operator==(const Painted&) const = default;
    } painted;
    bool painted_valid = false;
};

struct Device::Impl {
    Impl(std::string path, uint32_t minor);

    const std::string path;
    const uint32_t minor;
    bool active = true;               /* guarded by the registry lock */
    Device facade{this};

    mutable std::mutex mu;
    std::condition_variable done_cv;      /* a buffer was completed, or the queue changed */
    std::condition_variable producer_cv;  /* a buffer was queued, or hold/stop changed */

    Config cfg;
    /* the node's settings */
    uint32_t fourcc = 0, width = 0, height = 0, colorspace = 0;
    uint32_t input = 0;
    uint32_t dv_timings = 0;          /* the HDMI inputs' current timings: an index of dv_timings_table() */
    v4l2_rect crop{};
    v4l2_captureparm parm{};
    int32_t exposure_auto = V4L2_EXPOSURE_AUTO, autogain = 1, hflip = 0, vflip = 0, bitrate = 2000000;
    int32_t test_pattern = 0;         /* a Pattern: V4L2_CID_TEST_PATTERN, from the pattern setting */

    /* the buffer queue, shared by every descriptor of the node */
    std::vector<SimBuffer> buffers;
    v4l2_buf_type queue_type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    v4l2_memory memory = V4L2_MEMORY_MMAP;
    Layout layout;                    /* of the allocated buffers */
    std::deque<uint32_t> queued, done;
    OpenFile* owner = nullptr;
    bool streaming = false;
    bool fileio = false;              /* read() emulation runs */
    uint32_t read_pos = 0;            /* bytes of the head done buffer already read */
    int memfd = -1;                   /* backs the mmap buffers */
    uint8_t* kmap = nullptr;          /* the simulator's own mapping of memfd */
    size_t kmap_size = 0;
    uint64_t generation = 0;          /* of the allocation, for mappings */
    uint32_t next_sequence = 0;
    uint64_t frames = 0;

    std::vector<OpenFile*> files;     /* open on the node; the registry owns them */
    std::thread producer;
    bool producer_stop = false;

    detail::Faults faults;
    bool held = false;
    uint64_t hold_at = UINT64_MAX;
    bool gone = false;
    uint64_t unplug_at = UINT64_MAX;
    uint64_t drop_every = 0;          /* every Nth frame slot delivers nothing; 0: none */
    uint64_t dropped = 0;             /* frame slots skipped, by drop_every or for want of a buffer */
    detail::Log log;

    /* entry points from the interposed calls */
    Result open_file(OpenFile& file);
    void release(OpenFile& file);
    void rebind(OpenFile& file, int fd);   /* the descriptor file.fd was closed; fd still refers to it */
    Result ioctl(OpenFile& file, unsigned long request, void* arg, LogEntry& entry);
    Result read(OpenFile& file, void* buf, size_t count);
    Result mmap(OpenFile& file, void* addr, size_t length, int prot, int flags, off64_t offset, void** out);
    void before_wait(OpenFile& file, bool for_read);   /* select/poll: may start read() emulation */
    bool unplugged() const;
    int take_fault(std::string_view op);
    void record(LogEntry entry);

    /* settings, faults and counters back to the defaults; touches no registry state */
    void restore_defaults();

    /* under mu */
    void apply_defaults();
    V4L2SIM_LOCAL void reset_controls();   /* every control to its default */
    void update_readable();
    void stop_streaming(std::unique_lock<std::mutex>& lock);
    void free_buffers(std::unique_lock<std::mutex>& lock);
    void end_io(std::unique_lock<std::mutex>& lock);   /* stop streaming, free the buffers, no owner */
    Result allocate(uint32_t count, v4l2_buf_type type, v4l2_memory memory);
    Result start_fileio(OpenFile& file);
    void start_producer();
    void producer_loop();
    bool complete_frame(std::unique_lock<std::mutex>& lock, uint32_t index);
    bool drops_this_slot() const;
    void skip_frame_slot();
    std::chrono::nanoseconds frame_interval() const;
    bool type_ok(uint32_t type) const;
    bool format_offered(uint32_t fourcc, bool mplane) const;
    uint32_t default_format(bool mplane) const;
    void fill_format(v4l2_format& f) const;
    void try_format(v4l2_format& f) const;
    void fill_buffer(const SimBuffer& b, v4l2_buffer& vb) const;
    Result check_planes_array(const v4l2_buffer& vb) const;
    bool is_busy_for(const OpenFile& file) const { return owner && owner != &file; }
    uint32_t highest_priority() const;   /* of the open descriptors (VIDIOC_G_PRIORITY) */
    void drop_faults();                  /* no fault, hold or unplug, armed or in force */
    void wake_all();
    void shutdown();   /* reset(): stop streaming, forget descriptors */

    Result do_querycap(v4l2_capability& cap);
    Result do_enum_fmt(v4l2_fmtdesc& f);
    Result do_g_fmt(v4l2_format& f);
    Result do_s_fmt(OpenFile& file, v4l2_format& f);
    Result do_try_fmt(v4l2_format& f);
    Result do_reqbufs(OpenFile& file, v4l2_requestbuffers& r, std::unique_lock<std::mutex>& lock);
    Result do_querybuf(v4l2_buffer& vb);
    Result do_qbuf(OpenFile& file, v4l2_buffer& vb);
    Result do_dqbuf(OpenFile& file, v4l2_buffer& vb, std::unique_lock<std::mutex>& lock);
    Result do_streamon(OpenFile& file, const int& type);
    Result do_streamoff(OpenFile& file, const int& type, std::unique_lock<std::mutex>& lock);
    Result do_g_parm(v4l2_streamparm& p);
    Result do_s_parm(v4l2_streamparm& p);
    Result do_enuminput(v4l2_input& in);
    V4L2SIM_LOCAL Result do_g_input(int& index);
    V4L2SIM_LOCAL Result do_s_input(int& index);
    V4L2SIM_LOCAL bool is_hdmi(uint32_t input) const;
    V4L2SIM_LOCAL bool has_hdmi() const;               /* any input is: the DV timings requests exist */
    V4L2SIM_LOCAL InputStatus status_of(uint32_t input) const;
    V4L2SIM_LOCAL v4l2_rect source_rect() const;       /* what the current input sends, at 0,0 */
    V4L2SIM_LOCAL v4l2_rect active_rect() const;       /* the part of the buffer the picture covers */
    V4L2SIM_LOCAL void follow_source();                /* an HDMI input: the format takes the timings' size */
    V4L2SIM_LOCAL Result do_dv_timings_cap(v4l2_dv_timings_cap& c);
    V4L2SIM_LOCAL Result do_enum_dv_timings(v4l2_enum_dv_timings& e);
    V4L2SIM_LOCAL Result do_query_dv_timings(v4l2_dv_timings& t);
    V4L2SIM_LOCAL Result do_g_dv_timings(v4l2_dv_timings& t);
    V4L2SIM_LOCAL Result do_s_dv_timings(v4l2_dv_timings& t);
    Result do_cropcap(v4l2_cropcap& c);
    Result do_g_crop(v4l2_crop& c);
    Result do_s_crop(v4l2_crop& c);
    Result do_g_selection(v4l2_selection& s);
    Result do_s_selection(v4l2_selection& s);
    Result do_queryctrl(v4l2_queryctrl& q);
    Result do_query_ext_ctrl(v4l2_query_ext_ctrl& q);
    Result do_querymenu(v4l2_querymenu& m);
    Result do_g_ctrl(v4l2_control& c);
    Result do_s_ctrl(v4l2_control& c);
    Result do_ext_ctrls(v4l2_ext_controls& c, unsigned long request);
    Result do_enum_framesizes(v4l2_frmsizeenum& f);
    Result do_enum_frameintervals(v4l2_frmivalenum& f);
};

namespace detail {

inline constexpr const char* ION_DEVICE_PATH_DEFAULT = "/dev/ion";

/* A mapping of a simulated buffer, or a user-pointer block the driver was given. */
struct Region {
    uintptr_t start = 0;
    size_t length = 0;
    Device::Impl* device = nullptr;
    int fd = -1;                       /* mmap: the descriptor mapped through */
    uint64_t generation = 0;           /* mmap: the allocation the buffer belongs to */
    uint32_t buffer = 0;
    uint32_t plane = 0;
};

struct IonState {
    std::string path = ION_DEVICE_PATH_DEFAULT;
    bool enabled = true;
    mutable std::mutex mu;
    std::vector<FlushRecord> flushes;
    Faults faults;
    Log log;
    int opens = 0;
};

class Registry {
public:
    std::mutex mu;                                        /* files and devices */
    std::map<int, std::shared_ptr<OpenFile>> files;
    std::vector<std::unique_ptr<Device::Impl>> devices;   /* never shrinks */
    IonState ion;

    std::mutex regions_mu;
    std::map<uintptr_t, Region> mappings;                 /* client mappings by address */
    std::multimap<uintptr_t, Region> userptrs;            /* blocks queued with USERPTR */

    Device::Impl* find_device(std::string_view path);     /* under mu; active devices only */
    Device::Impl& get_device(std::string_view path);      /* under mu; creates or reactivates */
    std::shared_ptr<OpenFile> file(int fd);
    bool is_ion_path(std::string_view path);
    bool apply_settings(std::string_view settings);       /* under mu; false when a setting was refused */
    /* the regions; each takes regions_mu, which nests inside a device lock */
    void add_mapping(Device::Impl* device, uintptr_t start, size_t length, int fd, uint64_t generation,
                     uint32_t buffer);
    void add_userptr(Device::Impl* device, uintptr_t start, size_t length, uint32_t buffer, uint32_t plane);
    bool has_mapping(const Device::Impl* device, uint64_t generation, uint32_t buffer);
    int live_mappings(const Device::Impl* device);
    void forget_regions(const Device::Impl* device, bool userptr_only);
    bool knows_range(uintptr_t start, uintptr_t end);
};

Registry& registry();
/* Counters that let calls on ordinary descriptors pass without taking a lock. */
extern std::atomic<int> sim_files;
extern std::atomic<int> sim_mappings;

/* Applies one setting to a device's config or faults; false (with a warning on stderr) when refused. */
bool apply_device_setting(Device::Impl& device, std::string_view key, std::string_view value);
/* The same, saying what was refused and what the key takes; empty when applied. */
V4L2SIM_LOCAL std::string device_setting_error(Device::Impl& device, std::string_view key, std::string_view value);
/* What applying settings would refuse, one message after another; applies nothing to any device. */
V4L2SIM_LOCAL std::string check_settings_text(std::string_view settings);
std::vector<std::string_view> setting_key_list();   /* every key the settings parser takes */
V4L2SIM_LOCAL std::string config_text();            /* V4L2SIM_CONFIG's settings, or those of the file it names */
/* Splits "k=v;k=v" (also newlines; # starts a comment) and calls f(key, value) with trimmed texts. */
template <typename F>
void for_each_setting(std::string_view text, F f)
{
    auto trim = [](std::string_view s) {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
        return s;
    };
    while (!text.empty()) {
        size_t end = text.find_first_of(";\n");
        std::string_view item = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (size_t hash = item.find('#'); hash != std::string_view::npos) item = item.substr(0, hash);
        item = trim(item);
        if (item.empty()) continue;
        size_t eq = item.find('=');
        f(trim(item.substr(0, eq)), eq == std::string_view::npos ? std::string_view{} : trim(item.substr(eq + 1)));
    }
}

Result ion_ioctl(OpenFile& file, unsigned long request, void* arg);

}  // namespace detail
}  // namespace v4l2sim
