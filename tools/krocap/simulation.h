/*
 * The simulated camera linked into krocap. With --simulate it serves the
 * capture node and "/dev/ion" in this process; otherwise it is told to stand
 * aside, so that every call reaches the real devices.
 */
#pragma once

#include <string>

#include "options.h"

namespace krocap::simulation {

// Whether this krocap was built with the simulated camera.
bool available();
// Serves options.device (and "/dev/ion") from the simulated camera, set up
// for what the options ask (enough inputs for --input), then applies
// options.sim_settings. False, with the reason, when it cannot.
bool serve(const Options& options, std::string* error);
// Serves nothing: the default simulated node and "/dev/ion" go away.
void stand_aside();

} // namespace krocap::simulation
