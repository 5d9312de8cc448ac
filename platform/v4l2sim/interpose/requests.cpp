/*
 * Requests: ioctl and read on a simulated descriptor go to its node (or
 * the ION device), are logged with their result, and fail with its errno.
 */
#include "interpose/interpose.h"

#include "v4l2sim/observer.h"

#include <atomic>

namespace {

/* The observer of every ioctl (include/v4l2sim/observer.h), with its context. */
struct Observer {
    RequestObserver call;
    void* context;
};
std::atomic<const Observer*> request_observer{nullptr};

/* Reports a finished call, keeping its errno for the caller. */
void report_request(int fd, unsigned long request, void* arg, int rc, bool simulated, const void* caller)
{
    const Observer* o = request_observer.load(std::memory_order_acquire);
    if (!o) return;
    const int error = errno;
    o->call({fd, request, arg, rc, rc < 0 ? error : 0, simulated, caller}, o->context);
    errno = error;
}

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
    if (!f) {
        const int rc = CALL_NEXT(-1, ioctl, fd, request, arg);
        report_request(fd, request, arg, rc, false, __builtin_return_address(0));
        return rc;
    }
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
    const int rc = res.rc < 0 ? fail_with(res.error) : res.rc;
    report_request(fd, request, arg, rc, true, __builtin_return_address(0));
    return rc;
}

}  // extern "C"

void v4l2sim::observe_requests(RequestObserver observer, void* context)
{
    /* Replaced only while no call is observed (see the header). */
    static Observer current;
    request_observer.store(nullptr, std::memory_order_release);
    if (!observer) return;
    current = {observer, context};
    request_observer.store(&current, std::memory_order_release);
}
