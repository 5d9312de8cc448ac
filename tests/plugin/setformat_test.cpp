/* Property intake: keys copied in order, the node index, the ISP blobs, the
 * statistics buffer and the post-checks. */
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "internal.h"
#include "plugin_fixture.h"

namespace {

namespace fs = std::filesystem;

// Hands property structures to the loaded plugin's setformat and inspects the instance's fields,
// the traces and the live allocations afterwards. Each test fills a structure through set, which
// passes it on and frees it, so whatever the instance still shows was copied or loaded. Blob files
// are written to a directory that belongs to one test and one process and is removed at the end.
// Host-wide switches make reads and allocations fail or answer differently, and an observer can
// halt a read midway to look at the instance lock from another thread.
constexpr uint32_t fourcc(const char (&code)[5])
{
    // The first character lands in the lowest byte, so "NV12" gives 0x3231564E. The parameter type
    // admits four-character literals only; the fifth element is their terminator.
    return v4l2_fourcc(code[0], code[1], code[2], code[3]);
}

class SetformatTest : public PluginTest {
protected:
    void SetUp() override
    {
        PluginTest::SetUp();
        // Process id and test name keep parallel runs, and tests within one run, from sharing or
        // deleting each other's files.
        dir_ = fs::temp_directory_path() /
               ("setformat-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
    }
    void TearDown() override
    {
        fs::remove_all(dir_);
        PluginTest::TearDown();
    }

    std::string write_file(const std::string& name, const std::string& bytes)
    {
        const fs::path path = dir_ / name;
        // The temporary stream is closed at the end of this statement, so the bytes are in the
        // file before its path is handed out. Binary mode keeps them unchanged.
        std::ofstream(path, std::ios::binary) << bytes;
        return path.string();
    }

    // Returns setformat's own result, which follows the last key lookup: it is 0 when opd_tune was
    // present, and non-zero when it was absent even though nothing went wrong.
    int set(const std::function<void(KroStructure*)>& fill)
    {
        krohost::StructurePtr s = krohost::make_structure("format");
        fill(s.get());
        return instance().setformat(s.get());
    }

    /* A blob's content; a large one only by its size, so that a failure
     * message stays readable. */
    static std::string bytes(const uint8_t* data, int32_t size)
    {
        if (size > 4096)
            return "<" + std::to_string(size) + " bytes>";
        // The explicit length matters because blobs may contain zero bytes: 01 02 00 03 read as a
        // C string would end after two.
        return std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(size));
    }

