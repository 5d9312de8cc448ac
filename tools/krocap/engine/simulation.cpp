#include "simulation.h"

#include <algorithm>

#ifdef KROCAP_WITH_SIMULATOR
#include "v4l2sim/v4l2sim.h"
#endif

namespace krocap::simulation {

#ifdef KROCAP_WITH_SIMULATOR

namespace {
constexpr const char* kDefaultNode = "/dev/video0";
}

bool available()
{
    return true;
}

bool serve(const std::vector<Options>& cameras, std::string* /*error*/)
{
    bool default_node_used = false;
    for (const Options& options : cameras)
        default_node_used = default_node_used || options.device == kDefaultNode;
    if (!default_node_used)
        v4l2sim::remove_device(kDefaultNode);
    for (const Options& options : cameras) {
        v4l2sim::Device& device = v4l2sim::device(options.device);
        v4l2sim::Config config = device.config();
        if (options.input)
            config.inputs = std::max<uint32_t>(config.inputs, static_cast<uint32_t>(*options.input) + 1);
        device.set_config(config);
    }
    v4l2sim::ion().enable(true);
    // Through the global entry, so that settings of the whole simulator
    // (log_file, ion, ...) work too; "device=" makes the node's keys apply to it.
    for (const Options& options : cameras)
        if (!options.sim_settings.empty())
            v4l2sim::configure("device=" + options.device + ";" + options.sim_settings);
    return true;
}

std::string check_settings(const std::string& settings)
{
    const auto& known = v4l2sim::setting_keys();
    std::string unknown;
    size_t start = 0;
    while (start < settings.size()) {
        size_t end = settings.find_first_of(";\n", start);
        if (end == std::string::npos)
            end = settings.size();
        std::string item = settings.substr(start, end - start);
        start = end + 1;
        const size_t hash = item.find('#');
        if (hash != std::string::npos)
            item.resize(hash);
        const size_t first = item.find_first_not_of(" \t");
        if (first == std::string::npos)
            continue;
        const std::string key = item.substr(first, item.find_first_of("= \t", first) - first);
        if (std::find(known.begin(), known.end(), key) == known.end())
            unknown += (unknown.empty() ? "'" : ", '") + key + "'";
    }
    // Known keys: the simulator's own parsers judge the values, naming what each key takes.
    if (unknown.empty())
        return v4l2sim::check_settings(settings);
    std::string list;
    for (std::string_view key : known)
        list += (list.empty() ? "" : ", ") + std::string(key);
    return "unknown key " + unknown + "; the simulated camera knows " + list;
}

void stand_aside()
{
    v4l2sim::remove_device(kDefaultNode);
    v4l2sim::ion().enable(false);
}

#else

bool available()
{
    return false;
}

bool serve(const std::vector<Options>&, std::string* error)
{
    if (error)
        *error = "this krocap was built without the simulated camera";
    return false;
}

std::string check_settings(const std::string&)
{
    return {};
}

void stand_aside() {}

#endif

} // namespace krocap::simulation
