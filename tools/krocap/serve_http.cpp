#include "serve_http.h"

#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

#include "serve_page.h"

namespace krocap {
namespace {

using namespace std::chrono_literals;

// A picture for /snapshot may need the encoder to wake up, wait for its
// turn and for the next frame.
constexpr auto kSnapshotWait = 3s;
// A /stream client waits this long for each picture before its connection
// is checked again (a stalled capture sends nothing, the client stays).
constexpr std::chrono::milliseconds kStreamWait{1000};

// A fixed set of threads taking accepted connections newest first, so that
// a request arriving while many idle connections wait is answered soon; the
// idle ones cost their thread the keep-alive time each. The queue is
// bounded: when it is full the accepting thread waits, and the kernel's
// backlog holds the rest.
class BoundedPool : public httplib::TaskQueue {
public:
    BoundedPool(size_t threads, size_t max_waiting) : max_waiting_(max_waiting)
    {
        for (size_t i = 0; i < threads; ++i)
            threads_.emplace_back([this] { work(); });
    }
    ~BoundedPool() override { shutdown(); }

    void enqueue(std::function<void()> fn) override
    {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [&] { return jobs_.size() < max_waiting_ || shutdown_; });
        jobs_.push_back(std::move(fn));
        lock.unlock();
        work_.notify_one();
    }

    void shutdown() override
    {
        {
            std::lock_guard lock(mutex_);
            if (shutdown_)
                return;
            shutdown_ = true;
        }
        work_.notify_all();
        room_.notify_all();
        for (auto& thread : threads_)
            thread.join();
    }

private:
    void work()
    {
        for (;;) {
            std::function<void()> fn;
            {
                std::unique_lock lock(mutex_);
                work_.wait(lock, [&] { return !jobs_.empty() || shutdown_; });
                // Every accepted connection runs, also when shutting down:
                // it is closed at once then, and its descriptor with it.
                if (jobs_.empty())
                    return;
                fn = std::move(jobs_.back());
                jobs_.pop_back();
            }
            room_.notify_one();
            fn();
        }
    }

    const size_t max_waiting_;
    std::mutex mutex_;
    std::condition_variable work_, room_;
    std::deque<std::function<void()>> jobs_;
    bool shutdown_ = false;
    std::vector<std::thread> threads_;
};

void no_cache(httplib::Response& res)
{
    res.set_header("Cache-Control", "no-store");
}

} // namespace

class LiveView::Server::Impl {
public:
    httplib::Server http;
    std::atomic<int> listening_fd{-1};
    std::atomic<size_t> streams{0};
};

