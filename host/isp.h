/*
 * The chip's ISP and media-controller library as the capture source uses it.
 * Provided by the loading process.
 */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* How many capture nodes a media-device handle keeps a record for. */
#define ISP_MEDIA_VIDEO_SLOTS 16

/* Attribute selectors of isp_get_attr_cfg. */
#define ISP_CTRL_DIGITAL_GAIN 1
#define ISP_CTRL_PLTMWDR_STR 2
#define ISP_CTRL_HIGH_LIGHT 5
#define ISP_CTRL_BACK_LIGHT 6

/* Bytes of AE statistics that isp_get_ae_data writes. */
#define ISP_AE_DATA_SIZE 1024

/* The byte offset in a media entity that receives the capture descriptor. */
#define MEDIA_ENTITY_FD_OFFSET 304

struct media_device;               /* the library's own */

struct media_entity {
    uint8_t info[MEDIA_ENTITY_FD_OFFSET];
    int32_t fd;                    /* the capture node's descriptor, owned by the library once set */
};

#define ISP_VIDEO_DEVICE_SIZE 248

struct isp_media_dev;

/* One capture node as the ISP library knows it; allocated by its user. */
struct isp_video_device {
    int32_t video_index;
    int32_t isp_id;
    struct media_entity* entity;
    uint8_t library_private[ISP_VIDEO_DEVICE_SIZE - 8 - 2 * sizeof(void*)];
    struct isp_media_dev* media;
};

/* The handle of an opened media device. */
struct isp_media_dev {
    struct media_device* mdev;
    void* library_private;
    struct isp_video_device* video_dev[ISP_MEDIA_VIDEO_SLOTS];
};

int isp_video_to_isp_id(int video_index);
int media_dev_init(void);
void media_dev_exit(void);
struct isp_media_dev* isp_md_open(const char* path);
void isp_md_close(struct isp_media_dev* handle);
struct media_entity* media_get_entity_by_name(struct media_device* mdev, const char* name);

int isp_init(int isp_id);
int isp_run(int isp_id);
int isp_stop(int isp_id);
int isp_exit(int isp_id);
int isp_set_cfg_all(int isp_id, void* cfg, int size);
int isp_set_ae_roi(int isp_id, void* roi);
int isp_update(int isp_id);
int isp_get_ae_data(int isp_id, void* data);
int isp_get_info(int isp_id, int32_t* brightness, int32_t* exposure, int32_t* gain,
                 int32_t* iso_sensitivity, int32_t* color_temperature, int32_t* pltm_strength,
                 int32_t* pltm_strength2);
int isp_get_attr_cfg(int isp_id, int selector, int32_t* value);
int video_get_control(struct isp_video_device* video, uint32_t id, int32_t* value);

#ifdef __cplusplus
}

static_assert(sizeof(isp_video_device) == ISP_VIDEO_DEVICE_SIZE, "ISP video record size");
static_assert(offsetof(isp_video_device, isp_id) == 4 && offsetof(isp_video_device, entity) == 8,
              "ISP video record layout");
static_assert(offsetof(media_entity, fd) == MEDIA_ENTITY_FD_OFFSET, "media entity layout");
#if defined(__arm__)
static_assert(offsetof(isp_video_device, media) == 244, "ISP video record layout on 32-bit ARM");
#endif
#endif
