/* The ISP channel's life on an instance: bring-up, tuning push, AE
 * statistics, shutdown and status readback, against the ISP library
 * stand-in. The steps are called as start, create and stop call them. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "internal.h"
#include "ispsim/ispsim.h"
#include "krohost/host.h"
#include "plugin_traces.h"

namespace {

using ispsim::Call;

// Calls the capture source's ISP functions one by one against a simulated ISP library that logs
// calls and can be told to fail. The base fixture initialises an instance, lends it an eventfd as
// its capture descriptor, and at the end compares descriptor, library state and live object counts
// with the start. Derived fixtures add a running channel, a statistics buffer or a status
// structure. The instance's isp_id steers the flow: -1 means no channel was claimed, 0 means a
// bring-up began and a shutdown is due. Simulator state is global, so set-up resets it before
// anything else touches it.
bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Holds one instance by value and runs it through init and finalize itself, without loading the
// plugin. Derived fixtures call this SetUp first and this TearDown last, because the leak check
// sits at the end of TearDown.
class IspTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        krohost::set_trace_echo(false);
        krohost::set_error_echo(false);
        ispsim::reset();
        ispsim::set_misuse_echo(false);
        // Taken before the instance is initialised, so that TearDown can demand that whatever
        // init, the stream record and the test itself created is gone again.
        baseline_ = krohost::live_counts();
        traces_ = std::make_unique<krohost::TraceCapture>();
        ASSERT_EQ(kro_v5x6vcapsrc_init(&src_.base), 0);
        src_.useisp = 1;
        // A real descriptor stands in for the opened capture node.
        src_.fd = eventfd(0, 0);
        // eventfd answers -1 on failure. 0 is refused too, because an instance that has opened
        // nothing also carries 0 in fd.
        ASSERT_GT(src_.fd, 0);
        // Kept apart from src_.fd, which a shutdown sets to -1: the number is still needed
        // afterwards to ask the kernel whether the descriptor was really closed.
        node_fd_ = src_.fd;
        // The bring-up records its node in the run that start begins.
        ASSERT_TRUE(v5x6vcapsrc_begin_stream(&src_));
        // Init and the stream record may leave traces behind. From here on, the captures hold just
        // what the test's own calls produce, so exact counts and empty checks are meaningful.
        traces_->clear();
        ispsim::clear_log();
    }

    void TearDown() override
    {
        // Also true after a bring-up that failed halfway, so whatever it had acquired is released
        // here. Tests that shut the channel down themselves, or never claimed one, leave -1 and
        // skip this.
        if (src_.isp_id == 0)
            v5x6vcapsrc_isp_shutdown(&src_);
        // Without a claimed channel the library never took over the descriptor, so the calls from
        // here to the base release have to close it for the check on node_fd_ to hold.
        v5x6vcapsrc_release_attempt(&src_);
        kro_v5x6vcapsrc_finalize(&src_.base);
        krohost::basesrc_release(&src_.base);
        traces_.reset();
        EXPECT_FALSE(is_open(node_fd_)) << "the capture descriptor leaked";
        EXPECT_TRUE(ispsim::all_released());
        EXPECT_EQ(krohost::live_counts(), baseline_) << krohost::leak_report();
        // An armed failure that the test did not use up would otherwise hit an allocation in the
        // next test.
        krohost::clear_failures();
    }

    /* A new stand-in for the capture node once a shutdown has let the last go. */
    void open_node_again()
    {
        // Loops call this at the top of each round. In the first round the descriptor from SetUp
        // is still open, and replacing it would lose the number and leak it.
        if (src_.fd >= 0)
            return;
        src_.fd = eventfd(0, 0);
        node_fd_ = src_.fd;
    }

    // Gives the instance a blob as setformat would: a block from the framework's allocator, which
    // the plugin's own release can free, and a size without any terminator. The old pointer is
    // overwritten, not freed, so the field must be null or released beforehand.
    void hold_blob(uint8_t*& field, int32_t& size, const std::string& content)
    {
        field = static_cast<uint8_t*>(QRT_Malloc(content.size(), 0, -1, "test", __LINE__, "test"));
        memcpy(field, content.data(), content.size());
        size = static_cast<int32_t>(content.size());
    }

    /* The plugin's traces from `function` whose text is exactly `text`. */
    size_t count(const char* function, const std::string& text) const
    {
        return kro_test::traced(*traces_, function, text);
    }

    V5x6VcapSrc src_{};
    int node_fd_ = -1;
    krohost::LiveCounts baseline_;
    std::unique_ptr<krohost::TraceCapture> traces_;
};

