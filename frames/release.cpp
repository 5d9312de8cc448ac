/*
 * Buffer return and cache flush: the finalize callback of every produced
 * buffer queues its driver buffer again and moves its node back to the free
 * list; the sync function flushes the CPU caches over the buffer's blocks.
 */
#include <cerrno>
#include <sys/ioctl.h>

#include "internal.h"
#include "ion.h"

namespace {

constexpr int kBrokenCycleError = 33;

void move_to_free(V5x6VcapSrc* src, QrtListNode* node)
{
    std::atomic_ref<uint32_t>(src->used_count).store(src->used_count - 1, std::memory_order_release);
    QRT_ListDel(src->used_list, node);
    node->prev = nullptr;
    node->next = nullptr;
    QRT_ListAddTail(src->free_list, node);
}

void v5x6vcapsrc_ion_flush(V5x6VcapSrc* src, const KroMemory* memory)
{
    ion_flush_range range{};
    range.start = reinterpret_cast<uintptr_t>(memory->addr);
    range.end = range.start + memory->size;
    if (ioctl(src->ion_fd, ION_IOC_VENDOR_FLUSH_RANGE, &range) != 0)
        V5X6_TRACE(src, "ION_IOC_VENDOR_FLUSH_RANGE failed \n");
}

} // namespace

QrtListNode* v5x6vcapsrc_find_used_node(V5x6VcapSrc* src, uint32_t index)
{
    for (QrtListNode* node = QRT_ListGetHead(src->used_list); node;
         node = QRT_ListGetNext(src->used_list, node)) {
        if (static_cast<v4l2_buffer*>(node->data)->index == index)
            return node;
    }
    return nullptr;
}

int v5x6vcapsrc_requeue(V5x6VcapSrc* src, const V5x6VcapStream* stream, const v4l2_buffer& dequeued)
{
    if (stream->io == V5X6_IO_READ)
        return 0;
    v4l2_buffer desc = dequeued;
    if (!v5x6vcapsrc_is_mplane(stream))
        return v5x6vcapsrc_ioctl(src->fd, VIDIOC_QBUF, &desc);

    // A private plane table: the shared one belongs to the create call that
    // may be dequeuing into it on the streaming thread at this moment. Only
    // the entries the request names are cleared: this runs once per frame.
    v4l2_plane planes[VIDEO_MAX_PLANES];
    const V5x6VcapSlot& slot = src->slots[desc.index];
    for (uint32_t p = 0; p < stream->mplane; ++p) {
        planes[p] = v4l2_plane{};
        planes[p].length = slot.length[p];
        if (desc.memory == V4L2_MEMORY_USERPTR)
            planes[p].m.userptr = reinterpret_cast<unsigned long>(slot.start[p]);
    }
    desc.length = stream->mplane;
    desc.m.planes = planes;
    return v5x6vcapsrc_ioctl(src->fd, VIDIOC_QBUF, &desc);
}

extern "C" int kro_v5x6vcapsrc_buffer_finalize(KroBuffer* buffer)
{
    V5x6VcapSrc* src = static_cast<V5x6VcapSrc*>(kro_buffer_get_parent(buffer));
    kro_object_lock(src);
    V5x6VcapStream* const stream = src->stream;
    QrtListNode* node = stream ? v5x6vcapsrc_find_used_node(src, buffer->index) : nullptr;
    if (!node) {
        V5X6_TRACE(src, "v4l2buf used list broken.\n");
        kro_object_unlock(src);
        return -1;
    }
    const int r = v5x6vcapsrc_requeue(src, stream, *static_cast<v4l2_buffer*>(node->data));
    if (r == -1) {
        V5X6_TRACE(src, "VIDIOC_QBUF error (%d) index(%d)\n", errno, buffer->index);
        kro_plugin_error_post(src, kBrokenCycleError, "VIDIOC_QBUF failed");
    }
    // Downstream is done with the memory either way. A node kept on the used
    // list would make stop wait for a buffer that never comes back.
    move_to_free(src, node);
    kro_object_unlock(src);
    return r == -1 ? -1 : 0;
}

int v5x6vcapsrc_buf_sync(KroBaseSrc* owner, KroBuffer* buffer)
{
    V5x6VcapSrc* src = v5x6vcapsrc_of(owner);
    const int count = kro_buffer_get_memcnt(buffer);
    if (count <= 0) {
        V5X6_TRACE(src, "Invalid input buffer\n");
        return -1;
    }
    for (int i = 0; i < count; ++i)
        v5x6vcapsrc_ion_flush(src, kro_buffer_get_memory(buffer, i));
    return 0;
}
