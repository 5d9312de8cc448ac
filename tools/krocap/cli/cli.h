/*
 * The command line: what main() tells the story of a run with. The options
 * and each camera's settings (options.h), discovery (discovery.h), the
 * version, and how a run speaks on the console.
 */
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "discovery.h"
#include "engine/engine.h"
#include "options.h"
#include "version.h"

namespace krocap {

class LiveViews;

// What the run tells, on standard error: failures, the progress line on a
// terminal, and the live view's address once it is bound (--serve).
class ConsoleEvents : public RunEvents {
public:
    ConsoleEvents(const Options& options, const std::vector<Options>& cameras);
    ~ConsoleEvents() override;
    // Before execute(): attaches the live view of every camera, if asked.
    void watch(Run& run);

    std::optional<Failure> ready() override;
    void failed(const std::string& message) override;
    void progress(uint64_t frames, uint32_t held, int64_t pts_us) override;
    // The progress line goes.
    void done();

private:
    class Progress;
    const Options& o_;
    Run* run_ = nullptr;
    std::unique_ptr<Progress> progress_;
    std::unique_ptr<LiveViews> views_;
};

// Every camera ended before its stream ran (start failed, a path was bad):
// a summary would be all zeros.
bool nothing_ran(const std::vector<const Report*>& reports);

// Unknown keys of the simulated camera's settings are bad usage, with the
// keys it knows listed; 0 when every camera's settings are known.
int check_sim_settings(const Options& options);

// Standard input, output and error: each closed one is given /dev/null;
// SIGPIPE is ignored (a reader that leaves is an EPIPE on the write). 1 when
// output or error was closed (said on standard error when it is open), else 0.
int settle_standard_streams();

// --version, --list-devices, --list-formats: they look and leave.
int discover(const Options& options);

} // namespace krocap
