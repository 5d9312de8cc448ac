/*
 * The capture path through the real shared object against the simulated
 * camera: each test gets a fresh simulator, a fresh instance, a capture of
 * every trace, and a check that it left nothing behind (framework objects,
 * tagged blocks, descriptors, mappings, ISP resources).
 */
#pragma once

#include <gtest/gtest.h>

#include <linux/videodev2.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ispsim/ispsim.h"
#include "krohost/host.h"
#include "krohost/loader.h"
#include "krov5x6vcapsrc.h"
#include "loaded_plugin.h"
#include "plugin_traces.h"
#include "v4l2sim/v4l2sim.h"

namespace capture {

using namespace std::chrono_literals;

constexpr uint32_t fourcc(const char (&code)[5])
{
    return v4l2_fourcc(code[0], code[1], code[2], code[3]);
}

/* A frame from create; dropping it releases the last reference, which runs
 * the plugin's finalize callback on the dropping thread. */
struct FrameRelease {
    void operator()(KroBuffer* buffer) const { kro_buffer_unref(buffer); }
};
using Frame = std::unique_ptr<KroBuffer, FrameRelease>;

struct Block {
    uint8_t* addr;
    uint32_t size;
    uintptr_t offset;
};
std::vector<Block> blocks_of(KroBuffer* buffer);

/* One setformat key; a Flag goes in as a boolean. */
struct Flag {
    bool value;
};
struct Property {
    std::string key;
    std::variant<uint32_t, std::string, Flag> value;
};
using Properties = std::vector<Property>;

/* Descriptors this process has open right now. */
int open_descriptors();

/* A camera that completes each queued buffer at once, so tests do not wait
 * for a frame rate. */
v4l2sim::Config fast_camera();

class CaptureTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    int setformat(const Properties& properties);
    /* 640 x 480, 4 buffers, the format and I/O method, a user-pointer size
     * that holds one frame of the format, then `extra` (applied last). */
    int configure(uint32_t pixelformat, uint32_t io, const Properties& extra = {});

    Frame create() { return Frame(instance().create()); }
    /* finalize as the framework calls it: the instance block is released
     * (and made inaccessible) as soon as finalize returns, so anything that
     * touches the record later faults. The record cannot be read after it. */
    int finalize() { return instance().finalize_and_release(); }

    krohost::Instance& instance() const { return *instance_; }
    V5x6VcapSrc* src() const { return instance_->as<V5x6VcapSrc>(); }
    v4l2sim::Device& camera() const { return v4l2sim::device(); }
    const krohost::TraceCapture& traces() const { return *traces_; }

    /* The plugin's traces from `function` whose text is exactly `text`, at
     * level 1 under the plugin's file tag. */
    size_t traced(std::string_view function, std::string_view text) const
    {
        return kro_test::traced(*traces_, function, text);
    }
    /* ... whose whole text matches the shell-style `pattern` ('*' for any run). */
    size_t traced_matching(std::string_view function, const std::string& pattern) const
    {
        return kro_test::traced_matching(*traces_, function, pattern);
    }
    /* ... whose text holds `fragment` (empty: any): for checks that no
     * message of a kind appeared. */
    size_t traced_containing(std::string_view function, std::string_view fragment) const
    {
        return kro_test::traced_containing(*traces_, function, fragment);
    }
    /* The instance record's address as "open_device failed (0x%x)" and
     * "init_device failed (0x%x)" give it. */
    std::string instance_address() const { return kro_test::address_text(src()); }
    /* Every trace so far, one per line, for failure messages. */
    std::string trace_text() const;
    /* Names of the V4L2 requests that reached the camera, in order. */
    std::vector<std::string> requests() const;
    /* The successful DQBUF replies, in order. */
    std::vector<v4l2sim::LogEntry> dequeued() const;
    std::vector<krohost::ErrorPost> posts(int code) const;

    /* Every driver buffer still takes part in the ring: two rounds of frames
     * come from all of them. */
    void expect_whole_ring(uint32_t buffers = 4);

    /* Nothing of a start is left: no pool, lists, descriptor or mapping, and
     * the framework objects, blocks and descriptors are as the fresh instance
     * had them. */
    void expect_released(const char* where) const;

    krohost::LiveCounts baseline_;      /* before the instance */
    krohost::LiveCounts idle_;          /* the fresh instance */
    int descriptor_baseline_ = 0;
    int descriptor_idle_ = 0;
    std::unique_ptr<krohost::TraceCapture> traces_;
    std::unique_ptr<krohost::Instance> instance_;
};

/* Runs `work` on a thread of its own; the future tells whether it returned. */
template <typename Work>
auto in_background(Work work)
{
    return std::async(std::launch::async, std::move(work));
}

template <typename T>
bool finished(const std::future<T>& future, std::chrono::milliseconds within = 0ms)
{
    return future.wait_for(within) == std::future_status::ready;
}

} // namespace capture
