// What the ISP stand-in's tests share: a fixture that starts from a reset
// library, an owned descriptor, raw views of the records, and a bring-up
// that does what the plugin does.
#pragma once

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "ispsim/ispsim.h"

namespace ispsim_test {

class IspSimTest : public ::testing::Test {
protected:
    void SetUp() override { ispsim::reset(); }
    void TearDown() override { ispsim::reset(); }
};

inline bool is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

// An eventfd that is closed on destruction unless someone else took it.
class OwnedFd {
public:
    OwnedFd() : fd_(eventfd(0, EFD_CLOEXEC)) {}
    ~OwnedFd()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;

    int get() const { return fd_; }
    // Hands the descriptor over: this object no longer closes it.
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// The int32 at the entity's descriptor offset, read and written as bytes,
// the way a user that knows only the offset sees it.
inline int32_t entity_fd_field(const media_entity* entity)
{
    int32_t value;
    memcpy(&value, reinterpret_cast<const uint8_t*>(entity) + MEDIA_ENTITY_FD_OFFSET, sizeof(value));
    return value;
}
inline void set_entity_fd_field(media_entity* entity, int32_t value)
{
    memcpy(reinterpret_cast<uint8_t*>(entity) + MEDIA_ENTITY_FD_OFFSET, &value, sizeof(value));
}

// The handle as an array of pointer-sized words.
inline void* handle_word(const isp_media_dev* handle, int index)
{
    void* word;
    memcpy(&word, reinterpret_cast<const uint8_t*>(handle) + index * sizeof(void*), sizeof(word));
    return word;
}

// The record a user allocates for one capture node; the library never frees it.
using VideoRecord = std::unique_ptr<isp_video_device>;

// The plugin's bring-up for one node: media layer, handle, record in the
// handle's slot, entity with the capture descriptor, channel initialised and
// running. Each step is asserted; `capture_fd` goes to the library.
struct BringUp {
    isp_media_dev* handle = nullptr;
    media_entity* entity = nullptr;
    VideoRecord video;

    void run(int video_index, int capture_fd)
    {
        const int channel = isp_video_to_isp_id(video_index);
        ASSERT_EQ(channel, 0);
        ASSERT_EQ(media_dev_init(), 0);
        handle = isp_md_open("/dev/media0");
        ASSERT_NE(handle, nullptr);
        video = std::make_unique<isp_video_device>();
        video->video_index = video_index;
        video->isp_id = channel;
        video->media = handle;
        handle->video_dev[video_index] = video.get();
        const std::string name = "vin_video" + std::to_string(video_index);
        entity = media_get_entity_by_name(handle->mdev, name.c_str());
        ASSERT_NE(entity, nullptr);
        video->entity = entity;
        entity->fd = capture_fd;
        ASSERT_EQ(isp_init(channel), 0);
        ASSERT_EQ(isp_run(channel), 0);
    }

    // The plugin's shutdown: the record is the user's to free after close.
    int shut_down()
    {
        const int status = isp_stop(0) | isp_exit(0);
        isp_md_close(handle);
        video.reset();
        media_dev_exit();
        return status;
    }
};

} // namespace ispsim_test
