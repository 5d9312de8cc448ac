/* The built plugin loaded the way the framework loads it: what it reports of
 * its record, and that it reads and writes the record and a timeval exactly
 * where this build's declarations put them. */
#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "guarded_timeval.h"
#include "krohost/host.h"
#include "krohost/loader.h"
#include "krov5x6vcapsrc.h"

namespace {

class LoadedPlugin : public ::testing::Test {
protected:
    void SetUp() override
    {
        krohost::set_trace_echo(false);
        krohost::clear_misuse_reports();
        std::string error;
        plugin_ = krohost::Plugin::open(krohost::built_plugin_path(), &error);
        ASSERT_NE(plugin_, nullptr) << error;
    }

    std::unique_ptr<krohost::Plugin> plugin_;
};

TEST_F(LoadedPlugin, DescriptorAndGetSizeReportThisBuildsRecordSize)
{
    const KroPluginDesc& desc = plugin_->desc();
    EXPECT_STREQ(desc.name, "v4l2src");
    EXPECT_EQ(desc.instance_size, sizeof(V5x6VcapSrc));

    auto get_size = plugin_->function<uint32_t()>("kro_v5x6vcapsrc_get_size");
    ASSERT_NE(get_size, nullptr);
    EXPECT_EQ(get_size(), desc.instance_size);
#if defined(__arm__)
    EXPECT_EQ(desc.instance_size, 384u);
    EXPECT_EQ(get_size(), 384u);
#endif
}

TEST_F(LoadedPlugin, InitWritesItsDefaultsWhereThisBuildsRecordHasThem)
{
    {
        krohost::Instance instance(*plugin_);
        ASSERT_EQ(instance.size(), sizeof(V5x6VcapSrc));
        const V5x6VcapSrc* record = instance.as<V5x6VcapSrc>();

        // Defaults before and after first_ts and last_pts, the two fields
        // whose width depends on time_t and alignment.
        ASSERT_NE(record->device, nullptr);
        EXPECT_STREQ(record->device, "/dev/video0");
        EXPECT_EQ(record->width, 320u);
        EXPECT_EQ(record->height, 240u);
        EXPECT_EQ(record->io, 1u);
        EXPECT_EQ(record->first_ts.tv_sec, 0);
        EXPECT_EQ(record->first_ts.tv_usec, 0);
        EXPECT_EQ(record->last_pts, 0);
        EXPECT_EQ(record->isp_id, -1);
        EXPECT_EQ(record->ae, 1u);
        EXPECT_EQ(record->input, -1);
        EXPECT_EQ(record->ae_data, nullptr);
        EXPECT_EQ(instance.base()->start, plugin_->symbol("kro_v5x6vcapsrc_start"));
        EXPECT_EQ(instance.base()->getformat, plugin_->symbol("kro_v5x6vcapsrc_getformat"));
        EXPECT_EQ(instance.finalize(), 0);
    }
    // The loader checks the guard bytes after the record when it frees it.
    EXPECT_TRUE(krohost::misuse_reports().empty()) << krohost::misuse_reports().front();
}

TEST_F(LoadedPlugin, ReadsThisBuildsTimeval)
{
    auto to_ms = plugin_->function<int64_t(const struct timeval*)>("QRT_TIMEVALtoMS");
    ASSERT_NE(to_ms, nullptr);

    const GuardedTimeval a = make_timeval(2, 1999);
    EXPECT_EQ(to_ms(&a.tv), 2001);
    const GuardedTimeval b = make_timeval(3000000, 0);
    EXPECT_EQ(to_ms(&b.tv), INT64_C(3000000000)) << "computed in 64 bits";
}

} // namespace
