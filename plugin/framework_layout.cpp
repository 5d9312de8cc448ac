/*
 * The records the plugin shares with the framework, the utility library and
 * the ISP library must have, in the declarations it is compiled against, the
 * layout those libraries were built with. host/ is our reading of those
 * declarations; a framework SDK brings its own copy (KRO_FRAMEWORK_INCLUDE_DIR).
 * Here the copy in use is held to host/'s layout on the same ABI, so that a
 * different member order or width stops the build at the member concerned
 * instead of making the plugin write into the wrong words at run time.
 * Nothing here generates code.
 */
#include <cstddef>

#include "ion.h"
#include "isp.h"
#include "krov5x6vcapsrc.h"
#include "qrt.h"

namespace {

// Compares record sizes and member offsets with constants while compiling. Layout names each
// number to be checked, and the preprocessor picks one kExpected table for the ABI being built.
// Two macros then turn each table entry into a static_assert on sizeof or offsetof, with the
// record, the member and the ABI in the message. On an ABI with no table, KRO_LAYOUT_ABI stays
// undefined and the checks are skipped. A new check needs a field here, a value in both tables and
// a macro line below.
struct Layout {
    size_t instance_size, base_size, buffer_size, memory_size, desc_size, list_node_size,
        isp_video_device_size, flush_range_size;
    size_t instance_device;
    size_t base_trace_ctx, base_base_flag, base_notify_policy, base_notify_count, base_start,
        base_pause, base_stop, base_changestate, base_create, base_flush, base_finalize,
        base_setformat, base_getformat;
    size_t buffer_pts, buffer_duration, buffer_marker, buffer_frame_type, buffer_channel,
        buffer_index, buffer_owner, buffer_sync;
    size_t memory_addr, memory_size_member, memory_offset;
    size_t desc_name, desc_author, desc_instance_size, desc_init;
    size_t list_node_data;
    size_t video_index, video_isp_id, video_entity, video_media, entity_fd, media_mdev,
        media_video_dev;
    size_t flush_start, flush_end;
};

// What host/ gives on each ABI the product is built for.
#if defined(__arm__) && defined(__ARM_PCS_VFP) && __SIZEOF_POINTER__ == 4
#define KRO_LAYOUT_ABI "armhf"
// Initializers must keep the declaration order of Layout. A field left out becomes 0 without an
// error here, so its check then fails unless the member really sits at offset 0. Method slots are
// 4 bytes apart: start is at 16, and getformat, eight slots on, at 16 + 8 * 4 = 48.
constexpr Layout kExpected{
    .instance_size = 384, .base_size = 220, .buffer_size = 40, .memory_size = 12,
    .desc_size = 16, .list_node_size = 12, .isp_video_device_size = 248, .flush_range_size = 8,
    .instance_device = 220,
    .base_trace_ctx = 0, .base_base_flag = 4, .base_notify_policy = 8, .base_notify_count = 12,
    .base_start = 16, .base_pause = 20, .base_stop = 24, .base_changestate = 28,
    .base_create = 32, .base_flush = 36, .base_finalize = 40, .base_setformat = 44,
    .base_getformat = 48,
    .buffer_pts = 0, .buffer_duration = 8, .buffer_marker = 16, .buffer_frame_type = 20,
    .buffer_channel = 24, .buffer_index = 28, .buffer_owner = 32, .buffer_sync = 36,
    .memory_addr = 0, .memory_size_member = 4, .memory_offset = 8,
    .desc_name = 0, .desc_author = 4, .desc_instance_size = 8, .desc_init = 12,
    .list_node_data = 8,
    .video_index = 0, .video_isp_id = 4, .video_entity = 8, .video_media = 244, .entity_fd = 304,
    .media_mdev = 0, .media_video_dev = 8,
    .flush_start = 0, .flush_end = 4,
};
#elif defined(__x86_64__) && __SIZEOF_POINTER__ == 8
// Defining this name is what enables the checks further down. The pointer-size test keeps out x32,
// which also defines __x86_64__ but has 4-byte pointers.
#define KRO_LAYOUT_ABI "x86_64"
// Wider pointers bring padding: notify_count ends at 20, so start moves up to 24 to be 8-byte
// aligned, and getformat lands at 24 + 8 * 8 = 88.
constexpr Layout kExpected{
    .instance_size = 656, .base_size = 432, .buffer_size = 48, .memory_size = 24,
    .desc_size = 32, .list_node_size = 24, .isp_video_device_size = 248, .flush_range_size = 16,
    .instance_device = 432,
    .base_trace_ctx = 0, .base_base_flag = 8, .base_notify_policy = 12, .base_notify_count = 16,
    .base_start = 24, .base_pause = 32, .base_stop = 40, .base_changestate = 48,
    .base_create = 56, .base_flush = 64, .base_finalize = 72, .base_setformat = 80,
    .base_getformat = 88,
    .buffer_pts = 0, .buffer_duration = 8, .buffer_marker = 16, .buffer_frame_type = 20,
    .buffer_channel = 24, .buffer_index = 28, .buffer_owner = 32, .buffer_sync = 40,
    .memory_addr = 0, .memory_size_member = 8, .memory_offset = 16,
    .desc_name = 0, .desc_author = 8, .desc_instance_size = 16, .desc_init = 24,
    .list_node_data = 16,
    .video_index = 0, .video_isp_id = 4, .video_entity = 8, .video_media = 240, .entity_fd = 304,
    .media_mdev = 0, .media_video_dev = 16,
    .flush_start = 0, .flush_end = 8,
};
#endif

#ifdef KRO_LAYOUT_ABI
// The compiler's note under a failed check shows the two numbers compared.
#define KRO_LAYOUT_SIZE(record, field)                                                          \
    static_assert(sizeof(record) == kExpected.field,                                           \
                  "framework headers: sizeof(" #record ") differs from host/'s layout on "     \
                  KRO_LAYOUT_ABI "; the plugin cannot be built against these declarations")
// The third argument names a Layout field, not a member of the record. Only the position is
// compared: a member whose type changes but which stays at its offset passes.
#define KRO_LAYOUT_AT(record, member, field)                                                    \
    static_assert(offsetof(record, member) == kExpected.field,                                 \
                  "framework headers: " #record "." #member " is not at the offset host/ "     \
                  "puts it on " KRO_LAYOUT_ABI "; the plugin cannot be built against these "    \
                  "declarations")

KRO_LAYOUT_SIZE(KroBaseSrc, base_size);
// plugin_desc reports this same sizeof to the host, which allocates the instance from it. Members
// behind device count here only through the total.
KRO_LAYOUT_SIZE(V5x6VcapSrc, instance_size);
KRO_LAYOUT_SIZE(KroBuffer, buffer_size);
KRO_LAYOUT_SIZE(KroMemory, memory_size);
KRO_LAYOUT_SIZE(KroPluginDesc, desc_size);
KRO_LAYOUT_SIZE(QrtListNode, list_node_size);
KRO_LAYOUT_SIZE(isp_video_device, isp_video_device_size);
KRO_LAYOUT_SIZE(ion_flush_range, flush_range_size);

// Equal to base_size in both tables (220 and 432), so the plugin's own fields begin directly
// behind the base record, with no padding.
KRO_LAYOUT_AT(V5x6VcapSrc, device, instance_device);

KRO_LAYOUT_AT(KroBaseSrc, trace_ctx, base_trace_ctx);
KRO_LAYOUT_AT(KroBaseSrc, base_flag, base_base_flag);
KRO_LAYOUT_AT(KroBaseSrc, notify_policy, base_notify_policy);
KRO_LAYOUT_AT(KroBaseSrc, notify_count, base_notify_count);
// kro_v5x6vcapsrc_init stores its functions in these slots. Two swapped slots would leave
// sizeof(KroBaseSrc) unchanged, so each slot needs its own check.
KRO_LAYOUT_AT(KroBaseSrc, start, base_start);
KRO_LAYOUT_AT(KroBaseSrc, pause, base_pause);
KRO_LAYOUT_AT(KroBaseSrc, stop, base_stop);
KRO_LAYOUT_AT(KroBaseSrc, changestate, base_changestate);
KRO_LAYOUT_AT(KroBaseSrc, create, base_create);
KRO_LAYOUT_AT(KroBaseSrc, flush, base_flush);
KRO_LAYOUT_AT(KroBaseSrc, finalize, base_finalize);
KRO_LAYOUT_AT(KroBaseSrc, setformat, base_setformat);
// The last base member compared by offset. On armhf it ends at 52 of 220 bytes; what follows is
// covered by the size alone.
KRO_LAYOUT_AT(KroBaseSrc, getformat, base_getformat);

KRO_LAYOUT_AT(KroBuffer, pts, buffer_pts);
KRO_LAYOUT_AT(KroBuffer, duration, buffer_duration);
KRO_LAYOUT_AT(KroBuffer, marker, buffer_marker);
KRO_LAYOUT_AT(KroBuffer, frame_type, buffer_frame_type);
KRO_LAYOUT_AT(KroBuffer, channel, buffer_channel);
KRO_LAYOUT_AT(KroBuffer, index, buffer_index);
KRO_LAYOUT_AT(KroBuffer, owner, buffer_owner);
// Follows the pointer-wide owner at 32, hence 36 on armhf and 40 on x86_64.
KRO_LAYOUT_AT(KroBuffer, sync, buffer_sync);

KRO_LAYOUT_AT(KroMemory, addr, memory_addr);
// The field is called memory_size_member because memory_size already holds sizeof(KroMemory).
KRO_LAYOUT_AT(KroMemory, size, memory_size_member);
KRO_LAYOUT_AT(KroMemory, offset, memory_offset);

KRO_LAYOUT_AT(KroPluginDesc, name, desc_name);
KRO_LAYOUT_AT(KroPluginDesc, author, desc_author);
KRO_LAYOUT_AT(KroPluginDesc, instance_size, desc_instance_size);
KRO_LAYOUT_AT(KroPluginDesc, init, desc_init);

KRO_LAYOUT_AT(QrtListNode, data, list_node_data);

KRO_LAYOUT_AT(isp_video_device, video_index, video_index);
KRO_LAYOUT_AT(isp_video_device, isp_id, video_isp_id);
KRO_LAYOUT_AT(isp_video_device, entity, video_entity);
// The record is 248 bytes on both ABIs, but this member starts at 244 with 4-byte pointers and at
// 240 with 8-byte ones, which the size check cannot tell apart.
KRO_LAYOUT_AT(isp_video_device, media, video_media);
// For media_entity and isp_media_dev only offsets are compared, not sizes, so members added behind
// the checked ones pass.
KRO_LAYOUT_AT(media_entity, fd, entity_fd);
KRO_LAYOUT_AT(isp_media_dev, mdev, media_mdev);
KRO_LAYOUT_AT(isp_media_dev, video_dev, media_video_dev);

KRO_LAYOUT_AT(ion_flush_range, start, flush_start);
KRO_LAYOUT_AT(ion_flush_range, end, flush_end);
#endif

} // namespace
