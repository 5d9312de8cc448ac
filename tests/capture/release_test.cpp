/* Buffer return and cache flush: the finalize callback requeues each buffer
 * whatever order and thread it comes back on, a broken used list and a
 * failed requeue are reported, and the sync function flushes each block's
 * range through the ION device. */
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "capture_fixture.h"

namespace capture {
namespace {

class ReleaseTest : public CaptureTest {
protected:
    using FinalizeFunc = int (*)(KroBuffer*);

    // A failed assertion returns from this helper only, so the calling test goes on to its next
    // statement.
    void start(uint32_t pixelformat = V4L2_PIX_FMT_NV12, uint32_t io = V5X6_IO_MMAP, const Properties& extra = {})
    {
        configure(pixelformat, io, extra);
        ASSERT_EQ(instance().start(), 0) << trace_text();
    }

    // Looks the callback up in the loaded plugin, so a test can call it directly and see its
    // return value, which dropping a reference would not show.
    FinalizeFunc buffer_finalize() const
    {
        return loaded_plugin().function<int(KroBuffer*)>("kro_v5x6vcapsrc_buffer_finalize");
    }

    /* The descriptors of the nodes on a list, head first. */
    std::vector<const v4l2_buffer*> descriptors_on(QrtList* list) const
    {
        // Nodes are told apart by descriptor address, so the result can be compared with pointers
        // into descs. The walk takes no lock; call it when no other thread is creating or
        // releasing.
        std::vector<const v4l2_buffer*> out;
        for (QrtListNode* node = QRT_ListGetHead(list); node; node = QRT_ListGetNext(list, node))
            out.push_back(static_cast<const v4l2_buffer*>(node->data));
        return out;
    }

