/*
 * Stop and teardown: makes a create in flight give up and waits for it to
 * leave, waits for every buffer downstream holds, stops streaming and the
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

void release_stream(V5x6VcapSrc* src)
{
    V5x6VcapStream* const stream = src->stream;
    if (!stream)
        return;
    if (stream->wake_fd >= 0)
        close(stream->wake_fd);
    src->stream = nullptr;
    QRT_Free(stream, 0);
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
    if (v5x6vcapsrc_isp_is_up(src))
        v5x6vcapsrc_isp_shutdown(src);
    if (src->stream)
        v5x6vcapsrc_uninit_device(src);
    release_pool(src);
    v5x6vcapsrc_close_device(src);
    release_stream(src);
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

void v5x6vcapsrc_wait_quiet(V5x6VcapSrc* src, V5x6VcapStream* stream, bool frames_too)
{
    // Every produced buffer wraps memory about to be unmapped, and a create
    // inside still uses the pool.
    while (v5x6vcapsrc_load(stream->creating) != 0 || (frames_too && v5x6vcapsrc_used_count(src) != 0))
        QRT_ThreadSleep(10);
}

void v5x6vcapsrc_orphan_stream(V5x6VcapSrc* src)
{
    V5x6VcapStream* const stream = src->stream;
    V5X6_TRACE_AS(src, "kro_v5x6vcapsrc_finalize",
                  "finalize while %u buffers are out with downstream on %s: their memory stays until they "
                  "come back\n",
                  v5x6vcapsrc_used_count(src), stream->device);
    v5x6vcapsrc_stop_capturing(src);
    if (v5x6vcapsrc_isp_is_up(src))
        v5x6vcapsrc_isp_shutdown(src);
    v5x6vcapsrc_close_device(src);
    // With the node closed the driver holds no buffer: only those downstream
    // holds keep their memory.
    if (src->slots) {
        for (uint32_t index = 0; index < stream->buffers; ++index) {
            if (!v5x6vcapsrc_find_used_node(src, index))
                v5x6vcapsrc_release_slot(src, src->slots[index]);
        }
    }
    stream->orphaned = 1;
}

void v5x6vcapsrc_finish_orphan(V5x6VcapSrc* src)
{
    release_pool(src);
    release_stream(src);
    QRT_Free(src->ae_data, 0);
    src->ae_data = nullptr;
}

extern "C" int kro_v5x6vcapsrc_stop(KroBaseSrc* base)
{
    V5x6VcapSrc* src = v5x6vcapsrc_of(base);
    // Written only by start and stop themselves.
    V5x6VcapStream* const stream = src->stream;
    if (!stream || stream->orphaned)
        return 0;

    kro_object_lock(src);
    v5x6vcapsrc_mark_stopping(stream);
    kro_object_unlock(src);
    v5x6vcapsrc_wait_quiet(src, stream, true);

    kro_object_lock(src);
    int status = v5x6vcapsrc_stop_capturing(src);
    if (v5x6vcapsrc_isp_is_up(src))
        status = v5x6vcapsrc_isp_shutdown(src);
    v5x6vcapsrc_release_attempt(src);
    v5x6vcapsrc_release_intake(src);
    src->first_ts = {};
    kro_object_unlock(src);
    return status;
}
