/*
 * The C library entry points this library replaces. Each one checks whether
 * its path or descriptor belongs to a simulated node and otherwise hands
 * the call unchanged to the next definition (the C library's), found with
 * dlsym(RTLD_NEXT). Calls on ordinary descriptors take no lock while no
 * simulated descriptor or mapping exists.
 *
 * The file-offset and time macros are cleared before any header: with them
 * the headers would rename open, stat, mmap ... to their 64-bit variants and
 * the plain names would not be defined here. Every file of the interposer
 * includes this one first.
 *
 * The files by concern: paths.cpp (open, fopen, stat, access, the listing of
 * "/dev", and the C library's functions the simulator itself calls),
 * descriptors.cpp (close, dup, fcntl: which descriptors share one simulated
 * file), requests.cpp (ioctl and read, handed to the node or the ION
 * device), memory.cpp (mmap, munmap) and waits.cpp (select, poll).
 */
#pragma once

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

inline std::shared_ptr<OpenFile> sim_file(int fd)
{
    if (sim_files.load(std::memory_order_acquire) == 0 || fd < 0) return nullptr;
    return registry().file(fd);
}

inline int fail_with(int error)
{
    errno = error;
    return -1;
}

inline void finish(LogEntry& e, const Result& res)
{
    e.result = res.rc;
    e.error = res.rc < 0 ? res.error : 0;
    e.injected = res.injected;
}

}  // namespace

/* Appends a request of the ION device to its log. */
V4L2SIM_LOCAL void record_ion(LogEntry e);

