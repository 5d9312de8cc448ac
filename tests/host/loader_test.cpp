/* The loader, first against a small fake plugin, then the real plugin. */
#include <cstdint>
#include <string>

#include "host_fixture.h"
#include "krohost/loader.h"

namespace {

// Adds one helper to the host fixture, so the live-object check at the end of each test applies to
// loaded plugins too.
class LoaderTest : public HostTest {
protected:
    // Returns null when opening fails, after noting the reason as a non-fatal failure. Each caller
    // therefore asserts on the result before using it.
    std::unique_ptr<krohost::Plugin> open_fake()
    {
        std::string error;
        auto plugin = krohost::Plugin::open(FAKE_PLUGIN_PATH, &error);
        EXPECT_NE(plugin, nullptr) << error;
        return plugin;
    }
};

TEST_F(LoaderTest, OpensAPluginAndKeepsItsDescriptor)
{
    auto plugin = open_fake();
    ASSERT_NE(plugin, nullptr);
    EXPECT_STREQ(plugin->desc().name, "fake");
    EXPECT_STREQ(plugin->desc().author, "tests");
    // The fake's record starts with a KroBaseSrc and adds its own fields, so its size must exceed
    // the base's.
    EXPECT_GT(plugin->desc().instance_size, sizeof(KroBaseSrc));
    EXPECT_NE(plugin->symbol("fake_finalize_calls"), nullptr);
    // An unknown name gives null, so callers can probe for optional symbols.
    EXPECT_EQ(plugin->symbol("no_such_symbol"), nullptr);
    EXPECT_EQ(plugin->path(), FAKE_PLUGIN_PATH);
}

// Two different failures: a file that is not there, and a library that loads but does not export
// plugin_desc.
TEST_F(LoaderTest, OpenFailuresSayWhy)
{
    std::string error;
    EXPECT_EQ(krohost::Plugin::open("./no_such_plugin.so", &error), nullptr);
    EXPECT_NE(error.find("no_such_plugin.so"), std::string::npos) << error;

    // Cleared so that the text found next can only come from the second open.
    error.clear();
    EXPECT_EQ(krohost::Plugin::open(KROHOST_LIBRARY_PATH, &error), nullptr) << "the host has no plugin_desc";
    EXPECT_NE(error.find("no plugin_desc"), std::string::npos) << error;

    EXPECT_EQ(krohost::Plugin::open("./no_such_plugin.so"), nullptr) << "the error text is optional";
}

// Follows one instance through its constructor, which allocates the zeroed block and runs the
// plugin's init on it.
TEST_F(LoaderTest, InstanceIsZeroFilledAlignedAndInitialised)
{
    auto plugin = open_fake();
    ASSERT_NE(plugin, nullptr);
    // Capturing must start before the instance is made, because fake_init traces while the
    // constructor runs.
    krohost::TraceCapture traces;
    krohost::Instance instance(*plugin);
    EXPECT_EQ(instance.init_result(), 0);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(instance.base()) % 16, 0u);
    EXPECT_GE(instance.size(), plugin->desc().instance_size);
    // fake_init scans its whole record before it calls kro_basesrc_init, so the 1 stands for the
    // block as the loader handed it over.
    EXPECT_EQ(plugin->function<int(KroBaseSrc*)>("fake_init_saw_zeroes")(instance.base()), 1);
    EXPECT_EQ(instance.base()->flush, kro_basesrc_default_flush);
    // The plugin's QRT_Trace call was resolved to this process's host.
    ASSERT_EQ(traces.count("fake_init", "init 0"), 1u);
    // Ties the trace to this instance: its context is the one kro_basesrc_init gave the record.
    EXPECT_EQ(traces.records()[0].ctx, instance.base()->trace_ctx);
}

