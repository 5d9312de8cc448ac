/*
 * Another program run as a child and what it cost: CPU of all its threads,
 * wall time and context switches from wait4, and, counted in a run of its
 * own under perf stat where that works, its system calls.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace bench {

struct ChildCost {
    int64_t cpu_ns = 0;
    int64_t wall_ns = 0;
    long voluntary = 0;          // context switches the child's threads asked for (they slept)
    long involuntary = 0;        // and those forced on them
};

std::optional<std::string> find_in_path(const char* program);

// Runs `args` (args[0] a path) with `env` (NAME=VALUE entries) put over this
// process's environment, output to /dev/null. Empty when it cannot be run or
// does not exit with status 0.
std::optional<ChildCost> run_child(const std::vector<std::string>& args, const std::vector<std::string>& env = {});

// The system calls of every thread of one such run, counted by
// `perf stat -e raw_syscalls:sys_enter`; empty where perf cannot count them.
std::optional<uint64_t> count_syscalls(const std::vector<std::string>& args, const std::vector<std::string>& env = {});

} // namespace bench
