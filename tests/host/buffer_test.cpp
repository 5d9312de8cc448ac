/* Buffers and memory blocks: references, the finalize callback, ownership. */
#include <atomic>
#include <barrier>
#include <thread>
#include <vector>

#include "host_fixture.h"

namespace {

// What the finalize callback saw; reached through the buffer's user data.
struct FinalizeLog {
    // The fields are atomic because the callback may run on any of the threads racing to drop the
    // buffer, while the test thread reads them.
    std::atomic<int> calls{0};
    // Stays -1 until the callback stores a count, so a callback that never ran cannot pass for one
    // that saw an empty buffer.
    std::atomic<int> memcnt_seen{-1};
    std::atomic<void*> parent_seen{nullptr};
    // What the callback returns to the host; FailingCallbackIsCounted sets it to -1 to be counted
    // as a failure.
    int result = 0;
};

// Being per thread, the flag lets each thread learn whether its own unref was the one that ran the
// callback, which a shared counter could not tell.
thread_local bool finalize_ran_on_this_thread = false;

// Finds its log through the buffer's user data, so the log handed to kro_buffer_set_finalize_func
// must outlive the buffer.
int record_finalize(KroBuffer* buffer)
{
    auto* log = static_cast<FinalizeLog*>(krohost::buffer_finalize_user_data(buffer));
    log->calls.fetch_add(1);
    // The buffer is still whole while its callback runs.
    log->memcnt_seen.store(kro_buffer_get_memcnt(buffer));
    log->parent_seen.store(kro_buffer_get_parent(buffer));
    finalize_ran_on_this_thread = true;
    return log->result;
}

// Gives the caller the only reference. The sizes 100, 101, 102 and so on mark each block with its
// position, which the order test reads back. The blocks go with the buffer and need no release of
// their own.
KroBuffer* buffer_with_blocks(int blocks)
{
    KroBuffer* buffer = kro_buffer_new(0);
    for (int i = 0; i < blocks; ++i) {
        KroMemory* memory = kro_memory_new(0);
        memory->size = 100 + i;
        EXPECT_EQ(kro_buffer_append_memory(buffer, memory), 0);
    }
    return buffer;
}

using BufferTest = HostTest;

// Eight threads drop the last eight references at the same moment, over 200 rounds. The callback
// must run once in each round, on the thread whose unref was last, while blocks and parent are
// still in place.
TEST_F(BufferTest, LastReferenceFromManyThreadsRunsFinalizeOnceOnThatThread)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    int parent = 0;
    for (int round = 0; round < kRounds; ++round) {
        FinalizeLog log;
        KroBuffer* buffer = buffer_with_blocks(2);
        kro_buffer_set_parent(buffer, &parent);
        kro_buffer_set_finalize_func(buffer, record_finalize, &log);
        // With the creator's reference this makes nine. Dropping that one first leaves eight, one
        // for each thread, and must not run the callback yet.
        for (int i = 0; i < kThreads; ++i)
            kro_buffer_ref(buffer);
        kro_buffer_unref(buffer);   // the creator's reference
        ASSERT_EQ(log.calls.load(), 0);

        // Holds every thread until all eight have arrived, so that the unrefs overlap instead of
        // running one after another as the threads start.
        std::barrier start(kThreads);
        std::atomic<int> ran_here{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&] {
                finalize_ran_on_this_thread = false;
                start.arrive_and_wait();
                kro_buffer_unref(buffer);
                // Read after this thread's own unref has returned, so at most one thread per round
                // may count itself.
                if (finalize_ran_on_this_thread)
                    ran_here.fetch_add(1);
            });
        for (std::thread& thread : threads)
            thread.join();

        // Read only after the joins. The log lives on this round's stack, so no thread may still
        // be using it when the round ends.
        ASSERT_EQ(log.calls.load(), 1) << "round " << round;
        ASSERT_EQ(ran_here.load(), 1) << "round " << round;
        EXPECT_EQ(log.memcnt_seen.load(), 2);
        EXPECT_EQ(log.parent_seen.load(), &parent);
    }
    // At least, not exactly: the fixture does not reset this counter, so earlier tests in the same
    // process may have added to it.
    EXPECT_GE(krohost::buffer_stats().finalize_calls, kRounds);
}

