// What tests steer and watch: fault injection on every call, the call log
// with its arguments, reset, and two threads entering the library at once.
#include <linux/v4l2-controls.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "support.h"

namespace ispsim_test {
namespace {

using ispsim::Call;

// Checks the test controls of the simulated library against one running channel. SetUp resets the
// library, brings node 0 up through bench_, which hands the eventfd to the library, and then
// empties the log, so the calls a test counts are its own. The capture record in bench_ belongs to
// the test, so TearDown frees it before the closing reset. ae_, blob_ and out_ serve as call
// arguments, and the log test compares their addresses with what was recorded. A test that needs
// another bring-up resets the library first and uses a BringUp of its own.
class HarnessTest : public IspSimTest {
protected:
    void SetUp() override
    {
        IspSimTest::SetUp();
        // A fatal assertion inside run() only returns from run(). The macro makes SetUp return
        // too, so that no test body runs on a half-finished bring-up.
        ASSERT_NO_FATAL_FAILURE(bench_.run(0, capture_.release()));
        ispsim::clear_log();
    }
    void TearDown() override
    {
        bench_.video.reset();
        IspSimTest::TearDown();
    }
    OwnedFd capture_;
    BringUp bench_;
    std::array<uint8_t, ISP_AE_DATA_SIZE> ae_{};
    std::array<uint8_t, 32> blob_{};
    int32_t out_[7] = {};
};

TEST_F(HarnessTest, EveryCallWithAStatusCanFailOnceWithTheChosenStatus)
{
    // Each invoke runs twice, first with the fault armed and then without, so its arguments must
    // be ones the library accepts on the channel as the earlier cases left it.
    struct Case {
        Call call;
        std::function<int()> invoke;
    };
    const Case cases[] = {
        {Call::isp_video_to_isp_id, [] { return isp_video_to_isp_id(0); }},
        {Call::media_dev_init, [] { return media_dev_init(); }},
        {Call::isp_init, [] { return isp_init(0); }},
        {Call::isp_run, [] { return isp_run(0); }},
        {Call::isp_set_cfg_all, [this] { return isp_set_cfg_all(0, blob_.data(), blob_.size()); }},
        {Call::isp_set_ae_roi, [this] { return isp_set_ae_roi(0, blob_.data()); }},
        {Call::isp_update, [] { return isp_update(0); }},
        {Call::isp_get_ae_data, [this] { return isp_get_ae_data(0, ae_.data()); }},
        {Call::isp_get_info,
         [this] { return isp_get_info(0, &out_[0], &out_[1], &out_[2], &out_[3], &out_[4], &out_[5], &out_[6]); }},
        {Call::isp_get_attr_cfg, [this] { return isp_get_attr_cfg(0, ISP_CTRL_HIGH_LIGHT, &out_[0]); }},
        {Call::video_get_control,
         [this] { return video_get_control(bench_.video.get(), V4L2_CID_SHARPNESS, &out_[0]); }},
        // Last: these two leave the channel off.
        {Call::isp_stop, [] { return isp_stop(0); }},
        {Call::isp_exit, [] { return isp_exit(0); }},
    };
    for (const Case& c : cases) {
        const std::string name(ispsim::call_name(c.call));
        ispsim::fail_once(c.call, -71);
        EXPECT_EQ(c.invoke(), -71) << name;
        // The log is in call order, so back() is the call just made; the second invoke below adds
        // an entry that must not carry the injected mark.
        const auto made = ispsim::calls_of(c.call);
        ASSERT_FALSE(made.empty()) << name;
        EXPECT_TRUE(made.back().injected) << name;
        EXPECT_EQ(made.back().result, -71) << name;
        EXPECT_EQ(c.invoke(), 0) << name << " succeeds once the fault is spent";
        EXPECT_FALSE(ispsim::calls_of(c.call).back().injected) << name;
    }
    // Each of the 13 cases arms one failure, so the total is 13. A fault that fired again on the
    // second invoke would push it higher.
    EXPECT_EQ(ispsim::injected_failures(), static_cast<long>(std::size(cases)));
}

TEST_F(HarnessTest, FailedCallsChangeNothing)
{
    // The bring-up in SetUp left the depth at 1. A failed init must not count as another user, or
    // one exit would no longer release the media layer.
    const int depth = ispsim::resources().media_depth;
    ispsim::fail_once(Call::media_dev_init);
    media_dev_init();
    EXPECT_EQ(ispsim::resources().media_depth, depth);

    ispsim::fail_once(Call::isp_get_ae_data);
    // ae_ starts zeroed, so a marker other than zero is needed to tell an untouched buffer from
    // one the failed call cleared.
    ae_.fill(0x5A);
    isp_get_ae_data(0, ae_.data());
    EXPECT_EQ(ae_[0], 0x5A);
    // SetUp fetches no statistics, so the number is still 0: a failed fetch uses up no sequence
    // number.
    EXPECT_EQ(ispsim::last_ae_sequence(), 0u);

    ispsim::fail_once(Call::isp_set_cfg_all);
    isp_set_cfg_all(0, blob_.data(), blob_.size());
    EXPECT_TRUE(ispsim::config_pushes().empty());

    ispsim::fail_once(Call::isp_stop);
    isp_stop(0);
    // The failed stop leaves the channel running, the state isp_run gave it in SetUp.
    EXPECT_EQ(ispsim::channel_state(0), ispsim::ChannelState::running);
}

TEST_F(HarnessTest, PointerResultsBecomeNullOnAFault)
{
    // These calls have no status to return, so an injected failure shows as a null pointer and, in
    // the log, as a returned address of 0.
    ispsim::fail_once(Call::isp_md_open);
    EXPECT_EQ(isp_md_open("/dev/media0"), nullptr);
    ispsim::fail_once(Call::media_get_entity_by_name);
    EXPECT_EQ(media_get_entity_by_name(bench_.handle->mdev, "vin_video0"), nullptr);
    // With the fault spent, the lookup finds the entity from the bring-up again, so the failed
    // lookup neither replaced nor dropped it.
    EXPECT_EQ(media_get_entity_by_name(bench_.handle->mdev, "vin_video0"), bench_.entity);

    const auto opens = ispsim::calls_of(Call::isp_md_open);
    // The open made in SetUp was cleared from the log, so only the failed one is listed, while the
    // live handle counted below is the one from SetUp.
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_TRUE(opens[0].injected);
    EXPECT_EQ(opens[0].returned, 0u);
    EXPECT_EQ(ispsim::resources().live_handles, 1);
}

TEST_F(HarnessTest, FailedTeardownCallsReleaseNothing)
{
    // The number is copied because the entity that holds it goes away with its handle, and the
    // last check comes after that.
    const int fd = bench_.entity->fd;
    ispsim::fail_once(Call::isp_md_close);
    isp_md_close(bench_.handle);
    EXPECT_TRUE(ispsim::is_live_handle(bench_.handle));
    EXPECT_TRUE(is_open(fd));

    ispsim::fail_once(Call::media_dev_exit);
    media_dev_exit();
    EXPECT_EQ(ispsim::resources().media_depth, 1);
    EXPECT_TRUE(is_open(fd));

    // Both failed calls left the handle open and the depth at 1, so an ordinary shutdown still
    // finds everything to release, exactly once.
    EXPECT_EQ(bench_.shut_down(), 0);
    EXPECT_FALSE(is_open(fd));
    EXPECT_TRUE(ispsim::all_released());
}

TEST_F(HarnessTest, FaultPlansSkipRepeatAndLast)
{
    auto results = [](int n) {
        std::vector<int> r;
        for (int i = 0; i < n; ++i)
            r.push_back(isp_update(0));
        return r;
    };
    // The plan reads as status, calls to let through, calls to fail. With {-5, 2, 2} the first two
    // calls return 0, the next two return -5, and the fifth returns 0 because the plan is used up.
    ispsim::inject(Call::isp_update, {-5, 2, 2});
    EXPECT_EQ(results(5), (std::vector<int>{0, 0, -5, -5, 0}));

    ispsim::fail_always(Call::isp_update, -9);
    EXPECT_EQ(results(4), (std::vector<int>{-9, -9, -9, -9}));
    ispsim::clear_fault(Call::isp_update);
    EXPECT_EQ(results(1), std::vector<int>{0});

    // Both plans are removed before a call meets them, so they add nothing to the count of
    // injected failures.
    ispsim::fail_always(Call::isp_update);
    ispsim::fail_always(Call::isp_run);
    ispsim::clear_faults();
    EXPECT_EQ(results(1), std::vector<int>{0});
    EXPECT_EQ(isp_run(0), 0);

    ispsim::inject(Call::isp_update, {-5, 0, 0});
    EXPECT_EQ(results(1), std::vector<int>{0}) << "a plan of no failures fails nothing";
    // Two failures came from the first plan and four from fail_always with -9. The cleared plans
    // and the empty one add none, which gives 6.
    EXPECT_EQ(ispsim::injected_failures(), 6);
}

TEST_F(HarnessTest, LogKeepsThePluginsSequenceWithItsArguments)
{
    // Drops the bring-up of SetUp, so that the log begins with the first call of the new one and
    // holds the whole sequence from start to shutdown.
    ispsim::reset();
    OwnedFd capture;
    BringUp bring_up;
    ASSERT_NO_FATAL_FAILURE(bring_up.run(3, capture.release()));
    ispsim::set_ae_roi_read_size(4);
    ASSERT_EQ(isp_set_cfg_all(0, blob_.data(), 24), 0);
    // The pointer lies 8 bytes into blob_, so its logged address differs from the one given to
    // isp_set_cfg_all and a mix-up of the two entries would show.
    ASSERT_EQ(isp_set_ae_roi(0, blob_.data() + 8), 0);
    ASSERT_EQ(isp_update(0), 0);
    ASSERT_EQ(isp_get_ae_data(0, ae_.data()), 0);
    ASSERT_EQ(isp_get_info(0, &out_[0], &out_[1], &out_[2], &out_[3], &out_[4], &out_[5], &out_[6]), 0);
    ASSERT_EQ(video_get_control(bring_up.video.get(), V4L2_CID_AUTO_EXPOSURE_BIAS, &out_[0]), 0);
    ASSERT_EQ(isp_get_attr_cfg(0, ISP_CTRL_PLTMWDR_STR, &out_[0]), 0);
    // Both pointers are taken before shut_down(), which closes the handle; reading handle->mdev
    // afterwards would touch a released record. Later they are only compared as numbers.
    isp_media_dev* handle = bring_up.handle;
    media_device* mdev = handle->mdev;
    ASSERT_EQ(bring_up.shut_down(), 0);

    EXPECT_EQ(ispsim::call_names(),
              (std::vector<std::string>{"isp_video_to_isp_id", "media_dev_init", "isp_md_open",
                                        "media_get_entity_by_name", "isp_init", "isp_run", "isp_set_cfg_all",
                                        "isp_set_ae_roi", "isp_update", "isp_get_ae_data", "isp_get_info",
                                        "video_get_control", "isp_get_attr_cfg", "isp_stop", "isp_exit",
                                        "isp_md_close", "media_dev_exit"}))
        << ispsim::log_text();

    // Indexes follow the name list above: 2 is the open, 3 the entity lookup, 6 the configuration
    // push, 12 the attribute read and 15 the close.
    const auto log = ispsim::calls();
    auto addr = [](const void* p) { return reinterpret_cast<uintptr_t>(p); };
    EXPECT_EQ(log[0].video_index, 3);
    EXPECT_EQ(log[2].text, "/dev/media0");
    EXPECT_EQ(log[2].returned, addr(handle));
    EXPECT_EQ(log[3].text, "vin_video3");
    EXPECT_EQ(log[3].object, addr(mdev));
    EXPECT_EQ(log[4].channel, 0);
    EXPECT_EQ(log[6].object, addr(blob_.data()));
    EXPECT_EQ(log[6].size, 24);
    EXPECT_EQ(log[7].object, addr(blob_.data() + 8));
    EXPECT_EQ(log[9].object, addr(ae_.data()));
    EXPECT_EQ(log[11].control_id, static_cast<uint32_t>(V4L2_CID_AUTO_EXPOSURE_BIAS));
    EXPECT_EQ(log[12].selector, ISP_CTRL_PLTMWDR_STR);
    EXPECT_EQ(log[15].object, addr(handle));
    for (const auto& r : log) {
        EXPECT_EQ(r.result, 0) << r.describe();
        EXPECT_EQ(r.thread, std::this_thread::get_id());
    }
    // The address of out_ changes from run to run, so the expected text is built here. 32
    // characters are enough for 0x, 16 hex digits and the terminating zero.
    char out_address[32];
    snprintf(out_address, sizeof(out_address), "%#jx", static_cast<uintmax_t>(addr(out_)));
    EXPECT_EQ(log[12].describe(), std::string("isp_get_attr_cfg(ch=0, selector=2, ") + out_address + ") -> 0");
    EXPECT_TRUE(log[3].describe().starts_with("media_get_entity_by_name(\"vin_video3\", 0x")) << log[3].describe();

    ispsim::clear_log();
    EXPECT_TRUE(ispsim::calls().empty());
    EXPECT_EQ(ispsim::log_text(), "");
}

TEST_F(HarnessTest, ResetRestoresDefaultsAndReleasesLibraryState)
{
    // Only the number is kept, since the entity is no longer there to ask after the reset.
    const int fd = bench_.entity->fd;
    // From here on, each setting is moved off its default, so that one the reset forgot would show
    // in the checks below.
    ispsim::set_channel_for_node(0, 1);
    ispsim::set_entity_count(1);
    ispsim::set_info({1, 2, 3, 4, 5, 6, 7});
    ispsim::set_attr(ISP_CTRL_BACK_LIGHT, 0);
    ispsim::set_control(V4L2_CID_SHARPNESS, 0);
    ispsim::fail_always(Call::isp_get_info);
    ispsim::set_misuse_echo(false);
    media_dev_exit();
    media_dev_exit();   // one too many: a misuse report

    // The library never frees this record, so the test does, as TearDown would. The later reset in
    // TearDown then meets an empty pointer, which is harmless.
    bench_.video.reset();
    ispsim::reset();
    EXPECT_FALSE(is_open(fd)) << "reset closed the held descriptor";
    EXPECT_TRUE(ispsim::all_released());
    EXPECT_TRUE(ispsim::calls().empty());
    EXPECT_TRUE(ispsim::misuse_reports().empty());
    EXPECT_TRUE(ispsim::closed_descriptors().empty());
    EXPECT_EQ(ispsim::injected_failures(), 0);
    EXPECT_EQ(ispsim::channel_state(0), ispsim::ChannelState::off);
    EXPECT_EQ(ispsim::info(), ispsim::Info{});

    EXPECT_EQ(isp_video_to_isp_id(0), 0);
    OwnedFd capture;
    BringUp again;
    // Node 7 needs an entity count of at least 8, so this bring-up would fail if the count of 1
    // set above had survived the reset.
    ASSERT_NO_FATAL_FAILURE(again.run(7, capture.release()));
    int32_t value = 0;
    EXPECT_EQ(isp_get_attr_cfg(0, ISP_CTRL_BACK_LIGHT, &value), 0);
    // 26 here and 33 below are the defaults; both values had been set to 0.
    EXPECT_EQ(value, 26);
    EXPECT_EQ(video_get_control(again.video.get(), V4L2_CID_SHARPNESS, &value), 0);
    EXPECT_EQ(value, 33);
    // Succeeds only if the reset also removed the lasting fault on this call.
    EXPECT_EQ(isp_get_info(0, &out_[0], &out_[1], &out_[2], &out_[3], &out_[4], &out_[5], &out_[6]), 0);
    EXPECT_EQ(again.shut_down(), 0);
}

// The streaming thread fetches statistics while a control thread reads the
// status, attributes and controls, and a third changes the status values.
// Every fetch must be a whole block with a larger number than the one before,
// and every status read one whole set of values.
TEST_F(HarnessTest, ThreadsEnteringAtOnceSeeWholeResults)
{
    constexpr int kRounds = 3000;
    // The two sets differ in every field, so a read that mixes fields of both equals neither and
    // is counted as torn.
    const ispsim::Info first{1, 2, 3, 4, 5, 6, 7};
    const ispsim::Info second{-1, -2, -3, -4, -5, -6, -7};
    // Set before the threads start, so that even a read ahead of the tuner's first change finds
    // one of the two sets.
    ispsim::set_info(first);
    // The threads spin on this flag until all three exist, so that their loops overlap instead of
    // running one after another.
    std::atomic<bool> go{false};
    std::atomic<int> bad_blocks{0}, out_of_order{0}, torn_info{0}, bad_reads{0};

    std::thread streaming([&] {
        std::array<uint8_t, ISP_AE_DATA_SIZE> block;
        // Numbering starts at 1, so 0 lies below the first valid number, and a repeated number
        // counts as out of order too.
        uint32_t previous = 0;
        while (!go)
            std::this_thread::yield();
        for (int i = 0; i < kRounds; ++i) {
            if (isp_get_ae_data(0, block.data()) != 0) {
                ++bad_blocks;
                continue;
            }
            const auto parsed = ispsim::parse_ae_block(block.data());
            if (!parsed || parsed->channel != 0)
                ++bad_blocks;
            else if (parsed->sequence <= previous)
                ++out_of_order;
            else
                previous = parsed->sequence;
        }
    });
    std::thread control([&] {
        while (!go)
            std::this_thread::yield();
        for (int i = 0; i < kRounds; ++i) {
            ispsim::Info got;
            if (isp_get_info(0, &got.brightness, &got.exposure, &got.gain, &got.iso_sensitivity,
                             &got.color_temperature, &got.pltm_strength, &got.pltm_strength2) != 0 ||
                !(got == first || got == second))
                ++torn_info;
            int32_t value = 0;
            // The tuner changes only the status values, so this attribute and the control below
            // must keep their defaults, 21 and 33, throughout.
            if (isp_get_attr_cfg(0, ISP_CTRL_DIGITAL_GAIN, &value) != 0 || value != 21)
                ++bad_reads;
            if (video_get_control(bench_.video.get(), V4L2_CID_SHARPNESS, &value) != 0 || value != 33)
                ++bad_reads;
        }
    });
    std::thread tuner([&] {
        while (!go)
            std::this_thread::yield();
        // Round 0 sets the second values, so the very first write is already a change.
        for (int i = 0; i < kRounds; ++i)
            ispsim::set_info(i % 2 ? first : second);
    });
    go = true;
    // The threads only count what went wrong. The counters and the log are judged after all three
    // joins, when nothing writes to them.
    streaming.join();
    control.join();
    tuner.join();

    EXPECT_EQ(bad_blocks, 0);
    EXPECT_EQ(out_of_order, 0);
    EXPECT_EQ(torn_info, 0);
    EXPECT_EQ(bad_reads, 0);
    // Only the streaming thread fetches blocks, so 3000 fetches end at number 3000, with none lost
    // or numbered twice.
    EXPECT_EQ(ispsim::last_ae_sequence(), static_cast<uint32_t>(kRounds));
    EXPECT_EQ(ispsim::call_count(Call::isp_get_ae_data), static_cast<size_t>(kRounds));
    EXPECT_EQ(ispsim::call_count(Call::isp_get_info), static_cast<size_t>(kRounds));
    // One library call per round in the streaming thread and three in the control thread make 4 *
    // 3000 = 12000 entries. The tuner's set_info is a test control and is not logged.
    EXPECT_EQ(ispsim::calls().size(), static_cast<size_t>(4 * kRounds));
    // All three threads exist before the first is joined, so their ids cannot have been reused and
    // must differ.
    EXPECT_NE(ispsim::calls_of(Call::isp_get_ae_data).front().thread,
              ispsim::calls_of(Call::isp_get_info).front().thread);
}

} // namespace
} // namespace ispsim_test
