/*
 * Waits: select, pselect, poll and ppoll over simulated descriptors, which
 * are eventfds readable while a filled buffer waits.
 */
#include "interpose/interpose.h"

namespace {

/* ---- select and poll ---- */

/* Set by the build when it uses ThreadSanitizer (this file itself is built
 * without it). */
#ifdef V4L2SIM_UNDER_TSAN
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
#endif

/* ThreadSanitizer runs a blocking call such as select() or poll() -- here,
 * the wrappers below, which sit beneath its interceptors -- with its other
 * interceptors switched off, so it does not see the mutexes these wrappers
 * take, and the simulator state they guard looks unguarded to it: it reports
 * races that are not there (and can hang symbolizing them through open()).
 * Under it, a wrapper's own bookkeeping goes unchecked for the call. */
class UncheckedByThreadSanitizer {
public:
#ifdef V4L2SIM_UNDER_TSAN
    UncheckedByThreadSanitizer() { __tsan_ignore_thread_begin(); }
    ~UncheckedByThreadSanitizer() { __tsan_ignore_thread_end(); }
#else
    UncheckedByThreadSanitizer() = default;
#endif
    UncheckedByThreadSanitizer(const UncheckedByThreadSanitizer&) = delete;
    UncheckedByThreadSanitizer& operator=(const UncheckedByThreadSanitizer&) = delete;
};

struct Watched {
    int fd;
    std::shared_ptr<OpenFile> file;
    bool read, write, except;
    size_t index;      /* poll: position in the array */
    short events;      /* poll: events asked for */
};

template <typename Ready>
void log_wait(const std::vector<Watched>& watched, const char* op, int64_t timeout_us, int rc, int error,
              bool injected, Ready ready)
{
    for (const Watched& w : watched) {
        if (!w.file->device) continue;
        LogEntry e;
        e.request = op;
        e.fd = w.fd;
        e.timeout_us = timeout_us;
        e.result = rc;
        e.error = rc < 0 ? error : 0;
        e.injected = injected;
        e.ready = rc > 0 && ready(w);
        w.file->device->record(e);
    }
}

/* Faults of the wait and the start of read() I/O; an injected errno or 0. */
int prepare_wait(const std::vector<Watched>& watched, const char* op)
{
    for (const Watched& w : watched) {
        if (!w.file->device) continue;
        if (int injected = w.file->device->take_fault(op)) return injected;
        w.file->device->before_wait(*w.file, w.read);
    }
    return 0;
}

template <typename Pass>
int select_common(int nfds, fd_set* rd, fd_set* wr, fd_set* ex, int64_t timeout_us, const char* op, Pass pass)
{
    if (sim_files.load(std::memory_order_acquire) == 0 || nfds <= 0) return pass();
    [[maybe_unused]] const UncheckedByThreadSanitizer unchecked;
    std::vector<Watched> watched;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mu);
        for (const auto& [fd, file] : r.files) {
            if (fd >= nfds || fd >= FD_SETSIZE) continue;
            Watched w{fd, file, rd && FD_ISSET(fd, rd), wr && FD_ISSET(fd, wr), ex && FD_ISSET(fd, ex), 0, 0};
            if (w.read || w.write || w.except) watched.push_back(w);
        }
    }
    if (watched.empty()) return pass();
    if (int injected = prepare_wait(watched, op)) {
        log_wait(watched, op, timeout_us, -1, injected, true, [](const Watched&) { return false; });
        return fail_with(injected);
    }
    /* a capture node never becomes writable; it reports an exception only once it has vanished */
    for (const Watched& w : watched) {
        if (w.write) FD_CLR(w.fd, wr);
        if (w.except) FD_CLR(w.fd, ex);
    }
    int rc = pass();
    int error = errno;
    if (rc >= 0) {
        for (const Watched& w : watched)
            if (w.except && w.file->device && w.file->device->unplugged()) {
                FD_SET(w.fd, ex);
                ++rc;
            }
    }
    log_wait(watched, op, timeout_us, rc, error, false, [&](const Watched& w) { return rd && FD_ISSET(w.fd, rd); });
    errno = error;
    return rc;
}

