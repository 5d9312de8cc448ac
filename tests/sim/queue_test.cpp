/* The buffer queue: REQBUFS, QUERYBUF, QBUF, DQBUF, STREAMON/OFF, ownership, release, select/poll, read(). */
#include "frame_check.h"
#include "sim_test.h"

#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

using namespace simtest;

namespace {

constexpr uint32_t single = V4L2_BUF_TYPE_VIDEO_CAPTURE;
constexpr uint32_t multi = V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;

// Without error, a failed request fails the test; with it, the caller gets the code and judges it.
// The returned struct is what the driver left in r, so count is the number granted, not the number
// asked for.
v4l2_requestbuffers reqbufs(int fd, uint32_t count, uint32_t type = single, uint32_t memory = V4L2_MEMORY_MMAP,
                            int* error = nullptr)
{
    v4l2_requestbuffers r{};
    r.count = count;
    r.type = type;
    r.memory = memory;
    int e = request(fd, VIDIOC_REQBUFS, &r);
    if (error)
        *error = e;
    else
        EXPECT_EQ(e, 0) << std::strerror(e);
    return r;
}

int stream(int fd, unsigned long req, uint32_t type = single)
{
    // STREAMON and STREAMOFF take a pointer to an int, not the type by value.
    int t = static_cast<int>(type);
    return request(fd, req, &t);
}

using QueueTest = SimTest;

TEST_F(QueueTest, ReqbufsClampsTheCountAndCountZeroFrees)
{
    ASSERT_TRUE(dev().configure("min_buffers=2;max_buffers=8"));
    Fd fd = open_node();
    // Too few is raised to min_buffers and too many cut to max_buffers; the requests are not
    // refused.
    EXPECT_EQ(reqbufs(fd.get(), 1).count, 2u);
    EXPECT_EQ(reqbufs(fd.get(), 50).count, 8u);
    EXPECT_EQ(dev().buffer_count(), 8u);
    v4l2_requestbuffers r = reqbufs(fd.get(), 4);
    EXPECT_EQ(r.count, 4u);
    EXPECT_TRUE(r.capabilities & V4L2_BUF_CAP_SUPPORTS_MMAP);
    EXPECT_TRUE(r.capabilities & V4L2_BUF_CAP_SUPPORTS_USERPTR);
    // Zero is not raised to the minimum of 2, because it is the request to free the buffers.
    EXPECT_EQ(reqbufs(fd.get(), 0).count, 0u);
    EXPECT_EQ(dev().buffer_count(), 0u);

    int error;
    reqbufs(fd.get(), 2, single, V4L2_MEMORY_DMABUF, &error);
    EXPECT_EQ(error, EINVAL);
    fd.reset();
    ASSERT_TRUE(dev().configure("memory=mmap"));
    fd = open_node();
    // USERPTR was among the capabilities above; limited to memory=mmap, the node must refuse it.
    reqbufs(fd.get(), 2, single, V4L2_MEMORY_USERPTR, &error);
    EXPECT_EQ(error, EINVAL);
}

TEST_F(QueueTest, QuerybufDescribesEachBufferAndRefusesBadIndexOrType)
{
    Fd fd = open_node();
    reqbufs(fd.get(), 3);
    uint32_t last_offset = 0;
    for (uint32_t i = 0; i < 3; ++i) {
        v4l2_buffer b{};
        b.index = i;
        b.type = single;
        b.memory = V4L2_MEMORY_MMAP;
        ASSERT_EQ(request(fd.get(), VIDIOC_QUERYBUF, &b), 0);
        EXPECT_EQ(b.length, 614400u);
        EXPECT_EQ(b.flags & (V4L2_BUF_FLAG_QUEUED | V4L2_BUF_FLAG_DONE), 0u);
        EXPECT_EQ(b.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK, V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC);
        // Buffer 0 has no predecessor to compare with. Each later offset must lie at least one
        // whole buffer further on, so that mmap can tell buffers apart.
        if (i > 0) {
            EXPECT_GE(b.m.offset, last_offset + 614400) << "offsets overlap";
        }
        last_offset = b.m.offset;
    }
    v4l2_buffer b{};
    // With three buffers, index 3 is the first one out of range.
    b.index = 3;
    b.type = single;
    EXPECT_EQ(request(fd.get(), VIDIOC_QUERYBUF, &b), EINVAL);
    b.index = 0;
    b.type = multi;
    EXPECT_EQ(request(fd.get(), VIDIOC_QUERYBUF, &b), EINVAL);
}

TEST_F(QueueTest, FramesArriveInQueueOrderWithRisingSequenceAndTime)
{
    // 5 ms a frame keeps the run short while leaving timestamps far enough apart to rise strictly.
    ASSERT_TRUE(dev().configure("fps=200"));
    Fd fd = open_node();
    MmapStream s(fd.get(), single, 4);
    s.queue_all();
    EXPECT_EQ(dev().queued_buffers(), 4u);
    ASSERT_EQ(s.stream_on(), 0);
    EXPECT_TRUE(dev().streaming());
    timeval last{};
    for (uint32_t n = 0; n < 8; ++n) {
        Frame f = s.next();
        // Each buffer is requeued as soon as it was checked, so the four take turns: frames 0 to 7
        // use indexes 0, 1, 2, 3, 0, 1, 2, 3.
        EXPECT_EQ(f.index(), n % 4);
        EXPECT_EQ(f.buf.sequence, n);
        EXPECT_EQ(f.buf.bytesused, 614400u);
        EXPECT_EQ(f.buf.field, static_cast<uint32_t>(V4L2_FIELD_NONE));
        EXPECT_EQ(f.buf.flags & V4L2_BUF_FLAG_TIMESTAMP_MASK, V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC);
        // A dequeued buffer belongs to the application, so neither driver-side flag may remain.
        EXPECT_EQ(f.buf.flags & (V4L2_BUF_FLAG_QUEUED | V4L2_BUF_FLAG_DONE), 0u);
        EXPECT_TRUE(f.buf.flags & V4L2_BUF_FLAG_MAPPED);
        EXPECT_TRUE(timercmp(&f.buf.timestamp, &last, >));
        last = f.buf.timestamp;
        EXPECT_EQ(check_frame({V4L2_PIX_FMT_YUYV, 640, 480}, s.bytes(f), n), "");
        ASSERT_EQ(s.queue(f.index()), 0);
    }
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The stamp has to fall within about two seconds before now. Wall-clock seconds, counted from
    // 1970, would be far larger than a count from boot.
    EXPECT_LE(last.tv_sec, now.tv_sec) << "timestamps come from CLOCK_MONOTONIC";
    EXPECT_GE(last.tv_sec + 2, now.tv_sec);
}

TEST_F(QueueTest, QueueingAndDequeueingOutOfTurnIsRefused)
{
    // Held production keeps queued buffers queued, so the results below do not depend on timing.
    ASSERT_TRUE(dev().configure("hold=1"));
    Fd fd = open_node();
    MmapStream s(fd.get(), single, 2);
    int error;
    s.dequeue(error);
    EXPECT_EQ(error, EINVAL) << "DQBUF before STREAMON";
    ASSERT_EQ(s.queue(0), 0);
    EXPECT_EQ(s.queue(0), EINVAL) << "QBUF of a queued buffer";
    EXPECT_EQ(s.queue(2), EINVAL) << "index out of range";
    // Buffer 1 is not queued, so the altered field is the only reason for refusal. Memory is put
    // back before the type is changed, to test one error at a time.
    Frame wrong = s.describe(1);
    wrong.buf.memory = V4L2_MEMORY_USERPTR;
    EXPECT_EQ(request(fd.get(), VIDIOC_QBUF, &wrong.buf), EINVAL);
    wrong.buf.memory = V4L2_MEMORY_MMAP;
    wrong.buf.type = multi;
    EXPECT_EQ(request(fd.get(), VIDIOC_QBUF, &wrong.buf), EINVAL);
    ASSERT_EQ(s.stream_on(), 0);
    EXPECT_EQ(s.stream_on(), 0) << "a second STREAMON is harmless";
    // Streaming now but held: the answer changes from EINVAL to EAGAIN.
    s.dequeue(error);
    EXPECT_EQ(error, EAGAIN) << "no done buffer on a non-blocking descriptor";
    EXPECT_EQ(stream(fd.get(), VIDIOC_STREAMON, multi), EINVAL);
}

TEST_F(QueueTest, StreamoffReturnsEveryBufferToTheDequeuedState)
{
    ASSERT_TRUE(dev().configure("unpaced=1"));
    Fd fd = open_node();
    MmapStream s(fd.get(), single, 3);
    s.queue_all();
    ASSERT_EQ(s.stream_on(), 0);
    // Nothing is requeued, so after three frames the producer has no buffer left and the counts
    // stay exact.
    ASSERT_TRUE(dev().wait_for_frames(3, std::chrono::seconds(2)));
    EXPECT_EQ(dev().done_buffers(), 3u);
    ASSERT_EQ(s.stream_off(), 0);
    EXPECT_FALSE(dev().streaming());
    EXPECT_EQ(dev().done_buffers(), 0u);
    EXPECT_EQ(dev().queued_buffers(), 0u);
    for (uint32_t i = 0; i < 3; ++i) {
        Frame q = s.describe(i);
        ASSERT_EQ(request(fd.get(), VIDIOC_QUERYBUF, &q.buf), 0);
        EXPECT_EQ(q.buf.flags & (V4L2_BUF_FLAG_QUEUED | V4L2_BUF_FLAG_DONE), 0u);
    }
    EXPECT_EQ(s.stream_off(), 0) << "a second STREAMOFF is harmless";
    /* every buffer can be queued again and the sequence starts over */
    s.queue_all();
    ASSERT_EQ(s.stream_on(), 0);
    EXPECT_EQ(s.next().buf.sequence, 0u);
}

TEST_F(QueueTest, BlockingDqbufWaitsForAFrameAndEndsWithStreamoff)
{
    ASSERT_TRUE(dev().configure("hold=1"));
    // Opened without O_NONBLOCK, so DQBUF waits instead of returning EAGAIN.
    Fd fd = open_node("/dev/video0", O_RDWR);
    MmapStream s(fd.get(), single, 2);
    s.queue_all();
    ASSERT_EQ(s.stream_on(), 0);

    // -1 means the thread is still inside DQBUF; 99 is a sequence the first frame cannot have.
    std::atomic<int> result{-1};
    std::atomic<uint32_t> sequence{99};
    std::thread waiter([&] {
        int error;
        Frame f = s.dequeue(error);
        sequence = f.buf.sequence;
        result = error;
    });
    // Gives the thread time to enter DQBUF; returning early would have replaced the -1.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(result.load(), -1) << "DQBUF returned while nothing was produced";
    // The limit is set before the hold is lifted. In the other order the producer could fill the
    // second buffer too, and the next waiter would get a frame instead of blocking.
    dev().hold_after(1);   /* exactly one frame */
    dev().hold(false);
    waiter.join();
    EXPECT_EQ(result.load(), 0);
    EXPECT_EQ(sequence.load(), 0u);

    result = -1;
    std::thread second([&] {
        int error;
        s.dequeue(error);
        result = error;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(result.load(), -1);
    // Called from this thread while the other is blocked, so STREAMOFF has to wake the waiter;
    // otherwise join would hang.
    ASSERT_EQ(s.stream_off(), 0);
    second.join();
    EXPECT_EQ(result.load(), EINVAL) << "STREAMOFF ends a waiting DQBUF";
}

TEST_F(QueueTest, AnotherDescriptorIsBusyWhileOneOwnsTheQueue)
{
    Fd owner = open_node();
    Fd other = open_node();
    EXPECT_EQ(dev().open_count(), 2);
    // Allocating buffers is what makes this descriptor the owner; merely being open does not.
    reqbufs(owner.get(), 2);
    int error;
    reqbufs(other.get(), 2, single, V4L2_MEMORY_MMAP, &error);
    EXPECT_EQ(error, EBUSY);
    v4l2_buffer b{};
    b.type = single;
    b.memory = V4L2_MEMORY_MMAP;
    EXPECT_EQ(request(other.get(), VIDIOC_QBUF, &b), EBUSY);
    EXPECT_EQ(request(other.get(), VIDIOC_DQBUF, &b), EBUSY);
    EXPECT_EQ(stream(other.get(), VIDIOC_STREAMON), EBUSY);
    EXPECT_EQ(request(other.get(), VIDIOC_QUERYBUF, &b), 0) << "QUERYBUF is open to everyone";
    // G_FMT fills f with the current format, so the S_FMT calls ask for no change and are still
    // refused.
    v4l2_format f{};
    f.type = single;
    EXPECT_EQ(request(other.get(), VIDIOC_G_FMT, &f), 0);
    EXPECT_EQ(request(other.get(), VIDIOC_S_FMT, &f), EBUSY) << "buffers exist";
    EXPECT_EQ(request(owner.get(), VIDIOC_S_FMT, &f), EBUSY) << "buffers exist";
    int input = 0;
    EXPECT_EQ(request(owner.get(), VIDIOC_S_INPUT, &input), EBUSY);

    // The owner keeps its descriptor open: freeing with count 0 is enough to pass the queue on.
    reqbufs(owner.get(), 0);
    EXPECT_EQ(reqbufs(other.get(), 2).count, 2u) << "freed buffers release the queue";
}

TEST_F(QueueTest, ClosingTheOwnerStopsStreamingButMappingsStayValid)
{
    ASSERT_TRUE(dev().configure("unpaced=1"));
    Fd fd = open_node();
    // Held by pointer so that the mappings can be dropped at a chosen moment, after the descriptor
    // is closed.
    auto s = std::make_unique<MmapStream>(fd.get(), single, 2);
    s->queue_all();
    ASSERT_EQ(s->stream_on(), 0);
    Frame f = s->next();
    EXPECT_EQ(dev().live_mappings(), 2);
    // Closing stops the stream and frees the buffers, yet the two mappings still count, as a
    // mapping outlives the descriptor it was made from.
    fd.reset();
    EXPECT_FALSE(dev().streaming());
    EXPECT_EQ(dev().buffer_count(), 0u);
    EXPECT_EQ(dev().open_count(), 0);
    EXPECT_EQ(dev().live_mappings(), 2);
    EXPECT_EQ(check_frame({V4L2_PIX_FMT_YUYV, 640, 480}, s->bytes(f), 0), "") << "the mapping still shows the frame";
    s.reset();
    EXPECT_EQ(dev().live_mappings(), 0);

    std::vector<std::string> tail;
    for (const auto& e : dev().log()) tail.push_back(e.request);
    ASSERT_GE(tail.size(), 3u);
    tail.erase(tail.begin(), tail.end() - 3);
    // The order proves that both unmaps came after the close.
    EXPECT_EQ(tail, (std::vector<std::string>{"close", "munmap", "munmap"}));
}

TEST_F(QueueTest, MmapRefusesOffsetsAndLengthsOfNoBuffer)
{
    Fd fd = open_node();
    MmapStream s(fd.get(), single, 1);
    errno = 0;
    // Offset 4096 is not where the buffer starts.
    EXPECT_EQ(::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd.get(), 4096), MAP_FAILED);
    EXPECT_EQ(errno, EINVAL);
    // The offset is valid here, but the length runs two pages past the buffer's 614400 bytes.
    EXPECT_EQ(::mmap(nullptr, 614400 + 8192, PROT_READ, MAP_SHARED, fd.get(), 0), MAP_FAILED);
    EXPECT_EQ(::mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fd.get(), 0), MAP_FAILED);
    EXPECT_EQ(dev().live_mappings(), 1);
}

TEST_F(QueueTest, UserPointerBuffersReceiveTheFrames)
{
    ASSERT_TRUE(dev().configure("unpaced=1;format=NV12;size=320x240"));
    Fd fd = open_node();
    const uint32_t size = 320 * 240 * 3 / 2;
    reqbufs(fd.get(), 2, single, V4L2_MEMORY_USERPTR);
    std::vector<Mapping> blocks;
    for (int i = 0; i < 2; ++i)
        blocks.emplace_back(::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0), size);

