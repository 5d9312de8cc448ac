/*
 * The buffer queue, shared by every descriptor of the node: REQBUFS,
 * QUERYBUF, QBUF, DQBUF, STREAMON/OFF, read() I/O and mmap of the buffers.
 */
#include "node/node.h"

#include <cerrno>

namespace v4l2sim {

using namespace detail;

namespace {

/* Whether [start, start + length) is mapped in the process, as the kernel finds out when it pins user pages. */
bool is_mapped(uintptr_t start, size_t length)
{
    const uintptr_t page = page_align(1);
    const uintptr_t first = start / page * page;
    const size_t span = page_align(start + length - first);
    std::vector<unsigned char> pages(span / page);
    return ::mincore(reinterpret_cast<void*>(first), span, pages.data()) == 0;
}

}  // namespace

/* ---- the queue ---- */

Result Device::Impl::allocate(uint32_t count, v4l2_buf_type type, v4l2_memory mem)
{
    const FormatInfo* info = find_format(fourcc);
    const bool contiguous = !is_mplane(type) || fileio;
    layout = layout_of(contiguous && info ? info->contiguous : fourcc, width, height);
    queue_type = type;
    memory = mem;
    buffers.assign(count, SimBuffer{});
    size_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        SimBuffer& b = buffers[i];
        b.index = i;
        for (uint32_t p = 0; p < layout.num_planes; ++p) {
            b.planes[p].length = plane_size(layout, p, cfg.plane_sizes);
            if (mem == V4L2_MEMORY_MMAP) {
                b.planes[p].mem_offset = static_cast<uint32_t>(total);
                total += page_align(b.planes[p].length);
            }
        }
    }
    ++generation;
    if (mem != V4L2_MEMORY_MMAP || total == 0) return Result::ok();

    memfd = ::memfd_create("v4l2sim", MFD_CLOEXEC);
    if (memfd < 0 || ::ftruncate(memfd, static_cast<off_t>(total)) != 0) {
        int e = errno;
        if (memfd >= 0) real::close(memfd);
        memfd = -1;
        buffers.clear();
        return Result::fail(e ? e : ENOMEM);
    }
    void* m = real::mmap64(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, memfd, 0);
    if (m == MAP_FAILED) {
        real::close(memfd);
        memfd = -1;
        buffers.clear();
        return Result::fail(ENOMEM);
    }
    kmap = static_cast<uint8_t*>(m);
    kmap_size = total;
    if (cfg.fill != 0) std::memset(kmap, cfg.fill, total);   /* a fresh memfd reads as zero already */
    for (SimBuffer& b : buffers)
        for (uint32_t p = 0; p < layout.num_planes; ++p) b.planes[p].kaddr = kmap + b.planes[p].mem_offset;
    return Result::ok();
}

void Device::Impl::free_buffers(std::unique_lock<std::mutex>&)
{
    if (kmap) real::munmap(kmap, kmap_size);
    if (memfd >= 0) real::close(memfd);   /* client mappings keep the memory until they are unmapped */
    kmap = nullptr;
    kmap_size = 0;
    memfd = -1;
    buffers.clear();
    queued.clear();
    done.clear();
    read_pos = 0;
    registry().forget_regions(this, true);
    update_readable();
}

void Device::Impl::start_producer()
{
    producer_stop = false;
    producer = std::thread([this] { producer_loop(); });
}

void Device::Impl::stop_streaming(std::unique_lock<std::mutex>& lock)
{
    streaming = false;
    producer_stop = true;
    producer_cv.notify_all();
    done_cv.notify_all();
    std::thread t = std::move(producer);
    if (t.joinable()) {
        lock.unlock();
        t.join();
        lock.lock();
    }
    producer_stop = false;
    for (SimBuffer& b : buffers) b.state = SimBuffer::State::dequeued;
    queued.clear();
    done.clear();
    read_pos = 0;
    next_sequence = 0;
    update_readable();
}

