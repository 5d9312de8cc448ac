/*
 * Start/stop cycles in one process: 1000 by default (KRO_SOAK_CYCLES sets
 * another count), each through setformat, start, a few frames released by
 * another thread, and stop, over a rotation of I/O methods, plane layouts,
 * formats and the ISP. After a warm-up the process must stay flat: the
 * host's live objects and blocks, the open descriptors and the mappings the
 * same after every cycle, and the resident memory within a small margin.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <linux/videodev2.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ispsim/ispsim.h"
#include "krohost/host.h"
#include "krohost/loader.h"
#include "krov5x6vcapsrc.h"
#include "v4l2sim/v4l2sim.h"

namespace {

constexpr int kWarmUpCycles = 48;   /* a whole number of rotations of kSetups */
constexpr int kFramesPerCycle = 6;
/* Resident memory may move by allocator noise, not by a leak per cycle; the
 * process's mapping count by the C library's thread stacks and arenas, and a
 * sanitizer's allocator (the pool's own mappings are counted exactly, by the
 * simulator, after every stop). */
constexpr long kRssMarginKiB = 1024;
constexpr int kMappingMargin = 16;

/* Under a sanitizer the resident memory and the mappings hold its
 * quarantine, shadow and metadata, under user-mode emulation the emulator's
 * memory for every thread that ever ran: only the exact counts apply there. */
#if defined(KRO_SOAK_EMULATED) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kProcessBounds = false;
#else
constexpr bool kProcessBounds = true;
#endif

int cycles_wanted()
{
    const char* text = std::getenv("KRO_SOAK_CYCLES");
    const int cycles = text ? std::atoi(text) : 1000;
    return cycles > kWarmUpCycles ? cycles : kWarmUpCycles + 1;
}

struct Footprint {
    krohost::LiveCounts host;
    int descriptors = 0;
    int mappings = 0;     /* lines of /proc/self/maps */
    long rss_kib = 0;
};

int count_entries(const char* dir_path)
{
    int count = 0;
    if (DIR* dir = opendir(dir_path)) {
        while (dirent* entry = readdir(dir))
            count += entry->d_name[0] != '.';
        closedir(dir);
    }
    return count - 1;   // the directory's own descriptor
}

Footprint footprint()
{
    Footprint f;
    f.host = krohost::live_counts();
    f.descriptors = count_entries("/proc/self/fd");
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);)
        ++f.mappings;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            f.rss_kib = std::atol(line.c_str() + 6);
    return f;
}

struct CycleSetup {
    const char* name;
    uint32_t io;
    uint32_t pixelformat;
    uint32_t mplane;
    bool isp;
};
constexpr CycleSetup kSetups[] = {
    {"mmap NV12", V5X6_IO_MMAP, V4L2_PIX_FMT_NV12, 0, false},
    {"userptr YUYV", V5X6_IO_USERPTR, V4L2_PIX_FMT_YUYV, 0, false},
    {"mmap NV12 two planes, ISP", V5X6_IO_MMAP, V4L2_PIX_FMT_NV12, 2, true},
    {"read YU12", V5X6_IO_READ, V4L2_PIX_FMT_YUV420, 0, false},
    {"userptr YU12 three planes", V5X6_IO_USERPTR, V4L2_PIX_FMT_YUV420, 3, false},
    {"mmap BG12, ISP with statistics", V5X6_IO_MMAP, V4L2_PIX_FMT_SBGGR12, 1, true},
};

class SoakCycles : public ::testing::Test {
protected:
    void SetUp() override
    {
        krohost::set_trace_echo(false);
        krohost::set_error_echo(false);
        v4l2sim::reset();
        ispsim::reset();
        v4l2sim::Config config;
        config.unpaced = true;
        config.paint = v4l2sim::Paint::once;
        config.log = false;
        v4l2sim::device("/dev/video0").set_config(config);
        std::string error;
        plugin_ = krohost::Plugin::open(krohost::built_plugin_path(), &error);
        ASSERT_TRUE(plugin_) << error;
    }

