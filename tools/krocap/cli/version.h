/*
 * krocap --version: the tool's version and commit, and the plugin it loads
 * with the build id its linker gave it, so that a log names the exact build.
 */
#pragma once

#include <ostream>
#include <string>

namespace krocap {

// Prints the lines; false when the plugin cannot be loaded (said in `out`).
bool print_version(std::ostream& out, const std::string& plugin_path);

} // namespace krocap
