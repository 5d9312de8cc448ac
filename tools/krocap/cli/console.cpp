#include "cli.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <iostream>

#include "engine/simulation.h"
#ifdef KROCAP_WITH_SERVE
#include "view/view.h"
#endif

namespace krocap {

// One line on a terminal, rewritten a few times a second.
class ConsoleEvents::Progress {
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

ConsoleEvents::ConsoleEvents(const Options& options, const std::vector<Options>&)
    : o_(options), progress_(std::make_unique<Progress>(options.frames))
{
}

ConsoleEvents::~ConsoleEvents() = default;

void ConsoleEvents::failed(const std::string& message)
{
    std::cerr << "krocap: " << utf8_shown(message) << "\n";
}

void ConsoleEvents::progress(uint64_t frames, uint32_t held, int64_t pts_us)
{
    progress_->update(frames, held, pts_us);
}

void ConsoleEvents::done()
{
    progress_->clear();
#ifdef KROCAP_WITH_SERVE
    // The live view tells why the run ended until krocap exits.
    if (views_ && run_)
        for (size_t i = 0; i < run_->cameras(); ++i)
            views_->ended(i, run_->report(i));
#endif
}

#ifdef KROCAP_WITH_SERVE
void ConsoleEvents::watch(Run& run)
{
    run_ = &run;
    if (o_.serve.empty() || run.cameras() == 0)
        return;
    LiveViews::Settings settings;
    settings.address = o_.serve;
    settings.names = o_.serve_hosts;
    settings.fps = o_.serve_fps;
    settings.totals = run.totals();
    std::vector<bool> isp;
    for (size_t i = 0; i < run.cameras(); ++i)
        isp.push_back(run.camera_options(i).isp);
    views_ = std::make_unique<LiveViews>(settings, isp);
    for (size_t i = 0; i < run.cameras(); ++i)
        run.observe(i, views_->camera(i));
}

// Binds the live view before any camera starts, so that a port in use ends
// the run before anything else happens. It shows every camera: the first
// as /..., each as /camera/N/...
std::optional<RunEvents::Failure> ConsoleEvents::ready()
{
    if (!views_)
        return std::nullopt;
    std::string error;
    if (!views_->listen(&error)) {
        views_.reset();
        return Failure{"serve failed", "--serve: " + error};
    }
    const size_t cameras = run_->cameras();
    if (!views_->loopback())
        std::cerr << "krocap: warning: the live view is reachable from the network without authentication: "
                     "anyone who can reach " << views_->url() << " sees the camera (it answers the address, "
                     "--serve-host names and this machine's loopback names)\n";
    std::cerr << "krocap: live view on " << views_->url()
              << (cameras > 1 ? " (" + std::to_string(cameras) +
                                    " cameras, each also as /camera/N/stream, /camera/N/snapshot)"
                              : std::string())
              << "\n";
    for (size_t i = 0; i < cameras; ++i) {
        Report before = run_->report(i);
        before.exit_reason = "starting";
        views_->starting(i, std::move(before));
    }
    return std::nullopt;
}
#else
void ConsoleEvents::watch(Run& run)
{
    run_ = &run;
}

std::optional<RunEvents::Failure> ConsoleEvents::ready()
{
    return std::nullopt;
}
#endif

// Every camera ended before its stream ran (start failed, a path was bad):
// a summary would be all zeros.
bool nothing_ran(const std::vector<const Report*>& reports)
{
    return std::all_of(reports.begin(), reports.end(), [](const Report* r) {
        return r->timing.frames() == 0 && r->exit_status != 0 && r->exit_reason != "capture failed";
    });
}

int settle_standard_streams()
{
    signal(SIGPIPE, SIG_IGN);
    const char* const names[] = {"standard input", "standard output", "standard error"};
    bool closed[3] = {};
    for (int fd = 0; fd < 3; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        closed[fd] = true;
        // The lowest free number is this one.
        const int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
    if (!closed[1] && !closed[2])
        return 0;
    if (!closed[2])
        for (int fd = 1; fd < 3; ++fd)
            if (closed[fd])
                std::cerr << "krocap: " << names[fd] << " is closed: what krocap writes there would be lost\n";
    return 1;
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

} // namespace krocap
