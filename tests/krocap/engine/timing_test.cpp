/*
 * krocap's frame statistics: running figures and a fixed histogram in place
 * of every frame's duration. Checked against the figures computed from the
 * whole list of durations, for runs of several shapes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "engine/summary.h"

namespace {

using krocap::DurationHistogram;
using krocap::FrameTiming;

struct Shape {
    const char* name;
    // Duration of frame i (microseconds), from a seeded generator.
    int64_t (*duration)(std::mt19937_64& random, uint64_t i);
};

const Shape kShapes[] = {
    {"steady 30 fps", [](std::mt19937_64&, uint64_t) -> int64_t { return 33333; }},
    {"jittered 60 fps",
     [](std::mt19937_64& r, uint64_t) -> int64_t { return 16667 + std::normal_distribution<double>(0, 400)(r); }},
    {"every tenth frame dropped", [](std::mt19937_64&, uint64_t i) -> int64_t { return i % 10 == 9 ? 80000 : 40000; }},
    {"unpaced bursts",
     [](std::mt19937_64& r, uint64_t) -> int64_t {
         return std::uniform_int_distribution<int64_t>(0, 3)(r) == 0 ? 2000000 : std::uniform_int_distribution<int64_t>(1, 40)(r);
     }},
};

double exact_percentile(std::vector<int64_t> values, double p)
{
    std::sort(values.begin(), values.end());
    const size_t rank = static_cast<size_t>(std::ceil(p * static_cast<double>(values.size())));
    return static_cast<double>(values[std::max<size_t>(rank, 1) - 1]);
}

TEST(FrameTiming, MatchesTheFiguresOfEveryDuration)
{
    for (const Shape& shape : kShapes) {
        SCOPED_TRACE(shape.name);
        std::mt19937_64 random(7);
        FrameTiming timing;
        timing.set_late_reference(33333);
        std::vector<int64_t> durations;
        int64_t pts = 1000;
        constexpr uint64_t frames = 20000;
        for (uint64_t i = 0; i < frames; ++i) {
            const int64_t d = std::max<int64_t>(0, shape.duration(random, i));
            timing.add(pts, d);
            if (i > 0)
                durations.push_back(d);
            pts += d;
        }
        double sum = 0;
        for (int64_t d : durations)
            sum += static_cast<double>(d);
        const double mean = sum / static_cast<double>(durations.size());
        double squares = 0;
        for (int64_t d : durations)
            squares += (static_cast<double>(d) - mean) * (static_cast<double>(d) - mean);
        const double jitter = std::sqrt(squares / static_cast<double>(durations.size()));

        EXPECT_EQ(timing.frames(), frames);
        EXPECT_NEAR(timing.mean_interval_us(), mean, 1e-6 * mean + 1e-9);
        EXPECT_NEAR(timing.jitter_us(), jitter, 1e-6 * (jitter + 1));
        EXPECT_EQ(timing.max_interval_us(), *std::max_element(durations.begin(), durations.end()));
        EXPECT_EQ(timing.min_interval_us(), *std::min_element(durations.begin(), durations.end()));
        for (const double p : {0.5, 0.9, 0.99}) {
            const double exact = exact_percentile(durations, p);
            // The bucket's upper bound: at or above the exact value, within one bucket (1/32).
            EXPECT_GE(static_cast<double>(timing.interval_percentile_us(p)), exact) << "p" << p;
            EXPECT_LE(static_cast<double>(timing.interval_percentile_us(p)), exact * (1 + 1.0 / 32) + 1) << "p" << p;
        }
        const auto late_exact = static_cast<uint64_t>(
            std::count_if(durations.begin(), durations.end(), [](int64_t d) { return d > 1.5 * 33333; }));
        EXPECT_EQ(timing.late_frames(33333), late_exact);
        // Against another reference, the histogram's count: it leaves out
        // at most the bucket that holds the limit.
        const double limit = 1.5 * mean;
        const auto above = [&](double l) {
            return static_cast<uint64_t>(
                std::count_if(durations.begin(), durations.end(), [&](int64_t d) { return static_cast<double>(d) > l; }));
        };
        EXPECT_LE(timing.late_frames(mean), above(limit));
        EXPECT_GE(timing.late_frames(mean), above(limit * (1 + 1.0 / 32) + 1));
    }
}

// The buckets tile the whole range without gaps or overlaps, and each
// value lands in the bucket whose bounds hold it.
TEST(DurationHistogram, BucketsTileTheRange)
{
    for (uint32_t b = 0; b + 1 < DurationHistogram::kBuckets; ++b) {
        ASSERT_LE(DurationHistogram::lower_of(b), DurationHistogram::upper_of(b)) << b;
        ASSERT_EQ(DurationHistogram::upper_of(b) + 1, DurationHistogram::lower_of(b + 1)) << b;
    }
    EXPECT_EQ(DurationHistogram::upper_of(DurationHistogram::kBuckets - 1), UINT64_MAX);
    for (const uint64_t v : std::initializer_list<uint64_t>{0, 1, 31, 32, 33, 63, 64, 1000, 33333, uint64_t{1} << 40,
                             UINT64_MAX - 1, UINT64_MAX}) {
        const uint32_t b = DurationHistogram::bucket_of(v);
        ASSERT_LT(b, DurationHistogram::kBuckets) << v;
        EXPECT_LE(DurationHistogram::lower_of(b), v) << v;
        EXPECT_GE(DurationHistogram::upper_of(b), v) << v;
    }
}

} // namespace
