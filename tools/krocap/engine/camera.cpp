#include "camera.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <iostream>

#include "granted.h"
#include "node.h"
#include "precheck.h"
#include "probe.h"

namespace krocap {
namespace {

// A real camera does not send 30 replies in a row the plugin must refuse (a
// second of nothing but broken frames at 30 fps); a node that does is broken.
constexpr int kRefusedInARowLimit = 30;
// A refused reply comes back within a frame interval; a null after the
// plugin waited out its whole frame wait (three waits of a second) is a
// camera that went quiet, and ends the capture as before.
constexpr int64_t kRefusalMaxWaitNs = 2'000'000'000;
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;

std::string trimmed(std::string text)
{
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.pop_back();
    return text;
}

int64_t clock_ns(clockid_t clock)
{
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The driver format the user named, for when the node cannot be asked.
DeviceFormat assumed_format(const Options& o)
{
    DeviceFormat f;
    f.fourcc = driver_format_for(o.pixelformat, o.mplane);
    const uint32_t planes = o.mplane.value_or(1);
    f.width = o.width;
    f.height = o.height;
    f.planes = std::min<uint32_t>(std::max<uint32_t>(planes, 1), 3);
    f.multi_planar = planes > 1;
    return f;
}

bool is_bayer(uint32_t f)
{
    const pixfmt::Format* format = pixfmt::find(f);
    return format && format->family == pixfmt::Family::bayer;
}

} // namespace

bool is_problem(const std::string& text)
{
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    static const char* const words[] = {
        "fail",    "error",       "cannot",  "can not",       "unknown",      "invalid",  "not found",
        "support", "no device",   "not video", "broken",      "out of memory", "insufficient", "timeout",
        "less than", "no data",   "out of range", "beyond",
    };
    for (const char* word : words)
        if (lower.find(word) != std::string::npos)
            return true;
    return false;
}

std::chrono::milliseconds stall_time(const FrameInterval& interval)
{
    const double interval_ms = interval.given() ? 1000.0 / interval.rate() : 100.0;
    return std::chrono::milliseconds(std::max<long>(50, static_cast<long>(3 * interval_ms)));
}

Camera::Camera(const Options& options, const std::string& plugin_path, RunEvents& events)
    : o_(options),
      events_(events),
      feed_(
          [this](KroBuffer* buffer, uint64_t number) {
              const auto planes = planes_of(buffer, shape_.plane_limit);
              frame_bytes_.store(bytes_of(planes), std::memory_order_relaxed);
              for (FrameObserver* observer : observers_)
                  observer->arrived(number, planes);
          },
          [this](KroBuffer* buffer, uint64_t number) {
              if (release_watchers_.empty() && !records_)
                  return;
              const auto planes = planes_of(buffer, shape_.plane_limit);
              for (FrameObserver* observer : release_watchers_)
                  observer->releasing(number, planes);
              if (records_)
                  records_->released(number, planes);
          },
          stall_time(options.interval), options.buffers)
{
    r_.plugin = plugin_path;
    r_.device = o_.device;
    r_.simulated = o_.simulate;
    r_.width = o_.width;
    r_.height = o_.height;
    r_.format = o_.format_text;
    r_.io = io_name(o_.io);
    r_.buffers = o_.buffers;
    r_.interval = o_.interval;
    r_.hold = o_.hold;
    r_.release_threads = o_.release_threads;
    r_.batch = o_.batch;
    r_.late_reference_us = o_.interval.given() ? 1e6 / o_.interval.rate() : 0.0;
    r_.timing.set_late_reference(r_.late_reference_us);
    const std::pair<const char*, const std::string*> names[] = {
        {"the node's path", &o_.device},     {"--out", &o_.out_path},     {"--out-pattern", &o_.out_pattern},
        {"--csv", &o_.csv_path},             {"--png", &o_.png_path},     {"--contact-sheet", &o_.contact_sheet_path},
        {"--plugin", &plugin_path},          {"--phase-file", &o_.phase_file},
    };
    for (const auto& [what, name] : names)
        if (!is_utf8(*name))
            r_.notes.push_back(std::string(what) + " is not UTF-8: its bad bytes are shown as U+FFFD (the file "
                                                   "keeps its real name)");
}

void* Camera::trace_context() const
{
    return instance_ ? instance_->base()->trace_ctx : nullptr;
}

void Camera::fail(const std::string& reason, const std::string& message)
{
    events_.failed(message);
    r_.exit_reason = reason;
    r_.exit_status = kExitFailed;
}

bool Camera::open(const krohost::Plugin& plugin, SignalWatch* signals)
{
    for (FrameObserver* observer : observers_)
        if (const std::string why = observer->check(); !why.empty()) {
            fail("output failed", why);
            return false;
        }
    if (const std::string why = check_inputs(o_); !why.empty()) {
        fail("output failed", why);
        return false;
    }
    if (!o_.simulate) {
        struct stat st {};
        if (stat(o_.device.c_str(), &st) != 0) {
            const int err = errno;
            fail("no device", o_.device + ": " + std::strerror(err) +
                                  ": there is no camera there. Name the capture node with --device, or run with "
                                  "--simulate to capture from the simulated camera.");
            return false;
        }
    }
    // Opening an output may wait (a FIFO for its reader): a signal then leaves.
    if (signals)
        signals->leave_on_first(true);
    for (FrameObserver* observer : observers_)
        if (const std::string why = observer->open(); !why.empty()) {
            fail("output failed", why);
            if (signals)
                signals->leave_on_first(false);
            return false;
        }
    if (signals)
        signals->leave_on_first(false);

    // Read i/o has no sequence numbers.
    sequence_traced_ = o_.io != Io::read && plugin_traces_gaps(plugin);

    if (o_.expect == "bars")
        bars_pattern_ = select_bars_pattern(o_.device);

    // What the node says before the plugin touches it: a run it could not
    // serve ends here, before streaming.
    const NodeCheck node = check_node(o_);
    const std::string who = o_.devices.size() > 1 ? o_.device + ": " : std::string();
    r_.input_status = node.input_status;
    for (const std::string& line : node.lines)
        std::cerr << "krocap: " << utf8_shown(who + line) << "\n";
    if (!node.reason.empty()) {
        if (!node.adjustment.empty()) {
            r_.adjustments.push_back(node.adjustment);
            std::cerr << "krocap: " << utf8_shown(who + node.adjustment) << "\n";
        }
        fail(node.reason, node.failure);
        return false;
    }
    // Without --input the node stays on the input it is on, as other V4L2
    // tools leave it, rather than the plugin's default of input 0.
    Options asked = o_;
    if (!asked.input)
        asked.input = node.input;
    instance_ = std::make_unique<krohost::Instance>(plugin);
    const krohost::StructurePtr format = krohost::make_structure("krocap");
    fill_properties(asked, format.get());
    instance_->setformat(format.get());

    krohost::TraceCapture start_traces;
    start_watch_ = std::make_unique<StartWatch>();
    if (signals)
        signals->set_waiting([watch = start_watch_.get()] { return watch->waiting_text(); });
    starting_.store(true);
    r_.start_result = instance_->start();
    starting_.store(false);
    if (signals)
        signals->set_waiting(nullptr);
    start_watch_->finish();
    if (r_.start_result == 0) {
        streaming_ = true;
        return true;
    }
    // Only this instance's traces: other cameras may start meanwhile.
    std::vector<krohost::TraceRecord> mine;
    for (auto& record : start_traces.records())
        if (record.ctx == trace_context())
            mine.push_back(std::move(record));
    std::string reason = start_failure_line(mine);
    if (reason.find("Unknown pixel format") != std::string::npos) {
        reason += "; the plugin takes " + plugin_format_names() + "; " + o_.device + " offers " + offered_text(o_.device);
    }
    if (reason.empty())
        for (const auto& record : mine)
            std::cerr << "krocap: plugin: " << record.function << ": " << trimmed(record.text) << "\n";
    r_.stop_result = instance_->stop();
    instance_->finalize();
    if (bars_pattern_)
        restore_pattern(o_.device, *bars_pattern_);
    take_error_posts();
    fail("start failed", "start failed (" + std::to_string(r_.start_result) + ")" +
                             (reason.empty() ? std::string() : ": " + reason));
    return false;
}

void Camera::stream(Downstream& downstream, const SignalWatch& signals,
                    const std::function<void(uint64_t frames, uint32_t held, int64_t pts_us)>& progress)
{
    const bool multi_planar = o_.mplane.value_or(0) > 1 || is_bayer(o_.pixelformat);
    read_back_granted(multi_planar);
    explain_small_planes();
    if (not_granted_ || !substituted_.empty() || !letterboxed_.empty())
        return;
    shape_.format = r_.device_format.value_or(assumed_format(o_));
    // Blocks of multi-planar buffers span the whole mapped plane: keep to
    // the driver's plane sizes.
    if (shape_.format.multi_planar)
        for (uint32_t p = 0; p < shape_.format.planes && p < 3; ++p)
            shape_.plane_limit[p] = shape_.format.sizeimage[p];
    for (FrameObserver* observer : observers_) {
        if (observer->watches_release())
            release_watchers_.push_back(observer);
        live_ |= observer->live();
        observer->begin(shape_, [this] { return status_values(); });
    }
    start_records();
    if (o_.picture_checks || o_.expect == "bars")
        checks_ = std::make_unique<PictureChecks>(shape_.format, o_.picture_checks, o_.expect == "bars",
                                                  bars_pattern_ ? bars_pattern_->bars : nullptr);

    // The clocks are read at the ends of the loop only; each frame's own
    // time is its pts.
    const int64_t thread_cpu_before = clock_ns(CLOCK_THREAD_CPUTIME_ID);
    const int64_t process_cpu_before = live_ ? clock_ns(CLOCK_PROCESS_CPUTIME_ID) : 0;
    int64_t first_frame_ns = 0;
    uint64_t produced = 0;
    r_.started_ns = clock_ns(CLOCK_MONOTONIC);
    const int64_t stalled_after = stalled_after_ns(r_);
    int refused_in_a_row = 0;
    while (!signals.requested() && (o_.frames == 0 || produced < o_.frames)) {
        const size_t posts_before = krohost::error_post_count();
        // The coarse clock (ticks of a few ms, enough against seconds) is read
        // from the page the kernel shares: never a system call, where the fine
        // one is on a machine whose clock the C library cannot read itself
        // (emulated, and some boards).
        const int64_t asked_ns = clock_ns(CLOCK_MONOTONIC_COARSE);
        KroBuffer* buffer = instance_->create();
        if (!buffer) {
            const bool waited_out = clock_ns(CLOCK_MONOTONIC_COARSE) - asked_ns >= kRefusalMaxWaitNs;
            // A null with no new error post is a reply the plugin refused and
            // requeued (empty, error-flagged, oversize); the framework just asks
            // again. A post, a stop or a camera that sends nothing else ends it.
            const bool refused = !signals.requested() && !waited_out &&
                                 krohost::error_post_count() == posts_before &&
                                 ++refused_in_a_row < kRefusedInARowLimit;
            if (refused) {
                ++r_.refused_frames;
                continue;
            }
            capture_failed_ = !signals.requested();
            // A plugin that waited out its frame wait with nothing posted:
            // the node sent no frame that long.
            if (waited_out && krohost::error_post_count() == posts_before)
                silent_ns_ = clock_ns(CLOCK_MONOTONIC_COARSE) - asked_ns;
            if (refused_in_a_row >= kRefusedInARowLimit)
                std::cerr << "krocap: " << utf8_shown(o_.device) << ": the plugin refused " << kRefusedInARowLimit
                          << " frames in a row, giving up\n";
            break;
        }
        refused_in_a_row = 0;
        if (produced == 0)
            first_frame_ns = clock_ns(CLOCK_MONOTONIC);
        // The coarse clock again: the stream's health wants milliseconds.
        const int64_t arrived_ns = clock_ns(CLOCK_MONOTONIC_COARSE);
        if (produced == 0 || arrived_ns - r_.last_frame_ns > stalled_after)
            r_.streaming_since_ns = arrived_ns;
        r_.last_frame_ns = arrived_ns;
        r_.timing.add(buffer->pts, buffer->duration);
        const FramePicture picture = checks_ ? checks_->frame(produced, planes_of(buffer, shape_.plane_limit))
                                             : FramePicture{};
        count_frame(buffer, produced, picture);
        follow_still(arrived_ns);
        if (o_.opd_tune && krohost::buffer_extradata(buffer).length == 256)
            ++r_.ae_frames;
        for (FrameObserver* observer : observers_)
            observer->created(produced, buffer);
        if (live_)
            post_report(produced, first_frame_ns, process_cpu_before, "capturing", &FrameObserver::wants_report);
        const int64_t pts = buffer->pts;   // the frame may be gone once pushed
        downstream.push(feed_, buffer, produced);
        ++produced;
        if (progress)
            progress(produced, feed_.held(), pts);
        for (const FrameObserver* observer : observers_)
            output_ended_ |= observer->ended();
        if (output_ended_)
            break;
    }
    r_.stopped_ns = clock_ns(CLOCK_MONOTONIC);
    // A live view shows why the stream ended while the other cameras go
    // on; finish() may still find a failure of the outputs.
    if (live_ && produced)
        post_report(produced - 1, first_frame_ns, process_cpu_before,
                    capture_failed_ ? "capture failed" : signals.requested() ? "interrupted" : "completed",
                    &FrameObserver::live);
    for (FrameObserver* observer : observers_)
        observer->end();
    const int64_t last_frame_ns = produced ? clock_ns(CLOCK_MONOTONIC) : 0;
    r_.streaming_cpu_ns_per_frame =
        produced ? static_cast<uint64_t>(clock_ns(CLOCK_THREAD_CPUTIME_ID) - thread_cpu_before) / produced : 0;
    const double seconds = static_cast<double>(last_frame_ns - first_frame_ns) / 1e9;
    r_.wall_fps = produced > 1 && seconds > 0 ? static_cast<double>(produced - 1) / seconds : 0.0;
    // The camera status while the channel still runs.
    if (o_.status)
        read_status();
}

void Camera::plugin_waits(Downstream& downstream)
{
    buffer_waits_.fetch_add(1, std::memory_order_relaxed);
    downstream.starved(feed_);
}

void Camera::finish(const SignalWatch& signals)
{
    if (!streaming_)
        return;
    streaming_ = false;
    r_.stall_releases = feed_.stall_releases();
    count_late(r_);
    r_.stop_result = instance_->stop();
    if (sequence_traced_)
        r_.drops = sequence_count_.settle();
    instance_->finalize();
    if (bars_pattern_)
        restore_pattern(o_.device, *bars_pattern_);
    take_error_posts();
    judge_picture();
    r_.buffer_waits = buffer_waits_.load();
    r_.frame_bytes = frame_bytes_.load();
    for (const std::string& kept : blobs_kept_)
        r_.notes.push_back("the plugin refused a blob file and pushed none: " + kept);
    std::string output_failure;
    for (FrameObserver* observer : observers_)
        if (std::string why = observer->finish(r_); output_failure.empty())
            output_failure = std::move(why);

    if (!letterboxed_.empty()) {
        fail("letterboxed", letterboxed_);
        return;
    }
    if (!substituted_.empty()) {
        fail("format substituted", substituted_format(o_, offered_text(o_.device)));
        return;
    }
    if (not_granted_) {
        fail("not granted", "--strict: the driver did not grant what was asked (" + std::to_string(r_.adjustments.size()) +
                                (r_.adjustments.size() == 1 ? " difference" : " differences") + " above)");
        return;
    }
    if (capture_failed_) {
        const uint64_t frames = r_.timing.frames();
        if (const auto gone = check_node_after_failure(o_)) {
            fail("capture failed", "capture failed after " + std::to_string(frames) + " frames from " + o_.device + ": " + *gone);
            return;
        }
        if (silent_ns_ > 0) {
            fail("capture failed", "no frame for " + std::to_string((silent_ns_ + 500'000'000) / 1'000'000'000) +
                                       " s after frame " + std::to_string(frames) + ": the sensor stopped sending");
            return;
        }
        fail("capture failed", "capture failed after " + std::to_string(r_.timing.frames()) + " frames from " +
                                   o_.device + ": create gave no frame (see the plugin's messages above)");
        return;
    }
    // A file that was asked for and not written is a failure, not a note.
    if (!output_failure.empty()) {
        fail("output failed", output_failure);
        return;
    }
    if (!blobs_kept_.empty()) {
        fail("blob refused", "the ISP ran without the tuning asked: the plugin refused " +
                                 std::to_string(blobs_kept_.size()) + (blobs_kept_.size() == 1 ? " blob file" : " blob files") +
                                 " (see the notes)");
        return;
    }
    if (!r_.picture.failure.empty()) {
        fail("picture failed", r_.picture.failure);
        return;
    }
    r_.exit_reason = signals.requested() ? "interrupted" : output_ended_ ? "output closed" : "completed";
    r_.exit_status = kExitOk;
}

// The picture checks' findings into the report, with the line a stream
// that fails them ends with.
void Camera::judge_picture()
{
    r_.picture.enabled = o_.picture_checks;
    if (!checks_)
        return;
    checks_->finish(r_.picture, o_.allow_still, o_.frames);
    if (bars_pattern_)
        r_.picture.pattern = bars_pattern_->name;
    else if (r_.picture.expect_bars && !r_.picture.failure.empty())
        r_.picture.failure = "--expect bars: " + o_.device +
                             " has no colour bars test pattern (V4L2_CID_TEST_PATTERN), and the picture is not bars: " +
                             r_.picture.failure.substr(std::string("--expect bars: ").size());
}

bool Camera::take_trace(const krohost::TraceRecord& record)
{
    // The gaps since the line before, on the streaming thread inside create
    // (stop's last one after the frames): counted, shown only with --verbose.
    if (const auto skipped = skipped_frames(record.text)) {
        sequence_count_.skipped(*skipped);
        return true;
    }
    // setformat refused a blob file and kept the blob it held: the run
    // pushes no new tuning.
    if (record.text.find("blob kept") != std::string::npos) {
        blobs_kept_.push_back(trimmed(record.text));
        std::cerr << "krocap: plugin: " << blobs_kept_.back() << "\n";
        return true;
    }
    if (record.text.find("allocated size is less than resolution!") != std::string::npos) {
        small_planes_.push_back(trimmed(record.text));
        return true;
    }
    // While start runs its traces are kept: a failed start ends with the
    // one that says why, a slow one shows its attempts on the progress line.
    if (start_watch_ && starting_.load()) {
        start_watch_->observe(record);
        return true;
    }
    return false;
}

void Camera::read_back_granted(bool multi_planar)
{
    const Granted granted = read_granted(o_.device, multi_planar);
    if (granted.format)
        r_.device_format = *granted.format;
    r_.granted_interval = granted.interval;
    r_.adjustments = adjustments(o_, granted);
    const std::string who = o_.devices.size() > 1 ? o_.device + ": " : std::string();
    for (const std::string& line : r_.adjustments)
        std::cerr << "krocap: " << utf8_shown(who + line) << "\n";
    not_granted_ = o_.strict && !r_.adjustments.empty();
    // A driver that cannot be asked beforehand (no TRY_FMT) and gives another
    // format fails here, before the first frame is handed on.
    if (granted.format)
        substituted_ = format_difference(o_, *granted.format);
    // A picture in a corner of the buffer is no frame of the size asked;
    // a digital input's timings were judged before start already.
    if (!o_.allow_letterbox)
        letterboxed_ = letterbox_difference(granted);
    // Late frames, and drops when the plugin does not trace the driver's
    // sequence, are judged against the rate the driver runs at.
    if (granted.interval.given())
        r_.late_reference_us = 1e6 / granted.interval.rate();
    if (sequence_traced_) {
        r_.drops_from = "sequence";
        r_.drop_source = "from the driver's sequence numbers";
    } else if (granted.interval.given()) {
        r_.drops_from = "interval";
        r_.drop_source = "from the frame times against the driver's interval of " +
                         std::to_string(static_cast<int64_t>(r_.late_reference_us)) + " us";
    } else if (o_.interval.given()) {
        r_.drops_from = "interval";
        r_.drop_source = "from the frame times against the asked interval (the driver reports none)";
    }
    r_.timing.set_late_reference(r_.late_reference_us);
}

// The plugin warns for every plane of every buffer that holds fewer rows
// than the frame: the chroma planes of the planar formats always do. One
// line says which planes they were and what that means.
void Camera::explain_small_planes()
{
    if (small_planes_.empty())
        return;
    const DeviceFormat d = r_.device_format.value_or(DeviceFormat{});
    std::vector<uint32_t> chroma, other;
    for (const std::string& text : small_planes_) {
        const size_t open = text.rfind('(');
        const uint32_t bytes = open == std::string::npos ? 0 : static_cast<uint32_t>(std::strtoul(text.c_str() + open + 1, nullptr, 10));
        bool is_chroma = false;
        for (uint32_t p = 1; p < d.planes && p < 3; ++p)
            is_chroma |= d.multi_planar && bytes == d.sizeimage[p];
        auto& list = is_chroma ? chroma : other;
        if (std::find(list.begin(), list.end(), bytes) == list.end())
            list.push_back(bytes);
    }
    auto sizes = [](const std::vector<uint32_t>& list) {
        std::string text;
        for (uint32_t b : list)
            text += (text.empty() ? "" : ", ") + std::to_string(b);
        return text + " bytes";
    };
    std::string meaning;
    if (!chroma.empty())
        meaning = "the planes of " + sizes(chroma) + " are " + fourcc_text(d.fourcc) +
                  "'s chroma planes, smaller than the frame by design";
    if (!other.empty())
        meaning += (meaning.empty() ? "" : "; ") + std::string("the planes of ") + sizes(other) +
                   " hold fewer rows than the " + std::to_string(o_.height) + " asked" +
                   (d.height && d.height < o_.height ? " since the driver gives " + std::to_string(d.height)
                                                     : std::string(": the driver's buffers are too small"));
    std::cerr << "krocap: plugin: allocated size is less than resolution! (" << small_planes_.size()
              << " times): " << meaning << "\n";
    small_planes_.clear();
}

// The stream's health from the picture checks as it goes, as the run's
// verdict will judge it.
void Camera::follow_still(int64_t arrived_ns)
{
    const char* still = checks_ && !o_.allow_still ? checks_->still_now() : "";
    if (r_.still != still) {
        r_.still = still;
        r_.still_since_ns = arrived_ns;
    }
}

void Camera::count_frame(KroBuffer* buffer, uint64_t number, const FramePicture& picture)
{
    if (r_.drop_source.empty()) {
        r_.drops_from = "none";
        r_.drop_source = "not counted: neither the driver nor --fps gives an interval";
    }
    if (sequence_traced_) {
        sequence_ = sequence_count_.next(number);
        r_.drops = sequence_count_.drops();
    } else {
        const uint64_t missed = number == 0 ? 0 : missed_before(buffer->duration, r_.late_reference_us);
        r_.drops += missed;
        sequence_ = number == 0 ? 0 : sequence_ + 1 + missed;
    }
    if (records_) {
        FrameRecord record;
        record.index = number;
        record.pts_us = buffer->pts;
        record.duration_us = buffer->duration;
        record.sequence = sequence_;
        record.frame_type = buffer->frame_type;
        record.picture = picture;
        records_->created(record);
    }
}

// The plugin posts an error for every buffer that cannot go back to a node
// that is gone: one line for each kind, with its count.
void Camera::take_error_posts()
{
    for (const auto& post : krohost::error_posts())
        if (post.plugin == instance_->base())
            r_.error_posts.push_back({post.code, post.text});
    const std::string who = o_.devices.size() > 1 ? o_.device + ": " : std::string();
    for (const auto& [post, times] : folded(r_.error_posts))
        std::cerr << "krocap: " << utf8_shown(who) << "the plugin posted error " << post.code << " \"" << post.text << "\""
                  << (times > 1 ? " " + std::to_string(times) + " times" : std::string()) << "\n";
}

// Late frames against the requested interval, or against the mean one when
// no rate was asked for.
void Camera::count_late(Report& r) const
{
    if (r.late_reference_us <= 0)
        r.late_reference_us = r.timing.mean_interval_us();
    r.late_frames = r.timing.late_frames(r.late_reference_us);
}

std::vector<std::pair<std::string, int32_t>> Camera::status_values()
{
    // The status comes from the ISP channel: without it the plugin fills in
    // -1 for every key, which is no reading.
    if (!o_.isp)
        return {};
    static const char* const keys[] = {"expbias",  "exposure", "isosensitive", "gain",    "colortemp",
                                       "pltmstrength", "pltmstrength2", "brightness", "saturation", "sharpness",
                                       "nrattr",   "diggain",  "hightlt",      "backlt"};
    const krohost::StructurePtr status = krohost::make_structure("status");
    for (const char* key : keys)
        krohost::structure_set_int32(status.get(), key, 0);
    instance_->getformat(status.get());
    std::vector<std::pair<std::string, int32_t>> values;
    for (const std::string& key : krohost::structure_put_log(status.get()))
        if (const auto value = krohost::structure_int32(status.get(), key))
            values.push_back({key, *value});
    return values;
}

void Camera::read_status()
{
    r_.status = status_values();
    if (!o_.isp)
        r_.status_note = "no ISP status (the camera status is the ISP channel's: run with --isp)";
}

std::vector<FrameObserver*> Camera::observers_that(bool (FrameObserver::*wants)() const) const
{
    std::vector<FrameObserver*> wanting;
    for (FrameObserver* observer : observers_)
        if ((observer->*wants)())
            wanting.push_back(observer);
    return wanting;
}

// The summary so far, for the observers that asked for it, on the streaming
// thread: a copy of the report with the figures a live reader wants.
void Camera::post_report(uint64_t number, int64_t first_frame_ns, int64_t process_cpu_before, const char* reason,
                         bool (FrameObserver::*wants)() const)
{
    const std::vector<FrameObserver*> wanting = observers_that(wants);
    if (wanting.empty())
        return;
    Report r = r_;
    const uint64_t frames = number + 1;
    r.exit_reason = reason;
    r.held = feed_.held() + 1;   // this frame is on its way downstream
    r.stall_releases = feed_.stall_releases();
    r.buffer_waits = buffer_waits_.load();
    r.frame_bytes = frame_bytes_.load(std::memory_order_relaxed);
    for (const auto& post : krohost::error_posts())
        if (post.plugin == instance_->base())
            r.error_posts.push_back({post.code, post.text});
    r.cpu_ns_per_frame = static_cast<uint64_t>(clock_ns(CLOCK_PROCESS_CPUTIME_ID) - process_cpu_before) / frames;
    const double seconds = static_cast<double>(clock_ns(CLOCK_MONOTONIC) - first_frame_ns) / 1e9;
    r.wall_fps = frames > 1 && seconds > 0 ? static_cast<double>(frames - 1) / seconds : 0.0;
    count_late(r);
    for (size_t i = 0; i + 1 < wanting.size(); ++i)
        wanting[i]->report_so_far(r);
    wanting.back()->report_so_far(std::move(r));
}

// The per-frame records, when an observer wants them: completed in frame
// order as downstream releases the frames.
void Camera::start_records()
{
    const std::vector<FrameObserver*> wanting = observers_that(&FrameObserver::wants_records);
    if (wanting.empty())
        return;
    records_ = std::make_unique<RecordQueue>(
        [wanting](const FrameRecord& record) {
            for (FrameObserver* observer : wanting)
                observer->record(record);
        },
        [wanting](const std::vector<FrameRecord>& records) {
            for (FrameObserver* observer : wanting)
                observer->records(records);
        });
}

} // namespace krocap
