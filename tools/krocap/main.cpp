/*
 * krocap: runs the capture source plugin the way the framework does. It
 * loads the shared object through the host's loader, configures one
 * instance through setformat, starts it, calls create once per frame on the
 * streaming thread (this one), hands every frame to downstream threads that
 * hold and release it, then stops and finalizes the instance and reports.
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

#include "downstream.h"
#include "krohost/host.h"
#include "krohost/loader.h"
#include "options.h"
#include "picture.h"
#include "probe.h"
#include "report.h"
#include "simulation.h"
#include "sinks.h"

namespace krocap {
namespace {

constexpr const char* kPluginFile = "libkrov5x6vcapsrc.so";
constexpr uint32_t kThumbnailCount = 12;
constexpr uint32_t kThumbnailWidth = 160;
constexpr uint32_t kSheetColumns = 4;
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;

using Clock = std::chrono::steady_clock;

// ---- signals ---------------------------------------------------------------

// SIGINT and SIGTERM are blocked in every thread (the mask is inherited) and
// taken by one watcher thread, so no plugin call is ever interrupted. The
// first one asks the streaming loop to end; a second one leaves at once.
class SignalWatch {
public:
    SignalWatch()
    {
        sigemptyset(&set_);
        sigaddset(&set_, SIGINT);
        sigaddset(&set_, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    }
    ~SignalWatch()
    {
        done_.store(true);
        if (thread_.joinable())
            thread_.join();
    }
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

    void start()
    {
        thread_ = std::thread([this] {
            while (!done_.load()) {
                const timespec wait{0, 50 * 1000 * 1000};
                if (sigtimedwait(&set_, nullptr, &wait) < 0)
                    continue;
                if (requested_.exchange(true)) {
                    static const char text[] = "\nkrocap: interrupted again, leaving at once\n";
                    [[maybe_unused]] ssize_t n = write(STDERR_FILENO, text, sizeof text - 1);
                    _exit(130);
                }
            }
        });
    }
    bool requested() const { return requested_.load(); }

private:
    sigset_t set_{};
    std::atomic<bool> requested_{false};
    std::atomic<bool> done_{false};
    std::thread thread_;
};

// ---- standard output under --json ---------------------------------------------

// With --json, standard output carries the JSON object alone: everything else
// that is written there while krocap runs (the plugin prints the ISP tuning
// results there) goes to standard error instead.
class JsonOutput {
public:
    explicit JsonOutput(bool on)
    {
        if (!on)
            return;
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        if (saved_ >= 0)
            dup2(STDERR_FILENO, STDOUT_FILENO);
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
        const int fd = saved_ >= 0 ? saved_ : STDOUT_FILENO;
        for (size_t done = 0; done < line.size();) {
            const ssize_t n = write(fd, line.data() + done, line.size() - done);
            if (n <= 0)
                break;
            done += static_cast<size_t>(n);
        }
    }

private:
    int saved_ = -1;
};

// ---- traces ------------------------------------------------------------------

// The plugin traces everything at one level; warnings and errors are told
// apart by what they say.
bool is_problem(const std::string& text)
{
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    static const char* const words[] = {
        "fail",    "error",       "cannot",  "can not",       "unknown",      "invalid",  "not found",
        "support", "no device",   "not video", "broken",      "out of memory", "insufficient", "timeout",
        "less than", "no data",   "out of range", "beyond",
    };
    for (const char* word : words)
        if (lower.find(word) != std::string::npos)
            return true;
    return false;
}

std::string trimmed(std::string text)
{
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.pop_back();
    return text;
}

// Decides which traces reach standard error and counts the plugin's waits
// for a free buffer (a sign that downstream holds every buffer).
class TraceTap {
public:
    explicit TraceTap(bool verbose) : verbose_(verbose)
    {
        krohost::set_trace_echo(true);
        krohost::set_trace_echo_filter([this](const krohost::TraceRecord& record) { return pass(record); });
    }
    ~TraceTap() { krohost::set_trace_echo_filter(nullptr); }
    TraceTap(const TraceTap&) = delete;
    TraceTap& operator=(const TraceTap&) = delete;

    uint64_t buffer_waits() const { return buffer_waits_.load(); }

private:
    bool pass(const krohost::TraceRecord& record)
    {
        if (record.text.find("no more free v4l2buf") != std::string::npos) {
            buffer_waits_.fetch_add(1);
            return verbose_;
        }
        return verbose_ || is_problem(record.text);
    }

    const bool verbose_;
    std::atomic<uint64_t> buffer_waits_{0};
};

// ---- progress ----------------------------------------------------------------

// One line on a terminal, rewritten a few times a second.
class Progress {
public:
    explicit Progress(uint64_t total) : enabled_(isatty(STDERR_FILENO) == 1), total_(total) {}
    ~Progress() { clear(); }
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    void update(uint64_t frames, uint32_t held)
    {
        if (!enabled_)
            return;
        const auto now = Clock::now();
        if (frames == 1)
            first_ = now;
        if (now - shown_ < std::chrono::milliseconds(250))
            return;
        shown_ = now;
        const double seconds = std::chrono::duration<double>(now - first_).count();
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
    Clock::time_point first_ = Clock::now();
    Clock::time_point shown_{};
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

// The plugin beside the executable, else the one this tree built.
std::string default_plugin_path()
{
    char exe[PATH_MAX] = {};
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        std::string dir(exe, static_cast<size_t>(n));
        dir = dir.substr(0, dir.rfind('/') + 1);
        if (file_exists(dir + kPluginFile))
            return dir + kPluginFile;
    }
    return krohost::built_plugin_path();
}

// The driver format the user named, for when the node cannot be asked.
DeviceFormat assumed_format(const Options& o)
{
    DeviceFormat f;
    f.fourcc = o.pixelformat;
    const uint32_t planes = o.mplane.value_or(1);
    if (planes > 1) {
        if (o.pixelformat == fourcc('N', 'V', '1', '2'))
            f.fourcc = fourcc('N', 'M', '1', '2');
        else if (o.pixelformat == fourcc('N', 'V', '2', '1'))
            f.fourcc = fourcc('N', 'M', '2', '1');
        else if (o.pixelformat == fourcc('Y', 'U', '1', '2') || o.pixelformat == fourcc('I', '4', '2', '0'))
            f.fourcc = fourcc('Y', 'M', '1', '2');
    } else if (o.pixelformat == fourcc('I', '4', '2', '0')) {
        f.fourcc = fourcc('Y', 'U', '1', '2');
    }
    f.width = o.width;
    f.height = o.height;
    f.planes = std::min<uint32_t>(std::max<uint32_t>(planes, 1), 3);
    f.multi_planar = planes > 1;
    return f;
}

bool is_bayer(uint32_t f)
{
    return f == fourcc('B', 'G', '1', '2') || f == fourcc('R', 'G', '1', '2');
}

std::chrono::milliseconds stall_time(const FrameInterval& interval)
{
    const double interval_ms = interval.given() ? 1000.0 / interval.rate() : 100.0;
    return std::chrono::milliseconds(std::max<long>(50, static_cast<long>(3 * interval_ms)));
}

// ---- the run -------------------------------------------------------------------

class Run {
public:
    Run(const Options& options, SignalWatch& signals) : o_(options), signals_(signals)
    {
        r_.plugin = o_.plugin.empty() ? default_plugin_path() : o_.plugin;
        r_.device = o_.device;
        r_.simulated = o_.simulate;
        r_.width = o_.width;
        r_.height = o_.height;
        r_.format = o_.format_text;
        r_.io = io_name(o_.io);
        r_.buffers = o_.buffers;
        r_.interval = o_.interval;
        r_.hold = o_.hold;
        r_.release_threads = o_.release_threads;
    }

    int execute();
    const Report& report() const { return r_; }

private:
    int fail(const std::string& reason, const std::string& message)
    {
        std::cerr << "krocap: " << message << "\n";
        r_.exit_reason = reason;
        r_.exit_status = kExitFailed;
        return kExitFailed;
    }
    bool prepare_devices();
    void read_status(krohost::Instance& instance);
    void capture(krohost::Instance& instance);
    void write_pictures();

    const Options& o_;
    SignalWatch& signals_;
    Report r_;
    DeviceFormat picture_format_;
    uint32_t plane_limit_[3] = {0, 0, 0};
    RawSink raw_;
    LastFrame last_frame_;
    std::unique_ptr<Thumbnails> thumbnails_;
    std::atomic<uint64_t> frame_bytes_{0};
    bool capture_failed_ = false;
};

bool Run::prepare_devices()
{
    if (o_.simulate) {
        std::string error;
        if (!simulation::serve(o_, &error)) {
            fail("no simulator", "--simulate: " + error);
            return false;
        }
        return true;
    }
    simulation::stand_aside();
    struct stat st {};
    if (stat(o_.device.c_str(), &st) != 0) {
        const int err = errno;
        fail("no device", o_.device + ": " + std::strerror(err) +
                              ": there is no camera there. Name the capture node with --device, or run with "
                              "--simulate to capture from the simulated camera.");
        return false;
    }
    return true;
}

int Run::execute()
{
    if (!prepare_devices())
        return kExitFailed;

    std::string error;
    const auto plugin = krohost::Plugin::open(r_.plugin, &error);
    if (!plugin)
        return fail("plugin not loaded", "cannot load the plugin " + r_.plugin + ": " + error);
    if (!o_.out_path.empty() && !raw_.open(o_.out_path, &error))
        return fail("output failed", "--out " + o_.out_path + ": " + error);

    krohost::clear_error_posts();
    TraceTap tap(o_.verbose);
    krohost::Instance instance(*plugin);

    const krohost::StructurePtr format = krohost::make_structure("krocap");
    fill_properties(o_, format.get());
    instance.setformat(format.get());

    {
        krohost::TraceCapture start_traces;
        r_.start_result = instance.start();
        if (r_.start_result != 0) {
            std::string reason;
            for (const auto& record : start_traces.records())
                if (is_problem(record.text))
                    reason = trimmed(record.text);
            if (reason.empty())
                for (const auto& record : start_traces.records())
                    std::cerr << "krocap: plugin: " << record.function << ": " << trimmed(record.text) << "\n";
            r_.stop_result = instance.stop();
            instance.finalize();
            for (const auto& post : krohost::error_posts())
                r_.error_posts.push_back({post.code, post.text});
            return fail("start failed", "start failed (" + std::to_string(r_.start_result) + ")" +
                                            (reason.empty() ? std::string() : ": " + reason));
        }
    }

    capture(instance);

    for (const auto& post : krohost::error_posts())
        r_.error_posts.push_back({post.code, post.text});
    r_.buffer_waits = tap.buffer_waits();
    raw_.close();
    r_.out_bytes = raw_.bytes();
    r_.frame_bytes = frame_bytes_.load();
    if (!raw_.error().empty())
        r_.notes.push_back("--out stopped early: " + raw_.error());
    else if (!o_.out_path.empty())
        r_.files.push_back({"raw", o_.out_path});

    write_pictures();

    if (capture_failed_)
        return fail("capture failed", "capture failed after " + std::to_string(r_.timing.frames()) +
                                          " frames: create gave no frame (see the plugin's messages above)");
    if (!raw_.error().empty())
        return fail("output failed", "--out " + o_.out_path + ": " + raw_.error());
    r_.exit_reason = signals_.requested() ? "interrupted" : "completed";
    r_.exit_status = kExitOk;
    return kExitOk;
}

void Run::capture(krohost::Instance& instance)
{
    const bool multi_planar = o_.mplane.value_or(0) > 1 || is_bayer(o_.pixelformat);
    if (auto probed = probe_format(o_.device, multi_planar))
        r_.device_format = *probed;
    picture_format_ = r_.device_format.value_or(assumed_format(o_));
    // Blocks of multi-planar buffers span the whole mapped plane: keep to
    // the driver's plane sizes.
    if (picture_format_.multi_planar)
        for (uint32_t p = 0; p < picture_format_.planes && p < 3; ++p)
            plane_limit_[p] = picture_format_.sizeimage[p];

    const bool want_last = !o_.png_path.empty();
    if (!o_.contact_sheet_path.empty())
        thumbnails_ = std::make_unique<Thumbnails>(kThumbnailCount, o_.frames, kThumbnailWidth);

    Downstream::Settings settings;
    settings.threads = o_.release_threads;
    settings.hold = o_.hold;
    settings.stall = stall_time(o_.interval);
    if (uint64_t{o_.release_threads} * o_.hold >= o_.buffers)
        std::cerr << "krocap: downstream may hold " << o_.release_threads * o_.hold << " frames of " << o_.buffers
                  << " buffers: create then waits for a free buffer, and held frames are released after "
                  << settings.stall.count() << " ms without a new frame\n";

    const bool has_raw = !o_.out_path.empty();
    Downstream downstream(
        settings,
        [&](KroBuffer* buffer, uint64_t number) {
            const auto planes = planes_of(buffer, plane_limit_);
            frame_bytes_.store(bytes_of(planes));
            if (has_raw)
                raw_.write(number, planes);
            if (thumbnails_ && thumbnails_->wanted(number))
                thumbnails_->add(number, picture_format_, planes);
        },
        [&](KroBuffer* buffer, uint64_t number) {
            if (want_last)
                last_frame_.offer(number, planes_of(buffer, plane_limit_));
        });

    Progress progress(o_.frames);
    const uint64_t cpu_before = process_cpu_ns();
    Clock::time_point first_frame{}, last_frame{};
    uint64_t produced = 0;
    while (!signals_.requested() && (o_.frames == 0 || produced < o_.frames)) {
        KroBuffer* buffer = instance.create();
        if (!buffer) {
            capture_failed_ = !signals_.requested();
            break;
        }
        last_frame = Clock::now();
        if (produced == 0)
            first_frame = last_frame;
        r_.timing.add(buffer->pts, buffer->duration);
        if (o_.opd_tune && krohost::buffer_extradata(buffer).length == 256)
            ++r_.ae_frames;
        last_frame_.produced(produced);
        downstream.push(buffer, produced);
        ++produced;
        progress.update(produced, downstream.held());
    }
    progress.clear();

    // The camera status while the channel still runs.
    if (o_.status)
        read_status(instance);
    downstream.finish();
    r_.stall_releases = downstream.stall_releases();
    const uint64_t cpu_after = process_cpu_ns();
    r_.cpu_ns_per_frame = produced ? (cpu_after - cpu_before) / produced : 0;
    const double seconds = std::chrono::duration<double>(last_frame - first_frame).count();
    r_.wall_fps = produced > 1 && seconds > 0 ? static_cast<double>(produced - 1) / seconds : 0.0;
    r_.late_reference_us = o_.interval.given() ? 1e6 / o_.interval.rate() : r_.timing.mean_interval_us();
    r_.late_frames = r_.timing.late_frames(r_.late_reference_us);

    r_.stop_result = instance.stop();
    instance.finalize();
}

void Run::read_status(krohost::Instance& instance)
{
    static const char* const keys[] = {"expbias",  "exposure", "isosensitive", "gain",    "colortemp",
                                       "pltmstrength", "pltmstrength2", "brightness", "saturation", "sharpness",
                                       "nrattr",   "diggain",  "hightlt",      "backlt"};
    const krohost::StructurePtr status = krohost::make_structure("status");
    for (const char* key : keys)
        krohost::structure_set_int32(status.get(), key, 0);
    instance.getformat(status.get());
    for (const std::string& key : krohost::structure_put_log(status.get()))
        if (const auto value = krohost::structure_int32(status.get(), key))
            r_.status.push_back({key, *value});
}

void Run::write_pictures()
{
    std::string error;
    if (!o_.png_path.empty()) {
        const auto copy = last_frame_.take();
        if (!copy) {
            r_.notes.push_back("no frame for --png");
        } else if (is_jpeg(picture_format_.fourcc)) {
            const auto planes = copy->views();
            const std::string path = jpeg_path_for(o_.png_path);
            if (!planes.empty() && write_file(path, {planes[0].data, planes[0].size}, &error))
                r_.files.push_back({"jpeg", path});
            else
                r_.notes.push_back("cannot write " + path + ": " + error);
        } else if (const auto image = to_image(picture_format_, copy->views(), &error)) {
            if (write_png(o_.png_path, *image, &error))
                r_.files.push_back({"png", o_.png_path});
            else
                r_.notes.push_back("cannot write " + o_.png_path + ": " + error);
        } else {
            r_.notes.push_back("no --png picture: " + error);
        }
    }
    if (!o_.contact_sheet_path.empty() && thumbnails_) {
        const auto images = thumbnails_->images();
        if (images.empty()) {
            r_.notes.push_back("no contact sheet: " +
                               (thumbnails_->error().empty() ? std::string("no frame") : thumbnails_->error()));
        } else if (write_png(o_.contact_sheet_path, contact_sheet(images, kSheetColumns), &error)) {
            r_.files.push_back({"contact-sheet", o_.contact_sheet_path});
        } else {
            r_.notes.push_back("cannot write " + o_.contact_sheet_path + ": " + error);
        }
    }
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

    JsonOutput json(options.json);
    signals.start();
    Run run(options, signals);
    const int status = run.execute();

    if (options.json) {
        json.emit(to_json(run.report()));
    } else if (run.report().exit_reason != "no device" && run.report().exit_reason != "plugin not loaded") {
        std::cout.flush();
        std::fflush(stdout);
        print_summary(std::cout, run.report());
    }
    for (const std::string& note : run.report().notes)
        if (options.json)
            std::cerr << "krocap: " << note << "\n";
    return status;
}
