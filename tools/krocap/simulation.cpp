#include "simulation.h"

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
        // Inputs count from 0, so input 2 needs 3 of them; max keeps a larger count that the
        // config already has.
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

void stand_aside() {}

#endif

} // namespace krocap::simulation