    auto queue = [&](uint32_t index, unsigned long ptr, uint32_t length) {
        v4l2_buffer b{};
        b.index = index;
        b.type = single;
        b.memory = V4L2_MEMORY_USERPTR;
        b.m.userptr = ptr;
        b.length = length;
        return request(fd.get(), VIDIOC_QBUF, &b);
    };
    EXPECT_EQ(queue(0, 0, size), EINVAL) << "no pointer";
    EXPECT_EQ(queue(0, reinterpret_cast<unsigned long>(blocks[0].data()), size - 1), EINVAL) << "too short";
    // Mapping and releasing a block yields an address that is well formed but no longer backed.
    // The length is right, so EFAULT can come only from the memory itself.
    Mapping hole(::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0), size);
    const unsigned long unmapped = reinterpret_cast<unsigned long>(hole.data());
    hole.reset();
    EXPECT_EQ(queue(0, unmapped, size), EFAULT) << "memory that is not mapped";
    for (uint32_t i = 0; i < 2; ++i) ASSERT_EQ(queue(i, reinterpret_cast<unsigned long>(blocks[i].data()), size), 0);
    ASSERT_EQ(stream(fd.get(), VIDIOC_STREAMON), 0);

    for (uint32_t n = 0; n < 4; ++n) {
        // select overwrites the set, and on Linux the timeout, so both are built anew each round.
        fd_set rd;
        FD_ZERO(&rd);
        FD_SET(fd.get(), &rd);
        timeval tv{2, 0};
        ASSERT_EQ(::select(fd.get() + 1, &rd, nullptr, nullptr, &tv), 1);
        v4l2_buffer b{};
        b.type = single;
        b.memory = V4L2_MEMORY_USERPTR;
        ASSERT_EQ(request(fd.get(), VIDIOC_DQBUF, &b), 0);
        // The driver hands back the pointer it was given, which ties index and block together.
        EXPECT_EQ(b.m.userptr, reinterpret_cast<unsigned long>(blocks[b.index].data()));
        EXPECT_EQ(b.bytesused, size);
        EXPECT_EQ(check_frame({V4L2_PIX_FMT_NV12, 320, 240}, {blocks[b.index].bytes(size)}, n), "");
        ASSERT_EQ(queue(b.index, b.m.userptr, size), 0);
    }
    // blocks is declared after fd and so destroyed first; streaming must end before that memory is
    // unmapped.
    ASSERT_EQ(stream(fd.get(), VIDIOC_STREAMOFF), 0);
}

