#include "http.h"

#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <functional>
#include <set>
#include <string_view>
#include <vector>

#include "admission.h"
#include "page.h"
#include "summaries.h"

namespace krocap {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A picture for /snapshot may need the encoder to wake up, wait for its
// turn and for the next frame.
constexpr auto kSnapshotWait = 3s;
// /state is at most this old: however many ask, the streaming thread copies
// its report ten times a second at most.
constexpr std::chrono::milliseconds kStateFresh{100};
// How long a reader of /state waits for the streaming thread's fresh copy:
// a few frame intervals; a stalled stream answers with the last copy.
constexpr std::chrono::milliseconds kStateWait{150};
// Each /stream client's share of a picture: copied into the library's
// buffer this much at a time.
constexpr size_t kStreamBlock = 32 * 1024;
// /end is answered when krocap ends, else after this long (and asked again).
constexpr auto kEndWait = 20s;
// When stopping, connections get this long to take their last bytes.
constexpr auto kCloseTime = 200ms;

const std::string kStreamType = std::string("multipart/x-mixed-replace; boundary=") + kStreamBoundary;

// One connection: since when its next request is awaited, and whether it
// is being awaited (its headers are not all in).
struct Request;

struct Peer {
    MHD_Connection* connection = nullptr;
    Clock::time_point since;
    bool awaiting = true;
    bool cut = false;
    // The request begun on the connection (its URI seen) and not completed
    // yet. The library reports a request complete only once its handler
    // was called: one the connection ends before that (a client gone, a
    // refusal written from the URI callback) is released with the peer.
    Request* pending = nullptr;
};

// One request that got to a route.
struct Request {
    LiveView::Server::Impl* server = nullptr;
    enum Kind { kPage, kState, kMetrics, kEnd, kCsv, kSnapshot, kPng, kStream, kOther, kRefused } kind = kOther;
    LiveView* view = nullptr;   // the camera it asks for
    MHD_Connection* connection = nullptr;
    bool watching = false;    // counted among the encoder's watchers
    bool suspended = false;
    bool started = false;     // routed once (a second call is its resumption)
    bool headers_in = false;  // its line and headers were judged
    Admission::Uri uri;       // what its raw URI showed
    Clock::time_point deadline = Clock::time_point::max();
    uint64_t after = 0;       // a picture newer than this is wanted, or the last one sent
    std::vector<uint64_t> posts;   // /state: each camera's summary copies when it asked
    std::shared_ptr<const LiveView::Picture> picture;   // /stream: the part being sent
    size_t sent = 0;
};

Request::Kind kind_of(std::string_view url)
{
    struct Route {
        std::string_view url;
        Request::Kind kind;
    };
    static constexpr Route routes[] = {
        {"/", Request::kPage},           {"/state", Request::kState},   {"/frames.csv", Request::kCsv},
        {"/snapshot", Request::kSnapshot}, {"/snapshot.png", Request::kPng}, {"/stream", Request::kStream},
        {"/metrics", Request::kMetrics},   {"/end", Request::kEnd},
    };
    for (const Route& route : routes)
        if (route.url == url)
            return route.kind;
    return Request::kOther;
}

// "/camera/N/rest": the camera's number and "/rest", when N is a plain
// number below `cameras`; else the URL as it is, for the first camera.
std::pair<size_t, std::string_view> camera_of(std::string_view url, size_t cameras)
{
    constexpr std::string_view prefix = "/camera/";
    if (url.substr(0, prefix.size()) != prefix)
        return {0, url};
    const std::string_view rest = url.substr(prefix.size());
    const size_t slash = rest.find('/');
    const std::string_view number = rest.substr(0, slash);
    size_t n = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), n);
    if (slash == std::string_view::npos || error != std::errc{} || end != number.data() + number.size())
        return {cameras, url};
    const std::string_view route = rest.substr(slash);
    // The page and the summary are the whole run's.
    if (n >= cameras || route == "/" || route == "/state")
        return {cameras, url};
    return {n, route};
}

MHD_Result queue(MHD_Connection* connection, unsigned status, MHD_Response* response, const char* type)
{
    if (!response)
        return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, type);
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
    const MHD_Result result = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return result;
}

