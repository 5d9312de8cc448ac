/* One scripted run of the plugin against the hostile driver (drive.h). */
#include "drive.h"

#include <dirent.h>
#include <linux/videodev2.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>
#include <filesystem>
#include <fstream>
#include <memory>

#include "internal.h"
#include "ispsim/ispsim.h"
#include "krohost/host.h"
#include "pool_check.h"
#include "stream_keys.h"

namespace fuzzdrive {
namespace {

using hostile::Action;

// Turns a byte string into a run of the plugin and collects what went wrong as text. run() resets
// the process-wide state and parses the input; Run::go() sets up the driver and the failure plans,
// then calls cycle() up to three times, and cycle() walks the steps, taking either a scripted rule
// or an ordinary create. The checks append to outcome_.problems, and a non-empty text ends the
// cycles. held_ stands for downstream: frames sit there until a rule, a full pool or the end of
// the cycle gives them back. Start, create and stop run under a time limit.
constexpr uint32_t kFormats[] = {
    V4L2_PIX_FMT_NV12,    V4L2_PIX_FMT_YUYV,    V4L2_PIX_FMT_YUV420,  v4l2_fourcc('I', '4', '2', '0'),
    V4L2_PIX_FMT_NV21,    V4L2_PIX_FMT_MJPEG,   V4L2_PIX_FMT_PJPG,    V4L2_PIX_FMT_SBGGR12,
    V4L2_PIX_FMT_SRGGB12, V4L2_PIX_FMT_H264,    v4l2_fourcc('X', 'X', 'X', 'X'),
};
struct Size {
    uint32_t width, height;
};
constexpr Size kSizes[] = {{640, 480}, {320, 240}, {16, 16}, {1920, 1080}, {0, 0}, {100, 3}};
constexpr uint32_t kIoMethods[] = {V5X6_IO_MMAP, V5X6_IO_USERPTR, V5X6_IO_READ, 3};
constexpr int kNodeNumbers[] = {3, 12, 40, 0};
/* No honest step of a run comes near this: a create waits 3 s for a frame at
 * most, and the driver never makes it wait for a free buffer that downstream
 * does not hold. */
constexpr auto kStepBound = std::chrono::seconds(10);

/* Ends the process, saying what was stuck, when a step outlasts kStepBound:
 * a hang would otherwise go unreported (libFuzzer keeps the input). */
class StepWatch {
public:
    static StepWatch& instance()
    {
        // Never deleted, so nothing destroys the mutex at exit while the detached thread still
        // uses it.
        static StepWatch* watch = new StepWatch;   // its thread outlives every run
        return *watch;
    }
    // Keeps the pointer, not the text, so step must stay valid until disarm; callers pass
    // literals. There is one watch for the process: a second arm replaces the first, so bounded
    // steps must not nest.
    void arm(const char* step)
    {
        std::lock_guard lock(mutex_);
        step_ = step;
        deadline_ = std::chrono::steady_clock::now() + kStepBound;
        changed_.notify_all();
    }
    void disarm()
    {
        std::lock_guard lock(mutex_);
        step_ = nullptr;
    }

private:
    StepWatch() : thread_([this] { watch(); }) { thread_.detach(); }
    // Holds the mutex except while wait_for sleeps, so step_ and deadline_ are read as a pair. It
    // looks again at least about every 100 ms, so a stuck step ends the process soon after its 10
    // s.
    void watch()
    {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (step_ && std::chrono::steady_clock::now() > deadline_) {
                fprintf(stderr, "hostile run: %s still running after %lld s\n", step_,
                        static_cast<long long>(kStepBound.count()));
                fflush(stderr);
                abort();
            }
            changed_.wait_for(lock, std::chrono::milliseconds(100));
        }
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    const char* step_ = nullptr;
    std::chrono::steady_clock::time_point deadline_{};
    // Must stay the last member: the constructor starts the thread in its initialiser, and the
    // thread uses the members above at once.
    std::thread thread_;
};

/* Bounds one step of the run. */
struct Bounded {
    explicit Bounded(const char* step) { StepWatch::instance().arm(step); }
    ~Bounded() { StepWatch::instance().disarm(); }
    Bounded(const Bounded&) = delete;
    Bounded& operator=(const Bounded&) = delete;
};
constexpr const char* kStatusKeys[] = {"expbias",    "exposure",  "isosensitive", "gain",    "colortemp",
                                       "pltmstrength", "pltmstrength2", "brightness", "saturation",
                                       "sharpness",  "nrattr",    "diggain",      "hightlt", "backlt"};

/* The blob files setformat reads, made once per process. */
class BlobFiles {
public:
    BlobFiles()
    {
        char pattern[] = "/tmp/krofuzz-blobs-XXXXXX";
        const char* made = mkdtemp(pattern);
        dir_ = made ? made : "/tmp";
        write("tuning.bin", 96);
        write("region.bin", 48);
        write("empty.bin", 0);
    }
    ~BlobFiles()
    {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    std::string path(const char* name) const { return dir_ + "/" + name; }

private:
    void write(const char* name, size_t bytes)
    {
        // Opening creates the file, so 0 bytes still gives an empty one. The content is the same
        // in every process: byte 37 is 37 * 7 = 259, cut to 3.
        std::ofstream out(path(name), std::ios::binary);
        for (size_t i = 0; i < bytes; ++i)
            out.put(static_cast<char>(i * 7));
    }
    std::string dir_;
};

const BlobFiles& blobs()
{
    static BlobFiles files;
    return files;
}

/* The blob keys `wanted` names (kFlag* bits; bit 0 picks the empty tuning file). */
/* States a page as its size and reads a few bytes (a missing file where
 * the machine has none). */
constexpr char kShortReadFile[] = "/sys/devices/system/cpu/online";

void add_blobs(KroStructure* s, uint8_t wanted, bool short_tuning)
{
    if (wanted & kFlagTuningBlob)
        krohost::structure_set_string(s, "ini_path",
                                      short_tuning ? std::string(kShortReadFile)
                                                   : blobs().path(wanted & 1 ? "empty.bin" : "tuning.bin"));
    if (wanted & kFlagRegionBlob)
        krohost::structure_set_string(s, "opd_path", blobs().path("region.bin"));
    if (wanted & kFlagOpdTune)
        krohost::structure_set_bool(s, "opd_tune", true);
}

int open_descriptor_count()
{
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        // Counts names that do not start with a dot, which leaves out "." and "..". With three
        // descriptors open, the open directory makes a fourth entry and the result is 3.
        while (dirent* entry = readdir(dir))
            count += entry->d_name[0] != '.';
        closedir(dir);
    }
    return count - 1;   // the directory's own descriptor
}

struct Input {
    std::array<uint8_t, kHeaderSize> header{};
    std::vector<hostile::Rule> driver_rules;
    std::vector<hostile::Rule> run_rules;   /* op holds the RunOp */

