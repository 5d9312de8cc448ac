/*
 * The fault storm: every seed is a reproducible schedule (std::mt19937) of
 * faults of the simulated camera, the ISP library and the host's allocator
 * over a random configuration of the plugin, driven through the loader in
 * one to three start/stop cycles while eight downstream threads release the
 * frames in random order after random holds. A control thread may send
 * setformat while streaming (new tuning, any key of the stream, or the whole
 * configuration again) and getformat; the driver may hand back empty,
 * error-flagged or backwards-stamped buffers; a cycle may end with stop
 * called from another thread while create is blocked in its wait for a
 * frame or for a free buffer, and the last cycle with finalize while
 * downstream still holds frames (with no stop, or with a stop waiting on
 * another thread), after which the instance block is released at once, as
 * the framework does. Another thread may send a new device path while start
 * runs, and the tuning file may be one that reads shorter than its size.
 *
 * After each step and seed: no crash, every wait bounded (a watchdog fails
 * the seed), every descriptor node on exactly one list, used_count equal to
 * the used list's length, frames only in memory of their own slot of the
 * pool start built, no frame empty, error-flagged or of negative duration,
 * a create in flight when stop begins back promptly, stop completes, and
 * live host objects, QRT blocks, descriptors, mappings and ISP resources
 * back to where they started. A failing seed prints itself:
 *   KRO_STORM_SEEDS=N storm_test     (or a range, KRO_STORM_SEEDS=0-9999)
 * The seeds run in kShards CTest tests of this program; KRO_STORM_SEEDS
 * sets the range they share (default 0-999 natively, 0-299 in sanitized and
 * cross builds: tests/storm/CMakeLists.txt).
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <linux/videodev2.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ispsim/ispsim.h"
#include "krohost/host.h"
#include "krohost/loader.h"
#include "loaded_plugin.h"
#include "krov5x6vcapsrc.h"
#include "internal.h"
#include "pool_check.h"
#include "stream_keys.h"
#include "v4l2sim/v4l2sim.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kShards = 12;
constexpr int kReleaseThreads = 8;
constexpr int kMaxNullsInARow = 4;
const char* const kDevice = "/dev/video0";

#ifndef KRO_STORM_DEFAULT_LAST
#define KRO_STORM_DEFAULT_LAST 299
#endif

struct SeedRange {
    uint32_t first = 0;
    uint32_t last = KRO_STORM_DEFAULT_LAST;
};

SeedRange seed_range()
{
    SeedRange range;
    if (const char* text = std::getenv("KRO_STORM_SEEDS")) {
        unsigned first = 0, last = 0;
        if (sscanf(text, "%u-%u", &first, &last) == 2 && first <= last)
            range = {first, last};
        else if (sscanf(text, "%u", &first) == 1)
            range = {first, first};
    }
    return range;
}

/* The seed running, for the line a crash prints: a crash ends the shard
 * before its replay line. */
std::atomic<int64_t> g_running_seed{-1};

void say_crashed_seed(int signal_number)
{
    const int64_t seed = g_running_seed.load();
    if (seed >= 0) {
        char line[128];
        const int length = snprintf(line, sizeof line, "seed %lld crashed (signal %d); replay with KRO_STORM_SEEDS=%lld\n",
                                    static_cast<long long>(seed), signal_number, static_cast<long long>(seed));
        if (length > 0)
            (void)!write(STDERR_FILENO, line, static_cast<size_t>(length));
    }
    signal(signal_number, SIG_DFL);
    raise(signal_number);
}

/* Aborts (a sanitizer's report ends in one) and, where no sanitizer handles
 * them, faults of memory. */
void report_crashes_with_their_seed()
{
    signal(SIGABRT, say_crashed_seed);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    signal(SIGSEGV, say_crashed_seed);
    signal(SIGBUS, say_crashed_seed);
#endif
}

int open_descriptor_count()
{
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (dirent* entry = readdir(dir))
            count += entry->d_name[0] != '.';
        closedir(dir);
    }
    return count - 1;
}