    // Pass the log's size taken beforehand as first. With four buffers queued at set-up, first is
    // 4 and the result starts with the first requeue.
    std::vector<uint32_t> queued_indexes_since(size_t first) const
    {
        std::vector<uint32_t> out;
        const auto queued = camera().log("VIDIOC_QBUF");
        for (size_t i = first; i < queued.size(); ++i)
            out.push_back(queued[i].index);
        return out;
    }
};

TEST_F(ReleaseTest, BuffersComeBackInAnyOrderAndTheFreeListKeepsThatOrder)
{
    start();
    const long failures_before = krohost::buffer_stats().finalize_failures;
    Frame frames[3] = {create(), create(), create()};
    for (const Frame& frame : frames)
        ASSERT_TRUE(frame);
    // The first three frames went into descriptors 0, 1 and 2.
    const v4l2_buffer* descs = src()->descs;
    EXPECT_EQ(descriptors_on(src()->used_list), (std::vector<const v4l2_buffer*>{&descs[0], &descs[1], &descs[2]}));
    const uint32_t index[3] = {frames[0]->index, frames[1]->index, frames[2]->index};

    const size_t setup_queued = camera().log("VIDIOC_QBUF").size();
    frames[2].reset();
    frames[0].reset();
    frames[1].reset();
    EXPECT_EQ(queued_indexes_since(setup_queued), (std::vector<uint32_t>{index[2], index[0], index[1]}));
    for (const v4l2sim::LogEntry& entry : camera().log("VIDIOC_QBUF"))
        EXPECT_EQ(entry.result, 0) << entry.text();
    EXPECT_TRUE(descriptors_on(src()->used_list).empty());
    EXPECT_EQ(descriptors_on(src()->free_list),
              (std::vector<const v4l2_buffer*>{&descs[3], &descs[2], &descs[0], &descs[1]}));
    EXPECT_EQ(src()->used_count, 0u);
    EXPECT_EQ(krohost::buffer_stats().finalize_failures - failures_before, 0);
    EXPECT_EQ(instance().stop(), 0);
}

TEST_F(ReleaseTest, MultiPlanarRequeueNamesEveryPlane)
{
    for (const uint32_t io : {V5X6_IO_MMAP, V5X6_IO_USERPTR}) {
        SCOPED_TRACE(io == V5X6_IO_MMAP ? "mmap" : "userptr");
        // Both passes share one camera. Without this, the mmap pass's requests would be counted in
        // the userptr pass.
        camera().clear_log();
        start(V4L2_PIX_FMT_YUV420, io, {{"mplane", 3u}});
        Frame frame = create();
        ASSERT_TRUE(frame);
        const uint32_t index = frame->index;
        frame.reset();
        const auto queued = camera().log("VIDIOC_QBUF");
        // Four requests queue the buffers at set-up and the fifth is the requeue.
        ASSERT_EQ(queued.size(), 5u);
        EXPECT_EQ(queued.back().index, index);
        EXPECT_EQ(queued.back().result, 0) << queued.back().text();
        // For a multi-planar buffer, length holds the number of entries in the plane array, not a
        // byte count.
        EXPECT_EQ(queued.back().length, 3u);
        EXPECT_EQ(queued.back().type, static_cast<uint32_t>(V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE));
        if (io == V5X6_IO_USERPTR) {
            // With user pointers the requeue has to name the memory again, and it must be the
            // block that belongs to this index.
            EXPECT_EQ(queued.back().address, reinterpret_cast<uintptr_t>(src()->slots[index].start[0]));
        }
        // The requeued buffer is filled again and comes round.
        expect_whole_ring();
        EXPECT_EQ(instance().stop(), 0);
    }
}

TEST_F(ReleaseTest, SecondFinalizeOfTheSameBufferFindsNoNode)
{
    start();
    Frame frame = create();
    ASSERT_TRUE(frame);
    kro_buffer_ref(frame.get());
    // The first direct call takes the node off the used list and requeues the buffer. The second
    // finds no node and must leave the free list and the driver's queue as they were, which the
    // two snapshots in between check.
    EXPECT_EQ(buffer_finalize()(frame.get()), 0);
    const auto free_before = descriptors_on(src()->free_list);
    const size_t queued_before = camera().log("VIDIOC_QBUF").size();
    EXPECT_EQ(buffer_finalize()(frame.get()), -1);
    EXPECT_EQ(traced("kro_v5x6vcapsrc_buffer_finalize", "v4l2buf used list broken.\n"), 1u);
    EXPECT_EQ(descriptors_on(src()->free_list), free_before);
    EXPECT_EQ(camera().log("VIDIOC_QBUF").size(), queued_before);
    EXPECT_EQ(src()->used_count, 0u);
    // Drop both references without a third finalize.
    kro_buffer_set_finalize_func(frame.get(), nullptr, nullptr);
    kro_buffer_unref(frame.get());
    frame.reset();
    EXPECT_EQ(instance().stop(), 0);
}

TEST_F(ReleaseTest, FinalizeWithAnEmptyUsedListFindsNoNode)
{
    start();
    KroBuffer* stranger = kro_buffer_new(0);
    // Index 0 is a real descriptor and the parent is the running source, so what sets this buffer
    // apart is that no node is on the used list.
    stranger->index = 0;
    kro_buffer_set_parent(stranger, src());
    EXPECT_EQ(buffer_finalize()(stranger), -1);
    EXPECT_EQ(traced("kro_v5x6vcapsrc_buffer_finalize", "v4l2buf used list broken.\n"), 1u);
    EXPECT_EQ(descriptors_on(src()->free_list).size(), 4u);
    kro_object_delete(stranger);
    EXPECT_EQ(instance().stop(), 0);
}

/* A failed requeue is reported, but the node still goes back: stop must not
 * wait for a buffer that downstream has already let go. */
TEST_F(ReleaseTest, FailedRequeueIsPostedAndStopStillCompletes)
{
    start();
    Frame frame = create();
    ASSERT_TRUE(frame);
    const uint32_t index = frame->index;
    const long failures_before = krohost::buffer_stats().finalize_failures;
    camera().fail(VIDIOC_QBUF, EIO);
    frame.reset();
    EXPECT_EQ(traced("kro_v5x6vcapsrc_buffer_finalize",
                     "VIDIOC_QBUF error (5) index(" + std::to_string(index) + ")\n"),
              1u)
        << trace_text();
    const auto failed = posts(33);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].text, "VIDIOC_QBUF failed");
    EXPECT_EQ(krohost::buffer_stats().finalize_failures - failures_before, 1);
    EXPECT_EQ(src()->used_count, 0u);
    EXPECT_EQ(descriptors_on(src()->free_list).size(), 4u);