void Device::Impl::fill_buffer(const SimBuffer& b, v4l2_buffer& vb) const
{
    v4l2_plane* planes = is_mplane(queue_type) ? vb.m.planes : nullptr;
    std::memset(&vb, 0, sizeof vb);
    vb.index = b.index;
    vb.type = queue_type;
    vb.memory = memory;
    vb.flags = b.flags ? b.flags : timestamp_flags;
    if (b.state == SimBuffer::State::queued || b.state == SimBuffer::State::active) vb.flags |= V4L2_BUF_FLAG_QUEUED;
    if (b.state == SimBuffer::State::done) vb.flags |= V4L2_BUF_FLAG_DONE;
    if (memory == V4L2_MEMORY_MMAP && registry().has_mapping(this, generation, b.index))
        vb.flags |= V4L2_BUF_FLAG_MAPPED;
    vb.field = V4L2_FIELD_NONE;
    vb.timestamp = b.timestamp;
    vb.sequence = b.sequence;
    if (planes) {
        vb.m.planes = planes;
        vb.length = layout.num_planes;   /* the reply carries the buffer's own plane count */
        for (uint32_t p = 0; p < layout.num_planes; ++p) {
            v4l2_plane& pl = planes[p];
            std::memset(&pl, 0, sizeof pl);
            pl.bytesused = b.planes[p].bytesused;
            pl.length = b.planes[p].length;
            if (memory == V4L2_MEMORY_MMAP)
                pl.m.mem_offset = b.planes[p].mem_offset;
            else
                pl.m.userptr = b.planes[p].userptr;
        }
    } else {
        vb.bytesused = b.planes[0].bytesused;
        vb.length = b.planes[0].length;
        if (memory == V4L2_MEMORY_MMAP)
            vb.m.offset = b.planes[0].mem_offset;
        else
            vb.m.userptr = b.planes[0].userptr;
    }
}

Result Device::Impl::check_planes_array(const v4l2_buffer& vb) const
{
    if (!is_mplane(vb.type)) return Result::ok();
    if (vb.length > VIDEO_MAX_PLANES) return Result::fail(EINVAL);
    if (!vb.m.planes) return Result::fail(vb.length ? EFAULT : EINVAL);
    if (vb.length < layout.num_planes) return Result::fail(EINVAL);
    return Result::ok();
}

Result Device::Impl::do_reqbufs(OpenFile& file, v4l2_requestbuffers& r, std::unique_lock<std::mutex>& lock)
{
    if (!type_ok(r.type)) return Result::fail(EINVAL);
    if (r.memory == V4L2_MEMORY_MMAP ? !cfg.mmap : r.memory == V4L2_MEMORY_USERPTR ? !cfg.userptr : true)
        return Result::fail(EINVAL);
    if (is_busy_for(file) || fileio || streaming) return Result::fail(EBUSY);
    free_buffers(lock);
    owner = nullptr;
    uint32_t count = r.count;
    if (count > 0) {
        count = std::clamp(count, cfg.min_buffers, cfg.max_buffers);
        uint32_t granted;
        if (faults.grant.take(granted)) count = std::min<uint32_t>(granted, 256);
    }
    if (count > 0) {
        Result res = allocate(count, static_cast<v4l2_buf_type>(r.type), static_cast<v4l2_memory>(r.memory));
        if (res.rc < 0) return res;
        owner = &file;
    }
    r.count = count;
    r.capabilities = (cfg.mmap ? V4L2_BUF_CAP_SUPPORTS_MMAP : 0) | (cfg.userptr ? V4L2_BUF_CAP_SUPPORTS_USERPTR : 0) |
                     V4L2_BUF_CAP_SUPPORTS_ORPHANED_BUFS;
    r.flags = 0;
    std::memset(r.reserved, 0, sizeof r.reserved);
    return Result::ok();
}

Result Device::Impl::do_querybuf(v4l2_buffer& vb)
{
    if (!type_ok(vb.type) || buffers.empty() || vb.type != queue_type) return Result::fail(EINVAL);
    if (vb.index >= buffers.size()) return Result::fail(EINVAL);
    if (Result r = check_planes_array(vb); r.rc < 0) return r;
    fill_buffer(buffers[vb.index], vb);
    return Result::ok();
}

