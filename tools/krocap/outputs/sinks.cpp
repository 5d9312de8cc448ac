#include "sinks.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace krocap {

// ---- RawSink ---------------------------------------------------------------

namespace {
int frames_output = STDOUT_FILENO;
}

void set_frames_output(int fd)
{
    frames_output = fd;
}

FILE* open_output(const std::string& path, const char* mode)
{
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode)) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            // A reader is there: blocking writes from here on.
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            FILE* file = fdopen(fd, mode);
            if (!file)
                close(fd);
            return file;
        }
        if (errno == ENXIO)
            std::cerr << "krocap: waiting for a reader on " << utf8_shown(path) << " (Ctrl-C leaves)\n";
    }
    return std::fopen(path.c_str(), mode);
}

bool RawSink::open(const std::string& path, bool append, std::string* error)
{
    name_ = path == "-" ? std::string("standard output") : path;
    if (path == "-") {
        const int fd = dup(frames_output);
        file_.reset(fd < 0 ? nullptr : fdopen(fd, "wb"));
    } else {
        file_.reset(open_output(path, append ? "ab" : "wb"));
    }
    if (!file_ && error)
        *error = std::strerror(errno);
    return file_ != nullptr;
}

void RawSink::write(uint64_t number, std::span<const PlaneView> planes)
{
    std::unique_lock lock(mutex_);
    turn_.wait(lock, [&] { return next_ == number; });
    for (const PlaneView& plane : planes) {
        if (!error_.empty())
            break;
        if (std::fwrite(plane.data, 1, plane.size, file_.get()) != plane.size) {
            error_ = std::strerror(errno);
            if (errno == EPIPE && !reader_gone_.exchange(true))
                std::cerr << "krocap: " << utf8_shown(name_) << ": its reader went away (" << error_
                          << "): the capture ends here\n";
        } else
            bytes_.fetch_add(plane.size);
    }
    ++next_;
    lock.unlock();
    turn_.notify_all();
}

void RawSink::close()
{
    std::lock_guard lock(mutex_);
    if (file_ && std::fclose(file_.release()) != 0 && error_.empty())
        error_ = std::strerror(errno);
}

// ---- LastFrame ---------------------------------------------------------------

void LastFrame::offer(uint64_t number, std::span<const PlaneView> planes)
{
    if (number != newest_.load())
        return;
    std::lock_guard lock(mutex_);
    if (copy_ && copy_->number >= number)
        return;
    Copy copy;
    copy.number = number;
    for (const PlaneView& plane : planes)
        copy.planes.emplace_back(plane.data, plane.data + plane.size);
    copy_ = std::move(copy);
}

std::vector<PlaneView> LastFrame::Copy::views() const
{
    std::vector<PlaneView> views;
    for (const auto& plane : planes)
        views.push_back({plane.data(), plane.size()});
    return views;
}

std::optional<LastFrame::Copy> LastFrame::take()
{
    std::lock_guard lock(mutex_);
    return std::move(copy_);
}

// ---- Thumbnails ------------------------------------------------------------

Thumbnails::Thumbnails(uint32_t capacity, uint64_t total_frames, uint32_t width)
    : capacity_(std::max<uint32_t>(1, capacity)), total_(total_frames), width_(width)
{
}

bool Thumbnails::wanted(uint64_t number) const
{
    if (total_ != 0) {
        if (total_ <= capacity_)
            return number < total_;
        // Frame i * (total - 1) / (capacity - 1) for i = 0 .. capacity - 1,
        // rounded down: the first and the last frame are always among them.
        for (uint64_t i = 0; i < capacity_; ++i)
            if (capacity_ == 1 ? number == 0 : number == i * (total_ - 1) / (capacity_ - 1))
                return true;
        return false;
    }
    std::lock_guard lock(mutex_);
    return number % stride_ == 0;
}

void Thumbnails::add(uint64_t number, const DeviceFormat& format, std::span<const PlaneView> planes)
{
    std::string error;
    const auto picture = to_image(format, planes, &error);
    std::lock_guard lock(mutex_);
    if (total_ == 0 && number % stride_ != 0)
        return;   // the stride grew since the frame was picked
    if (!picture) {
        if (error_.empty())
            error_ = error;
        return;
    }
    kept_.emplace_back(number, thumbnail(*picture, width_));
    if (total_ == 0 && kept_.size() > capacity_) {
        // Full: keep every other one and take frames half as often from now on.
        stride_ *= 2;
        std::erase_if(kept_, [&](const auto& entry) { return entry.first % stride_ != 0; });
    }
}

std::vector<Image> Thumbnails::images() const
{
    std::lock_guard lock(mutex_);
    auto sorted = kept_;
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Image> images;
    for (auto& entry : sorted)
        images.push_back(std::move(entry.second));
    return images;
}

} // namespace krocap
