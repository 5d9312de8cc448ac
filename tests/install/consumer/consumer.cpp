// A program of another project, built against the installed dev component
// only: it loads the installed plugin with the installed host stand-in and
// captures 10 frames from the installed simulated camera, checking each
// frame's counter and colour bars. Exit status 0 when all 10 are right.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "krohost/host.h"
#include "krohost/loader.h"
#include "v4l2sim/v4l2sim.h"

#ifndef PLUGIN_DIR
#error "PLUGIN_DIR (the installed plugin folder) must be defined by the build"
#endif

namespace {

constexpr uint32_t kWidth = 320, kHeight = 240, kFrames = 10;

int fail(const char* what, const std::string& detail = {})
{
    std::fprintf(stderr, "consumer: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
    return 1;
}

// The frame's counter and, on the middle row, the luma of every bar's centre.
std::string check_frame(const KroBuffer* buffer, uint32_t expected_sequence)
{
    if (kro_buffer_get_memcnt(const_cast<KroBuffer*>(buffer)) != 1)
        return "not one memory block";
    const KroMemory* memory = kro_buffer_get_memory(const_cast<KroBuffer*>(buffer), 0);
    if (!memory || !memory->addr || memory->size < kWidth * kHeight * 2)
        return "memory block smaller than a 320x240 YUYV frame";
    const auto* bytes = static_cast<const uint8_t*>(memory->addr);
    uint32_t sequence = 0;
    std::memcpy(&sequence, bytes + v4l2sim::counter_offset, sizeof sequence);
    if (sequence != expected_sequence)
        return "frame counter " + std::to_string(sequence) + ", expected " +
               std::to_string(expected_sequence);
    const uint8_t* row = bytes + (kHeight / 2) * kWidth * 2;
    for (uint32_t bar = 0; bar < 8; ++bar) {
        const uint32_t x = (2 * bar + 1) * kWidth / 16;
        if (row[x * 2] != v4l2sim::bar_yuv[v4l2sim::bar_at(x, kWidth)].y)
            return "bar " + std::to_string(bar) + " has luma " + std::to_string(row[x * 2]);
    }
    return {};
}

} // namespace

int main()
{
    if (!v4l2sim::configure("unpaced=1;size=320x240"))
        return fail("the simulated camera refused its settings");
    const std::string path = std::string(PLUGIN_DIR) + "/libkrov5x6vcapsrc.so";
    std::string error;
    auto plugin = krohost::Plugin::open(path, &error);
    if (!plugin)
        return fail("cannot load the plugin", path + ": " + error);
    krohost::Instance instance(*plugin);
    if (instance.init_result() != 0)
        return fail("init failed");

    auto format = krohost::make_structure("format");
    krohost::structure_set_string(format.get(), "device", "/dev/video0");
    krohost::structure_set_uint32(format.get(), "width", kWidth);
    krohost::structure_set_uint32(format.get(), "height", kHeight);
    krohost::structure_set_uint32(format.get(), "pixelformat", V4L2_PIX_FMT_YUYV);
    krohost::structure_set_uint32(format.get(), "buffers", 4);
    krohost::structure_set_uint32(format.get(), "io", 1);   // memory-mapped
    // setformat's status only says whether "opd_tune" was given; start is
    // where settings are judged.
    instance.setformat(format.get());
    if (instance.start() != 0)
        return fail("start failed");

    int status = 0;
    // The plugin's own test capture at start takes frames first: the
    // counters run on from the first frame create returns.
    uint32_t first = 0;
    for (uint32_t i = 0; i < kFrames && status == 0; ++i) {
        KroBuffer* buffer = instance.create();
        if (!buffer) {
            status = fail("create gave no frame", "frame " + std::to_string(i));
            break;
        }
        const KroMemory* memory = kro_buffer_get_memory(buffer, 0);
        if (i == 0 && memory && memory->addr)
            std::memcpy(&first, memory->addr, sizeof first);
        if (const std::string problem = check_frame(buffer, first + i); !problem.empty())
            status = fail("wrong frame", "frame " + std::to_string(i) + ": " + problem);
        kro_buffer_unref(buffer);
    }
    if (instance.stop() != 0 && status == 0)
        status = fail("stop failed");
    if (instance.finalize() != 0 && status == 0)
        status = fail("finalize failed");
    if (status == 0)
        std::printf("consumer: %u frames of 320x240 YUYV from %s\n", kFrames, path.c_str());
    return status;
}
