/*
 * Requests: ioctl and read on a simulated descriptor go to its node (or
 * the ION device), are logged with their result, and fail with its errno.
 */
#include "interpose/interpose.h"

namespace {

ssize_t read_simulated(OpenFile& f, void* buf, size_t count)
{
    if (!f.device) return fail_with(EINVAL);
    LogEntry e;
    e.request = "read";
    e.fd = f.fd;
    e.size = count;
    Result res = f.device->read(f, buf, count);
    finish(e, res);
    f.device->record(e);
    return res.rc < 0 ? fail_with(res.error) : res.rc;
}

}  // namespace

extern "C" {

ssize_t read(int fd, void* buf, size_t count)
{
    if (auto f = sim_file(fd)) return read_simulated(*f, buf, count);
    return CALL_NEXT(ssize_t(-1), read, fd, buf, count);
}

ssize_t __read_chk(int fd, void* buf, size_t count, size_t buflen)
{
    if (count > buflen) __chk_fail();
    if (auto f = sim_file(fd)) return read_simulated(*f, buf, count);
    return CALL_NEXT(ssize_t(-1), __read_chk, fd, buf, count, buflen);
}

int ioctl(int fd, unsigned long request, ...) noexcept
{
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    auto f = sim_file(fd);
    if (!f) return CALL_NEXT(-1, ioctl, fd, request, arg);
    Result res;
    if (f->device) {
        LogEntry e;
        e.fd = fd;
        res = f->device->ioctl(*f, request, arg, e);
        finish(e, res);
        f->device->record(e);
    } else {
        res = ion_ioctl(*f, request, arg);
    }
    return res.rc < 0 ? fail_with(res.error) : res.rc;
}

}  // extern "C"