// Reads the blocks back by their sizes, then asks for indexes outside the range, which must give
// null and not abort.
TEST_F(BufferTest, BlocksStayInAppendOrderAndOutOfRangeGivesNull)
{
    KroBuffer* buffer = buffer_with_blocks(3);
    EXPECT_EQ(kro_buffer_get_memcnt(buffer), 3);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(kro_buffer_get_memory(buffer, i)->size, 100u + i);
    // One below the range, the first index past the three blocks, and one far beyond it.
    for (int index : {-1, 3, 1000})
        EXPECT_EQ(kro_buffer_get_memory(buffer, index), nullptr) << index;
    EXPECT_EQ(krohost::live_counts().memories, baseline_.memories + 3);
    kro_buffer_unref(buffer);   // no callback: the blocks go with the buffer
}

// Pins the state in which kro_buffer_new hands out a buffer; code that fills only some fields
// relies on the rest being zero or null.
TEST_F(BufferTest, NewBufferIsEmptyWithOneReference)
{
    KroBuffer* buffer = kro_buffer_new(0);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(krohost::buffer_refcount(buffer), 1);
    EXPECT_EQ(kro_buffer_get_memcnt(buffer), 0);
    EXPECT_EQ(kro_buffer_get_parent(buffer), nullptr);
    EXPECT_EQ(buffer->pts, 0);
    EXPECT_EQ(buffer->owner, nullptr);
    EXPECT_TRUE(krohost::is_live_buffer(buffer));
    kro_buffer_unref(buffer);
    // The pointer is dangling by now: it may still be passed to is_live_buffer, but nothing behind
    // it may be read.
    EXPECT_FALSE(krohost::is_live_buffer(buffer));
}

// Unlike unref, kro_object_delete ignores the reference count. The buffer has two references here,
// yet one call ends it and runs the callback a single time.
TEST_F(BufferTest, ObjectDeleteDropsAtOnceAndRunsTheCallbackOnce)
{
    FinalizeLog log;
    KroBuffer* buffer = buffer_with_blocks(1);
    kro_buffer_ref(buffer);   // a second reference does not keep it alive
    kro_buffer_set_finalize_func(buffer, record_finalize, &log);
    kro_object_delete(buffer);
    EXPECT_EQ(log.calls.load(), 1);
    EXPECT_FALSE(krohost::is_live_buffer(buffer));
}

// Covers the paths without a callback: a buffer that has none, a block that was never given to a
// buffer, and null, which is accepted.
TEST_F(BufferTest, ObjectDeleteWithoutCallbackAndOfLooseMemory)
{
    KroBuffer* buffer = buffer_with_blocks(2);
    // The counter runs on across tests, so the check compares it with its value just before the
    // delete.
    const long calls_before = krohost::buffer_stats().finalize_calls;
    kro_object_delete(buffer);
    EXPECT_EQ(krohost::buffer_stats().finalize_calls, calls_before);

    kro_object_delete(kro_memory_new(0));   // never appended: freed on its own
    kro_object_delete(nullptr);
}

// A callback that returns non-zero still counts as a call; the failure is counted on top, so both
// numbers rise by one. The buffer is gone either way, or TearDown would find it live.
TEST_F(BufferTest, FailingCallbackIsCounted)
{
    FinalizeLog log;
    log.result = -1;
    const krohost::BufferStats before = krohost::buffer_stats();
    KroBuffer* buffer = kro_buffer_new(0);
    kro_buffer_set_finalize_func(buffer, record_finalize, &log);
    kro_buffer_unref(buffer);
    EXPECT_EQ(krohost::buffer_stats().finalize_calls, before.finalize_calls + 1);
    EXPECT_EQ(krohost::buffer_stats().finalize_failures, before.finalize_failures + 1);
}