MHD_Result answer(MHD_Connection* connection, unsigned status, std::string_view body, const char* type)
{
    return queue(connection, status,
                 MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY),
                 type);
}

// The socket bound to `address` and listening, non-blocking; -1 with the
// reason in `why`. `bound` gets the address it took (the port, for port 0).
int listening_socket(const ServeAddress& address, sockaddr_storage* bound, std::string* why)
{
    // Every connection is a descriptor: a flood of them must not leave the
    // camera without one (the usual soft limit is 1024).
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < LiveView::Server::kDescriptors) {
        limit.rlim_cur = std::min(LiveView::Server::kDescriptors, limit.rlim_max);
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(address.port);
    if (const int status = getaddrinfo(address.host.c_str(), port.c_str(), &hints, &found); status != 0)
        {
        *why = gai_strerror(status);
        return -1;
    }
    int fd = -1;
    int bind_errno = 0;
    for (const addrinfo* a = found; a && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0)
            continue;
        const int yes = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &LiveView::Server::kSendBuffer, sizeof LiveView::Server::kSendBuffer);
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &LiveView::Server::kReceiveBuffer,
                   sizeof LiveView::Server::kReceiveBuffer);
        if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd, LiveView::Server::kBacklog) != 0) {
            bind_errno = errno;
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    if (fd < 0) {
        *why = std::strerror(bind_errno ? bind_errno : EADDRNOTAVAIL);
        return -1;
    }
    socklen_t bound_size = sizeof *bound;
    getsockname(fd, reinterpret_cast<sockaddr*>(bound), &bound_size);
    return fd;
}

} // namespace

// The requests and connections that wait, with their time limits: the
// requests suspended until their answer is ready (or their deadline), and
// the connections whose request must come in within kRequestTime.
class Waits {
public:
    using Ready = std::function<bool(const Request&, Clock::time_point)>;

    void connected(Peer* peer) { peers_.insert(peer); }
    void gone(Peer* peer) { peers_.erase(peer); }
    void suspend(Request& request);
    void forget(Request* request) { std::erase(suspended_, request); }
    // Resumes each suspended request that `ready` finds ready.
    void resume_ready(Clock::time_point now, const Ready& ready);
    void resume_all();
    void cut_late_requests(Clock::time_point now);
    // The earliest deadline of a suspended request or of a connection's
    // request, or Clock::time_point::max().
    Clock::time_point next_deadline() const;

private:
    std::set<Peer*> peers_;
    std::vector<Request*> suspended_;
};

void Waits::suspend(Request& request)
{
    request.suspended = true;
    suspended_.push_back(&request);
    MHD_suspend_connection(request.connection);
}

void Waits::resume_ready(Clock::time_point now, const Ready& ready)
{
    auto kept = suspended_.begin();
    for (Request* request : suspended_) {
        if (ready(*request, now)) {
            request->suspended = false;
            MHD_resume_connection(request->connection);
        } else {
            *kept++ = request;
        }
    }
    suspended_.erase(kept, suspended_.end());
}

void Waits::resume_all()
{
    for (Request* request : suspended_) {
        request->suspended = false;
        MHD_resume_connection(request->connection);
    }
    suspended_.clear();
}

// A connection whose request is still not all in after kRequestTime is cut:
// shut down here, the library sees it end and closes it on this thread.
void Waits::cut_late_requests(Clock::time_point now)
{
    for (Peer* peer : peers_) {
        if (!peer->awaiting || peer->cut || now - peer->since < LiveView::Server::kRequestTime)
            continue;
        const MHD_ConnectionInfo* info = MHD_get_connection_info(peer->connection, MHD_CONNECTION_INFO_CONNECTION_FD);
        if (info)
            shutdown(info->connect_fd, SHUT_RDWR);
        peer->cut = true;
    }
}

Clock::time_point Waits::next_deadline() const
{
    Clock::time_point until = Clock::time_point::max();
    for (const Request* request : suspended_)
        until = std::min(until, request->deadline);
    for (const Peer* peer : peers_)
        if (peer->awaiting && !peer->cut)
            until = std::min(until, peer->since + LiveView::Server::kRequestTime);
    return until;
}

