/*
 * krocap's downstream workers, compiled in: when a streaming thread's frames
 * reach a worker (in batches, earlier when the driver would be left short of
 * buffers, when the plugin waits for one, at the drain), which thread takes
 * them, and which frames are released.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "engine/downstream.h"
#include "krohost/host.h"

namespace {

using namespace std::chrono_literals;
using krocap::Downstream;

constexpr auto kNoStall = std::chrono::milliseconds(3600 * 1000);

// What the workers did with the frames of one feed.
struct Seen {
    std::atomic<uint32_t> arrived{0};
    std::atomic<uint32_t> released{0};
    std::mutex mutex;
    std::vector<std::thread::id> arrival_threads;   // by frame number
    std::set<uint64_t> released_numbers;
};

int count_release(KroBuffer* buffer)
{
    auto* seen = static_cast<Seen*>(krohost::buffer_finalize_user_data(buffer));
    {
        std::lock_guard lock(seen->mutex);
        seen->released_numbers.insert(static_cast<uint64_t>(buffer->pts));
    }
    seen->released.fetch_add(1);
    return 0;
}

// A feed whose frames tell `seen` when they arrive and when they go.
struct CountedFeed {
    explicit CountedFeed(uint32_t buffers, std::chrono::milliseconds stall = kNoStall)
        : feed(
              [this](KroBuffer*, uint64_t number) {
                  std::lock_guard lock(seen.mutex);
                  if (seen.arrival_threads.size() <= number)
                      seen.arrival_threads.resize(number + 1);
                  seen.arrival_threads[number] = std::this_thread::get_id();
                  seen.arrived.fetch_add(1);
              },
              nullptr, stall, buffers)
    {
    }
    void push(Downstream& downstream)
    {
        KroBuffer* buffer = kro_buffer_new(0);
        ASSERT_NE(buffer, nullptr);
        buffer->pts = static_cast<int64_t>(pushed);
        kro_buffer_set_finalize_func(buffer, count_release, &seen);
        downstream.push(feed, buffer, pushed++);
    }
    Seen seen;
    Downstream::Feed feed;
    uint64_t pushed = 0;
};

template <typename Value>
bool wait_for(const Value& value, uint32_t expected)
{
    for (auto until = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < until;) {
        if (value() == expected)
            return true;
        std::this_thread::sleep_for(1ms);
    }
    return value() == expected;
}

bool wait_for(const std::atomic<uint32_t>& value, uint32_t expected)
{
    return wait_for([&] { return value.load(); }, expected);
}

// After each push: the frames the workers have taken and let go of by then.
struct Step {
    uint32_t arrived;
    uint32_t released;
};
struct HandOverCase {
    const char* name;
    uint32_t buffers, threads, hold, batch;
    std::vector<Step> steps;
};

const HandOverCase kHandOverCases[] = {
    // Plenty of buffers: a worker is woken for every fourth frame only, and
    // keeps the newest of each batch.
    {"full batches", 16, 2, 1, 4, {{0, 0}, {0, 0}, {0, 0}, {4, 3}, {4, 3}, {4, 3}, {4, 3}, {8, 6}, {8, 6}}},
    // 6 buffers, 2 threads keeping 2 each: a batch goes as soon as the frames
    // out downstream reach 4, which leaves the driver two; once both workers
    // keep theirs, every frame goes at once.
    {"early when the driver would be short", 6, 2, 2, 8, {{0, 0}, {0, 0}, {0, 0}, {4, 2}, {4, 2}, {6, 2}, {7, 3}, {8, 4}}},
    // One frame a batch: every frame is handed over as it comes.
    {"batch of one", 16, 2, 1, 1, {{1, 0}, {2, 0}, {3, 1}, {4, 2}}},
};

void PrintTo(const HandOverCase& c, std::ostream* os)
{
    *os << c.name;
}

class HandOver : public testing::TestWithParam<HandOverCase> {};

TEST_P(HandOver, FramesReachTheWorkersWhenTheyMust)
{
    const HandOverCase& c = GetParam();
    CountedFeed camera(c.buffers);
    Downstream downstream({c.threads, c.hold, c.batch}, {&camera.feed});
    for (size_t i = 0; i < c.steps.size(); ++i) {
        const uint32_t arrived_before = camera.seen.arrived.load();
        camera.push(downstream);
        // A frame that is not due must not arrive: give a wrongly woken
        // worker the time to take it.
        if (c.steps[i].arrived == arrived_before)
            std::this_thread::sleep_for(30ms);
        EXPECT_TRUE(wait_for(camera.seen.arrived, c.steps[i].arrived)) << "after frame " << i;
        EXPECT_TRUE(wait_for(camera.seen.released, c.steps[i].released)) << "after frame " << i;
        // A worker counts a frame as let go just after its finalize ran: the
        // next push must see that count.
        EXPECT_TRUE(wait_for([&] { return camera.feed.held(); }, static_cast<uint32_t>(i + 1) - c.steps[i].released))
            << "after frame " << i;
    }
    downstream.drain(camera.feed);
    EXPECT_EQ(camera.seen.released.load(), c.steps.size());
    EXPECT_EQ(camera.feed.held(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Downstream, HandOver, testing::ValuesIn(kHandOverCases),
                         [](const testing::TestParamInfo<HandOverCase>& info) {
                             std::string name = info.param.name;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name;
                         });

// A batch goes to one worker, the next batch to the next; frames of another
// camera fill their own batches.
TEST(Downstream, BatchesTakeTurnsAmongTheWorkers)
{
    CountedFeed a(32), b(32);
    Downstream downstream({2, 1, 3}, {&a.feed, &b.feed});
    for (int i = 0; i < 6; ++i) {
        a.push(downstream);
        if (i < 3)
            b.push(downstream);
    }
    ASSERT_TRUE(wait_for(a.seen.arrived, 6));
    ASSERT_TRUE(wait_for(b.seen.arrived, 3));
    std::lock_guard lock(a.seen.mutex);
    const auto& t = a.seen.arrival_threads;
    EXPECT_EQ(t[0], t[1]);
    EXPECT_EQ(t[1], t[2]);
    EXPECT_EQ(t[3], t[4]);
    EXPECT_EQ(t[4], t[5]);
    EXPECT_NE(t[0], t[3]);
    EXPECT_NE(t[0], std::this_thread::get_id());
}

// The plugin waits for a free buffer: the open batch goes at once, and the
// stall rule starts counting only then.
TEST(Downstream, AWaitingPluginGetsTheOpenBatchAtOnce)
{
    CountedFeed camera(32, 50ms);
    Downstream downstream({1, 1, 8}, {&camera.feed});
    for (int i = 0; i < 3; ++i)
        camera.push(downstream);
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(camera.seen.arrived.load(), 0u);
    EXPECT_FALSE(downstream.starved(camera.feed));
    EXPECT_TRUE(wait_for(camera.seen.arrived, 3));
    EXPECT_TRUE(wait_for(camera.seen.released, 2));
    EXPECT_FALSE(downstream.starved(camera.feed));   // before the stall time
    std::this_thread::sleep_for(60ms);
    EXPECT_TRUE(downstream.starved(camera.feed));
    EXPECT_TRUE(wait_for(camera.seen.released, 3));
    EXPECT_TRUE(wait_for([&] { return static_cast<uint32_t>(camera.feed.stall_releases()); }, 1));
    EXPECT_TRUE(wait_for([&] { return camera.feed.held(); }, 0));
}

// The end of a camera's stream lets go of its open batch too, and only of
// its own frames.
TEST(Downstream, DrainReleasesTheOpenBatch)
{
    CountedFeed a(32), b(32);
    Downstream downstream({2, 2, 8}, {&a.feed, &b.feed});
    for (int i = 0; i < 5; ++i) {
        a.push(downstream);
        b.push(downstream);
    }
    downstream.drain(a.feed);
    EXPECT_EQ(a.seen.released.load(), 5u);
    EXPECT_EQ(a.feed.held(), 0u);
    {
        std::lock_guard lock(a.seen.mutex);
        EXPECT_EQ(a.seen.released_numbers, (std::set<uint64_t>{0, 1, 2, 3, 4}));
    }
    // b's frames went along to the woken worker but only those beyond its
    // hold are released.
    EXPECT_LE(b.seen.released.load(), 3u);
    EXPECT_EQ(b.feed.held(), 5u - b.seen.released.load());
    downstream.drain(b.feed);
    EXPECT_EQ(b.seen.released.load(), 5u);
}

} // namespace
