/* The driver's sequence numbers: gaps, and only gaps, are traced with the
 * frames the driver skipped, at most one line a second with the frames
 * skipped since the line before, and what is left when the run stops. A
 * wrap or a sequence that goes back only moves the reference; refused
 * replies move it too; each run starts without one. */
#include <chrono>
#include <string>
#include <vector>

#include "capture_fixture.h"

namespace capture {
namespace {

constexpr char kReadFrame[] = "v5x6vcapsrc_read_frame";
constexpr char kStop[] = "kro_v5x6vcapsrc_stop";
constexpr char kSkipped[] = "driver skipped ";

std::string skip_line(uint32_t skipped, uint32_t sequence, uint32_t after)
{
    return kSkipped + std::to_string(skipped) + " frames (sequence " + std::to_string(sequence) + " after " +
           std::to_string(after) + ")\n";
}

/* One reply of a script: the sequence the driver reports, and whether the
 * reply is one the plugin refuses (empty or flagged corrupt). */
enum class Reply { frame, empty, corrupt };
struct Step {
    uint32_t sequence;
    Reply reply = Reply::frame;
};

struct Script {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> lines;   /* the skip traces, in order */
};

void PrintTo(const Script& c, std::ostream* out) { *out << c.name; }

class SequenceTest : public CaptureTest {
protected:
    void start()
    {
        configure(V4L2_PIX_FMT_NV12, V5X6_IO_MMAP);
        ASSERT_EQ(instance().start(), 0) << trace_text();
    }

