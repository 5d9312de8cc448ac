/*
 * Stop and teardown: makes a create in flight give up and waits for it to
 * leave, waits for every buffer downstream holds (finalize waits the same
 * way, so no buffer comes back to a released instance), stops streaming and the
 * ISP channel, and releases everything start, the buffer set-up and the
 * property intake acquired.
 */
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "internal.h"

namespace {

void delete_nodes(QrtList* list)
{
    while (QrtListNode* node = QRT_ListGetHead(list)) {
        QRT_ListDel(list, node);
        QRT_List_Node_delete(node);
    }
}

void free_stream_block(V5x6VcapStream* stream)
{
    if (stream->wake_fd >= 0)
        close(stream->wake_fd);
    QRT_Free(stream, 0);
}

/* The run is over: the instance has none, and its block goes. */
void detach_stream(V5x6VcapSrc* src, V5x6VcapStream* stream)
{
    v5x6vcapsrc_store<V5x6VcapStream*>(src->stream, nullptr);
    free_stream_block(stream);
}

void release_pool(V5x6VcapSrc* src)
{
    delete_nodes(src->used_list);
    delete_nodes(src->free_list);
    QRT_ListDestroy(src->free_list);
    QRT_ListDestroy(src->used_list);
    src->free_list = nullptr;
    src->used_list = nullptr;

    QRT_Free(src->slots, 0);
    src->slots = nullptr;
    QRT_Free(src->descs, 0);
    src->descs = nullptr;
    QRT_Free(src->planes, 0);
    src->planes = nullptr;
}

/* Everything of the attempt but its block. */
void release_run(V5x6VcapSrc* src)
{
    if (v5x6vcapsrc_isp_is_up(src))
        v5x6vcapsrc_isp_shutdown(src);
    if (src->stream)
        v5x6vcapsrc_uninit_device(src);
    release_pool(src);
    v5x6vcapsrc_close_device(src);
}

} // namespace

int v5x6vcapsrc_stop_capturing(V5x6VcapSrc* src)
{
    const V5x6VcapStream* stream = src->stream;
    if (stream->io != V5X6_IO_MMAP && stream->io != V5X6_IO_USERPTR)
        return 0;
    v4l2_buf_type type = v5x6vcapsrc_buf_type(stream);
    if (v5x6vcapsrc_ioctl(src->fd, VIDIOC_STREAMOFF, &type) == -1) {
        const int err = errno;
        V5X6_TRACE(src, "VIDIOC_STREAMOFF failed '%s': %d, %s\n", stream->device, err, strerror(err));
        return -1;
    }
    return 0;
}

void v5x6vcapsrc_release_attempt(V5x6VcapSrc* src)
{
    release_run(src);
    if (V5x6VcapStream* const stream = src->stream)
        detach_stream(src, stream);
}

void v5x6vcapsrc_mark_stopping(V5x6VcapStream* stream)
{
    v5x6vcapsrc_store<uint8_t>(stream->stopping, 1);
    // The counter stays signalled: every later wait of the run wakes at once.
    const uint64_t one = 1;
    if (write(stream->wake_fd, &one, sizeof(one)) < 0) {
        // Only a full counter refuses, and a full counter is signalled already.
    }
}

namespace {

/* Every produced buffer wraps memory about to be unmapped, and a create
 * inside still uses the pool. A requeue the driver refused still lowers the
 * count (the buffer is back from downstream), so this wait ends once
 * downstream has released every frame. */
void wait_quiet(V5x6VcapSrc* src, V5x6VcapStream* stream)
{
    while (v5x6vcapsrc_load(stream->creating) != 0 || v5x6vcapsrc_used_count(src) != 0)
        QRT_ThreadSleep(10);
}

} // namespace

int v5x6vcapsrc_end_stream(V5x6VcapSrc* src, bool finalizing)
{
    // The run is looked up and joined under the lock: the caller that tears
    // it down detaches it under the lock too.
    kro_object_lock(src);
    V5x6VcapStream* const stream = src->stream;
    if (!stream) {
        kro_object_unlock(src);
        return 0;
    }
    const bool others = stream->stoppers != 0;
    v5x6vcapsrc_store(stream->stoppers, stream->stoppers + 1);
    if (finalizing)
        stream->finalizing = 1;
    v5x6vcapsrc_mark_stopping(stream);
    if (finalizing) {
        const uint32_t out = src->used_count;
        if (out != 0)
            V5X6_TRACE_AS(src, "kro_v5x6vcapsrc_finalize",
                          "finalize waits for %u buffers out with downstream on %s\n", out, stream->device);
        if (others)
            V5X6_TRACE_AS(src, "kro_v5x6vcapsrc_finalize", "finalize waits for the stop of %s on another thread\n",
                          stream->device);
    }
    kro_object_unlock(src);
    wait_quiet(src, stream);

    // The first caller back from the wait tears down. The block stays the
    // instance's run until every caller has left it, so that a finalize
    // coming meanwhile joins it and waits for them too.
    kro_object_lock(src);
    int status = 0;
    if (!stream->torn_down) {
        v5x6vcapsrc_trace_untraced_skips(src, stream, "kro_v5x6vcapsrc_stop");
        status = v5x6vcapsrc_stop_capturing(src);
        if (v5x6vcapsrc_isp_is_up(src))
            status = v5x6vcapsrc_isp_shutdown(src);
        release_run(src);
        v5x6vcapsrc_release_intake(src);
        src->first_ts = {};
        stream->torn_down = 1;
    }
    v5x6vcapsrc_store(stream->stoppers, stream->stoppers - 1);
    // The last caller to leave frees the block, under the lock, so that
    // nothing of the run is left when the lock goes. A finalize frees it
    // itself, once the stops on other threads have left: the host releases
    // the record after finalize.
    if (!finalizing && stream->stoppers == 0 && !stream->finalizing)
        detach_stream(src, stream);
    kro_object_unlock(src);
    if (finalizing) {
        while (v5x6vcapsrc_load(stream->stoppers) != 0)
            QRT_ThreadSleep(10);
        // The stop that left last has released the lock by now.
        kro_object_lock(src);
        detach_stream(src, stream);
        kro_object_unlock(src);
    }
    return status;
}

extern "C" int kro_v5x6vcapsrc_stop(KroBaseSrc* base)
{
    return v5x6vcapsrc_end_stream(v5x6vcapsrc_of(base), false);
}
