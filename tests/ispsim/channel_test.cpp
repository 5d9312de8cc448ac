// The ISP channels: node-to-channel map, channel states, tuning pushes, AE
// statistics and the status, attribute and control reads.
#include <linux/v4l2-controls.h>

#include <array>
#include <cstdlib>
#include <vector>

#include "support.h"

namespace ispsim_test {
namespace {

using ispsim::ChannelState;

class ChannelTest : public IspSimTest {
protected:
    // Takes a channel from off to running; init has to come first because run fails on a channel
    // that is off. A failed ASSERT only leaves this helper, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop the test as well.
    static void run_channel(int channel)
    {
        ASSERT_EQ(isp_init(channel), 0);
        ASSERT_EQ(isp_run(channel), 0);
    }
};

TEST_F(ChannelTest, NodeToChannelMapDefaultsToZeroAndIsConfigurable)
{
    for (int node : {0, 1, 7, 99})
        EXPECT_EQ(isp_video_to_isp_id(node), 0) << "node " << node;

    ispsim::set_channel_for_node(1, 1);
    EXPECT_EQ(isp_video_to_isp_id(1), 1);
    EXPECT_EQ(isp_video_to_isp_id(0), 0);
    // Changing the default affects only nodes without an entry of their own: node 5 moves to
    // channel 1, while node 0 stays on 0 because it is mapped explicitly.
    ispsim::set_default_channel(1);
    ispsim::set_channel_for_node(0, 0);
    EXPECT_EQ(isp_video_to_isp_id(0), 0);
    EXPECT_EQ(isp_video_to_isp_id(5), 1);

    const auto asked = ispsim::calls_of(ispsim::Call::isp_video_to_isp_id);
    // Four lookups in the loop and two after each change make 8. Index 4 is therefore the first
    // one after the loop, node 1 giving channel 1.
    ASSERT_EQ(asked.size(), 8u);
    EXPECT_EQ(asked[4].video_index, 1);
    EXPECT_EQ(asked[4].result, 1);

    ispsim::reset();
    EXPECT_EQ(isp_video_to_isp_id(1), 0) << "reset restores the default map";
}

// Walks one channel through its life with a table of calls. The rows share state and run in order,
// so each expected state depends on the rows above it, and moving or inserting a row can change
// later results.
TEST_F(ChannelTest, ChannelStatesFollowInitRunStopExit)
{
    struct Step {
        int (*call)(int);
        const char* name;
        int channel;
        int result;
        ChannelState after;
    };
    // Stop and exit succeed on a channel that is off, but run needs init first. Repeating init is
    // harmless and does not pull a running channel back to ready, and exit goes from running
    // straight to off. Channels -1 and 2 do not exist: every call on them fails and their state
    // reads as off.
    const Step steps[] = {
        {isp_run, "run before init", 0, -1, ChannelState::off},
        {isp_stop, "stop before init", 0, 0, ChannelState::off},
        {isp_exit, "exit before init", 0, 0, ChannelState::off},
        {isp_init, "init", 0, 0, ChannelState::ready},
        {isp_init, "init again", 0, 0, ChannelState::ready},
        {isp_run, "run", 0, 0, ChannelState::running},
        {isp_init, "init while running", 0, 0, ChannelState::running},
        {isp_stop, "stop", 0, 0, ChannelState::ready},
        {isp_run, "run again", 0, 0, ChannelState::running},
        {isp_exit, "exit", 0, 0, ChannelState::off},
        {isp_init, "no channel", -1, -1, ChannelState::off},
        {isp_init, "no channel 2", 2, -1, ChannelState::off},
        {isp_stop, "stop no channel", -1, -1, ChannelState::off},
        {isp_exit, "exit no channel", -1, -1, ChannelState::off},
    };
    for (const Step& step : steps) {
        EXPECT_EQ(step.call(step.channel), step.result) << step.name;
        EXPECT_EQ(ispsim::channel_state(step.channel), step.after) << step.name;
    }

    ASSERT_NO_FATAL_FAILURE(run_channel(1));
    EXPECT_EQ(ispsim::channel_state(0), ChannelState::off) << "channels are independent";
    EXPECT_EQ(ispsim::channel_state(1), ChannelState::running);
}

// Tuning takes two steps: a push hands over the blob and isp_update makes it the applied one. The
// test checks both sides of that step and that channel 1 is untouched.
TEST_F(ChannelTest, TuningBlobReachesTheLibraryAndIsAppliedByUpdate)
{
    ASSERT_NO_FATAL_FAILURE(run_channel(0));
    // The pattern starts 3, 10, 17 and repeats only after 256 bytes, so a shifted or shortened
    // copy would not compare equal.
    std::vector<uint8_t> blob(3000);
    for (size_t i = 0; i < blob.size(); ++i)
        blob[i] = static_cast<uint8_t>(i * 7 + 3);

    // The caller frees its blob right after the call, as the plugin does.
    void* copy = malloc(blob.size());
    memcpy(copy, blob.data(), blob.size());
    // Kept as an integer because it is compared after the memory has been freed, when the pointer
    // itself may no longer be used.
    const auto address = reinterpret_cast<uintptr_t>(copy);
    ASSERT_EQ(isp_set_cfg_all(0, copy, static_cast<int>(blob.size())), 0);
    // The bytes are overwritten before the free, so a match below means they were copied during
    // the call and not read later through the pointer.
    memset(copy, 0, blob.size());
    free(copy);

    const auto pushes = ispsim::config_pushes();
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(pushes[0].channel, 0);
    EXPECT_EQ(pushes[0].address, address);
    EXPECT_EQ(pushes[0].size, 3000);
    EXPECT_EQ(pushes[0].bytes, blob);
    EXPECT_FALSE(ispsim::applied_config(0).has_value()) << "not applied before isp_update";

    ASSERT_EQ(isp_update(0), 0);
    EXPECT_EQ(ispsim::applied_config(0), blob);
    EXPECT_FALSE(ispsim::applied_roi(0).has_value());
    EXPECT_EQ(ispsim::update_count(0), 1);
    EXPECT_FALSE(ispsim::applied_config(1).has_value());
}

// isp_set_ae_roi receives a pointer but no size, so a separate setting decides how many bytes are
// read. The first push happens before that setting and records 0 bytes, the second records all 6.
TEST_F(ChannelTest, RegionBlobIsReadAsFarAsTheLibraryIsToldTo)
{
    ASSERT_NO_FATAL_FAILURE(run_channel(0));
    std::array<uint8_t, 6> roi = {'R', 'O', 'I', 1, 2, 3};

    ASSERT_EQ(isp_set_ae_roi(0, roi.data()), 0);
    ispsim::set_ae_roi_read_size(static_cast<int>(roi.size()));
    ASSERT_EQ(isp_set_ae_roi(0, roi.data()), 0);
    ASSERT_EQ(isp_update(0), 0);

    const auto pushes = ispsim::roi_pushes();
    ASSERT_EQ(pushes.size(), 2u);
    EXPECT_EQ(pushes[0].address, reinterpret_cast<uintptr_t>(roi.data()));
    EXPECT_EQ(pushes[0].size, 0) << "by default the library reads none of a blob of unknown size";
    EXPECT_TRUE(pushes[0].bytes.empty());
    EXPECT_EQ(pushes[1].bytes, std::vector<uint8_t>(roi.begin(), roi.end()));
    EXPECT_EQ(ispsim::applied_roi(0), pushes[1].bytes) << "the later push replaced the earlier";
}

// Each call breaks one precondition at a time: channel off, null blob, zero or negative size,
// invalid channel. Initialising is enough for a push to succeed; the channel need not be running.
TEST_F(ChannelTest, TuningCallsNeedAnInitialisedChannelAndABlob)
{
    uint8_t blob[16] = {1};
    EXPECT_EQ(isp_set_cfg_all(0, blob, sizeof(blob)), -1) << "channel off";
    EXPECT_EQ(isp_set_ae_roi(0, blob), -1) << "channel off";
    EXPECT_EQ(isp_update(0), -1) << "channel off";

    ASSERT_EQ(isp_init(0), 0);
    EXPECT_EQ(isp_set_cfg_all(0, blob, sizeof(blob)), 0) << "ready is enough";
    EXPECT_EQ(isp_set_cfg_all(0, nullptr, 16), -1);
    EXPECT_EQ(isp_set_cfg_all(0, blob, 0), -1);
    EXPECT_EQ(isp_set_cfg_all(0, blob, -4), -1);
    EXPECT_EQ(isp_set_cfg_all(-1, blob, sizeof(blob)), -1);
    EXPECT_EQ(isp_set_ae_roi(0, nullptr), -1);
    EXPECT_EQ(isp_set_ae_roi(-1, blob), -1);
    EXPECT_EQ(isp_update(-1), -1);
    // Of the six config pushes above only the one with a valid blob, size and channel was
    // accepted.
    EXPECT_EQ(ispsim::config_pushes().size(), 1u) << "refused pushes are not recorded";
    EXPECT_TRUE(ispsim::roi_pushes().empty());

    // A pushed blob that was never applied is dropped with the channel.
    ASSERT_EQ(isp_exit(0), 0);
    ASSERT_NO_FATAL_FAILURE(run_channel(0));
    // This update succeeds with nothing to apply. The blob accepted earlier was still waiting when
    // the channel exited, and a new init and run must not bring it back.
    ASSERT_EQ(isp_update(0), 0);
    EXPECT_FALSE(ispsim::applied_config(0).has_value());
}

TEST_F(ChannelTest, AeStatisticsAreRecognisableAndDifferPerCall)
{
    ASSERT_NO_FATAL_FAILURE(run_channel(0));
    ASSERT_NO_FATAL_FAILURE(run_channel(1));
    // The block is viewed as 32-bit words, so the byte size is divided by 4.
    std::array<uint32_t, ISP_AE_DATA_SIZE / 4> first{}, second{}, other{};

    ASSERT_EQ(isp_get_ae_data(0, first.data()), 0);
    ASSERT_EQ(isp_get_ae_data(0, second.data()), 0);
    ASSERT_EQ(isp_get_ae_data(1, other.data()), 0);

    EXPECT_EQ(first[0], ispsim::kAeMagic);
    EXPECT_EQ(memcmp(first.data(), "TSEA", 4), 0) << "'AEST' as a little-endian word";
    const auto a = ispsim::parse_ae_block(first.data());
    const auto b = ispsim::parse_ae_block(second.data());
    const auto c = ispsim::parse_ae_block(other.data());
    // Checked fatally because the lines below dereference all three results.
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->channel, 0);
    EXPECT_EQ(a->sequence, 1u);
    EXPECT_EQ(b->sequence, 2u);
    EXPECT_EQ(c->channel, 1);
    // Sequence numbers are shared by the channels: the first fetch on channel 1 gets 3, after the
    // two on channel 0.
    EXPECT_EQ(c->sequence, 3u);
    EXPECT_EQ(ispsim::last_ae_sequence(), 3u);