// The host keeps the producer's pointer as well as a copy of the contents made at attach time, so
// later changes to the producer's memory do not show in the copy.
TEST_F(BufferTest, ExtradataKeepsPointerLengthAndACopyTakenWhenAttached)
{
    std::vector<uint32_t> statistics(256);
    for (size_t i = 0; i < statistics.size(); ++i)
        statistics[i] = static_cast<uint32_t>(i * 3);
    KroBuffer* buffer = kro_buffer_new(0);
    // The length counts 32-bit words, not bytes: the copy checked below holds 256 elements.
    kro_buffer_set_extradata(buffer, statistics.data(), 256);
    // Assigning the same number of elements reuses the vector's storage, so data() still equals
    // the attached pointer while every value behind it has changed.
    statistics.assign(256, 0xdeadbeef);   // the producer's next frame

    const krohost::Extradata extradata = krohost::buffer_extradata(buffer);
    EXPECT_EQ(extradata.data, statistics.data());
    EXPECT_EQ(extradata.length, 256);
    ASSERT_EQ(extradata.copy.size(), 256u);
    EXPECT_EQ(extradata.copy[0], 0u);
    // The last word keeps its value from attach time, 255 * 3 = 765, and not the new filler.
    EXPECT_EQ(extradata.copy[255], 255u * 3);
    kro_buffer_unref(buffer);
}

// A block has one owner at a time. The second append fails, leaves the second buffer empty and is
// reported; the first buffer keeps the block and frees it.
TEST_F(BufferTest, MemoryAppendedTwiceIsRefused)
{
    KroBuffer* first = kro_buffer_new(0);
    KroBuffer* second = kro_buffer_new(0);
    KroMemory* memory = kro_memory_new(0);
    ASSERT_EQ(kro_buffer_append_memory(first, memory), 0);
    EXPECT_NE(kro_buffer_append_memory(second, memory), 0);
    EXPECT_EQ(kro_buffer_get_memcnt(second), 0);
    // Checked before the null append below, so this one report belongs to the double append.
    EXPECT_EQ(krohost::misuse_reports().size(), 1u);
    EXPECT_NE(kro_buffer_append_memory(first, nullptr), 0);
    kro_buffer_unref(first);
    kro_buffer_unref(second);
}

// Failure plans count calls: after(1) lets one call pass and fails the next, after which calls
// succeed again, so the third buffer is made.
TEST_F(BufferTest, InjectedFailuresGiveNull)
{
    krohost::fail_buffer_new(krohost::FailurePlan::after(1));
    KroBuffer* first = kro_buffer_new(0);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(kro_buffer_new(0), nullptr);
    KroBuffer* third = kro_buffer_new(0);
    EXPECT_NE(third, nullptr);

    // A count of -1 sets no limit, so every kro_memory_new fails from the first call on until
    // clear_failures.
    krohost::fail_memory_new(krohost::FailurePlan::after(0, -1));
    EXPECT_EQ(kro_memory_new(0), nullptr);
    EXPECT_EQ(kro_memory_new(0), nullptr);
    // One failed buffer plus two failed blocks; the count carries on when a plan for another kind
    // of object is set.
    EXPECT_EQ(krohost::injected_failures(), 3);
    krohost::clear_failures();
    KroMemory* memory = kro_memory_new(0);
    EXPECT_NE(memory, nullptr);
    // Gives the block an owner, so that dropping the first buffer also frees it and the live
    // counts return to their baseline.
    kro_buffer_append_memory(first, memory);
    kro_buffer_unref(first);
    kro_buffer_unref(third);
}

