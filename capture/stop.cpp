/*
 * Stop and teardown: waits for every buffer downstream holds, stops
 * streaming and the ISP channel, and releases everything start, the buffer
 * set-up and the property intake acquired.
 */
#include <cerrno>
#include <cstring>

#include "internal.h"

namespace {

void delete_nodes(QrtList* list)
{
    while (QrtListNode* node = QRT_ListGetHead(list)) {
        QRT_ListDel(list, node);
        QRT_List_Node_delete(node);
    }
}

} // namespace

int v5x6vcapsrc_stop_capturing(V5x6VcapSrc* src)
{
    if (src->io != V5X6_IO_MMAP && src->io != V5X6_IO_USERPTR)
        return 0;
    v4l2_buf_type type = v5x6vcapsrc_buf_type(src);
    if (v5x6vcapsrc_ioctl(src->fd, VIDIOC_STREAMOFF, &type) == -1) {
        const int err = errno;
        V5X6_TRACE(src, "VIDIOC_STREAMOFF failed '%s': %d, %s\n", src->device, err, strerror(err));
        return -1;
    }
    return 0;
}

void v5x6vcapsrc_release_attempt(V5x6VcapSrc* src)
{
    if (v5x6vcapsrc_isp_is_up(src))
        v5x6vcapsrc_isp_shutdown(src);
    v5x6vcapsrc_uninit_device(src);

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
    v5x6vcapsrc_close_device(src);
}

extern "C" int kro_v5x6vcapsrc_stop(KroBaseSrc* base)
{
    V5x6VcapSrc* src = v5x6vcapsrc_of(base);
    if (!src->slots && !src->descs)
        return 0;

    // Every produced buffer wraps memory about to be unmapped.
    while (v5x6vcapsrc_used_count(src) != 0)
        QRT_ThreadSleep(10);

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
