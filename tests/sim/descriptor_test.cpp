/*
 * Duplicated descriptors of a node (dup, dup2, dup3, fcntl F_DUPFD): each
 * refers to the same open file, as a kernel driver sees it, so requests on
 * either reach the node, either may be closed first, and the node releases
 * its queue only when the last one goes.
 */
#include "sim_test.h"

#include <poll.h>

#include <functional>
#include <string>

using namespace simtest;

namespace {

constexpr uint32_t single = V4L2_BUF_TYPE_VIDEO_CAPTURE;

struct DupCase {
    const char* name;
    const char* op;                          /* the request the node's log names */
    std::function<int(int)> duplicate;       /* the new descriptor of fd, or -1 */
    bool cloexec;                            /* the new descriptor has FD_CLOEXEC */
    bool close_original_first;
};

/* A free descriptor number well above those in use, for dup2/dup3. */
int spare_number() { return 200; }

const DupCase dup_cases[] = {
    {"Dup", "dup", [](int fd) { return ::dup(fd); }, false, true},
    {"DupClosingTheCopyFirst", "dup", [](int fd) { return ::dup(fd); }, false, false},
    {"Dup2", "dup2", [](int fd) { return ::dup2(fd, spare_number()); }, false, true},
    {"Dup3Cloexec", "dup3", [](int fd) { return ::dup3(fd, spare_number(), O_CLOEXEC); }, true, false},
    {"FcntlDupfd", "fcntl", [](int fd) { return ::fcntl(fd, F_DUPFD, 10); }, false, true},
    {"FcntlDupfdCloexec", "fcntl", [](int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 10); }, true, false},
};

void PrintTo(const DupCase& c, std::ostream* os) { *os << c.name; }

class DuplicateTest : public SimTest, public ::testing::WithParamInterface<DupCase> {};

TEST_P(DuplicateTest, EitherDescriptorStreamsAndTheLastCloseReleasesTheNode)
{
    const DupCase& c = GetParam();
    ASSERT_TRUE(dev().configure("unpaced=1"));
    Fd original = open_node();
    ASSERT_TRUE(original);
    Fd copy(c.duplicate(original.get()));
    ASSERT_TRUE(copy) << std::strerror(errno);
    EXPECT_EQ((::fcntl(copy.get(), F_GETFD) & FD_CLOEXEC) != 0, c.cloexec);

    const auto dups = dev().log(c.op);
    ASSERT_EQ(dups.size(), 1u);
    EXPECT_EQ(dups[0].fd, original.get());
    EXPECT_EQ(dups[0].result, copy.get());
    EXPECT_EQ(dev().open_count(), 1) << "a duplicate is not another open";

    /* buffers set up through one descriptor, streamed through the other */
    set_format(original.get(), single, V4L2_PIX_FMT_YUYV, 320, 240);
    auto stream = std::make_unique<MmapStream>(original.get(), single, 3);
    stream->queue_all();
    int t = single;
    ASSERT_EQ(request(copy.get(), VIDIOC_STREAMON, &t), 0) << std::strerror(errno);
    EXPECT_TRUE(dev().streaming());
    Fd other = open_node();
    v4l2_requestbuffers r{};
    r.count = 1;
    r.type = single;
    r.memory = V4L2_MEMORY_MMAP;
    EXPECT_EQ(request(other.get(), VIDIOC_REQBUFS, &r), EBUSY) << "a fresh open is another file, not the owner";
    other.reset();

    Fd& first = c.close_original_first ? original : copy;
    Fd& survivor = c.close_original_first ? copy : original;
    const int survivor_fd = survivor.get();
    first.reset();
    EXPECT_TRUE(dev().streaming()) << "closing one of two descriptors stopped the stream";
    EXPECT_EQ(dev().open_count(), 1);

    /* the survivor is still told of new frames and still dequeues them */
    for (int i = 0; i < 5; ++i) {
        pollfd p{survivor_fd, POLLIN, 0};
        ASSERT_EQ(::poll(&p, 1, 2000), 1) << "frame " << i << " never reported readable";
        v4l2_buffer b{};
        b.type = single;
        b.memory = V4L2_MEMORY_MMAP;
        ASSERT_EQ(request(survivor_fd, VIDIOC_DQBUF, &b), 0) << std::strerror(errno);
        EXPECT_EQ(request(survivor_fd, VIDIOC_QBUF, &b), 0);
    }

    stream.reset();   /* unmap before the last close, so only the close can free the buffers */
    survivor.reset();
    EXPECT_EQ(dev().open_count(), 0);
    EXPECT_FALSE(dev().streaming());
    EXPECT_EQ(dev().buffer_count(), 0u);
    const auto closes = dev().log("close");
    ASSERT_EQ(closes.size(), 3u);   /* the other open, then both descriptors */
}

INSTANTIATE_TEST_SUITE_P(Ways, DuplicateTest, ::testing::ValuesIn(dup_cases),
                         [](const auto& info) { return std::string(info.param.name); });

/* The request reached the file behind the number, not the simulated node: the
 * kernel answers ENOTTY for a V4L2 request on /dev/null, user-mode QEMU ENOSYS
 * for a request it has no translation of. */
void expect_not_the_node(v4l2sim::Device& node, int fd)
{
    v4l2_capability cap{};
    const int error = request(fd, VIDIOC_QUERYCAP, &cap);
    EXPECT_TRUE(error == ENOTTY || error == ENOSYS) << "the number still reaches the node: " << error;
    EXPECT_TRUE(node.log("VIDIOC_QUERYCAP").empty());
}

TEST_F(DuplicateTest, Dup2OverTheOwnerClosesItsFileAndTheNumberLeavesTheNode)
{
    ASSERT_TRUE(dev().configure("unpaced=1"));
    Fd node = open_node();
    set_format(node.get(), single, V4L2_PIX_FMT_YUYV, 320, 240);
    {
        MmapStream stream(node.get(), single, 2);
        stream.queue_all();
        ASSERT_EQ(stream.stream_on(), 0);
    }
    ASSERT_TRUE(dev().streaming());
    Fd null_file(::open("/dev/null", O_RDWR));
    ASSERT_EQ(::dup2(null_file.get(), node.get()), node.get());

    EXPECT_FALSE(dev().streaming()) << "the replaced descriptor's file was not released";
    EXPECT_EQ(dev().open_count(), 0);
    EXPECT_EQ(dev().buffer_count(), 0u);
    expect_not_the_node(dev(), node.get());
    EXPECT_EQ(dev().log("close").size(), 1u);
}

TEST_F(DuplicateTest, DuplicatesOfOrdinaryDescriptorsPassThrough)
{
    Fd null_file(::open("/dev/null", O_RDWR));
    Fd copy(::dup(null_file.get()));
    ASSERT_TRUE(copy);
    expect_not_the_node(dev(), copy.get());
    EXPECT_TRUE(dev().log().empty());
    EXPECT_EQ(::fcntl(copy.get(), F_GETFL) & O_ACCMODE, O_RDWR);
}

}  // namespace
