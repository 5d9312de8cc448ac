/*
 * The C library entry points this library replaces. Each one checks whether
 * its path or descriptor belongs to a simulated node and otherwise hands
 * the call unchanged to the next definition (the C library's), found with
 * dlsym(RTLD_NEXT). Calls on ordinary descriptors take no lock while no
 * simulated descriptor or mapping exists.
 *
 * The file-offset and time macros are cleared before any header: with them
 * the headers would rename open, stat, mmap ... to their 64-bit variants and
 * the plain names would not be defined here.
 */
#undef _FILE_OFFSET_BITS
#undef _TIME_BITS
#undef _FORTIFY_SOURCE

#include "sim.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>

/* Entry points of the C library that its public headers do not declare. */
extern "C" {
int __open_2(const char* path, int flags);
int __open64_2(const char* path, int flags);
int __openat_2(int dirfd, const char* path, int flags);
int __openat64_2(int dirfd, const char* path, int flags);
ssize_t __read_chk(int fd, void* buf, size_t count, size_t buflen);
int __poll_chk(struct pollfd* fds, nfds_t nfds, int timeout, size_t fdslen);
int __ppoll_chk(struct pollfd* fds, nfds_t nfds, const struct timespec* timeout, const sigset_t* mask,
                size_t fdslen);
int __xstat(int ver, const char* path, struct stat* buf);
int __xstat64(int ver, const char* path, struct stat64* buf);
int __lxstat(int ver, const char* path, struct stat* buf);
int __lxstat64(int ver, const char* path, struct stat64* buf);
int __fxstat(int ver, int fd, struct stat* buf);
int __fxstat64(int ver, int fd, struct stat64* buf);
int __fxstatat(int ver, int dirfd, const char* path, struct stat* buf, int flags);
int __fxstatat64(int ver, int dirfd, const char* path, struct stat64* buf, int flags);
[[noreturn]] void __chk_fail(void);
}

using namespace v4l2sim;
using namespace v4l2sim::detail;

