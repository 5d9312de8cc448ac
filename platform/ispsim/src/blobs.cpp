/*
 * The tuning and AE region blobs a channel is given: each push is copied as
 * it came and held pending until isp_update applies it.
 */
#include "state.h"

#include <utility>

namespace ispsim::detail {
namespace {

std::vector<uint8_t> copy_bytes(const void* blob, int size)
{
    const auto* bytes = static_cast<const uint8_t*>(blob);
    return std::vector<uint8_t>(bytes, bytes + size);
}
} // namespace
} // namespace ispsim::detail

namespace ispsim {

using namespace detail;

std::vector<Push> config_pushes()
{
    return with_state([](State& s) { return s.config_pushes; });
}

std::vector<Push> roi_pushes()
{
    return with_state([](State& s) { return s.roi_pushes; });
}

std::optional<std::vector<uint8_t>> applied_config(int channel)
{
    return with_state([channel](State& s) {
        return valid_channel(channel) ? s.pushes[channel].applied_config : std::nullopt;
    });
}

std::optional<std::vector<uint8_t>> applied_roi(int channel)
{
    return with_state([channel](State& s) {
        return valid_channel(channel) ? s.pushes[channel].applied_roi : std::nullopt;
    });
}

int update_count(int channel)
{
    return with_state([channel](State& s) { return valid_channel(channel) ? s.pushes[channel].updates : 0; });
}

} // namespace ispsim

// ---- the library's C interface ------------------------------------------------------

using namespace ispsim;
using namespace ispsim::detail;

extern "C" {

int isp_set_cfg_all(int isp_id, void* cfg, int size)
{
    return answer({.call = Call::isp_set_cfg_all, .channel = isp_id, .size = size, .object = address_of(cfg)},
                  [=](State& s) {
        if (!valid_channel(isp_id) || s.channels[isp_id] == ChannelState::off || !cfg || size <= 0)
            return -1;
        Push push{isp_id, address_of(cfg), size, copy_bytes(cfg, size)};
        s.pushes[isp_id].pending_config = push.bytes;
        s.config_pushes.push_back(std::move(push));
        return 0;
    });
}

int isp_set_ae_roi(int isp_id, void* roi)
{
    return answer({.call = Call::isp_set_ae_roi, .channel = isp_id, .object = address_of(roi)}, [=](State& s) {
        if (!valid_channel(isp_id) || s.channels[isp_id] == ChannelState::off || !roi)
            return -1;
        const int size = s.config.ae_roi_read_size;
        Push push{isp_id, address_of(roi), size, copy_bytes(roi, size)};
        s.pushes[isp_id].pending_roi = push.bytes;
        s.roi_pushes.push_back(std::move(push));
        return 0;
    });
}

int isp_update(int isp_id)
{
    return answer({.call = Call::isp_update, .channel = isp_id}, [isp_id](State& s) {
        if (!valid_channel(isp_id) || s.channels[isp_id] == ChannelState::off)
            return -1;
        ChannelPushes& p = s.pushes[isp_id];
        if (p.pending_config)
            p.applied_config = std::exchange(p.pending_config, std::nullopt);
        if (p.pending_roi)
            p.applied_roi = std::exchange(p.pending_roi, std::nullopt);
        ++p.updates;
        return 0;
    });
}

} // extern "C"