    fs::path dir_;
};

TEST_F(SetformatTest, DeviceIndexIsTheTrailingNumber)
{
    struct Case {
        const char* path;
        int32_t index;
    };
    // Only digits at the very end count, so "0a" gives 0, and leading zeros do not make a number
    // too long. Kept in 32 bits, 4294967296 would wrap to 0 and silently name the first device,
    // hence the -1.
    const Case cases[] = {
        {"/dev/video12", 12}, {"/dev/video", 0}, {"/dev/video0a", 0}, {"", 0}, {"7", 7}, {"/dev/video3", 3},
        {"/dev/video007", 7}, {"/dev/video000000000000000000002", 2}, {"/dev/video2147483647", 2147483647},
        // A number no index holds is marked, for start to refuse, not wrapped.
        {"/dev/video2147483648", -1}, {"/dev/video4294967295", -1}, {"/dev/video4294967296", -1},
        {"/dev/video99999999999999999999999", -1},
    };
    for (const Case& c : cases) {
        // A value that no row expects, so a setformat that left the field alone would fail even
        // the rows that expect 0 or -1.
        src()->video_index = -5;
        set([&](KroStructure* s) { krohost::structure_set_string(s, "device", c.path); });
        EXPECT_STREQ(src()->device, c.path);
        EXPECT_EQ(src()->video_index, c.index) << '"' << c.path << '"';
    }
}

TEST_F(SetformatTest, DeviceNumberBeyondAnIndexIsRefusedAtStart)
{
    for (const char* path : {"/dev/video2147483648", "/dev/video4294967295"}) {
        traces_->clear();
        set([&](KroStructure* s) {
            // The path is stored although its number is unusable. Setformat marks the index and
            // leaves the refusal to start, whose message quotes the path.
            krohost::structure_set_string(s, "device", path);
            krohost::structure_set_uint32(s, "pixelformat", fourcc("NV12"));
            krohost::structure_set_uint32(s, "buffers", 4);
        });
        EXPECT_EQ(instance().start(), -1) << path;
        EXPECT_EQ(traced("kro_v5x6vcapsrc_start",
                         std::string("Invalid device '") + path + "': its number does not fit an index\n"),
                  1u)
            << trace_listing();
        EXPECT_EQ(traces().records().size(), 1u) << "refused before the path is looked at\n" << trace_listing();
        EXPECT_EQ(src()->fd, 0) << "nothing was opened";
    }
}

TEST_F(SetformatTest, EveryIntegerKeyReachesItsField)
{
    struct Key {
        const char* name;
        uint32_t value;
        uint32_t V5x6VcapSrc::* field;
    };
    // Each row ties a key to a pointer to its member, so one loop can set them and another can
    // compare them. All go in with a single structure.
    const Key keys[] = {
        {"width", 640, &V5x6VcapSrc::width},         {"height", 480, &V5x6VcapSrc::height},
        {"fps_d", 30, &V5x6VcapSrc::fps_d},          {"fps_n", 1, &V5x6VcapSrc::fps_n},
        {"buffers", 4, &V5x6VcapSrc::buffers},       {"io", 2, &V5x6VcapSrc::io},
        {"mplane", 2, &V5x6VcapSrc::mplane},         {"buffersize", 460800, &V5x6VcapSrc::buffersize},
        {"pixelformat", fourcc("NV12"), &V5x6VcapSrc::pixelformat},
        {"channel", 3, &V5x6VcapSrc::channel},       {"rotate", 2, &V5x6VcapSrc::rotate},
        {"useisp", 1, &V5x6VcapSrc::useisp},         {"ae", 0, &V5x6VcapSrc::ae},
        {"wdr", 5, &V5x6VcapSrc::wdr},
    };
    set([&](KroStructure* s) {
        for (const Key& key : keys)
            krohost::structure_set_uint32(s, key.name, key.value);
        // Handled outside the table because input can be -1, which the table's uint32_t members
        // could not express.
        krohost::structure_set_uint32(s, "input", 2);
    });
    for (const Key& key : keys)
        EXPECT_EQ(src()->*key.field, key.value) << key.name;
    EXPECT_EQ(src()->input, 2);
}

TEST_F(SetformatTest, EmptyStructureOnlyNormalises)
{
    // Switched on beforehand, so that the change to 0 made by an absent key becomes visible.
    src()->opd_tune = 1;
    traces_->clear();
    // A shallow copy: before.device points at the instance's own string. It stays valid because a
    // structure without a device key does not replace the path.
    const V5x6VcapSrc before = *src();
    EXPECT_NE(set([](KroStructure*) {}), 0) << "the result is the failed opd_tune lookup";
    EXPECT_EQ(src()->input, 0) << "-1 becomes 0";
    EXPECT_EQ(src()->opd_tune, 0) << "an absent opd_tune turns it off";
    EXPECT_STREQ(src()->device, before.device);
    EXPECT_EQ(src()->width, before.width);
    EXPECT_EQ(src()->height, before.height);
    EXPECT_EQ(src()->io, before.io);
    EXPECT_EQ(src()->ae_data, nullptr);
    EXPECT_EQ(traces().records().size(), 0u);
}

TEST_F(SetformatTest, OpdTuneAllocatesStatisticsOnceWhateverItsValue)
{
    // The key's presence triggers the allocation, not its value, so even false yields a buffer
    // while the flag stays 0.
    EXPECT_EQ(set([](KroStructure* s) { krohost::structure_set_bool(s, "opd_tune", false); }), 0);
    ASSERT_NE(src()->ae_data, nullptr);
    EXPECT_EQ(src()->opd_tune, 0);
    const std::vector<uint8_t> zeros(1024, 0);
    EXPECT_EQ(memcmp(src()->ae_data, zeros.data(), zeros.size()), 0);
    const auto blocks = krohost::live_blocks();
    // Looks the block up in the allocator's list, because the comparison above proves the content
    // but not that the block is exactly 1024 bytes long.
    EXPECT_TRUE(std::any_of(blocks.begin(), blocks.end(),
                            [&](const krohost::BlockInfo& b) { return b.address == src()->ae_data && b.size == 1024; }));

    uint32_t* first = src()->ae_data;
    EXPECT_EQ(set([](KroStructure* s) { krohost::structure_set_bool(s, "opd_tune", true); }), 0);
    // Frames that carry statistics refer to this very block, so a second intake has to keep it and
    // change the flag alone.
    EXPECT_EQ(src()->ae_data, first);
    EXPECT_EQ(src()->opd_tune, 1);
}

TEST_F(SetformatTest, PixelFormatI420BecomesYU12AndOthersStay)
{
    // I420 and YU12 name the same planar layout, but V4L2 knows it as YU12. Anything else is
    // stored as given, even a code that names no format.
    const std::pair<uint32_t, uint32_t> cases[] = {
        {fourcc("I420"), fourcc("YU12")}, {fourcc("YU12"), fourcc("YU12")},
        {fourcc("NV12"), fourcc("NV12")}, {fourcc("H264"), fourcc("H264")},
        {0x12345678, 0x12345678},
    };
    for (auto [given, stored] : cases) {
        set([&](KroStructure* s) { krohost::structure_set_uint32(s, "pixelformat", given); });
        EXPECT_EQ(src()->pixelformat, stored) << std::hex << given;
    }
}

TEST_F(SetformatTest, ZeroSizeIsTracedButKept)
{
    const int result = set([](KroStructure* s) {
        krohost::structure_set_uint32(s, "width", 0);
        // Makes the last lookup succeed. The 0 returned then shows that a zero size does not
        // affect the result and is reported by the trace alone. The 240 in that trace is the
        // height the instance already had.
        krohost::structure_set_bool(s, "opd_tune", true);
    });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(src()->width, 0u);
    EXPECT_EQ(traced("kro_v5x6vcapsrc_setformat", "Invalid width(0) height(240)\n"), 1u) << trace_listing();
}

TEST_F(SetformatTest, BlobsAreReadWholeAndReplaced)
{
    // A zero byte in the middle, with the length given explicitly, exposes any handling of the
    // blob as text.
    const std::string tuning1 = write_file("tuning1.bin", std::string("\x01\x02\x00\x03", 4));
    const std::string tuning2 = write_file("tuning2.bin", "second tuning blob");
    const std::string region = write_file("region.bin", std::string(300, 'r'));

    set([&](KroStructure* s) {
        krohost::structure_set_string(s, "ini_path", tuning1);
        krohost::structure_set_string(s, "opd_path", region);
    });
    ASSERT_NE(src()->isp_ini, nullptr);
    EXPECT_EQ(bytes(src()->isp_ini, src()->isp_ini_size), std::string("\x01\x02\x00\x03", 4));
    EXPECT_EQ(bytes(src()->opd, src()->opd_size), std::string(300, 'r'));
    // Counted while both blobs are held. Replacing one must allocate one block and free one, so
    // the number has to stay the same.
    const long blocks_with_both = krohost::live_counts().blocks;

    set([&](KroStructure* s) { krohost::structure_set_string(s, "ini_path", tuning2); });
    EXPECT_EQ(bytes(src()->isp_ini, src()->isp_ini_size), "second tuning blob");
    EXPECT_EQ(bytes(src()->opd, src()->opd_size), std::string(300, 'r')) << "an absent key keeps its blob";
    EXPECT_EQ(krohost::live_counts().blocks, blocks_with_both) << "the first tuning blob was released";
    // Finalize releases what is still held; the fixture checks nothing is left.
}

TEST_F(SetformatTest, MissingBlobFilesKeepWhatWasThere)
{
    const std::string tuning = write_file("tuning.bin", "tuning");
    set([&](KroStructure* s) { krohost::structure_set_string(s, "ini_path", tuning); });
    traces_->clear();

    // Both keys name the same absent file, yet they behave differently: the tuning key traces it,
    // the region key does not. Neither touches the blob field.
    const std::string missing = (dir_ / "absent.bin").string();
    set([&](KroStructure* s) {
        krohost::structure_set_string(s, "ini_path", missing);
        krohost::structure_set_string(s, "opd_path", missing);
    });
    EXPECT_EQ(bytes(src()->isp_ini, src()->isp_ini_size), "tuning");
    EXPECT_EQ(src()->opd, nullptr);
    EXPECT_EQ(traced("kro_v5x6vcapsrc_setformat", "isp_ini (" + missing + " : not found)\n"), 1u)
        << trace_listing();
    EXPECT_EQ(traces().records().size(), 1u) << "a missing region file is silent";
}

/* Each way a blob file can fail to load keeps the blob held before, says
 * why, and leaves no block behind. */
TEST_F(SetformatTest, BlobThatCannotBeLoadedKeepsThePreviousOne)
{
    const std::string first = write_file("first.bin", "first");
    const std::string second = write_file("second.bin", "second");
    const std::string huge = write_file("huge.bin", "");
    // Sparse: the size is what counts, not the disk it takes.
    fs::resize_file(huge, V5X6_BLOB_FILE_LIMIT + 1);
    const std::string far_too_big = write_file("far-too-big.bin", "");
    fs::resize_file(far_too_big, 1536u << 20);
    const std::string limit = std::to_string(V5X6_BLOB_FILE_LIMIT);
    // A file rewritten while it is read: its size was taken at 4096 bytes,
    // and by the read only five are left.
    const std::string shrinking = write_file("shrinking.bin", "");
    const auto shrink_on_read = [shrinking](uintmax_t left) {
        return [shrinking, left] {
            fs::resize_file(shrinking, 4096);
            krohost::set_file_observer([shrinking, left](std::string_view call) {
                if (call == "QRT_FileRead")
                    fs::resize_file(shrinking, left);
            });
        };
    };

    struct Case {
        const char* name;
        std::string path;
        std::function<void()> arrange;
        std::string message;
    };
    const Case cases[] = {
        {"no memory", second, [] { krohost::fail_qrt_alloc(krohost::FailurePlan::in_function("kro_v5x6vcapsrc_setformat", 0, 1)); },
         second + ": no memory for 6 bytes, blob kept\n"},
        {"read fails", second, [] { krohost::fail_file_read(krohost::FailurePlan::after(0)); },
         second + ": read failed (-1), blob kept\n"},
        {"one byte beyond the bound", huge, [] {},
         huge + ": " + std::to_string(V5X6_BLOB_FILE_LIMIT + 1) + " bytes, beyond the " + limit + " of a blob file, blob kept\n"},
        {"1.5 GiB", far_too_big, [] {},
         far_too_big + ": 1610612736 bytes, beyond the " + limit + " of a blob file, blob kept\n"},
        {"shorter read than its size", shrinking, shrink_on_read(5), shrinking + ": read 5 of 4096 bytes, blob kept\n"},
        {"read one byte short", shrinking, shrink_on_read(4095),
         shrinking + ": read 4095 of 4096 bytes, blob kept\n"},
    };
    for (const char* key : {"ini_path", "opd_path"}) {
        set([&](KroStructure* s) { krohost::structure_set_string(s, key, first); });
        const krohost::LiveCounts holding_first = krohost::live_counts();
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(key) + ", " + c.name);
            traces_->clear();
            c.arrange();
            set([&](KroStructure* s) { krohost::structure_set_string(s, key, c.path); });
            krohost::clear_failures();
            krohost::set_file_observer(nullptr);
            const bool tuning = std::string(key) == "ini_path";
            EXPECT_EQ(tuning ? bytes(src()->isp_ini, src()->isp_ini_size) : bytes(src()->opd, src()->opd_size),
                      "first");
            EXPECT_EQ(traced("kro_v5x6vcapsrc_setformat", c.message), 1u) << trace_listing();
            EXPECT_EQ(krohost::live_counts(), holding_first) << krohost::leak_report();
        }
    }
}

