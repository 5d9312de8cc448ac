/* The driver's sequence numbers: each gap, and only a gap, is one trace
 * naming how many frames the driver skipped. A wrap or a sequence that goes
 * back only moves the reference; refused replies move it too; each run
 * starts without one. */
#include <string>
#include <vector>

#include "capture_fixture.h"

namespace capture {
namespace {

constexpr char kReadFrame[] = "v5x6vcapsrc_read_frame";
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

    /* The skip traces so far, in order. */
    std::vector<std::string> skip_lines() const
    {
        std::vector<std::string> lines;
        for (const auto& record : traces().records())
            if (record.function == kReadFrame && record.text.rfind(kSkipped, 0) == 0)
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
    EXPECT_EQ(skip_lines(), c.lines) << trace_text();
    for (const auto& record : traces().records())
        if (record.text.rfind(kSkipped, 0) == 0) {
            EXPECT_EQ(record.level, 1) << record.text;
            EXPECT_EQ(record.file, "krov5x6vcapsrc") << record.text;
        }
    EXPECT_EQ(instance().stop(), 0);
    expect_released("after stop");
}

constexpr uint32_t kMax = UINT32_MAX;

INSTANTIATE_TEST_SUITE_P(
    Sequences, ScriptedSequenceTest,
    ::testing::Values(
        Script{"GapsNameTheFramesSkipped",
               {{10}, {11}, {14}, {15}, {20}},
               {skip_line(2, 14, 11), skip_line(4, 20, 15)}},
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

/* The simulated camera skipping every fourth sequence number: one trace per
 * gap, as the camera's replies show them, and as many frames as it dropped
 * before the last one it delivered. */
TEST_F(SequenceTest, DroppedFramesOfTheCameraAreTracedPerGap)
{
    ASSERT_TRUE(camera().configure("drop_every=4"));
    start();
    for (int n = 0; n < 20; ++n) {
        Frame frame = create();
        ASSERT_TRUE(frame) << trace_text();
    }
    const auto replies = dequeued();
    ASSERT_EQ(replies.size(), 20u);
    std::vector<std::string> expected;
    for (size_t i = 1; i < replies.size(); ++i)
        if (replies[i].sequence != replies[i - 1].sequence + 1)
            expected.push_back(skip_line(replies[i].sequence - replies[i - 1].sequence - 1, replies[i].sequence,
                                         replies[i - 1].sequence));
    EXPECT_GE(expected.size(), 5u) << "every fourth frame of twenty-odd never came";
    EXPECT_EQ(skip_lines(), expected) << trace_text();
    EXPECT_EQ(instance().stop(), 0);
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
    EXPECT_EQ(skip_lines(), std::vector<std::string>{skip_line(1, 12, 10)}) << trace_text();
    EXPECT_EQ(instance().stop(), 0);
}

} // namespace
} // namespace capture
