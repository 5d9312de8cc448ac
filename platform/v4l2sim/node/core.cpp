/*
 * The simulated capture node: what it starts with, who has it open, the
 * readability of its descriptors and the request log. The requests
 * themselves are answered by the files beside this one, by concern, the
 * way a videobuf2-based kernel driver splits them (formats.cpp, inputs.cpp,
 * controls.cpp, queue.cpp, producer.cpp; requests.cpp dispatches).
 *
 * One lock per device guards everything here. The producer paints without
 * it, so DQBUF and QBUF from other threads never wait for a frame to be
 * drawn; STREAMOFF joins the producer before it hands buffers back, so no
 * write into a buffer happens after STREAMOFF returns.
 */
#include "node/node.h"

#include <linux/version.h>
#include <sys/eventfd.h>

#include <cerrno>

namespace v4l2sim {

using namespace detail;


/* ---- readability of the real descriptors ---- */

void Device::Impl::update_readable()
{
    for (OpenFile* file : files) {
        const bool want = gone || (owner == file && !done.empty());
        if (want == file->signalled) continue;
        uint64_t v = 1;
        if (want) {
            ssize_t n = ::write(file->fd, &v, sizeof v);
            (void)n;
        } else {
            ssize_t n = real::read(file->fd, &v, sizeof v);
            (void)n;
        }
        file->signalled = want;
    }
}

void Device::Impl::wake_all()
{
    update_readable();
    done_cv.notify_all();
    producer_cv.notify_all();
}

bool Device::Impl::unplugged() const
{
    std::lock_guard lock(mu);
    return gone;
}

int Device::Impl::take_fault(std::string_view op)
{
    std::lock_guard lock(mu);
    return faults.take(op);
}

void Device::Impl::record(LogEntry entry)
{
    entry.seq = next_seq();
    bool enabled;
    size_t limit;
    {
        std::lock_guard lock(mu);
        enabled = cfg.log;
        limit = cfg.log_limit;
    }
    write_log_file(path, entry);
    log.add(std::move(entry), enabled, limit);
}

/* the highest VIDIOC_S_PRIORITY of the open descriptors */
uint32_t Device::Impl::highest_priority() const
{
    uint32_t highest = V4L2_PRIORITY_UNSET;
    for (const OpenFile* f : files) highest = std::max(highest, f->priority);
    return highest;
}

/* ---- open and release ---- */

Result Device::Impl::open_file(OpenFile& file)
{
    std::lock_guard lock(mu);
    if (gone) return Result::fail(ENOENT);
    if (int e = faults.take("open")) return {-1, e, true};
    files.push_back(&file);
    update_readable();
    return Result::ok(file.fd);
}

void Device::Impl::release(OpenFile& file)
{
    std::unique_lock lock(mu);
    file.closed = true;
    if (owner == &file) end_io(lock);
    std::erase(files, &file);
    done_cv.notify_all();
}

void Device::Impl::rebind(OpenFile& file, int fd)
{
    std::lock_guard lock(mu);
    file.fd = fd;
}

void Device::Impl::end_io(std::unique_lock<std::mutex>& lock)
{
    stop_streaming(lock);
    free_buffers(lock);
    fileio = false;
    owner = nullptr;
}

void Device::Impl::shutdown()
{
    std::unique_lock lock(mu);
    end_io(lock);
    for (OpenFile* f : files) f->closed = true;
    files.clear();
    done_cv.notify_all();
}

/* ---- requests ---- */

Result Device::Impl::do_querycap(v4l2_capability& cap)
{
    std::memset(&cap, 0, sizeof cap);
    copy_text(cap.driver, cfg.driver);
    copy_text(cap.card, cfg.card);
    copy_text(cap.bus_info, cfg.bus_info.empty() ? "platform:v4l2sim-" + std::to_string(minor) : cfg.bus_info);
    cap.version = LINUX_VERSION_CODE;
    cap.device_caps = cfg.capabilities | V4L2_CAP_EXT_PIX_FORMAT;
    cap.capabilities = cap.device_caps | V4L2_CAP_DEVICE_CAPS;
    return Result::ok();
}

}  // namespace v4l2sim
