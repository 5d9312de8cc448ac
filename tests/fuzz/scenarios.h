/*
 * Hand-written scripted runs: the paths a hostile driver opens, each with
 * what the run must show besides passing its checks. They are the fuzz
 * target's seed corpus (written out with fuzz_replay_test --write-corpus)
 * and run as tests of their own in every build.
 */
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "drive.h"

namespace fuzzdrive {

struct Scenario {
    std::string name;
    Script script;
    std::function<std::string(const Outcome&)> expect;   /* empty when the outcome fits */
};

std::vector<Scenario> scenarios();

/* For test names and failure messages. */
inline void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

} // namespace fuzzdrive