TEST_F(BufferTest, ThousandsLiveAtOnceStayLiveUntilEachIsDropped)
{
    // Far more objects than a frame path ever holds, so the registry must
    // grow several times, then drops in an order unlike the creation's.
    constexpr int kBuffers = 3000;
    std::vector<KroBuffer*> buffers;
    std::vector<KroMemory*> loose;
    for (int i = 0; i < kBuffers; ++i) {
        buffers.push_back(buffer_with_blocks(1));
        loose.push_back(kro_memory_new(0));
    }
    EXPECT_EQ(krohost::live_counts().buffers, baseline_.buffers + kBuffers);
    // Each pass makes one block inside a buffer and one loose block, so 3000 passes add 6000.
    EXPECT_EQ(krohost::live_counts().memories, baseline_.memories + 2 * kBuffers);
    for (KroBuffer* buffer : buffers)
        ASSERT_TRUE(krohost::is_live_buffer(buffer));

    // Drops indexes 0, 3, 6 and so on, which leaves gaps all over the registry while 2000 buffers
    // stay live.
    for (int i = 0; i < kBuffers; i += 3) {
        kro_buffer_unref(buffers[i]);
        kro_object_delete(loose[i]);
    }
    // The dropped ones must be unknown and their neighbours still found, so removing one entry
    // must not hide another.
    for (int i = 0; i < kBuffers; ++i)
        ASSERT_EQ(krohost::is_live_buffer(buffers[i]), i % 3 != 0) << i;
    // The rest go in reverse order. Multiples of three are skipped because they are already gone,
    // and dropping a dead buffer aborts.
    for (int i = kBuffers - 1; i >= 0; --i) {
        if (i % 3 == 0)
            continue;
        kro_buffer_unref(buffers[i]);
        kro_object_delete(loose[i]);
    }
    for (KroBuffer* buffer : buffers)
        ASSERT_FALSE(krohost::is_live_buffer(buffer));
    EXPECT_EQ(krohost::live_counts().buffers, baseline_.buffers);
    EXPECT_EQ(krohost::live_counts().memories, baseline_.memories);
}

// Fills every field the test can reach, drops the buffer, then checks that new buffers and blocks
// show none of it. Three rounds let records released in one round come back in the next.
TEST_F(BufferTest, BuffersAndBlocksMadeAfterReleasesStartEmpty)
{
    // Dropped records may come back for the next frame: nothing of the last
    // frame's may show in the next one.
    int parent = 0;
    std::vector<uint32_t> statistics(256, 7);
    for (int round = 0; round < 3; ++round) {
        FinalizeLog log;
        KroBuffer* used = buffer_with_blocks(3);
        used->pts = 1234;
        used->index = 5;
        // Leaves the count at 2 when the buffer is deleted, so a record handed out again without a
        // reset would not show 1.
        kro_buffer_ref(used);
        kro_buffer_set_parent(used, &parent);
        kro_buffer_set_finalize_func(used, record_finalize, &log);
        kro_buffer_set_extradata(used, statistics.data(), 256);
        kro_object_delete(used);
        ASSERT_EQ(log.calls.load(), 1);

        for (int i = 0; i < 3; ++i) {
            KroBuffer* buffer = kro_buffer_new(0);
            EXPECT_EQ(krohost::buffer_refcount(buffer), 1);
            EXPECT_EQ(kro_buffer_get_memcnt(buffer), 0);
            EXPECT_EQ(kro_buffer_get_parent(buffer), nullptr);
            EXPECT_EQ(buffer->pts, 0);
            EXPECT_EQ(buffer->index, 0u);
            // A callback left over here would run on the unref below with the log of the dropped
            // buffer.
            EXPECT_EQ(krohost::buffer_finalize_func(buffer), nullptr);
            EXPECT_EQ(krohost::buffer_extradata(buffer).data, nullptr);
            EXPECT_TRUE(krohost::buffer_extradata(buffer).copy.empty());
            KroMemory* memory = kro_memory_new(0);
            EXPECT_EQ(memory->size, 0u);
            EXPECT_EQ(memory->addr, nullptr);
            // An append is refused for a block that already has an owner, so success shows that
            // the old ownership was cleared.
            EXPECT_EQ(kro_buffer_append_memory(buffer, memory), 0) << "still owned by the dropped buffer";
            kro_buffer_unref(buffer);
        }
    }
    // Refused appends would also have left reports here.
    EXPECT_TRUE(krohost::misuse_reports().empty());
}

using BufferDeathTest = HostTest;

// A second drop must abort at the call itself, for both ways of dropping, and the message names
// the function that was called.
TEST_F(BufferDeathTest, DroppingADeadBufferAborts)
{
    EXPECT_DEATH(
        {
            KroBuffer* buffer = kro_buffer_new(0);
            kro_buffer_unref(buffer);
            kro_buffer_unref(buffer);
        },
        "kro_buffer_unref.*not a live buffer");
    EXPECT_DEATH(
        {
            KroBuffer* buffer = kro_buffer_new(0);
            kro_object_delete(buffer);
            kro_object_delete(buffer);
        },
        "kro_object_delete.*not a live buffer or memory block");
}

} // namespace
