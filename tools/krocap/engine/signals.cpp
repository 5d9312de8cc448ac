#include "signals.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "guard.h"

namespace krocap {
namespace {

// Sent by the destructor to the watcher alone, to end its wait.
constexpr int kEndSignal = SIGUSR2;

} // namespace

void report_escaped(const char* where, const char* what) noexcept
{
    char text[512];
    const int n = std::snprintf(text, sizeof text, "krocap: %s: %s (caught; that part stopped)\n", where, what);
    if (n > 0)
        [[maybe_unused]] ssize_t written = write(STDERR_FILENO, text, std::min<size_t>(static_cast<size_t>(n), sizeof text - 1));
}

SignalWatch::SignalWatch()
{
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, kEndSignal);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
}

SignalWatch::~SignalWatch()
{
    if (!thread_.joinable())
        return;
    done_.store(true);
    pthread_kill(thread_.native_handle(), kEndSignal);
    thread_.join();
}

void SignalWatch::start()
{
    thread_ = std::thread([this] { guarded("the signal watch", [this] { watch(); }); });
}

void SignalWatch::watch()
{
    {
        while (!done_.load()) {
            siginfo_t info{};
            const int signal = sigwaitinfo(&set_, &info);
            if (signal < 0 || signal == kEndSignal)
                continue;
            if (leave_on_first_.load()) {
                static const char text[] = "\nkrocap: interrupted while waiting, leaving at once\n";
                [[maybe_unused]] ssize_t n = write(STDERR_FILENO, text, sizeof text - 1);
                _exit(128 + signal);
            }
            if (requested_.exchange(true)) {
                static const char text[] = "\nkrocap: interrupted again, leaving at once\n";
                [[maybe_unused]] ssize_t n = write(STDERR_FILENO, text, sizeof text - 1);
                _exit(130);
            }
            std::lock_guard lock(waiting_mutex_);
            if (waiting_) {
                const std::string text =
                    "\nkrocap: interrupted: " + waiting_() + "; press Ctrl-C again to leave at once\n";
                [[maybe_unused]] ssize_t n = write(STDERR_FILENO, text.data(), text.size());
            }
        }
    }
}

void SignalWatch::set_waiting(std::function<std::string()> waiting)
{
    std::lock_guard lock(waiting_mutex_);
    waiting_ = std::move(waiting);
}

} // namespace krocap
