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

/*
 * What one run of the stream was set up with, from the start attempt that
 * opens the node to the stop that closes it. setformat writes only the
 * instance record, so a configuration sent again while streaming cannot
 * change the plane count, I/O method, buffer count, size, format or node
 * path that the pool, the frame path, the requeue and the teardown work
 * with; new values take effect at the next start. One block from
 * QRT_Calloc, the device path copied behind the record.
 */
struct V5x6VcapStream {
    const char* device;           /* the node this run opened; quoted by its traces */
    uint32_t io;
    uint32_t mplane;              /* requested, then the driver's plane count */
    uint32_t buffers;             /* requested, then the buffers set up */
    uint32_t buffersize;
    uint32_t width;
    uint32_t height;
    uint32_t device_format;
    uint8_t raw_bayer;
    int32_t video_index;          /* the number at the end of the path copied */
    int32_t isp_video_index;      /* node index the ISP bring-up registered, -1 none */
    int wake_fd;                  /* eventfd: stop wakes a create waiting for a frame */
    /* Under the instance lock; the waits also read them unlocked (atomic_ref). */
    uint8_t ready;                /* start completed: create may dequeue */
    uint8_t stopping;             /* stop or finalize has begun: create gives up */
    uint32_t stoppers;            /* stop and finalize calls inside; the last to leave frees the block */
    uint8_t finalizing;           /* a finalize is among them: it frees the block */
    uint8_t torn_down;            /* the first of them back from the wait released the run */
    uint32_t creating;            /* create calls inside; stop waits for none */
    uint32_t dropped;             /* empty or error-flagged frames requeued in this run */
    uint32_t last_sequence;       /* the driver's sequence of the last buffer dequeued */
    uint8_t sequenced;            /* last_sequence holds one: a buffer was dequeued in this run */
    /* Gaps in the driver's sequence go to the trace at most once a second,
     * summed: a decimating driver would otherwise write a line per frame. */
    uint8_t skips_traced;         /* a gap line was written in this run */
    uint32_t skips_untraced;      /* frames skipped since the last gap line */
    uint32_t gap_sequence;        /* the latest gap: the sequence after it ... */
    uint32_t gap_after;           /* ... and the one before it */
    int64_t skips_traced_ms;      /* monotonic time of the last gap line */
};

template <typename T>
inline T v5x6vcapsrc_load(T& field)
{
    return std::atomic_ref<T>(field).load(std::memory_order_acquire);
}
template <typename T>
inline void v5x6vcapsrc_store(T& field, T value)
{
    std::atomic_ref<T>(field).store(value, std::memory_order_release);
}

/* Multi-planar buffers are used for more than one plane and for Bayer raw formats. */
inline bool v5x6vcapsrc_is_mplane(const V5x6VcapStream* stream) { return stream->mplane > 1 || stream->raw_bayer; }
inline v4l2_buf_type v5x6vcapsrc_buf_type(const V5x6VcapStream* stream)
{
    return v5x6vcapsrc_is_mplane(stream) ? V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE : V4L2_BUF_TYPE_VIDEO_CAPTURE;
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
/* Takes what this attempt works with from the configuration; false after its trace. */
bool v5x6vcapsrc_begin_stream(V5x6VcapSrc* src);
/* Marks the run stopping and wakes a create waiting for a frame; under the lock. */
void v5x6vcapsrc_mark_stopping(V5x6VcapStream* stream);
/* Stop's whole run: waits until no create is inside and no frame is out
 * (and for a stop or finalize already waiting on another thread), then tears
 * down. `finalizing` traces what finalize waits for. Returns stop's status. */
int v5x6vcapsrc_end_stream(V5x6VcapSrc* src, bool finalizing);

/* frames */
int v5x6vcapsrc_init_mmap(V5x6VcapSrc* src);
int v5x6vcapsrc_init_userptr(V5x6VcapSrc* src, const v4l2_format& format);
int v5x6vcapsrc_init_read(V5x6VcapSrc* src, uint32_t image_size);
int v5x6vcapsrc_init_lists(V5x6VcapSrc* src);
int v5x6vcapsrc_fill_rows(int32_t width, int32_t first_row, int32_t rows, uint8_t* plane, uint32_t mode);
int v5x6vcapsrc_read_frame(V5x6VcapSrc* src, V5x6VcapStream* stream, KroBuffer* buffer);
int v5x6vcapsrc_requeue(V5x6VcapSrc* src, const V5x6VcapStream* stream, const v4l2_buffer& dequeued);
/* Writes the gap line for skips not traced yet; the run is ending. Under the lock. */
void v5x6vcapsrc_trace_untraced_skips(V5x6VcapSrc* src, V5x6VcapStream* stream, const char* function);
/* Releases the memory of one slot (its mappings or blocks). */
void v5x6vcapsrc_release_slot(V5x6VcapSrc* src, V5x6VcapSlot& slot);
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
