/*
 * Frame capture: each create dequeues one driver buffer into the descriptor
 * at the head of the free list and wraps its planes, in place, into a
 * framework buffer stamped with index, channel, frame type and time.
 */
#include <cerrno>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <unistd.h>

#include "internal.h"

namespace {

constexpr int kFrameWaitAttempts = 3;
constexpr int kFrameWaitMs = 1000;
constexpr int kBrokenCycleError = 33;

constexpr int32_t frame_type_of(uint32_t flags)
{
    if (flags & V4L2_BUF_FLAG_KEYFRAME)
        return 1;
    if (flags & V4L2_BUF_FLAG_PFRAME)
        return 2;
    if (flags & V4L2_BUF_FLAG_BFRAME)
        return 3;
    return 1;
}
static_assert(frame_type_of(V4L2_BUF_FLAG_KEYFRAME | V4L2_BUF_FLAG_PFRAME) == 1);
static_assert(frame_type_of(V4L2_BUF_FLAG_BFRAME) == 3 && frame_type_of(0) == 1);

/* Blocks until a buffer is free and gives the free list's head node; null
 * when the list is broken or the run is stopping. */
QrtListNode* take_free_node(V5x6VcapSrc* src, V5x6VcapStream* stream)
{
    kro_object_lock(src);
    while (src->used_count == stream->buffers && !stream->stopping) {
        V5X6_TRACE_AS(src, "v5x6vcapsrc_read_frame",
                      "no more free v4l2buf index(%d) used(%d) buffers(%d) slow streaming..\n", src->frame_index,
                      src->used_count, stream->buffers);
        kro_object_unlock(src);
        QRT_ThreadSleep(10);
        kro_object_lock(src);
    }
    QrtListNode* node = stream->stopping ? nullptr : QRT_ListGetHead(src->free_list);
    kro_object_unlock(src);
    return node;
}

bool stopping(V5x6VcapStream* stream) { return v5x6vcapsrc_load(stream->stopping) != 0; }

void trace_stopping(V5x6VcapSrc* src, V5x6VcapStream* stream)
{
    V5X6_TRACE_AS(src, "v5x6vcapsrc_read_frame", "create gives up: %s is stopping\n", stream->device);
}

enum class Wait { ready, failed, stopping };

/* Up to three waits of a second for the node to become readable; stop
 * signals the run's wake descriptor, which ends a wait at once. */
Wait wait_for_frame(V5x6VcapSrc* src, V5x6VcapStream* stream)
{
    for (int attempt = 0; attempt < kFrameWaitAttempts; ++attempt) {
        if (stopping(stream))
            return Wait::stopping;
        pollfd watched[2] = {{src->fd, POLLIN, 0}, {stream->wake_fd, POLLIN, 0}};
        const int r = poll(watched, 2, kFrameWaitMs);
        if (watched[1].revents != 0)
            return Wait::stopping;
        if (r > 0)
            return Wait::ready;
        if (r == 0)
            V5X6_TRACE_AS(src, "v5x6vcapsrc_read_frame", "select timeout! (fd:%d, dev:%s, errno:%d)\n", src->fd,
                          stream->device, errno);
        else
            V5X6_TRACE_AS(src, "v5x6vcapsrc_read_frame", "select error! (fd:%d, dev:%s, errno:%d)\n", src->fd,
                          stream->device, errno);
    }
    V5X6_TRACE_AS(src, "v5x6vcapsrc_read_frame", "capture failed! (%s, errno %d)\n", stream->device, errno);
    return Wait::failed;
}

/* Read i/o: the node's own block takes one frame from read(). */
int read_into(V5x6VcapSrc* src, v4l2_buffer* desc)
{
    const uint32_t index = static_cast<uint32_t>(desc - src->descs);
    V5x6VcapSlot& slot = src->slots[index];
    const ssize_t got = read(src->fd, slot.start[0], slot.length[0]);
    if (got < 0)
        return -1;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    desc->index = index;
    desc->bytesused = static_cast<uint32_t>(got);
    desc->timestamp.tv_sec = now.tv_sec;
    desc->timestamp.tv_usec = now.tv_nsec / 1000;
    return 0;
}

/* Waits for and dequeues one frame into `desc`; EAGAIN starts a new wait. */
bool dequeue(V5x6VcapSrc* src, V5x6VcapStream* stream, v4l2_buffer* desc)
{
    for (;;) {
        const Wait wait = wait_for_frame(src, stream);
        if (wait == Wait::stopping)
            trace_stopping(src, stream);
        if (wait != Wait::ready)
            return false;
        const int r = stream->io == V5X6_IO_READ ? read_into(src, desc)
                                                 : v5x6vcapsrc_ioctl(src->fd, VIDIOC_DQBUF, desc);
        if (r == 0)
            return true;
        const int err = errno;
        if (err != EAGAIN) {
            V5X6_TRACE_AS(src, "v5x6vcapsrc_read_frame", "VIDIOC_DQBUF error (%d) index(%d)\n", err,
                          src->frame_index);
            kro_plugin_error_post(src, kBrokenCycleError, "VIDIOC_DQBUF failed");
            return false;
        }
        V5X6_TRACE_AS(src, "v5x6vcapsrc_read_frame", "VIDIOC_DQBUF EAGAIN (%d)\n", err);
        QRT_ThreadSleep(1);
    }
}

constexpr int64_t kGapLineIntervalMs = 1000;

int64_t monotonic_ms()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void trace_skips(V5x6VcapSrc* src, V5x6VcapStream* stream, const char* function, int64_t now_ms)
{
    V5X6_TRACE_AS(src, function, "driver skipped %u frames (sequence %u after %u)\n", stream->skips_untraced,
                  stream->gap_sequence, stream->gap_after);
    stream->skips_untraced = 0;
    stream->skips_traced = 1;
    stream->skips_traced_ms = now_ms;
}

/* A gap in the driver's sequence is frames it skipped, for the board's log
 * and the host's drop count. The line goes out at most once a second with
 * every frame skipped since the line before (the sequences are the latest
 * gap's), so the lines still sum to the driver's gaps; stop writes what is
 * left. A sequence that goes back (a wrap, or a driver that restarted
 * counting) only moves the reference; so does every reply, refused ones
 * included. Read i/o has no sequence. */
void follow_sequence(V5x6VcapSrc* src, V5x6VcapStream* stream, const v4l2_buffer& desc)
{
    if (stream->io == V5X6_IO_READ)
        return;
    const uint32_t previous = stream->last_sequence;
    if (stream->sequenced && desc.sequence > previous && desc.sequence - previous > 1) {
        stream->skips_untraced += desc.sequence - previous - 1;
        stream->gap_sequence = desc.sequence;
        stream->gap_after = previous;
        const int64_t now_ms = monotonic_ms();
        if (!stream->skips_traced || now_ms - stream->skips_traced_ms >= kGapLineIntervalMs)
            trace_skips(src, stream, "v5x6vcapsrc_read_frame", now_ms);
    }
    stream->last_sequence = desc.sequence;
    stream->sequenced = 1;
}

/* One block carries the frame: a single-plane buffer, or a read() of any
 * plane layout, which delivers the planes one after the other. */
bool is_one_block(V5x6VcapStream* stream)
{
    return stream->io == V5X6_IO_READ || !v5x6vcapsrc_is_mplane(stream);
}

/* A driver reply that does not fit the pool is refused, not followed. */
bool check_reply(V5x6VcapSrc* src, V5x6VcapStream* stream, const v4l2_buffer& desc)
{
    if (desc.index >= stream->buffers) {
        V5X6_TRACE_AS(src, "v5x6vcapsrc_read_frame", "VIDIOC_DQBUF index(%d) out of range, buffers(%d)\n",
                      desc.index, stream->buffers);
        kro_plugin_error_post(src, kBrokenCycleError, "VIDIOC_DQBUF failed");
        return false;
    }
    const uint32_t length = src->slots[desc.index].length[0];
    if (is_one_block(stream) && desc.bytesused > length) {
        V5X6_TRACE_AS(src, "v5x6vcapsrc_read_frame", "VIDIOC_DQBUF bytesused(%u) beyond length(%u) index(%d)\n",
                      desc.bytesused, length, desc.index);
        return false;
    }
    return true;
}

/* No byte in any plane: a plane-wise partial fill is still a frame. */
bool planes_empty(const V5x6VcapSrc* src, const V5x6VcapStream* stream)
{
    if (stream->mplane == 0)
        return false;
    for (uint32_t p = 0; p < stream->mplane; ++p) {
        if (src->planes[p].bytesused != 0)
            return false;
    }
    return true;
}

/* A buffer that carries no picture goes back to the driver instead of
 * downstream: an empty buffer (single-plane, or every plane empty), or one
 * the driver flags as corrupt. */
bool is_not_a_frame(V5x6VcapSrc* src, V5x6VcapStream* stream, const v4l2_buffer& desc)
{
    const bool empty = is_one_block(stream) ? desc.bytesused == 0 : planes_empty(src, stream);
    const bool corrupt = (desc.flags & V4L2_BUF_FLAG_ERROR) != 0;
    if (!empty && !corrupt)
        return false;
    ++stream->dropped;
    V5X6_TRACE_AS(src, "v5x6vcapsrc_read_frame", "VIDIOC_DQBUF index(%d) %s, requeued (%u dropped)\n", desc.index,
                  corrupt ? "flagged as corrupt" : "empty", stream->dropped);
    return true;
}

/* A driver that names a buffer downstream still holds would make two frames
 * share memory: that frame is refused, and the buffer stays with downstream. */
bool index_out_with_downstream(V5x6VcapSrc* src, uint32_t index)
{
    kro_object_lock(src);
    const bool out = v5x6vcapsrc_find_used_node(src, index) != nullptr;
    kro_object_unlock(src);
    if (out) {
        V5X6_TRACE_AS(src, "v5x6vcapsrc_read_frame", "VIDIOC_DQBUF index(%d) is still out with downstream\n", index);
        kro_plugin_error_post(src, kBrokenCycleError, "VIDIOC_DQBUF failed");
    }
    return out;
}

/* A refused reply goes straight back to the driver; one the driver does not
 * take back leaves the ring a buffer short, which the host must learn of. */
void give_back(V5x6VcapSrc* src, V5x6VcapStream* stream, const v4l2_buffer& desc)
{
    if (v5x6vcapsrc_requeue(src, stream, desc) != -1)
        return;
    V5X6_TRACE_AS(src, "v5x6vcapsrc_read_frame", "VIDIOC_QBUF error (%d) index(%d)\n", errno, desc.index);
    kro_plugin_error_post(src, kBrokenCycleError, "VIDIOC_QBUF failed");
}

bool append_block(V5x6VcapSrc* src, KroBuffer* buffer, void* addr, uint32_t size, uintptr_t offset)
{
    KroMemory* memory = kro_memory_new(0);
    if (!memory) {
        V5X6_TRACE_AS(src, "v5x6vcapsrc_read_frame", "can not create memory.\n");
        return false;
    }
    memory->addr = addr;
    memory->size = size;
    memory->offset = offset;
    kro_buffer_append_memory(buffer, memory);
    return true;
}

/* One memory block per plane, pointing straight into the slot's memory. */
bool wrap_planes(V5x6VcapSrc* src, V5x6VcapStream* stream, KroBuffer* buffer, const v4l2_buffer& desc)
{
    V5x6VcapSlot& slot = src->slots[desc.index];
    const bool userptr = desc.memory == V4L2_MEMORY_USERPTR;
    if (is_one_block(stream)) {
        slot.offset[0] = userptr ? desc.m.userptr : desc.m.offset;
        return append_block(src, buffer, slot.start[0], desc.bytesused, slot.offset[0]);
    }
    for (uint32_t p = 0; p < stream->mplane; ++p) {
        const v4l2_plane& plane = src->planes[p];
        slot.offset[p] = userptr ? plane.m.userptr : plane.m.mem_offset;
        if (!append_block(src, buffer, slot.start[p], slot.length[p], slot.offset[p]))
            return false;
    }
    return true;
}

void stamp_time(V5x6VcapSrc* src, KroBuffer* buffer, const v4l2_buffer& desc)
{
    const bool first = src->first_ts.tv_sec == 0 && src->first_ts.tv_usec == 0;
    if (first)
        src->first_ts = desc.timestamp;
    timeval scratch{};
    timeval timestamp = desc.timestamp;
    const int64_t pts = QRT_TimevalDiff(&src->first_ts, &timestamp, &scratch);
    buffer->pts = pts;
    // The first frame of a run has no predecessor, whatever an earlier run
    // left; a clock that went back gives no negative length.
    buffer->duration = first || pts < src->last_pts ? 0 : pts - src->last_pts;
    src->last_pts = pts;
}

void move_to_used(V5x6VcapSrc* src, V5x6VcapStream* stream, QrtListNode* node)
{
    kro_object_lock(src);
    if (++src->frame_index >= stream->buffers)
        src->frame_index = 0;
    std::atomic_ref<uint32_t>(src->used_count).store(src->used_count + 1, std::memory_order_release);
    QRT_ListDel(src->free_list, node);
    node->prev = nullptr;
    node->next = nullptr;
    QRT_ListAddTail(src->used_list, node);
    kro_object_unlock(src);
}

/* The running stream, counted as entered; null, after a trace, when there is
 * none to capture from. */
V5x6VcapStream* enter_create(V5x6VcapSrc* src)
{
    kro_object_lock(src);
    V5x6VcapStream* const stream = src->stream;
    const bool running = stream && stream->ready && !stream->stopping;
    if (running)
        v5x6vcapsrc_store(stream->creating, stream->creating + 1);
    // Read under the lock: a stop may release the block once it is released.
    const char* const state = !stream ? "not started" : stream->ready ? "stopping" : "starting";
    kro_object_unlock(src);
    if (!running)
        V5X6_TRACE_AS(src, "kro_v5x6vcapsrc_create", "create without a running stream (%s)\n", state);
    return running ? stream : nullptr;
}

/* After this, stop may tear the run down. */
void leave_create(V5x6VcapSrc* src, V5x6VcapStream* stream)
{
    kro_object_lock(src);
    v5x6vcapsrc_store(stream->creating, stream->creating - 1);
    kro_object_unlock(src);
}

} // namespace

