#include "start_watch.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace krocap {
namespace {

struct ErrnoText {
    int error;
    const char* name;
    const char* meaning;
};

constexpr ErrnoText kErrnos[] = {
    {EPERM, "EPERM", "the operation is not permitted"},
    {ENOENT, "ENOENT", "there is no such node"},
    {EINTR, "EINTR", "a signal interrupted the call"},
    {EIO, "EIO", "the device reported an I/O error"},
    {ENXIO, "ENXIO", "the device is not there (unplugged, or its driver unbound)"},
    {EAGAIN, "EAGAIN", "nothing is ready yet"},
    {ENOMEM, "ENOMEM", "the driver could not allocate the buffers"},
    {EACCES, "EACCES", "no permission: is the user in the video group?"},
    {EFAULT, "EFAULT", "the driver could not reach the buffer memory"},
    {EBUSY, "EBUSY", "another program streams from the node"},
    {ENODEV, "ENODEV", "the device was disconnected"},
    {EINVAL, "EINVAL", "the driver refused the request or its values"},
    {ENOSPC, "ENOSPC", "the link or bus has no bandwidth left"},
    {EPIPE, "EPIPE", "the sensor's link is broken (a pipeline not configured end to end)"},
    {ENOTTY, "ENOTTY", "the driver does not know the request"},
    {ETIMEDOUT, "ETIMEDOUT", "the device did not answer in time"},
    {ENOLINK, "ENOLINK", "the media link is not set up"},
};

int64_t ns_of(StartWatch::Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::string trimmed(std::string text)
{
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.pop_back();
    return text;
}

// The errno a trace names: "...: 19, No such device", "error (19)",
// "errno 19" or "errno:19". -1 when it names none (or errno 0).
int errno_in(const std::string& text)
{
    auto number_at = [&](size_t at) {
        size_t end = at;
        while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end])))
            ++end;
        return end > at && end - at < 5 ? std::stoi(text.substr(at, end - at)) : -1;
    };
    for (const char* lead : {"errno ", "errno:", "error (", "failed (", "err("}) {
        const size_t at = text.find(lead);
        if (at != std::string::npos) {
            const int e = number_at(at + std::strlen(lead));
            if (e > 0)
                return e;
        }
    }
    for (size_t at = text.find(": "); at != std::string::npos; at = text.find(": ", at + 1)) {
        const int e = number_at(at + 2);
        if (e > 0 && text.find(", ", at + 2) == at + 2 + std::to_string(e).size())
            return e;
    }
    return -1;
}

} // namespace

std::string errno_name(int error)
{
    for (const ErrnoText& e : kErrnos)
        if (e.error == error)
            return e.name;
    return {};
}

std::string errno_meaning(int error)
{
    for (const ErrnoText& e : kErrnos)
        if (e.error == error)
            return std::to_string(error) + " is " + e.name + ", " + e.meaning;
    return "errno " + std::to_string(error) + ": " + std::strerror(error);
}

std::string start_failure_line(const std::vector<krohost::TraceRecord>& traces)
{
    const auto no_frame = std::count_if(traces.begin(), traces.end(), [](const krohost::TraceRecord& r) {
        return r.text.find("Failed!!!") != std::string::npos;
    });
    if (no_frame)
        return "no frame within " + std::to_string(kFrameWaitSeconds) + " s of stream-on on " +
               std::to_string(kStartAttempts) + " attempts (" + std::to_string(kStartAttempts * kFrameWaitSeconds) +
               " s): the sensor or its link delivers nothing";
    // The first trace that names an errno is the cause; those after it (and
    // those naming the instance's address) only say which step gave up.
    const krohost::TraceRecord* best = nullptr;
    int best_errno = -1;
    for (const krohost::TraceRecord& r : traces) {
        if (r.text.find("(0x") != std::string::npos || r.text.find("no more free v4l2buf") != std::string::npos)
            continue;
        const int e = errno_in(r.text);
        if (e > 0) {
            best = &r;
            best_errno = e;
            break;
        }
        if (!best)
            best = &r;
    }
    if (!best)
        return {};
    std::string line = trimmed(best->text);
    if (best_errno > 0)
        line += " (" + errno_meaning(best_errno) + ")";
    return line;
}

// ---- StartWatch ----------------------------------------------------------------

StartWatch::StartWatch() : terminal_(isatty(STDERR_FILENO) == 1), began_(Clock::now())
{
    attempt_began_ns_.store(ns_of(began_));
    thread_ = std::thread([this] {
        std::unique_lock lock(mutex_);
        while (!wake_.wait_for(lock, std::chrono::milliseconds(250), [&] { return done_; }))
            show();
    });
}

StartWatch::~StartWatch()
{
    finish();
}

void StartWatch::observe(const krohost::TraceRecord& record)
{
    // After a test capture without a frame the plugin closes the node and
    // says so before its next attempt.
    if (record.text.find("REINIT") != std::string::npos) {
        attempt_began_ns_.store(ns_of(Clock::now()));
        attempt_.fetch_add(1);
    }
}

int StartWatch::seconds_left() const
{
    const double in_attempt = static_cast<double>(ns_of(Clock::now()) - attempt_began_ns_.load()) / 1e9;
    const int attempt = std::min(attempt_.load(), kStartAttempts);
    const double left = (kStartAttempts - attempt) * kFrameWaitSeconds + (kFrameWaitSeconds - in_attempt);
    return std::max(0, static_cast<int>(left + 0.5));
}

std::string StartWatch::waiting_text() const
{
    return "start waits for the first frame after stream-on (attempt " +
           std::to_string(std::min(attempt_.load(), kStartAttempts)) + " of " + std::to_string(kStartAttempts) +
           ") and gives up within " + std::to_string(seconds_left()) + " s";
}

void StartWatch::show()
{
    const double in_attempt = static_cast<double>(ns_of(Clock::now()) - attempt_began_ns_.load()) / 1e9;
    const int attempt = std::min(attempt_.load(), kStartAttempts);
    if (terminal_) {
        // A start that takes a moment shows itself; a quick one shows nothing.
        if (Clock::now() - began_ < std::chrono::milliseconds(500))
            return;
        std::fprintf(stderr, "\r\033[Kkrocap: starting: attempt %d of %d, waiting for the first frame, %d s left",
                     attempt, kStartAttempts, seconds_left());
        std::fflush(stderr);
        shown_line_ = true;
    } else if (attempt != shown_attempt_ && in_attempt >= 2.0) {
        // Off a terminal one line per attempt, once its first wait went by.
        std::fprintf(stderr, "krocap: starting: attempt %d of %d, waiting for the first frame, %d s left\n", attempt,
                     kStartAttempts, seconds_left());
        shown_attempt_ = attempt;
    }
}

void StartWatch::finish()
{
    {
        std::lock_guard lock(mutex_);
        if (done_)
            return;
        done_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable())
        thread_.join();
    if (shown_line_)
        std::fputs("\r\033[K", stderr);
}

} // namespace krocap
