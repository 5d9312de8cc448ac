/*
 * A pass-through observer of the process's ioctl calls: every request the
 * interposer sees, on simulated descriptors and on real ones (a kernel
 * driver's node) alike, is reported after it returned, with its reply in
 * `arg` and the errno it failed with. Nothing is changed: the call's
 * result and errno reach the caller as they were.
 *
 * For a tool that traces what a program asks of a camera without strace.
 * The observer runs on the calling thread, inside the call: keep it short,
 * and do not make ioctl calls from it.
 */
#pragma once

namespace v4l2sim {

struct ObservedRequest {
    int fd;
    unsigned long request;
    void* arg;           /* the request's argument, holding the reply */
    int result;          /* what ioctl returns */
    int error;           /* its errno when result < 0, else 0 */
    bool simulated;      /* a descriptor of a simulated node or "/dev/ion" */
    const void* caller;  /* the return address into the code that called ioctl */
};

using RequestObserver = void (*)(const ObservedRequest& call, void* context);

/*
 * Installs the observer (null removes it). Set it before the calls to be
 * seen start and remove it once they ended: a call in flight may still
 * reach the observer it read.
 */
void observe_requests(RequestObserver observer, void* context);

}  // namespace v4l2sim