TEST_F(IspTest, NodeOfAnotherChannelSkipsTheBringUpSilently)
{
    // Node 0 now answers with channel 1. The bring-up asks for the channel, sees that it is not 0
    // and returns success at once, so nothing is acquired and isp_id stays -1.
    ispsim::set_channel_for_node(0, 1);
    EXPECT_EQ(v5x6vcapsrc_isp_bring_up(&src_), 0);
    EXPECT_EQ(src_.isp_id, -1);
    EXPECT_EQ(ispsim::call_names(), std::vector<std::string>{"isp_video_to_isp_id"});
    EXPECT_TRUE(traces_->records().empty());
    EXPECT_EQ(v5x6vcapsrc_update_isp(&src_), 0) << "no push without channel 0";
}

TEST_F(IspTest, BringUpRegistersTheNodeAndShutdownReleasesIt)
{
    ASSERT_EQ(v5x6vcapsrc_isp_bring_up(&src_), 0);
    // Comparing the whole list catches an extra call as well as a changed order. The media handle
    // must be open before an entity can be looked up in it, and the channel must be initialised
    // before it runs.
    EXPECT_EQ(ispsim::call_names(),
              (std::vector<std::string>{"isp_video_to_isp_id", "media_dev_init", "isp_md_open",
                                        "media_get_entity_by_name", "isp_init", "isp_run"}));
    EXPECT_EQ(ispsim::calls_of(Call::isp_md_open).at(0).text, "/dev/media0");
    EXPECT_EQ(ispsim::calls_of(Call::media_get_entity_by_name).at(0).text, "vin_video0");
    ASSERT_NE(src_.media, nullptr);
    // The record sits in the slot of its node index, here 0, and points back at the handle that
    // owns the slot.
    isp_video_device* video = src_.media->video_dev[0];
    ASSERT_NE(video, nullptr);
    EXPECT_EQ(video->video_index, 0);
    EXPECT_EQ(video->isp_id, 0);
    EXPECT_EQ(video->media, src_.media);
    ASSERT_NE(video->entity, nullptr);
    // With this the descriptor passes to the library, which is why the shutdown below expects the
    // library, not the plugin, to close it.
    EXPECT_EQ(video->entity->fd, node_fd_) << "the entity holds the capture descriptor";
    EXPECT_EQ(ispsim::channel_state(0), ispsim::ChannelState::running);

    ispsim::clear_log();
    EXPECT_EQ(v5x6vcapsrc_isp_shutdown(&src_), 0);
    // The reverse of the bring-up: the channel is stopped and left before the media handle it was
    // built on is closed.
    EXPECT_EQ(ispsim::call_names(),
              (std::vector<std::string>{"isp_stop", "isp_exit", "isp_md_close", "media_dev_exit"}));
    // Once the library has closed the descriptor, its number may be given to another file.
    // Clearing the field keeps a later release from closing that one.
    EXPECT_EQ(src_.fd, -1);
    EXPECT_EQ(ispsim::closed_descriptors(), std::vector<int>{node_fd_}) << "the library closed it";
    EXPECT_EQ(src_.isp_id, -1);
    EXPECT_EQ(src_.media, nullptr);
}

