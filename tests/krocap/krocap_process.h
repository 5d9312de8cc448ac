/* Runs the built krocap as a child process and reads what it leaves: its
 * exit status, standard output and error, JSON summary, PNG pictures. */
#pragma once

#include <nlohmann/json.hpp>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace krocap_test {

struct Result {
    int status = -1;          // exit status; -1 when it did not exit normally
    int signal = 0;           // the signal that ended it, if any
    bool timed_out = false;
    // What the process and all its threads cost, from wait4.
    uint64_t voluntary_switches = 0;
    uint64_t involuntary_switches = 0;
    uint64_t cpu_us = 0;
    std::string out;
    std::string err;
    // The JSON object on standard output; null when there is none.
    nlohmann::json json() const;
};

// A started krocap, killed when it is dropped before it ended.
class Process {
public:
    Process(const std::vector<std::string>& args, const std::filesystem::path& dir);
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    void signal(int sig) const;
    Result wait(std::chrono::seconds timeout = std::chrono::seconds(90));

private:
    pid_t pid_ = -1;
    std::filesystem::path out_, err_;
};

// The emulator's words (under a cross build), the tool, then `args`.
std::vector<std::string> command_line(const std::vector<std::string>& args);

// A fresh, empty folder for the running test under `root`, named after its
// suite and name.
std::filesystem::path fresh_test_dir(const std::filesystem::path& root);

// Starts krocap with `args` in `dir` and waits for it.
Result run(const std::vector<std::string>& args, const std::filesystem::path& dir);
// The same with standard output a pipe that this process reads to its end
// (into Result.out), as a program that krocap's frames are piped into.
Result run_piped(const std::vector<std::string>& args, const std::filesystem::path& dir);

// A new, empty directory for the running test under the tests' work directory.
std::filesystem::path fresh_test_dir();
// The exit, standard output and error of a run, for a failed expectation.
std::string explain(const Result& r);

// Whether `text` holds `fragment`, and how many times.
inline bool has(const std::string& text, const std::string& fragment)
{
    return text.find(fragment) != std::string::npos;
}
inline size_t count_of(const std::string& text, const std::string& fragment)
{
    size_t n = 0;
    for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1))
        ++n;
    return n;
}

struct Rgb {
    int r, g, b;
};
struct Picture {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgb;
    Rgb at(uint32_t x, uint32_t y) const;
};
// Decodes a PNG with libpng into 8-bit RGB; empty when it cannot.
std::optional<Picture> read_png(const std::filesystem::path& path);

std::string read_file(const std::filesystem::path& path);

// The sequence numbers of the frames the simulated camera handed out, in
// order, from its request log (log_file=); only those of `device` when one
// is named.
std::vector<uint64_t> dequeued_sequences(const std::string& log, const std::string& device = {});

} // namespace krocap_test
