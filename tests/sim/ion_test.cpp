/* The simulated "/dev/ion": opening it and the checked flush-range request. */
#include "sim_test.h"

#include "ion.h"

#include <sys/stat.h>

using namespace simtest;

namespace {

// Flushes go through a raw request whose result, 0 or an errno value, the tests compare directly;
// the simulator's own records are then read back to show what it accepted.
class IonTest : public SimTest {
protected:
    static std::vector<v4l2sim::LogEntry> flush_log()
    {
        // Other requests, such as the open, share this log, so entries are picked by name; their
        // order is kept.
        std::vector<v4l2sim::LogEntry> out;
        for (const auto& e : v4l2sim::ion().log())
            if (e.request == "ION_IOC_VENDOR_FLUSH_RANGE") out.push_back(e);
        return out;
    }
    int flush(int fd, const void* start, size_t length)
    {
        // The end is exclusive: start 0x1000 with length 0x100 gives 0x1000 to 0x1100, and length
        // 0 makes both equal.
        ion_flush_range range{reinterpret_cast<uintptr_t>(start), reinterpret_cast<uintptr_t>(start) + length};
        return request(fd, ION_IOC_VENDOR_FLUSH_RANGE, &range);
    }
};

TEST_F(IonTest, OpensReadOnlyAsACharacterDevice)
{
    Fd ion(::open(ION_DEVICE_PATH, O_RDONLY));
    ASSERT_TRUE(ion);
    EXPECT_EQ(v4l2sim::ion().open_count(), 1);
    struct stat st{};
    ASSERT_EQ(::fstat(ion.get(), &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    // A valid pointer with an unknown number leaves the number as the only ground for refusal.
    int unknown = 0;
    EXPECT_EQ(request(ion.get(), _IOW('I', 9, int), &unknown), ENOTTY);
    ion.reset();
    EXPECT_EQ(v4l2sim::ion().open_count(), 0);

    // From here the host's own /dev/ion would be opened, so the test relies on the machine having
    // none it can open.
    v4l2sim::ion().enable(false);
    EXPECT_LT(::open(ION_DEVICE_PATH, O_RDONLY), 0) << "switched off, the path is the file system's again";
}

TEST_F(IonTest, FlushesAreCheckedAgainstMappedBuffers)
{
    Fd ion(::open(ION_DEVICE_PATH, O_RDONLY));
    Fd fd = open_node();
    MmapStream s(fd.get(), V4L2_BUF_TYPE_VIDEO_CAPTURE, 2);
    const Mapping& plane = s.plane(1, 0);
    uint8_t local[64];

    EXPECT_EQ(flush(ion.get(), plane.data(), plane.size()), 0) << "a whole buffer";
    EXPECT_EQ(flush(ion.get(), plane.data() + 100, 1000), 0) << "a part of it";
    // Shifted by 100 but still of full length, the range ends 100 bytes beyond the mapping.
    EXPECT_EQ(flush(ion.get(), plane.data() + 100, plane.size()), EINVAL) << "running past its end";
    EXPECT_EQ(flush(ion.get(), local, sizeof local), EINVAL) << "memory the device does not know";
    EXPECT_EQ(flush(ion.get(), plane.data(), 0), EINVAL) << "an empty range";

    const auto records = v4l2sim::ion().flushes();
    // Refused ranges are recorded too, in call order; the count must be taken before the sixth
    // flush below.
    ASSERT_EQ(records.size(), 5u);
    EXPECT_TRUE(records[0].accepted);
    EXPECT_EQ(records[0].start, reinterpret_cast<uintptr_t>(plane.data()));
    EXPECT_EQ(records[0].end, reinterpret_cast<uintptr_t>(plane.data()) + plane.size());
    EXPECT_TRUE(records[1].accepted);
    EXPECT_FALSE(records[2].accepted);
    EXPECT_EQ(records[2].error, EINVAL);
    EXPECT_FALSE(records[3].accepted);
    EXPECT_EQ(flush_log().size(), 5u);
    EXPECT_EQ(v4l2sim::ion().log().front().request, "open");

    // The address is saved first, since it has to be used after the mapping is gone.
    const uintptr_t gone = reinterpret_cast<uintptr_t>(s.plane(0, 0).data());
    s.unmap(0, 0);
    EXPECT_EQ(flush(ion.get(), reinterpret_cast<void*>(gone), 4096), EINVAL) << "an unmapped buffer";
}

TEST_F(IonTest, UserPointerBlocksAreKnownWhileTheDriverHasThem)
{
    Fd ion(::open(ION_DEVICE_PATH, O_RDONLY));
    Fd fd = open_node();
    const uint32_t size = 640 * 480 * 2;
    Mapping block(::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0), size);
    EXPECT_EQ(flush(ion.get(), block.data(), size), EINVAL) << "not given to the driver yet";

    v4l2_requestbuffers r{1, V4L2_BUF_TYPE_VIDEO_CAPTURE, V4L2_MEMORY_USERPTR, 0, 0, {}};
    ASSERT_EQ(request(fd.get(), VIDIOC_REQBUFS, &r), 0);
    v4l2_buffer b{};
    b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    b.memory = V4L2_MEMORY_USERPTR;
    b.m.userptr = reinterpret_cast<unsigned long>(block.data());
    b.length = size;
    ASSERT_EQ(request(fd.get(), VIDIOC_QBUF, &b), 0);
    EXPECT_EQ(flush(ion.get(), block.data(), size), 0);

    // Count 0 frees the queue while block itself remains mapped, so the refusal that follows comes
    // from the driver's release and not from lost memory.
    r.count = 0;
    ASSERT_EQ(request(fd.get(), VIDIOC_REQBUFS, &r), 0);
    EXPECT_EQ(flush(ion.get(), block.data(), size), EINVAL) << "the driver gave the block back";
}

TEST_F(IonTest, InjectedFlushFailuresAreRecorded)
{
    Fd ion(::open(ION_DEVICE_PATH, O_RDONLY));
    Fd fd = open_node();
    MmapStream s(fd.get(), V4L2_BUF_TYPE_VIDEO_CAPTURE, 1);
    // One injected failure: the first flush gets EIO, and the identical second one must succeed
    // again.
    v4l2sim::ion().fail(EIO, 1);
    EXPECT_EQ(flush(ion.get(), s.plane(0, 0).data(), 4096), EIO);
    EXPECT_EQ(flush(ion.get(), s.plane(0, 0).data(), 4096), 0);
    const auto records = v4l2sim::ion().flushes();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].error, EIO);
    EXPECT_FALSE(records[0].accepted);
    EXPECT_TRUE(records[1].accepted);
    EXPECT_TRUE(flush_log()[0].injected);
    EXPECT_FALSE(flush_log()[1].injected);
}

}  // namespace
