/*
 * The picture checks: what each one reads of a frame, when it raises the
 * frame, and how a run of raised frames is counted. Every frame is read
 * through a fixed sample (the dense top-left corner where counters and
 * overlays sit, a sparse grid over every plane) of about 3.5 KiB,
 * whatever the frame's size; the stride and plane-order checks
 * look at every 32nd frame only.
 */
#include "checks.h"

#include <algorithm>
#include <bit>
#include <array>
#include <cstdlib>
#include <cstdint>
#include <cstring>

#include <pixfmt/bars.h>

#include "frame_reader.h"

namespace krocap {

// Bars against the frame; empty when they match (bars.cpp).
std::string bars_difference(const FrameReader& frame, const pixfmt::ColourBars& bars);

namespace {


constexpr CheckInfo kChecks[kCheckCount] = {
    {"frozen", "the same sampled bytes as the frame before", true},
    {"black", "luma mean at most 24 and no sample above 48", true},
    {"flat", "luma within 6 levels over the whole sample", false},
    {"clipped", "a quarter or more of the luma samples at 0 or 255", false},
    {"sheared", "rows continue one another shifted: the line length is not the driver's", false},
    {"plane_order", "the luma plane holds interleaved chroma: the planes are out of order", false},
};

// The sample: rows of the top-left corner (counters and text overlays sit
// there: the simulated camera's frame counter in row 0, vivid's clock in
// rows 16 to 31), every 8th of its first 64 read whole for 256 bytes,
// which crosses each 16-row line of text twice; and a grid of 8-byte words
// over every plane, 8 rows of 16 on the luma plane (each word its own
// cache line on most frames), 4 of 8 on a chroma plane. About 3.5 KiB a
// frame: on a board every cache line read of a frame the DMA wrote comes
// from memory, and in an emulated guest every page it touches is looked up
// again after each switch. The places are worked out once per format.
constexpr uint32_t kCornerRows = 64;
constexpr uint32_t kCornerStep = 8;
constexpr uint32_t kCornerBytes = 256;
constexpr uint32_t kLumaGridRows = 8;
constexpr uint32_t kLumaGridWords = 16;
constexpr uint32_t kChromaGridRows = 4;
constexpr uint32_t kChromaGridWords = 8;
// The stride and plane checks: every 32nd frame, 8 row pairs for the
// shear, and for the plane order 4 rows of luma, 512 bytes of each.
constexpr uint64_t kShapeEvery = 32;
constexpr uint32_t kRowPairs = 8;
constexpr uint32_t kShearWindow = 256;
// Rows that differ in place by less than this (a few bytes clearly apart) say nothing.
constexpr uint32_t kShearLeast = 64;
constexpr uint32_t kShearMost = 512;
constexpr uint32_t kOrderRows = 4;
constexpr uint32_t kOrderBytes = 512;
// Compressed frames: their first bytes and words spread over the rest.
constexpr size_t kHeadBytes = 4096;
constexpr uint32_t kSpreadWords = 256;
// --expect bars: from the 4th frame (a sensor takes a frame or two to
// switch its pattern), every 16th.
constexpr uint64_t kBarsFirst = 3;
constexpr uint64_t kBarsEvery = 16;

// One multiply a word: each step is a bijection of the hash for a given
// word, so a frame differing from the one before in a single sampled word
// always hashes differently.
constexpr uint64_t kHashFactor = 0x9E3779B97F4A7C15ull;

uint64_t mix(uint64_t hash, uint64_t word)
{
    return (hash ^ word) * kHashFactor;
}

uint64_t word_at(const uint8_t* bytes)
{
    uint64_t word;
    std::memcpy(&word, bytes, 8);
    return word;
}

uint64_t hash_bytes(uint64_t hash, const uint8_t* bytes, size_t n)
{
    size_t i = 0;
    for (; i + 8 <= n; i += 8)
        hash = mix(hash, word_at(bytes + i));
    for (; i < n; ++i)
        hash = mix(hash, bytes[i]);
    return hash;
}

uint64_t hash_payload(std::span<const PlaneView> planes)
{
    uint64_t hash = 0x13198A2E03707344ull;
    for (const PlaneView& p : planes) {
        if (!p.data)
            continue;
        hash = mix(hash, p.size);
        hash = hash_bytes(hash, p.data, std::min(p.size, kHeadBytes));
        if (p.size > kHeadBytes + 8)
            for (uint32_t j = 0; j < kSpreadWords; ++j)
                hash = mix(hash, word_at(p.data + kHeadBytes + (p.size - kHeadBytes - 8) * j / kSpreadWords));
    }
    return hash;
}

// Where a frame of one format is read, worked out once from its layout:
// per colour plane the rows sampled (their offsets) and how many bytes of
// each, and the grid's columns as a first offset and a step. The luma
// grid's words start on a pixel's luma byte, so their first byte is a luma
// sample for the statistics too. A row that a short plane (a driver filling
// less) does not hold whole is left out.
struct SampleRows {
    std::vector<uint64_t> corner;   // offsets of the corner rows (luma plane only)
    uint32_t corner_bytes = 0;
    std::vector<uint64_t> grid;     // offsets of the grid's rows
    uint32_t first = 0, step = 0, words = 0;
    uint64_t grid_extent() const { return uint64_t{first} + uint64_t{step} * (words - 1) + 8; }
};

std::array<SampleRows, 3> sample_rows(const FrameReader& f)
{
    std::array<SampleRows, 3> planes{};
    const uint32_t pixel = f.family() == pixfmt::Family::packed_yuv ? 2 : 1;
    for (unsigned c = 0; c < f.colour_planes(); ++c) {
        SampleRows& s = planes[c];
        const uint32_t bytes = f.row_bytes(c), lines = f.lines(c);
        const uint64_t stride = f.bytesperline(c);
        if (bytes < 8 || lines == 0)
            continue;
        if (c == 0) {
            s.corner_bytes = std::min(bytes, kCornerBytes);
            for (uint32_t y = 0; y < std::min(lines, kCornerRows); y += kCornerStep)
                s.corner.push_back(y * stride);
        }
        const uint32_t rows = c == 0 ? kLumaGridRows : kChromaGridRows;
        s.words = c == 0 ? kLumaGridWords : kChromaGridWords;
        // Columns spread evenly, the last ending inside the row.
        const uint32_t align = c == 0 ? pixel : 2;
        s.step = (bytes - 8) / s.words / align * align;
        s.first = s.step / 2 / align * align;
        for (uint32_t i = 0; i < rows; ++i)
            s.grid.push_back((2 * i + 1) * uint64_t{lines} / (2 * rows) * stride);
    }
    return planes;
}

struct Luma {
    bool read = false;
    uint8_t min = 255, max = 0, mean = 0;
    uint16_t clipped_permille = 0;
};

struct Sampled {
    uint64_t hash = 0x243F6A8885A308D3ull;
    Luma luma;
};

// The corner's rows, four words a multiply. The words are added, each
// turned by its own amount first: for the others fixed, a change in any one
// still changes the sum, and rows of one repeated colour (a 4-byte pattern,
// which turns by 32 bits into itself) do not sum to the same value for
// every colour, as they would if turns 32 bits apart were XORed.
uint64_t hash_row(uint64_t hash, const uint8_t* row, uint32_t bytes)
{
    uint32_t i = 0;
    for (; i + 32 <= bytes; i += 32)
        hash = mix(hash, word_at(row + i) + std::rotl(word_at(row + i + 8), 13) +
                             std::rotl(word_at(row + i + 16), 26) + std::rotl(word_at(row + i + 24), 39));
    for (; i + 8 <= bytes; i += 8)
        hash = mix(hash, word_at(row + i));
    if (i < bytes)
        hash = mix(hash, word_at(row + bytes - 8));
    return hash;
}

constexpr uint32_t kLumaSamples = kLumaGridRows * kLumaGridWords;
using LumaSamples = std::array<uint8_t, kLumaSamples>;

constexpr uint32_t is_clipped(uint8_t v) { return static_cast<uint8_t>(v + 1) < 2; }   // 0 or 255

// The luma statistics of the grid's first `n` samples. The loop runs over
// the whole array, which the compiler turns into vector instructions (it
// does not for a loop of unknown length): the places not read (rows a short
// plane lacks) repeat the first sample, which moves neither end, and come
// off the sum and the clipped count afterwards.
Luma luma_of(LumaSamples& samples, uint32_t n)
{
    Luma l;
    if (n == 0)
        return l;
    std::fill(samples.begin() + n, samples.end(), samples[0]);
    uint8_t low = 255, high = 0;
    uint32_t sum = 0, clipped = 0;
    for (const uint8_t v : samples) {
        low = std::min(low, v);
        high = std::max(high, v);
        sum += v;
        clipped += is_clipped(v);
    }
    sum -= (kLumaSamples - n) * samples[0];
    clipped -= (kLumaSamples - n) * is_clipped(samples[0]);
    l.read = true;
    l.min = low;
    l.max = high;
    l.mean = static_cast<uint8_t>(sum / n);
    l.clipped_permille = static_cast<uint16_t>(clipped * 1000 / n);
    return l;
}

// One pass over the sample: the hash of its words, and the luma grid's
// first bytes kept for the statistics.
Sampled read_sample(const FrameReader& f, const std::array<SampleRows, 3>& rows)
{
    Sampled out;
    uint64_t hash = out.hash;
    LumaSamples luma{};
    uint32_t n = 0;
    for (unsigned c = 0; c < f.colour_planes(); ++c) {
        const SampleRows& s = rows[c];
        const auto [base, size] = f.plane(c);
        if (!base)
            continue;
        for (const uint64_t at : s.corner)
            if (at + s.corner_bytes <= size)
                hash = hash_row(hash, base + at, s.corner_bytes);
        const uint64_t extent = s.grid.empty() ? 0 : s.grid_extent();
        for (const uint64_t at : s.grid) {
            if (at + extent > size)
                continue;
            // Two loops, not one that asks for the plane at every word: on
            // the frame path that test costs a tenth of the sample.
            const uint8_t* word = base + at + s.first;
            if (c != 0) {
                for (uint32_t j = 0; j < s.words; ++j, word += s.step)
                    hash = mix(hash, word_at(word));
                continue;
            }
            for (uint32_t j = 0; j < s.words; ++j, word += s.step) {
                const uint64_t w = word_at(word);
                hash = mix(hash, w);
                luma[n++] = static_cast<uint8_t>(w);
            }
        }
    }
    out.hash = hash;
    out.luma = luma_of(luma, n);
    return out;
}

// Where a pair of rows is compared: a window in the middle of the row, and
// the shifts tried either way, both bounded by the row.
struct ShearWindow {
    uint32_t start = 0, window = 0, most = 0;
    bool usable() const { return window >= 16 && most > 0; }
};

ShearWindow shear_window(uint32_t bytes)
{
    ShearWindow w;
    w.window = std::min(kShearWindow, bytes / 2);
    w.most = std::min(kShearMost, (bytes - w.window) / 2);
    w.start = (bytes - w.window) / 2;
    return w;
}

// The sum of differences of row a against row b shifted by s, over every
// `step`th byte of the window; stops once past `bound`, as most shifts are
// far off.
uint32_t difference(const uint8_t* a, const uint8_t* b, const ShearWindow& w, int32_t s, uint32_t step,
                    uint32_t bound)
{
    uint32_t total = 0;
    for (uint32_t i = 0; i < w.window && total < bound; i += step)
        total += static_cast<uint32_t>(std::abs(int{a[w.start + i]} - int{b[w.start + i + s]}));
    return total;
}

// The rows differ clearly in place and match at least four times better
// shifted by s, over the whole window.
bool shift_holds(const uint8_t* a, const uint8_t* b, const ShearWindow& w, int32_t s)
{
    const uint32_t in_place = difference(a, b, w, 0, 1, UINT32_MAX);
    return in_place >= kShearLeast && difference(a, b, w, s, 1, in_place / 4 + 1) * 4 <= in_place;
}

// The shift under which the next row continues this one, 0 when none. The
// search reads every 8th byte of the window (a picture's noise makes every
// shift run to its end, 1025 of them), and the shift found must then hold
// over the whole window.
int32_t row_shift(const uint8_t* a, const uint8_t* b, const ShearWindow& w)
{
    constexpr uint32_t kSearchStep = 8;
    // Rows nearly alike in place (a flat or vertically uniform picture)
    // cannot show a shear: no search.
    if (difference(a, b, w, 0, 1, kShearLeast) < kShearLeast)
        return 0;
    uint32_t best = difference(a, b, w, 0, kSearchStep, UINT32_MAX);
    int32_t best_shift = 0;
    for (int32_t s = -static_cast<int32_t>(w.most); s <= static_cast<int32_t>(w.most); ++s)
        if (s != 0)
            if (const uint32_t d = difference(a, b, w, s, kSearchStep, best); d < best) {
                best = d;
                best_shift = s;
            }
    return best_shift != 0 && shift_holds(a, b, w, best_shift) ? best_shift : 0;
}

// Sheared when at least 6 of 8 row pairs spread over the frame continue one
// another under one shift. The shift is searched on the first pairs only:
// when three in a row show none, 6 of 8 cannot agree.
bool sheared(const FrameReader& f)
{
    constexpr uint32_t kAgreeing = 6;
    const uint32_t bytes = f.row_bytes(0), lines = f.lines(0);
    const ShearWindow w = shear_window(bytes);
    if (lines < 16 || !w.usable())
        return false;
    std::array<const uint8_t*, kRowPairs> upper{}, lower{};
    for (uint32_t k = 0; k < kRowPairs; ++k) {
        const uint32_t y = lines / 8 + k * (lines * 3 / 4) / kRowPairs;
        upper[k] = f.row(0, y, bytes);
        lower[k] = f.row(0, y + 1, bytes);
    }
    int32_t shift = 0;
    for (uint32_t k = 0; k <= kRowPairs - kAgreeing && shift == 0; ++k)
        if (upper[k] && lower[k])
            shift = row_shift(upper[k], lower[k], w);
    if (shift == 0)
        return false;
    uint32_t agreeing = 0;
    for (uint32_t k = 0; k < kRowPairs; ++k)
        agreeing += upper[k] && lower[k] && shift_holds(upper[k], lower[k], w, shift);
    return agreeing >= kAgreeing;
}

// Interleaved chroma where luma should be: neighbours (U beside V) differ
// far more than samples two apart (U beside U). Luma has no such rhythm.
bool luma_holds_chroma(const FrameReader& f)
{
    if (f.family() == pixfmt::Family::packed_yuv)
        return false;
    const uint32_t bytes = f.row_bytes(0) & ~1u;
    const uint32_t window = std::min(bytes, kOrderBytes);
    const uint32_t start = (bytes - window) / 2 & ~1u;
    uint64_t next = 0, second = 0, pairs = 0;
    for (uint32_t i = 0; i < kOrderRows; ++i)
        if (const uint8_t* r = f.row(0, (2 * i + 1) * f.lines(0) / (2 * kOrderRows), bytes))
            for (uint32_t x = start; x + 2 < start + window; x += 2) {
                next += static_cast<uint64_t>(std::abs(int{r[x]} - int{r[x + 1]}));
                second += static_cast<uint64_t>(std::abs(int{r[x]} - int{r[x + 2]}));
                ++pairs;
            }
    return pairs && next > 3 * second + 8 * pairs;
}

void count(CheckCount& c, bool raised, uint64_t number)
{
    ++c.checked;
    if (!raised) {
        c.run = 0;
        return;
    }
    ++c.frames;
    if (c.run++ == 0)
        c.since = number;
    if (c.run > c.longest_run) {
        c.longest_run = c.run;
        c.run_since = c.since;
    }
}

} // namespace

std::span<const CheckInfo> picture_checks()
{
    return kChecks;
}

struct PictureChecks::State {
    std::optional<FrameReader> reader;
    std::array<SampleRows, 3> rows{};
    bool expect_bars = false;
    const pixfmt::ColourBars* bars = nullptr;
    uint64_t frames = 0;
    bool have_hash = false;
    uint64_t last_hash = 0;
    uint32_t repeats = 0;
    std::array<CheckCount, kCheckCount> counts{};
    uint64_t bars_checked = 0, bars_failed = 0;
    std::string bars_level, bars_difference;
    uint64_t bars_failed_frame = 0;
};

PictureChecks::PictureChecks(const DeviceFormat& format, bool checks, bool expect_bars,
                             const pixfmt::ColourBars* bars)
    : s_(std::make_unique<State>())
{
    s_->reader = FrameReader::for_format(format);
    if (s_->reader)
        s_->rows = sample_rows(*s_->reader);
    s_->expect_bars = expect_bars;
    s_->bars = bars;
    const bool yuv = checks && s_->reader.has_value();
    // A test pattern need not change from frame to frame.
    s_->counts[kFrozen].applies = checks && !expect_bars;
    for (unsigned c = kBlack; c < kCheckCount; ++c)
        s_->counts[c].applies = yuv;
    s_->counts[kPlaneOrder].applies = yuv && s_->reader->family() != pixfmt::Family::packed_yuv;
}

PictureChecks::~PictureChecks() = default;

FramePicture PictureChecks::frame(uint64_t number, std::span<const PlaneView> planes)
{
    State& s = *s_;
    FramePicture seen;
    ++s.frames;
    Sampled sampled;
    if (s.reader) {
        s.reader->bind(planes);
        if (s.counts[kFrozen].applies || s.counts[kBlack].applies)
            sampled = read_sample(*s.reader, s.rows);
    }
    if (s.counts[kFrozen].applies) {
        const uint64_t hash = s.reader ? sampled.hash : hash_payload(planes);
        s.repeats = s.have_hash && hash == s.last_hash ? s.repeats + 1 : 0;
        s.have_hash = true;
        s.last_hash = hash;
        seen.repeats = s.repeats;
    }
    bool raised[kCheckCount] = {};
    bool looked[kCheckCount] = {};
    raised[kFrozen] = seen.repeats > 0;
    looked[kFrozen] = s.counts[kFrozen].applies;
    if (s.reader && s.counts[kBlack].applies) {
        const Luma& l = sampled.luma;
        seen.luma = l.read;
        seen.luma_min = l.min;
        seen.luma_max = l.max;
        seen.luma_mean = l.mean;
        seen.clipped_permille = l.clipped_permille;
        looked[kBlack] = looked[kFlat] = looked[kClipped] = l.read;
        raised[kBlack] = l.read && l.mean <= 24 && l.max <= 48;
        raised[kFlat] = l.read && !raised[kBlack] && l.max - l.min <= 6;
        raised[kClipped] = l.read && l.clipped_permille >= 250;
        if (number % kShapeEvery == 0) {
            looked[kSheared] = true;
            raised[kSheared] = sheared(*s.reader);
            looked[kPlaneOrder] = s.counts[kPlaneOrder].applies;
            raised[kPlaneOrder] = looked[kPlaneOrder] && luma_holds_chroma(*s.reader);
        }
    }
    for (unsigned c = 0; c < kCheckCount; ++c)
        if (looked[c]) {
            count(s.counts[c], raised[c], number);
            seen.raised |= raised[c] ? 1u << c : 0u;
        }

    if (s.expect_bars && s.reader && number >= kBarsFirst && (number - kBarsFirst) % kBarsEvery == 0) {
        ++s.bars_checked;
        std::string first_difference;
        bool matched = false;
        for (const pixfmt::ColourBars* bars : {&pixfmt::bars_100, &pixfmt::bars_75}) {
            if (s.bars && s.bars != bars)
                continue;
            const std::string difference = bars_difference(*s.reader, *bars);
            if (difference.empty()) {
                matched = true;
                s.bars_level = bars->name;
                break;
            }
            if (first_difference.empty())
                first_difference = difference;
        }
        if (!matched && s.bars_failed++ == 0) {
            s.bars_difference = first_difference;
            s.bars_failed_frame = number;
        }
    }
    return seen;
}

const char* PictureChecks::still_now() const
{
    const CheckCount& black = s_->counts[kBlack];
    const CheckCount& frozen = s_->counts[kFrozen];
    if (black.applies && black.run >= kStillRun)
        return "black";
    // A run of n repeats is n + 1 frames with the same bytes.
    if (frozen.applies && frozen.run + 1 >= kStillRun)
        return "frozen";
    return "";
}

void PictureChecks::finish(PictureReport& r, bool allow_still, uint64_t frames_asked) const
{
    const State& s = *s_;
    r.frames = s.frames;
    r.checks.assign(s.counts.begin(), s.counts.end());
    if (!s.reader)
        r.skipped = "compressed and Bayer frames: only the frozen check applies";
    if (s.expect_bars) {
        r.expect_bars = true;
        r.bars_checked = s.bars_checked;
        r.bars_failed = s.bars_failed;
        r.bars_level = s.bars_failed ? std::string() : s.bars_level;
        if (!s.reader)
            r.failure = "--expect bars: the bars cannot be read from compressed or Bayer frames";
        else if (s.bars_checked == 0)
            r.failure = "--expect bars: no frame was checked: the bars are read from frame " +
                        std::to_string(kBarsFirst) + " on (asked " + std::to_string(frames_asked) + ")";
        else if (s.bars_failed)
            r.failure = "--expect bars: frame " + std::to_string(s.bars_failed_frame) + " is not the bars: " +
                        s.bars_difference + " (" + std::to_string(s.bars_failed) + " of " +
                        std::to_string(s.bars_checked) + " checked frames differ)";
        r.bars_difference = s.bars_difference;
        if (!r.failure.empty())
            return;
    }
    if (allow_still)
        return;
    // A black stream is frozen too when the sensor sends nothing at all:
    // black says more, so it comes first.
    const CheckCount& black = s.counts[kBlack];
    if (black.applies && black.longest_run >= kStillRun)
        r.failure = "black picture: " + std::to_string(black.longest_run) + " black frames in a row since frame " +
                    std::to_string(black.run_since) +
                    ": the sensor sends no light (lens cap, no exposure, no power to the sensor?)";
    // A frozen run of n repeats is n + 1 frames with the same bytes.
    const CheckCount& frozen = s.counts[kFrozen];
    if (frozen.applies && frozen.longest_run + 1 >= kStillRun)
        r.failure += (r.failure.empty() ? "" : "; ") + std::string("frozen picture: frames ") +
                     std::to_string(frozen.run_since - 1) + " to " +
                     std::to_string(frozen.run_since + frozen.longest_run - 1) + " carry the same bytes (since frame " +
                     std::to_string(frozen.run_since - 1) + "): the sensor or the driver repeats one picture";
    if (!r.failure.empty())
        r.failure += "; --allow-still if the scene is meant to be still or dark";
}

} // namespace krocap