    /* One cycle; returns what went wrong, empty when nothing did. */
    std::string cycle(krohost::Instance& instance, const CycleSetup& setup)
    {
        krohost::StructurePtr format = krohost::make_structure();
        krohost::structure_set_uint32(format.get(), "width", 160);
        krohost::structure_set_uint32(format.get(), "height", 120);
        krohost::structure_set_uint32(format.get(), "fps_n", 1);
        krohost::structure_set_uint32(format.get(), "fps_d", 1000);
        krohost::structure_set_uint32(format.get(), "buffers", 4);
        krohost::structure_set_uint32(format.get(), "io", setup.io);
        krohost::structure_set_uint32(format.get(), "mplane", setup.mplane);
        krohost::structure_set_uint32(format.get(), "buffersize", 160 * 120 * 2);
        krohost::structure_set_uint32(format.get(), "pixelformat", setup.pixelformat);
        krohost::structure_set_uint32(format.get(), "useisp", setup.isp ? 1 : 0);
        if (setup.isp)
            krohost::structure_set_bool(format.get(), "opd_tune", true);
        instance.setformat(format.get());
        if (instance.start() != 0)
            return std::string(setup.name) + ": start failed";

        std::vector<KroBuffer*> frames;
        for (int i = 0; i < kFramesPerCycle; ++i) {
            KroBuffer* buffer = instance.create();
            if (!buffer)
                return std::string(setup.name) + ": no frame";
            frames.push_back(buffer);
            if (frames.size() == 3) {
                // Half of them come back on another thread, as downstream's would.
                std::thread releaser([held = frames] {
                    for (KroBuffer* b : held)
                        kro_buffer_unref(b);
                });
                releaser.join();
                frames.clear();
            }
        }
        for (KroBuffer* buffer : frames)
            kro_buffer_unref(buffer);
        instance.stop();
        if (v4l2sim::device("/dev/video0").open_count() != 0 || v4l2sim::device("/dev/video0").live_mappings() != 0)
            return std::string(setup.name) + ": descriptor or mapping left after stop";
        return {};
    }

    std::unique_ptr<krohost::Plugin> plugin_;
};

TEST_F(SoakCycles, StartStopCyclesStayFlat)
{
    const int cycles = cycles_wanted();
    krohost::Instance instance(*plugin_);
    Footprint after_warm_up;
    Footprint worst;
    for (int c = 0; c < cycles; ++c) {
        const CycleSetup& setup = kSetups[c % std::size(kSetups)];
        // The ISP stand-in logs every call for tests; the log is not the plugin's.
        ispsim::clear_log();
        const std::string problem = cycle(instance, setup);
        ASSERT_EQ(problem, "") << "cycle " << c;
        if (c + 1 == kWarmUpCycles) {
            after_warm_up = footprint();
            worst = after_warm_up;
        } else if (c + 1 > kWarmUpCycles && (c + 1) % std::size(kSetups) == 0) {
            // The same place in the rotation as the warm-up's end.
            const Footprint now = footprint();
            ASSERT_EQ(now.host, after_warm_up.host) << "cycle " << c << ": " << krohost::leak_report();
            ASSERT_EQ(now.descriptors, after_warm_up.descriptors) << "cycle " << c;
            if (kProcessBounds) {
                ASSERT_LE(now.mappings, after_warm_up.mappings + kMappingMargin) << "cycle " << c;
            }
            if (now.rss_kib > worst.rss_kib)
                worst.rss_kib = now.rss_kib;
        }
    }
    if (kProcessBounds) {
        EXPECT_LE(worst.rss_kib - after_warm_up.rss_kib, kRssMarginKiB)
            << "resident memory grew from " << after_warm_up.rss_kib << " KiB to " << worst.rss_kib << " KiB";
    }
    printf("soak cycles: %d start/stop cycles; after %d: %ld KiB resident, %d descriptors, %d mappings, "
           "%ld QRT blocks; largest resident later: %ld KiB\n",
           cycles, kWarmUpCycles, after_warm_up.rss_kib, after_warm_up.descriptors, after_warm_up.mappings,
           after_warm_up.host.blocks, worst.rss_kib);
}

} // namespace
