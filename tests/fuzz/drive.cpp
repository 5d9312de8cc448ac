/* One scripted run of the plugin against the hostile driver (drive.h). */
#include "drive.h"

#include <dirent.h>
#include <linux/videodev2.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>

#include "internal.h"
#include "ispsim/ispsim.h"
#include "krohost/host.h"
#include "pool_check.h"

namespace fuzzdrive {
namespace {

using hostile::Action;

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

int open_descriptor_count()
{
    int count = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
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
            ispsim::inject(call, {-1 - rule.value % 3, times, rule.value % 4});
        }
    }
}

/* The frame size the driver computes for the configured format. */
uint32_t natural_frame_size(uint32_t fourcc, Size size)
{
    const std::vector<uint32_t> sizes = hostile::plane_sizes(fourcc, size.width, size.height, false);
    return sizes.empty() ? size.width * size.height * 2 : sizes[0];
}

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
    void set_format(bool streaming, uint8_t blobs_wanted);
    void check_pool(const char* where);
    void check_stopped(const char* where);
    void create_frame();
    void release(bool newest);
    void downstream_extra(uint8_t value);
    void cycle();

    const Input& input_;
    Outcome outcome_;
    V5x6VcapSrc* src_ = nullptr;
    std::deque<KroBuffer*> held_;
};

void Run::set_format(bool streaming, uint8_t blobs_wanted)
{
    const Size size = kSizes[input_.at(kSize) % std::size(kSizes)];
    const uint32_t fourcc = kFormats[input_.at(kPixelformat) % std::size(kFormats)];
    krohost::StructurePtr format = krohost::make_structure();
    KroStructure* s = format.get();
    if (!streaming) {
        krohost::structure_set_string(s, "device", hostile::device_path(kNodeNumbers[(input_.at(kCapsRemoved) >> 4) % 4]));
        krohost::structure_set_uint32(s, "width", size.width);
        krohost::structure_set_uint32(s, "height", size.height);
        krohost::structure_set_uint32(s, "fps_n", input_.at(kFps) ? input_.at(kFps) : 30);
        krohost::structure_set_uint32(s, "fps_d", 1);
        krohost::structure_set_uint32(s, "buffers", input_.at(kBuffers) ? input_.at(kBuffers) % 9 : 4);
        krohost::structure_set_uint32(s, "io", kIoMethods[input_.at(kIo) % 4]);
        krohost::structure_set_uint32(s, "mplane", input_.at(kMplane) % 5);
        const uint32_t frame = natural_frame_size(fourcc, size);
        const uint32_t buffersize[] = {frame, frame / 2, 0, frame * 2};
        krohost::structure_set_uint32(s, "buffersize", buffersize[input_.at(kBuffersize) % 4]);
        krohost::structure_set_uint32(s, "pixelformat", fourcc);
        krohost::structure_set_uint32(s, "rotate", input_.at(kRotate) % 6);
        krohost::structure_set_uint32(s, "useisp", (input_.at(kFlags) & kFlagUseIsp) ? 1 : 0);
        krohost::structure_set_uint32(s, "ae", (input_.at(kFlags) & kFlagManualExposure) ? 0 : 1);
        krohost::structure_set_uint32(s, "input", static_cast<uint32_t>(input_.at(kInput) % 3) - 1);
    }
    if (blobs_wanted & kFlagTuningBlob)
        krohost::structure_set_string(s, "ini_path", blobs().path(blobs_wanted & 1 ? "empty.bin" : "tuning.bin"));
    if (blobs_wanted & kFlagRegionBlob)
        krohost::structure_set_string(s, "opd_path", blobs().path("region.bin"));
    if (blobs_wanted & kFlagOpdTune)
        krohost::structure_set_bool(s, "opd_tune", true);
    kro_v5x6vcapsrc_setformat(&src_->base, s);
}

void Run::check_pool(const char* where)
{
    kro_object_lock(src_);
    const std::string problems = reliability::pool_problems(src_);
    kro_object_unlock(src_);
    problem(where, problems);
}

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
    KroBuffer* buffer = kro_v5x6vcapsrc_create(&src_->base);
    if (!buffer) {
        ++outcome_.null_frames;
        check_pool("after a failed create");
        return;
    }
    ++outcome_.frames;
    std::vector<reliability::Range> owned = hostile::driver().live_mappings();
    for (const reliability::Range& block : reliability::live_block_ranges())
        owned.push_back(block);
    problem("frame", reliability::foreign_memory(buffer, owned));
    for (KroBuffer* out : held_)
        problem("frame", reliability::shared_memory(buffer, out));
    if (buffer->index >= src_->buffers)
        problem("frame", "index " + std::to_string(buffer->index) + " beyond the pool");
    if (krohost::buffer_finalize_func(buffer) != kro_v5x6vcapsrc_buffer_finalize)
        problem("frame", "no finalize callback");
    held_.push_back(buffer);
    check_pool("after a create");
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

void Run::cycle()
{
    set_format(false, input_.at(kFlags) & (kFlagTuningBlob | kFlagRegionBlob | kFlagOpdTune));
    ++outcome_.starts;
    if (kro_v5x6vcapsrc_start(&src_->base) != 0) {
        check_stopped("after a failed start");
        return;
    }
    ++outcome_.started;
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
        // create blocks while every buffer is out: downstream gives one back first.
        if (std::atomic_ref<uint32_t>(src_->used_count).load() < src_->buffers)
            create_frame();
        else if (!held_.empty())
            release(false);
    }
    while (!held_.empty())
        release(false);
    if (src_->used_count != 0) {
        problem("before stop", "used_count " + std::to_string(src_->used_count) + " with every frame back");
        return;   // stop would wait for frames that no one holds
    }
    kro_v5x6vcapsrc_stop(&src_->base);
    check_stopped("after stop");
}

Outcome Run::go()
{
    const int descriptors_before = open_descriptor_count();
    const krohost::LiveCounts counts_before = krohost::live_counts();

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
    apply_failure_plans(input_);

    auto record = std::make_unique<V5x6VcapSrc>();   // zero-filled, as the host allocates it
    src_ = record.get();
    kro_v5x6vcapsrc_init(&src_->base);
    src_->base.notify_policy = (input_.at(kFlags) >> kFlagNotifyShift) & 3;

    const int cycles = input_.at(kCycles) % 3 + 1;
    for (int c = 0; c < cycles && outcome_.problems.empty(); ++c)
        cycle();
    if (!outcome_.problems.empty()) {
        // Leave the leaked state as it is: the report above says what went wrong.
        record.release();
        return outcome_;
    }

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
    std::vector<uint8_t> out(header.begin(), header.end());
    for (const auto& rule : rules)
        out.insert(out.end(), rule.begin(), rule.end());
    return out;
}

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
    blobs();
    const Input input = parse(data, size);
    return Run(input).go();
}

} // namespace fuzzdrive