TEST_F(IspTest, EachFailedBringUpStepIsTracedAndShutdownReleasesWhatItGot)
{
    struct Case {
        Call fault;
        const char* message;
    };
    // These steps come after the channel is claimed, so each leaves isp_id at 0. A failing
    // media_dev_init comes earlier and leaves -1; MediaInitCountsAsFailedOnlyWhenNegative covers
    // it.
    const Case cases[] = {
        {Call::isp_md_open, "isp_md_open failed (/dev/media0)\n"},
        {Call::media_get_entity_by_name, "isp_video_open failed (dev0)\n"},
        {Call::isp_init, "isp_init(ch:0) failed (-7)\n"},
        {Call::isp_run, "isp_run(ch:0) failed (-7)\n"},
    };
    // Unlike baseline_, this count includes the live instance, so each round can be checked for
    // leaks while the instance goes on to the next.
    const krohost::LiveCounts with_instance = krohost::live_counts();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(ispsim::call_name(c.fault)));
        open_node_again();
        traces_->clear();
        ispsim::inject(c.fault, {-7, 1, 0});
        // The library's -7 appears at most in the trace; the caller gets a plain -1 whichever step
        // failed.
        EXPECT_EQ(v5x6vcapsrc_isp_bring_up(&src_), -1);
        // The bring-up traces under the name of start, although the test calls it directly.
        EXPECT_EQ(count("kro_v5x6vcapsrc_start", c.message), 1u);
        EXPECT_EQ(src_.isp_id, 0) << "the bring-up began";
        EXPECT_EQ(v5x6vcapsrc_isp_shutdown(&src_), 0);
        EXPECT_EQ(src_.fd, -1);
        EXPECT_FALSE(is_open(node_fd_));
        EXPECT_TRUE(ispsim::all_released()) << ispsim::log_text();
        EXPECT_EQ(krohost::live_counts(), with_instance) << krohost::leak_report();
    }
    // The second round failed this lookup, but the third and fourth each cleared the capture, so
    // none may be left. MissingEntityIsNamed checks the text itself.
    EXPECT_EQ(count("v5x6vcapsrc_video_init", "can not find media entity vin_video0\n"), 0u) << "cleared since";
}

TEST_F(IspTest, MissingEntityIsNamed)
{
    // Here the lookup finds nothing by itself, with no fault injected. Two traces follow: the
    // helper names the missing entity, then the bring-up reports the step that failed.
    ispsim::set_entity_count(0);
    EXPECT_EQ(v5x6vcapsrc_isp_bring_up(&src_), -1);
    EXPECT_EQ(count("v5x6vcapsrc_video_init", "can not find media entity vin_video0\n"), 1u);
    EXPECT_EQ(count("kro_v5x6vcapsrc_start", "isp_video_open failed (dev0)\n"), 1u);
}

TEST_F(IspTest, RecordWithoutMemoryFailsTheBringUp)
{
    // Fails the first allocation made under start's name, which is the video record. Allocations
    // under other names still succeed.
    krohost::fail_qrt_alloc({0, 1, "kro_v5x6vcapsrc_start"});
    EXPECT_EQ(v5x6vcapsrc_isp_bring_up(&src_), -1);
    EXPECT_EQ(count("kro_v5x6vcapsrc_start", "isp_video_device create fail. out of memory.\n"), 1u);
}

TEST_F(IspTest, NodeIndexBeyondTheHandlesRecordsIsRefused)
{
    // The bring-up works with the run's copy of the node index.
    src_.stream->video_index = ISP_MEDIA_VIDEO_SLOTS;
    EXPECT_EQ(v5x6vcapsrc_isp_bring_up(&src_), -1);
    EXPECT_EQ(count("kro_v5x6vcapsrc_start", "isp video index 16 out of range (0..15)\n"), 1u)
        << kro_test::trace_listing(*traces_);
    for (isp_video_device* record : src_.media->video_dev)
        EXPECT_EQ(record, nullptr);
}