template <typename Pass>
int poll_common(struct pollfd* fds, nfds_t nfds, int64_t timeout_us, const char* op, Pass pass)
{
    if (sim_files.load(std::memory_order_acquire) == 0 || nfds == 0 || !fds) return pass();
    [[maybe_unused]] const UncheckedByThreadSanitizer unchecked;
    std::vector<Watched> watched;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mu);
        for (nfds_t i = 0; i < nfds; ++i) {
            auto it = r.files.find(fds[i].fd);
            if (it == r.files.end()) continue;
            const short ev = fds[i].events;
            watched.push_back({fds[i].fd, it->second, (ev & (POLLIN | POLLRDNORM)) != 0, false, false, i, ev});
        }
    }
    if (watched.empty()) return pass();
    if (int injected = prepare_wait(watched, op)) {
        log_wait(watched, op, timeout_us, -1, injected, true, [](const Watched&) { return false; });
        return fail_with(injected);
    }
    for (const Watched& w : watched) {
        const bool gone = w.file->device && w.file->device->unplugged();
        fds[w.index].events = (w.read || gone) ? POLLIN : 0;
    }
    int rc = pass();
    int error = errno;
    for (const Watched& w : watched) {
        pollfd& p = fds[w.index];
        const short got = p.revents;
        short out = got & POLLNVAL;
        if (got & POLLIN) out |= w.events & (POLLIN | POLLRDNORM);
        if (w.file->device && w.file->device->unplugged()) out |= POLLERR | POLLHUP;
        p.events = w.events;
        p.revents = rc >= 0 ? out : 0;
    }
    if (rc >= 0) {
        rc = 0;
        for (nfds_t i = 0; i < nfds; ++i) rc += fds[i].revents != 0;
    }
    log_wait(watched, op, timeout_us, rc, error, false,
             [&](const Watched& w) { return (fds[w.index].revents & POLLIN) != 0; });
    errno = error;
    return rc;
}

int64_t micros(const timeval* tv) { return tv ? static_cast<int64_t>(tv->tv_sec) * 1000000 + tv->tv_usec : -1; }
int64_t micros(const timespec* ts)
{
    return ts ? static_cast<int64_t>(ts->tv_sec) * 1000000 + ts->tv_nsec / 1000 : -1;
}

}  // namespace

extern "C" {

int select(int nfds, fd_set* rd, fd_set* wr, fd_set* ex, struct timeval* timeout)
{
    return select_common(nfds, rd, wr, ex, micros(timeout), "select",
                         [&] { return CALL_NEXT(-1, select, nfds, rd, wr, ex, timeout); });
}

int pselect(int nfds, fd_set* rd, fd_set* wr, fd_set* ex, const struct timespec* timeout, const sigset_t* mask)
{
    return select_common(nfds, rd, wr, ex, micros(timeout), "select",
                         [&] { return CALL_NEXT(-1, pselect, nfds, rd, wr, ex, timeout, mask); });
}

int poll(struct pollfd* fds, nfds_t nfds, int timeout)
{
    return poll_common(fds, nfds, timeout < 0 ? -1 : int64_t{timeout} * 1000, "poll",
                       [&] { return CALL_NEXT(-1, poll, fds, nfds, timeout); });
}

int ppoll(struct pollfd* fds, nfds_t nfds, const struct timespec* timeout, const sigset_t* mask)
{
    return poll_common(fds, nfds, micros(timeout), "poll",
                       [&] { return CALL_NEXT(-1, ppoll, fds, nfds, timeout, mask); });
}

int __poll_chk(struct pollfd* fds, nfds_t nfds, int timeout, size_t fdslen)
{
    if (fdslen / sizeof *fds < nfds) __chk_fail();
    return poll(fds, nfds, timeout);
}

int __ppoll_chk(struct pollfd* fds, nfds_t nfds, const struct timespec* timeout, const sigset_t* mask,
                size_t fdslen)
{
    if (fdslen / sizeof *fds < nfds) __chk_fail();
    return ppoll(fds, nfds, timeout, mask);
}

}  // extern "C"