/* A file under /sys states a page as its size and holds a few bytes: the
 * read is short, and the blob held before stays (the rest of the new block
 * would go to the ISP as tuning). */
TEST_F(SetformatTest, SysFileShorterThanItsSizeIsNoTuning)
{
    const std::string path = "/sys/devices/system/cpu/online";
    std::error_code error;
    const auto stated = fs::file_size(path, error);
    std::ifstream in(path);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (error || stated <= content.size() || content.size() < 2)
        GTEST_SKIP() << path << " does not state more than it holds here";
    const std::string first = write_file("first.bin", "first");
    set([&](KroStructure* s) { krohost::structure_set_string(s, "ini_path", first); });
    const krohost::LiveCounts holding_first = krohost::live_counts();
    traces_->clear();
    set([&](KroStructure* s) { krohost::structure_set_string(s, "ini_path", path); });
    EXPECT_EQ(bytes(src()->isp_ini, src()->isp_ini_size), "first");
    EXPECT_EQ(traced("kro_v5x6vcapsrc_setformat", path + ": read " + std::to_string(content.size()) + " of " +
                                                      std::to_string(stated) + " bytes, blob kept\n"),
              1u)
        << trace_listing();
    EXPECT_EQ(krohost::live_counts(), holding_first) << krohost::leak_report();
}

