/*
 * The capture buffer pool: asks the driver for buffers, records where each
 * plane lives, paints the rows below the requested height, queues every
 * buffer, and builds the free and used lists that frames cycle through.
 */
#include <cerrno>
#include <cstring>
#include <span>
#include <sys/mman.h>

#include "internal.h"

namespace {

/* Paint modes of v5x6vcapsrc_fill_rows. */
constexpr uint32_t kFillLuma = 1;
// The modes are tested as bits and the first match wins, in the order luma-chroma, luma, chroma,
// so a call passes one of them and does not combine them.
constexpr uint32_t kFillChroma = 2;
constexpr uint32_t kFillLumaChroma = 4;

constexpr uint8_t kBlackLuma = 0;
// The middle of the 8-bit range stands for no colour, so together with zero luma the painted rows
// come out black rather than tinted.
constexpr uint8_t kNeutralChroma = 127;

/*
 * Warns when a plane cannot hold the requested height and paints the rows
 * it has beyond it, so that they show black rather than stale memory.
 */
void check_capacity(V5x6VcapSrc* src, void* plane, uint32_t length, uint32_t capacity, uint32_t mode)
{
    const V5x6VcapStream* const stream = src->stream;
    // A short plane is only reported: set-up goes on, and the negative row count below keeps the
    // painting from running.
    if (capacity < stream->height)
        V5X6_TRACE_AS(src, "v5x6vcapsrc_init_mmap", "allocated size is less than resolution! (%d bytes allocated)\n",
                      length);
    // Both operands are unsigned, so they are widened before the subtraction: capacity 1088 with
    // height 1080 gives 8 spare rows, and capacity 1072 gives -8 instead of a huge positive count.
    const int64_t spare_rows = static_cast<int64_t>(capacity) - static_cast<int64_t>(stream->height);
    if (spare_rows > 0)
        v5x6vcapsrc_fill_rows(static_cast<int32_t>(stream->width), static_cast<int32_t>(stream->height),
                              static_cast<int32_t>(spare_rows), static_cast<uint8_t*>(plane), mode);
}

/* Maps one plane of the driver's buffer; the mapping is recorded only when it worked. */
bool map_plane(V5x6VcapSrc* src, V5x6VcapSlot& slot, unsigned plane, uint32_t length, uintptr_t offset)
{
    // Length and offset are stored even when mapping fails; only a non-null start marks a plane as
    // mapped, and the release paths test just that.
    slot.length[plane] = length;
    slot.offset[plane] = offset;
    void* start = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, src->fd, static_cast<off_t>(offset));
    if (start == MAP_FAILED) {
        // The error is copied before tracing, because the calls made for the trace may change
        // errno.
        const int err = errno;
        V5X6_TRACE_AS(src, "v5x6vcapsrc_init_mmap", "mmap failed err(%d):%s\n", err, strerror(err));
        return false;
    }
    slot.start[plane] = start;
    return true;
}

/* A buffer whose set-up failed before it was queued is not counted in
 * `buffers`, so teardown would never reach it: release it here. */
void unmap_slot(V5x6VcapSlot& slot)
{
    // Walking every possible plane is correct for a half-mapped slot too: the slot array is
    // allocated zeroed, so planes not reached still have a null start.
    for (unsigned p = 0; p < VIDEO_MAX_PLANES; ++p) {
        if (slot.start[p])
            munmap(slot.start[p], slot.length[p]);
        // Clearing the pointer keeps a later release from unmapping the same address twice.
        slot.start[p] = nullptr;
    }
}

