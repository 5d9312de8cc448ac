/*
 * A minimal source plugin for the loader's tests. Like the real plugin it
 * leaves every host symbol undefined, to be found in the loading process.
 * Each method leaves a mark in the instance so a test can see it was reached
 * with the right record.
 */
#include <cstring>

#include "kro.h"
#include "qrt.h"

#define FAKE_EXPORT __attribute__((visibility("default")))

namespace {

struct FakeSrc {
    KroBaseSrc base;
    int init_saw_zeroes;        // 1 when init found the whole block zero-filled
    int last_state;
    int starts;
    int stops;
    KroStructure* last_format;
    unsigned char tail[37];     // an odd size, to see the loader round up
};

int fake_finalize_count = 0;

FakeSrc* fake(KroBaseSrc* base) { return reinterpret_cast<FakeSrc*>(base); }

int fake_start(KroBaseSrc* base) { return 100 + ++fake(base)->starts; }
int fake_stop(KroBaseSrc* base) { return 200 + ++fake(base)->stops; }
int fake_changestate(KroBaseSrc* base, int state)
{
    fake(base)->last_state = state;
    return state * 2;
}
KroBuffer* fake_create(KroBaseSrc* base)
{
    KroBuffer* buffer = kro_buffer_new(0);
    if (buffer != nullptr)
        buffer->owner = base;
    return buffer;
}
int fake_setformat(KroBaseSrc* base, KroStructure* format)
{
    fake(base)->last_format = format;
    return kro_structure_putvar1(KRO_TYPE_INT32, format, "set", 4, 1);
}
int fake_getformat(KroBaseSrc* base, KroStructure* format)
{
    return kro_structure_putvar1(KRO_TYPE_INT32, format, "starts", 4, fake(base)->starts);
}
int fake_finalize(KroBaseSrc* base)
{
    ++fake_finalize_count;
    kro_object_lock(base);
    kro_object_unlock(base);
    return 7;
}

int fake_init(KroBaseSrc* base)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(base);
    int zero = 1;
    for (size_t i = 0; i < sizeof(FakeSrc); ++i)
        zero &= bytes[i] == 0;
    const int result = kro_basesrc_init(base);
    FakeSrc* src = fake(base);
    src->init_saw_zeroes = zero;
    base->start = fake_start;
    base->stop = fake_stop;
    base->changestate = fake_changestate;
    base->create = fake_create;
    base->finalize = fake_finalize;
    base->setformat = fake_setformat;
    base->getformat = fake_getformat;
    QRT_Trace(base->trace_ctx, 1, "fake_plugin", __LINE__, "fake_init", "init %d\n", result);
    return result;
}

} // namespace

extern "C" {

FAKE_EXPORT int plugin_desc(KroPluginDesc* desc)
{
    desc->name = "fake";
    desc->author = "tests";
    desc->instance_size = sizeof(FakeSrc);
    desc->init = fake_init;
    return 0;
}

FAKE_EXPORT int fake_finalize_calls(void) { return fake_finalize_count; }
FAKE_EXPORT int fake_init_saw_zeroes(KroBaseSrc* base) { return fake(base)->init_saw_zeroes; }

} // extern "C"
