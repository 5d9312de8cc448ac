/*
 * The simulated camera linked into krocap. With --simulate it serves the
 * capture node and "/dev/ion" in this process; otherwise it is told to stand
 * aside, so that every call reaches the real devices.
 */
#pragma once

#include <string>
#include <vector>

#include "config.h"

namespace krocap::simulation {

// Whether this krocap was built with the simulated camera.
bool available();
// Serves each camera's device (and "/dev/ion") from the simulated camera,
// each node set up for what its options ask (enough inputs for --input),
// then applies its sim_settings. False, with the reason, when it cannot.
bool serve(const std::vector<Options>& cameras, std::string* error);
// Why "key=value;..." settings cannot be given to the simulated camera (a
// key it does not know, with the list of those it knows); empty when they can.
std::string check_settings(const std::string& settings);
// Serves nothing: the default simulated node and "/dev/ion" go away.
void stand_aside();

} // namespace krocap::simulation
