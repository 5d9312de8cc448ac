/*
 * What the files of the ISP stand-in share: the one state record, guarded by
 * one mutex, and the way every entry point answers (logged, then a planned
 * fault or the body's answer). Everything here is hidden from the library's
 * dynamic symbols, so the split exports what the one file did.
 */
#pragma once

#include "ispsim/ispsim.h"

#include <linux/v4l2-controls.h>

#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#pragma GCC visibility push(hidden)

// The library's media device: the entities one opened handle has looked up.
struct media_device {
    isp_media_dev* handle = nullptr;
    std::vector<media_entity*> entities;
};

namespace ispsim::detail {

inline constexpr int kChannels = 2;
inline constexpr int kDefaultEntityCount = 8;
inline constexpr char kDefaultMediaPath[] = "/dev/media0";
inline constexpr char kEntityPrefix[] = "vin_video";
inline constexpr int kAeWords = ISP_AE_DATA_SIZE / 4;
inline constexpr int kAeHeaderWords = 3;

struct ChannelPushes {
    std::optional<std::vector<uint8_t>> pending_config;
    std::optional<std::vector<uint8_t>> pending_roi;
    std::optional<std::vector<uint8_t>> applied_config;
    std::optional<std::vector<uint8_t>> applied_roi;
    int updates = 0;
};

struct FaultPlan {
    Fault fault;
    bool armed = false;
};

struct Config {
    std::map<int, int> channel_of_node;
    int default_channel = 0;
    int entity_count = kDefaultEntityCount;
    std::string media_path = kDefaultMediaPath;
    Info info;
    std::map<int, int32_t> attrs = {
        {ISP_CTRL_DIGITAL_GAIN, 21}, {ISP_CTRL_PLTMWDR_STR, 22}, {ISP_CTRL_HIGH_LIGHT, 25}, {ISP_CTRL_BACK_LIGHT, 26}};
    std::map<uint32_t, int32_t> controls = {
        {V4L2_CID_AUTO_EXPOSURE_BIAS, 31}, {V4L2_CID_SATURATION, 32}, {V4L2_CID_SHARPNESS, 33}};
    int ae_roi_read_size = 0;
    int media_init_result = 0;
};

struct State {
    std::mutex mutex;
    Config config;
    std::array<FaultPlan, kCallCount> faults;
    long injected_failures = 0;
    std::vector<CallRecord> log;

    int media_depth = 0;
    std::set<isp_media_dev*> handles;
    std::set<const media_entity*> entities;
    std::array<ChannelState, kChannels> channels{};
    std::array<ChannelPushes, kChannels> pushes;
    std::vector<Push> config_pushes;
    std::vector<Push> roi_pushes;
    uint32_t ae_sequence = 0;
    std::vector<int> closed_descriptors;

    std::vector<std::string> misuse;
    bool misuse_echo = true;
};

State& state();

using Lock = std::lock_guard<std::mutex>;

inline uintptr_t address_of(const void* p) { return reinterpret_cast<uintptr_t>(p); }

inline bool valid_channel(int channel) { return channel >= 0 && channel < kChannels; }

// Keeps a report of the library misused by its caller (and echoes it, unless told not to).
void report_misuse(State& s, std::string text);

// Runs `f` on the state under its lock and gives back what it returns.
template <typename F>
auto with_state(F f)
{
    State& s = state();
    Lock lock(s.mutex);
    return f(s);
}

// The arguments an entry point is logged with, named at the call; those a
// call has none for keep the log's defaults.
struct Args {
    Call call;
    int channel = kNoValue;
    int video_index = kNoValue;
    int selector = kNoValue;
    uint32_t control_id = 0;
    int size = kNoValue;
    const char* text = nullptr;
    uintptr_t object = 0;
};

// Logs a call with its arguments, on the calling thread.
CallRecord& record(State& s, const Args& args);
// Takes a planned fault for the logged call when one is due; the log then
// keeps its status as the call's result.
std::optional<int> planned_failure(State& s, CallRecord& r);
// Runs the test's observer of calls, if any.
void observe(Call call);

// One entry point that answers with a status: logs the call, then answers
// with a planned fault (which changes nothing) or with what `body` gives.
template <typename Body>
int answer(const Args& args, Body body)
{
    observe(args.call);
    State& s = state();
    Lock lock(s.mutex);
    CallRecord& r = record(s, args);
    if (std::optional<int> fault = planned_failure(s, r))
        return *fault;
    return r.result = body(s);
}

// One entry point that answers with a record: logged as 0 and the pointer
// when `body` gives one, as -1 when it gives null, and as the planned fault's
// status (with null returned) when one is due.
template <typename Body>
auto answer_pointer(const Args& args, Body body) -> decltype(body(state()))
{
    observe(args.call);
    State& s = state();
    Lock lock(s.mutex);
    CallRecord& r = record(s, args);
    if (planned_failure(s, r))
        return nullptr;
    auto* returned = body(s);
    r.result = returned ? 0 : -1;
    r.returned = address_of(returned);
    return returned;
}

// Closes an open handle's entities and descriptors and frees it (media.cpp).
void free_handle(State& s, isp_media_dev* handle);
// Everything the library state holds goes; the configuration stays.
void drop_library_state(State& s);

} // namespace ispsim::detail

#pragma GCC visibility pop
