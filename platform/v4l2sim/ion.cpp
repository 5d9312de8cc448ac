/*
 * The simulated ION allocator device. Its one request, the cache flush of a
 * range, is checked against the memory the simulated capture devices know:
 * a live mapping of one of their buffers or a user-pointer block queued to
 * one of them.
 */
#include "sim.h"

#include "ion.h"

#include <cerrno>

namespace v4l2sim::detail {

Result ion_ioctl(OpenFile& file, unsigned long request, void* arg)
{
    IonState& ion = registry().ion;
    LogEntry e;
    e.fd = file.fd;
    Result res = Result::fail(ENOTTY);
    if (request == ION_IOC_VENDOR_FLUSH_RANGE) {
        e.request = "ION_IOC_VENDOR_FLUSH_RANGE";
        int injected;
        {
            std::lock_guard lock(ion.mu);
            injected = ion.faults.take(e.request);
        }
        if (!arg && !injected) {
            res = Result::fail(EFAULT);
        } else {
            FlushRecord record;
            if (arg) {
                const auto* range = static_cast<const ion_flush_range*>(arg);
                record.start = range->start;
                record.end = range->end;
                e.address = range->start;
                e.size = range->end > range->start ? range->end - range->start : 0;
            }
            if (injected) {
                record.error = injected;
                res = {-1, injected, true};
            } else {
                record.accepted = record.start < record.end && registry().knows_range(record.start, record.end);
                record.error = record.accepted ? 0 : EINVAL;
                res = record.accepted ? Result::ok() : Result::fail(EINVAL);
            }
            std::lock_guard lock(ion.mu);
            ion.flushes.push_back(record);
        }
    } else {
        e.request = request_name(request);
    }
    e.result = res.rc;
    e.error = res.rc < 0 ? res.error : 0;
    e.injected = res.injected;
    e.seq = next_seq();
    write_log_file(ion.path, e);
    ion.log.add(e, true, Config{}.log_limit);
    return res;
}

}  // namespace v4l2sim::detail