namespace {

template <typename F>
F lookup(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

/* The next definition of a function, looked up once per call site. */
#define NEXT(name)                                                   \
    ([]() {                                                          \
        static const auto fn = lookup<decltype(&::name)>(#name);     \
        return fn;                                                   \
    }())

/* Calls the next definition, or fails with ENOSYS when the C library has none. */
#define CALL_NEXT(fail_value, name, ...)          \
    ([&]() {                                      \
        auto fn = NEXT(name);                     \
        if (!fn) {                                \
            errno = ENOSYS;                       \
            return fail_value;                    \
        }                                         \
        return fn(__VA_ARGS__);                   \
    }())

constexpr unsigned video_major = 81;
constexpr unsigned misc_major = 10;
constexpr unsigned ion_minor = 60;

/* What a path names. */
struct Target {
    enum Kind { none, device, ion } kind = none;
    Device::Impl* dev = nullptr;
};

Target match_path(const char* path)
{
    if (!path || path[0] != '/') return {};
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    if (r.is_ion_path(path)) return {Target::ion, nullptr};
    if (Device::Impl* d = r.find_device(path)) return {Target::device, d};
    return {};
}

dev_t rdev_of(const OpenFile& f)
{
    return f.device ? makedev(video_major, f.device->minor) : makedev(misc_major, ion_minor);
}
dev_t rdev_of(const Target& t) { return t.dev ? makedev(video_major, t.dev->minor) : makedev(misc_major, ion_minor); }

std::shared_ptr<OpenFile> sim_file(int fd)
{
    if (sim_files.load(std::memory_order_acquire) == 0 || fd < 0) return nullptr;
    return registry().file(fd);
}

int fail_with(int error)
{
    errno = error;
    return -1;
}

void finish(LogEntry& e, const Result& res)
{
    e.result = res.rc;
    e.error = res.rc < 0 ? res.error : 0;
    e.injected = res.injected;
}

void record_ion(LogEntry e)
{
    IonState& ion = registry().ion;
    e.seq = next_seq();
    write_log_file(ion.path, e);
    ion.log.add(std::move(e), true, Config{}.log_limit);
}

/*
 * The sysfs description of a simulated node, "/sys/dev/char/MAJOR:MINOR/uevent",
 * which V4L2 tools read to learn what kind of node a path is. Empty when the
 * path is not one of them.
 */
std::string uevent_text(const char* path)
{
    unsigned major_number = 0, minor_number = 0;
    int end = 0;
    if (!path || std::sscanf(path, "/sys/dev/char/%u:%u/uevent%n", &major_number, &minor_number, &end) != 2 ||
        path[end] != '\0')
        return {};
    Registry& r = registry();
    std::string name;
    if (major_number == video_major) {
        std::lock_guard lock(r.mu);
        for (auto& d : r.devices)
            if (d->active && d->minor == minor_number) name = d->path;
    } else if (major_number == misc_major && minor_number == ion_minor) {
        std::lock_guard lock(r.mu);
        if (r.ion.enabled) name = r.ion.path;
    }
    if (name.empty()) return {};
    std::string devname = name.rfind("/dev/", 0) == 0 ? name.substr(5) : name.substr(name.rfind('/') + 1);
    return "MAJOR=" + std::to_string(major_number) + "\nMINOR=" + std::to_string(minor_number) +
           "\nDEVNAME=" + devname + "\n";
}

/* A read-only descriptor holding text, for a virtual file opened with open(). */
int text_fd(const std::string& text)
{
    int fd = ::memfd_create("v4l2sim-sysfs", MFD_CLOEXEC);
    if (fd < 0) return -1;
    if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || ::lseek(fd, 0, SEEK_SET) != 0) {
        real::close(fd);
        return -1;
    }
    return fd;
}

/* The same as a stream; it needs a real descriptor, since C++ file streams read through it. */
FILE* text_stream(const std::string& text)
{
    int fd = text_fd(text);
    if (fd < 0) return nullptr;
    FILE* f = ::fdopen(fd, "r");
    if (!f) real::close(fd);
    return f;
}

/* ---- open ---- */

bool needs_mode(int flags) { return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE; }

int open_simulated(const Target& t, int flags)
{
    LogEntry e;
    e.request = "open";
    e.flags = static_cast<uint32_t>(flags);
    if (flags & O_DIRECTORY) return fail_with(ENOTDIR);
    if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) return fail_with(EEXIST);
    const int efd = ::eventfd(0, ((flags & O_CLOEXEC) ? EFD_CLOEXEC : 0) | ((flags & O_NONBLOCK) ? EFD_NONBLOCK : 0));
    if (efd < 0) return -1;
    auto file = std::make_shared<OpenFile>();
    file->fd = efd;
    file->descriptors = 1;
    file->flags = flags;
    file->device = t.dev;
    Registry& r = registry();
    Result res = Result::ok(efd);
    if (t.dev) {
        res = t.dev->open_file(*file);
    } else {
        std::lock_guard lock(r.ion.mu);
        ++r.ion.opens;
    }
    if (res.rc < 0) {
        real::close(efd);
    } else {
        std::lock_guard lock(r.mu);
        r.files[efd] = file;
        sim_files.fetch_add(1, std::memory_order_release);
    }
    e.fd = res.rc;
    finish(e, res);
    if (t.dev)
        t.dev->record(e);
    else
        record_ion(e);
    if (res.rc < 0) return fail_with(res.error);
    return efd;
}

template <typename Pass>
int open_path(const char* path, int flags, Pass pass)
{
    Target t = match_path(path);
    if (t.kind != Target::none) return open_simulated(t, flags);
    if (path && std::strncmp(path, "/sys/dev/char/", 14) == 0) {
        std::string text = uevent_text(path);
        if (!text.empty()) return text_fd(text);
    }
    return pass();
}

int mode_arg(int flags, va_list ap) { return needs_mode(flags) ? va_arg(ap, int) : 0; }

/* ---- stat ---- */

template <typename Stat>
void fill(Stat* st, dev_t rdev)
{
    std::memset(st, 0, sizeof *st);
    st->st_dev = makedev(0, 6);
    st->st_ino = 4000 + minor(rdev) + 256 * major(rdev);
    st->st_mode = S_IFCHR | 0660;
    st->st_nlink = 1;
    st->st_rdev = rdev;
    st->st_blksize = 4096;
}

void fill_statx(struct statx* st, dev_t rdev)
{
    std::memset(st, 0, sizeof *st);
    st->stx_mask = STATX_BASIC_STATS;
    st->stx_blksize = 4096;
    st->stx_nlink = 1;
    st->stx_mode = S_IFCHR | 0660;
    st->stx_ino = 4000 + minor(rdev) + 256 * major(rdev);
    st->stx_rdev_major = major(rdev);
    st->stx_rdev_minor = minor(rdev);
    st->stx_dev_major = 0;
    st->stx_dev_minor = 6;
}

/* stat on a path: -2 when the path is not simulated, else the result. */
template <typename Fill>
int stat_path(const char* path, Fill fill_record)
{
    Target t = match_path(path);
    if (t.kind == Target::none) return -2;
    if (!t.dev) {
        fill_record(rdev_of(t));
        return 0;
    }
    LogEntry e;
    e.request = "stat";
    Result res = Result::ok();
    if (t.dev->unplugged())
        res = Result::fail(ENOENT);
    else if (int injected = t.dev->take_fault("stat"))
        res = {-1, injected, true};
    else
        fill_record(rdev_of(t));
    finish(e, res);
    t.dev->record(e);
    return res.rc < 0 ? fail_with(res.error) : 0;
}

/* fstat on a descriptor: -2 when it is not simulated. */
template <typename Fill>
int stat_fd(int fd, Fill fill_record)
{
    auto f = sim_file(fd);
    if (!f) return -2;
    fill_record(rdev_of(*f));
    return 0;
}

/* ---- select and poll ---- */

/* Set by the build when it uses ThreadSanitizer (this file itself is built
 * without it). */
#ifdef V4L2SIM_UNDER_TSAN
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
#endif

/* ThreadSanitizer runs a blocking call such as select() or poll() -- here,
 * the wrappers below, which sit beneath its interceptors -- with its other
 * interceptors switched off, so it does not see the mutexes these wrappers
 * take, and the simulator state they guard looks unguarded to it: it reports
 * races that are not there (and can hang symbolizing them through open()).
 * Under it, a wrapper's own bookkeeping goes unchecked for the call. */
class UncheckedByThreadSanitizer {
public:
#ifdef V4L2SIM_UNDER_TSAN
    UncheckedByThreadSanitizer() { __tsan_ignore_thread_begin(); }
    ~UncheckedByThreadSanitizer() { __tsan_ignore_thread_end(); }
#else
    UncheckedByThreadSanitizer() = default;
#endif
    UncheckedByThreadSanitizer(const UncheckedByThreadSanitizer&) = delete;
    UncheckedByThreadSanitizer& operator=(const UncheckedByThreadSanitizer&) = delete;
};

struct Watched {
    int fd;
    std::shared_ptr<OpenFile> file;
    bool read, write, except;
    size_t index;      /* poll: position in the array */
    short events;      /* poll: events asked for */
};

template <typename Ready>
void log_wait(const std::vector<Watched>& watched, const char* op, int64_t timeout_us, int rc, int error,
              bool injected, Ready ready)
{
    for (const Watched& w : watched) {
        if (!w.file->device) continue;
        LogEntry e;
        e.request = op;
        e.fd = w.fd;
        e.timeout_us = timeout_us;
        e.result = rc;
        e.error = rc < 0 ? error : 0;
        e.injected = injected;
        e.ready = rc > 0 && ready(w);
        w.file->device->record(e);
    }
}

/* Faults of the wait and the start of read() I/O; an injected errno or 0. */
int prepare_wait(const std::vector<Watched>& watched, const char* op)
{
    for (const Watched& w : watched) {
        if (!w.file->device) continue;
        if (int injected = w.file->device->take_fault(op)) return injected;
        w.file->device->before_wait(*w.file, w.read);
    }
    return 0;
}

template <typename Pass>
int select_common(int nfds, fd_set* rd, fd_set* wr, fd_set* ex, int64_t timeout_us, const char* op, Pass pass)
{
    if (sim_files.load(std::memory_order_acquire) == 0 || nfds <= 0) return pass();
    [[maybe_unused]] const UncheckedByThreadSanitizer unchecked;
    std::vector<Watched> watched;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mu);
        for (const auto& [fd, file] : r.files) {
            if (fd >= nfds || fd >= FD_SETSIZE) continue;
            Watched w{fd, file, rd && FD_ISSET(fd, rd), wr && FD_ISSET(fd, wr), ex && FD_ISSET(fd, ex), 0, 0};
            if (w.read || w.write || w.except) watched.push_back(w);
        }
    }
    if (watched.empty()) return pass();
    if (int injected = prepare_wait(watched, op)) {
        log_wait(watched, op, timeout_us, -1, injected, true, [](const Watched&) { return false; });
        return fail_with(injected);
    }
    /* a capture node never becomes writable; it reports an exception only once it has vanished */
    for (const Watched& w : watched) {
        if (w.write) FD_CLR(w.fd, wr);
        if (w.except) FD_CLR(w.fd, ex);
    }
    int rc = pass();
    int error = errno;
    if (rc >= 0) {
        for (const Watched& w : watched)
            if (w.except && w.file->device && w.file->device->unplugged()) {
                FD_SET(w.fd, ex);
                ++rc;
            }
    }
    log_wait(watched, op, timeout_us, rc, error, false, [&](const Watched& w) { return rd && FD_ISSET(w.fd, rd); });
    errno = error;
    return rc;
}

