/*
 * Property intake: copies the keys of a key/value structure into the
 * instance, derives the node index, loads the ISP blob files and normalises
 * a few values. Nothing is range-checked here; start is where bad values fail.
 */
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "internal.h"

namespace {

constexpr char kSetformat[] = "kro_v5x6vcapsrc_setformat";

constexpr uint32_t fourcc(char a, char b, char c, char d)
{
    return v4l2_fourcc(a, b, c, d);
}

/*
 * The decimal number that ends a path, 0 when it ends in no digit, -1 when
 * the run of digits does not fit an index (start refuses that path).
 */
int32_t trailing_index(const char* path)
{
    const char* const end = path + strlen(path);
    const char* first = end;
    while (first > path && first[-1] >= '0' && first[-1] <= '9')
        --first;
    if (first == end)
        return 0;
    int32_t index = 0;
    const std::from_chars_result parsed = std::from_chars(first, end, index);
    return parsed.ec == std::errc{} ? index : -1;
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

/* One blob file's content, read before it takes the place of the instance's. */
struct LoadedBlob {
    bool loaded = false;          // false: the instance keeps what it holds
    uint8_t* data = nullptr;      // null for an empty file
    int32_t size = 0;
};

/*
 * A read's result is a byte count short of the size. A target's read may
 * instead give 0 as a status or 1 as a count of one whole item: those two
 * are taken as a whole read, since they cannot be told from a count.
 */
constexpr bool is_short_read(int32_t got, int32_t size)
{
    return got > 1 && got < size;
}
static_assert(is_short_read(5, 4096) && !is_short_read(4096, 4096));
static_assert(!is_short_read(0, 4096) && !is_short_read(1, 4096));

/*
 * Reads a whole blob file into a new block, touching no instance field, so
 * that a slow file (a FIFO, a network file system) stalls neither create nor
 * the buffer releases. A file too large for any tuning, a block that cannot
 * be had or a failed read keeps the previous blob: a half-filled one would be
 * pushed to the ISP as if whole.
 */
LoadedBlob read_blob(V5x6VcapSrc* src, const char* path, bool traced_when_missing)
{
    QrtFile* file = QRT_FileOpen(path, 2);
    if (!file) {
        if (traced_when_missing)
            V5X6_TRACE_AS(src, kSetformat, "isp_ini (%s : not found)\n", path);
        return {};
    }
    LoadedBlob blob;
    const int32_t size = QRT_FileSize(file);
    if (size < 0) {
        V5X6_TRACE_AS(src, kSetformat, "%s: size unknown (%d), blob kept\n", path, size);
    } else if (size > V5X6_BLOB_FILE_LIMIT) {
        V5X6_TRACE_AS(src, kSetformat, "%s: %d bytes, beyond the %d of a blob file, blob kept\n", path, size,
                      V5X6_BLOB_FILE_LIMIT);
    } else if (size == 0) {
        // Nothing to read or push; what QRT_Malloc(0) gives is the host's.
        blob.loaded = true;
    } else if (auto* data = static_cast<uint8_t*>(V5X6_MALLOC_AS(kSetformat, static_cast<size_t>(size))); !data) {
        V5X6_TRACE_AS(src, kSetformat, "%s: no memory for %d bytes, blob kept\n", path, size);
    } else if (const int32_t got = QRT_FileRead(file, data, size); got < 0) {
        V5X6_TRACE_AS(src, kSetformat, "%s: read failed (%d), blob kept\n", path, got);
        QRT_Free(data, 0);
    } else if (is_short_read(got, size)) {
        // A file under /sys or /proc states a size it does not hold, and a
        // file being rewritten shrinks: the rest of the block is not tuning.
        V5X6_TRACE_AS(src, kSetformat, "%s: read %d of %d bytes, blob kept\n", path, got, size);
        QRT_Free(data, 0);
    } else {
        blob = {true, data, size};
    }
    QRT_FileClose(file);
    return blob;
}

/* Puts a loaded blob in place of the field pair's; gives back the replaced
 * block for release after the lock. */
uint8_t* swap_in(const LoadedBlob& blob, uint8_t*& field, int32_t& field_size)
{
    if (!blob.loaded)
        return nullptr;
    uint8_t* const replaced = field;
    field = blob.data;
    field_size = blob.size;
    return replaced;
}

} // namespace

extern "C" int kro_v5x6vcapsrc_setformat(KroBaseSrc* base, KroStructure* format)
{
    V5x6VcapSrc* src = v5x6vcapsrc_of(base);

    // Under the lock: while streaming, create and getformat read these
    // fields (useisp) under it.
    kro_object_lock(src);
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
    kro_object_unlock(src);

    // Read outside the lock: the push, create and buffer releases take it.
    LoadedBlob tuning, region;
    if (const char* path = kro_structure_getvar_string(format, "ini_path"))
        tuning = read_blob(src, path, true);
    if (const char* path = kro_structure_getvar_string(format, "opd_path"))
        region = read_blob(src, path, false);

    // The frame path pushes the blobs while streaming: they are swapped in,
    // and the flag raised, under the lock that the push takes too.
    kro_object_lock(src);
    uint8_t* const old_tuning = swap_in(tuning, src->isp_ini, src->isp_ini_size);
    uint8_t* const old_region = swap_in(region, src->opd, src->opd_size);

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
    QRT_Free(old_tuning, 0);
    QRT_Free(old_region, 0);

    return status;
}