/* Sets up and queues memory-mapped buffer `index`; false after its trace. */
bool setup_mmap_buffer(V5x6VcapSrc* src, uint32_t index)
{
    const V5x6VcapStream* const stream = src->stream;
    const bool multi_planar = v5x6vcapsrc_is_mplane(stream);
    V5x6VcapSlot& slot = src->slots[index];

    v4l2_buffer desc{};
    desc.index = index;
    desc.type = v5x6vcapsrc_buf_type(stream);
    desc.memory = V4L2_MEMORY_MMAP;
    if (multi_planar) {
        memset(src->planes, 0, stream->mplane * sizeof(v4l2_plane));
        // For a multi-planar buffer the length field is the number of entries in the plane table,
        // not a byte count; the query then fills those entries with each plane's size and offset.
        desc.length = stream->mplane;
        desc.m.planes = src->planes;
    } else {
        // This is only a starting value: the query replaces it with the driver's own buffer size,
        // and that size is what gets mapped.
        desc.length = stream->buffersize;
    }
    if (v5x6vcapsrc_ioctl(src->fd, VIDIOC_QUERYBUF, &desc) == -1) {
        const int err = errno;
        V5X6_TRACE_AS(src, "v5x6vcapsrc_init_mmap", "QUERYBUF failed err(%d):%s\n", err, strerror(err));
        return false;
    }

    if (!multi_planar) {
        if (!map_plane(src, slot, 0, desc.length, desc.m.offset))
            return false;
        // The buffer is taken as a luma plane followed by chroma of half its size.
        const uint32_t capacity = ((2 * desc.length) / 3) / stream->width;
        // With width 1920 and 3133440 bytes, two thirds is 2088960 bytes of luma, or 1088 rows; a
        // requested height of 1080 leaves 8 rows to paint.
        check_capacity(src, slot.start[0], desc.length, capacity, kFillLumaChroma);
    } else {
        for (uint32_t p = 0; p < stream->mplane; ++p) {
            const v4l2_plane& plane = src->planes[p];
            // Planes before this one may already be mapped, so a failure here undoes the whole
            // slot; the single-plane case has nothing to undo.
            if (!map_plane(src, slot, p, plane.length, plane.m.mem_offset)) {
                unmap_slot(slot);
                return false;
            }
            // Plane 0 holds one byte per pixel, while a later plane is taken as half a byte per
            // pixel, hence the doubling: 1044480 bytes at width 1920 also give 1088 rows.
            const uint32_t capacity = p == 0 ? plane.length / stream->width : (2 * plane.length) / stream->width;
            check_capacity(src, slot.start[p], plane.length, capacity, p == 0 ? kFillLuma : kFillChroma);
        }
    }

    // Queueing comes after the painting because from here on the driver owns the buffer and may
    // write a frame into it. The descriptor filled by the query is reused as it stands.
    if (v5x6vcapsrc_ioctl(src->fd, VIDIOC_QBUF, &desc) == -1) {
        const int err = errno;
        V5X6_TRACE_AS(src, "v5x6vcapsrc_init_mmap", "VIDIOC_QBUF failed '%s': %d, %s\n", stream->device, err,
                      strerror(err));
        unmap_slot(slot);
        return false;
    }
    return true;
}

/* Allocates and queues user-pointer buffer `index`; false after its trace. */
bool setup_userptr_buffer(V5x6VcapSrc* src, uint32_t index, const v4l2_format& format)
{
    const V5x6VcapStream* const stream = src->stream;
    const bool multi_planar = v5x6vcapsrc_is_mplane(stream);
    V5x6VcapSlot& slot = src->slots[index];
    // A multi-planar driver needs one block per plane, each as large as the
    // driver's plane size; a single-plane buffer is one block of buffersize.
    const uint32_t plane_count = multi_planar ? stream->mplane : 1;
    for (uint32_t p = 0; p < plane_count; ++p) {
        const uint32_t size = multi_planar ? format.fmt.pix_mp.plane_fmt[p].sizeimage : stream->buffersize;
        // On any failure in this function the blocks allocated so far stay in the slot, and the
        // caller frees them.
        slot.length[p] = size;
        slot.start[p] = V5X6_MALLOC_AS("v5x6vcapsrc_init_userptr", size);
        if (!slot.start[p]) {
            V5X6_TRACE_AS(src, "v5x6vcapsrc_init_userptr", "Out of memory\n");
            V5X6_TRACE_AS(src, "v5x6vcapsrc_init_userptr", "out of memory\n");
            return false;
        }
        // A user-pointer block has no device offset, so its address stands in; wrapping a dequeued
        // frame stores the driver's user pointer in the same field.
        slot.offset[p] = reinterpret_cast<uintptr_t>(slot.start[p]);
    }

    v4l2_buffer desc{};
    // A local table is enough, since the driver reads it during the queue call and the slot keeps
    // the addresses and lengths.
    v4l2_plane planes[VIDEO_MAX_PLANES]{};
    desc.index = index;
    desc.type = v5x6vcapsrc_buf_type(stream);
    desc.memory = V4L2_MEMORY_USERPTR;
    if (multi_planar) {
        for (uint32_t p = 0; p < plane_count; ++p) {
            planes[p].m.userptr = reinterpret_cast<unsigned long>(slot.start[p]);
            planes[p].length = slot.length[p];
        }
        desc.length = plane_count;
        desc.m.planes = planes;
    } else {
        desc.m.userptr = reinterpret_cast<unsigned long>(slot.start[0]);
        desc.length = stream->buffersize;
    }
    if (v5x6vcapsrc_ioctl(src->fd, VIDIOC_QBUF, &desc) == -1) {
        const int err = errno;
        V5X6_TRACE_AS(src, "v5x6vcapsrc_init_userptr", "VIDIOC_QBUF failed '%s': %d, %s\n", stream->device, err,
                      strerror(err));
        return false;
    }
    return true;
}

