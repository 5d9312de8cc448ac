/*
 * The pixel-format table: names, the formats' relations, and frame layouts
 * against figures worked out by hand (the simulated camera and the checkers
 * all take their layouts from it, so only these figures can catch a wrong
 * entry).
 */
#include <pixfmt/pixfmt.h>

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace {

using pixfmt::fourcc;

// The code holds its first character in the lowest byte: 0x4e is N, 0x56 V, 0x31 1 and 0x32 2, so
// 0x3231564e reads NV12.
TEST(PixfmtNames, FourccTextAndParsingRoundTripAndRefuseWhatIsNotFourPrintableCharacters)
{
    EXPECT_EQ(pixfmt::fourcc_text(0x3231564e), "NV12");
    EXPECT_EQ(pixfmt::fourcc_text(fourcc('Y', 'M', '1', '2')), "YM12");
    // 0x41 is A; the newline and the two zero bytes cannot be printed and each become a dot, so
    // the text is still four characters long.
    EXPECT_EQ(pixfmt::fourcc_text(0x00000a41), "A...");
    EXPECT_EQ(pixfmt::parse_fourcc("NV12"), 0x3231564eu);
    // The last entry is four characters long and fails on the control character alone. Its literal
    // is split because a hex escape takes every hex digit that follows: unsplit, \x012 would be a
    // single character.
    for (const char* bad : {"", "NV1", "NV122", "NV\x01" "2"}) EXPECT_FALSE(pixfmt::parse_fourcc(bad)) << bad;
    for (const pixfmt::Format& f : pixfmt::formats)
        EXPECT_EQ(pixfmt::parse_fourcc(pixfmt::fourcc_text(f.fourcc)), f.fourcc);
}

TEST(PixfmtNames, LookupsByNameCodeAndPlaneCount)
{
    // I420 is a second name for the YU12 entry. The assertion ends the test here rather than
    // letting the next line dereference null.
    ASSERT_NE(pixfmt::find("I420"), nullptr);
    EXPECT_EQ(pixfmt::find("I420")->fourcc, fourcc('Y', 'U', '1', '2'));
    EXPECT_EQ(pixfmt::find("NM21")->fourcc, fourcc('N', 'M', '2', '1'));
    EXPECT_EQ(pixfmt::find("ABCD"), nullptr);
    EXPECT_EQ(pixfmt::find(fourcc('A', 'B', 'C', 'D')), nullptr);
    // split takes a contiguous code and a number of memory planes. One plane gives the format
    // itself; YUYV, whose samples share a single plane, has no two-plane form and gives null.
    EXPECT_EQ(pixfmt::split(fourcc('N', 'V', '1', '2'), 2)->fourcc, fourcc('N', 'M', '1', '2'));
    EXPECT_EQ(pixfmt::split(fourcc('N', 'V', '2', '1'), 2)->fourcc, fourcc('N', 'M', '2', '1'));
    EXPECT_EQ(pixfmt::split(fourcc('Y', 'U', '1', '2'), 3)->fourcc, fourcc('Y', 'M', '1', '2'));
    EXPECT_EQ(pixfmt::split(fourcc('Y', 'U', '1', '2'), 1)->fourcc, fourcc('Y', 'U', '1', '2'));
    EXPECT_EQ(pixfmt::split(fourcc('Y', 'U', 'Y', 'V'), 2), nullptr);
    EXPECT_TRUE(pixfmt::find("MJPG")->jpeg());
    EXPECT_TRUE(pixfmt::find("H264")->compressed());
    EXPECT_FALSE(pixfmt::find("H264")->jpeg());
    EXPECT_TRUE(pixfmt::find("RG12")->rggb);
    EXPECT_FALSE(pixfmt::find("BG12")->rggb);
}

TEST(PixfmtTable, EachSplitFormatHoldsTheSamePictureAsItsContiguousOne)
{
    std::set<uint32_t> seen;
    for (const pixfmt::Format& f : pixfmt::formats) {
        SCOPED_TRACE(pixfmt::fourcc_text(f.fourcc));
        EXPECT_TRUE(seen.insert(f.fourcc).second) << "listed twice";
        // A split format may differ from its contiguous one only in how many buffers it uses, so
        // family, chroma order and subsampling have to agree.
        const pixfmt::Format* whole = pixfmt::find(f.contiguous);
        ASSERT_NE(whole, nullptr);
        EXPECT_EQ(whole->memory_planes, 1);
        EXPECT_EQ(whole->family, f.family);
        EXPECT_EQ(whole->vu, f.vu);
        EXPECT_EQ(whole->chroma_h, f.chroma_h);
        EXPECT_EQ(whole->chroma_v, f.chroma_v);
        // Colour planes lie either all in one buffer or each in its own; three colour planes
        // spread over two buffers would fail.
        EXPECT_TRUE(f.memory_planes == 1 || f.memory_planes == f.colour_planes());
    }
}

// bytesperline and sizeimage run in parallel, one entry per memory plane, while colour has one per
// colour plane. Empty strides stand for a driver that reported none, so the layout comes from the
// width alone.
struct LayoutCase {
    const char* name;
    uint32_t fourcc;
    uint32_t width, height;
    std::vector<uint32_t> strides;                 /* what a driver reported */
    std::vector<uint32_t> bytesperline;            /* of each buffer plane */
    std::vector<uint64_t> sizeimage;
    // Each entry reads memory plane, offset within that plane, bytes per line, lines.
    std::vector<pixfmt::ColourPlane> colour;       /* where Y, then chroma lie */
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// LayoutCase.
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

class PixfmtLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(PixfmtLayout, PlanesLinesAndSizes)
{
    const LayoutCase& c = GetParam();
    const auto l = pixfmt::frame_layout(c.fourcc, c.width, c.height, c.strides);
    ASSERT_TRUE(l);
    // The plane count is settled before the loop indexes by it. A case must give as many
    // bytesperline entries as sizeimage entries, since the loop reads both.
    ASSERT_EQ(l->memory_planes, c.sizeimage.size());
    for (size_t p = 0; p < c.sizeimage.size(); ++p) {
        EXPECT_EQ(l->bytesperline[p], c.bytesperline[p]) << "plane " << p;
        EXPECT_EQ(l->sizeimage[p], c.sizeimage[p]) << "plane " << p;
    }
    uint64_t total = 0;
    for (uint64_t s : c.sizeimage) total += s;
    EXPECT_EQ(l->total(), total);
    ASSERT_EQ(l->colour_planes, c.colour.size());
    for (size_t i = 0; i < c.colour.size(); ++i) {
        SCOPED_TRACE("colour plane " + std::to_string(i));
        EXPECT_EQ(l->colour[i].memory_plane, c.colour[i].memory_plane);
        EXPECT_EQ(l->colour[i].offset, c.colour[i].offset);
        EXPECT_EQ(l->colour[i].bytesperline, c.colour[i].bytesperline);
        EXPECT_EQ(l->colour[i].lines, c.colour[i].lines);
    }
}

// Worked example, NV21 at 641x479 with stride 704: luma takes 704 * 479 = 337216 bytes, which is
// the chroma offset; chroma has (479 + 1) / 2 = 240 lines, 168960 bytes, 506176 in all. Unpadded
// YU12 of that size rounds the chroma width up as well, to 321. YM12 is given a different stride
// for each plane, so mixing them up would show. MJPG has no lines: its strides are 0, yet it still
// gets a buffer size, equal to 640 * 480 * 3 / 2.
INSTANTIATE_TEST_SUITE_P(
    Formats, PixfmtLayout,
    ::testing::Values(
        LayoutCase{"YUYV", fourcc('Y', 'U', 'Y', 'V'), 640, 480, {}, {1280}, {614400}, {{0, 0, 1280, 480}}},
        LayoutCase{"YUYVPadded", fourcc('Y', 'U', 'Y', 'V'), 640, 480, {1536}, {1536}, {737280}, {{0, 0, 1536, 480}}},
        LayoutCase{"NV12", fourcc('N', 'V', '1', '2'), 640, 480, {}, {640}, {460800},
                   {{0, 0, 640, 480}, {0, 307200, 640, 240}}},
        /* odd height: the last luma line has a chroma line of its own */
        LayoutCase{"NV21OddSizePadded", fourcc('N', 'V', '2', '1'), 641, 479, {704}, {704}, {506176},
                   {{0, 0, 704, 479}, {0, 337216, 704, 240}}},
        LayoutCase{"YU12", fourcc('Y', 'U', '1', '2'), 640, 480, {}, {640}, {460800},
                   {{0, 0, 640, 480}, {0, 307200, 320, 240}, {0, 384000, 320, 240}}},
        LayoutCase{"YU12OddSize", fourcc('Y', 'U', '1', '2'), 641, 479, {}, {641}, {461119},
                   {{0, 0, 641, 479}, {0, 307039, 321, 240}, {0, 384079, 321, 240}}},
        LayoutCase{"NM12", fourcc('N', 'M', '1', '2'), 640, 480, {}, {640, 640}, {307200, 153600},
                   {{0, 0, 640, 480}, {1, 0, 640, 240}}},
        LayoutCase{"YM12DriverStrides", fourcc('Y', 'M', '1', '2'), 640, 480, {768, 384, 400}, {768, 384, 400},
                   {368640, 92160, 96000}, {{0, 0, 768, 480}, {1, 0, 384, 240}, {2, 0, 400, 240}}},
        LayoutCase{"MJPG", fourcc('M', 'J', 'P', 'G'), 640, 480, {}, {0}, {460800}, {{0, 0, 0, 0}}},
        LayoutCase{"BG12", fourcc('B', 'G', '1', '2'), 64, 48, {}, {128}, {6144}, {{0, 0, 128, 48}}}),
    [](const auto& info) { return std::string(info.param.name); });

// A plain test beside the parameterised ones: those are registered under Formats/PixfmtLayout, so
// the shared name does not clash. An unknown code yields an empty result, whereas compressed MJPG
// does get a layout.
TEST(PixfmtLayout, UnknownFormatHasNoLayout)
{
    EXPECT_FALSE(pixfmt::frame_layout(fourcc('A', 'B', 'C', 'D'), 640, 480));
}

} // namespace
