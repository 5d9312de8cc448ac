/*
 * krobench-cputime: runs a command and appends what it cost to a file, as
 * one line "cpu_us wall_us status voluntary involuntary wait4_cpu_us source":
 * the child's CPU time (microseconds), its wall time, its exit status, the
 * context switches of all its threads (those they asked for by sleeping,
 * those forced on them: wait4's, exact counts), wait4's user plus system
 * time, and where cpu_us came from ("cgroup" or "wait4"). Used in the vivid
 * guest, where the capture programs are compared on the same node.
 *
 *   krobench-cputime [--cgroup DIR] FILE COMMAND [ARG...]
 *
 * With --cgroup, DIR is made afresh (a cgroup v2 directory whose parent
 * exists), the child enters it before it execs, and cpu_us is the cgroup's
 * "usage_usec" from cpu.stat after the child was reaped: the scheduler's own
 * runtime of every thread that ever ran in it, exited threads included,
 * accounted in nanoseconds at each switch. wait4's user plus system time
 * adds up to the same runtime (the kernel only splits it by its tick
 * samples; the guest showed the two within a few ms a run, neither in
 * multiples of a tick), but only the cgroup can also be read while the
 * child runs, for the window below, with the threads that ended meanwhile.
 * When DIR cannot be made or read, cpu_us is wait4's and the source says so.
 *
 * With --window FROM TO, four more columns: "window_wall_us window_cpu_us
 * window_voluntary window_involuntary", what ran between two samples taken
 * FROM and TO seconds after the start ("- - - -" when the child had ended by
 * then): the cgroup's usage (or without one, the sum of the live threads'
 * schedstat runtimes) and the switches in the threads' status. Where the
 * window leaves start-up and teardown out, it shows the steady state alone.
 * FILE.threads then gets each thread's share (see write_threads).
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int64_t monotonic_us()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

int64_t micros(const timeval& t) { return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_usec; }

// A fresh cgroup at DIR: one left by an interrupted run is removed first, so
// its usage never adds to this one's. Returns the cgroup.procs path's
// descriptor (opened before the fork, so the child only writes), or -1.
int make_cgroup(const char* dir)
{
    if (rmdir(dir) != 0 && errno != ENOENT) {
        std::fprintf(stderr, "krobench-cputime: cannot remove %s: %s\n", dir, std::strerror(errno));
        return -1;
    }
    if (mkdir(dir, 0755) != 0) {
        std::fprintf(stderr, "krobench-cputime: cannot make %s: %s\n", dir, std::strerror(errno));
        return -1;
    }
    char procs[4096];
    std::snprintf(procs, sizeof procs, "%s/cgroup.procs", dir);
    const int fd = open(procs, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "krobench-cputime: cannot open %s: %s\n", procs, std::strerror(errno));
        rmdir(dir);
    }
    return fd;
}

// The cgroup's usage_usec, or -1 when cpu.stat has none.
long long cgroup_usage_us(const char* dir)
{
    char path[4096];
    std::snprintf(path, sizeof path, "%s/cpu.stat", dir);
    FILE* stat = std::fopen(path, "r");
    if (!stat)
        return -1;
    long long usage = -1;
    char key[64];
    long long value = 0;
    while (std::fscanf(stat, "%63s %lld", key, &value) == 2) {
        if (std::strcmp(key, "usage_usec") == 0) {
            usage = value;
            break;
        }
    }
    std::fclose(stat);
    return usage;
}

// One thread's runtime (scheduler nanoseconds) and switches so far.
struct Thread {
    int tid = 0;
    char name[32] = {};
    long long runtime_ns = 0;
    long voluntary = 0;
    long involuntary = 0;
};

constexpr int kMaxThreads = 64;

struct Sample {
    int64_t at_us = 0;
    long long cpu_us = -1;
    long voluntary = 0;
    long involuntary = 0;
    int threads = 0;
    Thread thread[kMaxThreads];
};

// What the child's threads ran and switched so far: the cgroup's usage when
// there is one, else the runtime each live thread's schedstat holds (both in
// the scheduler's nanoseconds), and the switches in each thread's status.
Sample sample(pid_t pid, const char* cgroup)
{
    Sample s;
    s.at_us = monotonic_us();
    char path[4096];
    std::snprintf(path, sizeof path, "/proc/%d/task", static_cast<int>(pid));
    DIR* tasks = opendir(path);
    if (!tasks)
        return s;
    long long runtime_ns = 0;
    while (const dirent* task = readdir(tasks)) {
        if (task->d_name[0] == '.')
            continue;
        Thread t;
        t.tid = std::atoi(task->d_name);
        std::snprintf(path, sizeof path, "/proc/%d/task/%s/schedstat", static_cast<int>(pid), task->d_name);
        if (FILE* f = std::fopen(path, "r")) {
            if (std::fscanf(f, "%lld", &t.runtime_ns) != 1)
                t.runtime_ns = 0;
            std::fclose(f);
        }
        std::snprintf(path, sizeof path, "/proc/%d/task/%s/status", static_cast<int>(pid), task->d_name);
        if (FILE* f = std::fopen(path, "r")) {
            char line[256];
            long n = 0;
            while (std::fgets(line, sizeof line, f)) {
                if (std::sscanf(line, "Name: %31s", t.name) == 1)
                    continue;
                if (std::sscanf(line, "voluntary_ctxt_switches: %ld", &n) == 1)
                    t.voluntary = n;
                else if (std::sscanf(line, "nonvoluntary_ctxt_switches: %ld", &n) == 1)
                    t.involuntary = n;
            }
            std::fclose(f);
        }
        runtime_ns += t.runtime_ns;
        s.voluntary += t.voluntary;
        s.involuntary += t.involuntary;
        if (s.threads < kMaxThreads)
            s.thread[s.threads++] = t;
    }
    closedir(tasks);
    s.cpu_us = cgroup ? cgroup_usage_us(cgroup) : -1;
    if (s.cpu_us < 0)
        s.cpu_us = runtime_ns / 1000;
    return s;
}

void sleep_until_us(int64_t deadline_us)
{
    const timespec at{static_cast<time_t>(deadline_us / 1000000), static_cast<long>(deadline_us % 1000000) * 1000};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

// Whether the child is still running (not yet a zombie), without reaping it.
bool running(pid_t pid)
{
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

// FILE.threads gets a line per thread that ran through the window: "run tid
// name runtime_us voluntary involuntary" over the window, run being the
// line number of the run in FILE. Where a program's CPU goes.
void write_threads(const char* file, const Sample& first, const Sample& last)
{
    int run = 0;
    if (FILE* in = std::fopen(file, "r")) {
        for (int c = 0; (c = std::fgetc(in)) != EOF;)
            run += c == '\n';
        std::fclose(in);
    }
    char path[4096];
    std::snprintf(path, sizeof path, "%s.threads", file);
    FILE* out = std::fopen(path, "a");
    if (!out)
        return;
    for (int i = 0; i < last.threads; ++i) {
        const Thread& b = last.thread[i];
        Thread a;
        for (int j = 0; j < first.threads; ++j)
            if (first.thread[j].tid == b.tid)
                a = first.thread[j];
        std::fprintf(out, "%d %d %s %lld %ld %ld\n", run, b.tid, b.name, (b.runtime_ns - a.runtime_ns) / 1000,
                     b.voluntary - a.voluntary, b.involuntary - a.involuntary);
    }
    std::fclose(out);
}

} // namespace

int main(int argc, char** argv)
{
    const char* cgroup = nullptr;
    double window_from = -1, window_to = -1;
    int arg = 1;
    for (;;) {
        if (argc - arg > 1 && std::strcmp(argv[arg], "--cgroup") == 0) {
            cgroup = argv[arg + 1];
            arg += 2;
        } else if (argc - arg > 2 && std::strcmp(argv[arg], "--window") == 0) {
            window_from = std::atof(argv[arg + 1]);
            window_to = std::atof(argv[arg + 2]);
            arg += 3;
        } else {
            break;
        }
    }
    if (argc - arg < 2 || (window_from >= 0 && !(window_to > window_from))) {
        std::fprintf(stderr, "usage: krobench-cputime [--cgroup DIR] [--window FROM TO] FILE COMMAND [ARG...]\n");
        return 64;
    }
    const char* file = argv[arg];
    char** command = argv + arg + 1;
    int procs = cgroup ? make_cgroup(cgroup) : -1;
    if (procs < 0)
        cgroup = nullptr;

    const int64_t started = monotonic_us();
    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("fork");
        return 127;
    }
    if (pid == 0) {
        // "0" moves the writer itself: the child, before anything of the
        // command ran. Failing that, the command still runs, and the cgroup
        // is found empty afterwards.
        if (procs >= 0 && write(procs, "0", 1) != 1)
            _exit(126);
        execvp(command[0], command);
        _exit(127);
    }
    if (procs >= 0)
        close(procs);

    // Both samples taken while the child runs, or the window counts nothing.
    Sample first, last;
    if (window_from >= 0) {
        sleep_until_us(started + static_cast<int64_t>(window_from * 1e6));
        if (running(pid))
            first = sample(pid, cgroup);
        sleep_until_us(started + static_cast<int64_t>(window_to * 1e6));
        if (first.cpu_us >= 0 && running(pid))
            last = sample(pid, cgroup);
    }

    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) {
        std::perror("wait4");
        return 127;
    }
    const int64_t wall = monotonic_us() - started;
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (code == 127 || code == 126)
        std::fprintf(stderr, "krobench-cputime: cannot run %s%s\n", command[0],
                     code == 126 ? " in its cgroup" : "");
    const long long wait4_cpu = micros(usage.ru_utime) + micros(usage.ru_stime);
    long long cpu = wait4_cpu;
    const char* source = "wait4";
    if (cgroup) {
        const long long from_cgroup = cgroup_usage_us(cgroup);
        if (from_cgroup >= 0) {
            cpu = from_cgroup;
            source = "cgroup";
        }
        rmdir(cgroup);
    }
    FILE* out = std::fopen(file, "a");
    if (!out) {
        std::perror(file);
        return 127;
    }
    std::fprintf(out, "%lld %lld %d %ld %ld %lld %s", cpu, static_cast<long long>(wall), code, usage.ru_nvcsw,
                 usage.ru_nivcsw, wait4_cpu, source);
    if (last.cpu_us >= 0)
        std::fprintf(out, " %lld %lld %ld %ld\n", static_cast<long long>(last.at_us - first.at_us),
                     last.cpu_us - first.cpu_us, last.voluntary - first.voluntary, last.involuntary - first.involuntary);
    else
        std::fprintf(out, " - - - -\n");
    std::fclose(out);
    if (last.cpu_us >= 0)
        write_threads(file, first, last);
    return code;
}
