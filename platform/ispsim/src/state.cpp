/*
 * The ISP and media-controller library stand-in: its one state record
 * guarded by one mutex, the call log, the planned faults, the way every entry
 * point answers, and the test API of ispsim.h over the log, the faults and the
 * configuration. The entry points live by concern beside it: channels.cpp,
 * blobs.cpp, statistics.cpp and media.cpp.
 */
#include "state.h"

#include <algorithm>
#include <cstdio>
#include <functional>

namespace ispsim::detail {

namespace {
// The test's observer of calls, run before the library's lock is taken so
// that it may look at anything but the library itself.
std::mutex observer_mutex;
std::function<void(Call)> call_observer;
} // namespace

State& state()
{
    // Never destroyed: the plugin may still call in while the process exits.
    static State* s = new State;
    return *s;
}

void report_misuse(State& s, std::string text)
{
    if (s.misuse_echo)
        fprintf(stderr, "ispsim: %s\n", text.c_str());
    s.misuse.push_back(std::move(text));
}

// Whether the next call of this kind fails by plan; takes one use of the plan.
static std::optional<int> take_fault(State& s, Call call)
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

std::optional<int> planned_failure(State& s, CallRecord& r)
{
    std::optional<int> fault = take_fault(s, r.call);
    if (fault) {
        r.injected = true;
        r.result = *fault;
    }
    return fault;
}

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

// Sets the value of a key the table already has; false for any other key.
template <typename Key>
static bool set_known(std::map<Key, int32_t>& table, Key key, int32_t value)
{
    auto it = table.find(key);
    if (it == table.end())
        return false;
    it->second = value;
    return true;
}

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

} // namespace ispsim::detail

namespace ispsim {

using namespace detail;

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