template <typename Pass>
int poll_common(struct pollfd* fds, nfds_t nfds, int64_t timeout_us, const char* op, Pass pass)
{
    if (sim_files.load(std::memory_order_acquire) == 0 || nfds == 0 || !fds) return pass();
    [[maybe_unused]] const UncheckedByThreadSanitizer unchecked;
    std::vector<Watched> watched;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mu);
        for (nfds_t i = 0; i < nfds; ++i) {
            auto it = r.files.find(fds[i].fd);
            if (it == r.files.end()) continue;
            const short ev = fds[i].events;
            watched.push_back({fds[i].fd, it->second, (ev & (POLLIN | POLLRDNORM)) != 0, false, false, i, ev});
        }
    }
    if (watched.empty()) return pass();
    if (int injected = prepare_wait(watched, op)) {
        log_wait(watched, op, timeout_us, -1, injected, true, [](const Watched&) { return false; });
        return fail_with(injected);
    }
    for (const Watched& w : watched) {
        const bool gone = w.file->device && w.file->device->unplugged();
        fds[w.index].events = (w.read || gone) ? POLLIN : 0;
    }
    int rc = pass();
    int error = errno;
    for (const Watched& w : watched) {
        pollfd& p = fds[w.index];
        const short got = p.revents;
        short out = got & POLLNVAL;
        if (got & POLLIN) out |= w.events & (POLLIN | POLLRDNORM);
        if (w.file->device && w.file->device->unplugged()) out |= POLLERR | POLLHUP;
        p.events = w.events;
        p.revents = rc >= 0 ? out : 0;
    }
    if (rc >= 0) {
        rc = 0;
        for (nfds_t i = 0; i < nfds; ++i) rc += fds[i].revents != 0;
    }
    log_wait(watched, op, timeout_us, rc, error, false,
             [&](const Watched& w) { return (fds[w.index].revents & POLLIN) != 0; });
    errno = error;
    return rc;
}

