/*
 * libispsim: the chip's ISP and media-controller library as the loading
 * process provides it to the capture source, plus what tests need to watch
 * and steer it.
 *
 * The C functions of isp.h are implemented with the record layouts given
 * there. What this library does behind them:
 *
 *  - media_dev_init / media_dev_exit nest: each init raises the media layer's
 *    depth, each exit lowers it. isp_md_open works only while the depth is
 *    above 0. When an exit brings the depth to 0, every descriptor still held
 *    by an entity is closed.
 *  - isp_md_open(path) accepts the media path (default "/dev/media0") and
 *    returns a new handle: mdev is a media device of its own, video_dev[] all
 *    null. Each media device knows the entities "vin_video0" ..
 *    "vin_video<N-1>" (N = entity_count, default 8); a lookup creates the
 *    entity once (descriptor field -1) and later lookups of the same name on
 *    the same device return the same record.
 *  - isp_md_close(handle) closes every descriptor that the handle's entities
 *    hold (the int32 at MEDIA_ENTITY_FD_OFFSET, when >= 0), frees those
 *    entities, the media device and the handle. The isp_video_device records
 *    in video_dev[] belong to their user and are not touched.
 *  - ISP channels 0 and 1: isp_init makes an off channel ready (a ready or
 *    running one stays as it is), isp_run makes a ready channel running,
 *    isp_stop makes a running channel ready, isp_exit turns it off. isp_init,
 *    isp_stop and isp_exit give 0 for channel 0 or 1 whatever its state;
 *    isp_run gives -1 on an off channel. The tuning calls need a ready or
 *    running channel, the reads a running one; every call gives -1 for a
 *    channel other than 0 and 1.
 *  - isp_set_cfg_all copies the blob it is given; isp_set_ae_roi copies
 *    ae_roi_read_size bytes of its blob (default 0: the call carries no size,
 *    so only a test that knows its blob may let the library read it). Both
 *    hold the copy as pending; isp_update makes the pending blobs the applied
 *    ones, isp_exit drops them. The caller may free its blob right after
 *    either call.
 *  - isp_get_ae_data writes ISP_AE_DATA_SIZE bytes: the word kAeMagic, the
 *    channel, a sequence number that grows by one with every successful call
 *    (from 1, across channels), then 253 words derived from channel and
 *    number. parse_ae_block checks a block and gives its channel and number.
 *  - isp_get_info, isp_get_attr_cfg and video_get_control report configured
 *    values. video_get_control needs a record whose media handle is open and
 *    whose entity is one of that handle's.
 *
 * Failures give -1 (or null) unless a fault injected another status. Misuse
 * that the library survives (closing an unknown handle, an exit without an
 * init, a lookup on an unknown media device, ...) is kept in misuse_reports()
 * and printed to stderr.
 *
 * Every entry point, the test API included, takes one mutex, so the library
 * may be entered from any number of threads at once.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "isp.h"

namespace ispsim {

// ---- calls -------------------------------------------------------------------

enum class Call {
    isp_video_to_isp_id,
    media_dev_init,
    media_dev_exit,
    isp_md_open,
    isp_md_close,
    media_get_entity_by_name,
    isp_init,
    isp_run,
    isp_stop,
    isp_exit,
    isp_set_cfg_all,
    isp_set_ae_roi,
    isp_update,
    isp_get_ae_data,
    isp_get_info,
    isp_get_attr_cfg,
    video_get_control,
};
inline constexpr int kCallCount = static_cast<int>(Call::video_get_control) + 1;

// The C function's name, e.g. "isp_get_ae_data".
std::string_view call_name(Call call);

// ---- call log ----------------------------------------------------------------

// One call as it arrived. Fields that the call has no argument for keep their
// defaults (kNoValue, 0 or empty).
inline constexpr int kNoValue = INT32_MIN;

struct CallRecord {
    Call call = Call::isp_video_to_isp_id;
    int channel = kNoValue;        // isp_id argument of the isp_* channel calls
    int video_index = kNoValue;    // argument of isp_video_to_isp_id
    int selector = kNoValue;       // isp_get_attr_cfg
    uint32_t control_id = 0;       // video_get_control
    int size = kNoValue;           // isp_set_cfg_all
    std::string text;              // isp_md_open's path, media_get_entity_by_name's name
    uintptr_t object = 0;          // handle, media device, record, blob or buffer argument
    int result = 0;                // status returned; for pointer results 0 (non-null) or -1 (null)
    uintptr_t returned = 0;        // pointer returned by isp_md_open / media_get_entity_by_name
    bool injected = false;         // the result came from an injected fault
    std::thread::id thread;

    std::string_view name() const { return call_name(call); }
    // "isp_get_attr_cfg(ch=0, selector=2) -> 0", for assertion messages.
    std::string describe() const;
};

std::vector<CallRecord> calls();
std::vector<std::string> call_names();
std::vector<CallRecord> calls_of(Call call);
size_t call_count(Call call);
void clear_log();
// The whole log, one describe() line each.
std::string log_text();

// ---- fault injection ---------------------------------------------------------

// `skip` calls of the kind succeed, then `times` calls fail with `status`
// (times < 0: every following call). Pointer results become null. A failed
// call changes no state: a failed isp_md_close or media_dev_exit releases
// nothing, a failed isp_get_ae_data writes nothing and takes no sequence
// number.
struct Fault {
    int status = -1;
    int times = 1;
    int skip = 0;
};
inline constexpr int kAlways = -1;

void inject(Call call, Fault fault);
inline void fail_once(Call call, int status = -1) { inject(call, {status, 1, 0}); }
inline void fail_always(Call call, int status = -1) { inject(call, {status, kAlways, 0}); }
void clear_fault(Call call);
void clear_faults();
long injected_failures();          // faults that fired since the last reset

// ---- configuration -----------------------------------------------------------

// The channel isp_video_to_isp_id gives for a node; default 0 for every node.
void set_channel_for_node(int video_index, int channel);
void set_default_channel(int channel);  // for nodes not set one by one

// Entities "vin_video0" .. "vin_video<count-1>" exist on every media device.
void set_entity_count(int count);
// The only path isp_md_open accepts.
void set_media_path(std::string_view path);
// What a successful media_dev_init returns (default 0). The library's
// meaning of that result is not known, so a target may well give a non-zero
// value on success; a negative one is an injected failure here.
void set_media_init_result(int result);

// Runs `observer` at the start of every call, on the calling thread, before
// the library's lock is taken (empty: none). For what only the caller's side
// can tell, such as which locks the caller holds during a call.
void set_call_observer(std::function<void(Call)> observer);

// isp_get_info's outputs, in its argument order.
struct Info {
    int32_t brightness = 11;
    int32_t exposure = 12;
    int32_t gain = 13;
    int32_t iso_sensitivity = 14;
    int32_t color_temperature = 15;
    int32_t pltm_strength = 16;
    int32_t pltm_strength2 = 17;
    bool operator==(const Info&) const = default;
};
void set_info(const Info& info);
Info info();

// isp_get_attr_cfg's value for selector 1, 2, 5 or 6 (defaults 21, 22, 25, 26).
// Returns false for any other selector.
bool set_attr(int selector, int32_t value);
// video_get_control's value for V4L2_CID_AUTO_EXPOSURE_BIAS (default 31),
// V4L2_CID_SATURATION (32) or V4L2_CID_SHARPNESS (33). Returns false for
// any other id.
bool set_control(uint32_t id, int32_t value);

void set_ae_roi_read_size(int bytes);

// Configuration, faults, log, pushes, channel states, sequence number,
// misuse reports and the call observer back to their start. Library state
// goes too: descriptors held by entities are closed, entities, media devices
// and handles freed, the media layer depth set to 0. Only call it while no one uses a handle.
void reset();

// ---- what reached the library ------------------------------------------------

struct Push {
    int channel = 0;
    uintptr_t address = 0;         // the caller's blob pointer
    int size = 0;                  // bytes copied (isp_set_cfg_all: its size argument)
    std::vector<uint8_t> bytes;
};
std::vector<Push> config_pushes();     // successful isp_set_cfg_all calls, in order
std::vector<Push> roi_pushes();        // successful isp_set_ae_roi calls, in order

// What the last successful isp_update of a channel applied; empty when none
// has applied a blob of that kind since the reset.
std::optional<std::vector<uint8_t>> applied_config(int channel);
std::optional<std::vector<uint8_t>> applied_roi(int channel);
int update_count(int channel);         // successful isp_update calls

enum class ChannelState { off, ready, running };
ChannelState channel_state(int channel);   // off for channels outside 0..1

// ---- AE statistics ------------------------------------------------------------

inline constexpr uint32_t kAeMagic = 0x41455354;   // 'AEST'

struct AeBlock {
    int channel;
    uint32_t sequence;
};
// The channel and sequence number of a block written by isp_get_ae_data;
// empty when any of its ISP_AE_DATA_SIZE bytes differ from what the library
// writes for that number.
std::optional<AeBlock> parse_ae_block(const void* block);
// The sequence number of the last successful isp_get_ae_data (0: none yet).
uint32_t last_ae_sequence();

// ---- resources ---------------------------------------------------------------

struct Resources {
    int live_handles = 0;          // opened and not closed
    int live_entities = 0;         // looked up and not freed
    int held_descriptors = 0;      // entity descriptor fields >= 0
    int media_depth = 0;           // media_dev_init minus media_dev_exit
    bool operator==(const Resources&) const = default;
};
Resources resources();
// Nothing held: no handle, entity, descriptor or media layer.
bool all_released();
// Descriptors the library closed, in order, since the reset.
std::vector<int> closed_descriptors();

// Whether `entity` is an entity record the library has handed out and not freed.
bool is_live_entity(const media_entity* entity);
bool is_live_handle(const isp_media_dev* handle);

// ---- misuse the library survived -------------------------------------------------

std::vector<std::string> misuse_reports();
void clear_misuse_reports();
// Misuse reports are echoed to stderr unless switched off here.
void set_misuse_echo(bool on);

} // namespace ispsim