// The server proper: the library's daemon on its own thread, its
// callbacks and the routes. Longer than most classes here (some 340 lines
// with its members): the callbacks, the routes and the answers that wait
// all work on the one daemon and the requests it hands them, and the parts
// that stand alone (the waiting requests, the socket) are outside it.
class LiveView::Server::Impl {
public:
    explicit Impl(std::vector<LiveView*> views) : views_(std::move(views)), summaries_(views_) {}
    ~Impl()
    {
        if (wake_fd_ >= 0)
            close(wake_fd_);
    }

    int listen(const ServeAddress& address, std::string* error);
    void run();
    void wake()
    {
        const uint64_t one = 1;
        if (write(wake_fd_, &one, sizeof one) < 0) {
            // Full or gone: the server is awake already, or ends.
        }
    }
    int wake_fd() const { return wake_fd_; }
    std::atomic<bool> stopping{false};
    Admission admission;   // who may ask, set by listen()

private:
    // The library's callbacks, all on the server's thread.
    static MHD_Result on_request(void* self, MHD_Connection* connection, const char* url, const char* method,
                                 const char* version, const char* upload, size_t* upload_size, void** context);
    static void on_completed(void* self, MHD_Connection* connection, void** context,
                             MHD_RequestTerminationCode why);
    static void on_connection(void* self, MHD_Connection* connection, void** context,
                              MHD_ConnectionNotificationCode code);
    static MHD_Result handle(void* self, MHD_Connection* connection, const char* url, const char* method,
                             const char* version, const char* upload, size_t* upload_size, void** context);
    static void* on_uri(void* self, const char* uri, MHD_Connection* connection);
    static void answer_on_socket(MHD_Connection* connection, unsigned status);
    static ssize_t read_stream(void* request, uint64_t position, char* buffer, size_t max);
    static ssize_t next_stream_bytes(void* request, char* buffer, size_t max);

    MHD_Result route(Request& request, bool resumed);
    MHD_Result answer_picture(Request& request, bool resumed, bool png);
    MHD_Result answer_state(Request& request, bool resumed);
    MHD_Result answer_end(Request& request, bool resumed);
    MHD_Result start_stream(Request& request);
    void suspend(Request& request) { waits_.suspend(request); }
    bool ready(const Request& request, Clock::time_point now);
    int poll_timeout(Clock::time_point now);
    static std::shared_ptr<const Picture> newest(const LiveView& view);

    // Why a request whose headers are in is refused before any route: its
    // status, 0 when it may go on.
    static unsigned refusal(const Request& request, const Admission& admission, const char* method,
                            const char* version);

    std::vector<LiveView*> views_;
    Summaries summaries_;
    MHD_Daemon* daemon_ = nullptr;
    int wake_fd_ = -1;
    unsigned streams_ = 0;
    Waits waits_;
};

int LiveView::Server::Impl::listen(const ServeAddress& address, std::string* error)
{
    auto fail = [&](const std::string& why) {
        if (error)
            *error = "cannot listen on " + address.host + ":" + std::to_string(address.port) + ": " + why;
        return -1;
    };
    std::string why;
    sockaddr_storage bound{};
    const int fd = listening_socket(address, &bound, &why);
    if (fd < 0)
        return fail(why);
    admission = Admission(bound, address.names);
    const int bound_port = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                                             : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);

    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Epoll, run from the server's own thread (MHD_run below): the library
    // starts no thread and polls nothing on a timer.
    daemon_ = MHD_start_daemon(
        MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | (bound.ss_family == AF_INET6 ? MHD_USE_IPv6 : 0), 0, nullptr,
        nullptr, &Impl::on_request, this, MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_CONNECTION_LIMIT,
        kMaxConnections, MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory, MHD_OPTION_CONNECTION_TIMEOUT,
        kIdleSeconds, MHD_OPTION_NOTIFY_COMPLETED, &Impl::on_completed, this, MHD_OPTION_NOTIFY_CONNECTION,
        &Impl::on_connection, this, MHD_OPTION_URI_LOG_CALLBACK, &Impl::on_uri, this, MHD_OPTION_END);
    if (!daemon_ || wake_fd_ < 0) {
        if (!daemon_)
            close(fd);
        return fail("the HTTP server did not start");
    }
    return bound_port;
}