int64_t micros(const timeval* tv) { return tv ? static_cast<int64_t>(tv->tv_sec) * 1000000 + tv->tv_usec : -1; }
int64_t micros(const timespec* ts)
{
    return ts ? static_cast<int64_t>(ts->tv_sec) * 1000000 + ts->tv_nsec / 1000 : -1;
}

/* ---- read, ioctl, mmap ---- */

ssize_t read_simulated(OpenFile& f, void* buf, size_t count)
{
    if (!f.device) return fail_with(EINVAL);
    LogEntry e;
    e.request = "read";
    e.fd = f.fd;
    e.size = count;
    Result res = f.device->read(f, buf, count);
    finish(e, res);
    f.device->record(e);
    return res.rc < 0 ? fail_with(res.error) : res.rc;
}

void* mmap_common(void* addr, size_t length, int prot, int flags, int fd, off64_t offset, bool* handled)
{
    *handled = false;
    auto f = sim_file(fd);
    if (!f) return MAP_FAILED;
    *handled = true;
    if (!f->device) {
        errno = ENODEV;
        return MAP_FAILED;
    }
    LogEntry e;
    e.request = "mmap";
    e.fd = fd;
    e.size = length;
    e.offset = static_cast<uint64_t>(offset);
    e.flags = static_cast<uint32_t>(prot);
    void* out = MAP_FAILED;
    Result res = f->device->mmap(*f, addr, length, prot, flags, offset, &out);
    if (res.rc == 0) e.address = reinterpret_cast<uintptr_t>(out);
    finish(e, res);
    f->device->record(e);
    if (res.rc < 0) {
        errno = res.error;
        return MAP_FAILED;
    }
    return out;
}

/* ---- descriptors: close and duplicates ---- */

enum class Closing { by_call, replaced };   /* close(), or dup2/dup3 onto the descriptor */

/*
 * Ends one descriptor of a simulated file. The file (for a node, the open
 * file the driver sees) lives on while another descriptor refers to it, as
 * a kernel file does; the last one releases it. A descriptor replaced by
 * dup2/dup3 is already closed by the C library and takes no injected fault.
 */
int end_descriptor(int fd, Closing how)
{
    std::shared_ptr<OpenFile> f;
    int other = -1;   /* a descriptor left on the same file */
    {
        Registry& r = registry();
        std::lock_guard lock(r.mu);
        auto it = r.files.find(fd);
        if (it == r.files.end()) return how == Closing::by_call ? CALL_NEXT(-1, close, fd) : 0;
        f = it->second;
        r.files.erase(it);
        sim_files.fetch_sub(1, std::memory_order_release);
        if (--f->descriptors > 0)
            for (const auto& [other_fd, file] : r.files)
                if (file == f) {
                    other = other_fd;
                    break;
                }
        if (other >= 0 && !f->device) f->fd = other;
    }
    LogEntry e;
    e.request = "close";
    e.fd = fd;
    Result res = Result::ok();
    if (f->device) {
        /* an injected failure still closes the descriptor, as close(2) does on EINTR */
        if (how == Closing::by_call)
            if (int injected = f->device->take_fault("close")) res = {-1, injected, true};
        if (other >= 0)
            f->device->rebind(*f, other);
        else
            f->device->release(*f);
    } else if (other < 0) {
        Registry& r = registry();
        std::lock_guard lock(r.ion.mu);
        --r.ion.opens;
    }
    if (how == Closing::by_call) CALL_NEXT(-1, close, fd);
    finish(e, res);
    if (f->device)
        f->device->record(e);
    else
        record_ion(e);
    return res.rc < 0 ? fail_with(res.error) : 0;
}

bool is_dup_command(int cmd) { return cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC; }

/*
 * After the C library duplicated oldfd as newfd (or failed: newfd < 0):
 * newfd becomes one more descriptor of oldfd's simulated file. `replaced`:
 * newfd was itself a simulated descriptor, which the duplication closed.
 */
