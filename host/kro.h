/*
 * The media framework as a source plugin sees it: the plugin descriptor, the
 * base source record that every source instance begins with, frame buffers,
 * memory blocks, key/value structures and error posts.
 *
 * The framework is provided by the process that loads the plugin; the plugin
 * compiles against these declarations and resolves the functions at load time.
 */
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct KroBaseSrc KroBaseSrc;
typedef struct KroBuffer KroBuffer;
typedef struct KroMemory KroMemory;
typedef struct KroStructure KroStructure; /* opaque key/value structure */

/* What a plugin reports about itself to the loader. */
typedef struct KroPluginDesc {
    const char* name;
    const char* author;
    uint32_t instance_size;        /* bytes the host allocates, zero-filled, per instance */
    int (*init)(KroBaseSrc* instance);
} KroPluginDesc;

typedef int (*KroPluginDescFunc)(KroPluginDesc* desc);

typedef int (*KroSrcMethod)(KroBaseSrc* src);
typedef int (*KroSrcChangeStateMethod)(KroBaseSrc* src, int state);
typedef KroBuffer* (*KroSrcCreateMethod)(KroBaseSrc* src);
typedef int (*KroSrcFormatMethod)(KroBaseSrc* src, KroStructure* format);

/* Words of the base record that belong to the host alone. The count makes a
 * base record of 220 bytes on 32-bit targets. */
#define KRO_BASESRC_PRIVATE_WORDS 42

/*
 * The base source record. A source instance is one zero-filled block whose
 * first member is this record. The members up to and including the method
 * table are shared with the plugin; the private words are the host's.
 */
struct KroBaseSrc {
    void* trace_ctx;           /* first argument of every QRT_Trace */
    uint8_t base_flag;
    int32_t notify_policy;     /* how a source reports frames that do not arrive */
    int32_t notify_count;      /* notifications made under that policy */

    /* Method table, in the order the host calls through it. */
    KroSrcMethod start;
    KroSrcMethod pause;        /* optional */
    KroSrcMethod stop;
    KroSrcChangeStateMethod changestate;
    KroSrcCreateMethod create;
    KroSrcMethod flush;        /* host default installed by kro_basesrc_init */
    KroSrcMethod finalize;
    KroSrcFormatMethod setformat;
    KroSrcFormatMethod getformat;

    uintptr_t host_private[KRO_BASESRC_PRIVATE_WORDS];
};

/* Called by the host through KroBuffer.sync to make caches and memory agree. */
typedef int (*KroBufferSyncFunc)(KroBaseSrc* owner, KroBuffer* buffer);
/* Runs once, when the last reference to the buffer goes, on that thread. */
typedef int (*KroBufferFinalizeFunc)(KroBuffer* buffer);

/* One contiguous piece of frame memory. */
struct KroMemory {
    void* addr;
    uint32_t size;
    uintptr_t offset;          /* the driver's handle for the memory */
};

/* A frame on its way downstream; the members below are the producer's to fill. */
struct KroBuffer {
    int64_t pts;               /* presentation time, host time unit */
    int64_t duration;
    int32_t marker;
    int32_t frame_type;        /* 1 key frame, 2 predicted, 3 bidirectional */
    uint32_t channel;
    uint32_t index;            /* producer's index of the memory behind the buffer */
    KroBaseSrc* owner;
    KroBufferSyncFunc sync;
};

int kro_basesrc_init(KroBaseSrc* src);

void kro_object_lock(void* object);
void kro_object_unlock(void* object);
void kro_object_delete(void* object);

KroBuffer* kro_buffer_new(int flags);
KroMemory* kro_memory_new(int flags);
int kro_buffer_append_memory(KroBuffer* buffer, KroMemory* memory);
int kro_buffer_get_memcnt(KroBuffer* buffer);
KroMemory* kro_buffer_get_memory(KroBuffer* buffer, int index);
void kro_buffer_set_parent(KroBuffer* buffer, void* parent);
void* kro_buffer_get_parent(KroBuffer* buffer);
void kro_buffer_set_extradata(KroBuffer* buffer, void* data, int length);
void kro_buffer_set_finalize_func(KroBuffer* buffer, KroBufferFinalizeFunc func, void* user_data);

void kro_plugin_error_post(void* plugin, int code, const char* text);

/* Typed lookups: 0 and the value written when the key is present. */
const char* kro_structure_getvar_string(KroStructure* s, const char* key);
int kro_structure_getvar_uint32(KroStructure* s, const char* key, uint32_t* value);
int kro_structure_getvar_int32(KroStructure* s, const char* key, int32_t* value);
int kro_structure_getvar_bool(KroStructure* s, const char* key, uint8_t* value);
/* Stores a value of type code `type` and `size` bytes under `key`. */
int kro_structure_putvar1(int type, KroStructure* s, const char* key, int size, int32_t value);

#define KRO_TYPE_INT32 3

#ifdef __cplusplus
}
#endif
