/*
 * The ISP channels: which channel a node's stream uses, their lifecycle
 * (init, run, stop, exit) and what a running channel reads back (camera
 * status, attributes).
 */
#include "state.h"

#include <algorithm>

namespace ispsim {

using namespace detail;

ChannelState channel_state(int channel)
{
    return with_state([channel](State& s) { return valid_channel(channel) ? s.channels[channel] : ChannelState::off; });
}

} // namespace ispsim

// ---- the library's C interface ------------------------------------------------------

using namespace ispsim;
using namespace ispsim::detail;

extern "C" {

int isp_video_to_isp_id(int video_index)
{
    return answer({.call = Call::isp_video_to_isp_id, .video_index = video_index}, [=](State& s) {
        auto it = s.config.channel_of_node.find(video_index);
        return it != s.config.channel_of_node.end() ? it->second : s.config.default_channel;
    });
}

int isp_init(int isp_id)
{
    return answer({.call = Call::isp_init, .channel = isp_id}, [isp_id](State& s) {
        if (!valid_channel(isp_id))
            return -1;
        if (s.channels[isp_id] == ChannelState::off)
            s.channels[isp_id] = ChannelState::ready;
        return 0;
    });
}

int isp_run(int isp_id)
{
    return answer({.call = Call::isp_run, .channel = isp_id}, [isp_id](State& s) {
        if (!valid_channel(isp_id) || s.channels[isp_id] == ChannelState::off)
            return -1;
        s.channels[isp_id] = ChannelState::running;
        return 0;
    });
}

int isp_stop(int isp_id)
{
    return answer({.call = Call::isp_stop, .channel = isp_id}, [isp_id](State& s) {
        if (!valid_channel(isp_id))
            return -1;
        if (s.channels[isp_id] == ChannelState::running)
            s.channels[isp_id] = ChannelState::ready;
        return 0;
    });
}

int isp_exit(int isp_id)
{
    return answer({.call = Call::isp_exit, .channel = isp_id}, [isp_id](State& s) {
        if (!valid_channel(isp_id))
            return -1;
        s.channels[isp_id] = ChannelState::off;
        s.pushes[isp_id].pending_config.reset();
        s.pushes[isp_id].pending_roi.reset();
        return 0;
    });
}

int isp_get_info(int isp_id, int32_t* brightness, int32_t* exposure, int32_t* gain, int32_t* iso_sensitivity,
                 int32_t* color_temperature, int32_t* pltm_strength, int32_t* pltm_strength2)
{
    return answer({.call = Call::isp_get_info, .channel = isp_id}, [=](State& s) {
        int32_t* outputs[] = {brightness, exposure, gain, iso_sensitivity, color_temperature, pltm_strength,
                              pltm_strength2};
        if (!valid_channel(isp_id) || s.channels[isp_id] != ChannelState::running ||
            std::find(std::begin(outputs), std::end(outputs), nullptr) != std::end(outputs))
            return -1;
        const Info& info = s.config.info;
        *brightness = info.brightness;
        *exposure = info.exposure;
        *gain = info.gain;
        *iso_sensitivity = info.iso_sensitivity;
        *color_temperature = info.color_temperature;
        *pltm_strength = info.pltm_strength;
        *pltm_strength2 = info.pltm_strength2;
        return 0;
    });
}

int isp_get_attr_cfg(int isp_id, int selector, int32_t* value)
{
    return answer(
        {.call = Call::isp_get_attr_cfg, .channel = isp_id, .selector = selector, .object = address_of(value)},
        [=](State& s) {
        auto it = s.config.attrs.find(selector);
        if (!valid_channel(isp_id) || s.channels[isp_id] != ChannelState::running || it == s.config.attrs.end() ||
            !value)
            return -1;
        *value = it->second;
        return 0;
    });
}

} // extern "C"