/* Fails the seed, loudly and with its number, when a phase outlasts its bound. */
class Watchdog {
public:
    Watchdog() : thread_([this] { watch(); }) {}
    ~Watchdog()
    {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    void arm(uint32_t seed, const char* phase, std::chrono::seconds bound)
    {
        std::lock_guard lock(mutex_);
        seed_ = seed;
        phase_ = phase;
        deadline_ = Clock::now() + bound;
        armed_ = true;
        changed_.notify_all();
    }
    void disarm()
    {
        std::lock_guard lock(mutex_);
        armed_ = false;
    }

private:
    void watch()
    {
        std::unique_lock lock(mutex_);
        while (!done_) {
            if (armed_ && Clock::now() > deadline_) {
                fprintf(stderr, "seed %u: stuck in %s beyond its bound; replay with KRO_STORM_SEEDS=%u\n", seed_,
                        phase_, seed_);
                fflush(stderr);
                abort();
            }
            changed_.wait_for(lock, 100ms);
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    bool armed_ = false;
    uint32_t seed_ = 0;
    const char* phase_ = "";
    Clock::time_point deadline_{};
    std::thread thread_;
};

/* Eight threads that take frames in random order and release each after a random hold. */
class Downstream {
public:
    explicit Downstream(uint32_t seed)
    {
        for (int i = 0; i < kReleaseThreads; ++i)
            threads_.emplace_back([this, seed, i] { work(seed * 31u + static_cast<uint32_t>(i)); });
    }
    ~Downstream()
    {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        arrived_.notify_all();
        for (std::thread& thread : threads_)
            thread.join();
    }
    void push(KroBuffer* buffer)
    {
        {
            std::lock_guard lock(mutex_);
            frames_.push_back(buffer);
        }
        arrived_.notify_one();
    }
    /* Frames still held, for checks on a new frame: holds the list while `f` looks. */
    template <typename F>
    void visit_held(F f)
    {
        std::lock_guard lock(mutex_);
        for (KroBuffer* buffer : frames_)
            f(buffer);
        for (KroBuffer* buffer : holding_)
            f(buffer);
    }

private:
    void work(uint32_t seed)
    {
        std::mt19937 rng(seed);
        std::unique_lock lock(mutex_);
        for (;;) {
            arrived_.wait(lock, [&] { return stopping_ || !frames_.empty(); });
            if (frames_.empty())
                return;
            // Any frame, not the oldest: downstream returns them in any order.
            auto pick = frames_.begin() + static_cast<long>(rng() % frames_.size());
            KroBuffer* buffer = *pick;
            frames_.erase(pick);
            holding_.push_back(buffer);
            const auto hold = std::chrono::microseconds(rng() % 4 == 0 ? rng() % 8000 : rng() % 600);
            lock.unlock();
            std::this_thread::sleep_for(hold);
            lock.lock();
            // Out of the held set just before its release: the checks of a
            // new frame see every frame downstream still has, and only those.
            holding_.erase(std::find(holding_.begin(), holding_.end(), buffer));
            lock.unlock();
            kro_buffer_unref(buffer);
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<KroBuffer*> frames_;    /* waiting to be taken */
    std::vector<KroBuffer*> holding_;  /* taken, not yet released */
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

/* What the storm did, by kind, for the figures. */
struct Tally {
    long seeds = 0;
    long cycles = 0;
    long started = 0;
    long frames = 0;
    long null_frames = 0;
    std::map<std::string, long> faults;   /* scheduled, by kind */
    long fired_isp_failures = 0;
    long fired_allocation_failures = 0;
    std::string text() const
    {
        std::string out = std::to_string(seeds) + " seeds, " + std::to_string(cycles) + " cycles (" +
                          std::to_string(started) + " started), " + std::to_string(frames) + " frames, " +
                          std::to_string(null_frames) + " failed creates; fired: ISP " +
                          std::to_string(fired_isp_failures) + ", allocation " +
                          std::to_string(fired_allocation_failures) + "; faults scheduled:";
        for (const auto& [kind, count] : faults)
            out += " " + kind + "=" + std::to_string(count);
        return out;
    }
};

/* Requests a fault may fail. munmap and close stay out: the C library's
 * calls release a mapping or a descriptor even when they report an error,
 * which the simulator's injected failure does not imitate. */
constexpr const char* kFailable[] = {
    "VIDIOC_QUERYCAP", "VIDIOC_S_INPUT",  "VIDIOC_CROPCAP", "VIDIOC_S_CROP",   "VIDIOC_S_PARM",
    "VIDIOC_S_FMT",    "VIDIOC_G_FMT",    "VIDIOC_QUERYCTRL", "VIDIOC_S_CTRL", "VIDIOC_REQBUFS",
    "VIDIOC_QUERYBUF", "VIDIOC_QBUF",     "VIDIOC_DQBUF",   "VIDIOC_STREAMON", "VIDIOC_STREAMOFF",
    "mmap",            "poll",            "open",           "stat",            "read",
};
/* Requests that go through the plugin's EINTR-repeating wrapper. */
constexpr const char* kInterruptible[] = {
    "VIDIOC_QUERYCAP", "VIDIOC_S_FMT",     "VIDIOC_G_FMT",    "VIDIOC_REQBUFS", "VIDIOC_QUERYBUF",
    "VIDIOC_QBUF",     "VIDIOC_DQBUF",     "VIDIOC_STREAMON", "VIDIOC_STREAMOFF", "VIDIOC_S_CTRL",
};
constexpr int kErrors[] = {EIO, EINVAL, ENOMEM, EBUSY, ENODEV, EFAULT, ETIMEDOUT, EPIPE};
/* ISP calls a fault may fail; isp_md_close and media_dev_exit stay out, a
 * failed one releases nothing in the stand-in and would leak by design. */
constexpr ispsim::Call kIspCalls[] = {
    ispsim::Call::isp_video_to_isp_id, ispsim::Call::isp_md_open,   ispsim::Call::media_get_entity_by_name,
    ispsim::Call::isp_init,            ispsim::Call::isp_run,       ispsim::Call::isp_set_cfg_all,
    ispsim::Call::isp_set_ae_roi,      ispsim::Call::isp_update,    ispsim::Call::isp_get_ae_data,
    ispsim::Call::isp_get_info,        ispsim::Call::isp_get_attr_cfg, ispsim::Call::video_get_control,
    ispsim::Call::isp_stop,            ispsim::Call::isp_exit,
};
constexpr uint32_t kFormats[] = {V4L2_PIX_FMT_NV12, V4L2_PIX_FMT_YUYV,    V4L2_PIX_FMT_YUV420, V4L2_PIX_FMT_NV21,
                                 V4L2_PIX_FMT_MJPEG, V4L2_PIX_FMT_SBGGR12, v4l2_fourcc('I', '4', '2', '0')};
constexpr const char* kStatusKeys[] = {"exposure", "saturation", "nrattr", "backlt"};
/* A node path other than the simulated one, for a setformat while streaming. */
const char* const kOtherDevice = "/dev/video7";
/* A file that states a page as its size and reads a few bytes: a tuning
 * file the plugin must refuse (absent on some machines: then a missing file). */
const char* const kShortReadFile = "/sys/devices/system/cpu/online";
/* A create in flight when stop begins must come back sooner than the 3 s
 * its frame wait would take on its own. */
constexpr auto kCreateAfterStopBound = 2500ms;

/* What setformat sends for one cycle; sent again, or changed, while streaming. */
struct StreamConfig : reliability::StreamKeys {
    bool ini = false, opd = false;
    bool short_ini = false;   /* the tuning file reads shorter than its size */
    int opd_tune = -1;   /* -1: not sent */
};

krohost::StructurePtr make_format(const StreamConfig& c, const std::string& blob_dir)
{
    krohost::StructurePtr format = krohost::make_structure();
    KroStructure* s = format.get();
    reliability::set_stream_keys(s, c);
    if (c.ini)
        krohost::structure_set_string(s, "ini_path", c.short_ini ? kShortReadFile : blob_dir + "/tuning.bin");
    if (c.opd)
        krohost::structure_set_string(s, "opd_path", blob_dir + "/region.bin");
    if (c.opd_tune >= 0)
        krohost::structure_set_bool(s, "opd_tune", c.opd_tune != 0);
    return format;
}

/* Keys of the stream a setformat while streaming may change: none of them
 * may reach the running stream, each takes effect at the next start. */
enum class StreamKey { mplane, io, buffers, useisp, device, size, pixelformat, buffersize, count_ };
constexpr const char* kStreamKeyNames[] = {"mplane", "io", "buffers", "useisp", "device", "size", "pixelformat",
                                           "buffersize"};
static_assert(std::size(kStreamKeyNames) == static_cast<size_t>(StreamKey::count_));

/* `c` with `key` changed to another value `rng` picks. */
template <typename Rng>
void change_key(StreamConfig& c, StreamKey key, Rng& rng)
{
    switch (key) {
    case StreamKey::mplane: c.mplane = rng() % 9; break;
    case StreamKey::io: c.io = (c.io + 1 + rng() % 2) % 3; break;   /* mmap, userptr, read: another one */
    case StreamKey::buffers: c.buffers = 1 + rng() % 10; break;
    case StreamKey::useisp: c.useisp = !c.useisp; break;
    case StreamKey::device: c.device = c.device == kDevice ? kOtherDevice : kDevice; break;
    case StreamKey::size: c.width = 16 * (1 + rng() % 40); c.height = 16 * (1 + rng() % 30); break;
    case StreamKey::pixelformat: c.pixelformat = kFormats[rng() % std::size(kFormats)]; break;
    case StreamKey::buffersize: c.buffersize = static_cast<uint32_t>(rng() % 3 == 0 ? 0 : rng() % 400000); break;
    case StreamKey::count_: break;
    }
}

/* One seed. */
class Seed {
public:
    Seed(uint32_t seed, Watchdog& watchdog, Tally& tally, const std::string& blob_dir)
        : seed_(seed), rng_(seed), watchdog_(watchdog), tally_(tally), blob_dir_(blob_dir)
    {
    }
    std::string run();

private:
    uint32_t pick(uint32_t below) { return below == 0 ? 0 : static_cast<uint32_t>(rng_() % below); }
    bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(rng_) < p; }
    void problem(const std::string& where, const std::string& what)
    {
        if (!what.empty())
            problems_ += "seed " + std::to_string(seed_) + ", cycle " + std::to_string(cycle_) + ", " + where +
                         ": " + what + "\n";
    }
    void configure_camera();
    void set_format(krohost::Instance& instance);
    void schedule_faults(uint64_t frames_planned);
    void check_frame(V5x6VcapSrc* src, KroBuffer* buffer, Downstream& downstream);
    void check_dequeue(KroBuffer* buffer);
    void check_stopped(V5x6VcapSrc* src);
    std::map<std::string, long> control_while_streaming(krohost::Instance& instance, uint32_t seed,
                                                         const std::atomic<bool>& over);
    void stop_while_creating(krohost::Instance& instance, Downstream& downstream, bool free_wait);
    void finalize_with_frames_out(krohost::Instance& instance, V5x6VcapSrc* src, bool stop_first);
    int start_racing_device(krohost::Instance& instance);
    void cycle(krohost::Instance& instance);
    KroBuffer* bounded_create(krohost::Instance& instance, const char* phase)
    {
        watchdog_.arm(seed_, phase, 20s);
        KroBuffer* buffer = instance.create();
        watchdog_.disarm();
        return buffer;
    }

    uint32_t seed_;
    std::mt19937 rng_;
    Watchdog& watchdog_;
    Tally& tally_;
    std::string blob_dir_;
    std::string problems_;
    int cycle_ = 0;
    bool last_cycle_ = false;
    bool finalized_ = false;   /* the instance block is gone: nothing may read it */
    bool use_isp_ = false;
    StreamConfig config_;
    /* The pool as start built it: what every frame must come from. */
    uint32_t pool_buffers_ = 0;
    const V5x6VcapSlot* pool_slots_ = nullptr;
    /* A fault of this cycle makes the driver hand back buffers that are no
     * frames: every frame's dequeue is checked in the request log. */
    bool check_dequeues_ = false;
    int64_t last_pts_ = -1;
    bool resume_after_hold_ = false;
    uint64_t hold_at_ = 0;
    std::chrono::milliseconds hold_time_{0};
};

void Seed::configure_camera()
{
    v4l2sim::Config config;
    config.unpaced = chance(0.7);
    config.interval = {1, 400};
    config.paint = v4l2sim::Paint::once;
    config.log = false;
    config.width = 320;
    config.height = 240;
    config.min_buffers = 1 + pick(2);
    if (chance(0.2))
        config.crop = false;
    if (chance(0.2))
        config.bitrate = chance(0.5) ? v4l2sim::ControlState::absent : v4l2sim::ControlState::disabled;
    v4l2sim::device(kDevice).set_config(config);
}

void Seed::set_format(krohost::Instance& instance)
{
    static constexpr uint32_t kSizes[][2] = {{64, 48}, {160, 120}, {320, 240}, {176, 144}};
    const auto& size = kSizes[pick(std::size(kSizes))];
    StreamConfig& c = config_;
    c = {};
    c.device = kDevice;
    c.fps_n = 1;
    c.fps_d = 400;
    c.width = size[0];
    c.height = size[1];
    c.io = chance(0.55) ? V5X6_IO_MMAP : chance(0.7) ? V5X6_IO_USERPTR : V5X6_IO_READ;
    c.pixelformat = kFormats[pick(std::size(kFormats))];
    c.buffers = 2 + pick(7);
    c.mplane = pick(4);
    c.buffersize = size[0] * size[1] * 2;
    c.rotate = pick(4);
    c.ae = pick(2);
    use_isp_ = chance(0.35);
    c.useisp = use_isp_;
    c.ini = use_isp_ && chance(0.6);
    c.short_ini = c.ini && chance(0.2);
    if (c.short_ini)
        ++tally_.faults["tuning file shorter than its size"];
    c.opd = use_isp_ && chance(0.5);
    if (chance(0.4))
        c.opd_tune = chance(0.8) ? 1 : 0;
    instance.setformat(make_format(c, blob_dir_).get());
}

void Seed::schedule_faults(uint64_t frames_planned)
{
    v4l2sim::Device& device = v4l2sim::device(kDevice);
    const int count = static_cast<int>(pick(5));
    for (int i = 0; i < count; ++i) {
        switch (pick(9)) {
        case 0:
        case 1: {
            const char* request = kFailable[pick(std::size(kFailable))];
            const int error = kErrors[pick(std::size(kErrors))];
            device.fail(request, error, 1 + static_cast<int>(pick(2)), static_cast<int>(pick(40)));
            ++tally_.faults[std::string("fail ") + request];
            break;
        }
        case 2: {
            const char* request = kInterruptible[pick(std::size(kInterruptible))];
            // A burst of EINTRs after some calls have gone through.
            device.fail(request, EINTR, 1 + static_cast<int>(pick(12)), static_cast<int>(pick(30)));
            ++tally_.faults["EINTR burst"];
            break;
        }
        case 3:
            device.eagain_on_dqbuf(1 + static_cast<int>(pick(6)));
            ++tally_.faults["EAGAIN on DQBUF"];
            break;
        case 4:
            switch (pick(7)) {
            case 0: device.grant_buffers(1 + pick(10), 1); ++tally_.faults["grant other count"]; break;
            case 1: device.report_planes(pick(4), 1); ++tally_.faults["report other planes"]; break;
            case 2: device.report_index(pick(10), 1); ++tally_.faults["report other index"]; break;
            case 3: device.report_oversize(1 + pick(5000), 1); ++tally_.faults["report oversize"]; break;
            // Buffers that are no frames, after some that are.
            case 4:
                device.report_empty(1 + static_cast<int>(pick(3)));
                check_dequeues_ = true;
                ++tally_.faults["empty buffer (bytesused 0)"];
                break;
            case 5:
                device.report_error_flag(1 + static_cast<int>(pick(3)));
                check_dequeues_ = true;
                ++tally_.faults["error-flagged buffer"];
                break;
            default:
                device.report_stamp_back(1 + pick(2000), 1 + static_cast<int>(pick(2)));
                ++tally_.faults["timestamp goes back"];
                break;
            }
            break;
        case 5:
            // Frames stop and resume; now and then for longer than a select's second.
            if (!resume_after_hold_) {
                hold_at_ = device.frames_produced() + 1 + pick(static_cast<uint32_t>(frames_planned) + 2);
                device.hold_after(hold_at_);
                resume_after_hold_ = true;
                const bool long_hold = chance(0.15);
                hold_time_ = std::chrono::milliseconds(long_hold ? 1100 + pick(300) : 5 + pick(120));
                ++tally_.faults[long_hold ? "frames stop > 1 s (select times out)" : "frames stop briefly"];
            }
            break;
        case 6:
            if (chance(0.5)) {
                device.unplug_after(device.frames_produced() + 1 + pick(static_cast<uint32_t>(frames_planned) + 4));
                ++tally_.faults["unplug (ENODEV)"];
            }
            break;
        case 7: {
            const ispsim::Call call = kIspCalls[pick(std::size(kIspCalls))];
            ispsim::inject(call, {chance(0.2) ? 1 : -1, chance(0.2) ? ispsim::kAlways : 1, static_cast<int>(pick(6))});
            ++tally_.faults[std::string("ISP ") + std::string(ispsim::call_name(call))];
            break;
        }
        default:
            switch (pick(3)) {
            case 0: krohost::fail_qrt_alloc(krohost::FailurePlan::after(pick(30))); break;
            case 1: krohost::fail_buffer_new(krohost::FailurePlan::after(pick(30))); break;
            default: krohost::fail_memory_new(krohost::FailurePlan::after(pick(30))); break;
            }
            ++tally_.faults["host allocation"];
            break;
        }
    }
}

void Seed::check_frame(V5x6VcapSrc* src, KroBuffer* buffer, Downstream& downstream)
{
    if (buffer->index >= pool_buffers_) {
        problem("frame", "index " + std::to_string(buffer->index) + " beyond the pool of " +
                             std::to_string(pool_buffers_));
        return;
    }
    // Streaming does not move the slots: their memory is the pool's.
    const V5x6VcapSlot& slot = pool_slots_[buffer->index];
    std::vector<reliability::Range> owned;
    for (unsigned p = 0; p < VIDEO_MAX_PLANES; ++p)
        if (slot.start[p])
            owned.push_back({reinterpret_cast<uintptr_t>(slot.start[p]), slot.length[p]});
    problem("frame", reliability::foreign_memory(buffer, owned));
    downstream.visit_held([&](KroBuffer* held) { problem("frame", reliability::shared_memory(buffer, held)); });

    size_t bytes = 0;
    for (int i = 0; i < kro_buffer_get_memcnt(buffer); ++i)
        bytes += kro_buffer_get_memory(buffer, i)->size;
    if (bytes == 0)
        problem("frame", "index " + std::to_string(buffer->index) + " handed out with no bytes");
    if (buffer->duration < 0)
        problem("frame", "duration " + std::to_string(buffer->duration) + " (pts " + std::to_string(buffer->pts) +
                             " after " + std::to_string(last_pts_) + ")");
    last_pts_ = buffer->pts;
    if (check_dequeues_)
        check_dequeue(buffer);

    kro_object_lock(src);
    const std::string pool = reliability::pool_problems(src, pool_buffers_);
    kro_object_unlock(src);
    problem("pool after a create", pool);
}

/* The dequeue that gave this frame, as the driver replied to it: the last
 * that went through (only the streaming thread dequeues). */
void Seed::check_dequeue(KroBuffer* buffer)
{
    const std::vector<v4l2sim::LogEntry> dequeues = v4l2sim::device(kDevice).log("VIDIOC_DQBUF");
    for (auto entry = dequeues.rbegin(); entry != dequeues.rend(); ++entry) {
        if (entry->result != 0)
            continue;
        if (entry->flags & V4L2_BUF_FLAG_ERROR)
            problem("frame", "index " + std::to_string(buffer->index) +
                                 " handed out from a buffer the driver flagged V4L2_BUF_FLAG_ERROR");
        // A multi-planar frame's blocks are its whole planes, whatever their bytesused.
        if (entry->bytesused == 0 && entry->type == V4L2_BUF_TYPE_VIDEO_CAPTURE)
            problem("frame", "index " + std::to_string(buffer->index) + " handed out from an empty buffer");
        return;
    }
}

void Seed::check_stopped(V5x6VcapSrc* src)
{
    if (src->slots || src->descs || src->free_list || src->used_list || src->planes)
        problem("after stop", "pool fields still set");
    if (src->used_count != 0)
        problem("after stop", "used_count " + std::to_string(src->used_count));
    v4l2sim::Device& device = v4l2sim::device(kDevice);
    if (device.open_count() != 0)
        problem("after stop", std::to_string(device.open_count()) + " descriptors still open on the node");
    if (device.live_mappings() != 0)
        problem("after stop", std::to_string(device.live_mappings()) + " mappings still live");
    const ispsim::Resources isp = ispsim::resources();
    if (isp.live_handles != 0 || isp.held_descriptors != 0 || isp.live_entities != 0)
        problem("after stop", "the ISP library still holds handles, entities or descriptors");
}

/* The control thread's work; what it sent, by kind, for the tally. */
std::map<std::string, long> Seed::control_while_streaming(krohost::Instance& instance, uint32_t seed,
                                                          const std::atomic<bool>& over)
{
    std::map<std::string, long> sent;
    std::mt19937 local(seed);
    while (!over.load()) {
        std::this_thread::sleep_for(std::chrono::microseconds(500 + local() % 3000));
        krohost::StructurePtr s;
        switch (local() % 5) {
        case 0:
            if (use_isp_) {
                s = krohost::make_structure();
                krohost::structure_set_string(s.get(), "ini_path", blob_dir_ + "/tuning.bin");
                if (local() % 2)
                    krohost::structure_set_string(s.get(), "opd_path", blob_dir_ + "/region.bin");
                krohost::structure_set_bool(s.get(), "opd_tune", local() % 2);
                instance.setformat(s.get());
                break;
            }
            [[fallthrough]];
        case 1:
            s = krohost::make_structure();
            for (const char* key : kStatusKeys)
                krohost::structure_set_int32(s.get(), key, 0);
            instance.getformat(s.get());
            break;
        case 2:
            instance.setformat(make_format(config_, blob_dir_).get());
            ++sent["setformat while streaming: the same configuration"];
            break;
        default: {
            StreamConfig changed = config_;
            for (uint32_t keys = 1 + local() % 3; keys > 0; --keys) {
                const auto key = static_cast<StreamKey>(local() % static_cast<uint32_t>(StreamKey::count_));
                change_key(changed, key, local);
                ++sent[std::string("setformat while streaming: ") + kStreamKeyNames[static_cast<int>(key)]];
            }
            instance.setformat(make_format(changed, blob_dir_).get());
            break;
        }
        }
    }
    return sent;
}

/* Ends the cycle with stop called from another thread while create waits:
 * for a frame (the camera holds them back), or for a free buffer (this
 * thread holds every buffer of the pool; another releases them a little
 * after stop began, as downstream would). The create must come back
 * promptly (null, or a frame if a buffer came back before stop began), and
 * stop must not tear the pool down under it. */
void Seed::stop_while_creating(krohost::Instance& instance, Downstream& downstream, bool free_wait)
{
    v4l2sim::Device& device = v4l2sim::device(kDevice);
    std::vector<KroBuffer*> kept;
    if (free_wait) {
        while (kept.size() < pool_buffers_) {
            KroBuffer* buffer = bounded_create(instance, "create (taking every buffer)");
            if (!buffer)
                break;
            kept.push_back(buffer);
        }
        if (kept.size() < pool_buffers_) {
            // A fault of this cycle took the frames away: end as usual.
            for (KroBuffer* buffer : kept)
                kro_buffer_unref(buffer);
            watchdog_.arm(seed_, "stop", 30s);
            instance.stop();
            watchdog_.disarm();
            return;
        }
    } else {
        // Frames the camera finished before it held go downstream first.
        device.hold(true);
        while (device.done_buffers() > 0) {
            KroBuffer* buffer = bounded_create(instance, "create (taking the finished frames)");
            if (!buffer)
                break;
            downstream.push(buffer);
        }
    }

    std::atomic<bool> stop_began{false};
    std::atomic<Clock::rep> stop_began_at{0};
    std::thread stopper([&, delay = std::chrono::milliseconds(pick(25))] {
        std::this_thread::sleep_for(delay);
        stop_began_at = Clock::now().time_since_epoch().count();
        stop_began = true;
        instance.stop();
    });
    std::thread releaser([&, delay = std::chrono::milliseconds(5 + pick(50))] {
        std::this_thread::sleep_for(delay);
        for (KroBuffer* buffer : kept)
            kro_buffer_unref(buffer);
    });

    watchdog_.arm(seed_, "create while stop runs", 20s);
    KroBuffer* late = instance.create();
    const Clock::time_point returned = Clock::now();
    watchdog_.disarm();
    const bool after_stop = stop_began.load();
    if (late)
        kro_buffer_unref(late);   // a buffer came back before stop: stop waits for this frame too
    watchdog_.arm(seed_, "stop (create was in flight)", 30s);
    stopper.join();
    releaser.join();
    watchdog_.disarm();
    if (after_stop && !late) {
        const Clock::time_point began{Clock::duration(stop_began_at.load())};
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(returned - began);
        if (waited > kCreateAfterStopBound)
            problem("stop while create waits", "create came back " + std::to_string(waited.count()) +
                                                   " ms after stop began");
    }
}

void Seed::cycle(krohost::Instance& instance)
{
    V5x6VcapSrc* src = instance.as<V5x6VcapSrc>();
    v4l2sim::Device& device = v4l2sim::device(kDevice);
    ++tally_.cycles;
    set_format(instance);
    const uint64_t frames_planned = 5 + pick(70);
    resume_after_hold_ = false;
    check_dequeues_ = false;
    last_pts_ = -1;
    schedule_faults(frames_planned);
    // 1: stop from another thread while create waits for a frame, 2: for a free buffer.
    const int stop_during_create = chance(0.2) ? 1 + static_cast<int>(pick(2)) : 0;
    if (stop_during_create)
        ++tally_.faults[stop_during_create == 1 ? "stop while create waits for a frame"
                                                : "stop while create waits for a free buffer"];
    // 1: finalize with frames out and no stop, 2: with a stop waiting on another thread.
    const int finale = last_cycle_ && stop_during_create == 0 && chance(0.15) ? 1 + static_cast<int>(pick(2)) : 0;
    if (finale)
        ++tally_.faults[finale == 1 ? "finalize with frames out" : "finalize while stop waits for frames"];
    const bool device_race = chance(0.1);
    if (device_race)
        ++tally_.faults["setformat of the device racing start"];
    if (check_dequeues_) {
        device.configure("log=1;log_limit=64");
        device.clear_log();
    }

    // The longest honest start: six attempts of five 2 s waits.
    watchdog_.arm(seed_, "start", 75s);
    const int started = device_race ? start_racing_device(instance) : instance.start();
    watchdog_.disarm();
    if (started != 0) {
        check_stopped(src);
        return;
    }
    ++tally_.started;
    pool_buffers_ = src->buffers;
    pool_slots_ = src->slots;
    {
        Downstream downstream(seed_ + static_cast<uint32_t>(cycle_) * 7919u);
        std::atomic<bool> cycle_over{false};
        std::thread resumer;
        if (resume_after_hold_) {
            resumer = std::thread([&] {
                // Resume a while after the producer has held, unless the cycle ends first.
                while (!cycle_over.load() && device.frames_produced() < hold_at_)
                    std::this_thread::sleep_for(2ms);
                for (auto until = Clock::now() + hold_time_; !cycle_over.load() && Clock::now() < until;)
                    std::this_thread::sleep_for(2ms);
                device.hold(false);
            });
        }

        // The host's control thread while frames flow: new tuning, status
        // readback, the configuration sent again or with keys of the stream
        // changed (the ISP push of create and the blob loading of setformat
        // must not overlap; the running stream keeps what it was built with).
        std::atomic<bool> streaming_over{false};
        std::thread control;
        std::map<std::string, long> sent;
        if (chance(use_isp_ ? 0.5 : 0.35)) {
            ++tally_.faults["setformat and getformat while streaming"];
            control = std::thread(
                [&, seed = rng_()] { sent = control_while_streaming(instance, seed, streaming_over); });
        }

        int nulls_in_a_row = 0;
        for (uint64_t frame = 0; frame < frames_planned && nulls_in_a_row < kMaxNullsInARow; ++frame) {
            // A create waits 3 s at most for a frame, and for a free buffer
            // only as long as downstream holds them all.
            watchdog_.arm(seed_, "create", 20s);
            KroBuffer* buffer = instance.create();
            watchdog_.disarm();
            if (!buffer) {
                ++tally_.null_frames;
                ++nulls_in_a_row;
                continue;
            }
            nulls_in_a_row = 0;
            ++tally_.frames;
            check_frame(src, buffer, downstream);
            downstream.push(buffer);
            if (chance(0.05)) {
                krohost::StructurePtr status = krohost::make_structure();
                for (const char* key : kStatusKeys)
                    krohost::structure_set_int32(status.get(), key, 0);
                instance.getformat(status.get());
            }
        }

        streaming_over = true;
        if (control.joinable())
            control.join();
        for (const auto& [kind, count] : sent)
            tally_.faults[kind] += count;

        if (finale != 0) {
            finalize_with_frames_out(instance, src, finale == 2);
        } else if (stop_during_create != 0 && nulls_in_a_row < kMaxNullsInARow) {
            stop_while_creating(instance, downstream, stop_during_create == 2);
        } else {
            // Stop while downstream still holds frames: it waits for them.
            watchdog_.arm(seed_, "stop", 30s);
            instance.stop();
            watchdog_.disarm();
        }
        cycle_over = true;
        device.hold(false);
        if (resumer.joinable())
            resumer.join();
    }
    if (!finalized_)
        check_stopped(src);
}

/* The host sends the same device path again and again (each time freed and
 * copied anew) while start runs on this thread: start's copy of the path
 * must never read the freed one. */
int Seed::start_racing_device(krohost::Instance& instance)
{
    std::atomic<bool> started{false};
    std::thread sender([&] {
        while (!started.load()) {
            krohost::StructurePtr s = krohost::make_structure();
            krohost::structure_set_string(s.get(), "device", kDevice);
            instance.setformat(s.get());
            std::this_thread::yield();
        }
    });
    const int result = instance.start();
    started = true;
    sender.join();
    return result;
}

/* The host finalizes while downstream still holds frames, without a stop
 * or with one waiting on another thread, and releases the block right after
 * finalize returns: finalize must wait for the frames and that stop. */
void Seed::finalize_with_frames_out(krohost::Instance& instance, V5x6VcapSrc* src, bool stop_first)
{
    std::thread stopper;
    if (stop_first) {
        stopper = std::thread([&instance] { instance.stop(); });
        // finalize comes once that stop has joined the run (or is done with
        // it): a stop called after finalize would be the host's misuse.
        watchdog_.arm(seed_, "stop joining the run", 20s);
        for (;;) {
            kro_object_lock(src);
            const bool joined = !src->stream || src->stream->stoppers != 0;
            kro_object_unlock(src);
            if (joined)
                break;
            std::this_thread::sleep_for(1ms);
        }
        watchdog_.disarm();
    }
    watchdog_.arm(seed_, stop_first ? "finalize while stop waits" : "finalize with frames out", 30s);
    instance.finalize_and_release();
    watchdog_.disarm();
    if (stopper.joinable())
        stopper.join();
    finalized_ = true;
}

std::string Seed::run()
{
    v4l2sim::reset();
    ispsim::reset();
    ispsim::set_misuse_echo(false);
    krohost::clear_failures();
    krohost::clear_error_posts();
    krohost::clear_misuse_reports();
    configure_camera();

    const krohost::LiveCounts counts_before = krohost::live_counts();
    const int descriptors_before = open_descriptor_count();
    {
        krohost::Instance instance(loaded_plugin());
        instance.base()->notify_policy = static_cast<int32_t>(pick(3));
        const int cycles = 1 + static_cast<int>(pick(3));
        for (cycle_ = 0; cycle_ < cycles && problems_.empty() && !finalized_; ++cycle_) {
            last_cycle_ = cycle_ + 1 == cycles;
            cycle(instance);
            v4l2sim::Device& device = v4l2sim::device(kDevice);
            device.clear_faults();
            device.replug();
            device.hold(false);
            ispsim::clear_faults();
            tally_.fired_allocation_failures += krohost::injected_failures();
            krohost::clear_failures();
        }
    }
    tally_.fired_isp_failures += ispsim::injected_failures();
    ++tally_.seeds;
    if (!(krohost::live_counts() == counts_before))
        problem("after finalize", krohost::leak_report());
    if (open_descriptor_count() != descriptors_before)
        problem("after finalize", "descriptors: " + std::to_string(descriptors_before) + " before, " +
                                      std::to_string(open_descriptor_count()) + " after");
    if (!ispsim::all_released())
        problem("after finalize", "the ISP library still holds resources");
    if (v4l2sim::ion().open_count() != 0)
        problem("after finalize", "\"/dev/ion\" still open");
    for (const std::string& misuse : krohost::misuse_reports())
        problem("host", misuse);
    for (const std::string& misuse : ispsim::misuse_reports())
        problem("ISP library", misuse);
    return problems_;
}

/* Blob files for the ISP pushes, in a directory of this process. */
class BlobDir {
public:
    BlobDir()
    {
        char pattern[] = "/tmp/krostorm-XXXXXX";
        path_ = mkdtemp(pattern) ? pattern : "/tmp";
        write("tuning.bin", 128);
        write("region.bin", 64);
    }
    ~BlobDir()
    {
        unlink((path_ + "/tuning.bin").c_str());
        unlink((path_ + "/region.bin").c_str());
        rmdir(path_.c_str());
    }
    const std::string& path() const { return path_; }

private:
    void write(const char* name, size_t bytes)
    {
        FILE* file = fopen((path_ + "/" + name).c_str(), "wb");
        for (size_t i = 0; file && i < bytes; ++i)
            fputc(static_cast<int>(i * 13), file);
        if (file)
            fclose(file);
    }
    std::string path_;
};

class StormShard : public ::testing::TestWithParam<int> {};

TEST_P(StormShard, EverySeedEndsCleanly)
{
    krohost::set_trace_echo(false);
    krohost::set_error_echo(false);
    report_crashes_with_their_seed();
    loaded_plugin();
    const SeedRange range = seed_range();
    BlobDir blobs;
    Watchdog watchdog;
    Tally tally;
    const auto started = Clock::now();
    for (uint32_t seed = range.first; seed <= range.last; ++seed) {
        if (range.first != range.last && static_cast<int>(seed % kShards) != GetParam())
            continue;
        if (range.first == range.last && GetParam() != 0)
            break;
        g_running_seed = seed;
        const std::string problems = Seed(seed, watchdog, tally, blobs.path()).run();
        g_running_seed = -1;
        EXPECT_EQ(problems, "") << "replay with KRO_STORM_SEEDS=" << seed;
        if (!problems.empty())
            break;   // the state after a failed seed proves nothing about the next
        if (seed == range.last)
            break;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    printf("storm shard %d: %s; %.1f s\n", GetParam(), tally.text().c_str(), seconds);
    RecordProperty("storm", tally.text());
}

INSTANTIATE_TEST_SUITE_P(Seeds, StormShard, ::testing::Range(0, kShards));

} // namespace