    auto stopped = in_background([this] { return instance().stop(); });
    ASSERT_TRUE(finished(stopped, 2s)) << "stop waits for a buffer that never comes back";
    EXPECT_EQ(stopped.get(), 0);
    expect_released("after stop");
}

/* Stop waits (unlocked) until every produced buffer is back, and only then
 * stops streaming. */
TEST_F(ReleaseTest, StopWaitsForEveryOutstandingBuffer)
{
    start();
    Frame first = create();
    Frame second = create();
    ASSERT_TRUE(first && second);

    auto stopped = in_background([this] { return instance().stop(); });
    EXPECT_FALSE(finished(stopped, 200ms));
    EXPECT_TRUE(camera().log("VIDIOC_STREAMOFF").empty());
    first.reset();
    EXPECT_FALSE(finished(stopped, 100ms)) << "stop returned with a buffer still out";
    EXPECT_TRUE(camera().log("VIDIOC_STREAMOFF").empty());
    second.reset();
    ASSERT_TRUE(finished(stopped, 2s));
    EXPECT_EQ(stopped.get(), 0);

    const auto queued = camera().log("VIDIOC_QBUF");
    const auto off = camera().log("VIDIOC_STREAMOFF");
    ASSERT_EQ(off.size(), 1u);
    // The seq numbers order entries across different requests, so this shows STREAMOFF came after
    // the last requeue and not merely that both happened.
    EXPECT_GT(off[0].seq, queued.back().seq) << "streaming stopped before the last buffer came back";
    expect_released("after stop");
}

/* Downstream: threads that take the frames handed to them, any of the
 * waiting ones rather than always the oldest, and release each after a
 * short while. The destructor lets them finish what is left. */
class Downstream {
public:
    explicit Downstream(int threads)
    {
        // Seeds start at 1 because minstd_rand turns a seed of 0 into 1, which would give the
        // first two threads the same sequence. Fixed seeds keep each thread's random numbers the
        // same from run to run.
        for (int t = 0; t < threads; ++t)
            threads_.emplace_back([this, t] { release_frames(t + 1); });
    }
    ~Downstream()
    {
        {
            // The flag is set under the mutex so that a thread between testing its condition and
            // going to sleep cannot miss the wake-up.
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        ready_.notify_all();
        // Joining comes before the members are destroyed, since the threads use the mutex, the
        // queue and the condition until they return.
        for (std::thread& thread : threads_)
            thread.join();
    }
    // The threads hold this object's address, so it can be neither copied nor assigned.
    Downstream(const Downstream&) = delete;
    Downstream& operator=(const Downstream&) = delete;

    // Takes the frame over: after the move the caller holds nothing, and the release happens on
    // one of the threads.
    void hand(Frame frame)
    {
        {
            std::lock_guard lock(mutex_);
            handed_.push_back(std::move(frame));
        }
        ready_.notify_one();
    }

private:
    void release_frames(unsigned seed)
    {
        std::minstd_rand random(seed);
        for (;;) {
            // Declared outside the locked block so that the frame outlives the lock. Its release,
            // which runs the finalize callback, then happens without mutex_ held, and several
            // threads can release at once.
            Frame frame;
            {
                std::unique_lock lock(mutex_);
                ready_.wait(lock, [&] { return done_ || !handed_.empty(); });
                // The wait ends with an empty queue only when done_ is set, so this is the exit.
                // While frames are left the thread keeps taking them, even after done_.
                if (handed_.empty())
                    return;
                // The queue is not empty here, so the remainder is a valid offset: with 3 frames
                // waiting and a random value of 7, the pick is the one at offset 1.
                auto pick = handed_.begin() + random() % handed_.size();
                frame = std::move(*pick);
                handed_.erase(pick);
            }
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 300));
        }
    }

    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Frame> handed_;
    bool done_ = false;
    std::vector<std::thread> threads_;
};

