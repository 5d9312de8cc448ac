/*
 * QRT_Trace: printf-style formatting, delivery to the live TraceCaptures and
 * an echo to stderr. With the echo off and no capture alive a trace costs two
 * atomic loads.
 */
#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "krohost/host.h"

namespace {

// Just the exact text "0" turns the echo off; an unset variable, an empty one or "no" leaves it
// on. It is read once, when echo_on is initialised.
bool echo_default()
{
    const char* setting = std::getenv("KROHOST_TRACE");
    return setting == nullptr || std::strcmp(setting, "0") != 0;
}

std::atomic<bool> echo_on{echo_default()};
// Follows the size of captures so that QRT_Trace can test for listeners without taking
// hooks_mutex.
std::atomic<int> capture_count{0};

// Guards the capture list and the echo filter.
std::mutex hooks_mutex;
// Not owned: a capture enters itself in its constructor and takes itself out in its destructor.
std::vector<krohost::TraceCapture*> captures;
std::function<bool(const krohost::TraceRecord&)> echo_filter;

std::string format_text(const char* format, va_list args)
{
    char small[512];
    va_list copy;
    // The first vsnprintf uses up the list it is given, so it gets a copy and args stays fresh for
    // a second pass.
    va_copy(copy, args);
    const int length = std::vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (length < 0)
        return {};
    // The length excludes the terminator: 511 characters fit the buffer, 512 need the second pass.
    if (static_cast<size_t>(length) < sizeof small)
        return std::string(small, length);
    std::string text(length, '\0');
    // The extra byte is for the terminator, which lands on the string's own closing null.
    std::vsnprintf(text.data(), length + 1, format, args);
    return text;
}

void echo(const krohost::TraceRecord& record)
{
    // One write per line, so lines from several threads do not interleave.
    std::string line = record.file + ":" + std::to_string(record.line) + " " + record.function + ": " + record.text;
    // A text that already ends in a newline gets no blank line after it.
    if (line.empty() || line.back() != '\n')
        line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
}

} // namespace

extern "C" int QRT_Trace(void* ctx, int level, const char* file, int line, const char* function,
                         const char* format, ...)
{
    // Read once, so a switch during the call cannot change the decision halfway.
    const bool echoing = echo_on.load(std::memory_order_relaxed);
    if (!echoing && capture_count.load(std::memory_order_acquire) == 0)
        return 0;

    va_list args;
    va_start(args, format);
    krohost::TraceRecord record{ctx,  level, file ? file : "", line, function ? function : "",
                                format ? format_text(format, args) : std::string()};
    va_end(args);

    // Held through delivery, so a capture cannot be destroyed while it receives a record. The echo
    // filter runs under this lock too and must not trace, replace the filter, or create or destroy
    // a capture.
    std::lock_guard lock(hooks_mutex);
    for (krohost::TraceCapture* capture : captures)
        capture->deliver(record);
    if (echoing && (!echo_filter || echo_filter(record)))
        echo(record);
    // The length of the formatted text; the early return above gives 0 instead.
    return static_cast<int>(record.text.size());
}

namespace krohost {

void set_trace_echo(bool on) { echo_on.store(on); }

void set_trace_echo_filter(std::function<bool(const TraceRecord&)> filter)
{
    std::lock_guard lock(hooks_mutex);
    // An empty function removes the filter, and every record is echoed again while the echo is on.
    echo_filter = std::move(filter);
}

TraceCapture::TraceCapture()
{
    std::lock_guard lock(hooks_mutex);
    captures.push_back(this);
    capture_count.fetch_add(1, std::memory_order_release);
}

TraceCapture::~TraceCapture()
{
    // Waits for a delivery in progress. Once this capture is off the list, no later trace can
    // reach it.
    std::lock_guard lock(hooks_mutex);
    captures.erase(std::remove(captures.begin(), captures.end(), this), captures.end());
    capture_count.fetch_sub(1, std::memory_order_release);
}

void TraceCapture::deliver(const TraceRecord& record)
{
    {
        // QRT_Trace arrives here holding hooks_mutex, so the lock order is hooks_mutex first, then
        // mutex_. The scope ends before the notify so that a woken waiter does not run straight
        // into a held lock.
        std::lock_guard lock(mutex_);
        records_.push_back(record);
    }
    arrived_.notify_all();
}

std::vector<TraceRecord> TraceCapture::records() const
{
    std::lock_guard lock(mutex_);
    return records_;
}

namespace {
bool matches(const TraceRecord& record, std::string_view function, std::string_view fragment)
{
    // An empty function name matches any function, and an empty fragment is found in any text. The
    // function must match whole, the fragment anywhere.
    return (function.empty() || record.function == function) && record.text.find(fragment) != std::string::npos;
}
} // namespace

std::vector<TraceRecord> TraceCapture::find(std::string_view function, std::string_view fragment) const
{
    std::lock_guard lock(mutex_);
    std::vector<TraceRecord> found;
    for (const TraceRecord& record : records_)
        if (matches(record, function, fragment))
            found.push_back(record);
    return found;
}

size_t TraceCapture::count(std::string_view function, std::string_view fragment) const
{
    std::lock_guard lock(mutex_);
    return std::count_if(records_.begin(), records_.end(),
                         [&](const TraceRecord& record) { return matches(record, function, fragment); });
}

bool TraceCapture::wait_for(std::string_view function, std::string_view fragment, std::chrono::milliseconds timeout,
                            size_t at_least) const
{
    std::unique_lock lock(mutex_);
    // The predicate counts the stored records anew at each wake-up and once before waiting, so
    // traces that came earlier count as well. With at_least 0 it returns true at once; on timeout
    // it returns whether the count is reached by then.
    return arrived_.wait_for(lock, timeout, [&] {
        const auto n = std::count_if(records_.begin(), records_.end(),
                                     [&](const TraceRecord& record) { return matches(record, function, fragment); });
        return static_cast<size_t>(n) >= at_least;
    });
}

void TraceCapture::clear()
{
    std::lock_guard lock(mutex_);
    records_.clear();
}

} // namespace krohost