// ---- the server's thread -------------------------------------------------------------

void LiveView::Server::Impl::run()
{
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_EPOLL_FD);
    const int epoll_fd = info ? info->epoll_fd : -1;
    Clock::time_point closing_until{};
    pollfd fds[2] = {{epoll_fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    for (;;) {
        uint64_t count;
        if (fds[1].revents && read(wake_fd_, &count, sizeof count) < 0) {
            // Read by an earlier turn: nothing to clear.
        }
        const Clock::time_point now = Clock::now();
        if (stopping.load() && closing_until == Clock::time_point{})
            closing_until = now + kCloseTime;
        waits_.resume_ready(now, [this](const Request& request, Clock::time_point at) { return ready(request, at); });
        waits_.cut_late_requests(now);
        MHD_run(daemon_);
        if (closing_until != Clock::time_point{}) {
            const MHD_DaemonInfo* open = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_CURRENT_CONNECTIONS);
            if ((open && open->num_connections == 0) || Clock::now() >= closing_until)
                break;
        }
        fds[1].revents = 0;
        poll(fds, 2, closing_until != Clock::time_point{} ? 10 : poll_timeout(Clock::now()));
    }
    // Nothing may stay suspended when the library stops.
    waits_.resume_all();
    MHD_run(daemon_);
    MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
}

// Until the library's next timeout, the next request that waits for a
// time, or the next connection too late with its request.
int LiveView::Server::Impl::poll_timeout(Clock::time_point now)
{
    Clock::time_point until = Clock::time_point::max();
    MHD_UNSIGNED_LONG_LONG library_ms = 0;
    if (MHD_get_timeout(daemon_, &library_ms) == MHD_YES)
        until = now + std::chrono::milliseconds(library_ms);
    until = std::min(until, waits_.next_deadline());
    if (until == Clock::time_point::max())
        return -1;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    return static_cast<int>(std::clamp<int64_t>(ms, 0, 60000));
}

bool LiveView::Server::Impl::ready(const Request& request, Clock::time_point now)
{
    if (stopping.load() || now >= request.deadline)
        return true;
    if (request.kind == Request::kRefused || request.kind == Request::kEnd)
        return false;
    if (request.kind == Request::kState || request.kind == Request::kMetrics) {
        // Every camera asked has posted since.
        for (size_t i = 0; i < views_.size(); ++i)
            if (request.posts[i] != 0 && views_[i]->state_.posts() == request.posts[i] && !views_[i]->stopping_.load())
                return false;
        return true;
    }
    if (request.view->stopping_.load())
        return true;
    const auto picture = newest(*request.view);
    return picture && picture->number > request.after && (request.kind != Request::kPng || picture->png);
}

std::shared_ptr<const LiveView::Picture> LiveView::Server::Impl::newest(const LiveView& view)
{
    std::lock_guard lock(view.mutex_);
    return view.picture_;
}

// ---- the library's callbacks -------------------------------------------------------------

namespace {
Peer* peer_of(MHD_Connection* connection)
{
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<Peer*>(info->socket_context) : nullptr;
}
} // namespace

void LiveView::Server::Impl::on_connection(void* self, MHD_Connection* connection, void** context,
                                           MHD_ConnectionNotificationCode code)
{
    auto& impl = *static_cast<Impl*>(self);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        auto* peer = new Peer{connection, Clock::now()};
        impl.waits_.connected(peer);
        *context = peer;
    } else if (auto* peer = static_cast<Peer*>(*context)) {
        impl.waits_.gone(peer);
        if (peer->pending) {
            impl.waits_.forget(peer->pending);
            delete peer->pending;
        }
        delete peer;
        *context = nullptr;
    }
}

MHD_Result LiveView::Server::Impl::on_request(void* self, MHD_Connection* connection, const char* url,
                                              const char* method, const char* version, const char* upload,
                                              size_t* upload_size, void** context)
{
    return guarded(
        "the live view's request", [&] { return handle(self, connection, url, method, version, upload, upload_size, context); },
        MHD_NO);
}