int follow_duplicate(int oldfd, int newfd, bool replaced, const char* op)
{
    if (newfd < 0) return newfd;
    const int saved = errno;
    if (replaced) end_descriptor(newfd, Closing::replaced);
    std::shared_ptr<OpenFile> f;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mu);
        auto it = r.files.find(oldfd);
        if (it != r.files.end()) {
            f = it->second;
            ++f->descriptors;
            r.files[newfd] = f;
            sim_files.fetch_add(1, std::memory_order_release);
        }
    }
    if (f) {
        LogEntry e;
        e.request = op;
        e.fd = oldfd;
        finish(e, Result::ok(newfd));
        if (f->device)
            f->device->record(e);
        else
            record_ion(e);
    }
    errno = saved;
    return newfd;
}

/* ---- the directory of the nodes ---- */

/*
 * A listing of "/dev" gains the simulated nodes the real directory lacks,
 * after its own entries: tools find capture nodes by listing it
 * (v4l2-ctl --list-devices).
 */
struct Listing {
    std::vector<std::string> names;   /* still to be listed */
    dirent entry{};
    dirent64 entry64{};
};
std::mutex listings_mu;
std::map<DIR*, Listing> listings;      /* open listings of "/dev" */
std::atomic<int> open_listings{0};

bool is_dev_directory(const char* path) { return path && (std::strcmp(path, "/dev") == 0 || std::strcmp(path, "/dev/") == 0); }

/* Names of the simulated nodes directly in "/dev" that the real directory does not hold. */
std::vector<std::string> simulated_dev_names()
{
    std::vector<Device::Impl*> nodes;   /* devices are never freed */
    {
        Registry& r = registry();
        std::lock_guard lock(r.mu);
        for (auto& d : r.devices)
            if (d->active && d->path.rfind("/dev/", 0) == 0 && d->path.find('/', 5) == std::string::npos)
                nodes.push_back(d.get());
    }
    std::vector<std::string> names;
    for (Device::Impl* d : nodes) {
        struct stat st;
        if (!d->unplugged() && CALL_NEXT(-1, lstat, d->path.c_str(), &st) != 0) names.push_back(d->path.substr(5));
    }
    return names;
}

void track_listing(DIR* dir, const char* path)
{
    if (!dir || !is_dev_directory(path)) return;
    std::vector<std::string> names = simulated_dev_names();
    if (names.empty()) return;
    std::lock_guard lock(listings_mu);
    Listing& l = listings[dir];
    l.names = std::move(names);
    open_listings.fetch_add(1, std::memory_order_release);
}

/* The next simulated entry once the real directory is exhausted; null when none is left. */
template <typename Entry>
Entry* next_simulated_entry(DIR* dir, Entry Listing::*slot)
{
    std::lock_guard lock(listings_mu);
    auto it = listings.find(dir);
    if (it == listings.end() || it->second.names.empty()) return nullptr;
    Listing& l = it->second;
    Entry& e = l.*slot;
    e = Entry{};
    std::snprintf(e.d_name, sizeof e.d_name, "%s", l.names.front().c_str());
    e.d_ino = 4000 + l.names.size();
    e.d_type = DT_CHR;
    e.d_reclen = sizeof e;
    l.names.erase(l.names.begin());
    return &e;
}

/* readdir: the real directory's next entry, then the simulated ones. */
template <typename Entry, typename Pass>
Entry* read_listing(DIR* dir, Entry Listing::*slot, Pass pass)
{
    Entry* e = pass();
    if (e || open_listings.load(std::memory_order_acquire) == 0) return e;
    const int saved = errno;   /* the end of a listing leaves errno as it was */
    e = next_simulated_entry(dir, slot);
    errno = saved;
    return e;
}

}  // namespace

/* ---- the C library's internal entry points, for the simulator's own use ---- */

namespace v4l2sim::detail::real {
int open(const char* path, int flags, mode_t mode) { return CALL_NEXT(-1, open, path, flags, mode); }
int close(int fd) { return CALL_NEXT(-1, close, fd); }
ssize_t read(int fd, void* buf, size_t count) { return CALL_NEXT(ssize_t(-1), read, fd, buf, count); }
int ioctl(int fd, unsigned long request, void* arg) { return CALL_NEXT(-1, ioctl, fd, request, arg); }
void* mmap64(void* addr, size_t length, int prot, int flags, int fd, off64_t offset)
{
    return CALL_NEXT(MAP_FAILED, mmap64, addr, length, prot, flags, fd, offset);
}
int munmap(void* addr, size_t length) { return CALL_NEXT(-1, munmap, addr, length); }
}  // namespace v4l2sim::detail::real

/* ---- the interposed names ---- */

