/*
 * Memory: mmap of a node's buffers and munmap of those mappings.
 */
#include "interpose/interpose.h"

namespace {

void* mmap_common(void* addr, size_t length, int prot, int flags, int fd, off64_t offset, bool* handled)
{
    *handled = false;
    auto f = sim_file(fd);
    if (!f) return MAP_FAILED;
    *handled = true;
    if (!f->device) {
        errno = ENODEV;
        return MAP_FAILED;
    }
    LogEntry e;
    e.request = "mmap";
    e.fd = fd;
    e.size = length;
    e.offset = static_cast<uint64_t>(offset);
    e.flags = static_cast<uint32_t>(prot);
    void* out = MAP_FAILED;
    Result res = f->device->mmap(*f, addr, length, prot, flags, offset, &out);
    if (res.rc == 0) e.address = reinterpret_cast<uintptr_t>(out);
    finish(e, res);
    f->device->record(e);
    if (res.rc < 0) {
        errno = res.error;
        return MAP_FAILED;
    }
    return out;
}

}  // namespace

extern "C" {

void* mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) noexcept
{
    bool handled;
    void* m = mmap_common(addr, length, prot, flags, fd, offset, &handled);
    return handled ? m : CALL_NEXT(MAP_FAILED, mmap, addr, length, prot, flags, fd, offset);
}

void* mmap64(void* addr, size_t length, int prot, int flags, int fd, off64_t offset) noexcept
{
    bool handled;
    void* m = mmap_common(addr, length, prot, flags, fd, offset, &handled);
    return handled ? m : CALL_NEXT(MAP_FAILED, mmap64, addr, length, prot, flags, fd, offset);
}

int munmap(void* addr, size_t length) noexcept
{
    if (sim_mappings.load(std::memory_order_acquire) == 0) return CALL_NEXT(-1, munmap, addr, length);
    Registry& r = registry();
    Region region;
    {
        std::lock_guard lock(r.regions_mu);
        auto it = r.mappings.find(reinterpret_cast<uintptr_t>(addr));
        if (it == r.mappings.end()) return CALL_NEXT(-1, munmap, addr, length);
        region = it->second;
    }
    LogEntry e;
    e.request = "munmap";
    e.fd = region.fd;
    e.address = region.start;
    e.size = length;
    Result res;
    if (int injected = region.device->take_fault("munmap")) {
        res = {-1, injected, true};
    } else {
        res.rc = CALL_NEXT(-1, munmap, addr, length);
        res.error = errno;
        if (res.rc == 0) {
            std::lock_guard lock(r.regions_mu);
            if (r.mappings.erase(region.start)) sim_mappings.fetch_sub(1, std::memory_order_release);
        }
    }
    finish(e, res);
    region.device->record(e);
    return res.rc < 0 ? fail_with(res.error) : 0;
}

}  // extern "C"
