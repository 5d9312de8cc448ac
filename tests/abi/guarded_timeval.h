/* A timeval followed by words that a reader compiled with a wider timeval
 * would take for part of it: such a reader sees other values than ours, and a
 * writer with a wider timeval overwrites the guard. */
#pragma once

#include <cstdint>
#include <sys/time.h>

constexpr int32_t kTimevalGuard = 0x5a5a5a5a;

struct GuardedTimeval {
    struct timeval tv;
    int32_t spill[4] = {kTimevalGuard, kTimevalGuard, kTimevalGuard, kTimevalGuard};
};

inline GuardedTimeval make_timeval(time_t seconds, suseconds_t microseconds)
{
    GuardedTimeval guarded;
    guarded.tv.tv_sec = seconds;
    guarded.tv.tv_usec = microseconds;
    return guarded;
}
