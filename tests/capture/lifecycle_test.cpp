/* The stream's life as a framework other than ours drives it: create with
 * no stream set up, stop from another thread while create is blocked, and
 * finalize of an instance that was never stopped. */
#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "capture_fixture.h"
#include "frame_check.h"

namespace capture {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kCreate[] = "kro_v5x6vcapsrc_create";
constexpr char kReadFrame[] = "v5x6vcapsrc_read_frame";

class LifecycleTest : public CaptureTest {
protected:
    void start_nv12(uint32_t buffers = 4)
    {
        configure(V4L2_PIX_FMT_NV12, V5X6_IO_MMAP, {{"buffers", buffers}});
        ASSERT_EQ(instance().start(), 0) << trace_text();
    }
};

/* create must not wait for a stream that is not there. */
TEST_F(LifecycleTest, CreateWithoutAStreamReturnsNullAtOnce)
{
    struct Case {
        const char* name;
        std::function<void()> prepare;
    };
    const Case cases[] = {
        {"before any start", [] {}},
        {"after a start that set up no buffer",
         [this] {
             configure(V4L2_PIX_FMT_NV12, V5X6_IO_MMAP);
             camera().fail(VIDIOC_QBUF, EIO);
             ASSERT_EQ(instance().start(), -1);
             ASSERT_EQ(src()->buffers, 0u);
         }},
        {"after a stop",
         [this] {
             configure(V4L2_PIX_FMT_NV12, V5X6_IO_MMAP);
             ASSERT_EQ(instance().start(), 0);
             ASSERT_EQ(instance().stop(), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.prepare();
        traces_->clear();
        auto created = in_background([this] { return create(); });
        ASSERT_TRUE(finished(created, 500ms)) << "create waits for a stream that does not exist";
        EXPECT_FALSE(created.get());
        EXPECT_EQ(traced(kCreate, "create without a running stream (not started)\n"), 1u) << trace_text();
        EXPECT_EQ(traced_containing(kReadFrame, ""), 0u) << "no wait for a free buffer";
        expect_released("after the refused create");
        camera().clear_faults();
    }
}

/* Every buffer is out and create waits for one to come back when stop
 * begins on another thread: create gives up at once, stop waits for the
 * frames and then tears down with no create inside. */
TEST_F(LifecycleTest, StopWhileCreateWaitsForAFreeBuffer)
{
    start_nv12(2);
    Frame first = create();
    Frame second = create();
    ASSERT_TRUE(first && second);
    auto third = in_background([this] { return create(); });
    ASSERT_TRUE(traces().wait_for(kReadFrame, "no more free v4l2buf index(0) used(2) buffers(2) slow streaming..\n",
                                  2s));

    auto stopped = in_background([this] { return instance().stop(); });
    ASSERT_TRUE(finished(third, 500ms)) << "create still waits although stop began";
    EXPECT_FALSE(third.get());
    EXPECT_EQ(traced(kReadFrame, "create gives up: /dev/video0 is stopping\n"), 1u) << trace_text();
    EXPECT_FALSE(finished(stopped, 50ms)) << "stop went on with two frames out";
    EXPECT_EQ(camera().log("munmap").size(), 0u);

    // The frames came from the ring and are still whole.
    const std::vector<Block> blocks = blocks_of(first.get());
    const PlaneBytes plane{blocks[0].addr, blocks[0].size};
    EXPECT_TRUE(shows_test_picture({V4L2_PIX_FMT_NV12, 640, 480}, {&plane, 1}, dequeued()[0].sequence));
    first.reset();
    second.reset();
    ASSERT_TRUE(finished(stopped, 2s));
    EXPECT_EQ(stopped.get(), 0);
    expect_released("after stop");
}

/* create waits for a frame the camera does not deliver when stop begins:
 * create returns null long before its three one-second waits are over,
 * and stop returns only after create has left. */
TEST_F(LifecycleTest, StopWhileCreateWaitsForAFrame)
{
    // The first frame proves the stream at start and goes to the first create.
    camera().hold_after(1);
    start_nv12();
    ASSERT_TRUE(create());
    auto waiting = in_background([this] { return create(); });
    // Long enough for create to be in its wait; a stop before it must end
    // the same way.
    std::this_thread::sleep_for(50ms);
    ASSERT_FALSE(finished(waiting));

    const auto began = Clock::now();
    EXPECT_EQ(instance().stop(), 0);
    EXPECT_LT(Clock::now() - began, 500ms) << "stop waited out the frame wait";
    // create traces its giving up before it leaves, and stop waits for it to leave.
    EXPECT_EQ(traced(kReadFrame, "create gives up: /dev/video0 is stopping\n"), 1u)
        << "stop returned with create still inside\n"
        << trace_text();
    ASSERT_TRUE(finished(waiting, 1s));
    EXPECT_FALSE(waiting.get());
    EXPECT_EQ(traced_containing(kReadFrame, "capture failed!"), 0u);
    expect_released("after stop");
}

/* The same race many times, with stop coming at different moments of the
 * create: before the wait, in it, or while a frame is being taken. Under
 * AddressSanitizer a pool freed under create shows here. */
TEST_F(LifecycleTest, StopRacingCreateNeverFreesUnderIt)
{
    for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        camera().clear_faults();
        start_nv12(2);
        if (round % 2)
            camera().hold(true);
        auto created = in_background([this] {
            int frames = 0;
            while (Frame frame = create())
                ++frames;
            return frames;
        });
        std::this_thread::sleep_for(std::chrono::microseconds(250 * (round % 8)));
        EXPECT_EQ(instance().stop(), 0);
        ASSERT_TRUE(finished(created, 1s)) << "create went on after stop";
        created.get();
        expect_released("after stop");
    }
}

/* finalize without stop and no frame out: stop's whole teardown runs, and
 * the block goes right after, as the framework releases it. */
TEST_F(LifecycleTest, FinalizeOfAStartedInstanceTearsItDown)
{
    start_nv12();
    ASSERT_TRUE(create());
    EXPECT_EQ(finalize(), 0);
    EXPECT_EQ(traced_containing("kro_v5x6vcapsrc_finalize", "finalize waits"), 0u) << trace_text();
    EXPECT_EQ(camera().open_count(), 0);
    EXPECT_EQ(camera().live_mappings(), 0);
    EXPECT_FALSE(camera().streaming());
    EXPECT_EQ(open_descriptors(), descriptor_baseline_) << "node, wake and ION descriptors all closed";
    EXPECT_EQ(krohost::live_counts(), baseline_) << krohost::leak_report();
}

/* finalize with frames still out with downstream, the instance never
 * stopped: finalize says what it waits for and returns only once the last
 * frame is back, so the framework's release of the block right after it
 * finds nothing that still reaches the record. The frames stay whole while
 * they are out. */
TEST_F(LifecycleTest, FinalizeWithFramesOutWaitsForThem)
{
    start_nv12();
    Frame held = create();
    Frame other = create();
    ASSERT_TRUE(held && other);
    const uint32_t held_sequence = dequeued().front().sequence;

    auto finalized = in_background([this] { return finalize(); });
    ASSERT_TRUE(traces().wait_for("kro_v5x6vcapsrc_finalize",
                                  "finalize waits for 2 buffers out with downstream on /dev/video0\n", 2s))
        << trace_text();
    EXPECT_FALSE(finished(finalized, 50ms)) << "finalize returned with two frames out";
    const std::vector<Block> blocks = blocks_of(held.get());
    ASSERT_EQ(blocks.size(), 1u);
    const PlaneBytes plane{blocks[0].addr, blocks[0].size};
    EXPECT_TRUE(shows_test_picture({V4L2_PIX_FMT_NV12, 640, 480}, {&plane, 1}, held_sequence));

    other.reset();
    EXPECT_FALSE(finished(finalized, 50ms)) << "finalize returned with a frame out";
    held.reset();
    ASSERT_TRUE(finished(finalized, 2s));
    EXPECT_EQ(finalized.get(), 0);
    EXPECT_TRUE(instance().released());
    EXPECT_TRUE(posts(33).empty()) << "the returns are no broken cycle";
    EXPECT_EQ(camera().open_count(), 0);
    EXPECT_EQ(camera().live_mappings(), 0);
    EXPECT_FALSE(camera().streaming());
    EXPECT_EQ(open_descriptors(), descriptor_baseline_);
    EXPECT_EQ(krohost::live_counts(), baseline_) << krohost::leak_report();
}

/* The stopped path: stop runs on another thread, waiting for the frames
 * downstream holds, when finalize comes. finalize waits for that stop too,
 * and neither returns before the frames are back; the block is released
 * after finalize with the stop already gone from it. */
TEST_F(LifecycleTest, FinalizeWhileAStopWaitsOnAnotherThread)
{
    // Every buffer out and a create waiting for one: its giving up shows
    // that stop has joined the run.
    start_nv12(2);
    Frame held = create();
    Frame other = create();
    ASSERT_TRUE(held && other);
    auto waiting = in_background([this] { return create(); });
    ASSERT_TRUE(traces().wait_for(kReadFrame, "no more free v4l2buf index(0) used(2) buffers(2) slow streaming..\n",
                                  2s));
    auto stopped = in_background([this] { return instance().stop(); });
    ASSERT_TRUE(traces().wait_for(kReadFrame, "create gives up: /dev/video0 is stopping\n", 2s)) << trace_text();
    ASSERT_TRUE(finished(waiting, 1s));
    EXPECT_FALSE(waiting.get());
    EXPECT_FALSE(finished(stopped, 50ms)) << "stop went on with frames out";

    auto finalized = in_background([this] { return finalize(); });
    ASSERT_TRUE(traces().wait_for("kro_v5x6vcapsrc_finalize",
                                  "finalize waits for the stop of /dev/video0 on another thread\n", 2s))
        << trace_text();
    EXPECT_EQ(traced("kro_v5x6vcapsrc_finalize", "finalize waits for 2 buffers out with downstream on /dev/video0\n"),
              1u);
    EXPECT_FALSE(finished(finalized, 50ms)) << "finalize returned with frames out and a stop running";

    other.reset();
    held.reset();
    ASSERT_TRUE(finished(stopped, 2s));
    ASSERT_TRUE(finished(finalized, 2s));
    EXPECT_EQ(stopped.get(), 0);
    EXPECT_EQ(finalized.get(), 0);
    EXPECT_EQ(camera().open_count(), 0);
    EXPECT_EQ(camera().live_mappings(), 0);
    EXPECT_FALSE(camera().streaming());
    EXPECT_EQ(krohost::live_counts(), baseline_) << krohost::leak_report();
}

/* A requeue the driver refuses while finalize waits: the frame is back from
 * downstream (the count comes down, the failure is posted), so finalize
 * ends its wait and tears down instead of waiting for ever. */
TEST_F(LifecycleTest, FinalizeWaitEndsWhenARequeueFails)
{
    start_nv12();
    Frame held = create();
    ASSERT_TRUE(held);
    auto finalized = in_background([this] { return finalize(); });
    ASSERT_TRUE(traces().wait_for("kro_v5x6vcapsrc_finalize",
                                  "finalize waits for 1 buffers out with downstream on /dev/video0\n", 2s))
        << trace_text();
    camera().fail(VIDIOC_QBUF, EIO);
    held.reset();
    ASSERT_TRUE(finished(finalized, 2s)) << "finalize waits for a frame that came back";
    EXPECT_EQ(finalized.get(), 0);
    ASSERT_EQ(posts(33).size(), 1u);
    EXPECT_EQ(posts(33)[0].text, "VIDIOC_QBUF failed");
    EXPECT_EQ(camera().open_count(), 0);
    EXPECT_EQ(camera().live_mappings(), 0);
    EXPECT_EQ(krohost::live_counts(), baseline_) << krohost::leak_report();
}

/* A host thread sending only a new device path while another starts and
 * stops: start takes its copy of the path under the lock setformat replaces
 * (and frees) it under, so every start opens, and every trace names, one
 * whole path of the two. Under AddressSanitizer a read of the freed path,
 * and under ThreadSanitizer the unlocked read, show here. */
TEST_F(LifecycleTest, SetformatOfTheDeviceRacingStartAndStop)
{
    configure(V4L2_PIX_FMT_NV12, V5X6_IO_MMAP);
    const std::string paths[] = {"/dev/video0", "/dev/video0-missing-node"};
    std::atomic<bool> done{false};
    auto changer = in_background([&] {
        int sent = 0;
        while (!done.load()) {
            krohost::StructurePtr format = krohost::make_structure("format");
            krohost::structure_set_string(format.get(), "device", paths[sent++ % 2]);
            instance().setformat(format.get());
        }
        return sent;
    });
    int started = 0;
    for (int round = 0; round < 300; ++round) {
        if (instance().start() == 0) {
            ++started;
            EXPECT_EQ(instance().stop(), 0);
        }
    }
    done = true;
    EXPECT_GT(changer.get(), 0);
    // Each trace that names a node names a whole one of the two (the
    // second begins with the first).
    for (const auto& record : traces().records()) {
        if (record.text.find("/dev/") != std::string::npos) {
            EXPECT_NE(record.text.find(paths[0]), std::string::npos) << record.function << ": " << record.text;
        }
    }
    RecordProperty("starts", started);
    expect_released("after the last stop");
}

} // namespace
} // namespace capture