TEST_F(QueueTest, MultiplanarBuffersCarryEveryPlane)
{
    ASSERT_TRUE(dev().configure("unpaced=1"));
    Fd fd = open_node();
    set_format(fd.get(), multi, V4L2_PIX_FMT_YUV420M, 320, 240);
    MmapStream s(fd.get(), multi, 2);
    ASSERT_EQ(s.planes(), 3u);

    Frame q = s.describe(0);
    // Before the call, length is the capacity of the plane array; afterwards it is the number of
    // planes used.
    ASSERT_EQ(request(fd.get(), VIDIOC_QUERYBUF, &q.buf), 0);
    EXPECT_EQ(q.buf.length, 3u) << "the reply carries the plane count";
    // Full-size luma of 320 * 240, then two chroma planes of 160 * 120.
    EXPECT_EQ(q.planes[0].length, 76800u);
    EXPECT_EQ(q.planes[1].length, 19200u);
    EXPECT_EQ(q.planes[2].length, 19200u);

    /* plane arrays that cannot hold the buffer are refused */
    Frame shortq = s.describe(0);
    shortq.buf.length = 2;
    EXPECT_EQ(request(fd.get(), VIDIOC_QBUF, &shortq.buf), EINVAL);
    shortq.buf.length = VIDEO_MAX_PLANES + 1;
    EXPECT_EQ(request(fd.get(), VIDIOC_QBUF, &shortq.buf), EINVAL);
    // A fitting length again, so that the null pointer alone is the reason for refusal.
    shortq.buf.length = 3;
    shortq.buf.m.planes = nullptr;
    EXPECT_EQ(request(fd.get(), VIDIOC_QBUF, &shortq.buf), EFAULT);

    s.queue_all();
    ASSERT_EQ(s.stream_on(), 0);
    Frame f = s.next();
    EXPECT_EQ(f.planes[0].bytesused, 76800u);
    EXPECT_EQ(f.planes[1].bytesused, 19200u);
    EXPECT_EQ(f.planes[2].bytesused, 19200u);
    // The first frame lands in buffer 0, the one q describes, so the offsets must agree.
    EXPECT_EQ(f.planes[1].m.mem_offset, q.planes[1].m.mem_offset);
    EXPECT_EQ(check_frame({V4L2_PIX_FMT_YUV420M, 320, 240}, s.bytes(f), 0), "");
}

