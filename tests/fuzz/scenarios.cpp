#include "scenarios.h"

#include "ispsim/ispsim.h"

namespace fuzzdrive {
namespace {

using hostile::Action;
using hostile::Op;

/* Header values that pick table rows of drive.cpp. */
enum : uint8_t { kMmap = 0, kUserptr = 1, kRead = 2, kUnknownIo = 3 };
enum : uint8_t { kNv12 = 0, kYuyv = 1, kYu12 = 2, kI420 = 3, kNv21 = 4, kMjpg = 5, kPjpg = 6, kBg12 = 7, kRg12 = 8, kH264 = 9 };
// These sit above the low four bits of the kCapsRemoved byte, 16 and 32, so they leave room below
// for a removal value such as the 4 in no_streaming_capability.
enum : uint8_t { kNode12 = 1 << 4, kNode40 = 2 << 4 };

// Asks for an exact number of starts but just one frame over the whole run. It does not look at
// null_frames, so a scenario may lose single frames to a fault and still pass.
std::function<std::string(const Outcome&)> streams(int cycles = 1)
{
    // The count is captured by value because the check is called long after streams() has
    // returned. The return type is spelled out because the empty braces below give the compiler
    // nothing to deduce it from.
    return [cycles](const Outcome& o) -> std::string {
        if (o.started != cycles || o.frames == 0)
            return "expected " + std::to_string(cycles) + " started cycles with frames, got " +
                   std::to_string(o.started) + " and " + std::to_string(o.frames) + " frames";
        return {};
    };
}

// Passes only if no cycle started, so in a script with several cycles one successful start is
// enough to fail it.
std::function<std::string(const Outcome&)> refused()
{
    return [](const Outcome& o) -> std::string {
        return o.started == 0 ? std::string{} : "expected start to fail, it started " + std::to_string(o.started);
    };
}

/* Ends cleanly whatever happened to the stream on the way. */
std::function<std::string(const Outcome&)> survives()
{
    // The outcome is ignored here, but the replay test still fails the scenario if
    // outcome.problems holds text.
    return [](const Outcome&) { return std::string{}; };
}

std::function<std::string(const Outcome&)> finalizes_with_frames_out()
{
    return [](const Outcome& o) -> std::string {
        return o.started == 1 && o.out_at_finalize > 0 ? std::string{}
                                                      : "expected finalize of a started stream with frames out";
    };
}

// Needs at least one start and at least one failed create; good frames are neither required nor
// counted. Use it where a fault must become visible after the start, since a refused start fails
// this check.
std::function<std::string(const Outcome&)> loses_frames()
{
    return [](const Outcome& o) -> std::string {
        return o.started > 0 && o.null_frames > 0 ? std::string{} : "expected a started stream with failed creates";
    };
}

Script base() { return Script{}; }

} // namespace

std::vector<Scenario> scenarios()
{
    std::vector<Scenario> list;
    auto add = [&](std::string name, Script script, std::function<std::string(const Outcome&)> expect) {
        list.push_back({std::move(name), std::move(script), std::move(expect)});
    };

    // ---- well-mannered driver, the configurations the plugin supports ----
    add("mmap_nv12", base(), streams());
    add("userptr_yuyv", base().set(kIo, kUserptr).set(kPixelformat, kYuyv), streams());
    add("read_io_yuyv", base().set(kIo, kRead).set(kPixelformat, kYuyv).set(kSize, 1), streams());
    add("mmap_two_planes", base().set(kMplane, 2), streams());
    add("userptr_three_planes", base().set(kIo, kUserptr).set(kMplane, 3).set(kPixelformat, kYu12), streams());
    add("bayer_forces_multi_planar", base().set(kPixelformat, kBg12).set(kMplane, 1), streams());
    add("mjpeg_bitrate_disabled",
        base().set(kPixelformat, kMjpg).rule(Op::queryctrl, 0, Action::override_a), streams());
    add("h264_refused_by_start", base().set(kPixelformat, kH264), refused());
    add("isp_blobs_and_statistics",
        base().set(kFlags, kFlagUseIsp | kFlagOpdTune | kFlagTuningBlob | kFlagRegionBlob).set(kRotate, 1),
        streams());
    add("three_cycles_small_frames", base().set(kSize, 2).set(kCycles, 2).set(kSteps, 20), streams(3));

    // ---- counts, planes and lengths the driver makes up ----
    add("mmap_grants_fewer", base().set(kGrantedDelta, 0xff), refused());
    add("userptr_grants_more", base().set(kIo, kUserptr).set(kGrantedDelta, 3).set(kSteps, 30), streams());
    add("reports_nine_planes", base().set(kMplane, 2).set(kPlanes, 10), refused());
    add("reports_no_planes_for_multi_planar", base().set(kMplane, 2).set(kPlanes, 1), survives());
    add("reports_extra_plane", base().set(kMplane, 2).rule(Op::g_fmt, 0, Action::override_a, 3), survives());
    add("half_length_planes", base().set(kLengths, 1), survives());
    add("tiny_planes", base().set(kLengths, 4).set(kMplane, 2), survives());
    add("zero_length_planes", base().set(kLengths, 2), refused());
    add("querybuf_length_lies", base().rule(Op::querybuf, 1, Action::override_a, 0), refused());
    add("querybuf_offset_lies", base().rule(Op::querybuf, 2, Action::override_b), refused());
    add("userptr_buffersize_too_small", base().set(kIo, kUserptr).set(kBuffersize, 1), refused());

    // ---- replies of a dequeue that do not fit the pool ----
    add("dequeue_index_out_of_range", base().rule(Op::dqbuf, 2, Action::override_a, 7), loses_frames());
    add("dequeue_index_of_another_buffer", base().rule(Op::dqbuf, 0, Action::override_a, 1), survives());
    add("dequeue_oversize_bytesused", base().rule(Op::dqbuf, 1, Action::override_b, 9), loses_frames());
    add("dequeue_flags_and_time_go_back",
        base()
            .rule(Op::dqbuf_meta, 1, Action::override_a, 0x87)
            .rule(Op::dqbuf_meta, 2, Action::override_b, 0)
            .rule(Op::dqbuf_meta, 3, Action::override_b, 200),
        streams());

    // ---- errors, interruptions, timeouts, a vanishing node ----
    add("interrupted_everywhere",
        base()
            .rule(Op::reqbufs, 0, Action::interrupt, 7)
            .rule(Op::qbuf, 1, Action::interrupt, 3)
            .rule(Op::streamon, 0, Action::interrupt, 2)
            .rule(Op::dqbuf, 3, Action::interrupt, 5)
            .rule(Op::streamoff, 0, Action::interrupt, 1),
        streams());
    add("dequeue_errors", base().rule(Op::dqbuf, 2, Action::fail, 0).rule(Op::dqbuf, 4, Action::fail, 5),
        loses_frames());
    add("requeue_fails", base().rule(Op::qbuf, 6, Action::fail, 0).set(kSteps, 20), streams());
    add("test_capture_times_out_then_recovers",
        base()
            .set(kFlags, 1 << kFlagNotifyShift)
            .rule(Op::poll, 0, Action::override_a)
            .rule(Op::poll, 1, Action::fail, 1)
            .rule(Op::poll, 2, Action::override_a)
            .rule(Op::poll, 3, Action::override_a)
            .rule(Op::poll, 4, Action::override_a),
        streams());
    add("never_a_frame_policy_abandon", base().set(kFlags, 2 << kFlagNotifyShift).rule(Op::poll, hostile::kEveryCall, Action::override_a), refused());
    add("frames_stop_mid_stream", base().set(kSteps, 10).rule(Op::poll, 4, Action::override_a).rule(Op::poll, 5, Action::override_a).rule(Op::poll, 6, Action::override_a), loses_frames());
    add("poll_reports_error", base().rule(Op::poll, 3, Action::override_b), survives());
    add("unplugged_mid_stream", base().set(kSteps, 20).rule(Op::unplug, 40, Action::fail), loses_frames());
    add("unplugged_during_start", base().rule(Op::unplug, 6, Action::fail), refused());
    add("unplugged_with_isp", base().set(kFlags, kFlagUseIsp | kFlagOpdTune).rule(Op::unplug, 45, Action::fail), survives());
    add("streamoff_refused", base().rule(Op::streamoff, 0, Action::fail, 0), streams());
    add("mmap_fails_third_buffer", base().rule(Op::mmap, 2, Action::fail, 2), refused());
    add("qbuf_fails_at_setup", base().set(kIo, kUserptr).rule(Op::qbuf, 2, Action::fail, 0), refused());
    add("open_and_stat_fail", base().set(kCycles, 1).rule(Op::open, 0, Action::fail, 3).rule(Op::stat, 1, Action::override_a), refused());
    add("no_streaming_capability", base().set(kCapsRemoved, 4), refused());
    add("s_input_rejected", base().set(kInput, 2), refused());
    add("unknown_io_method", base().set(kIo, kUnknownIo), refused());
    add("read_io_short_reads", base().set(kIo, kRead).rule(Op::read, 1, Action::override_a, 3).rule(Op::read, 2, Action::fail, 0), survives());
    add("no_ion_device", base().set(kFlags, kFlagNoIon).rule(static_cast<uint8_t>(RunOp::downstream), 3, Action::override_b), streams());

    // ---- the host and the ISP library failing ----
    add("allocations_fail_in_setup", base().rule(RunOp::allocation, 1, Action::fail).set(kCycles, 1), survives());
    add("buffer_and_block_allocations_fail",
        base().rule(RunOp::allocation, 2, Action::interrupt).rule(RunOp::allocation, 3, Action::override_a), loses_frames());
    add("isp_init_fails", base().set(kFlags, kFlagUseIsp).rule(RunOp::isp, static_cast<uint8_t>(ispsim::Call::isp_init), Action::fail), refused());
    add("isp_media_layer_fails", base().set(kFlags, kFlagUseIsp).rule(RunOp::isp, static_cast<uint8_t>(ispsim::Call::media_dev_init), Action::fail), refused());
    add("isp_md_open_fails", base().set(kFlags, kFlagUseIsp).rule(RunOp::isp, static_cast<uint8_t>(ispsim::Call::isp_md_open), Action::fail), refused());
    add("isp_statistics_always_fail",
        base().set(kFlags, kFlagUseIsp | kFlagOpdTune).rule(RunOp::isp, static_cast<uint8_t>(ispsim::Call::isp_get_ae_data), Action::interrupt),
        streams());
    add("isp_node_without_entity", base().set(kFlags, kFlagUseIsp).set(kCapsRemoved, kNode12), refused());
    add("isp_node_beyond_the_handle", base().set(kFlags, kFlagUseIsp).set(kCapsRemoved, kNode40), refused());

    // ---- setformat while streaming: the running stream keeps what it was built with ----
    // value of an interrupt rule: the key (mplane 0, io 1, buffers 2, useisp 3, device 4) + 8 x its new value
    const auto again = [](Script script) { return script.rule(RunOp::reconfigure, 3, Action::fail); };
    const auto changed = [](Script script, uint8_t key, uint8_t value) {
        return script.rule(RunOp::reconfigure, 3, Action::interrupt, static_cast<uint8_t>(key + 8 * value));
    };
    add("setformat_again_while_streaming", again(base().set(kSteps, 12)), streams());
    add("setformat_again_with_isp_blobs_while_streaming",
        again(base().set(kFlags, kFlagUseIsp | kFlagOpdTune | kFlagTuningBlob | kFlagRegionBlob).set(kSteps, 12)),
        streams());
    add("setformat_mplane_2_granted_1_while_streaming", again(base().set(kMplane, 2).set(kPlanes, 2)), streams());
    add("setformat_mplane_8_while_streaming", changed(base().set(kMplane, 2).set(kPlanes, 2), 0, 8), streams());
    add("setformat_io_userptr_to_read_while_streaming", changed(base().set(kIo, kUserptr), 1, 2), streams());
    add("setformat_io_mmap_to_userptr_while_streaming", changed(base(), 1, 1), streams());
    add("setformat_buffers_4_granted_6_while_streaming",
        changed(base().set(kIo, kUserptr).set(kGrantedDelta, 2).set(kSteps, 20), 2, 4), streams());
    add("setformat_useisp_off_while_streaming",
        changed(base().set(kFlags, kFlagUseIsp | kFlagOpdTune).set(kSteps, 12), 3, 0), streams());
    add("setformat_device_path_while_streaming", changed(base().set(kSteps, 12), 4, 0), streams());
    add("setformat_every_stream_key_while_streaming",
        base().set(kFlags, kFlagUseIsp).set(kSteps, 16).rule(RunOp::reconfigure, 2, Action::override_a, 5)
            .rule(RunOp::reconfigure, 9, Action::override_a, 200),
        streams());

    // ---- stop from another thread while create waits ----
    // value: stop 1 ms after create began to wait, downstream back 4 ms after (25), or 5 and 6 ms (45)
    add("stop_while_create_waits_for_a_free_buffer", base().rule(RunOp::stop_in_create, 3, Action::fail, 25), survives());
    add("stop_while_create_waits_for_a_free_buffer_userptr_planes",
        base().set(kIo, kUserptr).set(kMplane, 3).set(kPixelformat, kYu12).rule(RunOp::stop_in_create, 2, Action::fail, 45),
        survives());
    add("stop_while_create_waits_for_a_frame", base().rule(RunOp::stop_in_create, 3, Action::interrupt, 25), survives());
    add("stop_while_create_waits_for_a_frame_with_isp",
        base().set(kFlags, kFlagUseIsp | kFlagOpdTune).rule(RunOp::stop_in_create, 5, Action::interrupt, 45), survives());

    // ---- the end of the instance: finalize with frames out, start racing setformat, short tuning ----
    add("finalize_with_frames_out", base().set(kCycles, 3), finalizes_with_frames_out());
    add("finalize_while_stop_waits_for_frames", base().set(kCycles, 6).set(kBuffers, 3), finalizes_with_frames_out());
    add("setformat_of_the_device_racing_start", base().set(kCycles, 9), streams());
    add("tuning_file_shorter_than_its_size",
        base().set(kFlags, kFlagUseIsp | kFlagTuningBlob).set(kCycles, 18), streams());

    // ---- replies that are no frames ----
    add("dequeue_empty_buffer", base().rule(Op::dqbuf_meta, 2, Action::fail), streams());
    add("dequeue_empty_multi_planar_buffer", base().set(kMplane, 2).rule(Op::dqbuf_meta, 1, Action::fail), streams());
    add("dequeue_error_flagged_buffer", base().rule(Op::dqbuf_meta, 2, Action::override_a, 0x80), streams());
    add("dequeue_timestamp_goes_back", base().rule(Op::dqbuf_meta, 3, Action::override_b, 200), streams());
    add("dequeue_timestamp_zero", base().rule(Op::dqbuf_meta, 2, Action::override_b, 0), streams());

    // ---- downstream ----
    add("downstream_out_of_order_with_new_tuning",
        base()
            .set(kFlags, kFlagUseIsp | kFlagOpdTune)
            .set(kSteps, 24)
            .rule(RunOp::downstream, 4, Action::interrupt)
            .rule(RunOp::downstream, 5, Action::override_a, kFlagTuningBlob | kFlagRegionBlob)
            .rule(RunOp::downstream, 8, Action::override_b, 1)
            .rule(RunOp::downstream, 9, Action::override_a, kFlagTuningBlob | 1),
        streams());
    return list;
}

} // namespace fuzzdrive
