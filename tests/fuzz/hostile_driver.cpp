/*
 * The scripted driver. Without rules it answers as a vb2 capture driver
 * would: one input, crop, both buffer types, memory mapping and user
 * pointers, frames ready as soon as a buffer is queued. Rules change single
 * replies (hostile_driver.h); what each override does is listed at the
 * request that takes it.
 */
#include "hostile_driver.h"

#include <linux/videodev2.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <chrono>

#include "ion.h"
#include "libc_hooks.h"

namespace hostile {
namespace {

// A fail rule picks its error as value % 12, so 17 gives index 5, EAGAIN. Adding or moving an
// entry changes which error a given rule value stands for.
constexpr int kErrors[] = {EIO, EINVAL, ENOMEM, EBUSY, ENODEV, EAGAIN, EFAULT, ENOSPC, EPIPE, ETIMEDOUT, ENOTTY, EPERM};
constexpr uint32_t kMaxBuffers = 32;
constexpr uint32_t kPage = 4096;
/* The plugin keeps asking after EAGAIN without a limit, as its contract says:
 * a script may not make the driver say it forever. */
constexpr long kEagainBudget = 64;
/* Likewise the wrapper repeats an interrupted request for as long as it is
 * interrupted: a script may not interrupt forever. */
constexpr long kInterruptBudget = 256;
// Microseconds added to the scripted clock for each dequeued frame, about 30 frames per second. No
// real time passes; the clock moves with dequeues alone.
constexpr int64_t kFrameIntervalUs = 33333;

// The outcome of one request, kept apart from errno until finish() or hostile_mmap() hands it to
// the caller. An rc of -1 goes with an errno value in error; a success may carry a result in rc,
// such as a descriptor or a byte count.
struct Reply {
    int rc = 0;
    int error = 0;
    static Reply ok(int rc = 0) { return {rc, 0}; }
    static Reply fail(int error) { return {-1, error}; }
};

// One buffer of the current allocation. For memory mapping, length holds the scripted size from
// reqbufs(); for user pointers, qbuf() replaces it with the length the caller supplied.
// write_frame() and dqbuf() both measure against this length.
struct Buffer {
    bool queued = false;
    uint32_t planes = 1;
    uint32_t length[VIDEO_MAX_PLANES] = {};
    uint32_t mem_offset[VIDEO_MAX_PLANES] = {};
    unsigned long userptr[VIDEO_MAX_PLANES] = {};
    uint32_t sequence = 0;
};

// A live mapping, keyed by its address in State::mappings. It can outlive the allocation it was
// made for, since closing the node frees the queue but leaves mappings in place. The generation
// keeps such a leftover from being taken for buffer 0 of a newer allocation.
struct Mapping {
    size_t length = 0;
    uint64_t generation = 0;   /* of the allocation the buffer belongs to */
    uint32_t buffer = 0;
    uint32_t plane = 0;
};

/* What a rule decided for one call. */
struct Decision {
    // Kept apart from rule because the repeated interruptions of a burst come with no rule
    // attached. is() and value() accept that null rule and answer false and 0, so callers need no
    // check of their own.
    bool interrupted = false;
    const Rule* rule = nullptr;
    bool is(Action action) const { return rule && rule->action == action; }
    uint8_t value() const { return rule ? rule->value : 0; }
};

bool is_multi_planar(uint32_t type) { return type == V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE; }
bool is_capture(uint32_t type) { return type == V4L2_BUF_TYPE_VIDEO_CAPTURE || is_multi_planar(type); }
bool is_compressed(uint32_t fourcc)
{
    return fourcc == V4L2_PIX_FMT_MJPEG || fourcc == V4L2_PIX_FMT_PJPG || fourcc == V4L2_PIX_FMT_H264;
}

// Everything the scripted device knows, shared by the hook entry points and the Driver methods.
// Apart from the atomics, the members are read and written with mu held. The State methods don't
// lock: their caller must already hold mu, and mu is not recursive.
class State {
public:
    std::mutex mu;
    // Copies of the descriptor and mapping counts that the hooks read before locking, so calls
    // made while nothing is owned return without touching mu. They are a shortcut for the zero
    // case; node_fds, ion_fds and mappings, checked under mu, decide who owns what. Any change to
    // those containers must update these too.
    std::atomic<int> owned_fds{0};
    std::atomic<int> owned_mappings{0};

    Personality personality;
    std::vector<Rule> rules;
    int occurrence[kOpCount] = {};
    int burst[kOpCount] = {};
    long faults = 0;
    long requests = 0;
    long eagains = 0;
    long interrupts = 0;
    bool gone = false;
    std::string path;
    bool ion_present = true;
    std::set<int> node_fds;
    std::set<int> ion_fds;
    std::vector<std::string> problems;

    // The current format. fourcc only ever takes values for which plane_sizes() returns at least
    // one size, which is what lets g_fmt() and hostile_read() take element 0 without checking.
    uint32_t fourcc = V4L2_PIX_FMT_YUYV;
    uint32_t width = 640;
    uint32_t height = 480;
    uint32_t input = 0;

    bool allocated = false;
    uint32_t queue_type = 0;
    uint32_t memory = 0;
    std::vector<Buffer> buffers;
    std::deque<uint32_t> queue;
    bool streaming = false;
    // Goes up with each REQBUFS that gets past its checks and is not put back by Driver::reset().
    // Mappings made for an earlier allocation therefore never match a later one.
    uint64_t generation = 0;
    uint32_t sequence = 0;
    int64_t clock_us = 1000000;
    std::map<uintptr_t, Mapping> mappings;
    Dequeue last_dequeue;
    // Atomic because hold_frames() and delay_dequeues() set these without mu, and the waits that
    // depend on them run while mu is free.
    std::atomic<bool> held{false};
    std::atomic<int> dequeue_delay_ms{0};

