/* The chip's ION allocator device: the one request the capture source makes. */
#pragma once

#include <stdint.h>

#define ION_DEVICE_PATH "/dev/ion"

/* Flushes the CPU caches over [start, end). */
#define ION_IOC_VENDOR_FLUSH_RANGE 5

struct ion_flush_range {
    uintptr_t start;
    uintptr_t end;                 /* one past the last byte */
};
