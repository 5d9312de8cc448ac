/*
 * The ISP and media-controller library stand-in: the C entry points of isp.h
 * over one state record guarded by one mutex, and the test API of ispsim.h.
 */
#include "ispsim/ispsim.h"

#include <linux/v4l2-controls.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

// The library's media device: the entities one opened handle has looked up.
struct media_device {
    isp_media_dev* handle = nullptr;
    std::vector<media_entity*> entities;
};

namespace ispsim {
namespace {

constexpr int kChannels = 2;
constexpr int kDefaultEntityCount = 8;
constexpr char kDefaultMediaPath[] = "/dev/media0";
constexpr char kEntityPrefix[] = "vin_video";
constexpr int kAeWords = ISP_AE_DATA_SIZE / 4;
constexpr int kAeHeaderWords = 3;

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

State& state()
{
    // Never destroyed: the plugin may still call in while the process exits.
    static State* s = new State;
    return *s;
}

using Lock = std::lock_guard<std::mutex>;

uintptr_t address_of(const void* p) { return reinterpret_cast<uintptr_t>(p); }

bool valid_channel(int channel) { return channel >= 0 && channel < kChannels; }

void report_misuse(State& s, std::string text)
{
    if (s.misuse_echo)
        fprintf(stderr, "ispsim: %s\n", text.c_str());
    s.misuse.push_back(std::move(text));
}

// Whether the next call of this kind fails by plan; takes one use of the plan.
std::optional<int> take_fault(State& s, Call call)
{
    FaultPlan& plan = s.faults[static_cast<int>(call)];
    if (!plan.armed)
        return std::nullopt;
    if (plan.fault.skip > 0) {
        --plan.fault.skip;
        return std::nullopt;
    }
    if (plan.fault.times > 0 && --plan.fault.times == 0)
        plan.armed = false;
    ++s.injected_failures;
    return plan.fault.status;
}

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
CallRecord& record(State& s, const Args& args)
{
    CallRecord r;
    r.call = args.call;
    r.channel = args.channel;
    r.video_index = args.video_index;
    r.selector = args.selector;
    r.control_id = args.control_id;
    r.size = args.size;
    if (args.text)
        r.text = args.text;
    r.object = args.object;
    r.thread = std::this_thread::get_id();
    s.log.push_back(std::move(r));
    return s.log.back();
}

// Takes a planned fault for the logged call when one is due; the log then
// keeps its status as the call's result.
std::optional<int> planned_failure(State& s, CallRecord& r)
{
    std::optional<int> fault = take_fault(s, r.call);
    if (fault) {
        r.injected = true;
        r.result = *fault;
    }
    return fault;
}

// The test's observer of calls, run before the library's lock is taken so
// that it may look at anything but the library itself.
std::mutex observer_mutex;
std::function<void(Call)> call_observer;

void observe(Call call)
{
    std::function<void(Call)> observer;
    {
        std::lock_guard lock(observer_mutex);
        observer = call_observer;
    }
    if (observer)
        observer(call);
}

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

// A 32-bit mix of channel, sequence number and word index: the AE pattern.
// The channel takes part so that a block of one channel never passes for
// another's.
uint32_t ae_word(uint32_t channel, uint32_t sequence, uint32_t index)
{
    uint32_t x = sequence * 0x9E3779B1u + index * 0x85EBCA77u + channel * 0xC2B2AE3Du + 0x27D4EB2Fu;
    x ^= x >> 16;
    x *= 0x7FEB352Du;
    x ^= x >> 15;
    x *= 0x846CA68Bu;
    x ^= x >> 16;
    return x;
}

void fill_ae_block(uint32_t* words, int channel, uint32_t sequence)
{
    words[0] = kAeMagic;
    words[1] = static_cast<uint32_t>(channel);
    words[2] = sequence;
    for (int i = kAeHeaderWords; i < kAeWords; ++i)
        words[i] = ae_word(static_cast<uint32_t>(channel), sequence, static_cast<uint32_t>(i));
}

std::vector<uint8_t> copy_bytes(const void* blob, int size)
{
    const auto* bytes = static_cast<const uint8_t*>(blob);
    return std::vector<uint8_t>(bytes, bytes + size);
}

// Sets the value of a key the table already has; false for any other key.
template <typename Key>
bool set_known(std::map<Key, int32_t>& table, Key key, int32_t value)
{
    auto it = table.find(key);
    if (it == table.end())
        return false;
    it->second = value;
    return true;
}

// Everything the library state holds goes; the configuration stays.
void drop_library_state(State& s)
{
    while (!s.handles.empty())
        free_handle(s, *s.handles.begin());
    s.media_depth = 0;
    s.channels.fill(ChannelState::off);
    s.pushes = {};
    s.config_pushes.clear();
    s.roi_pushes.clear();
    s.ae_sequence = 0;
    s.closed_descriptors.clear();
}

} // namespace

// ---- test API -------------------------------------------------------------------

std::string_view call_name(Call call)
{
    static constexpr std::array<std::string_view, kCallCount> names = {
        "isp_video_to_isp_id", "media_dev_init", "media_dev_exit", "isp_md_open", "isp_md_close",
        "media_get_entity_by_name", "isp_init", "isp_run", "isp_stop", "isp_exit", "isp_set_cfg_all",
        "isp_set_ae_roi", "isp_update", "isp_get_ae_data", "isp_get_info", "isp_get_attr_cfg",
        "video_get_control"};
    const auto i = static_cast<size_t>(call);
    return i < names.size() ? names[i] : "unknown";
}

std::string CallRecord::describe() const
{
    char hex[32];
    std::string args;
    auto add = [&args](const std::string& part) {
        if (!args.empty())
            args += ", ";
        args += part;
    };
    if (video_index != kNoValue)
        add("node=" + std::to_string(video_index));
    if (channel != kNoValue)
        add("ch=" + std::to_string(channel));
    if (selector != kNoValue)
        add("selector=" + std::to_string(selector));
    if (call == Call::video_get_control) {
        snprintf(hex, sizeof(hex), "id=0x%08x", control_id);
        add(hex);
    }
    if (size != kNoValue)
        add("size=" + std::to_string(size));
    if (call == Call::isp_md_open || call == Call::media_get_entity_by_name)
        add("\"" + text + "\"");
    if (object != 0) {
        snprintf(hex, sizeof(hex), "%#jx", static_cast<uintmax_t>(object));
        add(hex);
    }
    std::string out = std::string(name()) + "(" + args + ") -> " + std::to_string(result);
    if (returned != 0) {
        snprintf(hex, sizeof(hex), " (%#jx)", static_cast<uintmax_t>(returned));
        out += hex;
    }
    if (injected)
        out += " [injected]";
    return out;
}

std::vector<CallRecord> calls()
{
    return with_state([](State& s) { return s.log; });
}

std::vector<std::string> call_names()
{
    return with_state([](State& s) {
        std::vector<std::string> names;
        names.reserve(s.log.size());
        for (const CallRecord& r : s.log)
            names.emplace_back(r.name());
        return names;
    });
}

std::vector<CallRecord> calls_of(Call call)
{
    return with_state([call](State& s) {
        std::vector<CallRecord> out;
        std::copy_if(s.log.begin(), s.log.end(), std::back_inserter(out),
                     [call](const CallRecord& r) { return r.call == call; });
        return out;
    });
}

size_t call_count(Call call)
{
    return with_state([call](State& s) {
        return static_cast<size_t>(
            std::count_if(s.log.begin(), s.log.end(), [call](const CallRecord& r) { return r.call == call; }));
    });
}

void clear_log()
{
    with_state([](State& s) { s.log.clear(); });
}

std::string log_text()
{
    return with_state([](State& s) {
        std::string text;
        for (const CallRecord& r : s.log)
            text += r.describe() + "\n";
        return text;
    });
}

void inject(Call call, Fault fault)
{
    with_state([&](State& s) { s.faults[static_cast<int>(call)] = FaultPlan{fault, fault.times != 0}; });
}

void clear_fault(Call call)
{
    with_state([call](State& s) { s.faults[static_cast<int>(call)] = {}; });
}

void clear_faults()
{
    with_state([](State& s) { s.faults.fill({}); });
}

long injected_failures()
{
    return with_state([](State& s) { return s.injected_failures; });
}

void set_channel_for_node(int video_index, int channel)
{
    with_state([=](State& s) { s.config.channel_of_node[video_index] = channel; });
}

void set_default_channel(int channel)
{
    with_state([channel](State& s) { s.config.default_channel = channel; });
}

void set_entity_count(int count)
{
    with_state([count](State& s) { s.config.entity_count = std::max(count, 0); });
}

void set_media_path(std::string_view path)
{
    with_state([path](State& s) { s.config.media_path = path; });
}

void set_media_init_result(int result)
{
    with_state([result](State& s) { s.config.media_init_result = result; });
}

void set_call_observer(std::function<void(Call)> observer)
{
    std::lock_guard lock(observer_mutex);
    call_observer = std::move(observer);
}

void set_info(const Info& info)
{
    with_state([&info](State& s) { s.config.info = info; });
}

Info info()
{
    return with_state([](State& s) { return s.config.info; });
}

bool set_attr(int selector, int32_t value)
{
    return with_state([=](State& s) { return set_known(s.config.attrs, selector, value); });
}

bool set_control(uint32_t id, int32_t value)
{
    return with_state([=](State& s) { return set_known(s.config.controls, id, value); });
}

void set_ae_roi_read_size(int bytes)
{
    with_state([bytes](State& s) { s.config.ae_roi_read_size = std::max(bytes, 0); });
}

void reset()
{
    with_state([](State& s) {
        drop_library_state(s);
        s.config = {};
        s.faults.fill({});
        s.injected_failures = 0;
        s.log.clear();
        s.misuse.clear();
        s.misuse_echo = true;
    });
    set_call_observer({});
}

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

ChannelState channel_state(int channel)
{
    return with_state([channel](State& s) { return valid_channel(channel) ? s.channels[channel] : ChannelState::off; });
}

std::optional<AeBlock> parse_ae_block(const void* block)
{
    if (!block)
        return std::nullopt;
    uint32_t words[kAeWords];
    memcpy(words, block, sizeof(words));
    if (words[0] != kAeMagic || !valid_channel(static_cast<int>(words[1])))
        return std::nullopt;
    uint32_t expected[kAeWords];
    fill_ae_block(expected, static_cast<int>(words[1]), words[2]);
    if (memcmp(words, expected, sizeof(words)) != 0)
        return std::nullopt;
    return AeBlock{static_cast<int>(words[1]), words[2]};
}

uint32_t last_ae_sequence()
{
    return with_state([](State& s) { return s.ae_sequence; });
}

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

std::vector<std::string> misuse_reports()
{
    return with_state([](State& s) { return s.misuse; });
}

void clear_misuse_reports()
{
    with_state([](State& s) { s.misuse.clear(); });
}

void set_misuse_echo(bool on)
{
    with_state([on](State& s) { s.misuse_echo = on; });
}

} // namespace ispsim

// ---- the library's C interface ------------------------------------------------------

using namespace ispsim;

extern "C" {

int isp_video_to_isp_id(int video_index)
{
    return answer({.call = Call::isp_video_to_isp_id, .video_index = video_index}, [=](State& s) {
        auto it = s.config.channel_of_node.find(video_index);
        return it != s.config.channel_of_node.end() ? it->second : s.config.default_channel;
    });
}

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

int isp_get_ae_data(int isp_id, void* data)
{
    return answer({.call = Call::isp_get_ae_data, .channel = isp_id, .object = address_of(data)}, [=](State& s) {
        if (!valid_channel(isp_id) || s.channels[isp_id] != ChannelState::running || !data)
            return -1;
        uint32_t words[kAeWords];
        fill_ae_block(words, isp_id, ++s.ae_sequence);
        memcpy(data, words, sizeof(words));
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