TEST_F(SetformatTest, BlobAtTheBoundIsRead)
{
    const std::string path = write_file("at-bound.bin", "");
    fs::resize_file(path, V5X6_BLOB_FILE_LIMIT);
    traces_->clear();
    set([&](KroStructure* s) { krohost::structure_set_string(s, "ini_path", path); });
    // The bound is inclusive: this size is accepted, while one byte more is refused in
    // BlobThatCannotBeLoadedKeepsThePreviousOne.
    EXPECT_EQ(src()->isp_ini_size, V5X6_BLOB_FILE_LIMIT);
    ASSERT_NE(src()->isp_ini, nullptr);
    // resize_file extends with zeros, so the last byte must read as 0. Touching it also shows that
    // the block reaches that far.
    EXPECT_EQ(src()->isp_ini[V5X6_BLOB_FILE_LIMIT - 1], 0);
    EXPECT_TRUE(traces().records().empty()) << trace_listing();
}

/* What the framework leaves to its target: a read that reports a status or
 * an item count instead of bytes still loads the whole file, and an empty
 * file is no shortage of memory even where QRT_Malloc(0) gives null. */
TEST_F(SetformatTest, BlobsLoadWhateverTheTargetsReadAndEmptyAllocationGive)
{
    const std::string content(3000, 't');
    const std::string blob = write_file("blob.bin", content);
    const std::string empty = write_file("empty.bin", "");
    traces_->clear();
    // The same read is reported in three ways. A loader that compared the answer with the file's
    // size would reject good reads in two of them.
    for (const auto result : {krohost::FileReadResult::bytes, krohost::FileReadResult::status,
                              krohost::FileReadResult::items}) {
        SCOPED_TRACE(static_cast<int>(result));
        krohost::set_file_read_result(result);
        set([&](KroStructure* s) {
            krohost::structure_set_string(s, "ini_path", blob);
            krohost::structure_set_string(s, "opd_path", blob);
        });
        EXPECT_EQ(bytes(src()->isp_ini, src()->isp_ini_size), content);
        EXPECT_EQ(bytes(src()->opd, src()->opd_size), content);
    }
    // From here an empty file can leave a null pointer with size 0. The size, not the pointer,
    // tells whether there is content, so the checks below look at that.
    krohost::set_zero_size_alloc_null(true);
    set([&](KroStructure* s) {
        krohost::structure_set_string(s, "ini_path", empty);
        krohost::structure_set_string(s, "opd_path", empty);
    });
    EXPECT_EQ(src()->isp_ini_size, 0) << "the empty file took the blob's place";
    EXPECT_EQ(src()->opd_size, 0);
    EXPECT_TRUE(traces().records().empty()) << trace_listing();
    // baseline_ was taken before the instance existed. Equality therefore says that both old blobs
    // were freed and that the instance holds no tagged block at all.
    EXPECT_EQ(krohost::live_counts().blocks, baseline_.blocks) << krohost::leak_report();
}