void v5x6vcapsrc_trace_untraced_skips(V5x6VcapSrc* src, V5x6VcapStream* stream, const char* function)
{
    if (stream->skips_untraced != 0)
        trace_skips(src, stream, function, monotonic_ms());
}

int v5x6vcapsrc_read_frame(V5x6VcapSrc* src, V5x6VcapStream* stream, KroBuffer* buffer)
{
    QrtListNode* node = take_free_node(src, stream);
    if (!node) {
        if (stopping(stream)) {
            trace_stopping(src, stream);
            return -1;
        }
        V5X6_TRACE(src, "v4l2buf free list broken.\n");
        kro_plugin_error_post(src, kBrokenCycleError, "V4L2Buf failed");
        return -1;
    }

    v4l2_buffer* desc = static_cast<v4l2_buffer*>(node->data);
    *desc = v4l2_buffer{};
    desc->type = v5x6vcapsrc_buf_type(stream);
    if (!is_one_block(stream)) {
        desc->length = stream->mplane;
        memset(src->planes, 0, stream->mplane * sizeof(v4l2_plane));
        desc->m.planes = src->planes;
    }
    if (stream->io == V5X6_IO_MMAP || stream->io == V5X6_IO_USERPTR)
        desc->memory = stream->io;

    if (!dequeue(src, stream, desc))
        return -1;
    follow_sequence(src, stream, *desc);
    if (index_out_with_downstream(src, desc->index))
        return -1;
    if (!check_reply(src, stream, *desc)) {
        if (desc->index < stream->buffers)
            give_back(src, stream, *desc);
        return -1;
    }
    // The driver keeps its buffer count only if a frame we cannot wrap goes straight back.
    if (is_not_a_frame(src, stream, *desc) || !wrap_planes(src, stream, buffer, *desc)) {
        give_back(src, stream, *desc);
        return -1;
    }

    buffer->sync = v5x6vcapsrc_buf_sync;
    buffer->owner = &src->base;
    buffer->index = desc->index;
    buffer->channel = src->channel;
    buffer->frame_type = frame_type_of(desc->flags);
    stamp_time(src, buffer, *desc);
    move_to_used(src, stream, node);
    return 0;
}

