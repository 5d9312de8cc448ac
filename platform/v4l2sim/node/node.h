/*
 * What the files of the simulated node share beyond sim.h: small helpers of
 * the request handlers. They have internal linkage in every file that uses
 * them, so the library exports nothing new.
 */
#pragma once

#include "sim.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace v4l2sim::detail {
namespace {

constexpr uint32_t timestamp_flags = V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC | V4L2_BUF_FLAG_TSTAMP_SRC_EOF;
constexpr uint32_t read_buffers = 2;

inline size_t page_align(size_t n)
{
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return (n + page - 1) / page * page;
}

inline bool is_mplane(uint32_t type) { return type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE; }

inline uint32_t colorspace_of(uint32_t fourcc)
{
    const FormatInfo* f = find_format(fourcc);
    if (!f) return V4L2_COLORSPACE_SMPTE170M;
    if (f->family == Kind::bayer) return V4L2_COLORSPACE_RAW;
    if (f->family == Kind::compressed)
        return fourcc == V4L2_PIX_FMT_H264 ? V4L2_COLORSPACE_REC709 : V4L2_COLORSPACE_JPEG;
    return V4L2_COLORSPACE_SMPTE170M;
}

template <size_t N>
void copy_text(uint8_t (&dst)[N], const std::string& src)
{
    std::memset(dst, 0, N);
    std::memcpy(dst, src.data(), std::min(src.size(), N - 1));
}
template <size_t N>
void copy_text(char (&dst)[N], const std::string& src)
{
    std::memset(dst, 0, N);
    std::memcpy(dst, src.data(), std::min(src.size(), N - 1));
}

}  // namespace
}  // namespace v4l2sim::detail
