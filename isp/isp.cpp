/*
 * The ISP channel's life: bring-up inside start, tuning push at the end of
 * start and on the next frame after new blobs, AE statistics per frame, and
 * the shutdown inside stop. Only ISP channel 0 is driven.
 */
#include <cstdio>
#include <cstring>

#include "internal.h"

namespace {

constexpr char kMediaDevice[] = "/dev/media0";
constexpr int kAeExtraDataLength = 256;

bool has_video_slot(int32_t index) { return index >= 0 && index < ISP_MEDIA_VIDEO_SLOTS; }

} // namespace

isp_video_device* v5x6vcapsrc_isp_video(V5x6VcapSrc* src)
{
    if (!src->media || !src->stream || !has_video_slot(src->stream->isp_video_index))
        return nullptr;
    return src->media->video_dev[src->stream->isp_video_index];
}

int v5x6vcapsrc_isp_bring_up(V5x6VcapSrc* src)
{
    // The run's copy: setformat rewrites the instance's under the lock.
    const int32_t video_index = src->stream->video_index;
    if (isp_video_to_isp_id(video_index) != 0)
        return 0;
    // A media layer that did not come up must not be taken down by the
    // shutdown either: the channel stays unclaimed (isp_id -1). What the
    // library gives on success is not known, so only a negative answer is
    // taken for a failure.
    const int media_ready = media_dev_init();
    if (media_ready < 0) {
        V5X6_TRACE_AS(src, "kro_v5x6vcapsrc_start", "media_dev_init failed (%d)\n", media_ready);
        return -1;
    }
    // setformat reads it under the lock to decide whether new tuning waits.
    kro_object_lock(src);
    src->isp_id = 0;
    kro_object_unlock(src);

    src->media = isp_md_open(kMediaDevice);
    if (!src->media) {
        V5X6_TRACE_AS(src, "kro_v5x6vcapsrc_start", "isp_md_open failed (%s)\n", kMediaDevice);
        return -1;
    }
    // The handle keeps one record per node index: an index beyond them has none.
    if (!has_video_slot(video_index)) {
        V5X6_TRACE_AS(src, "kro_v5x6vcapsrc_start", "isp video index %d out of range (0..%d)\n",
                      video_index, ISP_MEDIA_VIDEO_SLOTS - 1);
        return -1;
    }
    auto* video = static_cast<isp_video_device*>(
        QRT_Malloc(sizeof(isp_video_device), 0, 0, V5X6_FILE_TAG, __LINE__, "kro_v5x6vcapsrc_start"));
    if (!video) {
        V5X6_TRACE_AS(src, "kro_v5x6vcapsrc_start", "isp_video_device create fail. out of memory.\n");
        return -1;
    }
    memset(video, 0, sizeof(*video));
    video->video_index = video_index;
    video->media = src->media;
    video->isp_id = src->isp_id;
    src->media->video_dev[video_index] = video;
    src->stream->isp_video_index = video_index;

    if (v5x6vcapsrc_video_init(src, video) < 0) {
        V5X6_TRACE_AS(src, "kro_v5x6vcapsrc_start", "isp_video_open failed (dev%d)\n", video_index);
        return -1;
    }
    int r = isp_init(src->isp_id);
    if (r != 0) {
        V5X6_TRACE_AS(src, "kro_v5x6vcapsrc_start", "isp_init(ch:%d) failed (%d)\n", src->isp_id, r);
        return -1;
    }
    r = isp_run(src->isp_id);
    if (r != 0) {
        V5X6_TRACE_AS(src, "kro_v5x6vcapsrc_start", "isp_run(ch:%d) failed (%d)\n", src->isp_id, r);
        return -1;
    }
    return 0;
}

extern "C" int v5x6vcapsrc_video_init(V5x6VcapSrc* src, isp_video_device* video)
{
    if (src->useisp == 0)
        return 0;
    char name[32];
    snprintf(name, sizeof(name), "vin_video%d", video->video_index);
    video->entity = media_get_entity_by_name(video->media->mdev, name);
    if (video->entity) {
        video->entity->fd = src->fd;
        return 0;
    }
    V5X6_TRACE(src, "can not find media entity %s\n", name);
    return -1;
}

int v5x6vcapsrc_update_isp(V5x6VcapSrc* src)
{
    if (src->isp_id != 0)
        return 0;
    bool pushed = false;
    if (src->isp_ini && src->isp_ini_size > 0) {
        const int r = isp_set_cfg_all(src->isp_id, src->isp_ini, src->isp_ini_size);
        if (r != 0)
            V5X6_TRACE(src, "isp_set_cfg_all(ch:%d) FAILED (%d)\n", src->isp_id, r);
        else
            printf("\33[33misp_set_cfg_all(ch:%d) SUCCESS (%d)\33[0m\n", src->isp_id, r);
        QRT_Free(src->isp_ini, 0);
        src->isp_ini = nullptr;
        src->isp_ini_size = 0;
        pushed = true;
    }
    if (src->opd && src->opd_size > 0) {
        const int r = isp_set_ae_roi(src->isp_id, src->opd);
        if (r != 0)
            V5X6_TRACE(src, "isp_set_ae_roi(%d) (%d bytes) FAILED (%d)\n", src->isp_id, src->opd_size, r);
        else
            printf("\33[33misp_set_ae_roi(%d) (%d bytes) SUCCESS (%d)\33[0m\n", src->isp_id, src->opd_size, r);
        QRT_Free(src->opd, 0);
        src->opd = nullptr;
        src->opd_size = 0;
        pushed = true;
    }
    if (!pushed)
        return 0;
    const int r = isp_update(src->isp_id);
    if (r != 0) {
        V5X6_TRACE(src, "isp_update(%d) FAILED (%d)\n", src->isp_id, r);
        return r;
    }
    return 0;
}

void v5x6vcapsrc_fetch_ae(V5x6VcapSrc* src, KroBuffer* buffer)
{
    // setformat may switch the statistics on, and allocate their block, while
    // frames flow; neither is read under the lock here.
    uint32_t* const ae_data = std::atomic_ref<uint32_t*>(src->ae_data).load(std::memory_order_acquire);
    if (!std::atomic_ref<uint8_t>(src->opd_tune).load(std::memory_order_relaxed) || !ae_data)
        return;
    if (isp_get_ae_data(src->isp_id, ae_data) == 0)
        kro_buffer_set_extradata(buffer, ae_data, kAeExtraDataLength);
    else
        V5X6_TRACE_AS(src, "kro_v5x6vcapsrc_create", "isp_get_ae_data(%X) failed (isp[%d])\n",
                      static_cast<unsigned>(reinterpret_cast<uintptr_t>(ae_data)), src->isp_id);
}

int v5x6vcapsrc_isp_shutdown(V5x6VcapSrc* src)
{
    const int stopped = isp_stop(src->isp_id);
    const int exited = isp_exit(src->isp_id);

    // The descriptor belongs to the ISP library once it reached an entity;
    // otherwise it is still ours to close.
    bool descriptor_handed = false;
    if (src->media) {
        isp_video_device* video = v5x6vcapsrc_isp_video(src);
        descriptor_handed = video && video->entity;
        isp_md_close(src->media);
        QRT_Free(video, 0);
    }
    media_dev_exit();
    if (!descriptor_handed)
        v5x6vcapsrc_close_device(src);
    src->fd = -1;

    // Later steps must not act on the closed handle.
    src->isp_id = -1;
    src->media = nullptr;
    if (src->stream)
        src->stream->isp_video_index = -1;
    return stopped | exited;
}
