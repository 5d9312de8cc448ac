/*
 * The steps inside the plugin's methods, shared between its subsystems.
 * Nothing here is exported from the shared object.
 */
#pragma once

#include <atomic>
#include <cstdint>

#include "krov5x6vcapsrc.h"

/* File tag of every trace and allocation the plugin makes. */
#define V5X6_FILE_TAG "krov5x6vcapsrc"

/* The largest blob file setformat reads: tuning and region files are a few
 * KiB; one of this size is no tuning, and reading it whole would hold two
 * copies of it in memory. */
#define V5X6_BLOB_FILE_LIMIT (16 * 1024 * 1024)

/* A level-1 trace under an explicit function-name text. */
#define V5X6_TRACE_AS(src, function, ...) \
    QRT_Trace((src)->base.trace_ctx, 1, V5X6_FILE_TAG, __LINE__, function, __VA_ARGS__)
/* A level-1 trace under the name of the enclosing step. */
#define V5X6_TRACE(src, ...) V5X6_TRACE_AS(src, __func__, __VA_ARGS__)

/* Tagged allocations under an explicit function-name text, or the enclosing step's. */
#define V5X6_MALLOC_AS(function, size) QRT_Malloc((size), 0, -1, V5X6_FILE_TAG, __LINE__, function)
#define V5X6_CALLOC_AS(function, count, size) QRT_Calloc((count), (size), 0, V5X6_FILE_TAG, __LINE__, function)
#define V5X6_MALLOC(size) V5X6_MALLOC_AS(__func__, size)
#define V5X6_CALLOC(count, size) V5X6_CALLOC_AS(__func__, count, size)

inline V5x6VcapSrc* v5x6vcapsrc_of(KroBaseSrc* base) { return reinterpret_cast<V5x6VcapSrc*>(base); }

/* The counter of buffers out with downstream, read outside the lock by stop. */
inline uint32_t v5x6vcapsrc_used_count(V5x6VcapSrc* src)
{
    return std::atomic_ref<uint32_t>(src->used_count).load(std::memory_order_acquire);
}

/* The flag is read by create without the lock; it is written under it. */
inline void v5x6vcapsrc_set_update_pending(V5x6VcapSrc* src, uint8_t pending)
{
    std::atomic_ref<uint8_t>(src->isp_update_pending).store(pending, std::memory_order_relaxed);
}

/* Multi-planar buffers are used for more than one plane and for Bayer raw formats. */
inline bool v5x6vcapsrc_is_mplane(const V5x6VcapSrc* src) { return src->mplane > 1 || src->raw_bayer; }
inline v4l2_buf_type v5x6vcapsrc_buf_type(const V5x6VcapSrc* src)
{
    return v5x6vcapsrc_is_mplane(src) ? V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE : V4L2_BUF_TYPE_VIDEO_CAPTURE;
}

/* plugin */
int v5x6vcapsrc_ioctl(int fd, unsigned long request, void* arg);
void v5x6vcapsrc_close_device(V5x6VcapSrc* src);
void v5x6vcapsrc_ion_open(V5x6VcapSrc* src);
void v5x6vcapsrc_release_intake(V5x6VcapSrc* src);

/* capture */
int v5x6vcapsrc_open_device(V5x6VcapSrc* src);
int v5x6vcapsrc_init_device(V5x6VcapSrc* src);
int v5x6vcapsrc_start_capturing(V5x6VcapSrc* src);
int v5x6vcapsrc_test_capturing(V5x6VcapSrc* src);
int v5x6vcapsrc_stop_capturing(V5x6VcapSrc* src);
void v5x6vcapsrc_uninit_device(V5x6VcapSrc* src);
void v5x6vcapsrc_release_attempt(V5x6VcapSrc* src);

/* frames */
int v5x6vcapsrc_init_mmap(V5x6VcapSrc* src);
int v5x6vcapsrc_init_userptr(V5x6VcapSrc* src, const v4l2_format& format);
int v5x6vcapsrc_init_read(V5x6VcapSrc* src, uint32_t image_size);
int v5x6vcapsrc_init_lists(V5x6VcapSrc* src);
int v5x6vcapsrc_fill_rows(int32_t width, int32_t first_row, int32_t rows, uint8_t* plane, uint32_t mode);
int v5x6vcapsrc_read_frame(V5x6VcapSrc* src, KroBuffer* buffer);
int v5x6vcapsrc_requeue(V5x6VcapSrc* src, const v4l2_buffer& dequeued);
/* The used-list node whose descriptor names driver buffer `index`; under the lock. */
QrtListNode* v5x6vcapsrc_find_used_node(V5x6VcapSrc* src, uint32_t index);
int v5x6vcapsrc_buf_sync(KroBaseSrc* owner, KroBuffer* buffer);

/* isp */
/* A channel whose bring-up began and that is not shut down yet. It is shut
 * down whatever useisp says by then: a setformat may have turned it off. */
inline bool v5x6vcapsrc_isp_is_up(const V5x6VcapSrc* src) { return src->isp_id == 0; }
int v5x6vcapsrc_isp_bring_up(V5x6VcapSrc* src);
int v5x6vcapsrc_update_isp(V5x6VcapSrc* src);
void v5x6vcapsrc_fetch_ae(V5x6VcapSrc* src, KroBuffer* buffer);
int v5x6vcapsrc_isp_shutdown(V5x6VcapSrc* src);
isp_video_device* v5x6vcapsrc_isp_video(V5x6VcapSrc* src);
