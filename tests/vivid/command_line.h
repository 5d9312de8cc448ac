// The vivid helpers' command lines: CLI11's parse with their exit statuses.
#pragma once

#include <CLI/CLI.hpp>

#include <optional>

namespace vivid_helpers {

// Parses argv into `app`. Empty when the program goes on; otherwise its exit
// status: 0 after --help, `usage_status` after a bad command line (CLI11
// has said what was wrong).
inline std::optional<int> parse_command_line(CLI::App& app, int argc, char** argv, int usage_status) {
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return usage_status;
  }
  return std::nullopt;
}

}  // namespace vivid_helpers
