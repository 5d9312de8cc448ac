/* The plugin shell as the framework meets it: descriptor, instance defaults,
 * method table, the small exported functions, finalize. */
#include <cerrno>
#include <cstring>
#include <dlfcn.h>

#include "plugin_fixture.h"
#include "v4l2sim/v4l2sim.h"

namespace {

using ShellTest = PluginTest;

TEST_F(ShellTest, DescriptorAndSizeAgree)
{
    const KroPluginDesc& desc = loaded_plugin().desc();
    EXPECT_STREQ(desc.name, "v4l2src");
    ASSERT_NE(desc.author, nullptr);
    EXPECT_GT(strlen(desc.author), 0u);
    EXPECT_EQ(desc.instance_size, sizeof(V5x6VcapSrc));
    EXPECT_EQ(exported<uint32_t()>("kro_v5x6vcapsrc_get_size")(), desc.instance_size);
    EXPECT_EQ(reinterpret_cast<void*>(desc.init), loaded_plugin().symbol("kro_v5x6vcapsrc_init"));

    // plugin_desc may be asked again and gives the same answer.
    KroPluginDesc again{};
    EXPECT_EQ(exported<int(KroPluginDesc*)>("plugin_desc")(&again), 0);
    EXPECT_EQ(again.instance_size, desc.instance_size);
    EXPECT_EQ(again.name, desc.name);
}

TEST_F(ShellTest, FreshInstanceHasTheDefaults)
{
    EXPECT_EQ(instance().init_result(), 0);
    V5x6VcapSrc* s = src();
    EXPECT_STREQ(s->device, "/dev/video0");
    EXPECT_EQ(s->width, 320u);
    EXPECT_EQ(s->height, 240u);
    EXPECT_EQ(s->io, 1u);
    EXPECT_EQ(s->ae, 1u);
    EXPECT_EQ(s->wdr, 0u);
    EXPECT_EQ(s->useisp, 0u);
    EXPECT_EQ(s->input, -1);
    EXPECT_EQ(s->isp_id, -1);
    EXPECT_EQ(s->frame_index, 0u);
    EXPECT_EQ(s->media, nullptr);
    EXPECT_EQ(s->isp_ini, nullptr);
    EXPECT_EQ(s->opd, nullptr);
    EXPECT_EQ(s->ae_data, nullptr);
    EXPECT_EQ(s->opd_tune, 0);
    EXPECT_EQ(s->raw_bayer, 0);
    EXPECT_EQ(s->isp_update_pending, 0);
    EXPECT_EQ(s->base.base_flag, 1);
    // Left at the host's zero: nothing is set up, nothing is open.
    EXPECT_EQ(s->fd, 0);
    EXPECT_EQ(s->slots, nullptr);
    EXPECT_EQ(s->descs, nullptr);
    EXPECT_EQ(s->buffers, 0u);
    EXPECT_EQ(s->first_ts.tv_sec, 0);
    EXPECT_EQ(s->first_ts.tv_usec, 0);
}

TEST_F(ShellTest, MethodTableHoldsTheEntryPoints)
{
    KroBaseSrc* base = instance().base();
    krohost::Plugin& plugin = loaded_plugin();
    EXPECT_EQ(reinterpret_cast<void*>(base->start), plugin.symbol("kro_v5x6vcapsrc_start"));
    EXPECT_EQ(base->pause, nullptr);
    EXPECT_EQ(reinterpret_cast<void*>(base->stop), plugin.symbol("kro_v5x6vcapsrc_stop"));
    EXPECT_EQ(reinterpret_cast<void*>(base->changestate), plugin.symbol("kro_v5x6vcapsrc_changestate"));
    EXPECT_NE(base->create, nullptr);
    EXPECT_EQ(plugin.symbol("kro_v5x6vcapsrc_create"), nullptr) << "create is reached only through its slot";
    EXPECT_EQ(base->flush, kro_basesrc_default_flush) << "slot 6 keeps what the host put there";
    EXPECT_EQ(reinterpret_cast<void*>(base->finalize), plugin.symbol("kro_v5x6vcapsrc_finalize"));
    EXPECT_EQ(reinterpret_cast<void*>(base->setformat), plugin.symbol("kro_v5x6vcapsrc_setformat"));
    EXPECT_EQ(reinterpret_cast<void*>(base->getformat), plugin.symbol("kro_v5x6vcapsrc_getformat"));

    EXPECT_EQ(instance().changestate(7), 0);
    EXPECT_EQ(exported<int(KroBaseSrc*, KroBuffer*)>("kro_v5x6vcapsrc_sync")(base, nullptr), 0);
}

TEST_F(ShellTest, TimevalToMilliseconds)
{
    auto to_ms = exported<int64_t(const timeval*)>("QRT_TIMEVALtoMS");
    struct Case {
        time_t sec;
        suseconds_t usec;
        int64_t ms;
    };
    const Case cases[] = {
        {2, 1999, 2001},
        {0, 999, 0},
        {3000000, 0, 3000000000LL},   // beyond 32 bits
        {-1, -500, -1000},            // the division truncates toward zero
    };
    for (const Case& c : cases) {
        timeval tv{};
        tv.tv_sec = c.sec;
        tv.tv_usec = c.usec;
        EXPECT_EQ(to_ms(&tv), c.ms) << c.sec << " s " << c.usec << " us";
    }
}

/* "/dev/ion" is the simulated one here, whatever the machine has, so the
 * test means the same on a workstation and on the board. */
TEST_F(ShellTest, IonIsOpenedAtInitAndClosedAtFinalize)
{
    ASSERT_GE(src()->ion_fd, 0);
    EXPECT_EQ(v4l2sim::ion().open_count(), 1);
    EXPECT_TRUE(traces().records().empty()) << trace_listing();
    EXPECT_EQ(instance().finalize(), 0);
    EXPECT_EQ(v4l2sim::ion().open_count(), 0);
    EXPECT_EQ(src()->device, nullptr);
}

TEST_F(ShellTest, WithoutIonInitTracesAndFinalizeStillReleasesTheDevice)
{
    instance_.reset();
    // No ION device: the simulated one is off, and the path is a node whose
    // open fails, so a real "/dev/ion" on this machine is never reached.
    v4l2sim::ion().enable(false);
    v4l2sim::device("/dev/ion").fail("open", ENOENT, v4l2sim::always);
    traces_->clear();
    instance_ = std::make_unique<krohost::Instance>(loaded_plugin());

    EXPECT_LT(src()->ion_fd, 0);
    EXPECT_EQ(traced("v5x6vcapsrc_ion_open", "open /dev/ion failed \n"), 1u) << trace_listing();
    const int ion_fd = src()->ion_fd;
    EXPECT_EQ(instance().finalize(), 0);
    EXPECT_EQ(src()->device, nullptr);
    EXPECT_EQ(src()->ion_fd, ion_fd);
    v4l2sim::reset();
}

} // namespace
