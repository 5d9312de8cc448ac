/*
 * Starts the tool with posix_spawn, collects its exit, output and cost, and turns what it wrote
 * into values that tests can check. Process sends both output streams to files in the test's
 * folder, and wait polls for the end and then reads those files back, so two runs in one folder
 * overwrite each other's output. run_piped instead reads standard output through a pipe until it
 * closes, and has no timeout. The remaining helpers make the folders, decode pictures and pick
 * frame numbers out of a log.
 */
#include "krocap_process.h"

#include <gtest/gtest.h>
#include <png.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace krocap_test {
namespace {

// Ties the file actions to a scope, so they are destroyed on early returns too. It cannot be
// copied, since two destructors would then destroy the same object.
class SpawnActions {
public:
    SpawnActions() { posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

} // namespace

std::vector<std::string> command_line(const std::vector<std::string>& args)
{
    std::vector<std::string> line;
    const std::string launcher = KROCAP_LAUNCHER;
    // Splits the launcher at each '|': "a|b" gives "a" from start 0, then "b" from start 2, where
    // find returns npos and substr takes the rest. An empty launcher adds no word, so the tool's
    // own path comes first.
    for (size_t start = 0; !launcher.empty() && start <= launcher.size();) {
        const size_t end = launcher.find('|', start);
        line.push_back(launcher.substr(start, end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    line.push_back(KROCAP_PATH);
    line.insert(line.end(), args.begin(), args.end());
    return line;
}

nlohmann::json Result::json() const
{
    // With exceptions turned off, text that does not parse gives a discarded value instead of a
    // throw.
    return nlohmann::json::parse(out, nullptr, false);
}

Process::Process(const std::vector<std::string>& args, const std::filesystem::path& dir)
    : out_(dir / "krocap.stdout"), err_(dir / "krocap.stderr")
{
    // argv only points into these strings, so the vector must stay alive and unchanged until
    // posix_spawn has returned. posix_spawn does not search PATH, so the first word has to be a
    // usable path.
    const std::vector<std::string> line = command_line(args);
    std::vector<char*> argv;
    for (const std::string& arg : line)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    SpawnActions actions;
    posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // Output goes to files, not pipes, so the child cannot block on a full pipe while wait only
    // polls for its end.
    posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid_, argv[0], actions.get(), nullptr, argv.data(), environ) != 0)
        pid_ = -1;
}

Process::~Process()
{
    // Kills and also reaps the child, so that no zombie stays behind. After wait has collected it,
    // pid_ is -1 and nothing is done here.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

void Process::signal(int sig) const
{
    // The check matters: kill with pid -1 would signal every process this user may signal.
    if (pid_ > 0)
        kill(pid_, sig);
}

Result Process::wait(std::chrono::seconds timeout)
{
    Result result;
    if (pid_ <= 0) {
        result.err = "krocap could not be started";
        return result;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    rusage usage{};
    for (;;) {
        // WNOHANG makes wait4 return 0 while the child still runs, which leaves room for the
        // deadline check between polls of 10 ms.
        const pid_t done = wait4(pid_, &status, WNOHANG, &usage);
        if (done == pid_)
            break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
            result.timed_out = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The child is reaped and the kernel may reuse its number, so forget it before signal or the
    // destructor could hit another process.
    pid_ = -1;
    result.voluntary_switches = static_cast<uint64_t>(usage.ru_nvcsw);
    result.involuntary_switches = static_cast<uint64_t>(usage.ru_nivcsw);
    // User and system time added up in microseconds: 1 s 300000 us of user and 200000 us of system
    // time give 1500000.
    result.cpu_us = static_cast<uint64_t>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000 +
                    static_cast<uint64_t>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    if (WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    result.out = read_file(out_);
    result.err = read_file(err_);
    return result;
}

std::filesystem::path fresh_test_dir(const std::filesystem::path& root)
{
    // Must be called from inside a running test, as current_test_info is null elsewhere.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    // Names of parameterised tests contain slashes. "A/B.C/0" becomes "A_B.C_0", one folder
    // directly under the root instead of nested ones.
    for (char& c : name)
        if (c == '/')
            c = '_';
    const std::filesystem::path dir = root / name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

Result run(const std::vector<std::string>& args, const std::filesystem::path& dir)
{
    Process process(args, dir);
    return process.wait();
}

Result run_piped(const std::vector<std::string>& args, const std::filesystem::path& dir)
{
    Result result;
    int pipe_fds[2];
    // O_CLOEXEC closes both original ends in the child at exec. The copy that dup2 puts on
    // standard output does not carry the flag and stays open.
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        result.err = "no pipe";
        return result;
    }
    const std::vector<std::string> line = command_line(args);
    std::vector<char*> argv;
    for (const std::string& arg : line)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const std::filesystem::path err = dir / "krocap.stderr";
    SpawnActions actions;
    posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(actions.get(), pipe_fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, argv[0], actions.get(), nullptr, argv.data(), environ);
    // The parent has to close its write end, or the read loop below would never see the end of the
    // stream.
    close(pipe_fds[1]);
    if (spawned != 0) {
        close(pipe_fds[0]);
        result.err = "krocap could not be started";
        return result;
    }
    char chunk[65536];
    // Reads to the end before waitpid: a child with more output than the pipe holds would
    // otherwise block on writing and never exit.
    for (;;) {
        const ssize_t n = read(pipe_fds[0], chunk, sizeof chunk);
        if (n <= 0)
            break;
        result.out.append(chunk, static_cast<size_t>(n));
    }
    close(pipe_fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    result.err = read_file(err);
    return result;
}

std::filesystem::path fresh_test_dir()
{
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : name)
        if (c == '/')
            c = '_';
    const std::filesystem::path dir = std::filesystem::path(KROCAP_TEST_WORK_DIR) / name;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

std::string explain(const Result& r)
{
    return "status " + std::to_string(r.status) + (r.timed_out ? " (timed out)" : "") +
           (r.signal ? " signal " + std::to_string(r.signal) : "") + "\n--- stdout:\n" +
           (r.out.size() > 4000 ? r.out.substr(0, 4000) + "..." : r.out) + "\n--- stderr:\n" + r.err;
}

Rgb Picture::at(uint32_t x, uint32_t y) const
{
    // Rows are packed with three bytes a pixel: in a picture 64 wide, (2, 1) starts at (64 + 2) *
    // 3 = 198. Coordinates are not checked against the size.
    const size_t i = (static_cast<size_t>(y) * width + x) * 3;
    return {rgb[i], rgb[i + 1], rgb[i + 2]};
}

std::optional<Picture> read_png(const std::filesystem::path& path)
{
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        return std::nullopt;
    // Set between the two read calls, this makes libpng convert to 8-bit RGB. PNG_IMAGE_SIZE
    // depends on it, so it must come before the resize.
    image.format = PNG_FORMAT_RGB;
    Picture picture;
    picture.width = image.width;
    picture.height = image.height;
    picture.rgb.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, picture.rgb.data(), 0, nullptr)) {
        png_image_free(&image);
        return std::nullopt;
    }
    return picture;
}

std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // A file that cannot be opened yields an empty string, not an error.
    text << in.rdbuf();
    return text.str();
}

std::vector<uint64_t> dequeued_sequences(const std::string& log, const std::string& device)
{
    std::vector<uint64_t> sequences;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(" VIDIOC_DQBUF ") == std::string::npos || line.find("-> 0") == std::string::npos)
            continue;
        // rfind at position 0 matches only the start of the line, and the added space keeps
        // "/dev/video1" from matching "/dev/video10".
        if (!device.empty() && line.rfind(device + " ", 0) != 0)
            continue;
        // The log leaves out fields that are 0.
        const size_t at = line.find(" sequence=");
        // 10 is the length of " sequence=", so stoull starts at the first digit and stops after
        // the last.
        sequences.push_back(at == std::string::npos ? 0 : std::stoull(line.substr(at + 10)));
    }
    return sequences;
}

} // namespace krocap_test