    uint8_t at(Header h) const { return header[h]; }
    // The first match in input order wins; a later rule with the same op and nth is never reached.
    // Null means the step has no rule of that op.
    const hostile::Rule* run_rule(RunOp op, int nth) const
    {
        for (const hostile::Rule& rule : run_rules)
            if (static_cast<uint8_t>(rule.op) == static_cast<uint8_t>(op) && rule.nth == nth)
                return &rule;
        return nullptr;
    }
};

Input parse(const uint8_t* data, size_t size)
{
    Input input;
    for (size_t i = 0; i < kHeaderSize && i < size; ++i)
        input.header[i] = data[i];
    // Takes whole rules only: of 22 bytes, 16 are the header, 4 make one rule and the last 2 are
    // dropped.
    for (size_t at = kHeaderSize; at + 4 <= size; at += 4) {
        hostile::Rule rule;
        const uint8_t op = data[at] % kRuleOps;
        rule.op = static_cast<hostile::Op>(op);
        rule.nth = data[at + 1];
        rule.action = static_cast<Action>(data[at + 2] % 4);
        rule.value = data[at + 3];
        (op < hostile::kOpCount ? input.driver_rules : input.run_rules).push_back(rule);
    }
    return input;
}

void apply_failure_plans(const Input& input)
{
    for (const hostile::Rule& rule : input.run_rules) {
        // Of the run's rules only allocation and isp are planned ahead; the others are looked up
        // by step in cycle().
        const auto op = static_cast<RunOp>(rule.op);
        if (op == RunOp::allocation) {
            switch (rule.action) {
            case Action::fail: krohost::fail_qrt_alloc(krohost::FailurePlan::after(rule.nth)); break;
            case Action::interrupt: krohost::fail_buffer_new(krohost::FailurePlan::after(rule.nth)); break;
            case Action::override_a: krohost::fail_memory_new(krohost::FailurePlan::after(rule.nth)); break;
            case Action::override_b:
                krohost::fail_qrt_alloc(krohost::FailurePlan::after(rule.nth, rule.value % 4 + 1));
                break;
            }
        } else if (op == RunOp::isp) {
            const auto call = static_cast<ispsim::Call>(rule.nth % ispsim::kCallCount);
            // Both give nothing back; a failed one releases nothing in the
            // stand-in, a leak no caller could prevent.
            if (call == ispsim::Call::isp_md_close || call == ispsim::Call::media_dev_exit)
                continue;
            const int times = rule.action == Action::interrupt ? ispsim::kAlways : 1;
            // Value 7 gives status -1 - 7 % 3 = -2 after 7 % 4 = 3 calls that succeed.
            ispsim::inject(call, {-1 - rule.value % 3, times, rule.value % 4});
        }
    }
}

/* The frame size the driver computes for the configured format. */
uint32_t natural_frame_size(uint32_t fourcc, Size size)
{
    const std::vector<uint32_t> sizes = hostile::plane_sizes(fourcc, size.width, size.height, false);
    // Where plane_sizes has no answer, two bytes a pixel are assumed: 640 x 480 gives 614400.
    return sizes.empty() ? size.width * size.height * 2 : sizes[0];
}

using Stream = reliability::StreamKeys;

/* Keys of the stream changed while it runs: none may reach it. */
void change_stream_key(Stream& c, uint8_t key, uint8_t value);

class Run {
public:
    explicit Run(const Input& input) : input_(input) {}

