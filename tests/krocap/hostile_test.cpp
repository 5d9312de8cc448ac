/*
 * krocap under hostile command lines, files and pipes, run as a process
 * against its simulated camera: bytes that are not UTF-8 in every output,
 * two outputs naming one file, paths that are not krocap's to delete or
 * replace, a reader that goes away, a closed standard output, files that
 * never answer, and values no range check should let through. Each case
 * ends with an answer (never an abort or a hang) and loses no data.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "krocap_process.h"

extern char** environ;

namespace fs = std::filesystem;
using krocap_test::count_of;
using krocap_test::explain;
using krocap_test::has;
using krocap_test::Result;
using nlohmann::json;

namespace {

// Any byte of a JSON text that is not UTF-8 would make a parser refuse it.
bool valid_utf8(const std::string& text)
{
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const size_t extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 9;
        if (extra == 9 || i + extra >= text.size() + (extra ? 0 : 1))
            return false;
        for (size_t k = 1; k <= extra; ++k)
            if ((static_cast<unsigned char>(text[i + k]) >> 6) != 2)
                return false;
        i += extra + 1;
    }
    return true;
}

struct Spawned {
    pid_t pid = -1;
    int out = -1;  // read end of its standard output, when asked for
};

// krocap with its standard error to `err`, standard output to a pipe
// (`pipe_out`) or closed (`close_out`); the caller waits.
Spawned spawn(const std::vector<std::string>& args, const fs::path& err, bool pipe_out, bool close_out)
{
    Spawned s;
    int fds[2] = {-1, -1};
    if (pipe_out && pipe2(fds, O_CLOEXEC) != 0)
        return s;
    const std::vector<std::string> line = krocap_test::command_line(args);
    std::vector<char*> argv;
    for (const std::string& arg : line)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (pipe_out)
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    else if (close_out)
        posix_spawn_file_actions_addclose(&actions, STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&s.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        s.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (pipe_out) {
        close(fds[1]);
        s.out = fds[0];
    }
    return s;
}

// Waits up to `timeout` for the child; its exit status, or 128 + signal, or -1 past the time.
int wait_for(pid_t pid, std::chrono::seconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class Hostile : public ::testing::Test {
protected:
    void SetUp() override { dir_ = krocap_test::fresh_test_dir(); }
    fs::path file(const std::string& name) const { return dir_ / name; }
    Result krocap(const std::vector<std::string>& args) const { return krocap_test::run(args, dir_); }
    // The simulated camera, small and unpaced, with its requests logged.
    std::vector<std::string> sim(std::vector<std::string> args, const std::string& settings = {}) const
    {
        std::vector<std::string> all = {"--simulate", "--sim",
                                        "unpaced=1;log_file=" + file("sim.log").string() +
                                            (settings.empty() ? "" : ";" + settings),
                                        "--width", "160", "--height", "120"};
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }
    bool node_touched() const { return has(krocap_test::read_file(file("sim.log")), "VIDIOC_"); }
    struct ValueCase {
        const char* what;
        std::vector<std::string> args;
        const char* named;  // a valid value the message names, or null
    };
    // Each case, after "--simulate -n 2", is bad usage (exit 2) with a short message.
    void expect_usage_errors(std::span<const ValueCase> cases) const;
    fs::path dir_;
};

// ---- bytes that are not UTF-8 ----------------------------------------------

TEST_F(Hostile, PathsThatAreNotUtf8ReachEveryOutputEscaped)
{
    const std::string node = "/dev/cam\xff\xfe";
    const std::string latin1 = file("caf\xe9").string();  // "café" in Latin-1
    fs::create_directories(latin1);
    const Result r = krocap(sim({"-d", node, "-n", "4", "--json", "--csv", latin1 + "/frames\x80.csv", "--out",
                                 latin1 + "/frames\xa0.raw", "--png", latin1 + "/last\xc0.png"},
                                "paths=" + node));
    ASSERT_EQ(r.status, 0) << explain(r);
    EXPECT_EQ(r.signal, 0);
    ASSERT_TRUE(valid_utf8(r.out)) << r.out;
    EXPECT_TRUE(valid_utf8(r.err)) << r.err;
    const json summary = r.json();
    ASSERT_TRUE(summary.is_object()) << explain(r);
    EXPECT_EQ(summary["frames"], 4);
    // The name is there, its bad bytes replaced, and the summary says so.
    EXPECT_TRUE(has(summary["device"].get<std::string>(), "/dev/cam")) << summary.dump();
    EXPECT_TRUE(has(summary["notes"].dump(), "UTF-8")) << summary["notes"].dump();
    // The files themselves went where they were asked, under their real names.
    EXPECT_EQ(fs::file_size(latin1 + "/frames\xa0.raw"), 4u * 160 * 120 * 2);
    EXPECT_TRUE(fs::exists(latin1 + "/last\xc0.png"));
    std::ifstream csv(latin1 + "/frames\x80.csv");
    int lines = 0;
    for (std::string line; std::getline(csv, line);)
        ++lines;
    EXPECT_EQ(lines, 5);
}

TEST_F(Hostile, AMissingNodeThatIsNotUtf8IsReportedAsJson)
{
    const Result r = krocap({"-d", "/dev/nothing\xff", "--json"});
    EXPECT_EQ(r.status, 1) << explain(r);
    EXPECT_EQ(r.signal, 0);
    EXPECT_TRUE(valid_utf8(r.out));
    EXPECT_TRUE(r.json().is_object()) << explain(r);
}

// ---- several cameras, one file ---------------------------------------------

TEST_F(Hostile, OutputsThatNameOneFileAreRefusedBeforeStreaming)
{
    fs::create_directories(file("sub"));
    fs::create_symlink(file("a.raw"), file("link.raw"));
    const std::string a = file("a.raw").string();
    const struct {
        const char* what;
        std::vector<std::string> args;
    } cases[] = {
        {"two outs", {"-d", "0,out=" + a, "-d", "1,out=" + a}},
        {"./ and ..", {"-d", "0,out=" + a, "-d", "1,out=" + file("sub").string() + "/../a.raw"}},
        {"through a link", {"-d", "0,out=" + a, "-d", "1,out=" + file("link.raw").string()}},
        {"out and png", {"-d", "0,out=" + a, "-d", "1,png=" + a}},
        {"global csv, two cameras", {"-d", "0", "-d", "1", "--csv", file("x.csv").string()}},
        {"global pattern, two cameras", {"-d", "0", "-d", "1", "--out-pattern", file("f%04u.raw").string()}},
        {"csv and out", {"--csv", a, "--out", a}},
        {"the same node twice", {"-d", "0", "-d", "/dev/./video0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(file("sim.log"));
        const Result r = krocap(sim(c.args, "paths=/dev/video0,/dev/video1"));
        EXPECT_EQ(r.status, 2) << explain(r);
        EXPECT_FALSE(node_touched()) << c.what;
        EXPECT_FALSE(fs::exists(a) && fs::file_size(a) > 0);
    }
}

TEST_F(Hostile, EachCameraWritesItsOwnCsvAndFrameFiles)
{
    const Result r = krocap(sim({"-d", "0,csv=" + file("c0.csv").string() + ",out-pattern=" + file("a%03u.raw").string(),
                                 "-d", "1,format=NV12,csv=" + file("c1.csv").string() +
                                           ",out-pattern=" + file("b%03u.raw").string(),
                                 "-n", "3"},
                                "paths=/dev/video0,/dev/video1"));
    ASSERT_EQ(r.status, 0) << explain(r);
    for (const char* name : {"c0.csv", "c1.csv"}) {
        std::ifstream csv(file(name));
        int lines = 0;
        for (std::string line; std::getline(csv, line);)
            ++lines;
        EXPECT_EQ(lines, 4) << name;
    }
    for (int i = 0; i < 3; ++i) {
        char a[16], b[16];
        snprintf(a, sizeof a, "a%03d.raw", i);
        snprintf(b, sizeof b, "b%03d.raw", i);
        EXPECT_EQ(fs::file_size(file(a)), 160u * 120 * 2);      // YUYV
        EXPECT_EQ(fs::file_size(file(b)), 160u * 120 * 3 / 2);  // NV12
    }
}

// ---- paths that are not krocap's -------------------------------------------

TEST_F(Hostile, NothingItDidNotCreateIsDeletedOrReplaced)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "making a device node needs root";
    // A node of our own, the same device as /dev/null: a failed write to it
    // must not remove it, and nothing may be renamed over it.
    const fs::path node = file("node");
    ASSERT_EQ(mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    fs::create_directories(file("dir"));
    for (const char* option : {"--png", "--contact-sheet", "--phase-file"}) {
        for (const fs::path& target : {node, file("dir")}) {
            SCOPED_TRACE(std::string(option) + " " + target.string());
            fs::remove(file("sim.log"));
            const Result r = krocap(sim({option, target.string(), "-n", "2"}));
            EXPECT_EQ(r.status, 1) << explain(r);
            EXPECT_FALSE(node_touched());
            struct stat st{};
            ASSERT_EQ(lstat(node.c_str(), &st), 0) << "the node is gone";
            EXPECT_TRUE(S_ISCHR(st.st_mode));
            EXPECT_TRUE(fs::is_directory(file("dir")));
            EXPECT_FALSE(fs::exists(target.string() + ".partial"));
        }
    }
}

TEST_F(Hostile, APictureThatCannotBeWrittenLeavesTheFileItFound)
{
    // /dev/full takes no byte: the run fails, the node stays.
    if (access("/dev/full", W_OK) != 0)
        GTEST_SKIP() << "no writable /dev/full";
    const Result r = krocap(sim({"--png", "/dev/full", "-n", "2"}));
    EXPECT_EQ(r.status, 1) << explain(r);
    struct stat st{};
    ASSERT_EQ(stat("/dev/full", &st), 0) << "/dev/full was removed";
    EXPECT_TRUE(S_ISCHR(st.st_mode));
}

// ---- pipes and standard streams --------------------------------------------

TEST_F(Hostile, AReaderThatGoesAwayEndsTheCaptureCleanly)
{
    // As `krocap --out - | head -c 1000`: a run until Ctrl-C ends as after
    // Ctrl-C; a run that was asked for more frames than were written fails.
    for (const auto& [frames, expected] : {std::pair{"0", 0}, std::pair{"100000", 1}}) {
        SCOPED_TRACE(frames);
        fs::remove(file("sim.log"));
        Spawned s = spawn(sim({"--out", "-", "-n", frames}), file("err"), true, false);
        ASSERT_GT(s.pid, 0);
        char buffer[1000];
        size_t got = 0;
        while (got < sizeof buffer) {
            const ssize_t n = read(s.out, buffer + got, sizeof buffer - got);
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        close(s.out);
        EXPECT_EQ(got, sizeof buffer);
        const int status = wait_for(s.pid, std::chrono::seconds(60));
        const std::string err = krocap_test::read_file(file("err"));
        EXPECT_EQ(status, expected) << err;  // not 141 (SIGPIPE), not a hang
        // The summary went to standard error, and stop and finalize ran.
        EXPECT_TRUE(has(err, "standard output")) << err;
        EXPECT_TRUE(has(err, "frames")) << err;
        EXPECT_TRUE(has(krocap_test::read_file(file("sim.log")), "VIDIOC_STREAMOFF"));
    }
}

TEST_F(Hostile, AClosedStandardOutputIsRefused)
{
    Spawned s = spawn(sim({"--json", "-n", "2"}), file("err"), false, true);
    ASSERT_GT(s.pid, 0);
    EXPECT_EQ(wait_for(s.pid, std::chrono::seconds(30)), 1);
    EXPECT_TRUE(has(krocap_test::read_file(file("err")), "standard output")) << krocap_test::read_file(file("err"));
    EXPECT_FALSE(node_touched());
}

// ---- files that never answer -----------------------------------------------

TEST_F(Hostile, APluginThatIsNotARegularFileIsRefusedAtOnce)
{
    ASSERT_EQ(mkfifo(file("fifo").c_str(), 0600), 0);
    for (const std::string& plugin : {std::string("/dev/zero"), file("fifo").string(), dir_.string()}) {
        SCOPED_TRACE(plugin);
        const auto started = std::chrono::steady_clock::now();
        const Result r = krocap(sim({"--plugin", plugin, "-n", "2"}));
        EXPECT_EQ(r.status, 1) << explain(r);
        EXPECT_FALSE(r.timed_out);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
        EXPECT_TRUE(has(r.err, "regular file")) << r.err;
    }
}

TEST_F(Hostile, AFifoWithoutAReaderSaysSoAndTheFirstSignalEndsTheWait)
{
    ASSERT_EQ(mkfifo(file("fifo").c_str(), 0600), 0);
    for (const auto& [sig, status] : {std::pair{SIGINT, 130}, std::pair{SIGTERM, 143}}) {
        SCOPED_TRACE(sig);
        Spawned s = spawn(sim({"--out", file("fifo").string(), "-n", "2"}), file("err"), false, false);
        ASSERT_GT(s.pid, 0);
        // It says what it waits for before it waits.
        std::string err;
        for (int i = 0; i < 500 && !has(err, "reader"); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            err = krocap_test::read_file(file("err"));
        }
        EXPECT_TRUE(has(err, "reader")) << err;
        kill(s.pid, sig);
        EXPECT_EQ(wait_for(s.pid, std::chrono::seconds(20)), status) << krocap_test::read_file(file("err"));
    }
}

// ---- values ----------------------------------------------------------------

TEST_F(Hostile, ValuesNoRangeShouldAcceptAreUsageErrors)
{
    const ValueCase cases[] = {
        {"serve-fps nan", {"--serve-fps", "nan", "--serve", "127.0.0.1:0"}, nullptr},
        {"serve-fps inf", {"--serve-fps", "inf", "--serve", "127.0.0.1:0"}, nullptr},
        {"fps nan", {"--fps", "nan"}, nullptr},
        {"fps -inf", {"--fps", "-inf"}, nullptr},
    };
    expect_usage_errors(cases);
}

// The simulated camera's own values (its parsing lives with the simulator).
TEST_F(Hostile, BadSimValuesAreUsageErrors)
{
    const std::string long_value(100 * 1024, '7');
    const ValueCase cases[] = {
        {"sim unpaced=2", {"--sim", "unpaced=2"}, "0"},
        {"sim pattern=nope", {"--sim", "pattern=nope"}, "moving"},
        {"sim drop_every=-1", {"--sim", "drop_every=-1"}, nullptr},
        {"sim long value", {"--sim", "drop_every=" + long_value}, nullptr},
        {"sim log_file nowhere", {"--sim", "log_file=/nonexistent/x"}, nullptr},
    };
    expect_usage_errors(cases);
}

void Hostile::expect_usage_errors(std::span<const ValueCase> cases) const
{
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"--simulate", "-n", "2"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const Result r = krocap(args);
        EXPECT_EQ(r.status, 2) << explain(r);
        if (c.named) {
            EXPECT_TRUE(has(r.err, c.named)) << r.err;
        }
        EXPECT_LT(r.err.size(), 4096u) << "the message quotes the whole value";
    }
}

TEST_F(Hostile, AFileNameTooLongIsRefusedBeforeTheNodeIsTouched)
{
    const std::string name(300, 'n');
    for (const char* option : {"--out-pattern", "--out", "--csv", "--png"}) {
        SCOPED_TRACE(option);
        fs::remove(file("sim.log"));
        const Result r = krocap(sim({option, file(name + (std::string(option) == "--out-pattern" ? "%u" : "")).string(), "-n", "2"}));
        EXPECT_EQ(r.status, 1) << explain(r);
        EXPECT_FALSE(node_touched());
    }
}

} // namespace
