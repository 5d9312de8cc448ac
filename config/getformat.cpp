/*
 * Status readback: fills the keys the host's structure already holds with
 * the camera's state as the ISP library reports it. Keys it lacks are never
 * added; a failed read is reported as -1.
 */
#include "internal.h"

namespace {

constexpr int32_t kUnread = -1;

/* Writes `value` back under `key` when the structure holds it; the lookup's
 * status is the method's result when this is its last key. */
template <typename Read>
int process_key(V5x6VcapSrc* src, KroStructure* format, const char* key, Read read, const char* failure)
{
    int32_t value = 0;
    const int status = kro_structure_getvar_int32(format, key, &value);
    if (status != 0)
        return status;
    if (read(&value) < 0) {
        if (failure)
            V5X6_TRACE_AS(src, "kro_v5x6vcapsrc_getformat", "%s", failure);
        value = kUnread;
    }
    kro_structure_putvar1(KRO_TYPE_INT32, format, key, 4, value);
    return status;
}

/* The ISP's running status, in isp_get_info's output order. */
struct IspInfo {
    int32_t brightness = kUnread;
    int32_t exposure = kUnread;
    int32_t gain = kUnread;
    int32_t iso_sensitivity = kUnread;
    int32_t color_temperature = kUnread;
    int32_t pltm_strength = kUnread;
    int32_t pltm_strength2 = kUnread;
};

} // namespace

extern "C" int kro_v5x6vcapsrc_getformat(KroBaseSrc* base, KroStructure* format)
{
    V5x6VcapSrc* src = v5x6vcapsrc_of(base);
    kro_object_lock(src);

    IspInfo info;
    isp_video_device* video = nullptr;
    auto control = [&](uint32_t id) {
        return [&video, id](int32_t* value) { return video ? video_get_control(video, id, value) : -1; };
    };
    auto attribute = [src](int selector) {
        return [src, selector](int32_t* value) { return isp_get_attr_cfg(src->isp_id, selector, value); };
    };
    auto status_value = [](int32_t status_value) {
        return [status_value](int32_t* value) { *value = status_value; return 0; };
    };

    if (src->useisp && src->isp_id == 0) {
        video = v5x6vcapsrc_isp_video(src);
        isp_get_info(src->isp_id, &info.brightness, &info.exposure, &info.gain, &info.iso_sensitivity,
                     &info.color_temperature, &info.pltm_strength, &info.pltm_strength2);
        process_key(src, format, "expbias", control(V4L2_CID_AUTO_EXPOSURE_BIAS), "get AUTO_EXPOSURE_BIAS fail.\n");
    }

    // Outside a running channel the status values are unknown and go out as -1.
    process_key(src, format, "exposure", status_value(info.exposure), nullptr);
    process_key(src, format, "isosensitive", status_value(info.iso_sensitivity), nullptr);
    process_key(src, format, "gain", status_value(info.gain), nullptr);
    process_key(src, format, "colortemp", status_value(info.color_temperature), nullptr);
    process_key(src, format, "pltmstrength", status_value(info.pltm_strength), nullptr);
    process_key(src, format, "pltmstrength2", status_value(info.pltm_strength2), nullptr);
    int status = process_key(src, format, "brightness", status_value(info.brightness), nullptr);

    if (src->useisp) {
        process_key(src, format, "saturation", control(V4L2_CID_SATURATION), "get V4L2_CID_SATURATION fail.\n");
        process_key(src, format, "sharpness", control(V4L2_CID_SHARPNESS), "get V4L2_CID_SHARPNESS fail.\n");
        process_key(src, format, "nrattr", attribute(ISP_CTRL_PLTMWDR_STR), "get ISP_CTRL_PLTMWDR_STR fail.\n");
        process_key(src, format, "diggain", attribute(ISP_CTRL_DIGITAL_GAIN), "get ISP_CTRL_DIGITAL_GAIN fail.\n");
        process_key(src, format, "hightlt", attribute(ISP_CTRL_HIGH_LIGHT), "get ISP_CTRL_HIGH_LIGHT fail.\n");
        status = process_key(src, format, "backlt", attribute(ISP_CTRL_BACK_LIGHT), "get ISP_CTRL_BACK_LIGHT fail.\n");
    }

    kro_object_unlock(src);
    return status;
}
