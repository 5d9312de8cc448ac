/*
 * Paths: open, fopen, stat and access of the simulated nodes, the listing of
 * "/dev" and the sysfs files V4L2 tools read.
 */
#include "interpose/interpose.h"

namespace {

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