    // The whole block changes from frame to frame, not only the header.
    int equal_words = 0;
    // Starts after the first three words, because equal header words say nothing about the rest of
    // the block.
    for (size_t i = 3; i < first.size(); ++i)
        equal_words += first[i] == second[i];
    // A few words may be equal by chance, so up to three are tolerated; the last word is checked
    // on its own so that the change is seen to reach the end of the block.
    EXPECT_LT(equal_words, 4);
    EXPECT_EQ(first[first.size() - 1] == second[second.size() - 1], false);
}

TEST_F(ChannelTest, ParseRejectsBlocksTheLibraryDidNotWrite)
{
    ASSERT_NO_FATAL_FAILURE(run_channel(0));
    std::array<uint8_t, ISP_AE_DATA_SIZE> block{};
    EXPECT_FALSE(ispsim::parse_ae_block(block.data())) << "zeros";
    EXPECT_FALSE(ispsim::parse_ae_block(nullptr));
    ASSERT_EQ(isp_get_ae_data(0, block.data()), 0);
    // The intact block must parse first, otherwise the rejections below would not prove that the
    // flipped bit caused them.
    ASSERT_TRUE(ispsim::parse_ae_block(block.data()));

    // The positions cover the start of each of the first four words, one byte further in and the
    // very last byte. Each round flips one bit in a new copy, so errors do not add up or cancel
    // out.
    for (size_t byte : {size_t{0}, size_t{4}, size_t{8}, size_t{12}, size_t{500}, block.size() - 1}) {
        auto damaged = block;
        damaged[byte] ^= 0x01;
        EXPECT_FALSE(ispsim::parse_ae_block(damaged.data())) << "byte " << byte;
    }
}

// Fetching needs a running channel, not merely a ready one. The channel is moved through off,
// ready, running and stopped, and the fetch is refused in each state but running, where the null
// buffer is the reason for refusal.
TEST_F(ChannelTest, AeFetchFailsWithoutARunningChannelAndLeavesTheBufferAlone)
{
    std::array<uint8_t, ISP_AE_DATA_SIZE> buffer;
    buffer.fill(0xCC);
    // A copy of the 0xCC fill, compared once at the end, so a write by any of the failed fetches
    // would show.
    const auto untouched = buffer;

    EXPECT_NE(isp_get_ae_data(-1, buffer.data()), 0) << "no channel";
    EXPECT_NE(isp_get_ae_data(0, buffer.data()), 0) << "off";
    ASSERT_EQ(isp_init(0), 0);
    EXPECT_NE(isp_get_ae_data(0, buffer.data()), 0) << "ready, not running";
    EXPECT_NE(isp_get_ae_data(2, buffer.data()), 0) << "no such channel";
    ASSERT_EQ(isp_run(0), 0);
    EXPECT_NE(isp_get_ae_data(0, nullptr), 0) << "no buffer";
    ASSERT_EQ(isp_stop(0), 0);
    EXPECT_NE(isp_get_ae_data(0, buffer.data()), 0) << "stopped";

    EXPECT_EQ(buffer, untouched);
    EXPECT_EQ(ispsim::last_ae_sequence(), 0u) << "failed fetches take no sequence number";
    const auto fetches = ispsim::calls_of(ispsim::Call::isp_get_ae_data);
    // Refused calls are still logged with their arguments: all six fetches above failed, and all
    // six are here.
    ASSERT_EQ(fetches.size(), 6u);
    EXPECT_EQ(fetches[0].channel, -1);
    EXPECT_EQ(fetches[0].object, reinterpret_cast<uintptr_t>(buffer.data()));
}

TEST_F(ChannelTest, InfoFillsItsSevenOutputsInOrder)
{
    ASSERT_NO_FATAL_FAILURE(run_channel(0));
    std::array<int32_t, 7> out{};
    // Captures the array by reference, so every call writes to the same seven slots and the checks
    // below see what the latest call left there.
    auto get = [&out](int channel) {
        return isp_get_info(channel, &out[0], &out[1], &out[2], &out[3], &out[4], &out[5], &out[6]);
    };
    ASSERT_EQ(get(0), 0);
    // The seven defaults are all different, so two swapped outputs would be noticed.
    EXPECT_EQ(out, (std::array<int32_t, 7>{11, 12, 13, 14, 15, 16, 17}));

    ispsim::set_info({-1, 20000, 640, 400, 6500, 0, 99});
    ASSERT_EQ(get(0), 0);
    EXPECT_EQ(out, (std::array<int32_t, 7>{-1, 20000, 640, 400, 6500, 0, 99}));

    // None of the values set above is 7, so any output written by a failed read would stand out.
    out.fill(7);
    EXPECT_NE(get(-1), 0);
    EXPECT_NE(get(1), 0) << "channel 1 not running";
    EXPECT_EQ(out, (std::array<int32_t, 7>{7, 7, 7, 7, 7, 7, 7})) << "failed reads write nothing";
    // A single null output, here the third, makes the whole read fail.
    EXPECT_NE(isp_get_info(0, &out[0], &out[1], nullptr, &out[3], &out[4], &out[5], &out[6]), 0);
}

TEST_F(ChannelTest, AttributeReadsBySelector)
{
    ASSERT_NO_FATAL_FAILURE(run_channel(0));
    struct Case {
        int selector;
        bool known;
        int32_t value;
    };
    // The list mixes the four supported selectors with values between, below and above them, so a
    // check of the range alone would not pass.
    const Case cases[] = {
        {ISP_CTRL_DIGITAL_GAIN, true, 21}, {ISP_CTRL_PLTMWDR_STR, true, 22}, {ISP_CTRL_HIGH_LIGHT, true, 25},
        {ISP_CTRL_BACK_LIGHT, true, 26},   {0, false, 0},                    {3, false, 0},
        {4, false, 0},                     {7, false, 0},                    {-1, false, 0},
    };
    for (const Case& c : cases) {
        // No attribute here has this value, so it shows that an unknown selector leaves the output
        // untouched.
        int32_t value = -12345;
        const int r = isp_get_attr_cfg(0, c.selector, &value);
        if (c.known) {
            EXPECT_EQ(r, 0) << "selector " << c.selector;
            EXPECT_EQ(value, c.value) << "selector " << c.selector;
        } else {
            EXPECT_LT(r, 0) << "selector " << c.selector;
            EXPECT_EQ(value, -12345) << "selector " << c.selector;
        }
    }

    // set_attr reports whether the selector is known, so it accepts this one and refuses 3. A
    // negative value must come back unchanged.
    EXPECT_TRUE(ispsim::set_attr(ISP_CTRL_PLTMWDR_STR, -7));
    EXPECT_FALSE(ispsim::set_attr(3, 1));
    int32_t value = 0;
    ASSERT_EQ(isp_get_attr_cfg(0, ISP_CTRL_PLTMWDR_STR, &value), 0);
    EXPECT_EQ(value, -7);

    EXPECT_LT(isp_get_attr_cfg(-1, ISP_CTRL_BACK_LIGHT, &value), 0) << "no channel";
    EXPECT_LT(isp_get_attr_cfg(1, ISP_CTRL_BACK_LIGHT, &value), 0) << "channel 1 not running";
    EXPECT_LT(isp_get_attr_cfg(0, ISP_CTRL_BACK_LIGHT, nullptr), 0);
    // The last logged call is the one with the null output, so refused attribute reads are logged
    // too.
    EXPECT_EQ(ispsim::calls_of(ispsim::Call::isp_get_attr_cfg).back().selector, ISP_CTRL_BACK_LIGHT);
}

// Control reads go through a video node record and not a channel number, so this fixture brings up
// a whole bench on channel 0 before each test and shuts it down afterwards.
class ControlTest : public ChannelTest {
protected:
    void SetUp() override
    {
        ChannelTest::SetUp();
        // If the bring-up fails, SetUp ends here and GoogleTest skips the test body, but TearDown
        // still runs.
        ASSERT_NO_FATAL_FAILURE(bench_.run(0, capture_.release()));
    }
    void TearDown() override
    {
        // A test may close the handle itself and then set it to null, which keeps it from being
        // shut down a second time.
        if (bench_.handle)
            bench_.shut_down();
        ChannelTest::TearDown();
    }
    OwnedFd capture_;
    BringUp bench_;
};

TEST_F(ControlTest, ControlReadsThroughTheNodeRecord)
{
    struct Case {
        uint32_t id;
        bool known;
        int32_t value;
    };
    // The three supported controls have different defaults, so a read of the wrong one is noticed.
    // Brightness is a real V4L2 control that is not supported here, and 0 is no control at all.
    const Case cases[] = {
        {V4L2_CID_AUTO_EXPOSURE_BIAS, true, 31},
        {V4L2_CID_SATURATION, true, 32},
        {V4L2_CID_SHARPNESS, true, 33},
        {V4L2_CID_BRIGHTNESS, false, 0},
        {0, false, 0},
    };
    for (const Case& c : cases) {
        int32_t value = -12345;
        const int r = video_get_control(bench_.video.get(), c.id, &value);
        if (c.known) {
            EXPECT_EQ(r, 0) << std::hex << c.id;
            EXPECT_EQ(value, c.value) << std::hex << c.id;
        } else {
            EXPECT_LT(r, 0) << std::hex << c.id;
            EXPECT_EQ(value, -12345) << std::hex << c.id;
        }
    }
    EXPECT_TRUE(ispsim::set_control(V4L2_CID_SATURATION, 200));
    EXPECT_FALSE(ispsim::set_control(V4L2_CID_BRIGHTNESS, 1));
    int32_t value = 0;
    ASSERT_EQ(video_get_control(bench_.video.get(), V4L2_CID_SATURATION, &value), 0);
    EXPECT_EQ(value, 200);

    const auto reads = ispsim::calls_of(ispsim::Call::video_get_control);
    // One read for each of the five rows plus the one after set_control makes 6; set_control
    // itself is not logged as a read. Index 1 is the saturation row.
    ASSERT_EQ(reads.size(), std::size(cases) + 1);
    EXPECT_EQ(reads[1].control_id, static_cast<uint32_t>(V4L2_CID_SATURATION));
    EXPECT_EQ(reads[1].object, reinterpret_cast<uintptr_t>(bench_.video.get()));
    EXPECT_TRUE(ispsim::misuse_reports().empty());
}

TEST_F(ControlTest, ControlReadNeedsARecordWithAnOpenHandleAndItsEntity)
{
    // The last read below is expected to be reported as misuse, so the echo of such reports is
    // turned off first.
    ispsim::set_misuse_echo(false);
    int32_t value = -12345;
    EXPECT_LT(video_get_control(nullptr, V4L2_CID_SATURATION, &value), 0);
    EXPECT_LT(video_get_control(bench_.video.get(), V4L2_CID_SATURATION, nullptr), 0);

    // A record whose entity lookup failed has no entity to read through.
    media_entity* entity = bench_.video->entity;
    bench_.video->entity = nullptr;
    EXPECT_LT(video_get_control(bench_.video.get(), V4L2_CID_SATURATION, &value), 0);

    // An entity of another handle is not this node's.
    isp_media_dev* other = isp_md_open("/dev/media0");
    // The name is looked up through a second handle, so the entity is a valid one but belongs to
    // another owner; the read must check which handle it came from.
    bench_.video->entity = media_get_entity_by_name(other->mdev, "vin_video0");
    EXPECT_LT(video_get_control(bench_.video.get(), V4L2_CID_SATURATION, &value), 0);
    isp_md_close(other);
    // Restored after the other handle is closed, so the record no longer points to an entity of
    // that handle.
    bench_.video->entity = entity;
    EXPECT_TRUE(ispsim::misuse_reports().empty()) << "failed reads, not misuse";

    // After the handle is closed, the record still exists but its handle does not.
    isp_md_close(bench_.handle);
    EXPECT_LT(video_get_control(bench_.video.get(), V4L2_CID_SATURATION, &value), 0);
    EXPECT_EQ(value, -12345);
    // Only the read through the closed handle counts as misuse; the four failed reads before it
    // were ordinary errors.
    EXPECT_EQ(ispsim::misuse_reports().size(), 1u);
    // With the handle null, TearDown skips the bench's shutdown, so media_dev_exit is called here
    // by the test itself.
    bench_.handle = nullptr;
    media_dev_exit();
}

} // namespace
} // namespace ispsim_test
