/*
 * One camera of a krocap run: its options, its plugin instance, its
 * streaming thread's loop (one create per frame, every frame handed to the
 * shared downstream workers through the camera's feed), the observers that
 * see its frames and its report. The run makes one per --device.
 *
 * Over 300 lines with its members: open (with its report of a failed
 * start), the streaming loop, the granted read-back and finish all work on
 * the one instance and report, and split apart would hand both back and
 * forth. What stands alone is outside it: the start watch, the granted
 * read-back's comparison, the sequence count, the node queries, the
 * downstream workers and every output.
 */
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "checks.h"
#include "downstream.h"
#include "engine.h"
#include "krohost/host.h"
#include "krohost/loader.h"
#include "sequence.h"
#include "start_watch.h"

namespace krocap {

class Camera {
public:
    Camera(const Options& options, const std::string& plugin_path, RunEvents& events);
    Camera(const Camera&) = delete;
    Camera& operator=(const Camera&) = delete;

    const Options& options() const { return o_; }
    const Report& report() const { return r_; }
    bool failed() const { return r_.exit_status != 0; }
    Downstream::Feed& feed() { return feed_; }
    // The trace context of the instance, to tell its traces apart (null
    // before open or after a failed one).
    void* trace_context() const;

    // Opens the outputs, makes the instance, configures it through
    // setformat and starts it. False, with the report saying why, when any
    // step fails; the instance is then stopped and finalized already.
    // `signals`, when given, is told what start waits for.
    bool open(const krohost::Plugin& plugin, SignalWatch* signals = nullptr);
    // From the trace hook: whether the camera takes this trace of its
    // instance itself rather than have it echoed (start's attempts, the
    // plugin's warnings about planes smaller than the frame, its traces of
    // gaps in the driver's sequence).
    bool take_trace(const krohost::TraceRecord& record);
    // The streaming loop, on the camera's own thread: create, hand over,
    // until the frame count, a failure or the signal. `progress`, when set,
    // is told of every frame, with its pts.
    void stream(Downstream& downstream, const SignalWatch& signals,
                const std::function<void(uint64_t frames, uint32_t held, int64_t pts_us)>& progress);
    // From the trace hook, on the streaming thread: the plugin waits for a
    // free buffer.
    void plugin_waits(Downstream& downstream);
    // After the workers let every frame go: status, stop, finalize, error
    // posts, pictures and the verdict.
    void finish(const SignalWatch& signals);
    // The whole process's CPU per frame of the run, for the report.
    void set_process_cpu(uint64_t ns_per_frame) { r_.cpu_ns_per_frame = ns_per_frame; }
    // Before open(): a front end that sees this camera's frames.
    void observe(FrameObserver& observer) { observers_.push_back(&observer); }

private:
    void fail(const std::string& reason, const std::string& message);
    void count_late(Report& r) const;
    std::vector<std::pair<std::string, int32_t>> status_values();
    void read_status();
    // The summary so far, exit reason `reason`, to the observers for which
    // `wants` holds.
    void post_report(uint64_t number, int64_t first_frame_ns, int64_t process_cpu_before, const char* reason,
                     bool (FrameObserver::*wants)() const);
    void start_records();
    // The observers for which `wants` holds now.
    std::vector<FrameObserver*> observers_that(bool (FrameObserver::*wants)() const) const;
    void take_error_posts();
    void read_back_granted(bool multi_planar);
    void explain_small_planes();
    void count_frame(KroBuffer* buffer, uint64_t number, const FramePicture& picture);
    void follow_still(int64_t arrived_ns);
    void judge_picture();

    const Options o_;
    RunEvents& events_;
    Report r_;
    std::vector<FrameObserver*> observers_;
    std::vector<FrameObserver*> release_watchers_;   // those that look at frames before their release
    std::unique_ptr<krohost::Instance> instance_;
    FrameShape shape_;
    std::atomic<uint64_t> frame_bytes_{0};
    std::atomic<uint64_t> buffer_waits_{0};
    Downstream::Feed feed_;
    bool streaming_ = false;
    bool capture_failed_ = false;
    bool output_ended_ = false;          // an observer's output took no more
    bool live_ = false;                  // an observer wants the summary so far
    bool not_granted_ = false;           // --strict, and the driver adjusted what was asked
    std::string letterboxed_;            // the picture fills only part of the buffer: the line saying so
    std::string substituted_;            // the driver gives another format than asked: the line saying so
    int64_t silent_ns_ = 0;              // the capture ended on a wait with no frame and no error: its length
    std::unique_ptr<StartWatch> start_watch_;
    std::atomic<bool> starting_{false};
    std::unique_ptr<RecordQueue> records_;   // when an observer wants the per-frame records
    uint64_t sequence_ = 0;               // the driver's, relative to the first frame
    bool sequence_traced_ = false;        // the plugin traces gaps in the driver's sequence (known at open)
    SequenceCount sequence_count_;        // from those traces
    std::vector<std::string> blobs_kept_;     // the plugin's traces of blob files it refused
    std::vector<std::string> small_planes_;   // the plugin's warnings of planes below the frame's height
    std::unique_ptr<PictureChecks> checks_;   // on the streaming thread, from the first frame
    std::optional<BarsPattern> bars_pattern_; // --expect bars: the test pattern switched to, put back at the end
};

// The time downstream waits, while a plugin has no free buffer, before it
// lets a frame go early: three intervals, at least 50 ms.
std::chrono::milliseconds stall_time(const FrameInterval& interval);

// The plugin traces everything at one level; warnings and errors are told
// apart by what they say.
bool is_problem(const std::string& text);

} // namespace krocap