extern "C" {

int open(const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    int mode = mode_arg(flags, ap);
    va_end(ap);
    return open_path(path, flags, [&] { return CALL_NEXT(-1, open, path, flags, mode); });
}

int open64(const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    int mode = mode_arg(flags, ap);
    va_end(ap);
    return open_path(path, flags, [&] { return CALL_NEXT(-1, open64, path, flags, mode); });
}

int openat(int dirfd, const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    int mode = mode_arg(flags, ap);
    va_end(ap);
    return open_path(path, flags, [&] { return CALL_NEXT(-1, openat, dirfd, path, flags, mode); });
}

int openat64(int dirfd, const char* path, int flags, ...)
{
    va_list ap;
    va_start(ap, flags);
    int mode = mode_arg(flags, ap);
    va_end(ap);
    return open_path(path, flags, [&] { return CALL_NEXT(-1, openat64, dirfd, path, flags, mode); });
}

int __open_2(const char* path, int flags)
{
    return open_path(path, flags, [&] { return CALL_NEXT(-1, __open_2, path, flags); });
}

int __open64_2(const char* path, int flags)
{
    return open_path(path, flags, [&] { return CALL_NEXT(-1, __open64_2, path, flags); });
}

int __openat_2(int dirfd, const char* path, int flags)
{
    return open_path(path, flags, [&] { return CALL_NEXT(-1, __openat_2, dirfd, path, flags); });
}

int __openat64_2(int dirfd, const char* path, int flags)
{
    return open_path(path, flags, [&] { return CALL_NEXT(-1, __openat64_2, dirfd, path, flags); });
}

FILE* fopen(const char* path, const char* mode)
{
    if (path && std::strncmp(path, "/sys/dev/char/", 14) == 0) {
        std::string text = uevent_text(path);
        if (!text.empty()) return text_stream(text);
    }
    auto fn = NEXT(fopen);
    return fn ? fn(path, mode) : nullptr;
}

FILE* fopen64(const char* path, const char* mode)
{
    if (path && std::strncmp(path, "/sys/dev/char/", 14) == 0) {
        std::string text = uevent_text(path);
        if (!text.empty()) return text_stream(text);
    }
    auto fn = NEXT(fopen64);
    return fn ? fn(path, mode) : nullptr;
}

DIR* opendir(const char* path)
{
    DIR* dir = CALL_NEXT(static_cast<DIR*>(nullptr), opendir, path);
    track_listing(dir, path);
    return dir;
}

struct dirent* readdir(DIR* dir)
{
    return read_listing(dir, &Listing::entry, [&] { return CALL_NEXT(static_cast<struct dirent*>(nullptr), readdir, dir); });
}

struct dirent64* readdir64(DIR* dir)
{
    return read_listing(dir, &Listing::entry64,
                        [&] { return CALL_NEXT(static_cast<struct dirent64*>(nullptr), readdir64, dir); });
}

int closedir(DIR* dir)
{
    if (open_listings.load(std::memory_order_acquire) != 0) {
        std::lock_guard lock(listings_mu);
        if (listings.erase(dir)) open_listings.fetch_sub(1, std::memory_order_release);
    }
    return CALL_NEXT(-1, closedir, dir);
}

int close(int fd)
{
    if (sim_files.load(std::memory_order_acquire) == 0 || fd < 0) return CALL_NEXT(-1, close, fd);
    return end_descriptor(fd, Closing::by_call);
}

int dup(int fd) noexcept { return follow_duplicate(fd, CALL_NEXT(-1, dup, fd), false, "dup"); }

int dup2(int oldfd, int newfd) noexcept
{
    const bool replaces = oldfd != newfd && sim_file(newfd);
    const int rc = CALL_NEXT(-1, dup2, oldfd, newfd);
    return rc == oldfd ? rc : follow_duplicate(oldfd, rc, replaces, "dup2");
}

int dup3(int oldfd, int newfd, int flags) noexcept
{
    const bool replaces = oldfd != newfd && sim_file(newfd);
    return follow_duplicate(oldfd, CALL_NEXT(-1, dup3, oldfd, newfd, flags), replaces, "dup3");
}

int fcntl(int fd, int cmd, ...)
{
    va_list ap;
    va_start(ap, cmd);
    void* arg = va_arg(ap, void*);   /* as the C library reads it: every command's argument fits */
    va_end(ap);
    const int rc = CALL_NEXT(-1, fcntl, fd, cmd, arg);
    return is_dup_command(cmd) ? follow_duplicate(fd, rc, false, "fcntl") : rc;
}

int fcntl64(int fd, int cmd, ...)
{
    va_list ap;
    va_start(ap, cmd);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    const int rc = CALL_NEXT(-1, fcntl64, fd, cmd, arg);
    return is_dup_command(cmd) ? follow_duplicate(fd, rc, false, "fcntl") : rc;
}

ssize_t read(int fd, void* buf, size_t count)
{
    if (auto f = sim_file(fd)) return read_simulated(*f, buf, count);
    return CALL_NEXT(ssize_t(-1), read, fd, buf, count);
}

ssize_t __read_chk(int fd, void* buf, size_t count, size_t buflen)
{
    if (count > buflen) __chk_fail();
    if (auto f = sim_file(fd)) return read_simulated(*f, buf, count);
    return CALL_NEXT(ssize_t(-1), __read_chk, fd, buf, count, buflen);
}

int ioctl(int fd, unsigned long request, ...) noexcept
{
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    auto f = sim_file(fd);
    if (!f) return CALL_NEXT(-1, ioctl, fd, request, arg);
    Result res;
    if (f->device) {
        LogEntry e;
        e.fd = fd;
        res = f->device->ioctl(*f, request, arg, e);
        finish(e, res);
        f->device->record(e);
    } else {
        res = ion_ioctl(*f, request, arg);
    }
    return res.rc < 0 ? fail_with(res.error) : res.rc;
}

void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) noexcept
{
    bool handled;
    void* m = mmap_common(addr, length, prot, flags, fd, offset, &handled);
    return handled ? m : CALL_NEXT(MAP_FAILED, mmap, addr, length, prot, flags, fd, offset);
}

