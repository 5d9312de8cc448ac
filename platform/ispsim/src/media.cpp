/*
 * The media-controller layer: media_dev_init/exit, the handles isp_md_open
 * gives, the entities they look up (with the descriptors they hold), and
 * controls read through a node's entity.
 */
#include "state.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace ispsim::detail {
namespace {

// Closes the descriptor an entity holds and marks the field empty.
void close_entity_descriptor(State& s, media_entity* entity)
{
    if (entity->fd < 0)
        return;
    const int fd = entity->fd;
    if (close(fd) != 0)
        report_misuse(s, "entity descriptor " + std::to_string(fd) + " could not be closed: " + strerror(errno));
    s.closed_descriptors.push_back(fd);
    entity->fd = -1;
}

} // namespace

void free_handle(State& s, isp_media_dev* handle)
{
    media_device* mdev = handle->mdev;
    for (media_entity* entity : mdev->entities) {
        close_entity_descriptor(s, entity);
        s.entities.erase(entity);
        delete entity;
    }
    delete mdev;
    s.handles.erase(handle);
    delete handle;
}

namespace {

bool is_known_mdev(const State& s, const media_device* mdev)
{
    return std::any_of(s.handles.begin(), s.handles.end(),
                       [mdev](const isp_media_dev* h) { return h->mdev == mdev; });
}

// The node index of "vin_video<n>" with n below the entity count, or -1.
int entity_index(const State& s, const char* name)
{
    const size_t prefix = sizeof(kEntityPrefix) - 1;
    if (strncmp(name, kEntityPrefix, prefix) != 0)
        return -1;
    const char* digits = name + prefix;
    if (*digits == '\0' || strlen(digits) > 9)
        return -1;
    if (digits[0] == '0' && digits[1] != '\0')
        return -1;
    int n = 0;
    for (const char* d = digits; *d; ++d) {
        if (*d < '0' || *d > '9')
            return -1;
        n = n * 10 + (*d - '0');
    }
    return n < s.config.entity_count ? n : -1;
}

const char* entity_name(const media_entity* entity) { return reinterpret_cast<const char*>(entity->info); }

} // namespace
} // namespace ispsim::detail

namespace ispsim {

using namespace detail;

Resources resources()
{
    return with_state([](State& s) {
        Resources r;
        r.live_handles = static_cast<int>(s.handles.size());
        r.live_entities = static_cast<int>(s.entities.size());
        for (const media_entity* entity : s.entities)
            r.held_descriptors += entity->fd >= 0;
        r.media_depth = s.media_depth;
        return r;
    });
}

bool all_released() { return resources() == Resources{}; }

std::vector<int> closed_descriptors()
{
    return with_state([](State& s) { return s.closed_descriptors; });
}

bool is_live_entity(const media_entity* entity)
{
    return with_state([entity](State& s) { return s.entities.count(entity) != 0; });
}

bool is_live_handle(const isp_media_dev* handle)
{
    return with_state([handle](State& s) { return s.handles.count(const_cast<isp_media_dev*>(handle)) != 0; });
}

} // namespace ispsim

// ---- the library's C interface ------------------------------------------------------

using namespace ispsim;
using namespace ispsim::detail;

extern "C" {

int media_dev_init(void)
{
    return answer({.call = Call::media_dev_init}, [](State& s) {
        ++s.media_depth;
        return s.config.media_init_result;
    });
}

void media_dev_exit(void)
{
    answer({.call = Call::media_dev_exit}, [](State& s) {
        if (s.media_depth == 0) {
            report_misuse(s, "media_dev_exit without media_dev_init");
            return 0;
        }
        if (--s.media_depth > 0)
            return 0;
        // The last user of the media layer is gone: no entity keeps a descriptor.
        for (isp_media_dev* handle : s.handles)
            for (media_entity* entity : handle->mdev->entities)
                close_entity_descriptor(s, entity);
        return 0;
    });
}

isp_media_dev* isp_md_open(const char* path)
{
    return answer_pointer({.call = Call::isp_md_open, .text = path ? path : "(null)"},
                          [path](State& s) -> isp_media_dev* {
        if (s.media_depth == 0) {
            report_misuse(s, "isp_md_open before media_dev_init");
            return nullptr;
        }
        if (!path || s.config.media_path != path)
            return nullptr;
        auto* handle = new isp_media_dev{};
        handle->mdev = new media_device{handle, {}};
        s.handles.insert(handle);
        return handle;
    });
}

void isp_md_close(isp_media_dev* handle)
{
    answer({.call = Call::isp_md_close, .object = address_of(handle)}, [handle](State& s) {
        if (!handle || s.handles.count(handle) == 0) {
            report_misuse(s, "isp_md_close of a handle that is not open");
            return -1;
        }
        free_handle(s, handle);
        return 0;
    });
}

media_entity* media_get_entity_by_name(media_device* mdev, const char* name)
{
    return answer_pointer(
        {.call = Call::media_get_entity_by_name, .text = name ? name : "(null)", .object = address_of(mdev)},
        [=](State& s) -> media_entity* {
        if (!mdev || !is_known_mdev(s, mdev)) {
            report_misuse(s, "media_get_entity_by_name on a media device that is not open");
            return nullptr;
        }
        if (!name || entity_index(s, name) < 0)
            return nullptr;
        for (media_entity* known : mdev->entities)
            if (strcmp(entity_name(known), name) == 0)
                return known;
        auto* entity = new media_entity{};
        snprintf(reinterpret_cast<char*>(entity->info), sizeof(entity->info), "%s", name);
        entity->fd = -1;
        mdev->entities.push_back(entity);
        s.entities.insert(entity);
        return entity;
    });
}

int video_get_control(isp_video_device* video, uint32_t id, int32_t* value)
{
    return answer({.call = Call::video_get_control, .control_id = id, .object = address_of(video)}, [=](State& s) {
        if (!video || !value)
            return -1;
        // The control is read through the node's entity: the record must belong
        // to an open handle and carry one of that handle's entities (a record
        // whose entity lookup failed has none).
        if (s.handles.count(video->media) == 0) {
            report_misuse(s, "video_get_control on a record whose media handle is not open");
            return -1;
        }
        const std::vector<media_entity*>& entities = video->media->mdev->entities;
        if (std::find(entities.begin(), entities.end(), video->entity) == entities.end())
            return -1;
        auto it = s.config.controls.find(id);
        if (it == s.config.controls.end())
            return -1;
        *value = it->second;
        return 0;
    });
}

} // extern "C"