// The raw URI, before the library parses and unescapes it (a "%00" cuts
// the path it hands on): the request starts here.
void* LiveView::Server::Impl::on_uri(void* self, const char* uri, MHD_Connection* connection)
{
    return guarded(
        "the live view's request",
        [&] {
            auto* request = new Request;
            request->server = static_cast<Impl*>(self);
            request->connection = connection;
            request->uri = Admission::inspect(uri);
            if (Peer* peer = peer_of(connection))
                peer->pending = request;
            // The library would next store every query argument in the
            // connection's memory and, out of it, close without a word.
            if (request->uri.too_long)
                answer_on_socket(connection, MHD_HTTP_URI_TOO_LONG);
            return request;
        },
        static_cast<Request*>(nullptr));
}

// A refusal written on the socket itself, which carries nothing else yet,
// and the end of what krocap sends on it: for a request the library could
// not answer (see on_uri) or whose connection stays a while (a body).
void LiveView::Server::Impl::answer_on_socket(MHD_Connection* connection, unsigned status)
{
    const std::string reason = status == MHD_HTTP_URI_TOO_LONG ? "URI Too Long" : "Content Too Large";
    const std::string text = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                             "\r\nConnection: close\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n\r\n" +
                             std::to_string(status) + "\n";
    const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    if (!info)
        return;
    if (send(info->connect_fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0)
        shutdown(info->connect_fd, SHUT_WR);
}

unsigned LiveView::Server::Impl::refusal(const Request& request, const Admission& admission, const char* method,
                                         const char* version)
{
    MHD_Connection* const c = request.connection;
    if (request.uri.too_long)
        return MHD_HTTP_URI_TOO_LONG;
    const char* host = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_HOST);
    if (!host)
        return std::strcmp(version, MHD_HTTP_VERSION_1_0) == 0 ? 0u : MHD_HTTP_BAD_REQUEST;
    if (!admission.names_this_view(host))
        return MHD_HTTP_MISDIRECTED_REQUEST;
    if (request.uri.nul)
        return MHD_HTTP_BAD_REQUEST;
    // No route takes a body: refused before a byte of it is read.
    const char* length = MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
    if (MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING) ||
        (length && std::strspn(length, "0") != std::strlen(length)))
        return MHD_HTTP_CONTENT_TOO_LARGE;
    // Nothing here changes the camera.
    if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 && std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0)
        return MHD_HTTP_METHOD_NOT_ALLOWED;
    return 0;
}

MHD_Result LiveView::Server::Impl::handle(void* self, MHD_Connection* connection, const char* url,
                                          const char* method, const char* version, const char*,
                                          size_t* upload_size, void** context)
{
    auto& impl = *static_cast<Impl*>(self);
    auto* request = static_cast<Request*>(*context);
    if (!request || !request->headers_in) {
        // The headers are in: the connection is no longer late with them.
        if (const MHD_ConnectionInfo* info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT))
            if (auto* peer = static_cast<Peer*>(info->socket_context))
                peer->awaiting = false;
        if (!request) {
            request = new Request;
            request->server = &impl;
            request->connection = connection;
            *context = request;
        }
        request->headers_in = true;
        const auto [camera, route] = camera_of(url, impl.views_.size());
        request->kind = camera < impl.views_.size() ? kind_of(route) : Request::kOther;
        request->view = impl.views_[camera < impl.views_.size() ? camera : 0];
        // A line too long was answered already (on_uri).
        if (request->uri.too_long)
            return MHD_NO;
        // Refused at once: an answer queued before the whole request is in
        // makes the library close the connection after it, unread.
        const unsigned status = refusal(*request, impl.admission, method, version);
        if (status == MHD_HTTP_CONTENT_TOO_LARGE) {
            // Answered and half closed at once, then held unread for the
            // idle time before the library closes it: a client pushing a
            // body fills its buffers and waits, instead of reconnecting in
            // a loop that would cost a connection's set-up each time.
            answer_on_socket(connection, status);
            request->kind = Request::kRefused;
            request->deadline = Clock::now() + std::chrono::seconds(kIdleSeconds);
            impl.suspend(*request);
            return MHD_YES;
        }
        if (status)
            return answer(connection, status, std::to_string(status) + "\n", "text/plain");
        // Answered once the whole request is in.
        return MHD_YES;
    }
    // A refused body's connection ends when its time is up.
    if (request->kind == Request::kRefused)
        return MHD_NO;
    if (*upload_size != 0) {
        *upload_size = 0;   // cannot come: a body was refused with the headers
        return MHD_YES;
    }
    const bool resumed = request->started;
    request->started = true;
    return impl.route(*request, resumed);
}