LiveView::Server::Server(LiveView& view) : view_(view), impl_(std::make_unique<Impl>())
{
    httplib::Server& http = impl_->http;
    http.new_task_queue = [] { return new BoundedPool(kThreads, kMaxWaiting); };
    // The library waits for a connection's next request by polling every
    // few milliseconds: an idle connection costs that for a second at most.
    // A client gets 1 s to send its request once connected or after the
    // last one; a read may stall 2 s, a write 1 s (a viewer that does not
    // take a picture in a second is ten pictures behind) before the
    // connection goes.
    http.set_keep_alive_timeout(1);
    http.set_keep_alive_max_count(1000);
    http.set_read_timeout(2, 0);
    http.set_write_timeout(1, 0);
    http.set_payload_max_length(0);   // nothing here takes a body
    http.set_socket_options([this](int fd) {
        int yes = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        // Accepted connections take the listener's send buffer size: a small
        // one, so that a viewer that stops reading fills it (and its write
        // times out) in seconds, not after megabytes of pictures.
        int send_buffer = kSendBuffer;
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
        // And no Nagle delay: a response's headers and body go out as two
        // writes, and the second would wait for the client's delayed ACK.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        impl_->listening_fd.store(fd);
    });

    http.Get("/", [](const httplib::Request&, httplib::Response& res) {
        no_cache(res);
        const std::string_view page = serve_page();
        res.set_content(page.data(), page.size(), "text/html; charset=utf-8");
    });
    http.Get("/state", [this](const httplib::Request&, httplib::Response& res) {
        no_cache(res);
        res.set_content(state(), "application/json");
    });
    http.Get("/frames.csv", [this](const httplib::Request&, httplib::Response& res) {
        no_cache(res);
        res.set_content(frames_csv(), "text/csv");
    });
    http.Get("/snapshot", [this](const httplib::Request&, httplib::Response& res) {
        answer_snapshot(res, "image/jpeg", [this] {
            uint64_t number = newest_picture();
            const auto jpeg = next_jpeg(&number, kSnapshotWait);
            return jpeg ? std::optional<std::string>(*jpeg) : std::nullopt;
        });
    });
    http.Get("/snapshot.png", [this](const httplib::Request&, httplib::Response& res) {
        answer_snapshot(res, "image/png", [this] { return snapshot_png(kSnapshotWait); });
    });
    http.Get("/stream", [this](const httplib::Request&, httplib::Response& res) {
        no_cache(res);
        if (impl_->streams.fetch_add(1) >= kMaxStreams) {
            impl_->streams.fetch_sub(1);
            res.status = 503;
            res.set_content("too many viewers\n", "text/plain");
            return;
        }
        watch(+1);
        auto last = std::make_shared<uint64_t>(0);
        res.set_content_provider(
            std::string("multipart/x-mixed-replace; boundary=") + kStreamBoundary,
            [this, last](size_t, httplib::DataSink& sink) {
                const auto part = next_jpeg(last.get(), kStreamWait, true);
                if (view_.stopping_.load())
                    return false;
                if (!part)
                    return sink.is_writable();
                // A client that stops reading makes a write time out: it is dropped.
                if (sink.write(part->data(), part->size()))
                    return true;
                dropped();
                return false;
            },
            [this](bool) {
                watch(-1);
                impl_->streams.fetch_sub(1);
            });
    });
    http.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.body.empty())
            res.set_content(std::to_string(res.status) + "\n", "text/plain");
    });
}

// One picture made for this request: the encoder works while it waits.
void LiveView::Server::answer_snapshot(httplib::Response& res, const char* type,
                                       const std::function<std::optional<std::string>()>& make)
{
    no_cache(res);
    watch(+1);
    const auto picture = make();
    watch(-1);
    if (picture) {
        res.set_content(*picture, type);
    } else {
        res.status = 503;
        res.set_content("no frame came\n", "text/plain");
    }
}

LiveView::Server::~Server()
{
    stop();
}

int LiveView::Server::listen(const ServeAddress& address, std::string* error)
{
    // Every waiting connection is a descriptor: a flood of them must not
    // leave the camera without one (the usual soft limit is 1024).
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < kDescriptors) {
        limit.rlim_cur = std::min(kDescriptors, limit.rlim_max);
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    httplib::Server& http = impl_->http;
    const int port = address.port == 0 ? http.bind_to_any_port(address.host)
                                       : (http.bind_to_port(address.host, address.port) ? address.port : -1);
    if (port < 0) {
        if (error)
            *error = "cannot listen on " + address.host + ":" + std::to_string(address.port) + ": " +
                     std::strerror(errno);
        return -1;
    }
    // The library's backlog is a handful: a burst of connections would find
    // the door shut before the pool sees them.
    if (const int fd = impl_->listening_fd.load(); fd >= 0)
        ::listen(fd, kBacklog);
    thread_ = std::thread([this] { impl_->http.listen_after_bind(); });
    // stop() only stops a server that runs.
    for (int i = 0; i < 2000 && !http.is_running(); ++i)
        std::this_thread::sleep_for(1ms);
    return port;
}

void LiveView::Server::stop()
{
    if (impl_)
        impl_->http.stop();
    if (thread_.joinable())
        thread_.join();
}

} // namespace krocap