void free_userptr_slot(V5x6VcapSlot& slot)
{
    for (void*& start : slot.start) {
        QRT_Free(start, 0);
        start = nullptr;
    }
}

} // namespace

// Paints `rows` rows from `first_row` on, at `width` bytes per luma row and half that per chroma
// row. A null plane or a row count of zero or less is a no-op, and the result is 0 in every case.
int v5x6vcapsrc_fill_rows(int32_t width, int32_t first_row, int32_t rows, uint8_t* plane, uint32_t mode)
{
    if (!plane || rows <= 0)
        return 0;
    // 64-bit products: the row counts come from driver lengths.
    const int64_t w = width, f = first_row, n = rows;
    if (mode & kFillLumaChroma) {
        // For width 1920, first row 1080 and 8 rows, luma is painted from byte 2073600 for 15360
        // bytes. Chroma starts after all 1088 luma rows, at 2088960, and skips 1036800 bytes of
        // picture, so 7680 bytes are painted from 3125760 up to the buffer's end at 3133440.
        memset(plane + f * w, kBlackLuma, static_cast<size_t>(n * w));
        memset(plane + (f + n) * w + (f * w) / 2, kNeutralChroma, static_cast<size_t>((n * w) / 2));
    } else if (mode & kFillLuma) {
        memset(plane + f * w, kBlackLuma, static_cast<size_t>(n * w));
    } else if (mode & kFillChroma) {
        // Here the plane holds chroma alone, so the offset counts only the chroma rows of the
        // picture: 1036800 for 1080 rows of width 1920.
        memset(plane + (f * w) / 2, kNeutralChroma, static_cast<size_t>((n * w) / 2));
    }
    return 0;
}

// Expects the wanted count in the stream's `buffers` and leaves there the number of buffers
// actually queued. A failure returns -1 with the arrays and earlier buffers still in place for
// teardown.
int v5x6vcapsrc_init_mmap(V5x6VcapSrc* src)
{
    V5x6VcapStream* const stream = src->stream;
    v4l2_requestbuffers request{};
    request.count = stream->buffers;
    request.type = v5x6vcapsrc_buf_type(stream);
    request.memory = V4L2_MEMORY_MMAP;
    if (v5x6vcapsrc_ioctl(src->fd, VIDIOC_REQBUFS, &request) < 0) {
        const int err = errno;
        V5X6_TRACE(src, "%s does not support memory mapping err(%d):%s\n", stream->device, err, strerror(err));
        return -1;
    }
    // Memory mapping insists on the exact count, whereas the user-pointer path accepts whatever
    // non-zero number the driver grants.
    if (request.count != stream->buffers) {
        V5X6_TRACE(src, "Insufficient buffer memory on %s (%d != %d)\n", stream->device, request.count,
                   stream->buffers);
        return -1;
    }
    // The granted count is kept apart because `buffers` is restarted below as a progress counter.
    const uint32_t granted = request.count;

    src->slots = static_cast<V5x6VcapSlot*>(V5X6_CALLOC(granted, sizeof(V5x6VcapSlot)));
    if (!src->slots) {
        V5X6_TRACE(src, "Out of memory\n");
        return -1;
    }
    src->planes = static_cast<v4l2_plane*>(V5X6_CALLOC(stream->mplane, sizeof(v4l2_plane)));
    if (!src->planes) {
        V5X6_TRACE(src, "Out of memory\n");
        return -1;
    }

    // The stream's own field is the loop counter, so it names just the finished buffers at any
    // moment: if index 2 fails, it stays at 2 and teardown releases slots 0 and 1.
    for (stream->buffers = 0; stream->buffers < granted; ++stream->buffers) {
        if (!setup_mmap_buffer(src, stream->buffers))
            return -1;
    }
    return 0;
}