    // Chooses what happens to this call of op. A running burst is served first and doesn't advance
    // the occurrence count, so nth counts calls outside bursts. After that the first matching rule
    // in list order wins and later ones are not looked at. The returned pointer refers into rules,
    // so it must not be kept past the locked section: reset() replaces the vector.
    Decision decide(Op op)
    {
        const int i = static_cast<int>(op);
        if (burst[i] > 0 && interrupts < kInterruptBudget) {
            --burst[i];
            ++interrupts;
            return {true, nullptr};
        }
        const int n = occurrence[i]++;
        for (const Rule& rule : rules) {
            if (rule.op != op || (rule.nth != n && rule.nth != kEveryCall))
                continue;
            if (rule.action == Action::interrupt) {
                // Once the interrupt budget is spent the call goes through as if no rule existed,
                // so a caller that retries on EINTR gets an answer in the end.
                if (interrupts >= kInterruptBudget)
                    return {};
                ++faults;
                ++interrupts;
                // This call is interrupted and so are the next value % 8 calls. A value of 10
                // gives 10 % 8 = 2, three EINTR replies in a row.
                burst[i] = rule.value % 8;
                return {true, &rule};
            }
            ++faults;
            return {false, &rule};
        }
        return {};
    }

    /* The common part of every request: the node may be gone, a rule may fail it. */
    bool refused(Op op, Decision& decision, Reply& reply)
    {
        // Counting comes first, so the request that crosses the unplug threshold is itself
        // answered ENODEV. After that decide() is no longer reached from here, and neither
        // occurrences nor bursts advance.
        note_request();
        if (gone) {
            reply = Reply::fail(ENODEV);
            return true;
        }
        decision = decide(op);
        if (decision.interrupted) {
            reply = Reply::fail(EINTR);
            return true;
        }
        if (decision.is(Action::fail)) {
            int error = kErrors[decision.value() % std::size(kErrors)];
            // The budget is shared with the empty-queue EAGAIN in dqbuf(). The first 64 such
            // replies of a run say EAGAIN; from the 65th on they turn into EIO, which lets a
            // retrying caller stop.
            if (error == EAGAIN && ++eagains > kEagainBudget)
                error = EIO;
            reply = Reply::fail(error);
            return true;
        }
        return false;
    }

    void note_request()
    {
        ++requests;
        const int i = static_cast<int>(Op::unplug);
        for (const Rule& rule : rules) {
            // For unplug, nth is a number of requests of any kind, not of calls to one operation.
            // With nth = 3 the first three requests see a working device and the fourth finds it
            // gone. Testing gone makes the rule fire once.
            if (rule.op == Op::unplug && !gone && requests > rule.nth) {
                gone = true;
                ++faults;
                ++occurrence[i];
            }
        }
    }

    std::vector<uint32_t> true_sizes(bool multi_planar) const { return plane_sizes(fourcc, width, height, multi_planar); }

    // Turns a plane's true size into the length the driver claims for a mapped buffer. A 640x480
    // YUYV frame is 614400 bytes: mode 1 gives 307200, mode 3 gives 618496 and mode 5 gives
    // 8388608 whatever the frame size.
    uint32_t scripted_length(uint32_t size) const
    {
        switch (personality.length_mode % 6) {
        case 1: return size / 2;
        case 2: return 0;
        case 3: return size + kPage;
        case 4: return 16;
        case 5: return 8u << 20;
        default: return size;
        }
    }

    // Drops the allocation and all that hangs on it. Mappings, generation and format stay: a
    // mapping lives until it is unmapped, and the format outlasts a REQBUFS of 0.
    void forget_queue()
    {
        allocated = false;
        streaming = false;
        buffers.clear();
        queue.clear();
    }

    /* The device writes a frame: the first and last bytes of each plane's data,
     * enough for a sanitizer to see a block smaller than the plugin claimed. */
    void write_frame(uint32_t index)
    {
        Buffer& b = buffers[index];
        const std::vector<uint32_t> sizes = true_sizes(is_multi_planar(queue_type));
        for (uint32_t p = 0; p < b.planes; ++p) {
            uint8_t* base = nullptr;
            size_t room = b.length[p];
            // A user pointer buffer is written at the address the caller queued. A mapped one is
            // looked up by generation, buffer and plane; if the plane isn't mapped, base stays
            // null and nothing is written.
            if (memory == V4L2_MEMORY_USERPTR) {
                base = reinterpret_cast<uint8_t*>(b.userptr[p]);
            } else {
                // The plugin may have mapped less than the buffer, if QUERYBUF told it so.
                for (auto& [address, mapping] : mappings)
                    if (mapping.generation == generation && mapping.buffer == index && mapping.plane == p) {
                        base = reinterpret_cast<uint8_t*>(address);
                        room = mapping.length;
                    }
            }
            // The smallest of the true size, the buffer's length and the mapped room bounds the
            // write. With a true size of 614400 but 4096 bytes mapped, the touched bytes are 0-15
            // and 4080-4095.
            const uint32_t size = static_cast<uint32_t>(std::min<size_t>(std::min(sizes[p], b.length[p]), room));
            if (!base || size == 0)
                continue;
            const uint32_t edge = std::min<uint32_t>(size, 16);
            // The head carries the low byte of the sequence number, so successive frames differ.
            // When the size is 16 or less both writes cover the same bytes and 0x5a is what
            // remains.
            memset(base, static_cast<int>(b.sequence & 0xff), edge);
            memset(base + size - edge, 0x5a, edge);
        }
    }

