// The media layer: handles and their layout, entity lookup, and the teardown
// that releases the handle, its entities and the descriptors they received.
#include <vector>

#include "support.h"

namespace ispsim_test {
namespace {

using ispsim::Resources;

// Checks who owns what in the media layer and when it is released. A test raises the media depth,
// opens a handle, looks entities up through the handle's media device and may store a descriptor
// in an entity, which passes it to the library. Closing the handle releases its entities and
// closes those descriptors; the last media exit closes descriptors that are still held. Capture
// records in the handle's slots stay with the test. Resource counts, closed descriptors and misuse
// reports are read back after the steps, and the base fixture resets the library around each test.
class MediaTest : public IspSimTest {};

TEST_F(MediaTest, OpenedHandleCarriesItsMediaDeviceFirstAndEmptySlotsFromTheThirdWord)
{
    ASSERT_EQ(media_dev_init(), 0);
    isp_media_dev* handle = isp_md_open("/dev/media0");
    ASSERT_NE(handle, nullptr);

    // Word 0 is the media device and the slots begin at word 2, so slot n is word 2 + n. Users
    // that address the handle by word position depend on this layout.
    void* mdev = handle_word(handle, 0);
    EXPECT_NE(mdev, nullptr);
    EXPECT_EQ(mdev, handle->mdev);
    for (int slot = 0; slot < ISP_MEDIA_VIDEO_SLOTS; ++slot)
        EXPECT_EQ(handle_word(handle, 2 + slot), nullptr) << "slot " << slot;

    // A record stored in slot 5 is the seventh word, as a user that knows only
    // the word positions reads it.
    isp_video_device record{};
    handle->video_dev[5] = &record;
    EXPECT_EQ(handle_word(handle, 7), &record);
    // The record lives on this test's stack, so the slot is emptied rather than left pointing at
    // it when the handle is closed.
    handle->video_dev[5] = nullptr;

    EXPECT_TRUE(ispsim::is_live_handle(handle));
    // The four counts are live handles, live entities, held descriptors and media depth. Opening a
    // handle creates no entity; a lookup does.
    EXPECT_EQ(ispsim::resources(), (Resources{1, 0, 0, 1}));
    const auto opens = ispsim::calls_of(ispsim::Call::isp_md_open);
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].text, "/dev/media0");
    EXPECT_EQ(opens[0].returned, reinterpret_cast<uintptr_t>(handle));

    isp_md_close(handle);
    media_dev_exit();
    EXPECT_TRUE(ispsim::all_released());
    EXPECT_TRUE(ispsim::misuse_reports().empty());
}

TEST_F(MediaTest, EveryOpenGivesAHandleAndMediaDeviceOfItsOwn)
{
    ASSERT_EQ(media_dev_init(), 0);
    isp_media_dev* first = isp_md_open("/dev/media0");
    isp_media_dev* second = isp_md_open("/dev/media0");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_NE(first->mdev, second->mdev);
    // Entities belong to the media device they were looked up on, so the same name gives two
    // records here and the entity count becomes 2.
    EXPECT_NE(media_get_entity_by_name(first->mdev, "vin_video0"),
              media_get_entity_by_name(second->mdev, "vin_video0"));
    EXPECT_EQ(ispsim::resources(), (Resources{2, 2, 0, 1}));
    isp_md_close(first);
    isp_md_close(second);
    media_dev_exit();
    EXPECT_TRUE(ispsim::all_released());
}

TEST_F(MediaTest, OpenFailsWithoutTheMediaLayerOrForAnotherPath)
{
    // The misuse below is intended, so it is recorded for the check without being echoed.
    ispsim::set_misuse_echo(false);
    EXPECT_EQ(isp_md_open("/dev/media0"), nullptr) << "media layer not initialised";
    EXPECT_EQ(ispsim::misuse_reports().size(), 1u);

    ASSERT_EQ(media_dev_init(), 0);
    EXPECT_EQ(isp_md_open("/dev/media1"), nullptr);
    EXPECT_EQ(isp_md_open(nullptr), nullptr);
    // The accepted path is a setting: the same path that failed two lines earlier now opens.
    ispsim::set_media_path("/dev/media1");
    isp_media_dev* handle = isp_md_open("/dev/media1");
    EXPECT_NE(handle, nullptr) << "configured path";
    isp_md_close(handle);
    media_dev_exit();

    EXPECT_EQ(isp_md_open("/dev/media1"), nullptr) << "media layer released again";
    EXPECT_TRUE(ispsim::all_released());
    // Five opens are logged, four failed and one successful. In each, a non-zero returned address
    // must go with result 0 and a null one with a failure status.
    for (const auto& open : ispsim::calls_of(ispsim::Call::isp_md_open))
        EXPECT_EQ(open.returned != 0, open.result == 0) << open.describe();
}

