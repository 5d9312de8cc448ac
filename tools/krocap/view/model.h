/*
 * krocap --serve: a live view of the capture over HTTP. One page carried
 * inside krocap, the picture as multipart JPEG, single JPEG and PNG
 * snapshots, the summary as JSON and the last frames' records as CSV.
 *
 * The streaming loop talks to it through three narrow hooks, none of which
 * waits for a viewer: offer() hands the newest frame over (one atomic
 * exchange, and only when the encoder asked for one), the state board takes a
 * copy of the summary when a reader asked for a fresh one, and the frame
 * records note when frames are created and released. Pictures are converted
 * and encoded on a thread of their own, only while someone watches, at most
 * at the view's rate; every client gets the same encoded frame.
 */
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/engine.h"
#include "view.h"

namespace krocap {

// Where to listen: "[ADDR:]PORT"; the address defaults to the loopback one.
struct ServeAddress {
    std::string host = "127.0.0.1";
    uint16_t port = 0;   // 0: any free port
    std::vector<std::string> names;   // --serve-host: the names it answers besides its own
};
std::optional<ServeAddress> parse_serve_address(const std::string& text);

// The last kCapacity records: a fixed ring, so a long run's memory stays
// flat. Readers copy it under a lock no streaming thread takes.
class FrameRing {
public:
    static constexpr size_t kCapacity = kLiveRecords;
    void add(const FrameRecord& record);
    // Oldest first.
    std::vector<FrameRecord> snapshot() const;

private:
    mutable std::mutex mutex_;
    std::unique_ptr<FrameRecord[]> ring_ = std::make_unique<FrameRecord[]>(kCapacity);
    uint64_t added_ = 0;
};


// The boundary between the JPEG parts of /stream.
inline constexpr const char* kStreamBoundary = "krocapframe";

// ---- the summary, live -----------------------------------------------------------

// The run's report as the streaming thread last copied it, and its JSON.
// A reader that finds the copy too old asks for a fresh one; the streaming
// thread sees the request with one relaxed load per frame and never waits
// for the board: when a reader holds it, the next frame posts instead. A
// post wakes the server (its descriptor written), which answers whoever
// waited for it. Nothing here waits.
class StateBoard {
public:
    using Clock = std::chrono::steady_clock;
    bool wanted() const { return wanted_.load(std::memory_order_relaxed); }
    void post(Report report);

    // The reader's side: whether the copy is at most `fresh` old; asking for
    // a fresh one (the number of copies so far, to tell when it came); the
    // newest copy.
    bool fresh(std::chrono::milliseconds fresh);
    uint64_t ask();
    uint64_t posts();
    Report report();
    // The newest copy's health now, without copying it.
    Health health();
    // The last copy of a stream that ended: it must not be lost to a
    // reader holding the board, as no next frame posts instead.
    void post_last(Report report);
    // An eventfd written after each post, or -1.
    void wake_with(int fd) { wake_fd_.store(fd); }

private:
    void store(Report report, std::unique_lock<std::mutex>& lock);

    std::atomic<bool> wanted_{false};
    std::atomic<int> wake_fd_{-1};
    std::mutex mutex_;
    uint64_t posts_ = 0;
    Clock::time_point posted_at_{};
    Report report_;
};

// ---- the server ------------------------------------------------------------------------

// One camera's view: it watches the camera's frames as an observer of the
// engine, encodes pictures and keeps the summary and the records for the
// HTTP side, which reads them as a friend (LiveView::Server).
class LiveView : public FrameObserver {
public:
    struct Settings {
        ServeAddress address;
        double fps = 10;              // pictures per second at most
        bool isp = false;             // refresh the camera status every second
        RunTotals totals;             // the run's settings, for the summary
    };
    using StatusReader = std::function<std::vector<std::pair<std::string, int32_t>>()>;

    explicit LiveView(const Settings& settings);
    ~LiveView();
    LiveView(const LiveView&) = delete;
    LiveView& operator=(const LiveView&) = delete;