    Reply ioctl(unsigned long request, void* arg);
    Reply querycap(v4l2_capability& cap);
    Reply g_fmt(v4l2_format& f, const Decision& decision);
    Reply s_fmt(v4l2_format& f);
    Reply reqbufs(v4l2_requestbuffers& r, const Decision& decision);
    Reply querybuf(v4l2_buffer& vb, const Decision& decision);
    Reply qbuf(v4l2_buffer& vb);
    Reply dqbuf(v4l2_buffer& vb, const Decision& decision);
    Reply mmap(size_t length, long long offset, void** result);
};

State& state()
{
    static State* s = new State;   // outlives every static destructor that may still close a descriptor
    return *s;
}

Reply State::querycap(v4l2_capability& cap)
{
    cap = {};
    strcpy(reinterpret_cast<char*>(cap.driver), "hostile");
    strcpy(reinterpret_cast<char*>(cap.card), "scripted capture");
    // The device's own capabilities go in both fields. V4L2_CAP_DEVICE_CAPS is what tells a caller
    // that device_caps is filled in.
    cap.capabilities = personality.capabilities | V4L2_CAP_DEVICE_CAPS;
    cap.device_caps = personality.capabilities;
    return Reply::ok();
}

/* override_a: num_planes = value, in either reply type; override_b: plane 0's sizeimage = value * 64. */
Reply State::g_fmt(v4l2_format& f, const Decision& decision)
{
    if (!is_capture(f.type))
        return Reply::fail(EINVAL);
    const bool multi_planar = is_multi_planar(f.type);
    const std::vector<uint32_t> sizes = true_sizes(multi_planar);
    // The type is saved because the whole structure is cleared next, and a reply has to keep the
    // type it was asked for.
    const uint32_t type = f.type;
    f = {};
    f.type = type;
    // pix and pix_mp share a union, and width, height, pixelformat and field sit at the same place
    // in both, so these four writes serve either type. Size and stride don't line up and are set
    // separately below.
    f.fmt.pix_mp.width = width;
    f.fmt.pix_mp.height = height;
    f.fmt.pix_mp.pixelformat = fourcc;
    f.fmt.pix_mp.field = V4L2_FIELD_NONE;
    if (multi_planar) {
        f.fmt.pix_mp.num_planes = static_cast<uint8_t>(sizes.size());
        for (size_t p = 0; p < sizes.size(); ++p) {
            f.fmt.pix_mp.plane_fmt[p].sizeimage = sizes[p];
            f.fmt.pix_mp.plane_fmt[p].bytesperline = width;
        }
    } else {
        f.fmt.pix.sizeimage = sizes[0];
        f.fmt.pix.bytesperline = fourcc == V4L2_PIX_FMT_YUYV ? 2 * width : width;
    }
    // The personality's plane count applies to every reply, including the one S_FMT gives. The
    // rule comes after it, so where both are present the rule's value is the one reported.
    if (personality.reported_planes >= 0)
        f.fmt.pix_mp.num_planes = static_cast<uint8_t>(personality.reported_planes);
    if (decision.is(Action::override_a))
        f.fmt.pix_mp.num_planes = decision.value();
    if (decision.is(Action::override_b)) {
        if (multi_planar)
            f.fmt.pix_mp.plane_fmt[0].sizeimage = decision.value() * 64u;
        else
            f.fmt.pix.sizeimage = decision.value() * 64u;
    }
    return Reply::ok();
}

Reply State::s_fmt(v4l2_format& f)
{
    if (!is_capture(f.type))
        return Reply::fail(EINVAL);
    // The format can't change while buffers exist. write_frame(), qbuf() and dqbuf() index the
    // sizes of the current format by the plane count stored at allocation, and the two agree only
    // as long as this holds.
    if (streaming || allocated)
        return Reply::fail(EBUSY);
    // Sizes are made even and then kept within 16 to 4096: a width of 641 becomes 640, and 1
    // becomes 0 and then 16. At 4096x4096 the largest frame, two bytes per pixel, is 33554432
    // bytes and fits 32 bits.
    width = std::clamp<uint32_t>(f.fmt.pix_mp.width & ~1u, 16, 4096);
    height = std::clamp<uint32_t>(f.fmt.pix_mp.height & ~1u, 16, 4096);
    if (!plane_sizes(f.fmt.pix_mp.pixelformat, 16, 16, false).empty())
        fourcc = f.fmt.pix_mp.pixelformat;   // an unknown format keeps the current one, as drivers do
    // The reply reports the settled format through g_fmt() with an empty decision, so G_FMT rules
    // neither apply to S_FMT nor count it as an occurrence.
    return g_fmt(f, {});
}

/* override_a: grants value % 33 buffers, whatever was asked. */
Reply State::reqbufs(v4l2_requestbuffers& r, const Decision& decision)
{
    if (!is_capture(r.type) || (r.memory != V4L2_MEMORY_MMAP && r.memory != V4L2_MEMORY_USERPTR))
        return Reply::fail(EINVAL);
    if (streaming)
        return Reply::fail(EBUSY);
    // Only mappings of the current allocation block a new one. After the last close allocated is
    // false, and mappings left from that queue don't stand in the way of a fresh request.
    for (const auto& entry : mappings)
        if (allocated && entry.second.generation == generation)
            return Reply::fail(EBUSY);   // vb2 keeps buffers that are still mapped
    // The old buffers go before the count is looked at, so a count of 0 frees the queue and ends
    // here. It also empties the vector, so the resize below builds every Buffer from its defaults.
    forget_queue();
    ++generation;
    if (r.count == 0)
        return Reply::ok();
    // Computed in 64 bits so a large count or a negative delta can't wrap before the clamp. Asking
    // for 4 with a delta of -1 grants 3; a delta of -5 gives -1, clamped to 0, and the request
    // still succeeds with no buffers. A rule value of 40 grants 40 % 33 = 7.
    int64_t granted = static_cast<int64_t>(r.count) + personality.granted_delta;
    if (decision.is(Action::override_a))
        granted = decision.value() % (kMaxBuffers + 1);
    granted = std::clamp<int64_t>(granted, 0, kMaxBuffers);

    const bool multi_planar = is_multi_planar(r.type);
    const std::vector<uint32_t> sizes = true_sizes(multi_planar);
    buffers.resize(static_cast<size_t>(granted));
    for (uint32_t i = 0; i < buffers.size(); ++i) {
        Buffer& b = buffers[i];
        b.planes = static_cast<uint32_t>(sizes.size());
        for (uint32_t p = 0; p < b.planes; ++p) {
            b.length[p] = scripted_length(sizes[p]);
            // Offsets are handles, not positions in memory: they are 256 KiB apart and unique per
            // buffer and plane. Buffer 1, plane 2 gets (1 * 8 + 2) * 262144 = 2621440.
            // State::mmap() finds the plane by exact match, so the one-page shift that querybuf()
            // may report matches none of them.
            b.mem_offset[p] = (i * VIDEO_MAX_PLANES + p) * 64 * kPage;
        }
    }
    allocated = !buffers.empty();
    queue_type = r.type;
    memory = r.memory;
    r.count = static_cast<uint32_t>(granted);
    r.capabilities = V4L2_BUF_CAP_SUPPORTS_MMAP | V4L2_BUF_CAP_SUPPORTS_USERPTR;
    return Reply::ok();
}

/* override_a: reports length value * 4096 for every plane; override_b: reports an offset no buffer has. */
Reply State::querybuf(v4l2_buffer& vb, const Decision& decision)
{
    if (!allocated || vb.type != queue_type || vb.index >= buffers.size())
        return Reply::fail(EINVAL);
    const Buffer& b = buffers[vb.index];
    // Overrides change the reply alone. The stored length and offset stay as they were, and
    // State::mmap() checks against those, so a caller that trusts an inflated length has its
    // mapping refused.
    auto length = [&](uint32_t p) { return decision.is(Action::override_a) ? decision.value() * kPage : b.length[p]; };
    auto offset = [&](uint32_t p) { return decision.is(Action::override_b) ? b.mem_offset[p] + kPage : b.mem_offset[p]; };
    vb.memory = memory;
    vb.flags = b.queued ? V4L2_BUF_FLAG_QUEUED : 0;
    if (is_multi_planar(queue_type)) {
        // For multi-planar types the caller's length is the number of entries in its planes array.
        // It must cover every plane before anything is written through the pointer.
        if (vb.length < b.planes)
            return Reply::fail(EINVAL);
        if (!vb.m.planes)
            return Reply::fail(EFAULT);
        for (uint32_t p = 0; p < b.planes; ++p) {
            vb.m.planes[p].length = length(p);
            vb.m.planes[p].m.mem_offset = offset(p);
        }
        vb.length = b.planes;
    } else {
        vb.length = length(0);
        vb.m.offset = offset(0);
    }
    return Reply::ok();
}

Reply State::qbuf(v4l2_buffer& vb)
{
    if (!allocated || vb.type != queue_type || vb.memory != memory || vb.index >= buffers.size())
        return Reply::fail(EINVAL);
    Buffer& b = buffers[vb.index];
    if (b.queued)
        return Reply::fail(EINVAL);
    const std::vector<uint32_t> sizes = true_sizes(is_multi_planar(queue_type));
    if (is_multi_planar(queue_type)) {
        if (vb.length < b.planes)
            return Reply::fail(EINVAL);
        if (!vb.m.planes)
            return Reply::fail(EFAULT);
        // The memory test in the condition skips the whole loop for mapped buffers, whose
        // addresses and lengths the driver already has. User pointer planes must hold a full frame
        // of the current format; their address and length are recorded for write_frame().
        for (uint32_t p = 0; p < b.planes && memory == V4L2_MEMORY_USERPTR; ++p) {
            if (vb.m.planes[p].m.userptr == 0 || vb.m.planes[p].length < sizes[p])
                return Reply::fail(EINVAL);
            b.userptr[p] = vb.m.planes[p].m.userptr;
            b.length[p] = vb.m.planes[p].length;
        }
    } else if (memory == V4L2_MEMORY_USERPTR) {
        if (vb.m.userptr == 0 || vb.length < sizes[0])
            return Reply::fail(EINVAL);
        b.userptr[0] = vb.m.userptr;
        b.length[0] = vb.length;
    }
    // The flag and the queue move together: a buffer is in the queue exactly while queued is true.
    // Queueing it twice is refused above, so an index appears at most once.
    b.queued = true;
    queue.push_back(vb.index);
    return Reply::ok();
}

/* override_a: reports index value, a buffer other than the one dequeued;
 * override_b: bytesused value + 1 bytes beyond the plane's length.
 * dqbuf_meta: override_a: flags from value (frame-type and error bits);
 * override_b: the timestamp goes back value ms, or is zero when value is 0;
 * fail: bytesused 0 on every plane, an empty buffer. */
Reply State::dqbuf(v4l2_buffer& vb, const Decision& decision)
{
    if (!allocated || vb.type != queue_type || vb.memory != memory || !streaming)
        return Reply::fail(EINVAL);
    const bool multi_planar = is_multi_planar(queue_type);
    // This and the refusals around it come before the buffer is popped, so a rejected call loses
    // no frame. With an empty queue there is no buffer to size the array against, and the call
    // goes on to EAGAIN.
    if (multi_planar && (queue.empty() ? false : vb.length < buffers[queue.front()].planes))
        return Reply::fail(EINVAL);
    if (multi_planar && !vb.m.planes)
        return Reply::fail(EFAULT);
    if (queue.empty()) {
        if (++eagains > kEagainBudget)
            return Reply::fail(EIO);
        return Reply::fail(EAGAIN);
    }
    const uint32_t index = queue.front();
    queue.pop_front();
    Buffer& b = buffers[index];
    b.queued = false;
    // The sequence number is set before write_frame(), which puts its low byte into the data. The
    // frame is written at dequeue time, not when the buffer was queued.
    b.sequence = sequence++;
    write_frame(index);

    // Decided only once a frame is really handed out, so nth for dqbuf_meta counts delivered
    // frames rather than DQBUF attempts. It is separate from the dqbuf rule, and both can act on
    // the same frame.
    const Decision meta = decide(Op::dqbuf_meta);
    const std::vector<uint32_t> sizes = true_sizes(multi_planar);
    clock_us += kFrameIntervalUs;
    int64_t stamp = clock_us;
    // Only the reported stamp moves back; clock_us keeps advancing. For the first frame clock_us
    // is 1033333, so a value of 200 reports 833333. The largest step, 255000, still leaves a
    // positive time.
    if (meta.is(Action::override_b))
        stamp = meta.value() == 0 ? 0 : clock_us - meta.value() * 1000;

    vb.index = decision.is(Action::override_a) ? decision.value() : index;
    vb.flags = V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC | (is_compressed(fourcc) ? V4L2_BUF_FLAG_KEYFRAME : 0);
    // This replaces the flags, the monotonic bit included. The low three bits land on the key, P
    // and B frame flags and bit 7 on the error flag: a value of 0x81 reports a key frame with an
    // error.
    if (meta.is(Action::override_a))
        vb.flags = ((meta.value() & 7u) << 3) | ((meta.value() & 0x80) ? V4L2_BUF_FLAG_ERROR : 0);
    vb.field = V4L2_FIELD_NONE;
    vb.sequence = b.sequence;
    vb.timestamp.tv_sec = static_cast<time_t>(stamp / 1000000);
    vb.timestamp.tv_usec = static_cast<suseconds_t>(stamp % 1000000);
    // The empty-frame rule wins over the oversized one, and the oversized one touches plane 0
    // alone. Otherwise compressed frames claim at most 20000 bytes and raw ones their true size,
    // both limited to the buffer's length.
    auto bytesused = [&](uint32_t p) {
        if (meta.is(Action::fail))
            return 0u;
        const uint32_t natural = is_compressed(fourcc) ? std::min<uint32_t>(20000, sizes[p]) : sizes[p];
        if (p == 0 && decision.is(Action::override_b))
            return b.length[p] + decision.value() + 1u;
        return std::min(natural, b.length[p]);
    };
    if (multi_planar) {
        for (uint32_t p = 0; p < b.planes; ++p) {
            v4l2_plane& plane = vb.m.planes[p];
            plane = {};
            plane.bytesused = bytesused(p);
            plane.length = b.length[p];
            if (memory == V4L2_MEMORY_USERPTR)
                plane.m.userptr = b.userptr[p];
            else
                plane.m.mem_offset = b.mem_offset[p];
        }
        vb.length = b.planes;
    } else {
        vb.bytesused = bytesused(0);
        vb.length = b.length[0];
        if (memory == V4L2_MEMORY_USERPTR)
            vb.m.userptr = b.userptr[0];
        else
            vb.m.offset = b.mem_offset[0];
    }
    // Records what the caller was told, not what was really dequeued: the index, flags and
    // timestamp include any override.
    last_dequeue = {true, vb.index, vb.flags, meta.is(Action::fail), multi_planar, stamp};
    return Reply::ok();
}

// Called by hostile_mmap() with mu held. The address goes out through result, since the rc of a
// Reply is an int; on failure *result is left alone.
Reply State::mmap(size_t length, long long offset, void** result)
{
    Decision decision;
    Reply reply;
    if (refused(Op::mmap, decision, reply))
        return reply;
    if (!allocated || memory != V4L2_MEMORY_MMAP || length == 0)
        return Reply::fail(EINVAL);
    for (uint32_t i = 0; i < buffers.size(); ++i) {
        for (uint32_t p = 0; p < buffers[i].planes; ++p) {
            if (buffers[i].mem_offset[p] != offset)
                continue;
            // The length is rounded up to whole pages: a 16-byte buffer allows 4096 bytes. A
            // zero-length buffer gives a limit of 0, so no mapping of it succeeds.
            const size_t limit = (static_cast<size_t>(buffers[i].length[p]) + kPage - 1) / kPage * kPage;
            if (length > limit)
                return Reply::fail(EINVAL);
            void* address = hostile_real_mmap_anonymous(length);
            if (address == MAP_FAILED)
                return Reply::fail(ENOMEM);
            mappings[reinterpret_cast<uintptr_t>(address)] = {length, generation, i, p};
            owned_mappings.store(static_cast<int>(mappings.size()));
            *result = address;
            return Reply::ok();
        }
    }
    return Reply::fail(EINVAL);
}

// Routes a node request to its handler. Each known case goes through refused() first, so counting,
// unplugging, interruptions and failures are settled before arg is touched. The override actions
// are then left to the handlers that are given the decision.
Reply State::ioctl(unsigned long request, void* arg)
{
    Decision decision;
    Reply reply;
    auto take = [&](Op op) { return refused(op, decision, reply); };
    switch (request) {
    case VIDIOC_QUERYCAP: {
        if (take(Op::querycap))
            return reply;
        auto& cap = *static_cast<v4l2_capability*>(arg);
        querycap(cap);
        // The assignment drops V4L2_CAP_DEVICE_CAPS too, while device_caps keeps the personality's
        // value. A rule value of 5 reports single-planar capture with streaming.
        if (decision.is(Action::override_a))   // override_a: capabilities from value's low 4 bits
            cap.capabilities = ((decision.value() & 1) ? V4L2_CAP_VIDEO_CAPTURE : 0) |
                               ((decision.value() & 2) ? V4L2_CAP_VIDEO_CAPTURE_MPLANE : 0) |
                               ((decision.value() & 4) ? V4L2_CAP_STREAMING : 0) |
                               ((decision.value() & 8) ? V4L2_CAP_READWRITE : 0);
        return Reply::ok();
    }
    case VIDIOC_S_INPUT:
        if (take(Op::s_input))
            return reply;
        if (*static_cast<int*>(arg) != 0)
            return Reply::fail(EINVAL);
        return Reply::ok();
    case VIDIOC_CROPCAP: {
        if (take(Op::cropcap))
            return reply;
        auto& c = *static_cast<v4l2_cropcap*>(arg);
        if (!is_capture(c.type))
            return Reply::fail(EINVAL);
        c.bounds = c.defrect = {0, 0, width, height};
        c.pixelaspect = {1, 1};
        return Reply::ok();
    }
    case VIDIOC_S_CROP:
        return take(Op::s_crop) ? reply : Reply::ok();
    case VIDIOC_S_PARM:
        return take(Op::s_parm) ? reply : Reply::ok();
    case VIDIOC_S_FMT:
        return take(Op::s_fmt) ? reply : s_fmt(*static_cast<v4l2_format*>(arg));
    case VIDIOC_G_FMT:
        return take(Op::g_fmt) ? reply : g_fmt(*static_cast<v4l2_format*>(arg), decision);
    case VIDIOC_QUERYCTRL: {
        if (take(Op::queryctrl))
            return reply;
        auto& q = *static_cast<v4l2_queryctrl*>(arg);
        q.type = V4L2_CTRL_TYPE_INTEGER;
        q.minimum = 0;
        q.maximum = 100000000;
        q.step = 1;
        q.flags = decision.is(Action::override_a) ? V4L2_CTRL_FLAG_DISABLED : 0;
        return Reply::ok();
    }
    case VIDIOC_S_CTRL:
        return take(Op::s_ctrl) ? reply : Reply::ok();
    case VIDIOC_REQBUFS:
        return take(Op::reqbufs) ? reply : reqbufs(*static_cast<v4l2_requestbuffers*>(arg), decision);
    case VIDIOC_QUERYBUF:
        return take(Op::querybuf) ? reply : querybuf(*static_cast<v4l2_buffer*>(arg), decision);
    case VIDIOC_QBUF:
        return take(Op::qbuf) ? reply : qbuf(*static_cast<v4l2_buffer*>(arg));
    case VIDIOC_DQBUF:
        return take(Op::dqbuf) ? reply : dqbuf(*static_cast<v4l2_buffer*>(arg), decision);
    case VIDIOC_STREAMON:
        if (take(Op::streamon))
            return reply;
        // The type must match the one buffers were requested for. No buffer has to be queued yet;
        // DQBUF answers EAGAIN until one is.
        if (!allocated || *static_cast<int*>(arg) != static_cast<int>(queue_type))
            return Reply::fail(EINVAL);
        streaming = true;
        return Reply::ok();
    case VIDIOC_STREAMOFF:
        if (take(Op::streamoff))
            return reply;
        if (allocated && *static_cast<int*>(arg) != static_cast<int>(queue_type))
            return Reply::fail(EINVAL);
        // Stopping returns every buffer to the caller unfilled but keeps the allocation, so they
        // can be queued again without a new REQBUFS. It also succeeds when nothing is allocated or
        // streaming.
        streaming = false;
        queue.clear();
        for (Buffer& b : buffers)
            b.queued = false;
        return Reply::ok();
    default:
        // Unknown requests still count towards an unplug rule.
        note_request();
        return Reply::fail(gone ? ENODEV : ENOTTY);
    }
}

bool is_owned_fd(const State& s, int fd) { return s.node_fds.count(fd) || s.ion_fds.count(fd); }

// Hands a Reply to the caller the way libc would: the result, plus errno on failure. A success
// leaves errno unchanged. It returns 1, meaning the call was answered here; the entry points
// return 0 when the path, descriptor or address is not theirs, and then leave *result unset.
template <typename Result>
int finish(Reply reply, Result* result)
{
    *result = static_cast<Result>(reply.rc);
    if (reply.rc == -1)
        errno = reply.error;
    return 1;
}

} // namespace

std::string device_path(int index) { return "/dev/krohostile-video" + std::to_string(index); }

// Puts the device back to a known start for the next run, releasing whatever the last one left
// open or mapped. The hostile_real_ calls are used because mu is held: going through
// hostile_close() or hostile_munmap() would lock it again.
void Driver::reset(const Personality& personality, std::vector<Rule> rules, int device_index, bool ion_present)
{
    State& s = state();
    std::lock_guard lock(s.mu);
    for (int fd : s.node_fds)
        hostile_real_close(fd);
    for (int fd : s.ion_fds)
        hostile_real_close(fd);
    for (auto& [address, mapping] : s.mappings)
        hostile_real_munmap(reinterpret_cast<void*>(address), mapping.length);
    s.node_fds.clear();
    s.ion_fds.clear();
    s.mappings.clear();
    s.owned_fds = 0;
    s.owned_mappings = 0;
    s.personality = personality;
    s.rules = std::move(rules);
    std::fill(std::begin(s.occurrence), std::end(s.occurrence), 0);
    std::fill(std::begin(s.burst), std::end(s.burst), 0);
    s.faults = s.requests = s.eagains = s.interrupts = 0;
    s.gone = false;
    s.path = device_path(device_index);
    s.ion_present = ion_present;
    s.problems.clear();
    s.fourcc = V4L2_PIX_FMT_YUYV;
    s.width = 640;
    s.height = 480;
    s.forget_queue();
    s.sequence = 0;
    s.clock_us = 1000000;
    s.last_dequeue = {};
    s.held = false;
    s.dequeue_delay_ms = 0;
    // Stored last and with release order, so a thread that sees the flag through an acquire load
    // also sees the finished setup.
    __atomic_store_n(&hostile_engaged, 1, __ATOMIC_RELEASE);
}

int Driver::node_descriptors() const
{
    std::lock_guard lock(state().mu);
    return static_cast<int>(state().node_fds.size());
}

int Driver::ion_descriptors() const
{
    std::lock_guard lock(state().mu);
    return static_cast<int>(state().ion_fds.size());
}

std::vector<reliability::Range> Driver::live_mappings() const
{
    std::lock_guard lock(state().mu);
    std::vector<reliability::Range> ranges;
    for (const auto& [address, mapping] : state().mappings)
        ranges.push_back({address, mapping.length});
    return ranges;
}

size_t Driver::mapping_count() const
{
    std::lock_guard lock(state().mu);
    return state().mappings.size();
}

std::vector<std::string> Driver::problems() const
{
    std::lock_guard lock(state().mu);
    // The returned copy is made before the lock is released, so the caller can read it while other
    // threads keep using the device.
    return state().problems;
}

long Driver::faults_fired() const
{
    std::lock_guard lock(state().mu);
    return state().faults;
}

long Driver::requests() const
{
    std::lock_guard lock(state().mu);
    return state().requests;
}

Dequeue Driver::last_dequeue() const
{
    std::lock_guard lock(state().mu);
    return state().last_dequeue;
}

void Driver::hold_frames(bool on) { state().held = on; }
void Driver::delay_dequeues(int ms) { state().dequeue_delay_ms = ms; }

// The Driver methods here keep nothing in the object; they all work on state().
Driver& driver()
{
    static Driver d;
    return d;
}

// Bytes per plane for a format, or an empty vector for one it doesn't know, which s_fmt() uses as
// its test for support. NV12M at 640x480 gives 307200 and 153600 when multi-planar and a single
// plane of 460800 otherwise.
std::vector<uint32_t> plane_sizes(uint32_t fourcc, uint32_t width, uint32_t height, bool multi_planar)
{
    const uint32_t luma = width * height;
    switch (fourcc) {
    case V4L2_PIX_FMT_YUYV:
        return {2 * luma};
    case V4L2_PIX_FMT_NV12:
    case V4L2_PIX_FMT_NV21:
    case V4L2_PIX_FMT_YUV420:
        return {luma * 3 / 2};
    case V4L2_PIX_FMT_NV12M:
    case V4L2_PIX_FMT_NV21M:
        return multi_planar ? std::vector<uint32_t>{luma, luma / 2} : std::vector<uint32_t>{luma * 3 / 2};
    case V4L2_PIX_FMT_YUV420M:
        return multi_planar ? std::vector<uint32_t>{luma, luma / 4, luma / 4} : std::vector<uint32_t>{luma * 3 / 2};
    case V4L2_PIX_FMT_MJPEG:
    case V4L2_PIX_FMT_PJPG:
    case V4L2_PIX_FMT_H264:
        return {luma};
    case V4L2_PIX_FMT_SBGGR12:
    case V4L2_PIX_FMT_SRGGB12:
        return {2 * luma};
    default:
        return {};
    }
}

} // namespace hostile

