/*
 * krov5x6vcapsrc: a V4L2 capture source for the kro media framework.
 *
 * The instance record and the plugin's exported entry points. The host
 * allocates the record zero-filled with the size from plugin_desc and passes
 * it first to every entry point.
 */
#pragma once

#include <stdint.h>
#include <sys/time.h>
#include <linux/videodev2.h>

#include "isp.h"
#include "kro.h"
#include "qrt.h"

#ifdef __cplusplus
extern "C" {
#endif

#define V5X6VCAPSRC_EXPORT __attribute__((visibility("default")))

/* Where each plane of one driver buffer lives. Slot i is driver buffer i. */
typedef struct V5x6VcapSlot {
    void* start[VIDEO_MAX_PLANES];
    uintptr_t offset[VIDEO_MAX_PLANES];   /* driver handle: mmap offset or user pointer */
    uint32_t length[VIDEO_MAX_PLANES];
} V5x6VcapSlot;

/* I/O methods of the "io" property. */
enum {
    V5X6_IO_READ = 0,
    V5X6_IO_MMAP = 1,
    V5X6_IO_USERPTR = 2,
};

/* What one run of the stream was set up with (plugin/internal.h). */
struct V5x6VcapStream;

typedef struct V5x6VcapSrc {
    KroBaseSrc base;

    char* device;                 /* strdup'ed node path */
    int32_t video_index;          /* number at the end of device */
    uint32_t width;
    uint32_t height;
    int32_t fd;                   /* capture node, -1 when closed */
    V5x6VcapSlot* slots;          /* one per driver buffer */
    uint32_t fps_d;
    uint32_t fps_n;
    struct v4l2_buffer* descs;    /* one per list node */
    uint32_t buffers;
    uint32_t buffersize;          /* bytes of each user-pointer buffer */
    uint32_t io;
    uint32_t frame_index;         /* ring index of the next expected buffer */
    uint32_t used_count;          /* buffers out with downstream; read unlocked by stop */
    uint32_t pixelformat;
    uint32_t device_format;       /* what the driver is asked for */
    uint32_t channel;
    struct timeval first_ts;      /* driver time of the first frame since start */
    int64_t last_pts;
    int32_t isp_id;               /* -1: no ISP channel */
    uint32_t rotate;
    uint32_t mplane;              /* requested, then the driver's plane count */
    struct v4l2_plane* planes;    /* mplane entries shared by every multi-planar request */
    struct isp_media_dev* media;
    QrtList* free_list;           /* nodes whose descriptors may be dequeued into */
    QrtList* used_list;           /* nodes whose buffers are out with downstream */
    int32_t ion_fd;
    uint32_t ae;
    uint32_t wdr;
    int32_t input;
    uint32_t useisp;
    uint8_t raw_bayer;
    uint8_t isp_update_pending;
    uint8_t* isp_ini;
    int32_t isp_ini_size;
    uint8_t* opd;
    int32_t opd_size;
    uint8_t opd_tune;
    uint32_t* ae_data;            /* 256 words of AE statistics */
    struct V5x6VcapStream* stream; /* from a start attempt to its stop; null between runs */
} V5x6VcapSrc;

V5X6VCAPSRC_EXPORT int plugin_desc(KroPluginDesc* desc);
V5X6VCAPSRC_EXPORT int kro_v5x6vcapsrc_init(KroBaseSrc* src);
V5X6VCAPSRC_EXPORT int kro_v5x6vcapsrc_finalize(KroBaseSrc* src);
V5X6VCAPSRC_EXPORT int kro_v5x6vcapsrc_start(KroBaseSrc* src);
V5X6VCAPSRC_EXPORT int kro_v5x6vcapsrc_stop(KroBaseSrc* src);
V5X6VCAPSRC_EXPORT int kro_v5x6vcapsrc_setformat(KroBaseSrc* src, KroStructure* format);
V5X6VCAPSRC_EXPORT int kro_v5x6vcapsrc_getformat(KroBaseSrc* src, KroStructure* format);
V5X6VCAPSRC_EXPORT int kro_v5x6vcapsrc_changestate(KroBaseSrc* src, int state);
V5X6VCAPSRC_EXPORT uint32_t kro_v5x6vcapsrc_get_size(void);
V5X6VCAPSRC_EXPORT int kro_v5x6vcapsrc_sync(KroBaseSrc* src, KroBuffer* buffer);
V5X6VCAPSRC_EXPORT int kro_v5x6vcapsrc_buffer_finalize(KroBuffer* buffer);
V5X6VCAPSRC_EXPORT int v5x6vcapsrc_video_init(V5x6VcapSrc* src, struct isp_video_device* video);
V5X6VCAPSRC_EXPORT int64_t QRT_TIMEVALtoMS(const struct timeval* tv);

/* Reached only through the create slot of the method table. */
KroBuffer* kro_v5x6vcapsrc_create(KroBaseSrc* src);

#ifdef __cplusplus
}

static_assert(offsetof(V5x6VcapSrc, base) == 0, "the base record comes first");
#if defined(__arm__)
static_assert(sizeof(struct timeval) == 8, "32-bit time_t: first_ts is two 32-bit words");
static_assert(sizeof(V5x6VcapSrc) == 384, "instance record size on the 32-bit target");
#endif
#endif
