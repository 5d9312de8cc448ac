/*
 * The keys of the stream a host's setformat carries, as one record: the
 * fault storm and the hostile runs send them before start, again while
 * streaming, and changed while streaming.
 */
#pragma once

#include <cstdint>
#include <string>

#include "krohost/host.h"

namespace reliability {

struct StreamKeys {
    std::string device;
    uint32_t width = 0, height = 0, fps_n = 30, fps_d = 1;
    uint32_t buffers = 0, io = 0, mplane = 0, buffersize = 0, pixelformat = 0, rotate = 0, ae = 0, useisp = 0;
    bool has_input = false;
    uint32_t input = 0;
};

/* The 32-bit keys, by name. */
struct StreamKeyField {
    const char* name;
    uint32_t StreamKeys::* field;
};
inline constexpr StreamKeyField kStreamKeys[] = {
    {"width", &StreamKeys::width},           {"height", &StreamKeys::height},
    {"fps_n", &StreamKeys::fps_n},           {"fps_d", &StreamKeys::fps_d},
    {"buffers", &StreamKeys::buffers},       {"io", &StreamKeys::io},
    {"mplane", &StreamKeys::mplane},         {"buffersize", &StreamKeys::buffersize},
    {"pixelformat", &StreamKeys::pixelformat}, {"rotate", &StreamKeys::rotate},
    {"useisp", &StreamKeys::useisp},         {"ae", &StreamKeys::ae},
};

inline void set_stream_keys(KroStructure* s, const StreamKeys& k)
{
    krohost::structure_set_string(s, "device", k.device.c_str());
    for (const StreamKeyField& key : kStreamKeys)
        krohost::structure_set_uint32(s, key.name, k.*key.field);
    if (k.has_input)
        krohost::structure_set_uint32(s, "input", k.input);
}

} // namespace reliability