TEST_F(MediaTest, EntityLookupKnowsTheCaptureNodesOnly)
{
    ASSERT_EQ(media_dev_init(), 0);
    isp_media_dev* handle = isp_md_open("/dev/media0");
    ASSERT_NE(handle, nullptr);

    struct Case {
        const char* name;
        bool found;
    };
    // Eight nodes exist by default, so 0 to 7 are found and 8 is not. The number must be written
    // plainly: a missing number, a leading zero, a sign or trailing text makes the lookup fail.
    const Case cases[] = {
        {"vin_video0", true},  {"vin_video7", true},   {"vin_video8", false}, {"vin_video", false},
        {"vin_video07", false}, {"vin_video-1", false}, {"vin_video1x", false}, {"video0", false},
        {"", false},
    };
    for (const Case& c : cases) {
        media_entity* entity = media_get_entity_by_name(handle->mdev, c.name);
        EXPECT_EQ(entity != nullptr, c.found) << c.name;
        if (entity) {
            // A new entity holds -1, meaning no descriptor yet, because 0 would be a valid one.
            EXPECT_EQ(entity_fd_field(entity), -1) << c.name;
            EXPECT_TRUE(ispsim::is_live_entity(entity));
        }
    }
    EXPECT_EQ(media_get_entity_by_name(handle->mdev, nullptr), nullptr);
    // Only vin_video0 and vin_video7 were found; the failed lookups created no entities.
    EXPECT_EQ(ispsim::resources().live_entities, 2);

    const auto lookups = ispsim::calls_of(ispsim::Call::media_get_entity_by_name);
    // Failed lookups are logged as well: nine cases and the null name make ten entries.
    ASSERT_EQ(lookups.size(), std::size(cases) + 1);
    EXPECT_EQ(lookups[1].text, "vin_video7");
    EXPECT_EQ(lookups[1].object, reinterpret_cast<uintptr_t>(handle->mdev));

    isp_md_close(handle);
    media_dev_exit();
}

TEST_F(MediaTest, SameNameGivesTheSameEntityWithItsDescriptorField)
{
    OwnedFd capture;
    ASSERT_EQ(media_dev_init(), 0);
    isp_media_dev* handle = isp_md_open("/dev/media0");
    media_entity* entity = media_get_entity_by_name(handle->mdev, "vin_video3");
    ASSERT_NE(entity, nullptr);
    set_entity_fd_field(entity, capture.release());
    // The second lookup must return the existing entity; a fresh one would hold -1 and lose track
    // of the descriptor.
    EXPECT_EQ(media_get_entity_by_name(handle->mdev, "vin_video3"), entity);
    // The named field and the raw bytes at the fixed offset must be the same place, since users
    // write through either.
    EXPECT_EQ(entity->fd, entity_fd_field(entity));
    EXPECT_EQ(ispsim::resources(), (Resources{1, 1, 1, 1}));
    isp_md_close(handle);
    media_dev_exit();
}

TEST_F(MediaTest, EntityCountIsConfigurable)
{
    ASSERT_EQ(media_dev_init(), 0);
    isp_media_dev* handle = isp_md_open("/dev/media0");
    // The count applies to a handle that is already open. Numbers run from 0, so a count of 2 ends
    // at vin_video1 and a count of 12 at vin_video11.
    ispsim::set_entity_count(2);
    EXPECT_NE(media_get_entity_by_name(handle->mdev, "vin_video1"), nullptr);
    EXPECT_EQ(media_get_entity_by_name(handle->mdev, "vin_video2"), nullptr);
    ispsim::set_entity_count(12);
    EXPECT_NE(media_get_entity_by_name(handle->mdev, "vin_video11"), nullptr);
    EXPECT_EQ(media_get_entity_by_name(handle->mdev, "vin_video12"), nullptr);
    isp_md_close(handle);
    media_dev_exit();
}

TEST_F(MediaTest, LookupOnAMediaDeviceThatIsNotOpenFails)
{
    ispsim::set_misuse_echo(false);
    ASSERT_EQ(media_dev_init(), 0);
    isp_media_dev* handle = isp_md_open("/dev/media0");
    // Saved before the close, because the handle may not be read afterwards. The library is given
    // only the old address and must recognise it as no longer open.
    media_device* mdev = handle->mdev;
    isp_md_close(handle);
    EXPECT_EQ(media_get_entity_by_name(mdev, "vin_video0"), nullptr);
    EXPECT_EQ(media_get_entity_by_name(nullptr, "vin_video0"), nullptr);
    EXPECT_EQ(ispsim::misuse_reports().size(), 2u);
    EXPECT_EQ(ispsim::resources().live_entities, 0);
    media_dev_exit();
}

