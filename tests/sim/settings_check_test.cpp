/*
 * Refused settings: check_settings() and configure() name what is wrong and
 * what the key takes, quote a long value only by its start, and check_settings
 * applies nothing.
 */
#include "sim_test.h"

#include <string>

namespace simtest {
namespace {

struct BadCase {
    const char* name;
    std::string text;
    std::vector<std::string> said;   /* each is in the message */
};
class BadSettings : public SimTest, public ::testing::WithParamInterface<BadCase> {};
/* a case prints as its name: a value of 100 KB does not go to the test's output */
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

TEST_P(BadSettings, AreRefusedWithWhatTheKeyTakes)
{
    const BadCase& c = GetParam();
    const std::string message = v4l2sim::check_settings(c.text);
    for (const std::string& part : c.said) EXPECT_NE(message.find(part), std::string::npos) << message;
    EXPECT_LT(message.size(), 1000u) << "a long value is not quoted whole";
    EXPECT_FALSE(v4l2sim::configure(c.text)) << "configure refuses what the check refuses";
}

const std::string huge(100 * 1024, 'x');

INSTANTIATE_TEST_SUITE_P(
    Values, BadSettings,
    ::testing::Values(
        BadCase{"FlagOutOfRange", "unpaced=2", {"bad value '2' for unpaced", "it takes 1: complete"}},
        BadCase{"UnknownPattern", "pattern=nope",
                {"bad value 'nope' for pattern", "bars", "moving", "gradient", "black", "noise"}},
        BadCase{"NegativeCount", "drop_every=-1", {"bad value '-1' for drop_every", "N (2 or more)"}},
        BadCase{"DropEveryOne", "drop_every=1", {"for drop_every"}},
        BadCase{"HugeValue", "card=x;format=" + huge, {"for format", "(102400 bytes)", "FourCC"}},
        BadCase{"CountBeyondItsRange", "min_buffers=99999999999999999999999", {"for min_buffers"}},
        BadCase{"LogFileInAMissingFolder", "log_file=/nonexistent/x",
                {"log_file '/nonexistent/x' cannot be written", "No such file or directory"}},
        BadCase{"UnknownTimings", "dv_timings=1280x720p61", {"1280x720p60", "1920x1080p30"}},
        BadCase{"UnknownInputType", "input_types=camera,sdi", {"camera or hdmi"}},
        BadCase{"StrideErrorTooLarge", "stride_error=70000", {"-65536 to 65536"}},
        BadCase{"SecondDeviceToo", "device=/dev/video1;fps=0", {"bad value '0' for fps"}},
        BadCase{"UnknownKey", "colour=red", {"unknown setting 'colour'"}},
        BadCase{"TwoAtOnce", "unpaced=2;paint=twice", {"for unpaced", "; bad value 'twice' for paint"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SimTest, GoodSettingsCheckCleanAndTheCheckAppliesNothing)
{
    for (const char* text : {"unpaced=1;pattern=black", "input_types=camera,hdmi;dv_timings=640x480p60;input=1",
                             "stride_error=-8;swap_planes=1;input_status=no_signal", "log_file=/tmp/v4l2sim-check.log",
                             "device=/dev/video3;inputs=2;input=1", "", "# a comment only"})
        EXPECT_EQ(v4l2sim::check_settings(text), "") << text;
    EXPECT_EQ(v4l2sim::check_settings("pattern=black;inputs=3;input=2;log_file=/tmp/v4l2sim-check.log"), "");
    EXPECT_EQ(dev().config().pattern, v4l2sim::Pattern::bars);
    EXPECT_EQ(dev().config().inputs, 1u);
    EXPECT_EQ(v4l2sim::check_settings("input=1").rfind("bad value '1' for input; it takes the input the node is on", 0), 0u)
        << "input is checked against the inputs of a node of default settings";
}

TEST_F(SimTest, ARefusedValueLeavesTheSettingAsItWas)
{
    ASSERT_TRUE(v4l2sim::configure("unpaced=1;pattern=gradient;size=320x240;interval=1/15;memory=userptr"));
    EXPECT_FALSE(v4l2sim::configure("unpaced=2;pattern=nope;size=800xbig;interval=1/0;fps=x;memory=mmap,disk"));
    const v4l2sim::Config c = dev().config();
    EXPECT_TRUE(c.unpaced);
    EXPECT_EQ(c.pattern, v4l2sim::Pattern::gradient);
    EXPECT_EQ(c.width, 320u);
    EXPECT_EQ(c.height, 240u);
    EXPECT_EQ(c.interval.denominator, 15u);
    EXPECT_FALSE(c.mmap);
    EXPECT_TRUE(c.userptr);
}

}  // namespace
}  // namespace simtest