TEST_F(QueueTest, SelectAndPollFollowTheDoneQueue)
{
    ASSERT_TRUE(dev().configure("hold=1"));
    Fd fd = open_node();
    MmapStream s(fd.get(), single, 2);
    s.queue_all();
    ASSERT_EQ(s.stream_on(), 0);
    EXPECT_FALSE(s.wait_readable(50)) << "nothing produced while held";
    // POLLOUT is asked for only to show that it is not reported.
    pollfd p{fd.get(), POLLIN | POLLRDNORM | POLLOUT, 0};
    EXPECT_EQ(::poll(&p, 1, 20), 0);

    dev().hold_after(1);
    dev().hold(false);
    // Once the frame is done, a zero timeout is enough: readiness must show at once.
    ASSERT_TRUE(dev().wait_for_frames(1, std::chrono::seconds(2)));
    EXPECT_TRUE(s.wait_readable(0));
    p.revents = 0;
    ASSERT_EQ(::poll(&p, 1, 0), 1);
    EXPECT_EQ(p.revents, POLLIN | POLLRDNORM) << "a capture node is never writable";

    s.next();
    EXPECT_FALSE(s.wait_readable(50)) << "readable only while a done buffer waits";

    // Entry 0 is the 50 ms wait while held, logged as 50000 microseconds, and entry 1 the wait
    // that found a frame.
    const auto waits = dev().log("select");
    ASSERT_GE(waits.size(), 3u);
    EXPECT_EQ(waits[0].timeout_us, 50000);
    EXPECT_EQ(waits[0].result, 0);
    EXPECT_FALSE(waits[0].ready);
    EXPECT_TRUE(waits[1].ready);
}

