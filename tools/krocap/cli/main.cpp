/*
 * krocap: runs the capture source plugin the way the framework does. It
 * loads the shared object through the host's loader, configures one
 * instance per camera through setformat, starts it, calls create once per
 * frame on the camera's streaming thread, hands every frame to downstream
 * threads (shared by the cameras) that hold and release it, then stops and
 * finalizes each instance and reports, per camera and for the whole run.
 *
 * This is the story of a run; engine/ runs it, outputs/ writes what it
 * makes, view/ shows it live.
 */
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "cli.h"
#include "engine/engine.h"
#include "outputs/outputs.h"

int main(int argc, char** argv)
{
    using namespace krocap;
    // Before any descriptor is made: a closed standard stream gets
    // /dev/null, so that no later one (the live view's socket) takes its
    // number; a closed output would lose what krocap writes there.
    if (const int status = settle_standard_streams())
        return status;
    SignalWatch signals;   // first, so that every later thread has the signals blocked

    // What was asked: bad usage and the commands that only look end here.
    auto parsed = parse_options(argc, argv);
    if (const int* status = std::get_if<int>(&parsed))
        return *status;
    const Options& options = std::get<Options>(parsed);
    if (const int status = check_sim_settings(options))
        return status;
    if (options.version || options.list_devices || options.list_formats || options.list_timings)
        return discover(options);

    // One camera per --device, each with its own settings over the common ones.
    std::string error;
    const std::vector<Options> cameras = camera_options(options, &error);
    bool frames_to_stdout = false;
    for (const Options& camera : cameras)
        frames_to_stdout |= camera.out_path == "-";
    JsonOutput json(options.json, frames_to_stdout);
    signals.start();

    // The run, with each camera's files and, with --serve, its live view
    // watching its frames.
    ConsoleEvents events(options, cameras);
    Run run(options, cameras, signals, events);
    std::vector<std::unique_ptr<FrameObserver>> files;
    for (size_t i = 0; i < run.cameras(); ++i) {
        files.push_back(camera_files(run.camera_options(i)));
        run.observe(i, *files.back());
    }
    events.watch(run);
    const int status = run.execute();
    events.done();

    // The summary: JSON, or for people unless nothing ran.
    const auto reports = run.reports();
    if (options.json) {
        json.emit(to_json(reports, run.totals()));
    } else if (run.totals().exit_reason != "plugin not loaded" && run.totals().exit_reason != "no simulator" &&
               !nothing_ran(reports)) {
        std::cout.flush();
        std::fflush(stdout);
        print_summary(frames_to_stdout ? std::cerr : std::cout, reports, run.totals());
    }
    for (const Report* report : reports)
        for (const std::string& note : report->notes)
            if (options.json)
                std::cerr << "krocap: " << note << "\n";
    return status;
}