/* A slow blob file (a FIFO, a network file system) must not hold the
 * instance lock, which create and every buffer release take; the blob held
 * meanwhile stays whole until the new one is complete. */
TEST_F(SetformatTest, BlobIsReadOutsideTheLockAndSwappedInWhole)
{
    const std::string old_path = write_file("old.bin", "old tuning");
    const std::string new_path = write_file("new.bin", "new tuning, longer");
    set([&](KroStructure* s) { krohost::structure_set_string(s, "ini_path", old_path); });

    std::mutex mutex;
    std::condition_variable changed;
    bool reading = false, go_on = false;
    std::vector<std::pair<std::string, bool>> locked_during;   // file call, instance locked
    KroBaseSrc* const base = instance().base();
    // Runs on the thread that makes the file call. Each call is noted with the lock's state, and
    // the read is then held until the test allows it to go on, which freezes the intake at the
    // point of interest.
    krohost::set_file_observer([&](std::string_view call) {
        std::unique_lock lock(mutex);
        locked_during.emplace_back(call, krohost::is_locked(base));
        if (call == "QRT_FileRead") {
            reading = true;
            changed.notify_all();
            // Waiting gives up the mutex, so the test thread can take it to see that reading began
            // and later to set go_on.
            changed.wait(lock, [&] { return go_on; });
        }
    });
    std::thread intake([&] { set([&](KroStructure* s) { krohost::structure_set_string(s, "ini_path", new_path); }); });
    {
        std::unique_lock lock(mutex);
        // The condition covers a signal sent before this wait began. The time limit turns an
        // intake that never reaches the read into a failure instead of a hang.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return reading; }));
    }
    // The read is under way: the lock is free and the old blob is whole.
    EXPECT_FALSE(krohost::is_locked(base));
    // Can be read without the instance lock here, because the intake thread is parked inside the
    // observer and cannot swap the blob.
    EXPECT_EQ(bytes(src()->isp_ini, src()->isp_ini_size), "old tuning");
    {
        std::lock_guard lock(mutex);
        // Set under the mutex, so the waiting observer cannot check the flag, miss the change and
        // then sleep through the notification.
        go_on = true;
    }
    changed.notify_all();
    intake.join();
    // The observer refers to locals of this test, so it is removed once the thread has ended and
    // before they go out of scope.
    krohost::set_file_observer({});

    EXPECT_EQ(bytes(src()->isp_ini, src()->isp_ini_size), "new tuning, longer");
    // A fixed count also keeps the loop below from passing on an empty list. None of the four
    // calls may happen under the lock.
    ASSERT_EQ(locked_during.size(), 4u);
    for (const auto& [call, locked] : locked_during)
        EXPECT_FALSE(locked) << call;
}