TEST_F(QueueTest, BuffersQueuedFromOtherThreadsWhileTheStreamingThreadDequeues)
{
    // paint=once spares repainting for 600 frames; the counter still advances, and that is what
    // gets compared.
    ASSERT_TRUE(dev().configure("unpaced=1;size=64x48;paint=once"));
    Fd fd = open_node();
    MmapStream s(fd.get(), single, 4);
    s.queue_all();
    ASSERT_EQ(s.stream_on(), 0);

    constexpr uint32_t frames = 600;
    // Guards to_release, which this thread fills and the three releasers empty.
    std::mutex mu;
    std::condition_variable cv;
    std::deque<uint32_t> to_release;
    std::atomic<bool> done{false};
    std::atomic<int> qbuf_errors{0};
    std::vector<std::thread> releasers;
    for (int t = 0; t < 3; ++t) {
        releasers.emplace_back([&] {
            for (;;) {
                uint32_t index;
                {
                    std::unique_lock lock(mu);
                    cv.wait(lock, [&] { return done || !to_release.empty(); });
                    // Empty here means done is set, since the wait ends on nothing else. Indexes
                    // still waiting are queued first, so none is lost at shutdown.
                    if (to_release.empty()) return;
                    index = to_release.front();
                    to_release.pop_front();
                }
                // Outside the lock, so that QBUF calls can overlap with each other and with DQBUF.
                if (s.queue(index) != 0) ++qbuf_errors;
            }
        });
    }
    uint32_t expected = 0;
    for (uint32_t n = 0; n < frames; ++n) {
        Frame f = s.next();
        // Unpaced production waits for a free buffer instead of skipping, so slow releasers must
        // not cause gaps.
        ASSERT_EQ(f.buf.sequence, expected++) << "frames lost or repeated";
        ASSERT_EQ(frame_counter(s.bytes(f)[0]), f.buf.sequence);
        {
            std::lock_guard lock(mu);
            to_release.push_back(f.index());
        }
        cv.notify_one();
    }
    done = true;
    cv.notify_all();
    for (auto& t : releasers) t.join();
    EXPECT_EQ(qbuf_errors.load(), 0);
    EXPECT_EQ(s.stream_off(), 0);
}

