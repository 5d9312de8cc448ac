/*
 * The C library calls that reach a capture node, diverted to the scripted
 * driver for its own descriptors and paths and passed on untouched for all
 * others. Written in C: the C library declares some of these functions as
 * non-throwing, and C++ would insist that the definitions say so too.
 *
 * Calls that are passed on go to a sanitizer's interceptor when the process
 * has one (so the sanitizer still sees them), otherwise to the next
 * definition, the C library's.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <stddef.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include "libc_hooks.h"

#define NEXT(name, type)                                                      \
    static type next_##name;                                                  \
    if (!next_##name)                                                         \
        next_##name = __interceptor_##name ? __interceptor_##name : (type)dlsym(RTLD_NEXT, #name)

typedef int (*open_fn)(const char*, int, ...);
typedef int (*close_fn)(int);
typedef ssize_t (*read_fn)(int, void*, size_t);
typedef int (*ioctl_fn)(int, unsigned long, ...);
typedef void* (*mmap_fn)(void*, size_t, int, int, int, off_t);
typedef void* (*mmap64_fn)(void*, size_t, int, int, int, off64_t);
typedef int (*munmap_fn)(void*, size_t);
typedef int (*poll_fn)(struct pollfd*, nfds_t, int);
typedef int (*select_fn)(int, fd_set*, fd_set*, fd_set*, struct timeval*);
typedef int (*stat_fn)(const char*, struct stat*);
typedef int (*stat64_fn)(const char*, struct stat64*);

/* Present only when a sanitizer runtime is in the process. */
extern int __interceptor_open(const char*, int, ...) __attribute__((weak));
extern int __interceptor_open64(const char*, int, ...) __attribute__((weak));
extern int __interceptor_close(int) __attribute__((weak));
extern ssize_t __interceptor_read(int, void*, size_t) __attribute__((weak));
extern int __interceptor_ioctl(int, unsigned long, ...) __attribute__((weak));
extern void* __interceptor_mmap(void*, size_t, int, int, int, off_t) __attribute__((weak));
extern void* __interceptor_mmap64(void*, size_t, int, int, int, off64_t) __attribute__((weak));
extern int __interceptor_munmap(void*, size_t) __attribute__((weak));
extern int __interceptor_poll(struct pollfd*, nfds_t, int) __attribute__((weak));
extern int __interceptor_select(int, fd_set*, fd_set*, fd_set*, struct timeval*) __attribute__((weak));
extern int __interceptor_stat(const char*, struct stat*) __attribute__((weak));
extern int __interceptor_stat64(const char*, struct stat64*) __attribute__((weak));

/* Nonzero once the driver serves a node; until then every call is passed on
 * without asking it. This file is built without sanitizer instrumentation:
 * a sanitizer runtime maps memory and opens files through these functions
 * while it initialises, before instrumented code may run. */
int hostile_engaged;

static int engaged(void) { return __atomic_load_n(&hostile_engaged, __ATOMIC_ACQUIRE); }

static mode_t mode_argument(int flags, va_list args)
{
    return (flags & (O_CREAT | O_TMPFILE)) ? va_arg(args, mode_t) : 0;
}

int open(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    int result;
    if (engaged() && hostile_open(path, flags, &result))
        return result;
    NEXT(open, open_fn);
    return next_open(path, flags, mode);
}

int open64(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = mode_argument(flags, args);
    va_end(args);
    int result;
    if (engaged() && hostile_open(path, flags, &result))
        return result;
    NEXT(open64, open_fn);
    return next_open64(path, flags, mode);
}

int close(int fd)
{
    int result;
    if (engaged() && hostile_close(fd, &result))
        return result;
    NEXT(close, close_fn);
    return next_close(fd);
}

ssize_t read(int fd, void* buffer, size_t count)
{
    ssize_t result;
    if (engaged() && hostile_read(fd, buffer, count, &result))
        return result;
    NEXT(read, read_fn);
    return next_read(fd, buffer, count);
}

int ioctl(int fd, unsigned long request, ...)
{
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    int result;
    if (engaged() && hostile_ioctl(fd, request, arg, &result))
        return result;
    NEXT(ioctl, ioctl_fn);
    return next_ioctl(fd, request, arg);
}

void* mmap(void* address, size_t length, int prot, int flags, int fd, off_t offset)
{
    void* result;
    if (engaged() && hostile_mmap(address, length, prot, flags, fd, (long long)offset, &result))
        return result;
    NEXT(mmap, mmap_fn);
    return next_mmap(address, length, prot, flags, fd, offset);
}

#if !defined(__LP64__)
void* mmap64(void* address, size_t length, int prot, int flags, int fd, off64_t offset)
{
    void* result;
    if (engaged() && hostile_mmap(address, length, prot, flags, fd, (long long)offset, &result))
        return result;
    NEXT(mmap64, mmap64_fn);
    return next_mmap64(address, length, prot, flags, fd, offset);
}
#endif

int munmap(void* address, size_t length)
{
    int result;
    if (engaged() && hostile_munmap(address, length, &result))
        return result;
    NEXT(munmap, munmap_fn);
    return next_munmap(address, length);
}

int poll(struct pollfd* fds, nfds_t count, int timeout)
{
    int result;
    if (engaged() && hostile_poll(fds, count, timeout, &result))
        return result;
    NEXT(poll, poll_fn);
    return next_poll(fds, count, timeout);
}

int select(int count, fd_set* readable, fd_set* writable, fd_set* errors, struct timeval* timeout)
{
    int result;
    if (engaged() && hostile_select(count, readable, writable, errors, &result))
        return result;
    NEXT(select, select_fn);
    return next_select(count, readable, writable, errors, timeout);
}

int stat(const char* path, struct stat* st)
{
    int result;
    unsigned mode;
    if (engaged() && hostile_stat(path, &mode, &result)) {
        if (result == 0) {
            memset(st, 0, sizeof(*st));
            st->st_mode = mode;
        }
        return result;
    }
    NEXT(stat, stat_fn);
    return next_stat(path, st);
}

#if !defined(__LP64__)
int stat64(const char* path, struct stat64* st)
{
    int result;
    unsigned mode;
    if (engaged() && hostile_stat(path, &mode, &result)) {
        if (result == 0) {
            memset(st, 0, sizeof(*st));
            st->st_mode = mode;
        }
        return result;
    }
    NEXT(stat64, stat64_fn);
    return next_stat64(path, st);
}
#endif

/* The real calls, for the driver's own use. */
int hostile_real_open_null(void)
{
    NEXT(open, open_fn);
    return next_open("/dev/null", O_RDWR | O_CLOEXEC);
}

int hostile_real_close(int fd)
{
    NEXT(close, close_fn);
    return next_close(fd);
}

/* AddressSanitizer's allocator maps and unmaps large blocks itself and may
 * leave their shadow marked freed; a new mapping at such an address must not
 * read as freed heap. */
extern void __asan_unpoison_memory_region(void const volatile* address, size_t size) __attribute__((weak));

void* hostile_real_mmap_anonymous(size_t length)
{
    NEXT(mmap, mmap_fn);
    void* address = next_mmap(NULL, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (address != MAP_FAILED && __asan_unpoison_memory_region)
        __asan_unpoison_memory_region(address, length);
    return address;
}

int hostile_real_munmap(void* address, size_t length)
{
    NEXT(munmap, munmap_fn);
    return next_munmap(address, length);
}
