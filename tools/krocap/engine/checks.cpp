/*
 * The picture checks: what each one reads of a frame, when it raises the
 * frame, and how a run of raised frames is counted. Every frame is read
 * through a fixed sample (the dense top-left corner where counters and
 * overlays sit, a sparse grid over every plane) of 8 to 10 KiB,
 * whatever the frame's size; the stride and plane-order checks
 * look at every 32nd frame only.
 */
#include "checks.h"

#include <algorithm>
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
// rows 16 to 31), every 4th of its first 64 read whole, which still crosses
// each 16-row line of text four times; and a grid of 8-byte words over
// every plane, sparser on chroma planes. 8 to 10 KiB a frame: on a slow
// board every byte read of a frame the DMA wrote comes from memory, and
// the places are worked out once, so a frame costs its loads and a
// multiply each.
constexpr uint32_t kCornerRows = 64;
constexpr uint32_t kCornerStep = 4;
constexpr uint32_t kCornerBytes = 256;
constexpr uint32_t kGridRows = 16;
constexpr uint32_t kGridWords = 32;
constexpr uint32_t kChromaGridRows = 8;
constexpr uint32_t kChromaGridWords = 16;
// Luma statistics over 16 x 32 pixels, at the luma grid's places: the
// cache lines the hash read (a frame written by DMA is in no cache).
constexpr uint32_t kLumaRows = kGridRows;
constexpr uint32_t kLumaColumns = kGridWords;
// The stride and plane checks: every 32nd frame, 8 row pairs.
constexpr uint64_t kShapeEvery = 32;
constexpr uint32_t kRowPairs = 8;
constexpr uint32_t kShearWindow = 256;
// Rows that differ in place by less than this (a few bytes clearly apart) say nothing.
constexpr uint32_t kShearLeast = 64;
constexpr uint32_t kShearMost = 512;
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
// the 8-byte words hashed and the luma bytes counted, as offsets into each
// colour plane, and how many bytes a plane must hold for all of them.
// A plane shorter than that (a driver filling less) is read word by word
// within its size.
struct SamplePlaces {
    std::array<std::vector<uint32_t>, 3> words;
    std::array<uint64_t, 3> word_extent{};
    std::vector<uint32_t> luma;
    uint64_t luma_extent = 0;
};

void add_place(std::vector<uint32_t>& places, uint64_t& extent, uint64_t offset, uint32_t bytes)
{
    if (offset + bytes > UINT32_MAX)
        return;
    places.push_back(static_cast<uint32_t>(offset));
    extent = std::max(extent, offset + bytes);
}

SamplePlaces sample_places(const FrameReader& f)
{
    SamplePlaces s;
    for (unsigned c = 0; c < f.colour_planes(); ++c) {
        const uint32_t bytes = f.row_bytes(c), lines = f.lines(c);
        const uint64_t stride = f.bytesperline(c);
        if (bytes < 8)
            continue;
        if (c == 0) {
            const uint32_t corner = std::min(bytes, kCornerBytes);
            for (uint32_t y = 0; y < std::min(lines, kCornerRows); y += kCornerStep) {
                for (uint32_t x = 0; x + 8 <= corner; x += 8)
                    add_place(s.words[c], s.word_extent[c], y * stride + x, 8);
                if (corner % 8)
                    add_place(s.words[c], s.word_extent[c], y * stride + corner - 8, 8);
            }
        }
        const uint32_t rows = c == 0 ? kGridRows : kChromaGridRows;
        const uint32_t columns = c == 0 ? kGridWords : kChromaGridWords;
        for (uint32_t i = 0; i < rows; ++i) {
            const uint64_t y = (2 * i + 1) * uint64_t{lines} / (2 * rows);
            for (uint32_t j = 0; j < columns; ++j)
                add_place(s.words[c], s.word_extent[c],
                          y * stride + std::min<uint64_t>((2 * j + 1) * uint64_t{bytes} / (2 * columns), bytes - 8), 8);
        }
    }
    const bool packed = f.family() == pixfmt::Family::packed_yuv;
    const uint32_t w = f.width();
    for (uint32_t i = 0; i < kLumaRows; ++i) {
        const uint64_t y = (2 * i + 1) * uint64_t{f.height()} / (2 * kLumaRows);
        if (y >= f.lines(0))
            continue;
        for (uint32_t j = 0; j < kLumaColumns; ++j) {
            const uint64_t x = (2 * j + 1) * uint64_t{w} / (2 * kLumaColumns);
            add_place(s.luma, s.luma_extent, y * f.bytesperline(0) + (packed ? x * 2 : x), 1);
        }
    }
    return s;
}