    /* The skip traces so far, in order: create's, and the one stop writes
     * for the skips not traced yet. */
    std::vector<std::string> skip_lines(bool create_only = false) const
    {
        std::vector<std::string> lines;
        for (const auto& record : traces().records())
            if ((record.function == kReadFrame || (!create_only && record.function == kStop)) &&
                record.text.rfind(kSkipped, 0) == 0)
                lines.push_back(record.text);
        return lines;
    }
};

class ScriptedSequenceTest : public SequenceTest, public ::testing::WithParamInterface<Script> {};

TEST_P(ScriptedSequenceTest, TracesEachGapOnce)
{
    const Script& c = GetParam();
    start();
    for (const Step& step : c.steps) {
        SCOPED_TRACE("sequence " + std::to_string(step.sequence));
        camera().report_sequence(step.sequence);
        if (step.reply == Reply::empty)
            camera().report_empty();
        if (step.reply == Reply::corrupt)
            camera().report_error_flag();
        Frame frame = create();
        EXPECT_EQ(frame != nullptr, step.reply == Reply::frame) << trace_text();
        ASSERT_EQ(dequeued().back().sequence, step.sequence) << "the camera reported what the script says";
    }
    // Gaps within a second of the first line are summed into the next line,
    // at the latest the one stop writes.
    EXPECT_EQ(instance().stop(), 0);
    EXPECT_EQ(skip_lines(), c.lines) << trace_text();
    for (const auto& record : traces().records())
        if (record.text.rfind(kSkipped, 0) == 0) {
            EXPECT_EQ(record.level, 1) << record.text;
            EXPECT_EQ(record.file, "krov5x6vcapsrc") << record.text;
        }
    expect_released("after stop");
}

constexpr uint32_t kMax = UINT32_MAX;

INSTANTIATE_TEST_SUITE_P(
    Sequences, ScriptedSequenceTest,
    ::testing::Values(
        Script{"GapsNameTheFramesSkipped",
               {{10}, {11}, {14}, {15}, {20}},
               {skip_line(2, 14, 11), skip_line(4, 20, 15)}},
        Script{"GapsWithinASecondAreSummed",
               {{10}, {12}, {13}, {15}, {18}, {19}, {25}},
               {skip_line(1, 12, 10), skip_line(1 + 2 + 5, 25, 19)}},
        Script{"FirstFrameHasNoPredecessor", {{1000}, {1001}}, {}},
        Script{"RepeatedNumberIsNoGap", {{5}, {5}, {6}}, {}},
        Script{"WrapIsNoGap", {{kMax - 1}, {kMax}, {0}, {1}}, {}},
        Script{"WrapPastAGapIsNoGap", {{kMax - 5}, {3}, {4}}, {}},
        Script{"GoingBackMovesTheReference", {{100}, {101}, {5}, {6}, {8}}, {skip_line(1, 8, 6)}},
        Script{"LargestGap", {{0}, {kMax}}, {skip_line(kMax - 1, kMax, 0)}},
        Script{"RefusedRepliesMoveTheReference",
               {{1}, {2, Reply::empty}, {3}, {4, Reply::corrupt}, {7}},
               {skip_line(2, 7, 4)}}),
    [](const ::testing::TestParamInfo<Script>& info) { return std::string(info.param.name); });

/* The frames skipped in a run, from the camera's replies. */
uint64_t gaps_of(const std::vector<v4l2sim::LogEntry>& replies)
{
    uint64_t skipped = 0;
    for (size_t i = 1; i < replies.size(); ++i)
        if (replies[i].sequence > replies[i - 1].sequence)
            skipped += replies[i].sequence - replies[i - 1].sequence - 1;
    return skipped;
}

/* The frames a skip line names as skipped. */
uint64_t skipped_in(const std::string& line)
{
    return std::stoull(line.substr(std::string(kSkipped).size()));
}

/* A driver that delivers every other frame: a line at most once a second,
 * not one per frame, and the lines (stop's last one with them) sum to
 * exactly the frames the camera skipped. */
TEST_F(SequenceTest, DecimatingDriverIsTracedAtMostOnceASecond)
{
    using Clock = std::chrono::steady_clock;
    ASSERT_TRUE(camera().configure("unpaced=0;fps=100;drop_every=2"));
    start();
    const auto began = Clock::now();
    constexpr auto kRun = std::chrono::milliseconds(2500);
    while (Clock::now() - began < kRun) {
        Frame frame = create();
        ASSERT_TRUE(frame) << trace_text();
    }
    const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
    const size_t from_create = skip_lines(true).size();
    EXPECT_LE(from_create, 1 + static_cast<size_t>(elapsed_ms / 1000)) << trace_text();
    EXPECT_GE(from_create, 2u) << "gaps that go on for seconds are traced while they go on";
    EXPECT_EQ(instance().stop(), 0);

    const uint64_t skipped = gaps_of(dequeued());
    EXPECT_GE(skipped, 100u) << "every other frame of two seconds and a half never came";
    uint64_t traced_total = 0;
    for (const std::string& line : skip_lines())
        traced_total += skipped_in(line);
    EXPECT_EQ(traced_total, skipped) << trace_text();
}

/* The simulated camera skipping every fourth sequence number, unpaced: the
 * first gap is traced at once, and the lines sum to the frames it dropped
 * before the last one it delivered. */
TEST_F(SequenceTest, DroppedFramesOfTheCameraAreTracedSummed)
{
    ASSERT_TRUE(camera().configure("drop_every=4"));
    start();
    for (int n = 0; n < 20; ++n) {
        Frame frame = create();
        ASSERT_TRUE(frame) << trace_text();
    }
    const auto replies = dequeued();
    ASSERT_EQ(replies.size(), 20u);
    size_t first_gap = 1;
    while (first_gap < replies.size() && replies[first_gap].sequence == replies[first_gap - 1].sequence + 1)
        ++first_gap;
    ASSERT_LT(first_gap, replies.size());
    const std::vector<std::string> lines = skip_lines(true);
    ASSERT_FALSE(lines.empty()) << trace_text();
    EXPECT_EQ(lines.front(), skip_line(replies[first_gap].sequence - replies[first_gap - 1].sequence - 1,
                                       replies[first_gap].sequence, replies[first_gap - 1].sequence));
    EXPECT_EQ(instance().stop(), 0);
    const uint64_t skipped = gaps_of(replies);
    EXPECT_GE(skipped, 4u) << "every fourth frame of twenty-odd never came";
    uint64_t traced_total = 0;
    for (const std::string& line : skip_lines())
        traced_total += skipped_in(line);
    EXPECT_EQ(traced_total, skipped) << trace_text();
}

/* A new run has no reference: its first frame is no gap after the last
 * frame of the run before. */
TEST_F(SequenceTest, EachRunStartsWithoutAReference)
{
    start();
    for (const uint32_t sequence : {2u, 3u}) {
        camera().report_sequence(sequence);
        ASSERT_TRUE(create()) << trace_text();
    }
    ASSERT_EQ(instance().stop(), 0);
    ASSERT_EQ(instance().start(), 0) << trace_text();
    camera().report_sequence(10);
    ASSERT_TRUE(create()) << trace_text();
    camera().report_sequence(12);
    ASSERT_TRUE(create()) << trace_text();
    EXPECT_EQ(instance().stop(), 0);
    EXPECT_EQ(skip_lines(), std::vector<std::string>{skip_line(1, 12, 10)}) << trace_text();
}

} // namespace
} // namespace capture