TEST_F(MediaTest, CloseClosesTheDescriptorsOfItsEntitiesAndLeavesTheRecordsAlone)
{
    OwnedFd node0, node1, other;
    // The numbers are copied first, because release() leaves -1 in the owner and the checks after
    // the close need them.
    const int fd0 = node0.get(), fd1 = node1.get(), fd_other = other.get();
    ASSERT_GE(fd0, 0);
    ASSERT_EQ(media_dev_init(), 0);
    isp_media_dev* handle = isp_md_open("/dev/media0");
    isp_media_dev* other_handle = isp_md_open("/dev/media0");

    VideoRecord video = std::make_unique<isp_video_device>();
    video->video_index = 0;
    video->media = handle;
    video->entity = media_get_entity_by_name(handle->mdev, "vin_video0");
    handle->video_dev[0] = video.get();
    set_entity_fd_field(video->entity, node0.release());
    set_entity_fd_field(media_get_entity_by_name(handle->mdev, "vin_video1"), node1.release());
    media_get_entity_by_name(handle->mdev, "vin_video2");   // never given a descriptor
    set_entity_fd_field(media_get_entity_by_name(other_handle->mdev, "vin_video0"), other.release());
    // Two handles, three entities on the first and one on the second, and three descriptors, since
    // vin_video2 never received one.
    EXPECT_EQ(ispsim::resources(), (Resources{2, 4, 3, 1}));

    isp_md_close(handle);
    EXPECT_FALSE(is_open(fd0));
    EXPECT_FALSE(is_open(fd1));
    EXPECT_TRUE(is_open(fd_other));
    // The entity without a descriptor adds no entry, so its -1 was not passed on as something to
    // close.
    EXPECT_EQ(ispsim::closed_descriptors(), (std::vector<int>{fd0, fd1}));
    // What remains belongs to the second handle: its entity and its descriptor are untouched by
    // closing the first.
    EXPECT_EQ(ispsim::resources(), (Resources{1, 1, 1, 1}));
    EXPECT_FALSE(ispsim::is_live_handle(handle));
    // The record is still the user's: readable, and freed by its owner below.
    EXPECT_EQ(video->video_index, 0);

    isp_md_close(other_handle);
    EXPECT_FALSE(is_open(fd_other));
    media_dev_exit();
    EXPECT_TRUE(ispsim::all_released());
    EXPECT_TRUE(ispsim::misuse_reports().empty());
}

TEST_F(MediaTest, LastMediaExitClosesDescriptorsOfHandlesNeverClosed)
{
    OwnedFd capture;
    const int fd = capture.get();
    ASSERT_EQ(media_dev_init(), 0);
    // The second init raises the depth to 2, so the first exit below only brings it to 1 and must
    // release nothing.
    ASSERT_EQ(media_dev_init(), 0);
    isp_media_dev* handle = isp_md_open("/dev/media0");
    set_entity_fd_field(media_get_entity_by_name(handle->mdev, "vin_video0"), capture.release());

    media_dev_exit();
    EXPECT_TRUE(is_open(fd)) << "the media layer still has a user";
    EXPECT_EQ(ispsim::resources().media_depth, 1);

    media_dev_exit();
    EXPECT_FALSE(is_open(fd));
    EXPECT_EQ(ispsim::resources(), (Resources{1, 1, 0, 0})) << "the handle stays until it is closed";

    isp_md_close(handle);
    // The exit already closed this descriptor, so the later close of the handle must skip it. By
    // then the system may have given the same number to another file.
    EXPECT_EQ(ispsim::closed_descriptors(), std::vector<int>{fd}) << "closed once only";
    EXPECT_TRUE(ispsim::all_released());
}

TEST_F(MediaTest, UnbalancedTeardownIsReportedAndSurvived)
{
    ispsim::set_misuse_echo(false);
    media_dev_exit();
    // An exit without an init must leave the depth at 0; below zero, the next init would not bring
    // the media layer up.
    EXPECT_EQ(ispsim::resources().media_depth, 0);

    ASSERT_EQ(media_dev_init(), 0);
    isp_media_dev* handle = isp_md_open("/dev/media0");
    isp_md_close(handle);
    isp_md_close(handle);
    isp_md_close(nullptr);
    media_dev_exit();

    // One report each for the exit without an init, the second close of the same handle and the
    // close of a null handle.
    EXPECT_EQ(ispsim::misuse_reports().size(), 3u);
    EXPECT_TRUE(ispsim::all_released());
}

TEST_F(MediaTest, PluginShutdownReleasesEverythingTheBringUpAcquired)
{
    OwnedFd capture;
    const int fd = capture.get();
    BringUp bench;
    ASSERT_NO_FATAL_FAILURE(bench.run(2, capture.release()));
    EXPECT_EQ(ispsim::resources(), (Resources{1, 1, 1, 1}));
    // shut_down() stops and exits the channel, closes the handle, frees the record and leaves the
    // media layer last. A status of 0 means both channel calls succeeded.
    EXPECT_EQ(bench.shut_down(), 0);
    EXPECT_FALSE(is_open(fd));
    EXPECT_TRUE(ispsim::all_released());
    EXPECT_EQ(ispsim::channel_state(0), ispsim::ChannelState::off);
    EXPECT_TRUE(ispsim::misuse_reports().empty());
}

} // namespace
} // namespace ispsim_test