TEST_F(SetformatTest, TuningIsPendingOnlyOnceTheChannelIsUp)
{
    const std::string tuning = write_file("tuning.bin", "tuning");
    const std::string empty = write_file("empty.bin", "");

    // Before start there is no channel: start pushes the blobs itself.
    set([&](KroStructure* s) {
        krohost::structure_set_uint32(s, "useisp", 1);
        krohost::structure_set_string(s, "ini_path", tuning);
    });
    // No update is raised although useisp is set and a blob is held, since there is no channel yet
    // that could take it.
    EXPECT_EQ(src()->isp_update_pending, 0);

    // Channel 0 up: an empty file alone raises nothing, a real blob does.
    src()->isp_id = 0;
    set([&](KroStructure* s) { krohost::structure_set_string(s, "ini_path", empty); });
    // The empty file did replace the tuning blob, so the flag below stays 0 for lack of content,
    // not because the file was ignored.
    EXPECT_EQ(src()->isp_ini_size, 0);
    EXPECT_EQ(src()->isp_update_pending, 0);
    set([&](KroStructure* s) { krohost::structure_set_string(s, "opd_path", tuning); });
    // The region blob raises the same flag as the tuning blob, and it does so with no tuning
    // content held.
    EXPECT_EQ(src()->isp_update_pending, 1);
    // The channel number was set by hand. It is taken back before the fixture destroys the
    // instance, as no library channel stands behind it.
    src()->isp_id = -1;
}

TEST_F(SetformatTest, ReplacingTheDeviceReleasesTheOldPath)
{
    for (int i = 0; i < 3; ++i)
        set([&](KroStructure* s) { krohost::structure_set_string(s, "device", "/dev/video" + std::to_string(i)); });
    EXPECT_STREQ(src()->device, "/dev/video2");

    // The path comes from strdup, not the tagged allocator: the system heap
    // shows it. Long paths, replaced many times, stand out from the heap's
    // own noise.
    auto replace_many = [&] {
        // If old paths were kept, one round would add at least 64 * 4000 = 256000 bytes, far above
        // the 4000 allowed below.
        for (int i = 0; i < 64; ++i)
            set([&](KroStructure* s) {
                krohost::structure_set_string(s, "device", std::string(4000, 'p') + std::to_string(i));
            });
    };
    // A warm-up: it lets the heap grow to its working size and leaves a long path in place, so
    // both measurements are taken in the same state.
    replace_many();
    const size_t before = krohost::system_heap_in_use();
    replace_many();
    const size_t after = krohost::system_heap_in_use();
    EXPECT_LT(after, before + 4000) << "grew by " << after - before << " bytes";
    // The last path is 4000 letters followed by "63", which makes 4002 characters and shows that
    // long paths are not cut.
    EXPECT_EQ(strlen(src()->device), 4002u);
}

} // namespace