TEST_F(IspTest, ShutdownGivesTheOrOfStopAndExit)
{
    struct Case {
        int stop, exit, status;
    };
    // Overlapping bits tell OR from a sum or XOR: 3 | 6 is 7, not 9 or 5.
    const Case cases[] = {{3, 6, 7}, {-1, 0, -1}, {0, -4, -4}, {-2, 1, -1}};
    // The remaining rows show that one failing call is enough to give a non-zero status, and that
    // signs survive: -2 | 1 sets all bits and gives -1.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.stop) + " | " + std::to_string(c.exit));
        open_node_again();
        ASSERT_EQ(v5x6vcapsrc_isp_bring_up(&src_), 0);
        ispsim::inject(Call::isp_stop, {c.stop, 1, 0});
        ispsim::inject(Call::isp_exit, {c.exit, 1, 0});
        // In the first row 7 needs the bits of both results, so isp_exit must have run although
        // isp_stop had already failed.
        EXPECT_EQ(v5x6vcapsrc_isp_shutdown(&src_), c.status);
        ispsim::clear_faults();
        ispsim::reset();   // the library state the failed stop and exit left
        ispsim::set_misuse_echo(false);
    }
}

/* What media_dev_init gives on success is the library's: only a negative
 * answer may end the bring-up. */
TEST_F(IspTest, MediaInitCountsAsFailedOnlyWhenNegative)
{
    // Ordinary positive answers and the largest int. A check for non-zero instead of negative
    // would end the bring-up on each of them.
    for (const int result : {1, 7, 0x7fffffff}) {
        SCOPED_TRACE(result);
        open_node_again();
        ispsim::set_media_init_result(result);
        EXPECT_EQ(v5x6vcapsrc_isp_bring_up(&src_), 0) << kro_test::trace_listing(*traces_);
        EXPECT_EQ(ispsim::channel_state(0), ispsim::ChannelState::running);
        EXPECT_EQ(v5x6vcapsrc_isp_shutdown(&src_), 0);
        EXPECT_TRUE(ispsim::all_released()) << ispsim::log_text();
    }
    traces_->clear();
    ispsim::clear_log();
    // The descriptor is still -1 from the last shutdown. That does no harm, since this bring-up
    // ends before an entity would receive it.
    ispsim::inject(Call::media_dev_init, {-7, 1, 0});
    EXPECT_EQ(v5x6vcapsrc_isp_bring_up(&src_), -1);
    EXPECT_EQ(count("kro_v5x6vcapsrc_start", "media_dev_init failed (-7)\n"), 1u) << kro_test::trace_listing(*traces_);
    EXPECT_EQ(src_.isp_id, -1) << "no channel was claimed";
    EXPECT_EQ(ispsim::call_names(), (std::vector<std::string>{"isp_video_to_isp_id", "media_dev_init"}));
}

TEST_F(IspTest, ShutdownUsesTheRecordOfTheBroughtUpNode)
{
    src_.stream->video_index = 3;   // the run's copy, taken at its start
    ASSERT_EQ(v5x6vcapsrc_isp_bring_up(&src_), 0);
    EXPECT_NE(src_.media->video_dev[3], nullptr);
    src_.video_index = 5;   // setformat named another device meanwhile
    EXPECT_EQ(v5x6vcapsrc_isp_shutdown(&src_), 0);
    // The fixture finds the record released and the descriptor closed.
}

// Starts each test with channel 0 running and an empty call log, so the logged calls are those of
// the push alone.
class IspPushTest : public IspTest {
protected:
    void SetUp() override
    {
        IspTest::SetUp();
        // Five is the length of "roi-b", the region blob used below, so what the simulator applied
        // can be compared with it byte for byte.
        ispsim::set_ae_roi_read_size(5);
        ASSERT_EQ(v5x6vcapsrc_isp_bring_up(&src_), 0);
        ispsim::clear_log();
    }
};