/* A camera for the threaded runs: it keeps no request log, which would only
 * grow, and under ThreadSanitizer, whose poll interceptor hides the lock
 * around it, every entry would be a suppressed report to work through. */
v4l2sim::Config camera_without_log()
{
    v4l2sim::Config config = fast_camera();
    config.log = false;
    return config;
}

/* Creates up to `frames` frames and hands each downstream; gives the count. */
int stream(krohost::Instance& instance, int frames, int releasers, uint32_t buffers)
{
    // Its destructor runs before stream returns to the caller and joins the threads, so every
    // frame handed over has been released by the time the count is seen. The callers' checks of
    // used_count and of finalize calls depend on this.
    Downstream downstream(releasers);
    int produced = 0;
    for (; produced < frames; ++produced) {
        Frame frame(instance.create());
        // A null frame ends the run early, and the caller sees it as a count below the one it
        // asked for.
        if (!frame)
            break;
        EXPECT_LT(frame->index, buffers);
        downstream.hand(std::move(frame));
    }
    return produced;
}

/* Downstream threads release frames in any order while create keeps
 * producing; every buffer comes back through its own node. */
TEST_F(ReleaseTest, ReleasesFromSeveralThreadsWhileCreating)
{
    struct Case {
        uint32_t pixelformat, io, mplane;
    };
    for (const Case& c : {Case{V4L2_PIX_FMT_NV12, V5X6_IO_MMAP, 2}, Case{V4L2_PIX_FMT_YUYV, V5X6_IO_USERPTR, 1}}) {
        SCOPED_TRACE(c.io == V5X6_IO_MMAP ? "mmap" : "userptr");
        camera().set_config(camera_without_log());
        // The host's counts are the process's: earlier tests' calls are in them.
        const long finalized_before = krohost::buffer_stats().finalize_calls;
        const long failures_before = krohost::buffer_stats().finalize_failures;
        start(c.pixelformat, c.io, {{"mplane", c.mplane}, {"buffers", 6u}});
        constexpr int kFrames = 300;
        EXPECT_EQ(stream(instance(), kFrames, 4, 6), kFrames) << trace_text();
        EXPECT_EQ(krohost::buffer_stats().finalize_calls - finalized_before, kFrames);
        EXPECT_EQ(krohost::buffer_stats().finalize_failures - failures_before, 0);
        EXPECT_EQ(src()->used_count, 0u);
        EXPECT_EQ(descriptors_on(src()->free_list).size(), 6u);
        EXPECT_TRUE(krohost::error_posts().empty());
        EXPECT_EQ(instance().stop(), 0);
        expect_released("after stop");
    }
}

/* create's move of its node to the used list and a frame's return exclude
 * each other. create is held inside that bookkeeping (the host's list
 * observer stops it at the used list's append) while another thread
 * releases a frame: the release waits for create, every list change is made
 * by a thread holding the lock, and afterwards every node is on exactly one
 * list and used_count is the used list's length. */
