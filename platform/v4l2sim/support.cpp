/* Request names, errno names, fault rules, the request log and stat records. */
#include "sim.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace v4l2sim {
namespace detail {
namespace {

struct RequestName {
    unsigned long request;
    const char* name;
};

#define V4L2SIM_REQUEST(r) {r, #r}
const RequestName request_names[] = {
    V4L2SIM_REQUEST(VIDIOC_QUERYCAP),
    V4L2SIM_REQUEST(VIDIOC_ENUM_FMT),
    V4L2SIM_REQUEST(VIDIOC_G_FMT),
    V4L2SIM_REQUEST(VIDIOC_S_FMT),
    V4L2SIM_REQUEST(VIDIOC_TRY_FMT),
    V4L2SIM_REQUEST(VIDIOC_REQBUFS),
    V4L2SIM_REQUEST(VIDIOC_QUERYBUF),
    V4L2SIM_REQUEST(VIDIOC_QBUF),
    V4L2SIM_REQUEST(VIDIOC_DQBUF),
    V4L2SIM_REQUEST(VIDIOC_EXPBUF),
    V4L2SIM_REQUEST(VIDIOC_CREATE_BUFS),
    V4L2SIM_REQUEST(VIDIOC_PREPARE_BUF),
    V4L2SIM_REQUEST(VIDIOC_STREAMON),
    V4L2SIM_REQUEST(VIDIOC_STREAMOFF),
    V4L2SIM_REQUEST(VIDIOC_G_PARM),
    V4L2SIM_REQUEST(VIDIOC_S_PARM),
    V4L2SIM_REQUEST(VIDIOC_G_STD),
    V4L2SIM_REQUEST(VIDIOC_S_STD),
    V4L2SIM_REQUEST(VIDIOC_ENUMSTD),
    V4L2SIM_REQUEST(VIDIOC_QUERYSTD),
    V4L2SIM_REQUEST(VIDIOC_ENUMINPUT),
    V4L2SIM_REQUEST(VIDIOC_G_INPUT),
    V4L2SIM_REQUEST(VIDIOC_S_INPUT),
    V4L2SIM_REQUEST(VIDIOC_ENUMOUTPUT),
    V4L2SIM_REQUEST(VIDIOC_G_OUTPUT),
    V4L2SIM_REQUEST(VIDIOC_S_OUTPUT),
    V4L2SIM_REQUEST(VIDIOC_G_CTRL),
    V4L2SIM_REQUEST(VIDIOC_S_CTRL),
    V4L2SIM_REQUEST(VIDIOC_QUERYCTRL),
    V4L2SIM_REQUEST(VIDIOC_QUERY_EXT_CTRL),
    V4L2SIM_REQUEST(VIDIOC_QUERYMENU),
    V4L2SIM_REQUEST(VIDIOC_G_EXT_CTRLS),
    V4L2SIM_REQUEST(VIDIOC_S_EXT_CTRLS),
    V4L2SIM_REQUEST(VIDIOC_TRY_EXT_CTRLS),
    V4L2SIM_REQUEST(VIDIOC_G_AUDIO),
    V4L2SIM_REQUEST(VIDIOC_G_AUDOUT),
    V4L2SIM_REQUEST(VIDIOC_G_MODULATOR),
    V4L2SIM_REQUEST(VIDIOC_G_FBUF),
    V4L2SIM_REQUEST(VIDIOC_DV_TIMINGS_CAP),
    V4L2SIM_REQUEST(VIDIOC_ENUMAUDIO),
    V4L2SIM_REQUEST(VIDIOC_G_TUNER),
    V4L2SIM_REQUEST(VIDIOC_G_FREQUENCY),
    V4L2SIM_REQUEST(VIDIOC_CROPCAP),
    V4L2SIM_REQUEST(VIDIOC_G_CROP),
    V4L2SIM_REQUEST(VIDIOC_S_CROP),
    V4L2SIM_REQUEST(VIDIOC_G_SELECTION),
    V4L2SIM_REQUEST(VIDIOC_S_SELECTION),
    V4L2SIM_REQUEST(VIDIOC_G_JPEGCOMP),
    V4L2SIM_REQUEST(VIDIOC_G_PRIORITY),
    V4L2SIM_REQUEST(VIDIOC_S_PRIORITY),
    V4L2SIM_REQUEST(VIDIOC_LOG_STATUS),
    V4L2SIM_REQUEST(VIDIOC_ENUM_FRAMESIZES),
    V4L2SIM_REQUEST(VIDIOC_ENUM_FRAMEINTERVALS),
    V4L2SIM_REQUEST(VIDIOC_G_ENC_INDEX),
    V4L2SIM_REQUEST(VIDIOC_ENCODER_CMD),
    V4L2SIM_REQUEST(VIDIOC_DECODER_CMD),
    V4L2SIM_REQUEST(VIDIOC_G_DV_TIMINGS),
    V4L2SIM_REQUEST(VIDIOC_QUERY_DV_TIMINGS),
    V4L2SIM_REQUEST(VIDIOC_S_DV_TIMINGS),
    V4L2SIM_REQUEST(VIDIOC_ENUM_DV_TIMINGS),
    V4L2SIM_REQUEST(VIDIOC_G_EDID),
    V4L2SIM_REQUEST(VIDIOC_SUBSCRIBE_EVENT),
    V4L2SIM_REQUEST(VIDIOC_UNSUBSCRIBE_EVENT),
    V4L2SIM_REQUEST(VIDIOC_DQEVENT),
    V4L2SIM_REQUEST(VIDIOC_ENUM_FREQ_BANDS),
    V4L2SIM_REQUEST(VIDIOC_DBG_G_CHIP_INFO),
};
#undef V4L2SIM_REQUEST

struct ErrnoName {
    int error;
    const char* name;
};
#define V4L2SIM_ERRNO(e) {e, #e}
const ErrnoName errno_names[] = {
    V4L2SIM_ERRNO(EPERM),  V4L2SIM_ERRNO(ENOENT), V4L2SIM_ERRNO(EINTR),     V4L2SIM_ERRNO(EIO),
    V4L2SIM_ERRNO(ENXIO),  V4L2SIM_ERRNO(EBADF),  V4L2SIM_ERRNO(EAGAIN),    V4L2SIM_ERRNO(ENOMEM),
    V4L2SIM_ERRNO(EACCES), V4L2SIM_ERRNO(EFAULT), V4L2SIM_ERRNO(EBUSY),     V4L2SIM_ERRNO(EEXIST),
    V4L2SIM_ERRNO(ENODEV), V4L2SIM_ERRNO(EINVAL), V4L2SIM_ERRNO(ENFILE),    V4L2SIM_ERRNO(EMFILE),
    V4L2SIM_ERRNO(ENOTTY), V4L2SIM_ERRNO(ENOSPC), V4L2SIM_ERRNO(EPIPE),     V4L2SIM_ERRNO(ERANGE),
    V4L2SIM_ERRNO(ENOSYS), V4L2SIM_ERRNO(ETIMEDOUT), V4L2SIM_ERRNO(EOVERFLOW), V4L2SIM_ERRNO(ENOSR),
    V4L2SIM_ERRNO(ENOBUFS), V4L2SIM_ERRNO(ENOTSUP),
};
#undef V4L2SIM_ERRNO

// Guards log_file_fd, which is shared by the whole process; -1 means that no file is written.
std::mutex log_file_mu;
int log_file_fd = -1;

}  // namespace

void append(std::string& s, const char* key, uint64_t v);
void append(std::string& s, const char* key, uint64_t v)
{
    // Zero fields are left out of the line, so a missing "index" in the log means index 0.
    if (!v) return;
    char buf[64];
    std::snprintf(buf, sizeof buf, " %s=%llu", key, static_cast<unsigned long long>(v));
    s += buf;
}

std::string request_name(unsigned long request)
{
    for (const RequestName& r : request_names)
        if (r.request == request) return r.name;
    // The longest result is "ioctl 0x" with 16 hex digits, 25 bytes with the terminator.
    char buf[32];
    std::snprintf(buf, sizeof buf, "ioctl 0x%lx", request);
    return buf;
}

// Fault rules are compared by exact text, so both spellings have to end up as one. "DQBUF" matches
// the table's "VIDIOC_DQBUF" past its prefix and comes back in full; "mmap" matches nothing and is
// returned unchanged. Case matters.
std::string canonical_op(std::string_view op)
{
    std::string name(op);
    // A prefixed name is taken as it is, even when the table does not list it.
    if (name.rfind("VIDIOC_", 0) == 0 || name.rfind("ION_", 0) == 0) return name;
    for (const RequestName& r : request_names)
        if (std::string_view(r.name).substr(7) == name && std::string_view(r.name).rfind("VIDIOC_", 0) == 0)
            return r.name;
    return name;
}

int errno_from_text(std::string_view text)
{
    for (const ErrnoName& e : errno_names)
        if (text == e.name) return e.error;
    // Without this check an empty text would pass the digit loop and come back as 0 instead of
    // unknown.
    if (text.empty()) return -1;
    int value = 0;
    for (char c : text) {
        // Signs and spaces are refused too, so a negative number can't be mistaken for the -1
        // result.
        if (c < '0' || c > '9') return -1;
        value = value * 10 + (c - '0');
    }
    return value;
}

// A positive count runs down to 0, which turns the override off; a negative count never runs out.
// With times 2, two calls succeed and the third returns false, leaving out untouched.
bool Override::take(uint32_t& out)
{
    if (times == 0) return false;
    if (times > 0) --times;
    out = value;
    return true;
}

// Every live rule for op sees the call, even after an earlier one has fired, so skip counts calls
// of op and not calls left over by other rules. With {DQBUF, EIO, times 1, skip 0} and {DQBUF,
// EAGAIN, times 1, skip 1}, the first call gives EIO and the second EAGAIN. It takes no lock, so
// callers must serialize access.
int Faults::take(std::string_view op)
{
    int error = 0;
    for (FaultRule& rule : rules) {
        if (rule.op != op || rule.times == 0) continue;
        if (rule.skip > 0) {
            --rule.skip;
            continue;
        }
        // A later rule that is also ready keeps its count for the next call.
        if (error) continue;
        error = rule.error;
        if (rule.times > 0) --rule.times;
    }
    // Spent rules go only after the loop, since erasing inside it would invalidate its iterators.
    // Rules with a negative count stay.
    std::erase_if(rules, [](const FaultRule& r) { return r.times == 0; });
    return error;
}

// One counter for the whole process, starting at 1; being atomic, it gives each caller a distinct
// number without a lock.
uint64_t next_seq()
{
    static std::atomic<uint64_t> seq{0};
    return ++seq;
}

void Log::add(LogEntry entry, bool enabled, size_t limit)
{
    if (!enabled) return;
    std::lock_guard lock(mu_);
    // The entry goes in before the trim, so the oldest ones are dropped first and a limit of 0
    // leaves the log empty.
    entries_.push_back(std::move(entry));
    while (entries_.size() > limit && !entries_.empty()) entries_.pop_front();
}

// Returns copies made under the lock, so the caller can walk them while other threads add or
// clear. The request must match the stored name in full.
std::vector<LogEntry> Log::entries(std::string_view request) const
{
    std::lock_guard lock(mu_);
    std::vector<LogEntry> out;
    for (const LogEntry& e : entries_)
        if (request.empty() || e.request == request) out.push_back(e);
    return out;
}

void Log::clear()
{
    std::lock_guard lock(mu_);
    entries_.clear();
}

// Uses the C library's own open and close, so the log's descriptor does not pass through the
// interposed names. An empty path stops the logging, and so does a failed open, which also leaves
// -1.
void set_log_file(const std::string& path)
{
    std::lock_guard lock(log_file_mu);
    if (log_file_fd >= 0) real::close(log_file_fd);
    log_file_fd = path.empty() ? -1 : real::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

void write_log_file(const std::string& device, const LogEntry& entry)
{
    std::lock_guard lock(log_file_mu);
    if (log_file_fd < 0) return;
    std::string line = device + " " + entry.text() + "\n";
    // The whole line goes out in one write under the lock, so threads do not mix their lines.
    ssize_t written = ::write(log_file_fd, line.data(), line.size());
    (void)written;
}

// Asks the kernel each time, so a later F_SETFL is noticed, unlike with the stored flags.
// Duplicated descriptors share these status flags, so any open one gives the same answer.
bool OpenFile::nonblocking() const { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

}  // namespace detail

// Builds one line: request, descriptor, the fields that are set, then the outcome. A successful
// dequeue of buffer 0 could read "VIDIOC_DQBUF fd=5 type=1 memory=1 -> 0".
std::string LogEntry::text() const
{
    using detail::append;
    std::string s = request;
    char buf[96];
    std::snprintf(buf, sizeof buf, " fd=%d", fd);
    s += buf;
    append(s, "type", type);
    append(s, "index", index);
    append(s, "memory", memory);
    append(s, "count", count);
    append(s, "granted", granted);
    append(s, "length", length);
    append(s, "flags", flags);
    append(s, "bytesused", bytesused);
    append(s, "sequence", sequence);
    // Keyed on the id, because 0 is a meaningful control value and must still be shown.
    if (id) {
        std::snprintf(buf, sizeof buf, " id=0x%x value=%lld", id, static_cast<long long>(value));
        s += buf;
    }
    if (pixelformat) s += " pixelformat=" + detail::fourcc_text(pixelformat);
    append(s, "width", width);
    append(s, "height", height);
    append(s, "num_planes", num_planes);
    append(s, "sizeimage", sizeimage);
    append(s, "capturemode", capturemode);
    if (numerator || denominator) {
        std::snprintf(buf, sizeof buf, " timeperframe=%u/%u", numerator, denominator);
        s += buf;
    }
    append(s, "reserved1", reserved1);
    if (rect.width || rect.height || rect.left || rect.top) {
        std::snprintf(buf, sizeof buf, " rect=%d,%d,%ux%u", rect.left, rect.top, rect.width, rect.height);
        s += buf;
    }
    if (address) {
        std::snprintf(buf, sizeof buf, " address=0x%llx", static_cast<unsigned long long>(address));
        s += buf;
    }
    append(s, "size", size);
    append(s, "offset", offset);
    // Zero is a real timeout, a poll that does not wait, so only a negative value means there is
    // none to print.
    if (timeout_us >= 0) {
        std::snprintf(buf, sizeof buf, " timeout_us=%lld ready=%d", static_cast<long long>(timeout_us), ready);
        s += buf;
    }
    std::snprintf(buf, sizeof buf, " -> %d", result);
    s += buf;
    if (result < 0) {
        std::snprintf(buf, sizeof buf, " errno=%d (%s)%s", error, std::strerror(error), injected ? " injected" : "");
        s += buf;
    }
    return s;
}

}  // namespace v4l2sim
