/* Injected faults: each kind, their counts and their composition. */
#include "frame_check.h"
#include "sim_test.h"

#include <poll.h>
#include <sys/stat.h>

#include <atomic>
#include <optional>
#include <thread>

using namespace simtest;

namespace {

constexpr uint32_t single = V4L2_BUF_TYPE_VIDEO_CAPTURE;
constexpr uint32_t multi = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;

using FaultTest = SimTest;

/* errno of five QUERYCAP requests in a row (0 for success) */
std::vector<int> five_querycaps(int fd)
{
    std::vector<int> results;
    for (int i = 0; i < 5; ++i) {
        v4l2_capability cap{};
        results.push_back(request(fd, VIDIOC_QUERYCAP, &cap));
    }
    return results;
}

// A fault names a request, an errno by name or number, then optionally how often it strikes (once
// by default) and how many calls to let pass first. EBUSY:1:2 lets two calls through and fails the
// third. Skipping counts every call, even one that another fault fails: ENODEV:1:3 strikes the
// fourth call although EIO took the second. Interruptions come before a plain failure, which then
// waits for its turn.
TEST_F(FaultTest, RequestFailuresCountAndCompose)
{
    struct Case {
        const char* settings;
        // Results of the five calls in order, with 0 for success.
        std::vector<int> expected;
    };
    const Case cases[] = {
        {"fault=QUERYCAP:EIO", {EIO, 0, 0, 0, 0}},
        {"fault=VIDIOC_QUERYCAP:EIO:3", {EIO, EIO, EIO, 0, 0}},
        {"fault=QUERYCAP:5:always", {EIO, EIO, EIO, EIO, EIO}},
        {"fault=QUERYCAP:EBUSY:1:2", {0, 0, EBUSY, 0, 0}},
        {"eintr=QUERYCAP:2;fault=QUERYCAP:EIO", {EINTR, EINTR, EIO, 0, 0}},
        {"fault=QUERYCAP:EIO:1:1;fault=QUERYCAP:ENODEV:1:3", {0, EIO, 0, ENODEV, 0}},
        {"fault=G_FMT:EIO:always", {0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        // Faults marked "always" and counts not used up would otherwise leak into the next row.
        v4l2sim::reset();
        ASSERT_TRUE(dev().configure(c.settings));
        Fd fd = open_node();
        EXPECT_EQ(five_querycaps(fd.get()), c.expected);
        const auto log = dev().log("VIDIOC_QUERYCAP");
        // Injected failures are logged like any other call, so all five must be there before the
        // loop indexes them.
        ASSERT_EQ(log.size(), 5u);
        for (size_t i = 0; i < 5; ++i) {
            EXPECT_EQ(log[i].error, c.expected[i]);
            EXPECT_EQ(log[i].injected, c.expected[i] != 0);
        }
    }
}

TEST_F(FaultTest, TheApiInjectsTheSameFaults)
{
    // The last two arguments are the count and the calls to skip. The interrupted first call uses
    // up the skip, so EIO strikes the second call.
    dev().fail(VIDIOC_QUERYCAP, EIO, 1, 1);
    dev().interrupt(VIDIOC_QUERYCAP, 1);
    Fd fd = open_node();
    EXPECT_EQ(five_querycaps(fd.get()), (std::vector<int>{EINTR, EIO, 0, 0, 0}));
}

// The usual retry loop of a V4L2 client: three interruptions and one success make four attempts.
// The same struct is sent each time, and the final G_FMT shows that the format took effect.
TEST_F(FaultTest, InterruptedRequestsGoThroughOnceRepeated)
{
    dev().interrupt(VIDIOC_S_FMT, 3);
    Fd fd = open_node();
    v4l2_format f{};
    f.type = single;
    f.fmt.pix.width = 320;
    f.fmt.pix.height = 240;
    f.fmt.pix.pixelformat = V4L2_PIX_FMT_NV12;
    int attempts = 0, error;
    do {
        ++attempts;
        error = request(fd.get(), VIDIOC_S_FMT, &f);
    } while (error == EINTR);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(attempts, 4);
    v4l2_format g{};
    g.type = single;
    ASSERT_EQ(request(fd.get(), VIDIOC_G_FMT, &g), 0);
    EXPECT_EQ(g.fmt.pix.pixelformat, V4L2_PIX_FMT_NV12);
}

TEST_F(FaultTest, CallsOtherThanRequestsFailOnDemand)
{
    // Without a count a fault strikes once, so each call below fails and then works again when
    // repeated.
    dev().fail("open", EBUSY);
    errno = 0;
    EXPECT_EQ(::open("/dev/video0", O_RDWR), -1);
    EXPECT_EQ(errno, EBUSY);
    // An open that failed must not count as an open descriptor.
    EXPECT_EQ(dev().open_count(), 0);

    dev().fail("stat", EACCES);
    struct stat st{};
    EXPECT_EQ(::stat("/dev/video0", &st), -1);
    EXPECT_EQ(errno, EACCES);
    EXPECT_EQ(::stat("/dev/video0", &st), 0);

    // At 64x48 in the default YUYV format a buffer takes 64 * 48 * 2 = 6144 bytes, the length
    // mapped below.
    ASSERT_TRUE(dev().configure("unpaced=1;size=64x48"));
    Fd fd = open_node();
    v4l2_requestbuffers r{2, single, V4L2_MEMORY_MMAP, 0, 0, {}};
    ASSERT_EQ(request(fd.get(), VIDIOC_REQBUFS, &r), 0);
    dev().fail("mmap", ENOMEM);
    EXPECT_EQ(::mmap(nullptr, 6144, PROT_READ, MAP_SHARED, fd.get(), 0), MAP_FAILED);
    EXPECT_EQ(errno, ENOMEM);
    Mapping m(::mmap(nullptr, 6144, PROT_READ, MAP_SHARED, fd.get(), 0), 6144);
    ASSERT_TRUE(m.valid());

    dev().fail("munmap", EINVAL);
    EXPECT_EQ(::munmap(m.data(), m.size()), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(dev().live_mappings(), 1) << "a failed munmap keeps the mapping";
    // The volatile read cannot be optimised away, so it really touches the page and would crash if
    // the failed munmap had removed it.
    volatile uint8_t first = m.data()[0];
    (void)first;
    // The single munmap fault is spent, so this time the mapping goes away.
    m.reset();
    EXPECT_EQ(dev().live_mappings(), 0);

    dev().fail("select", EINTR);
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(fd.get(), &rd);
    timeval tv{0, 0};
    EXPECT_EQ(::select(fd.get() + 1, &rd, nullptr, nullptr, &tv), -1);
    EXPECT_EQ(errno, EINTR);
    dev().fail("poll", EINTR);
    pollfd p{fd.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 0), -1);
    EXPECT_EQ(errno, EINTR);

    dev().fail("close", EINTR);
    // Kept as a plain number because it is still needed after the wrapper has given the descriptor
    // up.
    const int raw = fd.get();
    EXPECT_EQ(::close(raw), -1);
    EXPECT_EQ(errno, EINTR);
    // Without this the wrapper would close the same number again later, and by then it could
    // belong to another file.
    fd.release();   /* it was closed all the same */
    EXPECT_EQ(dev().open_count(), 0);
    // fcntl fails on a number that is not open, so the descriptor is gone although close returned
    // -1.
    EXPECT_EQ(::fcntl(raw, F_GETFD), -1);
}

TEST_F(FaultTest, ReadFails)
{
    dev().fail("read", EIO, 1);
    Fd fd = open_node();
    uint8_t buf[16];
    EXPECT_EQ(::read(fd.get(), buf, sizeof buf), -1);
    EXPECT_EQ(errno, EIO);
}

/* A streaming session on the default node with unpaced frames. */
class StreamingFault : public FaultTest {
protected:
    // The base class goes first, so that these settings are applied on top of its set-up.
    void SetUp() override
    {
        FaultTest::SetUp();
        ASSERT_TRUE(dev().configure("unpaced=1;size=64x48"));
    }
    void TearDown() override
    {
        // The stream was built on the descriptor's number, so it has to go while that number is
        // still open. The base class comes last, when nothing uses the node any more.
        stream.reset();
        fd.reset();
        FaultTest::TearDown();
    }
    /* Opens the node, maps `buffers` buffers and queues every one. */
    MmapStream& queued_stream(uint32_t buffers, int flags = O_RDWR | O_NONBLOCK)
    {
        fd = open_node("/dev/video0", flags);
        // Streaming is not started here, so a test can still inject faults between queueing the
        // buffers and the first frame.
        stream.emplace(fd.get(), single, buffers);
        stream->queue_all();
        return *stream;
    }
    // Declared before the stream, so the order of destruction also ends the stream first.
    Fd fd;
    // Optional because it can only be built once the node is open; tests that need another buffer
    // type or count build their own.
    std::optional<MmapStream> stream;
};

TEST_F(StreamingFault, EagainOnDqbufLosesNoBuffer)
{
    dev().eagain_on_dqbuf(2);
    MmapStream& s = queued_stream(2);
    ASSERT_EQ(s.stream_on(), 0);
    // With two frames known to be ready, the EAGAIN answers below cannot come from an empty queue.
    ASSERT_TRUE(dev().wait_for_frames(2, std::chrono::seconds(2)));
    int error;
    s.dequeue(error);
    EXPECT_EQ(error, EAGAIN);
    s.dequeue(error);
    EXPECT_EQ(error, EAGAIN);
    EXPECT_TRUE(s.wait_readable(0)) << "the frame is still waiting";
    Frame f = s.dequeue(error);
    EXPECT_EQ(error, 0);
    // Still frame 0: the two refused calls took nothing from the queue.
    EXPECT_EQ(f.buf.sequence, 0u);
}

// While on hold, a started stream with queued buffers must not become readable. The first frame
// after the release has number 0, so no number was lost in between.
TEST_F(StreamingFault, HoldProducesNothingUntilReleased)
{
    dev().hold(true);
    MmapStream& s = queued_stream(2);
    ASSERT_EQ(s.stream_on(), 0);
    EXPECT_FALSE(s.wait_readable(100));
    EXPECT_EQ(dev().frames_produced(), 0u);
    dev().hold(false);
    EXPECT_EQ(s.next().buf.sequence, 0u);
}

// Each frame is queued again, so both buffers are free when the limit is reached. The wait can
// then only fail because of the hold, and after the release numbering goes on at 3.
TEST_F(StreamingFault, HoldAfterStopsAtTheFrameCountAndResumes)
{
    dev().hold_after(3);
    MmapStream& s = queued_stream(2);
    ASSERT_EQ(s.stream_on(), 0);
    for (uint32_t n = 0; n < 3; ++n) {
        Frame f = s.next();
        EXPECT_EQ(f.buf.sequence, n);
        ASSERT_EQ(s.queue(f.index()), 0);
    }
    EXPECT_FALSE(s.wait_readable(100));
    EXPECT_EQ(dev().frames_produced(), 3u);
    dev().hold(false);
    EXPECT_EQ(s.next().buf.sequence, 3u);
}

TEST_F(StreamingFault, GrantedCountDiffersFromTheRequest)
{
    fd = open_node();
    // One count below and one above the 4 that are asked for, since a driver may grant either.
    for (uint32_t granted : {3u, 6u}) {
        dev().grant_buffers(granted, 1);
        v4l2_requestbuffers r{4, single, V4L2_MEMORY_MMAP, 0, 0, {}};
        ASSERT_EQ(request(fd.get(), VIDIOC_REQBUFS, &r), 0);
        EXPECT_EQ(r.count, granted);
        EXPECT_EQ(dev().buffer_count(), granted);
        v4l2_buffer b{};
        // Querying the last index shows that the device really has that many buffers and did not
        // merely report the number.
        b.index = granted - 1;
        b.type = single;
        EXPECT_EQ(request(fd.get(), VIDIOC_QUERYBUF, &b), 0) << "the granted buffers exist";
        const auto log = dev().log("REQBUFS");
        // The log keeps the two numbers apart: count is what the caller asked for, granted what it
        // received.
        EXPECT_EQ(log.back().count, 4u);
        EXPECT_EQ(log.back().granted, granted);
    }
    v4l2_requestbuffers r{4, single, V4L2_MEMORY_MMAP, 0, 0, {}};
    ASSERT_EQ(request(fd.get(), VIDIOC_REQBUFS, &r), 0);
    EXPECT_EQ(r.count, 4u) << "the fault was used up";
}

TEST_F(StreamingFault, ReportedPlaneCountCanExceedTheLimit)
{
    dev().report_planes(12);
    fd = open_node();
    // The single-planar view is included too. There the count lands in a byte that a correct reply
    // leaves at 0, so a client reading it for the wrong type gets 12.
    for (uint32_t type : {multi, single}) {
        v4l2_format f{};
        f.type = type;
        ASSERT_EQ(request(fd.get(), VIDIOC_G_FMT, &f), 0);
        EXPECT_EQ(f.fmt.pix_mp.num_planes, 12u) << "type " << type;
    }
    EXPECT_EQ(dev().log("G_FMT").back().num_planes, 12u);
    /* the real buffers keep their one plane */
    MmapStream s(fd.get(), multi, 1);
    EXPECT_EQ(s.planes(), 1u);
    Frame q = s.describe(0);
    // For a multi-planar buffer, length is the number of entries in the plane array. V4L2 allows
    // at most 8, so 12 must be refused before the array is read.
    q.buf.length = 12;
    EXPECT_EQ(request(fd.get(), VIDIOC_QBUF, &q.buf), EINVAL) << "a plane array beyond the limit";
}

// The overrides change only what the dequeue reports. Buffer 0 is handed out under index 7 and, as
// nobody queues it again, leaves circulation; from then on buffer 1 alone carries the frames.
TEST_F(StreamingFault, DequeueReportsAWrongIndexOrAnOversizedPayload)
{
    MmapStream& s = queued_stream(2);
    ASSERT_EQ(s.stream_on(), 0);
    dev().report_index(7);
    Frame f = s.next();
    EXPECT_EQ(f.index(), 7u);
    dev().report_oversize(100);
    f = s.next();
    EXPECT_EQ(f.index(), 1u);
    // For a single-planar buffer, length is its size, so this payload claims 100 bytes more than
    // the buffer holds.
    EXPECT_EQ(f.buf.bytesused, f.buf.length + 100);
    ASSERT_EQ(s.queue(1), 0);
    f = s.next();
    EXPECT_EQ(f.index(), 1u) << "buffer 0 went to index 7 and was never queued again";
    EXPECT_EQ(f.buf.bytesused, f.buf.length);
}

TEST_F(StreamingFault, DequeueReportsAnEmptyACorruptOrABackwardsStampedFrame)
{
    MmapStream& s = queued_stream(4);
    // These two and the empty payload set below all apply to the same first dequeue, so one frame
    // shows all three. Four buffers leave enough for three frames without queueing any again.
    ASSERT_TRUE(dev().configure("dq_error=1;dq_stamp_back=250"));
    dev().report_empty(1);
    ASSERT_EQ(s.stream_on(), 0);
    Frame first = s.next();
    EXPECT_EQ(first.buf.bytesused, 0u) << "report_empty";
    EXPECT_TRUE(first.buf.flags & V4L2_BUF_FLAG_ERROR) << "dq_error=1";
    // Widened to 64 bits before multiplying, because seconds times 1000000 overflows a 32-bit
    // time_t.
    const int64_t first_us = int64_t{first.buf.timestamp.tv_sec} * 1000000 + first.buf.timestamp.tv_usec;
    Frame second = s.next();
    EXPECT_EQ(second.buf.bytesused, second.buf.length) << "each override applies once";
    EXPECT_FALSE(second.buf.flags & V4L2_BUF_FLAG_ERROR);
    const int64_t second_us = int64_t{second.buf.timestamp.tv_sec} * 1000000 + second.buf.timestamp.tv_usec;
    // Unpaced frames follow each other closely, so nearly all of the gap comes from the 250 ms.
    // The lower bound of 200 ms leaves some room.
    EXPECT_GT(second_us - first_us, 200000) << "the first frame's stamp went back 250 ms";
    dev().report_stamp_back(UINT32_MAX);   /* 49 days, more than the clock has run */
    Frame third = s.next();
    EXPECT_EQ(third.buf.timestamp.tv_sec, 0) << "a stamp that would go below 0 stays at 0";
    EXPECT_EQ(third.buf.timestamp.tv_usec, 0);
}

// Only the reported number changes, and the frame counter keeps running beneath it. Frames 0 and 1
// show 4294967295, frame 2 shows itself, frame 3 shows 7 and frame 4 shows itself again.
TEST_F(StreamingFault, DequeueReportsAChosenSequenceNumber)
{
    MmapStream& s = queued_stream(4);
    ASSERT_TRUE(dev().configure("dq_sequence=4294967295:2"));
    ASSERT_EQ(s.stream_on(), 0);
    // Queues each buffer again, because five frames are read from four buffers.
    auto sequence = [&s] {
        const Frame f = s.next();
        EXPECT_EQ(s.queue(f.index()), 0);
        return f.buf.sequence;
    };
    for (uint32_t n = 0; n < 2; ++n)
        EXPECT_EQ(sequence(), UINT32_MAX) << "reply " << n;
    EXPECT_EQ(sequence(), 2u) << "after its two replies the frame's own number again";
    dev().report_sequence(7);
    EXPECT_EQ(sequence(), 7u);
    EXPECT_EQ(sequence(), 4u);
}

TEST_F(StreamingFault, AVanishedNodeRefusesEverythingButClose)
{
    dev().unplug_after(2);
    // Opened without O_NONBLOCK, so the calls below must fail at once and not wait for frames that
    // will never come.
    MmapStream& s = queued_stream(4, O_RDWR);
    ASSERT_EQ(s.stream_on(), 0);
    ASSERT_TRUE(dev().wait_for_frames(2, std::chrono::seconds(2)));

    v4l2_capability cap{};
    EXPECT_EQ(request(fd.get(), VIDIOC_QUERYCAP, &cap), ENODEV);
    int error;
    // Two frames were filled before the node vanished, yet they can no longer be fetched.
    s.dequeue(error);
    EXPECT_EQ(error, ENODEV);
    EXPECT_EQ(::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd.get(), 0), MAP_FAILED);
    EXPECT_EQ(errno, ENODEV);
    uint8_t byte;
    EXPECT_EQ(::read(fd.get(), &byte, 1), -1);
    EXPECT_EQ(errno, ENODEV);

    fd_set rd, ex;
    FD_ZERO(&rd);
    FD_ZERO(&ex);
    FD_SET(fd.get(), &rd);
    FD_SET(fd.get(), &ex);
    timeval tv{1, 0};
    // select counts set bits and not descriptors: the one descriptor is ready in both the read and
    // the exception set, which makes 2.
    EXPECT_EQ(::select(fd.get() + 1, &rd, nullptr, &ex, &tv), 2);
    EXPECT_TRUE(FD_ISSET(fd.get(), &rd));
    EXPECT_TRUE(FD_ISSET(fd.get(), &ex));
    pollfd p{fd.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 1000), 1);
    EXPECT_EQ(p.revents & (POLLERR | POLLHUP), POLLERR | POLLHUP);

    struct stat st{};
    // The path is gone, hence ENOENT, whereas calls on the descriptor that is still open get
    // ENODEV.
    EXPECT_EQ(::stat("/dev/video0", &st), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(::open("/dev/video0", O_RDWR), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(s.planes(), 1u);
    fd.reset();
    EXPECT_EQ(dev().open_count(), 0);

    // After the replug the path works again through a newly opened descriptor.
    dev().replug();
    fd = open_node();
    EXPECT_EQ(request(fd.get(), VIDIOC_QUERYCAP, &cap), 0);
}

// The hold keeps a blocking dequeue asleep in a second thread, and the unplug has to wake it with
// ENODEV. If it did not, join would never return.
TEST_F(StreamingFault, AWaitingDequeueLearnsThatTheNodeVanished)
{
    dev().hold(true);
    MmapStream& s = queued_stream(2, O_RDWR);
    ASSERT_EQ(s.stream_on(), 0);
    // -1 is no errno value, so it marks a dequeue that has not returned yet. It is atomic because
    // two threads use it.
    std::atomic<int> result{-1};
    std::thread waiter([&] {
        int error;
        s.dequeue(error);
        result = error;
    });
    // Gives the thread time to enter the wait, so that the unplug meets a sleeping call.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(result.load(), -1);
    dev().unplug();
    waiter.join();
    EXPECT_EQ(result.load(), ENODEV);
}

TEST_F(StreamingFault, SettingsInjectTheStreamingFaults)
{
    // The settings string reaches the same faults as the methods used above. Where a setting takes
    // a count it follows a colon, so oversize=5:1 adds 5 bytes once.
    ASSERT_TRUE(dev().configure("grant=3:1;planes=12:1;eagain=1;dq_index=9;oversize=5:1;hold_after=3"));
    fd = open_node();
    v4l2_format f{};
    f.type = single;
    ASSERT_EQ(request(fd.get(), VIDIOC_G_FMT, &f), 0);
    EXPECT_EQ(f.fmt.pix_mp.num_planes, 12u);
    // The struct still holds the 12 from the first reply, so reading 0 shows that this reply
    // cleared it.
    ASSERT_EQ(request(fd.get(), VIDIOC_G_FMT, &f), 0);
    EXPECT_EQ(f.fmt.pix_mp.num_planes, 0u) << "planes=12:1 applies once";

    MmapStream s(fd.get(), single, 4);
    EXPECT_EQ(s.count(), 3u) << "grant=3";
    s.queue_all();
    ASSERT_EQ(s.stream_on(), 0);
    // All three granted buffers are filled by now, so the EAGAIN below is the injected one.
    ASSERT_TRUE(dev().wait_for_frames(3, std::chrono::seconds(2)));
    int error;
    s.dequeue(error);
    EXPECT_EQ(error, EAGAIN) << "eagain=1";
    // This is really buffer 0 under a false index, which is why the next frame is buffer 1.
    Frame first = s.dequeue(error);
    ASSERT_EQ(error, 0);
    EXPECT_EQ(first.index(), 9u) << "dq_index=9";
    EXPECT_EQ(first.buf.bytesused, first.buf.length + 5) << "oversize=5";
    Frame second = s.dequeue(error);
    ASSERT_EQ(error, 0);
    EXPECT_EQ(second.index(), 1u);
    EXPECT_EQ(second.buf.bytesused, second.buf.length);
    // Gives the node a free buffer again, so that only the hold can keep a fourth frame from being
    // made.
    ASSERT_EQ(s.queue(1), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));   /* unpaced: it would be filled at once */
    EXPECT_EQ(dev().frames_produced(), 3u) << "hold_after=3";
}

TEST_F(StreamingFault, SettingsUnplugTheNodeAfterSomeFrames)
{
    ASSERT_TRUE(dev().configure("unplug_after=2"));
    // Four buffers for two frames: two are still queued when the node vanishes, so production
    // stops because of the unplug and not for lack of buffers.
    MmapStream& s = queued_stream(4);
    ASSERT_EQ(s.stream_on(), 0);
    ASSERT_TRUE(dev().wait_for_frames(2, std::chrono::seconds(2)));
    v4l2_capability cap{};
    EXPECT_EQ(request(fd.get(), VIDIOC_QUERYCAP, &cap), ENODEV);
    EXPECT_EQ(dev().frames_produced(), 2u);
}

TEST_F(FaultTest, FaultsBelongToOneDevice)
{
    // Naming a device in the settings creates it and gives the fault to it alone. The default node
    // answers the same request normally, and its log shows no error.
    ASSERT_TRUE(v4l2sim::configure("device=/dev/video1;fault=QUERYCAP:EIO:always"));
    Fd zero = open_node("/dev/video0");
    Fd one = open_node("/dev/video1");
    v4l2_capability cap{};
    EXPECT_EQ(request(zero.get(), VIDIOC_QUERYCAP, &cap), 0);
    EXPECT_EQ(request(one.get(), VIDIOC_QUERYCAP, &cap), EIO);
    EXPECT_TRUE(dev().log("QUERYCAP")[0].error == 0);
    // An "always" fault never runs out, so it has to be cleared; the descriptor that is already
    // open then works again.
    v4l2sim::device("/dev/video1").clear_faults();
    EXPECT_EQ(request(one.get(), VIDIOC_QUERYCAP, &cap), 0);
}

}  // namespace
