/*
 * What krocap writes of a run, and all the other rooms may use of it: each
 * camera's files (raw frames, one file per frame, the per-frame CSV, the
 * last frame's picture and the contact sheet) as an observer of the
 * camera's frames, the summary for people, and standard output kept for
 * the JSON object or the frames alone.
 */
#pragma once

#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "engine/engine.h"

namespace krocap {

// The files one camera's options ask for, written as its frames come.
std::unique_ptr<FrameObserver> camera_files(const Options& camera);

// Why a --out-pattern cannot serve, empty when it can (see records.h).
std::string check_out_pattern(const std::string& pattern);

// One camera: its summary as before. Several: each camera's, then one line
// for the whole.
void print_summary(std::ostream& out, const std::vector<const Report*>& cameras, const RunTotals& totals);

// With --json, standard output carries the JSON object alone, and with
// --out - the frames alone: everything else that is written there while
// krocap runs (the plugin prints the ISP tuning results there) goes to
// standard error instead. With --out - the summary goes there too. Off a
// terminal, the terminal codes printed there (the plugin colours its ISP
// lines) are left out.
class JsonOutput {
public:
    JsonOutput(bool json, bool frames);
    ~JsonOutput();
    JsonOutput(const JsonOutput&) = delete;
    JsonOutput& operator=(const JsonOutput&) = delete;
    // The object, alone on its line, where it belongs.
    void emit(const std::string& json);

private:
    const bool frames_;
    int saved_ = -1;
    std::FILE* plain_ = nullptr;       // the C library's stdout while a filter of terminal codes stands in

};

} // namespace krocap
