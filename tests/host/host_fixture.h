/* A fixture for the host's own tests: quiet stderr, clean records, and a
 * check that every object a test made is gone again when it ends. */
#pragma once

#include <gtest/gtest.h>

#include "krohost/host.h"

class HostTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        krohost::set_trace_echo(false);
        krohost::set_error_echo(false);
        krohost::clear_error_posts();
        krohost::clear_misuse_reports();
        krohost::clear_failures();
        baseline_ = krohost::live_counts();
    }

    void TearDown() override
    {
        krohost::clear_failures();
        EXPECT_EQ(krohost::live_counts(), baseline_) << krohost::leak_report();
    }

    krohost::LiveCounts baseline_;
};
