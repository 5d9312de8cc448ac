/*
 * Property intake: copies the keys of a key/value structure into the
 * instance, derives the node index, loads the ISP blob files and normalises
 * a few values. Nothing is range-checked here; start is where bad values fail.
 */
#include <cstdlib>
#include <cstring>

#include "internal.h"

namespace {

constexpr char kSetformat[] = "kro_v5x6vcapsrc_setformat";

constexpr uint32_t fourcc(char a, char b, char c, char d)
{
    return v4l2_fourcc(a, b, c, d);
}

/* The decimal number that ends a path, 0 when it ends in no digit. */
int32_t trailing_index(const char* path)
{
    const size_t length = strlen(path);
    size_t first = length;
    while (first > 0 && path[first - 1] >= '0' && path[first - 1] <= '9')
        --first;
    return first == length ? 0 : atoi(path + first);
}

void take_device(V5x6VcapSrc* src, const char* path)
{
    free(src->device);
    src->device = strdup(path);
    src->video_index = src->device ? trailing_index(src->device) : 0;
}

/* The 32-bit keys, in the order they are read. */
struct Uint32Key {
    const char* key;
    uint32_t V5x6VcapSrc::* field;
};
constexpr Uint32Key kUint32Keys[] = {
    {"width", &V5x6VcapSrc::width},
    {"height", &V5x6VcapSrc::height},
    {"fps_d", &V5x6VcapSrc::fps_d},
    {"fps_n", &V5x6VcapSrc::fps_n},
    {"buffers", &V5x6VcapSrc::buffers},
    {"io", &V5x6VcapSrc::io},
    {"mplane", &V5x6VcapSrc::mplane},
    {"buffersize", &V5x6VcapSrc::buffersize},
    {"pixelformat", &V5x6VcapSrc::pixelformat},
    {"channel", &V5x6VcapSrc::channel},
    {"rotate", &V5x6VcapSrc::rotate},
    {"useisp", &V5x6VcapSrc::useisp},
    {"ae", &V5x6VcapSrc::ae},
    {"wdr", &V5x6VcapSrc::wdr},
};

enum class Blob { tuning, region };

/*
 * Reads a whole file into a new block and puts it in place of the blob the
 * instance holds. A block that cannot be had or a short read keeps the
 * previous blob: a half-filled one would be pushed to the ISP as if whole.
 */
void load_blob(V5x6VcapSrc* src, const char* path, Blob which)
{
    uint8_t** blob = which == Blob::tuning ? &src->isp_ini : &src->opd;
    int32_t* blob_size = which == Blob::tuning ? &src->isp_ini_size : &src->opd_size;

    QrtFile* file = QRT_FileOpen(path, 2);
    if (!file) {
        if (which == Blob::tuning)
            V5X6_TRACE_AS(src, kSetformat, "isp_ini (%s : not found)\n", path);
        return;
    }
    const int32_t size = QRT_FileSize(file);
    uint8_t* data = size >= 0 ? static_cast<uint8_t*>(V5X6_MALLOC_AS(kSetformat, static_cast<size_t>(size))) : nullptr;
    if (!data) {
        V5X6_TRACE_AS(src, kSetformat, "%s: no memory for %d bytes, blob kept\n", path,
                      size);
        QRT_FileClose(file);
        return;
    }
    const int32_t got = QRT_FileRead(file, data, size);
    QRT_FileClose(file);
    if (got != size) {
        V5X6_TRACE_AS(src, kSetformat, "%s: read %d of %d bytes, blob kept\n", path, got,
                      size);
        QRT_Free(data, 0);
        return;
    }
    QRT_Free(*blob, 0);
    *blob = data;
    *blob_size = size;
}

} // namespace

extern "C" int kro_v5x6vcapsrc_setformat(KroBaseSrc* base, KroStructure* format)
{
    V5x6VcapSrc* src = v5x6vcapsrc_of(base);

    if (const char* device = kro_structure_getvar_string(format, "device"))
        take_device(src, device);

    for (const Uint32Key& key : kUint32Keys) {
        uint32_t value = 0;
        if (kro_structure_getvar_uint32(format, key.key, &value) == 0)
            src->*key.field = value;
    }
    uint32_t input = 0;
    if (kro_structure_getvar_uint32(format, "input", &input) == 0)
        src->input = static_cast<int32_t>(input);

    // The frame path pushes the blobs while streaming: loading them and
    // raising the flag happen under the lock that the push takes too.
    kro_object_lock(src);
    if (const char* path = kro_structure_getvar_string(format, "ini_path"))
        load_blob(src, path, Blob::tuning);
    if (const char* path = kro_structure_getvar_string(format, "opd_path"))
        load_blob(src, path, Blob::region);

    uint8_t opd_tune = 0;
    const int status = kro_structure_getvar_bool(format, "opd_tune", &opd_tune);
    // The frame path's statistics fetch reads both without the lock.
    if (status == 0) {
        if (!src->ae_data)
            std::atomic_ref<uint32_t*>(src->ae_data)
                .store(static_cast<uint32_t*>(V5X6_CALLOC_AS(kSetformat, 256, 4)), std::memory_order_release);
        std::atomic_ref<uint8_t>(src->opd_tune).store(opd_tune, std::memory_order_relaxed);
    } else {
        std::atomic_ref<uint8_t>(src->opd_tune).store(0, std::memory_order_relaxed);
    }

    if (src->input == -1)
        src->input = 0;
    if (src->width == 0 || src->height == 0)
        V5X6_TRACE_AS(src, kSetformat, "Invalid width(%d) height(%d)\n", src->width,
                      src->height);
    if (src->pixelformat == fourcc('I', '4', '2', '0'))
        src->pixelformat = V4L2_PIX_FMT_YUV420;
    if (src->useisp != 0 && src->isp_id == 0 && (src->isp_ini_size > 0 || src->opd_size > 0))
        v5x6vcapsrc_set_update_pending(src, 1);
    kro_object_unlock(src);

    return status;
}
