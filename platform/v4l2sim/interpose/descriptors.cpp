/*
 * Descriptors: close, dup, dup2, dup3 and fcntl. Every descriptor of one
 * simulated file is one client of the node, as with a kernel driver.
 */
#include "interpose/interpose.h"

void record_ion(LogEntry e)
{
    IonState& ion = registry().ion;
    e.seq = next_seq();
    write_log_file(ion.path, e);
    ion.log.add(std::move(e), true, Config{}.log_limit);
}

namespace {

/* ---- descriptors: close and duplicates ---- */

enum class Closing { by_call, replaced };   /* close(), or dup2/dup3 onto the descriptor */

/*
 * Ends one descriptor of a simulated file. The file (for a node, the open
 * file the driver sees) lives on while another descriptor refers to it, as
 * a kernel file does; the last one releases it. A descriptor replaced by
 * dup2/dup3 is already closed by the C library and takes no injected fault.
 */
int end_descriptor(int fd, Closing how)
{
    std::shared_ptr<OpenFile> f;
    int other = -1;   /* a descriptor left on the same file */
    {
        Registry& r = registry();
        std::lock_guard lock(r.mu);
        auto it = r.files.find(fd);
        if (it == r.files.end()) return how == Closing::by_call ? CALL_NEXT(-1, close, fd) : 0;
        f = it->second;
        r.files.erase(it);
        sim_files.fetch_sub(1, std::memory_order_release);
        if (--f->descriptors > 0)
            for (const auto& [other_fd, file] : r.files)
                if (file == f) {
                    other = other_fd;
                    break;
                }
        if (other >= 0 && !f->device) f->fd = other;
    }
    LogEntry e;
    e.request = "close";
    e.fd = fd;
    Result res = Result::ok();
    if (f->device) {
        /* an injected failure still closes the descriptor, as close(2) does on EINTR */
        if (how == Closing::by_call)
            if (int injected = f->device->take_fault("close")) res = {-1, injected, true};
        if (other >= 0)
            f->device->rebind(*f, other);
        else
            f->device->release(*f);
    } else if (other < 0) {
        Registry& r = registry();
        std::lock_guard lock(r.ion.mu);
        --r.ion.opens;
    }
    if (how == Closing::by_call) CALL_NEXT(-1, close, fd);
    finish(e, res);
    if (f->device)
        f->device->record(e);
    else
        record_ion(e);
    return res.rc < 0 ? fail_with(res.error) : 0;
}

bool is_dup_command(int cmd) { return cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC; }

/*
 * After the C library duplicated oldfd as newfd (or failed: newfd < 0):
 * newfd becomes one more descriptor of oldfd's simulated file. `replaced`:
 * newfd was itself a simulated descriptor, which the duplication closed.
 */
int follow_duplicate(int oldfd, int newfd, bool replaced, const char* op)
{
    if (newfd < 0) return newfd;
    const int saved = errno;
    if (replaced) end_descriptor(newfd, Closing::replaced);
    std::shared_ptr<OpenFile> f;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mu);
        auto it = r.files.find(oldfd);
        if (it != r.files.end()) {
            f = it->second;
            ++f->descriptors;
            r.files[newfd] = f;
            sim_files.fetch_add(1, std::memory_order_release);
        }
    }
    if (f) {
        LogEntry e;
        e.request = op;
        e.fd = oldfd;
        finish(e, Result::ok(newfd));
        if (f->device)
            f->device->record(e);
        else
            record_ion(e);
    }
    errno = saved;
    return newfd;
}

}  // namespace

extern "C" {

int close(int fd)
{
    if (sim_files.load(std::memory_order_acquire) == 0 || fd < 0) return CALL_NEXT(-1, close, fd);
    return end_descriptor(fd, Closing::by_call);
}

int dup(int fd) noexcept { return follow_duplicate(fd, CALL_NEXT(-1, dup, fd), false, "dup"); }

int dup2(int oldfd, int newfd) noexcept
{
    const bool replaces = oldfd != newfd && sim_file(newfd);
    const int rc = CALL_NEXT(-1, dup2, oldfd, newfd);
    return rc == oldfd ? rc : follow_duplicate(oldfd, rc, replaces, "dup2");
}

int dup3(int oldfd, int newfd, int flags) noexcept
{
    const bool replaces = oldfd != newfd && sim_file(newfd);
    return follow_duplicate(oldfd, CALL_NEXT(-1, dup3, oldfd, newfd, flags), replaces, "dup3");
}

int fcntl(int fd, int cmd, ...)
{
    va_list ap;
    va_start(ap, cmd);
    void* arg = va_arg(ap, void*);   /* as the C library reads it: every command's argument fits */
    va_end(ap);
    const int rc = CALL_NEXT(-1, fcntl, fd, cmd, arg);
    return is_dup_command(cmd) ? follow_duplicate(fd, rc, false, "fcntl") : rc;
}

int fcntl64(int fd, int cmd, ...)
{
    va_list ap;
    va_start(ap, cmd);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    const int rc = CALL_NEXT(-1, fcntl64, fd, cmd, arg);
    return is_dup_command(cmd) ? follow_duplicate(fd, rc, false, "fcntl") : rc;
}

}  // extern "C"