Result Device::Impl::do_qbuf(OpenFile& file, v4l2_buffer& vb)
{
    if (fileio || is_busy_for(file)) return Result::fail(EBUSY);
    if (buffers.empty() || vb.type != queue_type || vb.memory != memory) return Result::fail(EINVAL);
    if (vb.index >= buffers.size()) return Result::fail(EINVAL);
    if (vb.flags & V4L2_BUF_FLAG_REQUEST_FD) return Result::fail(EBADR);   /* no media requests */
    if (Result r = check_planes_array(vb); r.rc < 0) return r;
    SimBuffer& b = buffers[vb.index];
    if (b.state != SimBuffer::State::dequeued) return Result::fail(EINVAL);
    if (memory == V4L2_MEMORY_USERPTR) {
        const bool mplane = is_mplane(queue_type);
        for (uint32_t p = 0; p < layout.num_planes; ++p) {
            unsigned long ptr = mplane ? vb.m.planes[p].m.userptr : vb.m.userptr;
            uint32_t length = mplane ? vb.m.planes[p].length : vb.length;
            if (!ptr || length < plane_size(layout, p, cfg.plane_sizes)) return Result::fail(EINVAL);
            if (!is_mapped(ptr, length)) return Result::fail(EFAULT);
        }
        for (uint32_t p = 0; p < layout.num_planes; ++p) {
            unsigned long ptr = mplane ? vb.m.planes[p].m.userptr : vb.m.userptr;
            uint32_t length = mplane ? vb.m.planes[p].length : vb.length;
            b.planes[p].userptr = ptr;
            b.planes[p].length = length;
            b.planes[p].kaddr = reinterpret_cast<uint8_t*>(ptr);
            registry().add_userptr(this, ptr, length, b.index, p);
        }
    }
    b.state = SimBuffer::State::queued;
    queued.push_back(b.index);
    fill_buffer(b, vb);
    producer_cv.notify_all();
    return Result::ok();
}

Result Device::Impl::do_dqbuf(OpenFile& file, v4l2_buffer& vb, std::unique_lock<std::mutex>& lock)
{
    if (fileio || is_busy_for(file)) return Result::fail(EBUSY);
    if (!type_ok(vb.type) || buffers.empty() || vb.type != queue_type) return Result::fail(EINVAL);
    if (Result r = check_planes_array(vb); r.rc < 0) return r;
    for (;;) {
        if (gone) return Result::fail(ENODEV);
        if (file.closed) return Result::fail(EBADF);
        if (!streaming) return Result::fail(EINVAL);
        if (!done.empty()) break;
        if (file.nonblocking()) return Result::fail(EAGAIN);
        done_cv.wait(lock);
    }
    const uint32_t index = done.front();
    done.pop_front();
    SimBuffer& b = buffers[index];
    b.state = SimBuffer::State::dequeued;
    fill_buffer(b, vb);
    uint32_t value;
    if (faults.index.take(value)) vb.index = value;
    if (faults.oversize.take(value)) {
        if (is_mplane(queue_type))
            vb.m.planes[0].bytesused = vb.m.planes[0].length + value;
        else
            vb.bytesused = vb.length + value;
    }
    if (faults.empty.take(value)) {
        if (is_mplane(queue_type))
            for (uint32_t p = 0; p < vb.length && p < layout.num_planes && (value == 0 || p < value); ++p)
                vb.m.planes[p].bytesused = 0;
        else
            vb.bytesused = 0;
    }
    if (faults.error_flag.take(value)) vb.flags |= V4L2_BUF_FLAG_ERROR;
    if (faults.flags.take(value)) vb.flags |= value;
    if (faults.sequence.take(value)) vb.sequence = value;
    if (faults.stamp_back.take(value)) {
        const int64_t us = int64_t{vb.timestamp.tv_sec} * 1000000 + vb.timestamp.tv_usec - int64_t{value} * 1000;
        vb.timestamp.tv_sec = static_cast<time_t>(us > 0 ? us / 1000000 : 0);
        vb.timestamp.tv_usec = static_cast<suseconds_t>(us > 0 ? us % 1000000 : 0);
    }
    update_readable();
    return Result::ok();
}

Result Device::Impl::do_streamon(OpenFile& file, const int& type)
{
    if (!type_ok(type) || buffers.empty() || static_cast<uint32_t>(type) != queue_type) return Result::fail(EINVAL);
    if (fileio || is_busy_for(file)) return Result::fail(EBUSY);
    if (streaming) return Result::ok();
    streaming = true;
    next_sequence = 0;
    start_producer();
    return Result::ok();
}

