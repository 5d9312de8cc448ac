/*
 * krocap: runs the capture source plugin the way the framework does. It
 * loads the shared object through the host's loader, configures one
 * instance per camera through setformat, starts it, calls create once per
 * frame on the camera's streaming thread, hands every frame to downstream
 * threads (shared by the cameras) that hold and release it, then stops and
 * finalizes each instance and reports, per camera and for the whole run.
 */
#include <linux/limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "engine/camera.h"
#include "discovery.h"
#include "version.h"
#include "engine/downstream.h"
#include "krohost/host.h"
#include "krohost/loader.h"
#include "options.h"
#include "engine/phase.h"
#include "engine/summary.h"
#ifdef KROCAP_WITH_SERVE
#include "view/model.h"
#endif
#include "engine/simulation.h"
#include "engine/signals.h"

namespace krocap {
namespace {

constexpr const char* kPluginFile = "libkrov5x6vcapsrc.so";
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;


// ---- standard output under --json ---------------------------------------------

// With --json, standard output carries the JSON object alone, and with
// --out - the frames alone: everything else that is written there while
// krocap runs (the plugin prints the ISP tuning results there) goes to
// standard error instead. With --out - the summary goes there too.
class JsonOutput {
public:
    JsonOutput(bool json, bool frames) : frames_(frames)
    {
        if (!json && !frames)
            return;
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        if (saved_ >= 0)
            dup2(STDERR_FILENO, STDOUT_FILENO);
        if (frames && saved_ >= 0)
            set_frames_output(saved_);
    }
    ~JsonOutput()
    {
        if (saved_ < 0)
            return;
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }
    JsonOutput(const JsonOutput&) = delete;
    JsonOutput& operator=(const JsonOutput&) = delete;

    void emit(const std::string& json)
    {
        std::cout.flush();
        std::fflush(stdout);
        const std::string line = json + "\n";
        const int fd = frames_ ? STDERR_FILENO : saved_ >= 0 ? saved_ : STDOUT_FILENO;
        for (size_t done = 0; done < line.size();) {
            const ssize_t n = write(fd, line.data() + done, line.size() - done);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
    }

private:
    const bool frames_;
    int saved_ = -1;
};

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

// ---- progress ----------------------------------------------------------------

// One line on a terminal, rewritten a few times a second.
class Progress {
public:
    explicit Progress(uint64_t total) : enabled_(isatty(STDERR_FILENO) == 1), total_(total) {}
    ~Progress() { clear(); }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // Timed by the frames' own pts (microseconds), so that a frame costs
    // no clock read.
    void update(uint64_t frames, uint32_t held, int64_t pts_us)
    {
        if (!enabled_)
            return;
        if (frames == 1)
            first_pts_ = pts_us;
        if (shown_any_ && pts_us - shown_pts_ < 250000)
            return;
        shown_pts_ = pts_us;
        const double seconds = static_cast<double>(pts_us - first_pts_) / 1e6;
        const double rate = frames > 1 && seconds > 0 ? static_cast<double>(frames - 1) / seconds : 0.0;
        std::fprintf(stderr, "\r\033[Kkrocap: %llu%s frames  %.1f fps  %u held", static_cast<unsigned long long>(frames),
                     total_ ? ("/" + std::to_string(total_)).c_str() : "", rate, held);
        std::fflush(stderr);
        shown_any_ = true;
    }
    void clear()
    {
        if (shown_any_)
            std::fputs("\r\033[K", stderr);
        shown_any_ = false;
    }

private:
    const bool enabled_;
    const uint64_t total_;
    int64_t first_pts_ = 0;
    int64_t shown_pts_ = 0;
    bool shown_any_ = false;
};

// ---- helpers -------------------------------------------------------------------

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
class Run {
public:
    Run(const Options& options, SignalWatch& signals) : o_(options), signals_(signals)
    {
        plugin_path_ = o_.plugin.empty() ? default_plugin_path() : o_.plugin;
        std::string error;
        for (const Options& camera : camera_options(o_, &error))
            cameras_.push_back(std::make_unique<Camera>(camera, plugin_path_));
    }

