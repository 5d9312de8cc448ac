/*
 * The HTTP side of the live view: cpp-httplib on a bounded pool of threads,
 * read-only routes, short timeouts, so that no client can hold the view (and
 * never the capture) for long.
 */
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "serve.h"

namespace httplib {
struct Response;
}

namespace krocap {

class LiveView::Server {
public:
    // Threads that answer requests, and /stream clients at once: the rest of
    // the threads stay free for everything else.
    static constexpr size_t kThreads = 64;
    static constexpr size_t kMaxStreams = 32;
    // Accepted connections waiting for a thread; beyond that the accepting
    // stops and the kernel's backlog holds them. Descriptors enough for both
    // are asked for at listen().
    static constexpr size_t kMaxWaiting = 1024;
    static constexpr int kBacklog = 1024;
    static constexpr rlim_t kDescriptors = 4096;
    static constexpr int kSendBuffer = 8 * 1024;

    explicit Server(LiveView& view);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // The port bound, or -1 with the reason in `error`.
    int listen(const ServeAddress& address, std::string* error);
    void stop();

    // What the routes ask of the view.
    std::string state();
    std::string frames_csv();
    // The first picture after `*number`, waiting up to `wait`; `*number`
    // becomes its number. Null when none came (or the view stops). The JPEG
    // file, or `as_part` the part of /stream that carries it.
    std::shared_ptr<const std::string> next_jpeg(uint64_t* number, std::chrono::milliseconds wait,
                                                 bool as_part = false);
    uint64_t newest_picture();
    void watch(int change);
    std::optional<std::string> snapshot_png(std::chrono::milliseconds wait);
    void dropped();

private:
    class Impl;
    void answer_snapshot(httplib::Response& res, const char* type,
                         const std::function<std::optional<std::string>()>& make);
    LiveView& view_;
    std::unique_ptr<Impl> impl_;
    std::thread thread_;
};

} // namespace krocap
