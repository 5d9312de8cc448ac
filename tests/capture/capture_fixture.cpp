#include "capture_fixture.h"

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <set>

namespace capture {

// The result borrows the addresses without owning them, so keep the buffer while reading through
// them.
std::vector<Block> blocks_of(KroBuffer* buffer)
{
    std::vector<Block> blocks;
    const int count = kro_buffer_get_memcnt(buffer);
    for (int i = 0; i < count; ++i) {
        KroMemory* memory = kro_buffer_get_memory(buffer, i);
        blocks.push_back({static_cast<uint8_t*>(memory->addr), memory->size, memory->offset});
    }
    return blocks;
}

int open_descriptors()
{
    // The directory's own descriptor is counted too, the same every time.
    DIR* dir = opendir("/proc/self/fd");
    if (!dir)
        return -1;
    int count = 0;
    while (readdir(dir))
        ++count;
    // Closing matters for the count itself: a DIR left open would raise the next result by one.
    closedir(dir);
    return count;
}

v4l2sim::Config fast_camera()
{
    v4l2sim::Config config;
    config.unpaced = true;
    return config;
}

void CaptureTest::SetUp()
{
    krohost::set_trace_echo(false);
    krohost::set_error_echo(false);
    krohost::clear_error_posts();
    krohost::clear_failures();
    krohost::clear_misuse_reports();
    v4l2sim::reset();
    ispsim::reset();
    ispsim::set_misuse_echo(false);
    camera().set_config(fast_camera());
    // Loading comes before the baseline, so that whatever the shared object keeps for the process
    // is not taken for a leak of the test.
    loaded_plugin();

    baseline_ = krohost::live_counts();
    descriptor_baseline_ = open_descriptors();
    traces_ = std::make_unique<krohost::TraceCapture>();
    instance_ = std::make_unique<krohost::Instance>(loaded_plugin());
    idle_ = krohost::live_counts();
    descriptor_idle_ = open_descriptors();
    camera().clear_log();
}

void CaptureTest::TearDown()
{
    if (!instance().released() && (src()->slots || src()->descs)) {
        ADD_FAILURE() << "the test left the instance started";
        instance().stop();
    }
    // As the framework does: the block goes right after finalize.
    instance().finalize_and_release();
    instance_.reset();
    krohost::clear_failures();
    ispsim::clear_faults();
    EXPECT_EQ(camera().open_count(), 0) << "capture node descriptors left open";
    EXPECT_EQ(camera().live_mappings(), 0) << "buffer mappings left";
    EXPECT_EQ(v4l2sim::ion().open_count(), 0);
    EXPECT_EQ(open_descriptors(), descriptor_baseline_);
    EXPECT_TRUE(ispsim::all_released()) << ispsim::log_text();
    EXPECT_EQ(krohost::live_counts(), baseline_) << krohost::leak_report();
    EXPECT_TRUE(krohost::misuse_reports().empty()) << krohost::misuse_reports().front();
    traces_.reset();
}

int CaptureTest::setformat(const Properties& properties)
{
    krohost::StructurePtr format = krohost::make_structure("format");
    for (const Property& property : properties) {
        if (const uint32_t* number = std::get_if<uint32_t>(&property.value))
            krohost::structure_set_uint32(format.get(), property.key, *number);
        else if (const std::string* text = std::get_if<std::string>(&property.value))
            krohost::structure_set_string(format.get(), property.key, *text);
        else
            krohost::structure_set_bool(format.get(), property.key, std::get<Flag>(property.value).value);
    }
    return instance().setformat(format.get());
}

int CaptureTest::configure(uint32_t pixelformat, uint32_t io, const Properties& extra)
{
    // Large enough for one 640 x 480 frame of every format used here.
    constexpr uint32_t kFrameBytes = 640 * 480 * 2;
    Properties properties = {
        {"width", 640u},         {"height", 480u},          {"buffers", 4u},
        {"pixelformat", pixelformat}, {"io", io},           {"buffersize", kFrameBytes},
    };
    // A key repeated in extra is set after its default: {"buffers", 2u} follows the 4 above.
    properties.insert(properties.end(), extra.begin(), extra.end());
    return setformat(properties);
}

std::string CaptureTest::trace_text() const { return kro_test::trace_listing(*traces_); }

std::vector<std::string> CaptureTest::requests() const
{
    std::vector<std::string> names;
    for (const v4l2sim::LogEntry& entry : camera().log()) {
        // A prefix test, which drops entries such as poll that are not ioctl requests.
        if (entry.request.rfind("VIDIOC_", 0) == 0)
            names.push_back(entry.request);
    }
    return names;
}

std::vector<v4l2sim::LogEntry> CaptureTest::dequeued() const
{
    std::vector<v4l2sim::LogEntry> replies;
    for (const v4l2sim::LogEntry& entry : camera().log("VIDIOC_DQBUF")) {
        if (entry.result == 0)
            replies.push_back(entry);
    }
    return replies;
}

std::vector<krohost::ErrorPost> CaptureTest::posts(int code) const
{
    std::vector<krohost::ErrorPost> found;
    for (const krohost::ErrorPost& post : krohost::error_posts()) {
        if (post.code == code)
            found.push_back(post);
    }
    return found;
}

void CaptureTest::expect_whole_ring(uint32_t buffers)
{
    std::set<uint32_t> indexes;
    // Each frame is dropped before the next create. With 4 buffers, 8 frames must show 4 distinct
    // indexes; a buffer that was not queued again would leave 3.
    for (uint32_t n = 0; n < 2 * buffers; ++n) {
        Frame frame = create();
        ASSERT_TRUE(frame) << trace_text();
        indexes.insert(frame->index);
    }
    EXPECT_EQ(indexes.size(), buffers) << "the driver lost a buffer";
}

void CaptureTest::expect_released(const char* where) const
{
    SCOPED_TRACE(where);
    EXPECT_EQ(src()->slots, nullptr);
    EXPECT_EQ(src()->descs, nullptr);
    EXPECT_EQ(src()->planes, nullptr);
    EXPECT_EQ(src()->free_list, nullptr);
    EXPECT_EQ(src()->used_list, nullptr);
    EXPECT_LE(src()->fd, 0) << "0 is the untouched value, -1 the closed one";
    EXPECT_EQ(camera().open_count(), 0);
    EXPECT_EQ(camera().live_mappings(), 0);
    EXPECT_FALSE(camera().streaming());
    EXPECT_EQ(open_descriptors(), descriptor_idle_);
    EXPECT_EQ(krohost::live_counts(), idle_) << krohost::leak_report();
}

} // namespace capture
