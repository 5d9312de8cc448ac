/*
 * Checks of the picture itself, cheap enough to run on every frame: a
 * frozen stream, black or flat frames, clipping, a broken stride (the shear
 * of a wrong bytes-per-line) or plane order, and with --expect bars the
 * colour bars of the camera's test pattern. Each frame is read through a
 * fixed sample of a few thousand bytes, never copied.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "picture.h"   // PlaneView
#include "probe.h"     // DeviceFormat

namespace pixfmt {
struct ColourBars;
}

namespace krocap {

// One frame's figures, for its --csv line: luma over the sample and the
// checks it raised.
// The checks, in the order of picture_checks() and of FramePicture's bits.
enum CheckIndex : unsigned { kFrozen, kBlack, kFlat, kClipped, kSheared, kPlaneOrder, kCheckCount };

struct FramePicture {
    bool luma = false;            // the format has a luma plane krocap reads
    uint8_t luma_min = 0;
    uint8_t luma_max = 0;
    uint8_t luma_mean = 0;
    uint16_t clipped_permille = 0;   // sampled pixels at 0 or 255, per thousand
    uint32_t repeats = 0;         // frames in a row before this one with the same sampled bytes
    uint32_t raised = 0;          // bit i: the check picture_checks()[i] raised
};

// What one check found over the run.
struct CheckCount {
    bool applies = false;
    uint64_t checked = 0;         // frames it looked at
    uint64_t frames = 0;          // frames it raised
    uint64_t longest_run = 0;     // most in a row
    uint64_t run_since = 0;       // the first frame of that run
    uint64_t run = 0;             // the run going on, and where it began
    uint64_t since = 0;
};

struct PictureReport {
    bool enabled = false;
    std::string skipped;          // why some checks do not apply, empty when all do
    uint64_t frames = 0;
    std::vector<CheckCount> checks;   // in the order of picture_checks()
    std::string failure;          // the line a failing stream ends with, empty when it passes
    // --expect bars
    bool expect_bars = false;
    std::string pattern;          // the test pattern item chosen, empty when the node has none
    std::string bars_level;       // the bars it matched ("100%", "75%"), empty when none
    uint64_t bars_checked = 0;
    uint64_t bars_failed = 0;
    std::string bars_difference;  // the first difference seen
};

// The table of checks: name, what a raised frame shows, and whether a run
// of such frames fails the capture (unless --allow-still).
struct CheckInfo {
    const char* name;
    const char* meaning;
    bool fails_stream;
};
std::span<const CheckInfo> picture_checks();

// A run of this many frames frozen (the same sampled bytes) or black fails
// the capture.
inline constexpr uint64_t kStillRun = 10;

// The test pattern control's colour bars item chosen for --expect bars.
struct BarsPattern {
    std::string name;             // "100% Colorbar"
    uint32_t control = 0;         // V4L2_CID_TEST_PATTERN, or a driver's own "Test Pattern" (vivid's)
    int32_t index = 0;
    int32_t previous = 0;         // the value before, put back at the end
    const pixfmt::ColourBars* bars = nullptr;
};
// Switches the node's test pattern control (V4L2_CID_TEST_PATTERN, else a
// menu control named "Test Pattern", as vivid has) to its colour bars; empty
// when it has no such control or no item that names colour bars.
std::optional<BarsPattern> select_bars_pattern(const std::string& device);
void restore_pattern(const std::string& device, const BarsPattern& pattern);

class PictureChecks {
public:
    // `checks`: the checks of the table; `expect_bars`: the bars too, those
    // of `bars` (null: any of the known ones).
    PictureChecks(const DeviceFormat& format, bool checks, bool expect_bars, const pixfmt::ColourBars* bars);
    ~PictureChecks();
    PictureChecks(const PictureChecks&) = delete;
    PictureChecks& operator=(const PictureChecks&) = delete;

    // On the streaming thread, for every frame in order.
    FramePicture frame(uint64_t number, std::span<const PlaneView> planes);
    // The still picture going on at the newest frame, judged as finish()
    // judges the run: "black" or "frozen" once the run of such frames is
    // long enough to fail the capture, else "".
    const char* still_now() const;
    // The run's findings, and the failure line unless `allow_still`.
    void finish(PictureReport& report, bool allow_still, uint64_t frames_asked) const;

    struct State;

private:
    std::unique_ptr<State> s_;
};

} // namespace krocap