    Outcome go();

private:
    void problem(const std::string& where, const std::string& what)
    {
        if (!what.empty())
            outcome_.problems += where + ": " + what + "\n";
    }
    Stream stream_of_input() const;
    void send(const Stream& stream, uint8_t blobs_wanted);
    void set_format(bool streaming, uint8_t blobs_wanted);
    void reconfigure(const hostile::Rule& rule);
    void stop_in_create(bool free_wait, uint8_t timing);
    void check_pool(const char* where);
    void check_stopped(const char* where);
    void check_frame(KroBuffer* buffer);
    void create_frame();
    void release(bool newest);
    void downstream_extra(uint8_t value);
    int start_racing_device();
    void finalize_with_frames_out(bool stop_first);
    void cycle(bool last);

    uint8_t finale() const { return input_.at(kCycles) / 3 % 3; }
    bool device_race() const { return input_.at(kCycles) / 9 % 2; }
    bool short_tuning() const { return input_.at(kCycles) / 18 % 2; }

    const Input& input_;
    Outcome outcome_;
    V5x6VcapSrc* src_ = nullptr;
    std::deque<KroBuffer*> held_;
    /* The pool as start built it: a setformat while streaming may write
     * other values to the record's fields, never to the stream. */
    uint32_t pool_buffers_ = 0;
    int64_t last_pts_ = -1;
    bool stopped_ = false;   /* the cycle's stop came from a rule */
    bool finalized_ = false; /* the last cycle ended with finalize */
};

Stream Run::stream_of_input() const
{
    Stream c;
    // go() takes the same bits for the node the driver plays; both must agree or the plugin opens
    // another path.
    c.device = hostile::device_path(kNodeNumbers[(input_.at(kCapsRemoved) >> 4) % 4]);
    const Size size = kSizes[input_.at(kSize) % std::size(kSizes)];
    c.width = size.width;
    c.height = size.height;
    c.pixelformat = kFormats[input_.at(kPixelformat) % std::size(kFormats)];
    c.fps_n = input_.at(kFps) ? input_.at(kFps) : 30;
    // Byte 0 means 4, yet a pool of 0 can still be asked for: 9 % 9 = 0.
    c.buffers = input_.at(kBuffers) ? input_.at(kBuffers) % 9 : 4;
    c.io = kIoMethods[input_.at(kIo) % 4];
    c.mplane = input_.at(kMplane) % 5;
    const uint32_t frame = natural_frame_size(c.pixelformat, size);
    const uint32_t buffersize[] = {frame, frame / 2, 0, frame * 2};
    c.buffersize = buffersize[input_.at(kBuffersize) % 4];
    c.rotate = input_.at(kRotate) % 6;
    c.useisp = (input_.at(kFlags) & kFlagUseIsp) ? 1 : 0;
    c.ae = (input_.at(kFlags) & kFlagManualExposure) ? 0 : 1;
    c.has_input = true;
    // Unsigned wrap gives the low end: 0 becomes 4294967295, which is -1 as a signed int; 1
    // becomes 0 and 2 becomes 1.
    c.input = static_cast<uint32_t>(input_.at(kInput) % 3) - 1;
    return c;
}

void Run::send(const Stream& c, uint8_t blobs_wanted)
{
    krohost::StructurePtr format = krohost::make_structure();
    KroStructure* s = format.get();
    reliability::set_stream_keys(s, c);
    add_blobs(s, blobs_wanted, short_tuning());
    kro_v5x6vcapsrc_setformat(&src_->base, s);
}

/* Before start the whole configuration; while streaming new tuning only. */
void Run::set_format(bool streaming, uint8_t blobs_wanted)
{
    if (!streaming) {
        send(stream_of_input(), blobs_wanted);
        return;
    }
    krohost::StructurePtr format = krohost::make_structure();
    add_blobs(format.get(), blobs_wanted, short_tuning());
    kro_v5x6vcapsrc_setformat(&src_->base, format.get());
}

void Run::reconfigure(const hostile::Rule& rule)
{
    Stream c = stream_of_input();
    switch (rule.action) {
    case Action::fail: break;   // the same configuration again
    // Value 42 picks key 42 % 8 = 2, the buffer count, and sets it to 42 / 8 = 5.
    case Action::interrupt: change_stream_key(c, rule.value % 8, rule.value / 8); break;
    case Action::override_a:
        // The step of 37 spreads one byte over the eight keys: value 10 gives key 0 the value 10
        // and key 1 the value 47, wrapping at 256.
        for (uint8_t key = 0; key < 8; ++key)
            change_stream_key(c, key, static_cast<uint8_t>(rule.value + key * 37));
        break;
    case Action::override_b:
        c.useisp = rule.value & 1;
        // Value 5 gives useisp 1 and mplane 2; mplane can reach 127 here, far beyond the header's
        // 0 to 4.
        c.mplane = rule.value >> 1;
        break;
    }
    send(c, input_.at(kFlags) & (kFlagTuningBlob | kFlagRegionBlob | kFlagOpdTune));
}

void change_stream_key(Stream& c, uint8_t key, uint8_t value)
{
    switch (key) {
    case 0: c.mplane = value % 9; break;
    case 1: c.io = kIoMethods[value % 4]; break;
    case 2: c.buffers = value % 9; break;
    case 3: c.useisp = !c.useisp; break;
    // Odd values name a node from the table: 3 gives kNodeNumbers[1], node 12. Even ones name a
    // path whose number is the largest 32-bit unsigned value.
    case 4: c.device = value % 2 ? hostile::device_path(kNodeNumbers[value / 2 % 4]) : "/dev/video4294967295"; break;
    case 5:
        c.width = kSizes[value % std::size(kSizes)].width;
        c.height = kSizes[value % std::size(kSizes)].height;
        break;
    case 6: c.pixelformat = kFormats[value % std::size(kFormats)]; break;
    default: c.buffersize = value * 4096u; break;
    }
}

void Run::check_pool(const char* where)
{
    kro_object_lock(src_);
    const std::string problems = reliability::pool_problems(src_, pool_buffers_);
    kro_object_unlock(src_);
    problem(where, problems);
}

// Runs after a failed start as well as after a stop: both must leave no pool, node descriptor,
// mapping or ISP resource. It reads the record without the lock, so no thread may still be inside
// the plugin.
void Run::check_stopped(const char* where)
{
    if (src_->slots || src_->descs || src_->free_list || src_->used_list || src_->planes)
        problem(where, "pool fields still set");
    if (hostile::driver().node_descriptors() != 0)
        problem(where, std::to_string(hostile::driver().node_descriptors()) + " descriptors still open on the node");
    if (hostile::driver().mapping_count() != 0)
        problem(where, std::to_string(hostile::driver().mapping_count()) + " mappings still live");
    if (ispsim::resources().held_descriptors != 0 || ispsim::resources().live_handles != 0)
        problem(where, "the ISP library still holds a handle or descriptor");
}

void Run::create_frame()
{
    KroBuffer* buffer;
    {
        Bounded bound("create");
        buffer = kro_v5x6vcapsrc_create(&src_->base);
    }
    // No problem in itself, since the input can script failures; the pool must still add up.
    if (!buffer) {
        ++outcome_.null_frames;
        check_pool("after a failed create");
        return;
    }
    ++outcome_.frames;
    // Must come before the push: check_frame compares the frame with every one in held_, and it
    // would share memory with itself.
    check_frame(buffer);
    held_.push_back(buffer);
    check_pool("after a create");
}

/* A frame create handed out: in memory the plugin owns, shared with no frame
 * still out, from a dequeue the driver did not flag as corrupt nor empty. */
void Run::check_frame(KroBuffer* buffer)
{
    // Frame memory may lie in a driver mapping or in a live allocated block, so both kinds count
    // as owned.
    std::vector<reliability::Range> owned = hostile::driver().live_mappings();
    for (const reliability::Range& block : reliability::live_block_ranges())
        owned.push_back(block);
    problem("frame", reliability::foreign_memory(buffer, owned));
    for (KroBuffer* out : held_)
        problem("frame", reliability::shared_memory(buffer, out));
    if (buffer->index >= pool_buffers_)
        problem("frame", "index " + std::to_string(buffer->index) + " beyond the pool");
    if (krohost::buffer_finalize_func(buffer) != kro_v5x6vcapsrc_buffer_finalize)
        problem("frame", "no finalize callback");
    if (buffer->duration < 0)
        problem("frame", "duration " + std::to_string(buffer->duration) + " (pts " + std::to_string(buffer->pts) +
                             " after " + std::to_string(last_pts_) + ")");
    last_pts_ = buffer->pts;
    const hostile::Dequeue dequeue = hostile::driver().last_dequeue();
    if (src_->io != V5X6_IO_READ && dequeue.any) {
        if (dequeue.flags & V4L2_BUF_FLAG_ERROR)
            problem("frame", "index " + std::to_string(buffer->index) +
                                 " handed out from a buffer the driver flagged V4L2_BUF_FLAG_ERROR");
        // A multi-planar frame's blocks are its whole planes, whatever their bytesused.
        if (dequeue.empty && !dequeue.multi_planar)
            problem("frame", "index " + std::to_string(buffer->index) + " handed out from an empty buffer");
    }
}

/* Ends the cycle with stop called from another thread while create waits.
 * The create must come back (null, or a frame when a buffer came back
 * before stop began) and stop must tear nothing down under it. */
void Run::stop_in_create(bool free_wait, uint8_t timing)
{
    // Sets up what create will wait for: either every buffer is taken here, so none is free, or
    // the camera holds back its frames.
    if (free_wait) {
        while (std::atomic_ref<uint32_t>(src_->used_count).load() < pool_buffers_ && outcome_.problems.empty()) {
            const int before = outcome_.frames;
            create_frame();
            // A create that gave no frame could be retried for ever, so it ends the loop.
            if (outcome_.frames == before)
                break;
        }
        if (std::atomic_ref<uint32_t>(src_->used_count).load() < pool_buffers_)
            return;   // no frames to hold: the cycle goes on as usual
    } else {
        hostile::driver().hold_frames(true);
    }
    std::deque<KroBuffer*> out;
    // The frames now belong to the downstream thread; held_ is left empty so that nothing here
    // gives them back a second time.
    out.swap(held_);
    // A late dequeue keeps a create that won a buffer inside the driver
    // while stop goes on.
    hostile::driver().delay_dequeues(20);

    // timing: when stop begins (0-7 ms) and when downstream gives the
    // frames back (1-32 ms), which picks which of stop and create sees it first.
    std::thread stopper([&, delay = std::chrono::milliseconds(timing % 8)] {
        // With timing 75, stop begins after 75 % 8 = 3 ms and the frames return after 1 + 75 / 8 %
        // 32 = 10 ms.
        std::this_thread::sleep_for(delay);
        kro_v5x6vcapsrc_stop(&src_->base);
    });
    // Downstream gives its frames back and the camera sends again: while
    // stop runs, or after.
    std::thread downstream([&, delay = std::chrono::milliseconds(1 + timing / 8 % 32)] {
        std::this_thread::sleep_for(delay);
        for (KroBuffer* buffer : out)
            kro_buffer_unref(buffer);
        hostile::driver().hold_frames(false);
    });
    KroBuffer* late;
    {
        Bounded bound("create while stop runs");
        late = kro_v5x6vcapsrc_create(&src_->base);
    }
    if (late)
        kro_buffer_unref(late);   // stop waits for this one too
    Bounded bound("stop while create was in flight");
    // The threads use this object and locals of this call, and check_stopped needs the plugin
    // idle, so both are joined first.
    downstream.join();
    stopper.join();
    hostile::driver().delay_dequeues(0);
    check_stopped("after a stop while create waited");
    stopped_ = true;
}

void Run::release(bool newest)
{
    if (held_.empty())
        return;
    KroBuffer* buffer = newest ? held_.back() : held_.front();
    newest ? held_.pop_back() : held_.pop_front();
    kro_buffer_unref(buffer);
    check_pool("after a release");
}

void Run::downstream_extra(uint8_t value)
{
    krohost::StructurePtr status = krohost::make_structure();
    for (const char* key : kStatusKeys)
        krohost::structure_set_int32(status.get(), key, 0);
    kro_v5x6vcapsrc_getformat(&src_->base, status.get());
    if (!held_.empty() && held_.back()->sync)
        held_.back()->sync(held_.back()->owner, held_.back());
    if (value & 1)
        release(false);
}

/* Another thread sends the same device path again and again (each time
 * freed and copied anew) while start runs on this one. */
int Run::start_racing_device()
{
    const std::string device = stream_of_input().device;
    std::atomic<bool> started{false};
    std::thread sender([&] {
        while (!started.load()) {
            krohost::StructurePtr s = krohost::make_structure();
            krohost::structure_set_string(s.get(), "device", device);
            kro_v5x6vcapsrc_setformat(&src_->base, s.get());
            std::this_thread::yield();
        }
    });
    const int result = kro_v5x6vcapsrc_start(&src_->base);
    started = true;
    sender.join();
    return result;
}

/* The host finalizes while downstream still holds frames, with no stop or
 * with one waiting on another thread; downstream gives them back a little
 * later. finalize must wait for both: the record goes right after it. */
void Run::finalize_with_frames_out(bool stop_first)
{
    std::deque<KroBuffer*> out;
    out.swap(held_);
    outcome_.out_at_finalize = static_cast<int>(out.size());
    std::thread stopper;
    if (stop_first) {
        stopper = std::thread([this] { kro_v5x6vcapsrc_stop(&src_->base); });
        // finalize once that stop has joined the run or is done with it.
        Bounded bound("stop joining the run");
        for (;;) {
            kro_object_lock(src_);
            const bool joined = !src_->stream || src_->stream->stoppers != 0;
            kro_object_unlock(src_);
            if (joined)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    std::thread downstream([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        for (KroBuffer* buffer : out)
            kro_buffer_unref(buffer);
    });
    {
        Bounded bound(stop_first ? "finalize while stop waits" : "finalize with frames out");
        kro_v5x6vcapsrc_finalize(&src_->base);
    }
    downstream.join();
    if (stopper.joinable())
        stopper.join();
    finalized_ = true;
}

void Run::cycle(bool last)
{
    set_format(false, input_.at(kFlags) & (kFlagTuningBlob | kFlagRegionBlob | kFlagOpdTune));
    ++outcome_.starts;
    int started;
    {
        Bounded bound("start");
        started = device_race() ? start_racing_device() : kro_v5x6vcapsrc_start(&src_->base);
    }
    if (started != 0) {
        check_stopped("after a failed start");
        return;
    }
    ++outcome_.started;
    pool_buffers_ = src_->buffers;
    last_pts_ = -1;
    stopped_ = false;
    check_pool("after start");

    const int steps = input_.at(kSteps) ? input_.at(kSteps) % 48 + 1 : 12;
    for (int step = 0; step < steps; ++step) {
        if (const hostile::Rule* rule = input_.run_rule(RunOp::downstream, step)) {
            switch (rule->action) {
            case Action::fail: release(false); break;
            case Action::interrupt: release(true); break;
            case Action::override_a: set_format(true, rule->value); break;
            case Action::override_b: downstream_extra(rule->value); break;
            }
            continue;
        }
        if (const hostile::Rule* rule = input_.run_rule(RunOp::reconfigure, step)) {
            reconfigure(*rule);
            continue;
        }
        if (const hostile::Rule* rule = input_.run_rule(RunOp::stop_in_create, step)) {
            stop_in_create(rule->action == Action::fail, rule->value);
            if (stopped_)
                return;
            continue;
        }
        // create blocks while every buffer is out: downstream gives one back first.
        if (std::atomic_ref<uint32_t>(src_->used_count).load() < pool_buffers_)
            create_frame();
        else if (!held_.empty())
            release(false);
    }
    if (last && finale() != 0) {
        finalize_with_frames_out(finale() == 2);
        return;
    }
    while (!held_.empty())
        release(false);
    if (src_->used_count != 0) {
        problem("before stop", "used_count " + std::to_string(src_->used_count) + " with every frame back");
        return;   // stop would wait for frames that no one holds
    }
    {
        Bounded bound("stop");
        kro_v5x6vcapsrc_stop(&src_->base);
    }
    check_stopped("after stop");
}

Outcome Run::go()
{
    hostile::Personality personality;
    const uint8_t removed = input_.at(kCapsRemoved);
    personality.capabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_CAPTURE_MPLANE | V4L2_CAP_STREAMING |
                               V4L2_CAP_READWRITE;
    if (removed & 1) personality.capabilities &= ~V4L2_CAP_VIDEO_CAPTURE;
    if (removed & 2) personality.capabilities &= ~V4L2_CAP_VIDEO_CAPTURE_MPLANE;
    if (removed & 4) personality.capabilities &= ~V4L2_CAP_STREAMING;
    if (removed & 8) personality.capabilities &= ~V4L2_CAP_READWRITE;
    personality.granted_delta = static_cast<int8_t>(input_.at(kGrantedDelta));
    personality.reported_planes = input_.at(kPlanes) ? input_.at(kPlanes) - 1 : -1;
    personality.length_mode = input_.at(kLengths);
    hostile::driver().reset(personality, input_.driver_rules, kNodeNumbers[(removed >> 4) % 4],
                            !(input_.at(kFlags) & kFlagNoIon));
    // Counted after the driver let go of what an earlier failed run left open.
    const int descriptors_before = open_descriptor_count();
    const krohost::LiveCounts counts_before = krohost::live_counts();
    apply_failure_plans(input_);

    auto record = std::make_unique<V5x6VcapSrc>();   // zero-filled, as the host allocates it
    src_ = record.get();
    kro_v5x6vcapsrc_init(&src_->base);
    src_->base.notify_policy = (input_.at(kFlags) >> kFlagNotifyShift) & 3;

    const int cycles = input_.at(kCycles) % 3 + 1;
    for (int c = 0; c < cycles && outcome_.problems.empty() && !finalized_; ++c)
        cycle(c + 1 == cycles);
    if (!outcome_.problems.empty()) {
        // Leave the leaked state as it is: the report above says what went wrong.
        record.release();
        return outcome_;
    }

    // The record goes right after finalize, as the framework releases it.
    if (!finalized_)
        kro_v5x6vcapsrc_finalize(&src_->base);
    krohost::basesrc_release(&src_->base);
    record.reset();
    krohost::clear_failures();
    ispsim::clear_faults();

    if (hostile::driver().ion_descriptors() != 0)
        problem("after finalize", "\"/dev/ion\" still open");
    if (!(krohost::live_counts() == counts_before))
        problem("after finalize", krohost::leak_report());
    if (!ispsim::all_released())
        problem("after finalize", "the ISP library still holds resources");
    if (open_descriptor_count() != descriptors_before)
        problem("after finalize", "descriptors: " + std::to_string(descriptors_before) + " before, " +
                                      std::to_string(open_descriptor_count()) + " after");
    for (const std::string& misuse : hostile::driver().problems())
        problem("driver", misuse);
    for (const std::string& misuse : krohost::misuse_reports())
        problem("host", misuse);
    for (const std::string& misuse : ispsim::misuse_reports())
        problem("ISP library", misuse);
    outcome_.driver_faults = hostile::driver().faults_fired();
    return outcome_;
}

} // namespace

std::vector<uint8_t> Script::bytes() const
{
    // Lays out what parse() reads: two rules give 16 + 2 * 4 = 24 bytes.
    std::vector<uint8_t> out(header.begin(), header.end());
    for (const auto& rule : rules)
        out.insert(out.end(), rule.begin(), rule.end());
    return out;
}

// Accepts any bytes, none included, as parse() fills in what is missing. Many inputs may run in
// one process, so leftovers of the one before are cleared here before go() starts.
Outcome run(const uint8_t* data, size_t size)
{
    // KRO_FUZZ_TRACE=1 shows the plugin's traces and posts while replaying one input.
    static const bool quiet = [] {
        const char* trace = std::getenv("KRO_FUZZ_TRACE");
        const bool echo = trace && trace[0] == '1';
        krohost::set_trace_echo(echo);
        krohost::set_error_echo(echo);
        ispsim::set_misuse_echo(echo);
        return !echo;
    }();
    (void)quiet;
    ispsim::reset();
    krohost::clear_failures();
    krohost::clear_error_posts();
    krohost::clear_misuse_reports();
    // Makes the files on the first call, before go() counts descriptors and live objects.
    blobs();
    const Input input = parse(data, size);
    return Run(input).go();
}

} // namespace fuzzdrive