TEST_F(IspPushTest, BothBlobsArePushedPrintedAndReleased)
{
    hold_blob(src_.isp_ini, src_.isp_ini_size, "tuning-blob");
    hold_blob(src_.opd, src_.opd_size, "roi-b");
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(v5x6vcapsrc_update_isp(&src_), 0);
    const std::string out = ::testing::internal::GetCapturedStdout();
    // Successful pushes are printed to standard output in terminal yellow (\33 is octal for ESC),
    // while failures go to the traces instead, as FailedPushesStillReleaseAndUpdate shows.
    EXPECT_EQ(out, "\33[33misp_set_cfg_all(ch:0) SUCCESS (0)\33[0m\n"
                   "\33[33misp_set_ae_roi(0) (5 bytes) SUCCESS (0)\33[0m\n");
    EXPECT_EQ(ispsim::call_names(), (std::vector<std::string>{"isp_set_cfg_all", "isp_set_ae_roi", "isp_update"}));
    // The literal is an array of 12 with its terminator, while the blob holds 11 bytes, so the
    // range stops one short of the end.
    EXPECT_EQ(ispsim::applied_config(0), std::vector<uint8_t>(std::begin("tuning-blob"), std::end("tuning-blob") - 1));
    EXPECT_EQ(ispsim::applied_roi(0), std::vector<uint8_t>(std::begin("roi-b"), std::end("roi-b") - 1));
    // The push ends the instance's hold on both blocks. With pointers and sizes cleared, the next
    // call has nothing to push and makes no library call.
    EXPECT_EQ(src_.isp_ini, nullptr);
    EXPECT_EQ(src_.isp_ini_size, 0);
    EXPECT_EQ(src_.opd, nullptr);
    EXPECT_EQ(src_.opd_size, 0);
}

TEST_F(IspPushTest, OnlyTheRegionBlob)
{
    hold_blob(src_.opd, src_.opd_size, "roi-b");
    EXPECT_EQ(v5x6vcapsrc_update_isp(&src_), 0);
    EXPECT_EQ(ispsim::call_names(), (std::vector<std::string>{"isp_set_ae_roi", "isp_update"}));
}

/* Only channel 0 is pushed to: without it the blobs wait, untouched. */
TEST_F(IspTest, PushWithoutChannelZeroKeepsTheBlobs)
{
    // No channel is brought up here: the number is set by hand to "none" and to a channel other
    // than 0.
    for (const int32_t channel : {-1, 1}) {
        SCOPED_TRACE(channel);
        src_.isp_id = channel;
        hold_blob(src_.isp_ini, src_.isp_ini_size, "tuning-blob");
        hold_blob(src_.opd, src_.opd_size, "roi-b");
        // Remembering the addresses proves that the same blocks are still held, not fresh copies
        // of equal content.
        uint8_t* const tuning = src_.isp_ini;
        uint8_t* const region = src_.opd;
        EXPECT_EQ(v5x6vcapsrc_update_isp(&src_), 0);
        EXPECT_TRUE(ispsim::calls().empty()) << ispsim::log_text();
        EXPECT_EQ(src_.isp_ini, tuning);
        EXPECT_EQ(src_.isp_ini_size, 11);
        EXPECT_EQ(src_.opd, region);
        EXPECT_EQ(src_.opd_size, 5);
        // Frees both blobs, since hold_blob would overwrite the pointers in the next round.
        v5x6vcapsrc_release_intake(&src_);
    }
    // Takes back the hand-set number, because no library channel belongs to it when TearDown runs.
    src_.isp_id = -1;
}

TEST_F(IspPushTest, NoBlobNoCall)
{
    EXPECT_EQ(v5x6vcapsrc_update_isp(&src_), 0);
    EXPECT_TRUE(ispsim::calls().empty());
}