void* mmap64(void* addr, size_t length, int prot, int flags, int fd, off64_t offset) noexcept
{
    bool handled;
    void* m = mmap_common(addr, length, prot, flags, fd, offset, &handled);
    return handled ? m : CALL_NEXT(MAP_FAILED, mmap64, addr, length, prot, flags, fd, offset);
}

int munmap(void* addr, size_t length) noexcept
{
    if (sim_mappings.load(std::memory_order_acquire) == 0) return CALL_NEXT(-1, munmap, addr, length);
    Registry& r = registry();
    Region region;
    {
        std::lock_guard lock(r.regions_mu);
        auto it = r.mappings.find(reinterpret_cast<uintptr_t>(addr));
        if (it == r.mappings.end()) return CALL_NEXT(-1, munmap, addr, length);
        region = it->second;
    }
    LogEntry e;
    e.request = "munmap";
    e.fd = region.fd;
    e.address = region.start;
    e.size = length;
    Result res;
    if (int injected = region.device->take_fault("munmap")) {
        res = {-1, injected, true};
    } else {
        res.rc = CALL_NEXT(-1, munmap, addr, length);
        res.error = errno;
        if (res.rc == 0) {
            std::lock_guard lock(r.regions_mu);
            if (r.mappings.erase(region.start)) sim_mappings.fetch_sub(1, std::memory_order_release);
        }
    }
    finish(e, res);
    region.device->record(e);
    return res.rc < 0 ? fail_with(res.error) : 0;
}

int select(int nfds, fd_set* rd, fd_set* wr, fd_set* ex, struct timeval* timeout)
{
    return select_common(nfds, rd, wr, ex, micros(timeout), "select",
                         [&] { return CALL_NEXT(-1, select, nfds, rd, wr, ex, timeout); });
}

int pselect(int nfds, fd_set* rd, fd_set* wr, fd_set* ex, const struct timespec* timeout, const sigset_t* mask)
{
    return select_common(nfds, rd, wr, ex, micros(timeout), "select",
                         [&] { return CALL_NEXT(-1, pselect, nfds, rd, wr, ex, timeout, mask); });
}

int poll(struct pollfd* fds, nfds_t nfds, int timeout)
{
    return poll_common(fds, nfds, timeout < 0 ? -1 : int64_t{timeout} * 1000, "poll",
                       [&] { return CALL_NEXT(-1, poll, fds, nfds, timeout); });
}

int ppoll(struct pollfd* fds, nfds_t nfds, const struct timespec* timeout, const sigset_t* mask)
{
    return poll_common(fds, nfds, micros(timeout), "poll",
                       [&] { return CALL_NEXT(-1, ppoll, fds, nfds, timeout, mask); });
}

int __poll_chk(struct pollfd* fds, nfds_t nfds, int timeout, size_t fdslen)
{
    if (fdslen / sizeof *fds < nfds) __chk_fail();
    return poll(fds, nfds, timeout);
}

int __ppoll_chk(struct pollfd* fds, nfds_t nfds, const struct timespec* timeout, const sigset_t* mask,
                size_t fdslen)
{
    if (fdslen / sizeof *fds < nfds) __chk_fail();
    return ppoll(fds, nfds, timeout, mask);
}

int stat(const char* path, struct stat* buf) noexcept
{
    int rc = stat_path(path, [&](dev_t rdev) { fill(buf, rdev); });
    return rc != -2 ? rc : CALL_NEXT(-1, stat, path, buf);
}

int stat64(const char* path, struct stat64* buf) noexcept
{
    int rc = stat_path(path, [&](dev_t rdev) { fill(buf, rdev); });
    return rc != -2 ? rc : CALL_NEXT(-1, stat64, path, buf);
}

int lstat(const char* path, struct stat* buf) noexcept
{
    int rc = stat_path(path, [&](dev_t rdev) { fill(buf, rdev); });
    return rc != -2 ? rc : CALL_NEXT(-1, lstat, path, buf);
}

int lstat64(const char* path, struct stat64* buf) noexcept
{
    int rc = stat_path(path, [&](dev_t rdev) { fill(buf, rdev); });
    return rc != -2 ? rc : CALL_NEXT(-1, lstat64, path, buf);
}

