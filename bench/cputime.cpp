/*
 * krobench-cputime: runs a command and appends what it cost to a file, as
 * one line "cpu_us wall_us status voluntary involuntary": the child's user
 * plus system CPU time from wait4 (microseconds, not clock ticks as time(1)
 * prints them), its wall time, its exit status and the context switches of
 * all its threads (those they asked for by sleeping, those forced on them). Used in the vivid guest, where the two
 * capture programs are compared on the same node.
 *
 *   krobench-cputime FILE COMMAND [ARG...]
 */
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>

#include <cstdint>
#include <cstdio>

extern char** environ;

namespace {

int64_t monotonic_us()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

int64_t micros(const timeval& t) { return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_usec; }

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: krobench-cputime FILE COMMAND [ARG...]\n");
        return 64;
    }
    const int64_t started = monotonic_us();
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[2], nullptr, nullptr, argv + 2, environ) != 0) {
        std::perror(argv[2]);
        return 127;
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) {
        std::perror("wait4");
        return 127;
    }
    const int64_t wall = monotonic_us() - started;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    FILE* out = std::fopen(argv[1], "a");
    if (!out) {
        std::perror(argv[1]);
        return 127;
    }
    std::fprintf(out, "%lld %lld %d %ld %ld\n", static_cast<long long>(micros(usage.ru_utime) + micros(usage.ru_stime)),
                 static_cast<long long>(wall), code, usage.ru_nvcsw, usage.ru_nivcsw);
    std::fclose(out);
    return code;
}