TEST_F(IspPushTest, FailedPushesStillReleaseAndUpdate)
{
    hold_blob(src_.isp_ini, src_.isp_ini_size, "tuning");
    hold_blob(src_.opd, src_.opd_size, "roi-b");
    ispsim::inject(Call::isp_set_cfg_all, {-3, 1, 0});
    ispsim::inject(Call::isp_set_ae_roi, {-4, 1, 0});
    ispsim::inject(Call::isp_update, {-5, 1, 0});
    ::testing::internal::CaptureStdout();
    // The result is that of isp_update, not the -3 or -4 of the pushes before it, which show up in
    // the traces alone.
    EXPECT_EQ(v5x6vcapsrc_update_isp(&src_), -5);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(count("v5x6vcapsrc_update_isp", "isp_set_cfg_all(ch:0) FAILED (-3)\n"), 1u);
    EXPECT_EQ(count("v5x6vcapsrc_update_isp", "isp_set_ae_roi(0) (5 bytes) FAILED (-4)\n"), 1u);
    EXPECT_EQ(count("v5x6vcapsrc_update_isp", "isp_update(0) FAILED (-5)\n"), 1u);
    // A failed push is not kept for another try: the blobs are gone, and the file has to be taken
    // in again to repeat it.
    EXPECT_EQ(src_.isp_ini, nullptr);
    EXPECT_EQ(src_.opd, nullptr);
}

class AeFetchTest : public IspTest {
protected:
    KroBuffer* buffer_ = nullptr;
    void SetUp() override
    {
        IspTest::SetUp();
        src_.opd_tune = 1;
        // 256 words of 4 bytes, zeroed, the same 1024 bytes that setformat allocates. Finalize has
        // to free the block, or the leak check fails.
        src_.ae_data = static_cast<uint32_t*>(QRT_Calloc(256, 4, 0, "test", __LINE__, "test"));
        buffer_ = kro_buffer_new(0);
    }
    void TearDown() override
    {
        // Goes first for two reasons: the base TearDown counts live objects, and the attached
        // statistics refer to the instance's ae_data, which finalize frees.
        kro_buffer_unref(buffer_);
        IspTest::TearDown();
    }
};

TEST_F(AeFetchTest, StatisticsOfEachFrameAreAttached)
{
    ASSERT_EQ(v5x6vcapsrc_isp_bring_up(&src_), 0);
    v5x6vcapsrc_fetch_ae(&src_, buffer_);
    const krohost::Extradata first = krohost::buffer_extradata(buffer_);
    // The frame refers to the instance's own block, not to a private one. The length beside it
    // counts 32-bit words, so it is 256 and not 1024.
    EXPECT_EQ(first.data, src_.ae_data);
    EXPECT_EQ(first.length, 256);
    const auto first_block = ispsim::parse_ae_block(first.copy.data());
    ASSERT_TRUE(first_block);
    EXPECT_EQ(first_block->channel, 0);

    KroBuffer* next = kro_buffer_new(0);
    v5x6vcapsrc_fetch_ae(&src_, next);
    const auto next_block = ispsim::parse_ae_block(krohost::buffer_extradata(next).copy.data());
    ASSERT_TRUE(next_block);
    // A sequence exactly one higher shows that the second frame made its own fetch instead of
    // being given the first frame's statistics again.
    EXPECT_EQ(next_block->sequence, first_block->sequence + 1);
    kro_buffer_unref(next);
    EXPECT_TRUE(traces_->records().empty());
}

TEST_F(AeFetchTest, FailedFetchIsTracedAndTheFrameGoesWithout)
{
    // No channel up: the fetch asks channel -1 and fails on every frame.
    for (int frame = 0; frame < 2; ++frame)
        v5x6vcapsrc_fetch_ae(&src_, buffer_);
    EXPECT_EQ(krohost::buffer_extradata(buffer_).data, nullptr);
    char expected[96];
    // The plugin prints the address as a 32-bit hex number, so on a 64-bit host only the lower
    // half appears: 0x7F1234567890 becomes 34567890. The same truncation is repeated here.
    snprintf(expected, sizeof(expected), "isp_get_ae_data(%X) failed (isp[-1])\n",
             static_cast<unsigned>(reinterpret_cast<uintptr_t>(src_.ae_data)));
    EXPECT_EQ(count("kro_v5x6vcapsrc_create", expected), 2u);
    EXPECT_EQ(ispsim::calls_of(Call::isp_get_ae_data).at(0).channel, -1);
}