using hostile::Op;
using hostile::Reply;
using hostile::state;

extern "C" {

// Answers opens of the scripted node and of the ion device. It has to lock every time, since there
// may be no owned descriptor yet to test for. Open rules go straight to decide(), so opening
// doesn't count towards an unplug rule, and a node that is gone reports ENOENT rather than ENODEV.
int hostile_open(const char* path, int, int* result)
{
    auto& s = state();
    std::unique_lock lock(s.mu);
    const bool node = !s.path.empty() && s.path == path;
    const bool ion = strcmp(path, ION_DEVICE_PATH) == 0;
    if (!node && !ion)
        return 0;
    Reply reply;
    if (node) {
        const hostile::Decision decision = s.decide(Op::open);
        if (s.gone)
            reply = Reply::fail(ENOENT);
        else if (decision.interrupted)
            reply = Reply::fail(EINTR);
        else if (decision.is(hostile::Action::fail))
            reply = Reply::fail(hostile::kErrors[decision.value() % std::size(hostile::kErrors)]);
    } else if (!s.ion_present) {
        reply = Reply::fail(ENOENT);
    }
    if (reply.rc == 0) {
        // A real descriptor is taken so its number can't clash with any other one open in the
        // process.
        const int fd = hostile_real_open_null();
        if (fd < 0) {
            reply = Reply::fail(EMFILE);
        } else {
            (node ? s.node_fds : s.ion_fds).insert(fd);
            s.owned_fds.fetch_add(1);
            reply = Reply::ok(fd);
        }
    }
    lock.unlock();
    return hostile::finish(reply, result);
}

int hostile_close(int fd, int* result)
{
    auto& s = state();
    if (s.owned_fds.load() == 0)
        return 0;
    std::unique_lock lock(s.mu);
    if (!hostile::is_owned_fd(s, fd))
        return 0;
    // mu is held across the close and the erase. The system may hand out this number again at
    // once, but hostile_open() can't insert it until the old entry is gone.
    hostile_real_close(fd);
    s.owned_fds.fetch_sub(1);
    if (s.node_fds.erase(fd) && s.node_fds.empty())
        s.forget_queue();   // the last close frees the queue; mappings stay until unmapped
    s.ion_fds.erase(fd);
    lock.unlock();
    return hostile::finish(Reply::ok(), result);
}

int hostile_read(int fd, void* buffer, size_t count, ssize_t* result)
{
    auto& s = state();
    if (s.owned_fds.load() == 0)
        return 0;
    std::unique_lock lock(s.mu);
    if (!s.node_fds.count(fd))
        return 0;
    hostile::Decision decision;
    Reply reply;
    if (!s.refused(Op::read, decision, reply)) {
        // override_a: a short read of value bytes.
        const uint32_t frame = s.true_sizes(false)[0];
        size_t n = std::min<size_t>(count, frame);
        if (decision.is(hostile::Action::override_a))
            n = std::min<size_t>(n, decision.value());
        // Touching the first and last byte is enough to reach both ends of the claimed range. An
        // empty read writes nothing, which also keeps n - 1 from wrapping.
        if (n > 0) {
            static_cast<uint8_t*>(buffer)[0] = 0x10;
            static_cast<uint8_t*>(buffer)[n - 1] = 0x80;
        }
        reply = Reply::ok(static_cast<int>(n));
    }
    lock.unlock();
    return hostile::finish(reply, result);
}

int hostile_ioctl(int fd, unsigned long request, void* arg, int* result)
{
    auto& s = state();
    if (s.owned_fds.load() == 0)
        return 0;
    std::unique_lock lock(s.mu);
    Reply reply;
    if (s.ion_fds.count(fd)) {
        hostile::Decision decision;
        if (request != ION_IOC_VENDOR_FLUSH_RANGE)
            reply = Reply::fail(ENOTTY);
        else if (s.refused(Op::ion_flush, decision, reply) && reply.error == ENODEV)
            reply = Reply::ok();   // ion stays when the camera goes
    } else if (s.node_fds.count(fd)) {
        reply = s.ioctl(request, arg);
    } else {
        return 0;
    }
    // The lock is dropped before the delay, so other threads can queue buffers, stop the stream or
    // close the node while this frame is on its way.
    lock.unlock();
    // Late with the frame it dequeued: the caller gets it only after a while.
    if (request == VIDIOC_DQBUF && reply.rc == 0 && s.dequeue_delay_ms.load() > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(s.dequeue_delay_ms.load()));
    return hostile::finish(reply, result);
}

int hostile_mmap(void*, size_t length, int, int, int fd, long long offset, void** result)
{
    auto& s = state();
    if (s.owned_fds.load() == 0)
        return 0;
    std::unique_lock lock(s.mu);
    if (!s.node_fds.count(fd))
        return 0;
    // finish() isn't used here because the result is a pointer and failure is MAP_FAILED. The
    // address hint, protection and flags play no part.
    void* address = MAP_FAILED;
    const Reply reply = s.mmap(length, offset, &address);
    lock.unlock();
    *result = reply.rc == 0 ? address : MAP_FAILED;
    if (reply.rc != 0)
        errno = reply.error;
    return 1;
}

int hostile_munmap(void* address, size_t length, int* result)
{
    auto& s = state();
    if (s.owned_mappings.load() == 0)
        return 0;
    std::unique_lock lock(s.mu);
    auto found = s.mappings.find(reinterpret_cast<uintptr_t>(address));
    if (found == s.mappings.end())
        return 0;
    // A wrong length is noted for Driver::problems() and the mapping is then released in full, so
    // one mismatch leaves no half-mapped buffer behind.
    if (length != found->second.length)
        s.problems.push_back("munmap of " + std::to_string(length) + " bytes of a mapping of " +
                             std::to_string(found->second.length));
    hostile_real_munmap(address, found->second.length);
    s.mappings.erase(found);
    s.owned_mappings.store(static_cast<int>(s.mappings.size()));
    lock.unlock();
    return hostile::finish(Reply::ok(), result);
}

/* A held camera sends nothing: a wait for a frame takes a while, not the
 * caller's whole timeout, so a run stays short. */
static void wait_while_held()
{
    // At most 20 waits of a millisecond, ending early when the frames are released. Callers run it
    // before taking mu, so that other threads aren't blocked meanwhile.
    for (int slice = 0; slice < 20 && hostile::state().held.load(); ++slice)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

/* override_a: times out although a frame is ready; override_b: reports an error condition. */
static int poll_node(hostile::State& s, int fd, short* revents, Reply& reply)
{
    // Returns 1 if the descriptor is the node's, whatever the outcome, and 0 otherwise. Failures
    // go out through reply; if neither reply nor revents is set, the node has nothing ready. The
    // caller must hold mu and start with revents at 0.
    if (!s.node_fds.count(fd))
        return 0;
    s.note_request();
    if (s.gone) {
        *revents = POLLERR | POLLHUP;
        return 1;
    }
    const hostile::Decision decision = s.decide(Op::poll);
    if (decision.interrupted) {
        reply = Reply::fail(EINTR);
        return 1;
    }
    if (decision.is(hostile::Action::fail)) {
        reply = Reply::fail(hostile::kErrors[decision.value() % std::size(hostile::kErrors)]);
        return 1;
    }
    if (decision.is(hostile::Action::override_b)) {
        *revents = POLLERR;
        return 1;
    }
    const bool read_io = !s.allocated;   // no buffers requested: frames come through read()
    // With buffers allocated, a frame is ready when the stream is on and at least one buffer is
    // queued, the state in which dqbuf() can deliver.
    const bool ready = !s.held && (read_io || (s.streaming && !s.queue.empty()));
    if (ready && !decision.is(hostile::Action::override_a))
        *revents = POLLIN | POLLRDNORM;
    return 1;
}

int hostile_poll(struct pollfd* fds, nfds_t count, int, int* result)
{
    auto& s = state();
    if (s.owned_fds.load() == 0)
        return 0;
    if (s.held.load())
        wait_while_held();
    std::unique_lock lock(s.mu);
    Reply reply;
    int ready = 0;
    bool ours = false;
    for (nfds_t i = 0; i < count; ++i) {
        fds[i].revents = 0;
        if (poll_node(s, fds[i].fd, &fds[i].revents, reply))
            ours = true;
        if (fds[i].revents)
            ++ready;
    }
    // If none of the descriptors is the node's, the call isn't answered here, though the revents
    // fields have been cleared by then.
    if (!ours)
        return 0;
    // A failure from the node outranks the count of ready descriptors. With none ready the result
    // is 0, as after a timeout, and it comes at once because the timeout argument is not used.
    if (reply.rc == 0)
        reply = Reply::ok(ready);
    lock.unlock();
    return hostile::finish(reply, result);
}

int hostile_select(int count, fd_set* readable, fd_set*, fd_set*, int* result)
{
    auto& s = state();
    if (s.owned_fds.load() == 0 || !readable)
        return 0;
    if (s.held.load())
        wait_while_held();
    std::unique_lock lock(s.mu);
    Reply reply;
    int ready = 0;
    bool ours = false;
    for (int fd = 0; fd < count && fd < FD_SETSIZE; ++fd) {
        short revents = 0;
        if (!FD_ISSET(fd, readable) || !poll_node(s, fd, &revents, reply))
            continue;
        ours = true;
        // An error condition counts as readable too, as select() does it, so the descriptor stays
        // in the set. One with nothing to report is cleared from it.
        if (revents)
            ++ready;
        else
            FD_CLR(fd, readable);
    }
    if (!ours)
        return 0;
    if (reply.rc == 0)
        reply = Reply::ok(ready);
    lock.unlock();
    return hostile::finish(reply, result);
}

int hostile_stat(const char* path, unsigned* mode, int* result)
{
    auto& s = state();
    std::unique_lock lock(s.mu);
    const bool node = !s.path.empty() && s.path == path;
    if (!node && strcmp(path, ION_DEVICE_PATH) != 0)
        return 0;
    Reply reply;
    // The node's answer comes from decide() directly, so a stat doesn't count towards an unplug
    // rule. A fail rule gives ENOENT whatever its value, as if the node had never been there.
    if (node) {
        const hostile::Decision decision = s.decide(Op::stat);
        if (s.gone)
            reply = Reply::fail(ENOENT);
        else if (decision.is(hostile::Action::fail))
            reply = Reply::fail(ENOENT);
        else if (decision.is(hostile::Action::override_a))
            *mode = S_IFREG | 0644;   // a regular file where the node should be
        else
            *mode = S_IFCHR | 0660;
    } else {
        if (!s.ion_present)
            reply = Reply::fail(ENOENT);
        *mode = S_IFCHR | 0660;
    }
    lock.unlock();
    return hostile::finish(reply, result);
}

} // extern "C"