Result Device::Impl::do_streamoff(OpenFile& file, const int& type, std::unique_lock<std::mutex>& lock)
{
    if (!type_ok(type)) return Result::fail(EINVAL);
    if (buffers.empty()) return Result::ok();
    if (static_cast<uint32_t>(type) != queue_type) return Result::fail(EINVAL);
    if (fileio || is_busy_for(file)) return Result::fail(EBUSY);
    stop_streaming(lock);
    return Result::ok();
}

/* ---- read() I/O ---- */

Result Device::Impl::read(OpenFile& file, void* buf, size_t count)
{
    std::unique_lock lock(mu);
    if (gone) return Result::fail(ENODEV);
    if (int e = faults.take("read")) return {-1, e, true};
    if (!(cfg.capabilities & V4L2_CAP_READWRITE)) return Result::fail(EINVAL);
    if (is_busy_for(file)) return Result::fail(EBUSY);
    if (!fileio) {
        if (!buffers.empty()) return Result::fail(EBUSY);
        if (Result r = start_fileio(file); r.rc < 0) return r;
    }
    for (;;) {
        if (gone) return Result::fail(ENODEV);
        if (file.closed) return Result::fail(EBADF);
        if (!done.empty()) break;
        if (file.nonblocking()) return Result::fail(EAGAIN);
        done_cv.wait(lock);
    }
    SimBuffer& b = buffers[done.front()];
    const uint32_t available = b.planes[0].bytesused - read_pos;
    const size_t n = std::min<size_t>(count, available);
    std::memcpy(buf, b.planes[0].kaddr + read_pos, n);
    read_pos += static_cast<uint32_t>(n);
    if (read_pos >= b.planes[0].bytesused) {
        done.pop_front();
        read_pos = 0;
        b.state = SimBuffer::State::queued;
        queued.push_back(b.index);
        producer_cv.notify_all();
        update_readable();
    }
    return Result::ok(static_cast<int>(n));
}

Result Device::Impl::start_fileio(OpenFile& file)
{
    fileio = true;
    const auto type = type_ok(V4L2_BUF_TYPE_VIDEO_CAPTURE) ? V4L2_BUF_TYPE_VIDEO_CAPTURE
                                                            : V4L2_BUF_TYPE_VIDEO_CAPTURE_MPLANE;
    if (Result r = allocate(read_buffers, type, V4L2_MEMORY_MMAP); r.rc < 0) {
        fileio = false;
        return r;
    }
    owner = &file;
    for (SimBuffer& b : buffers) {
        b.state = SimBuffer::State::queued;
        queued.push_back(b.index);
    }
    streaming = true;
    start_producer();
    return Result::ok();
}

void Device::Impl::before_wait(OpenFile& file, bool for_read)
{
    /* Like a kernel driver's poll, a wait for reading on an idle read-capable node starts read() I/O. */
    std::lock_guard lock(mu);
    if (!for_read || gone || fileio || !buffers.empty() || is_busy_for(file)) return;
    if (!(cfg.capabilities & V4L2_CAP_READWRITE)) return;
    start_fileio(file);
}

/* ---- mmap ---- */

Result Device::Impl::mmap(OpenFile& file, void* addr, size_t length, int prot, int flags, off64_t offset,
                          void** out)
{
    std::unique_lock lock(mu);
    if (gone) return Result::fail(ENODEV);
    if (int e = faults.take("mmap")) return {-1, e, true};
    if (!(flags & MAP_SHARED) || memory != V4L2_MEMORY_MMAP || buffers.empty() || fileio || memfd < 0)
        return Result::fail(EINVAL);
    for (const SimBuffer& b : buffers) {
        for (uint32_t p = 0; p < layout.num_planes; ++p) {
            if (b.planes[p].mem_offset != offset) continue;
            if (length == 0 || length > page_align(b.planes[p].length)) return Result::fail(EINVAL);
            void* m = real::mmap64(addr, length, prot, flags, memfd, offset);
            if (m == MAP_FAILED) return Result::fail(errno);
            registry().add_mapping(this, reinterpret_cast<uintptr_t>(m), length, file.fd, generation, b.index);
            *out = m;
            return Result::ok();
        }
    }
    return Result::fail(EINVAL);
}

}  // namespace v4l2sim
