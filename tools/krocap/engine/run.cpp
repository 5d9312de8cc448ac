#include "engine.h"

#include <linux/limits.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <thread>

#include "camera.h"
#include "downstream.h"
#include "guard.h"
#include "krohost/host.h"
#include "krohost/loader.h"
#include "phase.h"
#include "request_trace.h"
#include "simulation.h"

namespace krocap {
namespace {

constexpr const char* kPluginFile = "libkrov5x6vcapsrc.so";
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;

// ---- traces ------------------------------------------------------------------

// Decides which traces reach standard error and tells each camera of its
// plugin's waits for a free buffer (a sign that downstream holds every
// buffer), which the plugin traces from the camera's streaming thread.
class TraceTap {
public:
    TraceTap(bool verbose, const std::vector<std::unique_ptr<Camera>>& cameras, Downstream& downstream)
        : verbose_(verbose), cameras_(cameras), downstream_(downstream)
    {
        krohost::set_trace_echo(true);
        krohost::set_trace_echo_filter([this](const krohost::TraceRecord& record) { return pass(record); });
    }
    ~TraceTap() { krohost::set_trace_echo_filter(nullptr); }
    TraceTap(const TraceTap&) = delete;
    TraceTap& operator=(const TraceTap&) = delete;

private:
    bool pass(const krohost::TraceRecord& record)
    {
        if (record.text.find("no more free v4l2buf") != std::string::npos) {
            for (const auto& camera : cameras_)
                if (camera->trace_context() == record.ctx)
                    camera->plugin_waits(downstream_);
            return verbose_;
        }
        bool taken = false;
        for (const auto& camera : cameras_)
            if (camera->trace_context() == record.ctx)
                taken |= camera->take_trace(record);
        // Off the board there is no ION device: one note, not an error per instance.
        if (record.text.find("/dev/ion") != std::string::npos && is_problem(record.text)) {
            if (!ion_noted_.exchange(true))
                std::cerr << "krocap: note: no /dev/ion on this machine, so the plugin makes no cache flushes "
                             "(only boards with the ION allocator have it)\n";
            return verbose_;
        }
        return verbose_ || (!taken && is_problem(record.text));
    }

    const bool verbose_;
    std::atomic<bool> ion_noted_{false};
    const std::vector<std::unique_ptr<Camera>>& cameras_;
    Downstream& downstream_;
};

uint64_t process_cpu_ns()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<uint64_t>(t.tv_sec) * 1000000000ull + static_cast<uint64_t>(t.tv_nsec);
}

bool file_exists(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

// The plugin is looked for relative to the executable, so that one binary
// finds it both where it was built and where it is installed, and names no
// absolute path of either: beside krocap, in the installed plugin folder
// (KROCAP_INSTALLED_PLUGIN_DIR), then in the build tree
// (KROCAP_BUILT_PLUGIN_DIR). When none has it, the installed place is named.
} // namespace

std::string default_plugin_path()
{
    char exe[PATH_MAX] = {};
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0)
        return kPluginFile;
    std::string dir(exe, static_cast<size_t>(n));
    dir = dir.substr(0, dir.rfind('/') + 1);
    const std::string installed = dir + KROCAP_INSTALLED_PLUGIN_DIR "/" + kPluginFile;
    for (const std::string& candidate :
         {dir + kPluginFile, installed, dir + KROCAP_BUILT_PLUGIN_DIR "/" + kPluginFile}) {
        if (file_exists(candidate))
            return candidate;
    }
    return installed;
}

// ---- the run -------------------------------------------------------------------

// Loads the plugin once, opens every camera, runs each one's streaming loop
// on its own thread over the shared downstream workers, and finishes each
// camera on its thread as soon as its loop ends, so one camera's stall or
// failure keeps the others' pace.
Run::Run(const Options& common, const std::vector<Options>& cameras, SignalWatch& signals, RunEvents& events)
    : o_(common), signals_(signals), events_(events)
{
    plugin_path_ = o_.plugin.empty() ? default_plugin_path() : o_.plugin;
    totals_.plugin = plugin_path_;
    totals_.hold = o_.hold;
    totals_.release_threads = o_.release_threads;
    totals_.batch = o_.batch;
    for (const Options& camera : cameras)
        cameras_.push_back(std::make_unique<Camera>(camera, plugin_path_, events_));
}

Run::~Run() = default;

const Options& Run::camera_options(size_t camera) const
{
    return cameras_.at(camera)->options();
}

const Report& Run::report(size_t camera) const
{
    return cameras_.at(camera)->report();
}

void Run::observe(size_t camera, FrameObserver& observer)
{
    cameras_.at(camera)->observe(observer);
}

std::vector<const Report*> Run::reports() const
{
    std::vector<const Report*> all;
    for (const auto& camera : cameras_)
        all.push_back(&camera->report());
    return all;
}

int Run::fail(const std::string& reason, const std::string& message)
{
    events_.failed(message);
    totals_.exit_reason = reason;
    totals_.exit_status = kExitFailed;
    return kExitFailed;
}