// The fake returns a different number from each method, so a call through the wrong slot shows up
// in the result.
TEST_F(LoaderTest, MethodsGoThroughTheSlots)
{
    auto plugin = open_fake();
    ASSERT_NE(plugin, nullptr);
    krohost::Instance instance(*plugin);
    // fake_start returns 100 plus its own call count, giving 101 and then 102; fake_stop counts
    // separately from 200.
    EXPECT_EQ(instance.start(), 101);
    EXPECT_EQ(instance.start(), 102);
    EXPECT_EQ(instance.stop(), 201);
    // The fake returns twice the state, so 8 shows that the 4 arrived unchanged.
    EXPECT_EQ(instance.changestate(4), 8);

    krohost::StructurePtr format = krohost::make_structure();
    EXPECT_EQ(instance.setformat(format.get()), 0);
    EXPECT_EQ(instance.getformat(format.get()), 0);
    // The log keeps the order of the puts: setformat wrote the first name, getformat the second.
    EXPECT_EQ(krohost::structure_put_log(format.get()), (std::vector<std::string>{"set", "starts"}));
    // The value is the instance's own start count, 2 after the two calls above.
    EXPECT_EQ(krohost::structure_int32(format.get(), "starts"), 2);

    KroBuffer* buffer = instance.create();
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->owner, instance.base());
    // create hands its reference to the caller, who has to drop it.
    kro_buffer_unref(buffer);

    instance.base()->stop = nullptr;   // an empty slot
    instance.base()->create = nullptr;
    // Calling through an empty slot does not crash: the int methods give -1 and create gives null.
    EXPECT_EQ(instance.stop(), -1);
    EXPECT_EQ(instance.create(), nullptr);
}

// finalize may be called by hand or left to the destructor, but the plugin's method runs once per
// instance in both cases.
TEST_F(LoaderTest, FinalizeRunsOnceAndTheDestructorReleasesEverything)
{
    auto plugin = open_fake();
    ASSERT_NE(plugin, nullptr);
    // The counter is a global inside the plugin, so it covers all its instances and the checks
    // below use differences. The plugin is declared before the instances and so outlives them, as
    // their code needs.
    auto finalize_calls = plugin->function<int()>("fake_finalize_calls");
    const int before = finalize_calls();
    {
        krohost::Instance instance(*plugin);
        EXPECT_EQ(instance.finalize(), 7);
        EXPECT_TRUE(instance.finalized());
        // The second call gives the remembered 7 without entering the plugin again, as the count
        // on the next line proves.
        EXPECT_EQ(instance.finalize(), 7);
        EXPECT_EQ(finalize_calls(), before + 1);
    }
    EXPECT_EQ(finalize_calls(), before + 1) << "the destructor does not finalize again";
    {
        krohost::Instance instance(*plugin);
        EXPECT_EQ(krohost::live_counts().sources, baseline_.sources + 1);
    }
    EXPECT_EQ(finalize_calls(), before + 2) << "the destructor finalizes what was not";
    EXPECT_TRUE(krohost::misuse_reports().empty());
}

// The real plugin: opened, one instance made and finalized. Its behaviour is
// tested elsewhere.
TEST_F(LoaderTest, BuiltPluginLoadsAndMakesAnInstance)
{
    std::string error;
    auto plugin = krohost::Plugin::open(krohost::built_plugin_path(), &error);
    ASSERT_NE(plugin, nullptr) << error;
    EXPECT_STREQ(plugin->desc().name, "v4l2src");
    auto get_size = plugin->function<uint32_t()>("kro_v5x6vcapsrc_get_size");
    ASSERT_NE(get_size, nullptr);
    // The size in the descriptor is what the loader allocates, so it must agree with the size the
    // plugin itself reports.
    EXPECT_EQ(plugin->desc().instance_size, get_size());
    {
        krohost::Instance instance(*plugin);
        EXPECT_EQ(instance.init_result(), 0);
        EXPECT_EQ(instance.base()->flush, kro_basesrc_default_flush) << "slot 6 keeps the host's default";
        EXPECT_EQ(instance.finalize(), 0);
        // finalize must leave the object unlocked, since releasing a locked record aborts.
        EXPECT_FALSE(krohost::is_locked(instance.base()));
    }
    EXPECT_TRUE(krohost::misuse_reports().empty());
}

} // namespace