TEST_F(AeFetchTest, NoFetchWithoutOpdTune)
{
    // ae_data is still allocated, so it is the flag, not the presence of the block, that decides
    // whether the library is asked.
    src_.opd_tune = 0;
    v5x6vcapsrc_fetch_ae(&src_, buffer_);
    EXPECT_EQ(ispsim::call_count(Call::isp_get_ae_data), 0u);
}

/* getformat's keys in the order it processes them. */
const std::vector<std::string> kAllKeys = {"expbias",       "exposure",   "isosensitive", "gain",   "colortemp",
                                           "pltmstrength",  "pltmstrength2", "brightness", "saturation",
                                           "sharpness",     "nrattr",     "diggain",      "hightlt", "backlt"};

class GetformatTest : public IspTest {
protected:
    // Presets each key to 1000, a value the simulator reports for none of them, so a key that
    // getformat left alone can be told from one it wrote.
    krohost::StructurePtr with_keys(const std::vector<std::string>& keys)
    {
        krohost::StructurePtr s = krohost::make_structure("status");
        for (const std::string& key : keys)
            krohost::structure_set_int32(s.get(), key, 1000);
        return s;
    }
    // The key must be present as an int32, since the lookup's answer is dereferenced unchecked.
    int32_t value(const krohost::StructurePtr& s, const char* key) { return *krohost::structure_int32(s.get(), key); }
};

TEST_F(GetformatTest, RunningChannelFillsEveryKeyInOrder)
{
    ASSERT_EQ(v5x6vcapsrc_isp_bring_up(&src_), 0);
    ispsim::clear_log();
    auto s = with_keys(kAllKeys);
    EXPECT_EQ(kro_v5x6vcapsrc_getformat(&src_.base, s.get()), 0);
    // The log lists getformat's writes and not the presets of with_keys, or each key would appear
    // twice.
    EXPECT_EQ(krohost::structure_put_log(s.get()), kAllKeys);
    // All fourteen values differ, so a value stored under the wrong key would show.
    const std::pair<const char*, int32_t> expected[] = {
        {"expbias", 31},   {"exposure", 12},    {"isosensitive", 14}, {"gain", 13},     {"colortemp", 15},
        {"pltmstrength", 16}, {"pltmstrength2", 17}, {"brightness", 11}, {"saturation", 32}, {"sharpness", 33},
        {"nrattr", 22},    {"diggain", 21},     {"hightlt", 25},      {"backlt", 26}};
    for (auto [key, v] : expected)
        EXPECT_EQ(value(s, key), v) << key;
    // One read serves the seven keys from exposure to brightness; expbias, saturation and
    // sharpness are controls, and the last four are attributes.
    EXPECT_EQ(ispsim::call_count(Call::isp_get_info), 1u);
    EXPECT_TRUE(traces_->records().empty());
}

/* The whole call holds the instance lock, library calls included. */
TEST_F(GetformatTest, EveryLibraryCallIsMadeUnderTheInstanceLock)
{
    ASSERT_EQ(v5x6vcapsrc_isp_bring_up(&src_), 0);
    std::vector<std::pair<Call, bool>> seen;   // call, instance locked
    ispsim::set_call_observer([&](Call call) { seen.emplace_back(call, krohost::is_locked(&src_.base)); });
    auto s = with_keys(kAllKeys);
    EXPECT_EQ(kro_v5x6vcapsrc_getformat(&src_.base, s.get()), 0);
    // The observer holds references to locals of this test, so it must be gone before they are.
    ispsim::set_call_observer({});
    // Without this count, the loop below would also pass if nothing had been observed.
    EXPECT_EQ(seen.size(), 8u) << "isp_get_info, three controls, four attributes";
    for (const auto& [call, locked] : seen)
        EXPECT_TRUE(locked) << ispsim::call_name(call);
    EXPECT_FALSE(krohost::is_locked(&src_.base));
}