// A wait and requests on one node from threads that share nothing else: the
// log keeps every one of them. Under ThreadSanitizer the wait's locks are
// invisible to the sanitizer (it switches its interceptors off for a
// blocking call), which made this look like a race on the log.
TEST_F(QueueTest, WaitsAndRequestsFromUnrelatedThreadsAreAllLogged)
{
    Fd fd = open_node();
    constexpr int rounds = 300;
    std::thread waiter([&] {
        for (int n = 0; n < rounds; ++n) {
            pollfd p{fd.get(), POLLPRI, 0};   // not POLLIN, which would start read() I/O
            (void)::poll(&p, 1, 0);
        }
    });
    std::thread asker([&] {
        for (int n = 0; n < rounds; ++n) {
            v4l2_capability cap{};
            (void)request(fd.get(), VIDIOC_QUERYCAP, &cap);
        }
    });
    waiter.join();
    asker.join();
    EXPECT_EQ(dev().log("poll").size(), size_t{rounds});
    EXPECT_EQ(dev().log("VIDIOC_QUERYCAP").size(), size_t{rounds});
}

TEST_F(QueueTest, ReadReturnsWholeFramesAndThenOwnsTheQueue)
{
    ASSERT_TRUE(dev().configure("size=64x48;format=NV12;unpaced=1"));
    Fd fd = open_node("/dev/video0", O_RDWR);
    const size_t size = 64 * 48 * 3 / 2;
    // The extra 100 bytes show that a read stops at the frame's end though there is room for more.
    std::vector<uint8_t> frame(size + 100);
    ASSERT_EQ(::read(fd.get(), frame.data(), frame.size()), static_cast<ssize_t>(size)) << "one frame per read";
    EXPECT_EQ(check_frame({V4L2_PIX_FMT_NV12, 64, 48}, {std::span<const uint8_t>(frame.data(), size)}, 0), "");

    /* a short read leaves the rest of the frame for the next one */
    ASSERT_EQ(::read(fd.get(), frame.data(), 100), 100);
    // Asks for 4608 bytes but gets the 4508 left of this frame; the read does not run on into the
    // next.
    ASSERT_EQ(::read(fd.get(), frame.data() + 100, size), static_cast<ssize_t>(size - 100));
    EXPECT_EQ(check_frame({V4L2_PIX_FMT_NV12, 64, 48}, {std::span<const uint8_t>(frame.data(), size)}, 1), "");

    int error;
    // Refused even on the descriptor that is reading.
    reqbufs(fd.get(), 2, single, V4L2_MEMORY_MMAP, &error);
    EXPECT_EQ(error, EBUSY) << "read() I/O holds the queue";
    fd.reset();

    // Without the read/write capability, read() has to fail.
    ASSERT_TRUE(dev().configure("caps=capture,streaming"));
    fd = open_node();
    errno = 0;
    EXPECT_EQ(::read(fd.get(), frame.data(), size), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(QueueTest, WaitingOnAnIdleReadCapableNodeStartsReadIo)
{
    ASSERT_TRUE(dev().configure("size=64x48;unpaced=1"));
    Fd fd = open_node();
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(fd.get(), &rd);
    timeval tv{2, 0};
    // No buffers were requested, so only the wait itself can have started the stream.
    ASSERT_EQ(::select(fd.get() + 1, &rd, nullptr, nullptr, &tv), 1);
    EXPECT_TRUE(dev().streaming());
    std::vector<uint8_t> frame(64 * 48 * 2);
    EXPECT_EQ(::read(fd.get(), frame.data(), frame.size()), static_cast<ssize_t>(frame.size()));
    v4l2_buffer b{};
    b.type = single;
    EXPECT_EQ(request(fd.get(), VIDIOC_DQBUF, &b), EBUSY) << "no streaming I/O during read() I/O";
}

TEST_F(QueueTest, ProductionFollowsTheFrameInterval)
{
    struct Case {
        const char* settings;
        v4l2_fract parm;        /* sent with S_PARM; 0/0 sends none */
        double interval_ms;
    };
    /* each alternative reading is far off: 33 ms by default, 10 ms or 1 s (the clamp) when misread */
    const Case cases[] = {
        {"fps=10", {0, 0}, 100},
        {"parm=interval", {1, 10}, 100},
        {"parm=rate", {10, 1}, 100},
        {"parm=ignore;fps=10", {1, 100}, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        v4l2sim::reset();
        ASSERT_TRUE(dev().configure(std::string(c.settings) + ";size=64x48"));
        Fd fd = open_node();
        if (c.parm.denominator) {
            v4l2_streamparm p{};
            p.type = single;
            // timeperframe is a fraction of seconds: 1/10 is 100 ms. With parm=rate, 10/1 is taken
            // as frames per second, also 100 ms; with parm=ignore, fps=10 must win over the 10 ms
            // asked for.
            p.parm.capture.timeperframe = c.parm;
            ASSERT_EQ(request(fd.get(), VIDIOC_S_PARM, &p), 0);
            // The interval read back is the one it runs at (a driver that
            // keeps its own rate says so); "rate" pacing reads it upside down.
            v4l2_streamparm g{};
            g.type = single;
            ASSERT_EQ(request(fd.get(), VIDIOC_G_PARM, &g), 0);
            const v4l2_fract t = g.parm.capture.timeperframe;
            // For parm=rate the value read back is 10/1, which this formula would turn into 10000
            // ms.
            if (std::string(c.settings) != "parm=rate") {
                EXPECT_DOUBLE_EQ(1e3 * t.numerator / t.denominator, c.interval_ms);
            }
        }
        MmapStream s(fd.get(), single, 4);
        s.queue_all();
        ASSERT_EQ(s.stream_on(), 0);
        std::vector<double> stamps;
        for (int n = 0; n < 8; ++n) {
            Frame f = s.next();
            stamps.push_back(f.buf.timestamp.tv_sec * 1e3 + f.buf.timestamp.tv_usec / 1e3);
            ASSERT_EQ(s.queue(f.index()), 0);
        }
        // Eight stamps span seven intervals: 700 ms gives 100.
        const double average = (stamps.back() - stamps.front()) / (stamps.size() - 1);
        // The lower bound is tight, since pacing should not run early: 33 ms and 10 ms fail it.
        // The upper one, 400 ms, leaves room for a loaded machine and still excludes 1 s.
        EXPECT_GE(average, c.interval_ms * 0.9);
        EXPECT_LE(average, c.interval_ms * 4) << "far slower than paced";
    }
}

// drop_every=N: the frames of sequence N-1, 2N-1, ... never arrive, paced or
// not; a paced drop leaves its interval empty, as a sensor's does.
TEST_F(QueueTest, DropEverySkipsFramesAndTheirSequenceNumbers)
{
    // Paced, a slot that finds no buffer queued is dropped too: eight
    // buffers at 25 fps leave this thread 300 ms to requeue on a loaded
    // machine before a starved slot would add a drop of its own.
    struct Pacing {
        const char* settings;
        uint32_t buffers;
        double interval_ms;   // 0: unpaced
    };
    for (const Pacing& pacing : {Pacing{"unpaced=1", 4, 0}, Pacing{"fps=25", 8, 40}}) {
        SCOPED_TRACE(pacing.settings);
        v4l2sim::reset();
        ASSERT_TRUE(dev().configure(std::string(pacing.settings) + ";drop_every=4;size=64x48"));
        Fd fd = open_node();
        MmapStream s(fd.get(), single, pacing.buffers);
        s.queue_all();
        ASSERT_EQ(s.stream_on(), 0);
        std::vector<uint32_t> sequences;
        std::vector<double> stamps;
        for (int n = 0; n < 9; ++n) {
            Frame f = s.next();
            sequences.push_back(f.buf.sequence);
            stamps.push_back(f.buf.timestamp.tv_sec * 1e3 + f.buf.timestamp.tv_usec / 1e3);
            ASSERT_EQ(s.queue(f.index()), 0);
        }
        // Nine frames arrive while 3 and 7 are dropped; a drop uses up its number, which leaves
        // the gaps.
        EXPECT_EQ(sequences, (std::vector<uint32_t>{0, 1, 2, 4, 5, 6, 8, 9, 10}));
        // Unpaced, the producer may already have filled the four requeued
        // buffers (12, 13, 14, 16), passing the drops of 11 and 15.
        EXPECT_GE(dev().frames_dropped(), 2u);
        EXPECT_LE(dev().frames_dropped(), 4u);
        if (pacing.interval_ms > 0) {
            // Sequences 2 and 4 are two intervals apart, 80 ms at 25 fps, against a threshold of
            // 72 ms; 1 and 2 are neighbours at 40 ms and must stay under it.
            EXPECT_GE(stamps[3] - stamps[2], 2 * pacing.interval_ms * 0.9) << "the dropped frame's interval passed";
            EXPECT_LT(stamps[2] - stamps[1], 2 * pacing.interval_ms * 0.9);
        }
    }
    EXPECT_FALSE(dev().configure("drop_every=1")) << "every frame dropped is no camera";
}

// Every key the simulator lists is one its settings parser knows.
TEST_F(QueueTest, ListedSettingKeysAreKnown)
{
    for (std::string_view key : v4l2sim::setting_keys()) {
        SCOPED_TRACE(std::string(key));
        ::testing::internal::CaptureStderr();
        // The result is ignored because an empty value may be refused on its own account; only the
        // complaint about the key matters.
        v4l2sim::configure(std::string(key) + "=");
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(err.find("unknown setting"), std::string::npos) << err;
        v4l2sim::reset();
    }
    ::testing::internal::CaptureStderr();
    // Proves that the parser does print this phrase; without it the loop above could pass for lack
    // of any message.
    EXPECT_FALSE(v4l2sim::configure("no_such_key=1"));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("unknown setting"), std::string::npos);
}

TEST_F(QueueTest, PaintOnceLeavesThePictureAloneButAdvancesTheCounter)
{
    for (const char* mode : {"once", "frame"}) {
        SCOPED_TRACE(mode);
        v4l2sim::reset();
        ASSERT_TRUE(dev().configure(std::string("paint=") + mode + ";unpaced=1;size=64x48"));
        Fd fd = open_node();
        // A single buffer makes the second frame land in the memory that was scribbled on.
        MmapStream s(fd.get(), single, 1);
        s.queue_all();
        ASSERT_EQ(s.stream_on(), 0);
        Frame f = s.next();
        ASSERT_EQ(check_frame({V4L2_PIX_FMT_YUYV, 64, 48}, s.bytes(f), 0), "");
        // Row 24 at 128 bytes a row, byte 64: the luma of pixel 32, well away from the counter in
        // row 0.
        uint8_t* middle = s.plane(0, 0).data() + 24 * 128 + 64;
        *middle = 0x55;   /* scribble on a bar */
        ASSERT_EQ(s.queue(0), 0);
        f = s.next();
        EXPECT_EQ(frame_counter(s.bytes(f)[0]), 1u);
        // With once the scribble survives; with frame it is painted over, which shows only because
        // the bar's own value there is not 0x55.
        EXPECT_EQ(*middle == 0x55, std::string(mode) == "once");
    }
}

}  // namespace
