// --phase-file: krocap's phase for a sampler outside the process (the soak),
// so that it judges the process while it captures, not while it starts or
// tears down.
#pragma once

#include <atomic>
#include <string>

namespace krocap {

class PhaseFile {
public:
    explicit PhaseFile(std::string path) : path_(std::move(path)) {}
    // Every camera that opened streams: "capturing".
    void capturing() { write("capturing"); }
    // The first camera's capture ended, its stop comes next: "stopping", once.
    void stopping()
    {
        if (!stopping_.exchange(true))
            write("stopping");
    }

private:
    void write(const char* phase) const;

    const std::string path_;
    std::atomic<bool> stopping_{false};
};

} // namespace krocap
