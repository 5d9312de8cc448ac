/*
 * The engine of krocap: what the front ends (outputs/, view/, cli/) may use
 * of it, and all they may use. It loads the plugin, runs each camera's
 * instance on a streaming thread of its own over the shared downstream
 * workers, watches start, reads back what the driver granted, counts the
 * driver's sequence and handles the signals.
 *
 * In: a run's configuration (the common options and one Options per camera).
 * Out: each camera's frames and per-frame records through the
 * FrameObservers attached to it, a Report per camera and the RunTotals,
 * and RunEvents for what a person is told while it runs.
 */
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config.h"    // Options: a camera's configuration
#include "guard.h"     // guarded: thread bodies that let no exception out
#include "frames.h"    // PlaneView, planes_of, FrameRecord and its CSV line
#include "health.h"    // Health, health_of: a camera's state at a glance
#include "picture.h"   // DeviceFormat, Image: a frame as a picture
#include "signals.h"   // SignalWatch
#include "summary.h"   // Report, RunTotals, to_json

namespace krocap {

// How a camera's frames look once the driver granted its format.
struct FrameShape {
    DeviceFormat format;
    // Blocks of multi-planar buffers span the whole mapped plane: each
    // plane's driver size, 0 for no limit (see planes_of).
    uint32_t plane_limit[3] = {0, 0, 0};
};

// The camera status read back with getformat while the stream runs.
using StatusReader = std::function<std::vector<std::pair<std::string, int32_t>>()>;

// What a front end does with one camera's frames. The calls come in this
// order; each has a default that does nothing.
class FrameObserver {
public:
    virtual ~FrameObserver() = default;

    // Before the node is touched: why the camera cannot run (a path that
    // cannot be written, named with its option), empty when it can.
    virtual std::string check() { return {}; }
    // After the node is found, before the instance is made: opens what it
    // writes; the message on failure ends the camera ("output failed").
    virtual std::string open() { return {}; }
    // On the streaming thread, before the first frame.
    virtual void begin(const FrameShape&, const StatusReader&) {}
    // On the streaming thread, as create hands the frame out; the frame
    // is the caller's, valid for the call (take a reference to keep it).
    virtual void created(uint64_t /*number*/, KroBuffer* /*frame*/) {}
    // Whether it follows the run live, and whether it wants the summary so
    // far now (report_so_far, with the next frame).
    virtual bool live() const { return false; }
    virtual bool wants_report() const { return false; }
    virtual void report_so_far(Report) {}
    // On a worker, as the frame arrives downstream, and just before it is
    // released: its planes in place.
    virtual void arrived(uint64_t /*number*/, std::span<const PlaneView>) {}
    virtual bool watches_release() const { return false; }
    virtual void releasing(uint64_t /*number*/, std::span<const PlaneView>) {}
    // The per-frame records, complete, when it wants them: `record` in
    // frame order under the queue's lock (keep it short), `records` as a
    // release completes them, outside it.
    virtual bool wants_records() const { return false; }
    virtual void record(const FrameRecord&) {}
    virtual void records(const std::vector<FrameRecord>&) {}
    // Its output takes no more (the reader of a pipe went away): the
    // camera's capture ends there, cleanly, as after Ctrl-C. Asked on the
    // streaming thread after each frame.
    virtual bool ended() const { return false; }
    // On the streaming thread once no more frames come.
    virtual void end() {}
    // After stop and finalize: what it wrote goes into the report
    // (report.files, report.notes); a file asked for and not written is the
    // failure's message, empty when all went well.
    virtual std::string finish(Report&) { return {}; }
};

// What the run tells as it goes.
class RunEvents {
public:
    struct Failure {
        std::string reason;    // the summary's exit reason, e.g. "serve failed"
        std::string message;
    };
    virtual ~RunEvents() = default;
    // The devices are served and no camera has started: the moment for a
    // front end to bind what it serves. A failure ends the run.
    virtual std::optional<Failure> ready() { return std::nullopt; }
    // A failure of the run or of a camera, in one line.
    virtual void failed(const std::string& message) = 0;
    // With one camera, on its streaming thread: frames so far, frames
    // held downstream and the newest frame's pts.
    virtual void progress(uint64_t /*frames*/, uint32_t /*held*/, int64_t /*pts_us*/) {}
};

class Camera;

// One run: the plugin loaded once, every camera opened, each streaming on
// its own thread, then stopped and finished.
class Run {
public:
    Run(const Options& common, const std::vector<Options>& cameras, SignalWatch& signals, RunEvents& events);
    ~Run();
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    size_t cameras() const { return cameras_.size(); }
    const Options& camera_options(size_t camera) const;
    const Report& report(size_t camera) const;
    // Before execute(): `observer` watches the camera's frames. It must
    // outlive execute().
    void observe(size_t camera, FrameObserver& observer);

    // 0 when every camera completed (or was interrupted), 1 otherwise.
    int execute();

    std::vector<const Report*> reports() const;
    const RunTotals& totals() const { return totals_; }

private:
    int fail(const std::string& reason, const std::string& message);
    bool prepare_devices();
    void warn_of_holding(uint32_t threads, uint32_t hold) const;

    const Options& o_;
    SignalWatch& signals_;
    RunEvents& events_;
    std::string plugin_path_;
    std::vector<std::unique_ptr<Camera>> cameras_;
    RunTotals totals_;
};

// The plugin krocap runs when none is named: beside it, in the installed
// plugin folder, else in the build tree.
std::string default_plugin_path();
// Why the plugin at `path` cannot be loaded without opening it (it is
// missing, or not a regular file); empty when it may be.
std::string check_plugin_file(const std::string& path);

} // namespace krocap
