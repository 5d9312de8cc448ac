/* Helpers for the in-process tests of the simulated camera. */
#pragma once

#include <v4l2sim/v4l2sim.h>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

namespace simtest {

/* An open descriptor, closed on destruction. */
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept
    {
        // The exchange empties the source before reset closes the old descriptor, so one owner is
        // left. Self-assignment works too: holding 5, fd_ becomes -1, reset closes nothing, and 5
        // is stored again.
        reset(std::exchange(o.fd_, -1));
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    explicit operator bool() const { return fd_ >= 0; }
    void reset(int fd = -1)
    {
        // Zero is a valid descriptor, so the test is against negative values and not for truth.
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

/* A mapping, unmapped on destruction. */
class Mapping {
public:
    Mapping() = default;
    // Takes the result of mmap as it is: MAP_FAILED gives an invalid Mapping that reset leaves
    // alone. The length must be the mapped one, as munmap uses it.
    Mapping(void* addr, size_t length) : addr_(addr), length_(length) {}
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    Mapping(Mapping&& o) noexcept : addr_(std::exchange(o.addr_, MAP_FAILED)), length_(o.length_) {}
    Mapping& operator=(Mapping&& o) noexcept
    {
        reset();
        addr_ = std::exchange(o.addr_, MAP_FAILED);
        length_ = o.length_;
        return *this;
    }
    ~Mapping() { reset(); }
    bool valid() const { return addr_ != MAP_FAILED; }
    uint8_t* data() const { return static_cast<uint8_t*>(addr_); }
    size_t size() const { return length_; }
    // n is not compared with size(), so the caller keeps it within the mapping. The span is a view
    // and ends with the mapping.
    std::span<const uint8_t> bytes(size_t n) const { return {data(), n}; }
    void reset()
    {
        if (addr_ != MAP_FAILED) ::munmap(addr_, length_);
        addr_ = MAP_FAILED;
    }

private:
    void* addr_ = MAP_FAILED;
    size_t length_ = 0;
};

/* ioctl that keeps errno and returns it (0 on success). */
inline int request(int fd, unsigned long req, void* arg)
{
    // errno is read directly after the failing call, before another library call can overwrite it.
    return ::ioctl(fd, req, arg) == 0 ? 0 : errno;
}

// With O_NONBLOCK a dequeue with no frame ready returns EAGAIN instead of waiting, which is why
// MmapStream waits with select. A failed open yields an Fd that tests false.
inline Fd open_node(const char* path = "/dev/video0", int flags = O_RDWR | O_NONBLOCK)
{
    return Fd(::open(path, flags));
}

inline bool is_mplane(uint32_t type) { return type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE; }

// Fills fmt.pix for both buffer types: width, height, pixelformat and field have the same offsets
// in the multi-planar structure. The returned format is the one the driver wrote back, which may
// differ from the request.
inline v4l2_format set_format(int fd, uint32_t type, uint32_t fourcc, uint32_t width, uint32_t height)
{
    v4l2_format f{};
    f.type = type;
    f.fmt.pix.width = width;
    f.fmt.pix.height = height;
    f.fmt.pix.pixelformat = fourcc;
    f.fmt.pix.field = V4L2_FIELD_NONE;
    EXPECT_EQ(request(fd, VIDIOC_S_FMT, &f), 0);
    return f;
}

/* One dequeued buffer's description. */
struct Frame {
    v4l2_buffer buf{};
    v4l2_plane planes[VIDEO_MAX_PLANES]{};
    uint32_t index() const { return buf.index; }
};

/*
 * A memory-mapped streaming session on one descriptor: buffers requested,
 * mapped and queued, every plane unmapped again on destruction.
 */
class MmapStream {
public:
    // The descriptor is borrowed, not closed here, and must stay open while the stream is used.
    MmapStream(int fd, uint32_t type, uint32_t count) : fd_(fd), type_(type)
    {
        v4l2_requestbuffers r{};
        r.count = count;
        r.type = type;
        r.memory = V4L2_MEMORY_MMAP;
        EXPECT_EQ(request(fd, VIDIOC_REQBUFS, &r), 0);
        // REQBUFS writes back the number of buffers granted, so count() can differ from the count
        // asked for.
        maps_.resize(r.count);
        for (uint32_t i = 0; i < r.count; ++i) {
            Frame q = describe(i);
            EXPECT_EQ(request(fd, VIDIOC_QUERYBUF, &q.buf), 0);
            // After QUERYBUF, length is the number of planes for a multi-planar buffer but a byte
            // size for a single-planar one. An NV12M buffer gives 2 here, hence two mappings.
            const uint32_t n = is_mplane(type) ? q.buf.length : 1;
            for (uint32_t p = 0; p < n; ++p) {
                const uint32_t length = is_mplane(type) ? q.planes[p].length : q.buf.length;
                const uint32_t offset = is_mplane(type) ? q.planes[p].m.mem_offset : q.buf.m.offset;
                void* m = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset);
                EXPECT_NE(m, MAP_FAILED);
                // Stored even when mmap failed, so that position p in the list stays plane p.
                maps_[i].emplace_back(m, length);
            }
        }
    }

    uint32_t count() const { return static_cast<uint32_t>(maps_.size()); }
    const Mapping& plane(uint32_t index, uint32_t p) const { return maps_[index][p]; }
    // The entry stays in the list as an invalid Mapping, so other indices do not shift and the
    // destructor does not unmap it twice.
    void unmap(uint32_t index, uint32_t p) { maps_[index][p].reset(); }
    size_t planes() const { return maps_.empty() ? 0 : maps_[0].size(); }

    /* A descriptor for buffer index with its plane array wired up. */
    Frame describe(uint32_t index) const
    {
        Frame f;
        f.buf.index = index;
        f.buf.type = type_;
        f.buf.memory = V4L2_MEMORY_MMAP;
        if (is_mplane(type_)) {
            // On input, length is the number of entries in the plane array, not a size in bytes.
            f.buf.length = VIDEO_MAX_PLANES;
            f.buf.m.planes = f.planes;
        }
        return f;
    }

    // Returns the errno instead of expecting success, so a test can also check a refused buffer.
    int queue(uint32_t index)
    {
        Frame f = describe(index);
        return request(fd_, VIDIOC_QBUF, &f.buf);
    }
    void queue_all()
    {
        for (uint32_t i = 0; i < count(); ++i) EXPECT_EQ(queue(i), 0);
    }
    int stream_on()
    {
        int t = static_cast<int>(type_);
        return request(fd_, VIDIOC_STREAMON, &t);
    }
    int stream_off()
    {
        // STREAMOFF takes all buffers out of the driver's queues; they must be queued again before
        // frames can arrive after a restart.
        int t = static_cast<int>(type_);
        return request(fd_, VIDIOC_STREAMOFF, &t);
    }
    /* DQBUF; error holds the errno, 0 on success. */
    Frame dequeue(int& error)
    {
        // Index 0 is a placeholder: DQBUF overwrites it with the index of the buffer it hands
        // back.
        Frame f = describe(0);
        error = request(fd_, VIDIOC_DQBUF, &f.buf);
        if (is_mplane(type_)) f.buf.m.planes = nullptr;   /* the array lives in this Frame only */
        return f;
    }
    /* Waits up to timeout_ms for a frame, then dequeues it. */
    Frame next(int timeout_ms = 2000)
    {
        // The result is not needed: after a timeout the dequeue on a non-blocking descriptor fails
        // with EAGAIN, and the expectation below reports it.
        wait_readable(timeout_ms);
        int error;
        Frame f = dequeue(error);
        EXPECT_EQ(error, 0) << std::strerror(error);
        return f;
    }
    bool wait_readable(int timeout_ms) const
    {
        fd_set rd;
        FD_ZERO(&rd);
        FD_SET(fd_, &rd);
        // Splits milliseconds into seconds and microseconds: 2500 becomes 2 s and 500000 us. A
        // timeout and a select error both return false.
        timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
        return ::select(fd_ + 1, &rd, nullptr, nullptr, &tv) > 0;
    }
    // One span per plane, cut to the bytes used. They view the mapped buffer itself, so read them
    // before the buffer is queued or unmapped again.
    std::vector<std::span<const uint8_t>> bytes(const Frame& f) const
    {
        std::vector<std::span<const uint8_t>> out;
        for (uint32_t p = 0; p < maps_[f.index()].size(); ++p) {
            const uint32_t used = is_mplane(type_) ? f.planes[p].bytesused : f.buf.bytesused;
            out.push_back(maps_[f.index()][p].bytes(used));
        }
        return out;
    }

private:
    int fd_;
    uint32_t type_;
    std::vector<std::vector<Mapping>> maps_;
};

/* Every test starts from the simulator's defaults. */
class SimTest : public ::testing::Test {
protected:
    void SetUp() override { v4l2sim::reset(); }
    // Runs after the test body's local objects are gone, so their descriptors and mappings are
    // released before this reset. It also runs when the body stopped at a fatal assertion.
    void TearDown() override { v4l2sim::reset(); }
    v4l2sim::Device& dev() { return v4l2sim::device("/dev/video0"); }
};

}  // namespace simtest