int fstat(int fd, struct stat* buf) noexcept
{
    int rc = stat_fd(fd, [&](dev_t rdev) { fill(buf, rdev); });
    return rc != -2 ? rc : CALL_NEXT(-1, fstat, fd, buf);
}

int fstat64(int fd, struct stat64* buf) noexcept
{
    int rc = stat_fd(fd, [&](dev_t rdev) { fill(buf, rdev); });
    return rc != -2 ? rc : CALL_NEXT(-1, fstat64, fd, buf);
}

int fstatat(int dirfd, const char* path, struct stat* buf, int flags) noexcept
{
    int rc = (path && !*path && (flags & AT_EMPTY_PATH)) ? stat_fd(dirfd, [&](dev_t rdev) { fill(buf, rdev); })
                                                        : stat_path(path, [&](dev_t rdev) { fill(buf, rdev); });
    return rc != -2 ? rc : CALL_NEXT(-1, fstatat, dirfd, path, buf, flags);
}

int fstatat64(int dirfd, const char* path, struct stat64* buf, int flags) noexcept
{
    int rc = (path && !*path && (flags & AT_EMPTY_PATH)) ? stat_fd(dirfd, [&](dev_t rdev) { fill(buf, rdev); })
                                                        : stat_path(path, [&](dev_t rdev) { fill(buf, rdev); });
    return rc != -2 ? rc : CALL_NEXT(-1, fstatat64, dirfd, path, buf, flags);
}

int statx(int dirfd, const char* path, int flags, unsigned int mask, struct statx* buf) noexcept
{
    int rc = (path && !*path && (flags & AT_EMPTY_PATH)) ? stat_fd(dirfd, [&](dev_t rdev) { fill_statx(buf, rdev); })
                                                        : stat_path(path, [&](dev_t rdev) { fill_statx(buf, rdev); });
    return rc != -2 ? rc : CALL_NEXT(-1, statx, dirfd, path, flags, mask, buf);
}

int __xstat(int ver, const char* path, struct stat* buf)
{
    int rc = stat_path(path, [&](dev_t rdev) { fill(buf, rdev); });
    return rc != -2 ? rc : CALL_NEXT(-1, __xstat, ver, path, buf);
}

int __xstat64(int ver, const char* path, struct stat64* buf)
{
    int rc = stat_path(path, [&](dev_t rdev) { fill(buf, rdev); });
    return rc != -2 ? rc : CALL_NEXT(-1, __xstat64, ver, path, buf);
}

int __lxstat(int ver, const char* path, struct stat* buf)
{
    int rc = stat_path(path, [&](dev_t rdev) { fill(buf, rdev); });
    return rc != -2 ? rc : CALL_NEXT(-1, __lxstat, ver, path, buf);
}

int __lxstat64(int ver, const char* path, struct stat64* buf)
{
    int rc = stat_path(path, [&](dev_t rdev) { fill(buf, rdev); });
    return rc != -2 ? rc : CALL_NEXT(-1, __lxstat64, ver, path, buf);
}

int __fxstat(int ver, int fd, struct stat* buf)
{
    int rc = stat_fd(fd, [&](dev_t rdev) { fill(buf, rdev); });
    return rc != -2 ? rc : CALL_NEXT(-1, __fxstat, ver, fd, buf);
}

int __fxstat64(int ver, int fd, struct stat64* buf)
{
    int rc = stat_fd(fd, [&](dev_t rdev) { fill(buf, rdev); });
    return rc != -2 ? rc : CALL_NEXT(-1, __fxstat64, ver, fd, buf);
}

int __fxstatat(int ver, int dirfd, const char* path, struct stat* buf, int flags)
{
    int rc = (path && !*path && (flags & AT_EMPTY_PATH)) ? stat_fd(dirfd, [&](dev_t rdev) { fill(buf, rdev); })
                                                        : stat_path(path, [&](dev_t rdev) { fill(buf, rdev); });
    return rc != -2 ? rc : CALL_NEXT(-1, __fxstatat, ver, dirfd, path, buf, flags);
}

int __fxstatat64(int ver, int dirfd, const char* path, struct stat64* buf, int flags)
{
    int rc = (path && !*path && (flags & AT_EMPTY_PATH)) ? stat_fd(dirfd, [&](dev_t rdev) { fill(buf, rdev); })
                                                        : stat_path(path, [&](dev_t rdev) { fill(buf, rdev); });
    return rc != -2 ? rc : CALL_NEXT(-1, __fxstatat64, ver, dirfd, path, buf, flags);
}

int access(const char* path, int mode) noexcept
{
    int rc = stat_path(path, [](dev_t) {});
    return rc != -2 ? rc : CALL_NEXT(-1, access, path, mode);
}

int faccessat(int dirfd, const char* path, int mode, int flags) noexcept
{
    int rc = stat_path(path, [](dev_t) {});
    return rc != -2 ? rc : CALL_NEXT(-1, faccessat, dirfd, path, mode, flags);
}

}  // extern "C"
