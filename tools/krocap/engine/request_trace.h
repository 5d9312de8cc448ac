/*
 * --trace-requests FILE: every V4L2 request the plugin (and what it loads)
 * makes of the node, one line each as it returns: the time since the trace
 * began, the request's name, the fields that matter of its reply, and its
 * result with the errno by name. Real drivers and the simulated camera
 * alike: the simulated camera's interposer reports every ioctl of the
 * process. krocap's own queries (the granted read-back, discovery) are left
 * out. Lines are flushed as they are written, so a run that hangs leaves
 * them all.
 */
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

namespace krocap {

class RequestTrace {
public:
    // Opens FILE (truncated); the reason when it cannot, or when this
    // krocap has no interposer to see the requests.
    std::string open(const std::string& path);
    ~RequestTrace();
    // Between start and stop every request is written.
    void start();
    void stop();

    // From the interposer, on the calling thread.
    void observed(int fd, unsigned long request, void* arg, int result, int error, const void* caller);

private:
    std::FILE* file_ = nullptr;
    std::mutex mutex_;
    long long start_ns_ = 0;
    bool started_ = false;
};

// One request's line, without the time: "VIDIOC_S_FMT type=1 640x480 YUYV
// bytesperline=1280 sizeimage=614400 -> 0" or "... -> -1 EINVAL".
std::string request_line(unsigned long request, const void* arg, int result, int error);

} // namespace krocap