uint64_t hash_places(const FrameReader& f, const SamplePlaces& s)
{
    uint64_t hash = 0x243F6A8885A308D3ull;
    for (unsigned c = 0; c < f.colour_planes(); ++c) {
        const auto [base, size] = f.plane(c);
        if (!base)
            continue;
        if (size >= s.word_extent[c]) {
            for (const uint32_t at : s.words[c])
                hash = mix(hash, word_at(base + at));
        } else {
            for (const uint32_t at : s.words[c])
                if (at + 8 <= size)
                    hash = mix(hash, word_at(base + at));
        }
    }
    return hash;
}

struct Luma {
    bool read = false;
    uint8_t min = 255, max = 0, mean = 0;
    uint16_t clipped_permille = 0;
};

Luma luma_of(const FrameReader& f, const SamplePlaces& s)
{
    Luma l;
    const auto [base, size] = f.plane(0);
    if (!base)
        return l;
    uint32_t sum = 0, n = 0, clipped = 0, low = 255, high = 0;
    auto count_sample = [&](uint8_t v) {
        low = std::min<uint32_t>(low, v);
        high = std::max<uint32_t>(high, v);
        sum += v;
        clipped += static_cast<uint8_t>(v + 1) <= 1;   // 0 or 255
        ++n;
    };
    if (size >= s.luma_extent) {
        for (const uint32_t at : s.luma)
            count_sample(base[at]);
    } else {
        for (const uint32_t at : s.luma)
            if (at < size)
                count_sample(base[at]);
    }
    if (n == 0)
        return l;
    l.read = true;
    l.min = static_cast<uint8_t>(low);
    l.max = static_cast<uint8_t>(high);
    l.mean = static_cast<uint8_t>(sum / n);
    l.clipped_permille = static_cast<uint16_t>(clipped * 1000 / n);
    return l;
}

// A pair of rows sheared: the next row matches this one far better shifted
// than in place, and in place they differ clearly. The shift, 0 when not.
int32_t row_shift(const uint8_t* a, const uint8_t* b, uint32_t bytes)
{
    const uint32_t window = std::min(kShearWindow, bytes / 2);
    const uint32_t most = std::min(kShearMost, (bytes - window) / 2);
    if (window < 16 || most == 0)
        return 0;
    const uint32_t start = (bytes - window) / 2;
    // Stops once past `bound`: most shifts are far off and end early.
    auto sad = [&](int32_t s, uint32_t bound) {
        uint32_t total = 0;
        for (uint32_t i = 0; i < window && total < bound; ++i)
            total += static_cast<uint32_t>(std::abs(int{a[start + i]} - int{b[start + i + s]}));
        return total;
    };
    const uint32_t in_place = sad(0, UINT32_MAX);
    if (in_place < kShearLeast)
        return 0;
    uint32_t best = in_place;
    int32_t best_shift = 0;
    for (int32_t s = -static_cast<int32_t>(most); s <= static_cast<int32_t>(most); ++s)
        if (s != 0)
            if (const uint32_t d = sad(s, best); d < best) {
                best = d;
                best_shift = s;
            }
    return best * 4 <= in_place ? best_shift : 0;
}

// Sheared when most row pairs spread over the frame agree on one shift.
bool sheared(const FrameReader& f)
{
    const uint32_t bytes = f.row_bytes(0), lines = f.lines(0);
    if (lines < 16)
        return false;
    std::array<int32_t, kRowPairs> shifts{};
    for (uint32_t k = 0; k < kRowPairs; ++k) {
        const uint32_t y = lines / 8 + k * (lines * 3 / 4) / kRowPairs;
        const uint8_t* a = f.row(0, y, bytes);
        const uint8_t* b = f.row(0, y + 1, bytes);
        shifts[k] = a && b ? row_shift(a, b, bytes) : 0;
    }
    for (int32_t s : shifts)
        if (s != 0 && std::count(shifts.begin(), shifts.end(), s) >= 6)
            return true;
    return false;
}

// Interleaved chroma where luma should be: neighbours (U beside V) differ
// far more than samples two apart (U beside U). Luma has no such rhythm.
bool luma_holds_chroma(const FrameReader& f)
{
    if (f.family() == pixfmt::Family::packed_yuv)
        return false;
    const uint32_t bytes = f.row_bytes(0) & ~1u;
    uint64_t next = 0, second = 0, pairs = 0;
    for (uint32_t i = 0; i < kGridRows; ++i)
        if (const uint8_t* r = f.row(0, (2 * i + 1) * f.lines(0) / (2 * kGridRows), bytes))
            for (uint32_t x = 0; x + 2 < bytes; x += 2) {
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
    SamplePlaces places;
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
        s_->places = sample_places(*s_->reader);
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
    if (s.reader)
        s.reader->bind(planes);
    if (s.counts[kFrozen].applies) {
        const uint64_t hash = s.reader ? hash_places(*s.reader, s.places) : hash_payload(planes);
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
        const Luma l = luma_of(*s.reader, s.places);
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