TEST_F(ReleaseTest, CreateBookkeepingAndAReleaseExcludeEachOther)
{
    start();
    Frame out = create();
    ASSERT_TRUE(out);
    KroBaseSrc* const base = instance().base();
    V5x6VcapSrc* const record = src();

    std::mutex mutex;
    std::condition_variable changed;
    bool in_window = false, go_on = false;
    std::atomic<int> unlocked_changes{0};
    std::atomic<std::thread::id> creator{};
    krohost::set_list_observer([&](std::string_view call, QrtList* list) {
        if (list != record->free_list && list != record->used_list)
            return;
        if (!krohost::holds_lock(base))
            ++unlocked_changes;
        if (call == "QRT_ListAddTail" && list == record->used_list && std::this_thread::get_id() == creator.load()) {
            std::unique_lock lock(mutex);
            in_window = true;
            changed.notify_all();
            changed.wait(lock, [&] { return go_on; });
        }
    });
    auto created = in_background([&] {
        creator = std::this_thread::get_id();
        return create();
    });
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 2s, [&] { return in_window; })) << trace_text();
    }
    auto released = in_background([&] { out.reset(); });
    EXPECT_FALSE(finished(released, 50ms)) << "a frame came back while create was moving its node";
    {
        std::lock_guard lock(mutex);
        go_on = true;
    }
    changed.notify_all();
    ASSERT_TRUE(finished(created, 2s));
    ASSERT_TRUE(finished(released, 2s));
    krohost::set_list_observer(nullptr);
    Frame second = created.get();
    ASSERT_TRUE(second);
    EXPECT_EQ(unlocked_changes.load(), 0) << "the lists changed without the lock";

    const auto free_nodes = descriptors_on(record->free_list);
    const auto used_nodes = descriptors_on(record->used_list);
    std::set<const v4l2_buffer*> seen;
    for (const auto* list : {&free_nodes, &used_nodes})
        for (const v4l2_buffer* desc : *list) {
            EXPECT_TRUE(seen.insert(desc).second) << "a node on two lists, or twice on one";
            EXPECT_GE(desc, record->descs);
            EXPECT_LT(desc, record->descs + 4);
        }
    EXPECT_EQ(seen.size(), 4u) << "a node on neither list";
    EXPECT_EQ(used_nodes.size(), 1u);
    EXPECT_EQ(record->used_count, used_nodes.size());
    second.reset();
    EXPECT_EQ(instance().stop(), 0);
}

/* Two instances on two nodes stream at once, each from its own thread with
 * its own downstream: each instance's lock guards only its own pool. */
TEST_F(ReleaseTest, TwoInstancesStreamSideBySide)
{
    camera().set_config(camera_without_log());
    v4l2sim::Device& second_camera = v4l2sim::device("/dev/video1");
    second_camera.set_config(camera_without_log());
    krohost::Instance second(loaded_plugin());
    start(V4L2_PIX_FMT_NV12, V5X6_IO_MMAP, {{"mplane", 2u}});
    {
        krohost::StructurePtr format = krohost::make_structure("format");
        krohost::structure_set_string(format.get(), "device", "/dev/video1");
        // Three buffers here against four in the first instance, hence the different index limits
        // passed to stream below.
        krohost::structure_set_uint32(format.get(), "buffers", 3);
        krohost::structure_set_uint32(format.get(), "pixelformat", V4L2_PIX_FMT_YUYV);
        krohost::structure_set_uint32(format.get(), "io", V5X6_IO_USERPTR);
        // YUYV takes two bytes per pixel, so one 640x480 image is 614400 bytes.
        krohost::structure_set_uint32(format.get(), "buffersize", 640 * 480 * 2);
        second.setformat(format.get());
    }
    ASSERT_EQ(second.start(), 0) << trace_text();

    auto first_run = in_background([&] { return stream(instance(), 200, 2, 4); });
    auto second_run = in_background([&] { return stream(second, 200, 2, 3); });
    // Both runs are waited for before either instance is stopped, so no create is still under way
    // when stop is called.
    EXPECT_EQ(first_run.get(), 200);
    EXPECT_EQ(second_run.get(), 200);
    EXPECT_EQ(instance().stop(), 0);
    EXPECT_EQ(second.stop(), 0);
    EXPECT_EQ(second_camera.open_count(), 0);
    EXPECT_EQ(second_camera.live_mappings(), 0);
    EXPECT_TRUE(krohost::error_posts().empty());
}

/* ---- cache flush ---- */