void LiveView::Server::Impl::on_completed(void* self, MHD_Connection* connection, void** context,
                                          MHD_RequestTerminationCode why)
{
    auto& impl = *static_cast<Impl*>(self);
    auto* request = static_cast<Request*>(*context);
    if (!request)
        return;
    *context = nullptr;
    if (request->watching)
        request->view->watch(-1);
    if (request->kind == Request::kStream && request->watching) {
        --impl.streams_;
        // A viewer that took nothing for the idle time (or whose socket
        // failed) is dropped.
        if (why == MHD_REQUEST_TERMINATED_TIMEOUT_REACHED || why == MHD_REQUEST_TERMINATED_WITH_ERROR)
            request->view->dropped_clients_.fetch_add(1);
    }
    impl.waits_.forget(request);
    Peer* const peer = peer_of(connection);
    if (peer && peer->pending == request)
        peer->pending = nullptr;
    delete request;
    // The connection's next request is awaited from now.
    if (peer) {
        peer->awaiting = true;
        peer->since = Clock::now();
    }
}

// ---- the routes -----------------------------------------------------------------------------

MHD_Result LiveView::Server::Impl::route(Request& request, bool resumed)
{
    MHD_Connection* const c = request.connection;
    switch (request.kind) {
    case Request::kPage: {
        const std::string_view page = serve_page();
        return queue(c, MHD_HTTP_OK,
                     MHD_create_response_from_buffer(page.size(), const_cast<char*>(page.data()),
                                                     MHD_RESPMEM_PERSISTENT),
                     "text/html; charset=utf-8");
    }
    case Request::kState:
    case Request::kMetrics:
        return answer_state(request, resumed);
    case Request::kEnd:
        return answer_end(request, resumed);
    case Request::kCsv: {
        std::string csv = frame_csv_header();
        for (const FrameRecord& record : request.view->records_.snapshot())
            csv += frame_csv_line(record);
        return answer(c, MHD_HTTP_OK, csv, "text/csv");
    }
    case Request::kSnapshot:
        return answer_picture(request, resumed, false);
    case Request::kPng:
        return answer_picture(request, resumed, true);
    case Request::kStream:
        return resumed ? MHD_YES : start_stream(request);
    case Request::kOther:
    case Request::kRefused:
        break;
    }
    return answer(c, MHD_HTTP_NOT_FOUND, "404\n", "text/plain");
}

// One picture made for this request: the encoder works while it waits.
MHD_Result LiveView::Server::Impl::answer_picture(Request& request, bool resumed, bool png)
{
    LiveView& view = *request.view;
    if (!resumed) {
        if (png)
            view.png_wanted_.store(true);
        const auto picture = newest(view);
        request.after = picture ? picture->number : 0;
        request.deadline = Clock::now() + kSnapshotWait;
        request.watching = true;
        view.watch(+1);
        suspend(request);
        return MHD_YES;
    }
    const auto picture = newest(view);
    const bool fits = !stopping.load() && !view.stopping_.load() && picture && picture->number > request.after && (!png || picture->png);
    if (!fits)
        return answer(request.connection, MHD_HTTP_SERVICE_UNAVAILABLE, "no frame came\n", "text/plain");
    return png ? answer(request.connection, MHD_HTTP_OK, *picture->png, "image/png")
               : answer(request.connection, MHD_HTTP_OK, picture->jpeg, "image/jpeg");
}