TEST_F(GetformatTest, NoKnownKeyLeavesTheStructureAlone)
{
    ASSERT_EQ(v5x6vcapsrc_isp_bring_up(&src_), 0);
    auto s = with_keys({"unrelated"});
    // The result is that of the last key lookup, which fails here, and says nothing about the
    // reads themselves.
    EXPECT_NE(kro_v5x6vcapsrc_getformat(&src_.base, s.get()), 0);
    EXPECT_TRUE(krohost::structure_put_log(s.get()).empty());
    EXPECT_EQ(krohost::structure_keys(s.get()), std::vector<std::string>{"unrelated"});
}

TEST_F(GetformatTest, FailedReadGivesMinusOneAndItsMessage)
{
    ASSERT_EQ(v5x6vcapsrc_isp_bring_up(&src_), 0);
    ispsim::inject(Call::video_get_control, {-1, 1, 0});
    auto s = with_keys({"saturation"});
    EXPECT_NE(kro_v5x6vcapsrc_getformat(&src_.base, s.get()), 0) << "the result is the absent backlt's";
    EXPECT_EQ(value(s, "saturation"), -1);
    EXPECT_EQ(count("kro_v5x6vcapsrc_getformat", "get V4L2_CID_SATURATION fail.\n"), 1u);

    // The injected fault covers one call, so a second structure gets the real value: a failed read
    // leaves nothing behind in the instance.
    auto again = with_keys({"saturation"});
    kro_v5x6vcapsrc_getformat(&src_.base, again.get());
    EXPECT_EQ(value(again, "saturation"), 32);
}

TEST_F(GetformatTest, WithoutIspOnlyTheStatusKeysAreTouched)
{
    src_.useisp = 0;
    auto s = with_keys(kAllKeys);
    EXPECT_EQ(kro_v5x6vcapsrc_getformat(&src_.base, s.get()), 0) << "the brightness lookup is the last";
    EXPECT_EQ(krohost::structure_put_log(s.get()),
              (std::vector<std::string>{"exposure", "isosensitive", "gain", "colortemp", "pltmstrength",
                                        "pltmstrength2", "brightness"}));
    EXPECT_EQ(value(s, "exposure"), -1) << "no channel: nothing to report";
    // Without useisp the control and attribute keys are not even looked up, so they keep their
    // preset, while the status keys are overwritten with -1.
    EXPECT_EQ(value(s, "expbias"), 1000);
    EXPECT_EQ(value(s, "backlt"), 1000);
    EXPECT_TRUE(ispsim::calls().empty());
}

TEST_F(GetformatTest, IspWantedButNoChannelReportsFailures)
{
    auto s = with_keys(kAllKeys);
    EXPECT_EQ(kro_v5x6vcapsrc_getformat(&src_.base, s.get()), 0);
    EXPECT_EQ(value(s, "expbias"), 1000) << "expbias needs the running channel";
    for (const char* key : {"exposure", "brightness", "saturation", "sharpness", "nrattr", "backlt"})
        EXPECT_EQ(value(s, key), -1) << key;
    EXPECT_EQ(count("kro_v5x6vcapsrc_getformat", "get V4L2_CID_SATURATION fail.\n"), 1u);
    EXPECT_EQ(count("kro_v5x6vcapsrc_getformat", "get ISP_CTRL_BACK_LIGHT fail.\n"), 1u);
    // The attribute read is attempted even without a channel: the plugin passes on -1, the library
    // refuses, and the refusal becomes the key's -1.
    EXPECT_EQ(ispsim::calls_of(Call::isp_get_attr_cfg).at(0).channel, -1);
}

} // namespace
