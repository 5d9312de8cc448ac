/*
 * What the driver settled on: the format read back from the capture node
 * once the plugin has negotiated it, so that pictures and raw output use the
 * driver's sizes and line lengths rather than the requested ones.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace krocap {

struct DeviceFormat {
    uint32_t fourcc = 0;               // the driver's FourCC, e.g. NM12 for two-plane NV12
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t planes = 1;               // memory planes
    uint32_t bytesperline[3] = {};
    uint32_t sizeimage[3] = {};
    bool multi_planar = false;         // the multi-planar buffer type
};

// A descriptor closed when it goes.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor();
    Descriptor(Descriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// The node opened as the plugin opens it (read-write, non-blocking); -1
// inside when it cannot be.
Descriptor open_node(const std::string& device);
// ioctl, again after EINTR.
int xioctl(int fd, unsigned long request, void* arg);
// A number with at most `decimals` decimals and no trailing zeros: "30",
// "29.97", "74.25".
std::string number_text(double value, int decimals);

// Whether this thread is inside one of krocap's own xioctl calls.
bool in_own_request();

// VIDIOC_G_FMT on a second descriptor of `device`, for the buffer type the
// plugin uses (`multi_planar`), then the other one. Empty when the node
// cannot be opened or answers neither.
std::optional<DeviceFormat> probe_format(const std::string& device, bool multi_planar);

} // namespace krocap