    // Before frames come: how to tell the server that a picture or a
    // summary came for it.
    void wake_with(std::function<void()> wake) { wake_ = std::move(wake); }

    // The engine's side (see FrameObserver).
    void begin(const FrameShape& shape, const StatusReader& status) override
    {
        begin_frames(shape.format, shape.plane_limit, status);
    }
    void created(uint64_t, KroBuffer* frame) override { offer(frame); }
    bool live() const override { return true; }
    bool wants_report() const override { return state_.wanted(); }
    void report_so_far(Report report) override
    {
        if (report.exit_reason == "capturing")
            state_.post(std::move(report));
        else
            state_.post_last(std::move(report));
    }
    bool wants_records() const override { return true; }
    void records(const std::vector<FrameRecord>& completed) override
    {
        for (const FrameRecord& record : completed)
            records_.add(record);
    }
    void end() override { end_frames(); }


    // Before the first frame: how frames look, and how to read the camera
    // status (on the view's own thread, while the stream runs).
    void begin_frames(const DeviceFormat& format, const uint32_t (&plane_limit)[3], StatusReader status);
    // From the streaming thread: the newest frame, taken only when the
    // encoder waits for one. The caller still owns its reference.
    void offer(KroBuffer* buffer)
    {
        if (want_frame_.load(std::memory_order_relaxed) && want_frame_.exchange(false))
            hand_over(buffer);
    }
    // From the streaming thread once no more frames come: stops the encoder
    // and the status reader and releases the frame it held; what waits for
    // this camera is answered.
    void end_frames();

    StateBoard& state() { return state_; }
    FrameRing& records() { return records_; }

    // What the view did, for tests and the summary.
    uint64_t pictures() const { return pictures_.load(); }
    uint64_t dropped_clients() const { return dropped_clients_.load(); }

    struct Picture;       // one encoded frame
    class Server;         // the HTTP side
    class Summaries;      // /state and /metrics, made once per change

private:
    void hand_over(KroBuffer* buffer);
    void encode_loop();
    void status_loop();
    struct Encoder;
    bool encode(KroBuffer* buffer, Encoder& encoder);
    std::optional<std::string> jpeg_of(std::span<const PlaneView> planes, Encoder& encoder) const;
    // A viewer comes (+1) or goes (-1); the encoder works while there are any.
    void watch(int change);
    // The summary of every camera, as --json prints it, from the copies
    // posted; each camera's copy with the status the view read.
    static std::string state_json(const std::vector<LiveView*>& views);
    static std::vector<Report> posted_reports(const std::vector<LiveView*>& views);
    Report posted_report(const Report& posted) const;

    const Settings settings_;
    std::function<void()> wake_;       // the server that shows this view
    StateBoard state_;
    FrameRing records_;

    DeviceFormat format_;
    uint32_t plane_limit_[3] = {0, 0, 0};
    StatusReader read_status_;

    // The encoder's side: a frame is asked for, handed over in `slot_`.
    std::atomic<bool> want_frame_{false};
    std::atomic<KroBuffer*> slot_{nullptr};
    std::atomic<bool> stopping_{false};
    std::thread encoder_;
    std::thread status_thread_;

    mutable std::mutex mutex_;
    // Each waits on its own: a viewer's notice for the encoder must not wake
    // the status reader instead.
    std::condition_variable demand_;     // for the encoder alone: a viewer came, or stopping
    std::condition_variable stopped_;    // for the status reader: stopping
    int watchers_ = 0;                   // /stream clients and snapshot requests waiting
    std::atomic<bool> png_wanted_{false};
    std::shared_ptr<const Picture> picture_;
    std::vector<std::pair<std::string, int32_t>> status_;
    bool frames_begun_ = false;

    std::atomic<uint64_t> pictures_{0};
    std::atomic<uint64_t> dropped_clients_{0};
};

struct LiveView::Picture {
    uint64_t number = 0;
    std::string jpeg;
    std::string part;                 // the JPEG as one part of /stream, headers and all
    std::optional<std::string> png;   // made only when a PNG was asked for
};

} // namespace krocap
