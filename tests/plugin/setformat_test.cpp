/* Property intake: keys copied in order, the node index, the ISP blobs, the
 * statistics buffer and the post-checks. */
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "plugin_fixture.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t fourcc(const char (&code)[5])
{
    return v4l2_fourcc(code[0], code[1], code[2], code[3]);
}

class SetformatTest : public PluginTest {
protected:
    void SetUp() override
    {
        PluginTest::SetUp();
        dir_ = fs::temp_directory_path() /
               ("setformat-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override
    {
        fs::remove_all(dir_);
        PluginTest::TearDown();
    }

    std::string write_file(const std::string& name, const std::string& bytes)
    {
        const fs::path path = dir_ / name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path.string();
    }

    int set(const std::function<void(KroStructure*)>& fill)
    {
        krohost::StructurePtr s = krohost::make_structure("format");
        fill(s.get());
        return instance().setformat(s.get());
    }

    static std::string bytes(const uint8_t* data, int32_t size)
    {
        return std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
    }

    fs::path dir_;
};

TEST_F(SetformatTest, DeviceIndexIsTheTrailingNumber)
{
    struct Case {
        const char* path;
        int32_t index;
    };
    const Case cases[] = {
        {"/dev/video12", 12}, {"/dev/video", 0}, {"/dev/video0a", 0}, {"", 0}, {"7", 7}, {"/dev/video3", 3},
    };
    for (const Case& c : cases) {
        src()->video_index = -5;
        set([&](KroStructure* s) { krohost::structure_set_string(s, "device", c.path); });
        EXPECT_STREQ(src()->device, c.path);
        EXPECT_EQ(src()->video_index, c.index) << '"' << c.path << '"';
    }
}

TEST_F(SetformatTest, EveryIntegerKeyReachesItsField)
{
    struct Key {
        const char* name;
        uint32_t value;
        uint32_t V5x6VcapSrc::* field;
    };
    const Key keys[] = {
        {"width", 640, &V5x6VcapSrc::width},         {"height", 480, &V5x6VcapSrc::height},
        {"fps_d", 30, &V5x6VcapSrc::fps_d},          {"fps_n", 1, &V5x6VcapSrc::fps_n},
        {"buffers", 4, &V5x6VcapSrc::buffers},       {"io", 2, &V5x6VcapSrc::io},
        {"mplane", 2, &V5x6VcapSrc::mplane},         {"buffersize", 460800, &V5x6VcapSrc::buffersize},
        {"pixelformat", fourcc("NV12"), &V5x6VcapSrc::pixelformat},
        {"channel", 3, &V5x6VcapSrc::channel},       {"rotate", 2, &V5x6VcapSrc::rotate},
        {"useisp", 1, &V5x6VcapSrc::useisp},         {"ae", 0, &V5x6VcapSrc::ae},
        {"wdr", 5, &V5x6VcapSrc::wdr},
    };
    set([&](KroStructure* s) {
        for (const Key& key : keys)
            krohost::structure_set_uint32(s, key.name, key.value);
        krohost::structure_set_uint32(s, "input", 2);
    });
    for (const Key& key : keys)
        EXPECT_EQ(src()->*key.field, key.value) << key.name;
    EXPECT_EQ(src()->input, 2);
}

TEST_F(SetformatTest, EmptyStructureOnlyNormalises)
{
    src()->opd_tune = 1;
    traces_->clear();
    const V5x6VcapSrc before = *src();
    EXPECT_NE(set([](KroStructure*) {}), 0) << "the result is the failed opd_tune lookup";
    EXPECT_EQ(src()->input, 0) << "-1 becomes 0";
    EXPECT_EQ(src()->opd_tune, 0) << "an absent opd_tune turns it off";
    EXPECT_STREQ(src()->device, before.device);
    EXPECT_EQ(src()->width, before.width);
    EXPECT_EQ(src()->height, before.height);
    EXPECT_EQ(src()->io, before.io);
    EXPECT_EQ(src()->ae_data, nullptr);
    EXPECT_EQ(traces().records().size(), 0u);
}

TEST_F(SetformatTest, OpdTuneAllocatesStatisticsOnceWhateverItsValue)
{
    EXPECT_EQ(set([](KroStructure* s) { krohost::structure_set_bool(s, "opd_tune", false); }), 0);
    ASSERT_NE(src()->ae_data, nullptr);
    EXPECT_EQ(src()->opd_tune, 0);
    const std::vector<uint8_t> zeros(1024, 0);
    EXPECT_EQ(memcmp(src()->ae_data, zeros.data(), zeros.size()), 0);
    const auto blocks = krohost::live_blocks();
    EXPECT_TRUE(std::any_of(blocks.begin(), blocks.end(),
                            [&](const krohost::BlockInfo& b) { return b.address == src()->ae_data && b.size == 1024; }));

    uint32_t* first = src()->ae_data;
    EXPECT_EQ(set([](KroStructure* s) { krohost::structure_set_bool(s, "opd_tune", true); }), 0);
    EXPECT_EQ(src()->ae_data, first);
    EXPECT_EQ(src()->opd_tune, 1);
}

TEST_F(SetformatTest, PixelFormatI420BecomesYU12AndOthersStay)
{
    const std::pair<uint32_t, uint32_t> cases[] = {
        {fourcc("I420"), fourcc("YU12")}, {fourcc("YU12"), fourcc("YU12")},
        {fourcc("NV12"), fourcc("NV12")}, {fourcc("H264"), fourcc("H264")},
        {0x12345678, 0x12345678},
    };
    for (auto [given, stored] : cases) {
        set([&](KroStructure* s) { krohost::structure_set_uint32(s, "pixelformat", given); });
        EXPECT_EQ(src()->pixelformat, stored) << std::hex << given;
    }
}

TEST_F(SetformatTest, ZeroSizeIsTracedButKept)
{
    const int result = set([](KroStructure* s) {
        krohost::structure_set_uint32(s, "width", 0);
        krohost::structure_set_bool(s, "opd_tune", true);
    });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(src()->width, 0u);
    EXPECT_EQ(traces().count("kro_v5x6vcapsrc_setformat", "Invalid width(0) height(240)\n"), 1u);
}

TEST_F(SetformatTest, BlobsAreReadWholeAndReplaced)
{
    const std::string tuning1 = write_file("tuning1.bin", std::string("\x01\x02\x00\x03", 4));
    const std::string tuning2 = write_file("tuning2.bin", "second tuning blob");
    const std::string region = write_file("region.bin", std::string(300, 'r'));

    set([&](KroStructure* s) {
        krohost::structure_set_string(s, "ini_path", tuning1);
        krohost::structure_set_string(s, "opd_path", region);
    });
    ASSERT_NE(src()->isp_ini, nullptr);
    EXPECT_EQ(bytes(src()->isp_ini, src()->isp_ini_size), std::string("\x01\x02\x00\x03", 4));
    EXPECT_EQ(bytes(src()->opd, src()->opd_size), std::string(300, 'r'));
    const long blocks_with_both = krohost::live_counts().blocks;

    set([&](KroStructure* s) { krohost::structure_set_string(s, "ini_path", tuning2); });
    EXPECT_EQ(bytes(src()->isp_ini, src()->isp_ini_size), "second tuning blob");
    EXPECT_EQ(bytes(src()->opd, src()->opd_size), std::string(300, 'r')) << "an absent key keeps its blob";
    EXPECT_EQ(krohost::live_counts().blocks, blocks_with_both) << "the first tuning blob was released";
    // Finalize releases what is still held; the fixture checks nothing is left.
}

TEST_F(SetformatTest, MissingBlobFilesKeepWhatWasThere)
{
    const std::string tuning = write_file("tuning.bin", "tuning");
    set([&](KroStructure* s) { krohost::structure_set_string(s, "ini_path", tuning); });
    traces_->clear();

    const std::string missing = (dir_ / "absent.bin").string();
    set([&](KroStructure* s) {
        krohost::structure_set_string(s, "ini_path", missing);
        krohost::structure_set_string(s, "opd_path", missing);
    });
    EXPECT_EQ(bytes(src()->isp_ini, src()->isp_ini_size), "tuning");
    EXPECT_EQ(src()->opd, nullptr);
    EXPECT_EQ(traces().count("kro_v5x6vcapsrc_setformat", "isp_ini (" + missing + " : not found)\n"), 1u);
    EXPECT_EQ(traces().records().size(), 1u) << "a missing region file is silent";
}

TEST_F(SetformatTest, BlobWithoutMemoryKeepsThePreviousOne)
{
    const std::string first = write_file("first.bin", "first");
    const std::string second = write_file("second.bin", "second");
    set([&](KroStructure* s) { krohost::structure_set_string(s, "ini_path", first); });

    krohost::fail_qrt_alloc({0, 1, "kro_v5x6vcapsrc_setformat"});
    set([&](KroStructure* s) { krohost::structure_set_string(s, "ini_path", second); });
    EXPECT_EQ(krohost::injected_failures(), 1);
    EXPECT_EQ(bytes(src()->isp_ini, src()->isp_ini_size), "first");
    EXPECT_EQ(traces().count("kro_v5x6vcapsrc_setformat", "blob kept"), 1u);
}

TEST_F(SetformatTest, TuningIsPendingOnlyOnceTheChannelIsUp)
{
    const std::string tuning = write_file("tuning.bin", "tuning");
    const std::string empty = write_file("empty.bin", "");

    // Before start there is no channel: start pushes the blobs itself.
    set([&](KroStructure* s) {
        krohost::structure_set_uint32(s, "useisp", 1);
        krohost::structure_set_string(s, "ini_path", tuning);
    });
    EXPECT_EQ(src()->isp_update_pending, 0);

    // Channel 0 up: an empty file alone raises nothing, a real blob does.
    src()->isp_id = 0;
    set([&](KroStructure* s) { krohost::structure_set_string(s, "ini_path", empty); });
    EXPECT_EQ(src()->isp_ini_size, 0);
    EXPECT_EQ(src()->isp_update_pending, 0);
    set([&](KroStructure* s) { krohost::structure_set_string(s, "opd_path", tuning); });
    EXPECT_EQ(src()->isp_update_pending, 1);
    src()->isp_id = -1;
}

TEST_F(SetformatTest, ReplacingTheDeviceReleasesTheOldPath)
{
    for (int i = 0; i < 3; ++i)
        set([&](KroStructure* s) { krohost::structure_set_string(s, "device", "/dev/video" + std::to_string(i)); });
    EXPECT_STREQ(src()->device, "/dev/video2");
    // The device path comes from strdup, not from the tagged allocator.
    EXPECT_EQ(krohost::live_counts().blocks, baseline_.blocks);
}

} // namespace