// The format must be the one the driver settled on, since its per-plane sizes decide how much is
// allocated for multi-planar buffers.
int v5x6vcapsrc_init_userptr(V5x6VcapSrc* src, const v4l2_format& format)
{
    V5x6VcapStream* const stream = src->stream;
    v4l2_requestbuffers request{};
    request.count = stream->buffers;
    request.type = v5x6vcapsrc_buf_type(stream);
    request.memory = V4L2_MEMORY_USERPTR;
    if (v5x6vcapsrc_ioctl(src->fd, VIDIOC_REQBUFS, &request) == -1) {
        if (errno == EINVAL)
            V5X6_TRACE(src, "VIDIOC_REQBUFS, does not support user pointer\n");
        else
            V5X6_TRACE(src, "VIDIOC_REQBUFS failed.\n");
        return -1;
    }
    const uint32_t granted = request.count;
    if (granted == 0) {
        V5X6_TRACE(src, "VIDIOC_REQBUFS granted no buffers on %s\n", stream->device);
        return -1;
    }
    // A driver may grant more than was asked: every granted buffer gets a slot.
    const uint32_t slot_count = granted > stream->buffers ? granted : stream->buffers;
    src->slots = static_cast<V5x6VcapSlot*>(V5X6_CALLOC(slot_count, sizeof(V5x6VcapSlot)));
    if (!src->slots) {
        V5X6_TRACE(src, "Out of memory");
        return -1;
    }
    // Every multi-planar dequeue needs the shared plane table, whatever the
    // memory type of the buffers.
    src->planes = static_cast<v4l2_plane*>(V5X6_CALLOC(stream->mplane, sizeof(v4l2_plane)));
    if (!src->planes) {
        V5X6_TRACE(src, "Out of memory");
        return -1;
    }

    for (stream->buffers = 0; stream->buffers < granted; ++stream->buffers) {
        if (!setup_userptr_buffer(src, stream->buffers, format)) {
            // The failed slot lies just outside the count that teardown walks, so its blocks are
            // freed here.
            free_userptr_slot(src->slots[stream->buffers]);
            return -1;
        }
    }
    return 0;
}

// Involves no driver request: each slot gets one heap block that a later read() fills. No plane
// table is allocated, because read i/o treats a frame of any layout as one block.
int v5x6vcapsrc_init_read(V5x6VcapSrc* src, uint32_t image_size)
{
    const V5x6VcapStream* const stream = src->stream;
    src->slots = static_cast<V5x6VcapSlot*>(V5X6_CALLOC(stream->buffers, sizeof(V5x6VcapSlot)));
    if (!src->slots) {
        V5X6_TRACE(src, "Out of memory\n");
        return -1;
    }
    for (V5x6VcapSlot& slot : std::span(src->slots, stream->buffers)) {
        slot.start[0] = V5X6_MALLOC(image_size);
        if (!slot.start[0]) {
            V5X6_TRACE(src, "Out of memory\n");
            // `buffers` still holds the full count here, so teardown also visits slots without a
            // block; their start is null from the zeroed allocation.
            return -1;
        }
        slot.length[0] = image_size;
    }
    return 0;
}

// Must run after the buffers are set up, because it makes one descriptor for each buffer in the
// final count. All of them start on the free list.
int v5x6vcapsrc_init_lists(V5x6VcapSrc* src)
{
    const V5x6VcapStream* const stream = src->stream;
    src->free_list = QRT_ListCreate();
    src->used_list = QRT_ListCreate();
    src->descs = static_cast<v4l2_buffer*>(V5X6_CALLOC(stream->buffers, sizeof(v4l2_buffer)));
    if (!src->descs) {
        V5X6_TRACE_AS(src, "v5x6vcapsrc_init_device", "Out of memory\n");
        return -1;
    }
    // Each node points into the descriptor array, and read i/o gets its slot index from that
    // position. With driver buffers a node has no fixed slot: the dequeue writes the index into
    // its descriptor.
    for (v4l2_buffer& desc : std::span(src->descs, stream->buffers))
        QRT_ListAddTail(src->free_list, QRT_List_Node_new_data(&desc));
    return 0;
}

// Frees only the memory behind one slot, not the slot itself. Both full teardown and the return of
// a single frame after its instance was finalized come through here.
void v5x6vcapsrc_release_slot(V5x6VcapSrc* src, V5x6VcapSlot& slot)
{
    const V5x6VcapStream* const stream = src->stream;
    switch (stream->io) {
    case V5X6_IO_MMAP: {
        const uint32_t plane_count = v5x6vcapsrc_is_mplane(stream) ? stream->mplane : 1;
        for (uint32_t p = 0; p < plane_count && p < VIDEO_MAX_PLANES; ++p) {
            // A failed unmap is traced and the pointer is cleared all the same, so it is not tried
            // again.
            if (slot.start[p] && munmap(slot.start[p], slot.length[p]) == -1) {
                const int err = errno;
                V5X6_TRACE_AS(src, "v5x6vcapsrc_uninit_device", "munmap error '%s': %d, %s\n", stream->device, err,
                              strerror(err));
            }
            slot.start[p] = nullptr;
        }
        break;
    }
    // Both modes keep their frames in heap blocks, so they share one way of freeing them.
    case V5X6_IO_READ:
    case V5X6_IO_USERPTR:
        free_userptr_slot(slot);
        break;
    default:
        break;
    }
}

void v5x6vcapsrc_uninit_device(V5x6VcapSrc* src)
{
    // Set-up that failed before the slot array existed has no frame memory to release. The array,
    // the plane table and the lists are left alone here.
    if (!src->slots)
        return;
    for (V5x6VcapSlot& slot : std::span(src->slots, src->stream->buffers))
        v5x6vcapsrc_release_slot(src, slot);
}
