/*
 * Starts programs as child processes and turns what the kernel reports when they end into costs.
 * Both public runners go through spawn_and_wait, which builds the argument and environment arrays,
 * sends the output to /dev/null and reaps the child; they differ in whether the program is args[0]
 * itself or perf wrapped around it. A non-zero exit status gives an empty result, so a failed run
 * never enters the figures.
 */
#include "child.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "measure.h"

extern char** environ;

namespace bench {

std::optional<std::string> find_in_path(const char* program)
{
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    // An empty entry means the current directory. The loop runs while start <= size so that a
    // trailing colon still counts: for "/bin:" the second pass has start 5, equal to the size, and
    // tries "./program".
    size_t start = 0;
    while (start <= dirs.size()) {
        const size_t end = dirs.find(':', start);
        const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return std::nullopt;
}

namespace {

// Spawns and waits; `status` gets the exit code (-1 when killed).
std::optional<ChildCost> spawn_and_wait(const std::vector<std::string>& args, const std::vector<std::string>& env,
                                        int* status_out)
{
    std::vector<std::string> env_text = env;
    for (char** e = environ; *e; ++e) {
        bool replaced = false;
        // The comparison runs up to and including '=', so an entry for "A=" replaces A but leaves
        // AB alone. Each entry of env must therefore contain its '='.
        for (const std::string& mine : env)
            replaced = replaced || std::strncmp(*e, mine.c_str(), mine.find('=') + 1) == 0;
        if (!replaced)
            env_text.emplace_back(*e);
    }
    std::vector<std::string> arg_text = args;
    // These hold pointers into arg_text and env_text, so neither of those may change once the
    // pointers are taken. Both arrays must end in a null pointer.
    std::vector<char*> argv, envp;
    for (std::string& a : arg_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const int64_t wall0 = monotonic_ns();
    pid_t pid = 0;
    // posix_spawn does not search PATH and returns an error number instead of setting errno.
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return std::nullopt;
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid)
        return std::nullopt;
    *status_out = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    auto ns = [](const timeval& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_usec * 1000; };
    return ChildCost{ns(usage.ru_utime) + ns(usage.ru_stime), monotonic_ns() - wall0, usage.ru_nvcsw,
                     usage.ru_nivcsw};
}

} // namespace

std::optional<ChildCost> run_child(const std::vector<std::string>& args, const std::vector<std::string>& env)
{
    int status = -1;
    auto cost = spawn_and_wait(args, env, &status);
    if (!cost || status != 0)
        return std::nullopt;
    return cost;
}

std::optional<uint64_t> count_syscalls(const std::vector<std::string>& args, const std::vector<std::string>& env)
{
    static const std::optional<std::string> perf = find_in_path("perf");
    if (!perf)
        return std::nullopt;
    char path[] = "/tmp/krobench-perf-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0)
        return std::nullopt;
    close(fd);
    // "--" keeps perf from reading the program's own options as its own.
    std::vector<std::string> all = {*perf, "stat", "-x", ",", "-e", "raw_syscalls:sys_enter", "-o", path, "--"};
    all.insert(all.end(), args.begin(), args.end());
    int status = -1;
    const auto ran = spawn_and_wait(all, env, &status);
    std::optional<uint64_t> count;
    std::ifstream in(path);
    // With -x the count is the first field, so "1234,..." gives 1234. A line such as "<not
    // counted>" does not start with a digit and leaves the count empty.
    for (std::string line; std::getline(in, line);)
        if (line.find("raw_syscalls:sys_enter") != std::string::npos && !line.empty() && std::isdigit(line[0]))
            count = std::strtoull(line.c_str(), nullptr, 10);
    unlink(path);
    if (!ran || status != 0)
        return std::nullopt;
    return count;
}

} // namespace bench
