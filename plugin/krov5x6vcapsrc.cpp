/*
 * The plugin shell: descriptor, instance init and finalize, and the small
 * exported functions.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "internal.h"
#include "ion.h"

static constexpr char kPluginName[] = "v4l2src";
static constexpr char kPluginAuthor[] = "krov5x6vcapsrc maintainers <camera-team@localhost>";
static constexpr char kDefaultDevice[] = "/dev/video0";

extern "C" {

int plugin_desc(KroPluginDesc* desc)
{
    desc->name = kPluginName;
    desc->author = kPluginAuthor;
    desc->instance_size = sizeof(V5x6VcapSrc);
    desc->init = kro_v5x6vcapsrc_init;
    return 0;
}

uint32_t kro_v5x6vcapsrc_get_size(void) { return sizeof(V5x6VcapSrc); }

int kro_v5x6vcapsrc_changestate(KroBaseSrc*, int) { return 0; }

int kro_v5x6vcapsrc_sync(KroBaseSrc*, KroBuffer*) { return 0; }

int64_t QRT_TIMEVALtoMS(const struct timeval* tv)
{
    return static_cast<int64_t>(tv->tv_sec) * 1000 + static_cast<int64_t>(tv->tv_usec) / 1000;
}

int kro_v5x6vcapsrc_init(KroBaseSrc* base)
{
    V5x6VcapSrc* src = v5x6vcapsrc_of(base);
    const int result = kro_basesrc_init(base);

    base->start = kro_v5x6vcapsrc_start;
    base->pause = nullptr;
    base->stop = kro_v5x6vcapsrc_stop;
    base->changestate = kro_v5x6vcapsrc_changestate;
    base->create = kro_v5x6vcapsrc_create;
    base->finalize = kro_v5x6vcapsrc_finalize;
    base->setformat = kro_v5x6vcapsrc_setformat;
    base->getformat = kro_v5x6vcapsrc_getformat;
    base->base_flag = 1;

    src->device = strdup(kDefaultDevice);
    src->width = 320;
    src->height = 240;
    src->io = V5X6_IO_MMAP;
    src->frame_index = 0;
    src->ae = 1;
    src->wdr = 0;
    src->media = nullptr;
    src->raw_bayer = 0;
    src->useisp = 0;
    src->isp_update_pending = 0;
    src->isp_ini = nullptr;
    src->isp_ini_size = 0;
    src->opd = nullptr;
    src->opd_size = 0;
    src->opd_tune = 0;
    src->ae_data = nullptr;
    src->isp_id = -1;
    src->input = -1;

    v5x6vcapsrc_ion_open(src);
    return result;
}

int kro_v5x6vcapsrc_finalize(KroBaseSrc* base)
{
    V5x6VcapSrc* src = v5x6vcapsrc_of(base);
    // The host releases the record once finalize returns, and every frame
    // out with downstream comes back through it: a started instance is
    // stopped, waiting for those frames (and for a stop already running on
    // another thread) as stop waits.
    v5x6vcapsrc_end_stream(src, true);
    kro_object_lock(src);
    if (src->ion_fd >= 0)
        close(src->ion_fd);
    free(src->device);
    src->device = nullptr;
    // Blobs and statistics of an instance that was configured but never
    // started (or set again after the last stop) would otherwise be lost.
    v5x6vcapsrc_release_intake(src);
    kro_object_unlock(src);
    return 0;
}

} // extern "C"

void v5x6vcapsrc_ion_open(V5x6VcapSrc* src)
{
    src->ion_fd = open(ION_DEVICE_PATH, O_RDONLY);
    if (src->ion_fd < 0)
        V5X6_TRACE(src, "open %s failed \n", ION_DEVICE_PATH);
}

void v5x6vcapsrc_close_device(V5x6VcapSrc* src)
{
    if (src->fd > 0)
        close(src->fd);
    src->fd = -1;
}

int v5x6vcapsrc_ioctl(int fd, unsigned long request, void* arg)
{
    int r;
    do {
        r = ioctl(fd, request, arg);
    } while (r == -1 && errno == EINTR);
    return r;
}

void v5x6vcapsrc_release_intake(V5x6VcapSrc* src)
{
    QRT_Free(src->isp_ini, 0);
    src->isp_ini = nullptr;
    src->isp_ini_size = 0;
    QRT_Free(src->opd, 0);
    src->opd = nullptr;
    src->opd_size = 0;
    src->opd_tune = 0;
    QRT_Free(src->ae_data, 0);
    src->ae_data = nullptr;
}