    int execute();
    std::vector<const Report*> reports() const
    {
        std::vector<const Report*> all;
        for (const auto& camera : cameras_)
            all.push_back(&camera->report());
        return all;
    }
    const RunTotals& totals() const { return totals_; }

private:
    int fail(const std::string& reason, const std::string& message)
    {
        std::cerr << "krocap: " << message << "\n";
        totals_.exit_reason = reason;
        totals_.exit_status = kExitFailed;
        return kExitFailed;
    }
    bool prepare_devices();
    bool start_view();
    void warn_of_holding(const Downstream::Settings& settings) const;

    const Options& o_;
    SignalWatch& signals_;
    std::string plugin_path_;
    std::vector<std::unique_ptr<Camera>> cameras_;
    RunTotals totals_;
#ifdef KROCAP_WITH_SERVE
    // The views of the cameras after the first, shown by the first's
    // server: they go after it.
    std::vector<std::unique_ptr<LiveView>> other_views_;
    std::unique_ptr<LiveView> view_;
#endif
};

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

void Run::warn_of_holding(const Downstream::Settings& settings) const
{
    for (const auto& camera : cameras_) {
        const Options& c = camera->options();
        if (uint64_t{settings.threads} * settings.hold >= c.buffers)
            std::cerr << "krocap: downstream may hold " << settings.threads * settings.hold << " frames of "
                      << c.buffers << " buffers" << (cameras_.size() > 1 ? " of " + c.device : std::string())
                      << ": create then waits for a free buffer, and held frames are released after "
                      << stall_time(c.interval).count() << " ms without a new frame\n";
    }
}

#ifdef KROCAP_WITH_SERVE
// Binds the live view before any camera starts, so that a port in use ends
// the run before anything else happens. It shows every camera: the first
// as /..., each as /camera/N/...
bool Run::start_view()
{
    if (o_.serve.empty() || cameras_.empty())
        return true;
    auto view_of = [&](const Camera& camera) {
        LiveView::Settings settings;
        settings.address = *parse_serve_address(o_.serve);
        settings.fps = o_.serve_fps;
        settings.isp = camera.options().isp;
        settings.totals = totals_;
        return std::make_unique<LiveView>(settings);
    };
    view_ = view_of(*cameras_.front());
    for (size_t i = 1; i < cameras_.size(); ++i) {
        other_views_.push_back(view_of(*cameras_[i]));
        view_->show_also(*other_views_.back());
    }
    std::string error;
    if (!view_->listen(&error)) {
        view_.reset();
        other_views_.clear();
        fail("serve failed", "--serve: " + error);
        return false;
    }
    std::cerr << "krocap: live view on http://" << view_->host() << ":" << view_->port() << "/"
              << (cameras_.size() > 1 ? " (" + std::to_string(cameras_.size()) +
                                            " cameras, each also as /camera/N/stream, /camera/N/snapshot)"
                                      : std::string())
              << "\n";
    for (size_t i = 0; i < cameras_.size(); ++i) {
        LiveView& view = i == 0 ? *view_ : *other_views_[i - 1];
        Report before = cameras_[i]->report();
        before.exit_reason = "starting";
        view.state().post(std::move(before));
        cameras_[i]->attach_view(&view);
    }
    return true;
}
#else
bool Run::start_view()
{
    return true;
}
#endif

int Run::execute()
{
    totals_.plugin = plugin_path_;
    totals_.hold = o_.hold;
    totals_.release_threads = o_.release_threads;
    totals_.batch = o_.batch;
    if (!prepare_devices() || !start_view())
        return kExitFailed;

    std::string error;
    const auto plugin = krohost::Plugin::open(plugin_path_, &error);
    if (!plugin)
        return fail("plugin not loaded", "cannot load the plugin " + plugin_path_ + ": " + error);

    krohost::clear_error_posts();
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
        warn_of_holding(settings);
    PhaseFile phase(o_.phase_file);
    if (!opened.empty())
        phase.capturing();

    Progress progress(o_.frames);
    const bool one = cameras_.size() == 1;
    const uint64_t cpu_before = process_cpu_ns();
    {
        std::vector<std::thread> streams;
        for (Camera* camera : opened)
            streams.emplace_back([&, camera] {
                const auto show = [&](uint64_t frames, uint32_t held, int64_t pts_us) {
                    progress.update(frames, held, pts_us);
                };
                camera->stream(downstream, signals_,
                               one ? std::function<void(uint64_t, uint32_t, int64_t)>(show) : nullptr);
                phase.stopping();
                downstream.drain(camera->feed());
                camera->finish(signals_);
            });
        for (std::thread& stream : streams)
            stream.join();
    }
    progress.clear();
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

// Every camera ended before its stream ran (start failed, a path was bad):
// a summary would be all zeros.
bool nothing_ran(const std::vector<const Report*>& reports)
{
    return std::all_of(reports.begin(), reports.end(), [](const Report* r) {
        return r->timing.frames() == 0 && r->exit_status != 0 && r->exit_reason != "capture failed";
    });
}

// Unknown keys of the simulated camera's settings are bad usage, with the
// keys it knows listed; 0 when every camera's settings are known.
int check_sim_settings(const Options& options)
{
    std::string error;
    for (const Options& camera : camera_options(options, &error))
        if (const std::string why = simulation::check_settings(camera.sim_settings); !why.empty()) {
            std::cerr << "krocap: --sim: " << why << "\nRun with --help for more information.\n";
            return 2;
        }
    return 0;
}

// --version, --list-devices, --list-formats: they look and leave.
int discover(const Options& options)
{
    std::string error;
    std::vector<Options> cameras = camera_options(options, &error);
    if (cameras.empty()) {
        std::cerr << "krocap: " << error << "\n";
        return 2;
    }
    if (options.version)
        return print_version(std::cout, options.plugin.empty() ? default_plugin_path() : options.plugin) ? kExitOk
                                                                                                          : kExitFailed;
    std::vector<std::string> simulated;
    if (options.simulate) {
        if (!simulation::serve(cameras, &error)) {
            std::cerr << "krocap: --simulate: " << error << "\n";
            return kExitFailed;
        }
        for (const Options& camera : cameras)
            simulated.push_back(camera.device);
    } else {
        simulation::stand_aside();
    }
    if (options.list_devices) {
        if (list_devices(std::cout, simulated) == 0) {
            std::cerr << "krocap: no video capture node on this machine (run with --simulate for the simulated "
                         "camera)\n";
            return kExitFailed;
        }
        return kExitOk;
    }
    bool all = true;
    for (const Options& camera : cameras)
        all &= list_formats(std::cout, std::cerr, camera.device);
    return all ? kExitOk : kExitFailed;
}

} // namespace
} // namespace krocap

int main(int argc, char** argv)
{
    using namespace krocap;
    SignalWatch signals;   // first, so that every later thread has the signals blocked

    auto parsed = parse_options(argc, argv);
    if (const int* status = std::get_if<int>(&parsed))
        return *status;
    const Options& options = std::get<Options>(parsed);
    if (const int status = check_sim_settings(options))
        return status;
    if (options.version || options.list_devices || options.list_formats)
        return discover(options);

    std::string error;
    bool frames_to_stdout = false;
    for (const Options& camera : camera_options(options, &error))
        frames_to_stdout |= camera.out_path == "-";
    JsonOutput json(options.json, frames_to_stdout);
    signals.start();
    Run run(options, signals);
    const int status = run.execute();

    const auto reports = run.reports();
    if (options.json) {
        json.emit(to_json(reports, run.totals()));
    } else if (run.totals().exit_reason != "plugin not loaded" && run.totals().exit_reason != "no simulator" &&
               !nothing_ran(reports)) {
        std::cout.flush();
        std::fflush(stdout);
        print_summary(frames_to_stdout ? std::cerr : std::cout, reports, run.totals());
    }
    for (const Report* report : reports)
        for (const std::string& note : report->notes)
            if (options.json)
                std::cerr << "krocap: " << note << "\n";
    return status;
}