extern "C" KroBuffer* kro_v5x6vcapsrc_create(KroBaseSrc* base)
{
    V5x6VcapSrc* src = v5x6vcapsrc_of(base);
    V5x6VcapStream* const stream = enter_create(src);
    if (!stream)
        return nullptr;
    KroBuffer* buffer = kro_buffer_new(0);
    if (!buffer) {
        V5X6_TRACE(src, "can not create buffer.\n");
        leave_create(src, stream);
        return nullptr;
    }
    if (v5x6vcapsrc_read_frame(src, stream, buffer) != 0) {
        kro_object_delete(buffer);
        leave_create(src, stream);
        return nullptr;
    }

    // New tuning from setformat: the push must not overlap its loading.
    if (std::atomic_ref<uint8_t>(src->isp_update_pending).load(std::memory_order_relaxed)) {
        kro_object_lock(src);
        if (src->isp_update_pending) {
            if (src->useisp)
                v5x6vcapsrc_update_isp(src);
            v5x6vcapsrc_set_update_pending(src, 0);
        }
        kro_object_unlock(src);
    }
    v5x6vcapsrc_fetch_ae(src, buffer);

    // The finalize callback goes in last: the buffer cannot come back before
    // its node is on the used list.
    buffer->marker = 1;
    kro_buffer_set_parent(buffer, src);
    kro_buffer_set_finalize_func(buffer, kro_v5x6vcapsrc_buffer_finalize, nullptr);
    leave_create(src, stream);
    return buffer;
}
