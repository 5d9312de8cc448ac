/*
 * The HTTP side of the live view: GNU libmicrohttpd driven by one thread of
 * the view's own, which sleeps in poll() until a socket, a new picture or a
 * fresh summary needs it. Requests that must wait (a snapshot for its
 * picture, /state for the streaming thread's copy, /stream between pictures)
 * are suspended, not parked on a thread; read-only routes, bounded header
 * memory, short timeouts and a bound on the time a request may take to
 * arrive, so that no client can hold the view (and never the capture).
 */
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "admission.h"
#include "model.h"

namespace krocap {

class LiveView::Server {
public:
    // /stream clients at once; connections at once (each a descriptor:
    // enough are asked for at listen()).
    static constexpr unsigned kMaxStreams = 32;
    static constexpr unsigned kMaxConnections = 2048;
    static constexpr int kBacklog = 1024;
    static constexpr rlim_t kDescriptors = 4096;
    // A connection's memory: its request line and headers must fit, else
    // 414 or 431. Small, so a flood of connections costs little.
    static constexpr size_t kConnectionMemory = 16 * 1024;
    // Accepted connections take the listener's send buffer size: a small
    // one, so that a viewer that stops reading fills it (and times out) in
    // seconds, not after megabytes of pictures.
    static constexpr int kSendBuffer = 8 * 1024;
    // And a small receive buffer: a request is its line and headers (a
    // body is refused), and a client pushing a body it was refused can put
    // no more than this in the kernel before the connection closes.
    static constexpr int kReceiveBuffer = 16 * 1024;
    // A connection without progress for this long is closed (an idle
    // keep-alive one, a viewer that stopped reading).
    static constexpr unsigned kIdleSeconds = 1;
    // A request's line and headers must have come this long after the
    // connection opened or its previous answer went: a client sending a
    // byte a second keeps the idle timer happy but not this one.
    static constexpr std::chrono::seconds kRequestTime{3};

    // The views it shows: the first as /..., every one as /camera/N/...
    explicit Server(std::vector<LiveView*> views);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // The port bound, or -1 with the reason in `error`.
    int listen(const ServeAddress& address, std::string* error);
    // Who it answers and the URL it prints, once it listens.
    const Admission& admission() const;
    // Answers what waits (the view is stopping), closes every connection.
    void stop();
    // From any thread: a picture or a summary came; the server looks at
    // what waits for one.
    void wake();

    class Impl;

private:
    std::vector<LiveView*> views_;
    std::unique_ptr<Impl> impl_;
    std::thread thread_;
};

} // namespace krocap