TEST_F(ReleaseTest, SyncFlushesTheBytesUsedOfASinglePlane)
{
    start(V4L2_PIX_FMT_MJPEG);
    Frame frame = create();
    ASSERT_TRUE(frame);
    // Clears the ION log after the frame is made, so that only requests caused by sync are
    // counted.
    v4l2sim::ion().clear();
    EXPECT_EQ(frame->sync(frame->owner, frame.get()), 0);
    const auto flushes = v4l2sim::ion().flushes();
    ASSERT_EQ(flushes.size(), 1u);
    const uintptr_t start = reinterpret_cast<uintptr_t>(src()->slots[frame->index].start[0]);
    EXPECT_EQ(flushes[0].start, start);
    // The end is the start plus the 20000 bytes the frame uses, not the length of the whole block.
    EXPECT_EQ(flushes[0].end, start + 20000);
    EXPECT_TRUE(flushes[0].accepted);
    const auto requests = v4l2sim::ion().log();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].fd, src()->ion_fd);
    frame.reset();
    EXPECT_EQ(instance().stop(), 0);
}

TEST_F(ReleaseTest, FailedFlushIsTracedAndTheNextBlockStillFlushed)
{
    start(V4L2_PIX_FMT_NV12, V5X6_IO_MMAP, {{"mplane", 2u}});
    Frame frame = create();
    ASSERT_TRUE(frame);
    v4l2sim::ion().clear();
    // The fault applies to one request: the first plane's flush fails and the second goes through.
    // Sync still returns 0, so the trace is the sign of the failure here.
    v4l2sim::ion().fail(EIO);
    EXPECT_EQ(frame->sync(frame->owner, frame.get()), 0);
    EXPECT_EQ(traced("v5x6vcapsrc_ion_flush", "ION_IOC_VENDOR_FLUSH_RANGE failed \n"), 1u) << trace_text();
    const auto requests = v4l2sim::ion().log();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].result, -1);
    EXPECT_EQ(requests[1].result, 0);
    const auto flushes = v4l2sim::ion().flushes();
    ASSERT_EQ(flushes.size(), 2u);
    const V5x6VcapSlot& slot = src()->slots[frame->index];
    for (size_t p = 0; p < 2; ++p) {
        EXPECT_EQ(flushes[p].start, reinterpret_cast<uintptr_t>(slot.start[p]));
        // For this two-plane frame each range covers the plane's whole slot length.
        EXPECT_EQ(flushes[p].end, reinterpret_cast<uintptr_t>(slot.start[p]) + slot.length[p]);
    }
    frame.reset();
    EXPECT_EQ(instance().stop(), 0);
}

TEST_F(ReleaseTest, InterruptedFlushIsNotRepeated)
{
    start();
    Frame frame = create();
    ASSERT_TRUE(frame);
    v4l2sim::ion().clear();
    v4l2sim::ion().fail(EINTR);
    EXPECT_EQ(frame->sync(frame->owner, frame.get()), 0);
    // A single entry in the log shows that EINTR is treated like other errors: it is traced, and
    // the request is not tried again.
    EXPECT_EQ(v4l2sim::ion().log().size(), 1u);
    EXPECT_EQ(traced("v5x6vcapsrc_ion_flush", "ION_IOC_VENDOR_FLUSH_RANGE failed \n"), 1u);
    frame.reset();
    EXPECT_EQ(instance().stop(), 0);
}

TEST_F(ReleaseTest, SyncOfABufferWithoutBlocksIsRefused)
{
    start();
    Frame frame = create();
    ASSERT_TRUE(frame);
    KroBuffer* empty = kro_buffer_new(0);
    v4l2sim::ion().clear();
    // The function comes from a valid frame and is given the buffer without blocks, which it must
    // refuse before any request reaches the ION device.
    EXPECT_EQ(frame->sync(frame->owner, empty), -1);
    EXPECT_EQ(traced("v5x6vcapsrc_buf_sync", "Invalid input buffer\n"), 1u);
    EXPECT_TRUE(v4l2sim::ion().log().empty());
    kro_object_delete(empty);
    frame.reset();
    EXPECT_EQ(instance().stop(), 0);
}

} // namespace
} // namespace capture
