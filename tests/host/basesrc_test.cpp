/* The base source record, the object lock and error posts. */
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "host_fixture.h"

namespace {

// A zero-filled base record as the loader allocates it, released at the end.
struct Source {
    // The member initializer below zero-fills base before this body runs, so kro_basesrc_init gets
    // a zeroed record although base is declared last.
    Source() { EXPECT_EQ(kro_basesrc_init(&base), 0); }
    // The record must be unlocked by now: releasing one that is still locked aborts, as
    // LockMisuseAborts shows.
    ~Source() { krohost::basesrc_release(&base); }
    KroBaseSrc base{};
};

using BaseSrcTest = HostTest;

// Two records live side by side, because only a second one can show that each init hands out a
// trace context of its own.
TEST_F(BaseSrcTest, InitPreparesLockTraceContextAndDefaultFlush)
{
    {
        Source a, b;
        EXPECT_EQ(a.base.flush, kro_basesrc_default_flush);
        EXPECT_EQ(a.base.flush(&a.base), 0);
        EXPECT_NE(a.base.trace_ctx, nullptr);
        EXPECT_NE(a.base.trace_ctx, b.base.trace_ctx);
        // The members the plugin owns are left as they were.
        EXPECT_EQ(a.base.start, nullptr);
        EXPECT_EQ(a.base.finalize, nullptr);
        EXPECT_EQ(a.base.base_flag, 0);
        EXPECT_EQ(a.base.notify_policy, 0);
        EXPECT_EQ(a.base.notify_count, 0);
        // Counted while both records are alive. The closing brace then releases them, which the
        // fixture's TearDown needs to find the count back at its baseline.
        EXPECT_EQ(krohost::live_counts().sources, baseline_.sources + 2);
    }
    // A null record is refused with -1 and adds nothing to the live count.
    EXPECT_EQ(kro_basesrc_init(nullptr), -1);
}

// The first half counts how many threads are ever between lock and unlock at once. The second half
// holds the lock on purpose and watches one waiter stay outside until it is released.
TEST_F(BaseSrcTest, LockExcludesOtherThreads)
{
    Source source;
    std::atomic<bool> holding{false};
    std::atomic<int> inside{0};
    std::atomic<int> most_inside{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                kro_object_lock(&source.base);
                const int now = inside.fetch_add(1) + 1;
                int seen = most_inside.load();
                // Raises the maximum without a lock of its own. A failed exchange reloads seen, so
                // with now 2 and seen 1, another thread storing 3 makes seen 3 and the loop ends
                // without lowering the maximum.
                while (now > seen && !most_inside.compare_exchange_weak(seen, now)) {
                }
                inside.fetch_sub(1);
                kro_object_unlock(&source.base);
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    // Any overlap would have left 2 or more here; 0 would mean that no thread got in.
    EXPECT_EQ(most_inside.load(), 1);

    kro_object_lock(&source.base);
    EXPECT_TRUE(krohost::is_locked(&source.base));
    std::thread waiter([&] {
        kro_object_lock(&source.base);
        holding = true;
        kro_object_unlock(&source.base);
    });
    // Gives the waiter time to reach the lock. If it starts late, holding is still false, so a
    // slow machine cannot fail a working lock.
    QRT_ThreadSleep(30);
    EXPECT_FALSE(holding.load()) << "the second thread got in while the lock was held";
    kro_object_unlock(&source.base);
    // Joining before the next checks ensures that the waiter has both taken and released the lock.
    waiter.join();
    EXPECT_TRUE(holding.load());
    EXPECT_FALSE(krohost::is_locked(&source.base));
}

using BaseSrcDeathTest = HostTest;

// Each EXPECT_DEATH body runs in a child process, so the abort and the records it leaves behind do
// not touch this process's live counts.
TEST_F(BaseSrcDeathTest, LockMisuseAborts)
{
    EXPECT_DEATH(
        {
            Source source;
            kro_object_lock(&source.base);
            kro_object_lock(&source.base);
        },
        "kro_object_lock.*already holds the lock");
    EXPECT_DEATH(
        {
            Source source;
            kro_object_unlock(&source.base);
        },
        "kro_object_unlock.*does not hold the lock");
    // The lock belongs to a thread, not just to the record: it is still held after the join, yet
    // the main thread may not release it.
    EXPECT_DEATH(
        {
            Source source;
            std::thread([&] { kro_object_lock(&source.base); }).join();
            kro_object_unlock(&source.base);
        },
        "kro_object_unlock.*does not hold the lock");
    // Zero-filling alone is not enough; a record that never went through init is rejected at its
    // first lock.
    EXPECT_DEATH(
        {
            KroBaseSrc never_prepared{};
            kro_object_lock(&never_prepared);
        },
        "not a base source prepared by kro_basesrc_init");
    // The unique_ptr lets the body run the destructor at a chosen moment, while the lock is held.
    EXPECT_DEATH(
        {
            auto source = std::make_unique<Source>();
            kro_object_lock(&source->base);
            source.reset();
        },
        "still locked");
}

TEST_F(BaseSrcTest, ErrorPostsAreRecordedInOrderFromAnyThread)
{
    int plugin = 0;
    kro_plugin_error_post(&plugin, 90, "no data!");
    kro_plugin_error_post(&plugin, 33, "VIDIOC_QBUF failed");
    kro_plugin_error_post(nullptr, 1, nullptr);
    std::vector<krohost::ErrorPost> posts = krohost::error_posts();
    ASSERT_EQ(posts.size(), 3u);
    EXPECT_EQ(posts[0].plugin, &plugin);
    EXPECT_EQ(posts[0].code, 90);
    EXPECT_EQ(posts[0].text, "no data!");
    EXPECT_EQ(posts[1].code, 33);
    EXPECT_EQ(posts[1].text, "VIDIOC_QBUF failed");
    EXPECT_EQ(posts[2].text, "");

    EXPECT_EQ(krohost::error_post_count(), 3u);

    krohost::clear_error_posts();
    EXPECT_EQ(krohost::error_post_count(), 0u);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i)
                kro_plugin_error_post(&plugin, 33, "V4L2Buf failed");
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(krohost::error_posts().size(), 400u);
    EXPECT_EQ(krohost::error_post_count(), 400u);
}

TEST_F(BaseSrcTest, ErrorPostIsEchoedToStderr)
{
    krohost::set_error_echo(true);
    // Capture has to start before the post, and the echo has to be on, since the fixture switched
    // it off in SetUp.
    testing::internal::CaptureStderr();
    kro_plugin_error_post(nullptr, 90, "no data!");
    krohost::set_error_echo(false);
    const std::string output = testing::internal::GetCapturedStderr();
    EXPECT_NE(output.find("error 90"), std::string::npos) << output;
    EXPECT_NE(output.find("no data!"), std::string::npos) << output;
}

} // namespace