MHD_Result LiveView::Server::Impl::answer_state(Request& request, bool resumed)
{
    if (!resumed) {
        // A camera whose copy is too old copies its report on its next
        // frame, and its board wakes this thread when it has.
        request.posts.assign(views_.size(), 0);
        bool waits = false;
        for (size_t i = 0; i < views_.size(); ++i)
            if (!views_[i]->state_.fresh(kStateFresh)) {
                request.posts[i] = views_[i]->state_.ask();
                waits = true;
            }
        if (waits) {
            request.deadline = Clock::now() + kStateWait;
            suspend(request);
            return MHD_YES;
        }
    }
    if (request.kind == Request::kMetrics)
        return answer(request.connection, MHD_HTTP_OK, summaries_.metrics(), kMetricsType);
    return answer(request.connection, MHD_HTTP_OK, summaries_.state(), "application/json");
}

// Waits until krocap ends, to answer with the last summary (200), or for
// kEndWait (204: ask again): a page learns why krocap ended.
MHD_Result LiveView::Server::Impl::answer_end(Request& request, bool resumed)
{
    if (!resumed) {
        request.deadline = Clock::now() + kEndWait;
        suspend(request);
        return MHD_YES;
    }
    if (!stopping.load())
        return answer(request.connection, MHD_HTTP_NO_CONTENT, "", "text/plain");
    return answer(request.connection, MHD_HTTP_OK, summaries_.state(), "application/json");
}

MHD_Result LiveView::Server::Impl::start_stream(Request& request)
{
    if (streams_ >= kMaxStreams)
        return answer(request.connection, MHD_HTTP_SERVICE_UNAVAILABLE, "too many viewers\n", "text/plain");
    MHD_Response* response =
        MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, kStreamBlock, &Impl::read_stream, &request, nullptr);
    if (!response)
        return MHD_NO;
    // Parts one after the other until the connection closes: no chunked
    // framing around them, as every MJPEG client expects.
    MHD_set_response_options(response, MHD_RF_HTTP_1_0_COMPATIBLE_STRICT, MHD_RO_END);
    ++streams_;
    request.watching = true;
    request.view->watch(+1);
    return queue(request.connection, MHD_HTTP_OK, response, kStreamType.c_str());
}

// The next bytes of a /stream client: the rest of its part, else the newest
// picture's part, else it waits (suspended) for one. Every client gets the
// same encoded picture; one that is slower than the pictures skips some.
ssize_t LiveView::Server::Impl::read_stream(void* context, uint64_t, char* buffer, size_t max)
{
    return guarded(
        "the live view's stream", [&] { return next_stream_bytes(context, buffer, max); },
        static_cast<ssize_t>(MHD_CONTENT_READER_END_WITH_ERROR));
}

ssize_t LiveView::Server::Impl::next_stream_bytes(void* context, char* buffer, size_t max)
{
    auto& request = *static_cast<Request*>(context);
    Impl& impl = *request.server;
    if (impl.stopping.load() || request.view->stopping_.load())
        return MHD_CONTENT_READER_END_OF_STREAM;
    if (!request.picture || request.sent == request.picture->part.size()) {
        auto picture = newest(*request.view);
        if (!picture || picture->number <= request.after) {
            impl.suspend(request);
            return 0;
        }
        request.after = picture->number;
        request.picture = std::move(picture);
        request.sent = 0;
    }
    const std::string& part = request.picture->part;
    const size_t n = std::min(max, part.size() - request.sent);
    std::memcpy(buffer, part.data() + request.sent, n);
    request.sent += n;
    return static_cast<ssize_t>(n);
}

// ---- the view's side ------------------------------------------------------------------------

LiveView::Server::Server(std::vector<LiveView*> views) : views_(views), impl_(std::make_unique<Impl>(std::move(views)))
{
}

LiveView::Server::~Server()
{
    stop();
}

int LiveView::Server::listen(const ServeAddress& address, std::string* error)
{
    const int port = impl_->listen(address, error);
    if (port >= 0) {
        for (LiveView* view : views_)
            view->state_.wake_with(impl_->wake_fd());
        thread_ = std::thread([this] { guarded("the live view's server", [this] { impl_->run(); }); });
    }
    return port;
}

const Admission& LiveView::Server::admission() const
{
    return impl_->admission;
}

void LiveView::Server::wake()
{
    impl_->wake();
}

void LiveView::Server::stop()
{
    if (!thread_.joinable())
        return;
    for (LiveView* view : views_)
        view->state_.wake_with(-1);
    impl_->stopping.store(true);
    wake();
    thread_.join();
}

} // namespace krocap
