/* Loads the built plugin once per test program and gives each test a fresh
 * instance, a capture of every trace, and a check that the test left no
 * framework object or tagged block behind. */
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "krohost/host.h"
#include "krohost/loader.h"
#include "krov5x6vcapsrc.h"
#include "loaded_plugin.h"
#include "plugin_traces.h"

class PluginTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        krohost::set_trace_echo(false);
        krohost::set_error_echo(false);
        krohost::clear_error_posts();
        krohost::clear_failures();
        loaded_plugin();
        baseline_ = krohost::live_counts();
        traces_ = std::make_unique<krohost::TraceCapture>();
        instance_ = std::make_unique<krohost::Instance>(loaded_plugin());
    }

    void TearDown() override
    {
        // As the framework does: the block goes right after finalize.
        instance_->finalize_and_release();
        instance_.reset();
        krohost::clear_failures();
        EXPECT_EQ(krohost::live_counts(), baseline_) << krohost::leak_report();
    }

    V5x6VcapSrc* src() const { return instance_->as<V5x6VcapSrc>(); }
    krohost::Instance& instance() const { return *instance_; }
    const krohost::TraceCapture& traces() const { return *traces_; }
    /* The plugin's traces from `function` whose text is exactly `text`. */
    size_t traced(std::string_view function, std::string_view text) const
    {
        return kro_test::traced(*traces_, function, text);
    }
    std::string trace_listing() const { return kro_test::trace_listing(*traces_); }

    template <typename Function>
    Function* exported(const char* name) const
    {
        return loaded_plugin().function<Function>(name);
    }

    krohost::LiveCounts baseline_;
    std::unique_ptr<krohost::TraceCapture> traces_;
    std::unique_ptr<krohost::Instance> instance_;
};
