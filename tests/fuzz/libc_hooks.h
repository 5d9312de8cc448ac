/*
 * What the C library hooks ask the scripted driver. Each hostile_* call
 * returns nonzero when the call was the driver's (its result stored, errno
 * set as the call would set it) and 0 when it belongs to the C library.
 */
#pragma once

#include <poll.h>
#include <stddef.h>
#include <sys/select.h>
#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

int hostile_open(const char* path, int flags, int* result);
int hostile_close(int fd, int* result);
int hostile_read(int fd, void* buffer, size_t count, ssize_t* result);
int hostile_ioctl(int fd, unsigned long request, void* arg, int* result);
int hostile_mmap(void* address, size_t length, int prot, int flags, int fd, long long offset, void** result);
int hostile_munmap(void* address, size_t length, int* result);
int hostile_poll(struct pollfd* fds, nfds_t count, int timeout, int* result);
int hostile_select(int count, fd_set* readable, fd_set* writable, fd_set* errors, int* result);
int hostile_stat(const char* path, unsigned* mode, int* result);

/* Set to 1 by the driver once it serves a node. */
extern int hostile_engaged;

/* The C library itself, for the driver's own descriptors and memory. */
int hostile_real_open_null(void);
int hostile_real_close(int fd);
void* hostile_real_mmap_anonymous(size_t length);
int hostile_real_munmap(void* address, size_t length);

#ifdef __cplusplus
}
#endif