bool Run::prepare_devices()
{
    std::vector<Options> served;
    for (const auto& camera : cameras_)
        served.push_back(camera->options());
    if (o_.simulate) {
        std::string error;
        if (!simulation::serve(served, &error)) {
            fail("no simulator", "--simulate: " + error);
            return false;
        }
        return true;
    }
    simulation::stand_aside();
    return true;
}

void Run::warn_of_holding(uint32_t threads, uint32_t hold) const
{
    for (const auto& camera : cameras_) {
        const Options& c = camera->options();
        if (uint64_t{threads} * hold >= c.buffers)
            std::cerr << "krocap: downstream may hold " << threads * hold << " frames of "
                      << c.buffers << " buffers" << (cameras_.size() > 1 ? " of " + c.device : std::string())
                      << ": create then waits for a free buffer, and held frames are released after "
                      << stall_time(c.interval).count() << " ms without a new frame\n";
    }
}

std::string check_plugin_file(const std::string& path)
{
    // Before the loader opens it: a FIFO would block the open, a device
    // would be read without end.
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return "cannot load the plugin " + path + ": " + std::strerror(errno);
    if (!S_ISREG(st.st_mode))
        return "cannot load the plugin " + path + ": it is not a regular file";
    return {};
}

int Run::execute()
{
    if (const std::string why = check_plugin_file(plugin_path_); !why.empty())
        return fail("plugin not loaded", why);
    // Renamed over while the run goes: it must be a regular file or a new one.
    if (!o_.phase_file.empty())
        if (const std::string why = check_output_path("--phase-file", o_.phase_file, OutputKind::regular);
            !why.empty())
            return fail("output failed", why);
    if (!prepare_devices())
        return kExitFailed;
    if (const auto failure = events_.ready())
        return fail(failure->reason, failure->message);
    RequestTrace trace;
    if (!o_.trace_requests.empty()) {
        if (const std::string why = trace.open(o_.trace_requests); !why.empty())
            return fail("output failed", why);
        trace.start();
    }

    std::string error;
    const auto plugin = krohost::Plugin::open(plugin_path_, &error);
    if (!plugin)
        return fail("plugin not loaded", "cannot load the plugin " + plugin_path_ + ": " + error);

    krohost::clear_error_posts();
    // Each camera says its plugin's posts once it stopped, those of a kind
    // in one line: a node that went away gets one per buffer.
    krohost::set_error_echo(false);
    Downstream::Settings settings;
    settings.threads = o_.release_threads;
    settings.hold = o_.hold;
    settings.batch = o_.batch;
    std::vector<Downstream::Feed*> feeds;
    for (const auto& camera : cameras_)
        feeds.push_back(&camera->feed());
    Downstream downstream(settings, feeds);
    TraceTap tap(o_.verbose, cameras_, downstream);

    std::vector<Camera*> opened;
    for (const auto& camera : cameras_)
        if (camera->open(*plugin, &signals_))
            opened.push_back(camera.get());
    if (!opened.empty())
        warn_of_holding(settings.threads, settings.hold);
    PhaseFile phase(o_.phase_file);
    if (!opened.empty())
        phase.capturing();

    const bool one = cameras_.size() == 1;
    const uint64_t cpu_before = process_cpu_ns();
    {
        std::vector<std::thread> streams;
        for (Camera* camera : opened)
            streams.emplace_back([&, camera] {
                const auto show = [&](uint64_t frames, uint32_t held, int64_t pts_us) {
                    events_.progress(frames, held, pts_us);
                };
                // Each step on its own: whatever one throws, the frames
                // still go back and the instance is stopped and finalized.
                guarded("a camera's streaming loop", [&] {
                    camera->stream(downstream, signals_,
                                   one ? std::function<void(uint64_t, uint32_t, int64_t)>(show) : nullptr);
                });
                phase.stopping();
                guarded("a camera's frames downstream", [&] { downstream.drain(camera->feed()); });
                guarded("a camera's stop", [&] { camera->finish(signals_); });
            });
        for (std::thread& stream : streams)
            stream.join();
    }
    downstream.finish();
    const uint64_t cpu_after = process_cpu_ns();

    uint64_t frames = 0;
    for (const auto& camera : cameras_)
        frames += camera->report().timing.frames();
    totals_.cpu_ns_per_frame = frames ? (cpu_after - cpu_before) / frames : 0;
    for (const auto& camera : cameras_)
        camera->set_process_cpu(totals_.cpu_ns_per_frame);
    for (const auto& camera : cameras_)
        if (camera->failed()) {
            totals_.exit_reason = camera->report().exit_reason;
            totals_.exit_status = kExitFailed;
            return kExitFailed;
        }
    totals_.exit_reason = signals_.requested() ? "interrupted" : "completed";
    totals_.exit_status = kExitOk;
    return kExitOk;
}

} // namespace krocap
