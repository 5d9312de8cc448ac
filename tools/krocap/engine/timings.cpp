#include "timings.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "probe.h"

namespace krocap {
namespace {

// The most ENUM_DV_TIMINGS entries read: receivers list a few dozen.
constexpr uint32_t kMostTimings = 256;

struct TimingsChoice {
    uint32_t width = 0, height = 0;
    bool interlaced = false;
    double rate = 0;          // 0: any
};

bool all_digits(const std::string& text)
{
    return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos && text.size() <= 9;
}

std::optional<TimingsChoice> parse_choice(const std::string& text)
{
    const size_t x = text.find('x');
    const size_t scan = text.find_first_of("pi", x == std::string::npos ? 0 : x);
    if (x == std::string::npos)
        return std::nullopt;
    const std::string width = text.substr(0, x);
    const std::string height = text.substr(x + 1, scan == std::string::npos ? std::string::npos : scan - x - 1);
    if (!all_digits(width) || !all_digits(height))
        return std::nullopt;
    TimingsChoice c;
    c.width = static_cast<uint32_t>(std::stoul(width));
    c.height = static_cast<uint32_t>(std::stoul(height));
    if (scan != std::string::npos) {
        c.interlaced = text[scan] == 'i';
        const std::string rate = text.substr(scan + 1);
        if (!rate.empty()) {
            char* end = nullptr;
            c.rate = std::strtod(rate.c_str(), &end);
            if (*end != '\0' || !(c.rate > 0) || c.rate > 1000 || rate.find_first_not_of("0123456789.") != std::string::npos)
                return std::nullopt;
        }
    }
    return c;
}

bool matches(const v4l2_dv_timings& t, const TimingsChoice& c)
{
    if (t.bt.width != c.width || t.bt.height != c.height || (t.bt.interlaced != 0) != c.interlaced)
        return false;
    return c.rate == 0 || std::fabs(timings_rate(t) - c.rate) <= c.rate * 0.01;
}

} // namespace

double timings_rate(const v4l2_dv_timings& t)
{
    const v4l2_bt_timings& bt = t.bt;
    const double total_width = bt.width + bt.hfrontporch + bt.hsync + bt.hbackporch;
    double total_height = bt.height + bt.vfrontporch + bt.vsync + bt.vbackporch;
    if (bt.interlaced)
        total_height += bt.il_vfrontporch + bt.il_vsync + bt.il_vbackporch;
    if (total_width == 0 || total_height == 0 || bt.pixelclock == 0)
        return 0;
    // Interlaced: the rate of fields, as the names go (1080i50).
    return static_cast<double>(bt.pixelclock) / (total_width * total_height) * (bt.interlaced ? 2 : 1);
}

std::string timings_text(const v4l2_dv_timings& t)
{
    return std::to_string(t.bt.width) + "x" + std::to_string(t.bt.height) + (t.bt.interlaced ? "i" : "p") +
           number_text(timings_rate(t), 2);
}

std::string timings_line(const v4l2_dv_timings& t)
{
    return timings_text(t) + " (" + number_text(static_cast<double>(t.bt.pixelclock) / 1e6, 2) + " MHz)";
}

std::vector<v4l2_dv_timings> enum_timings(int fd)
{
    std::vector<v4l2_dv_timings> all;
    for (uint32_t i = 0; i < kMostTimings; ++i) {
        v4l2_enum_dv_timings e{};
        e.index = i;
        if (xioctl(fd, VIDIOC_ENUM_DV_TIMINGS, &e) == -1)
            break;
        all.push_back(e.timings);
    }
    return all;
}

std::optional<v4l2_dv_timings> current_timings(int fd, int* query_errno)
{
    *query_errno = 0;
    v4l2_dv_timings t{};
    if (xioctl(fd, VIDIOC_QUERY_DV_TIMINGS, &t) == 0)
        return t;
    // ENOTTY/ENODATA: the receiver cannot detect; what it is set to is what it captures.
    if (errno != ENOTTY && errno != ENODATA && errno != EINVAL) {
        *query_errno = errno;
        return std::nullopt;
    }
    t = {};
    if (xioctl(fd, VIDIOC_G_DV_TIMINGS, &t) == 0)
        return t;
    return std::nullopt;
}

bool is_timings_choice(const std::string& choice)
{
    return all_digits(choice) || parse_choice(choice).has_value();
}

std::optional<v4l2_dv_timings> set_timings(int fd, const std::string& choice, std::string* why)
{
    const std::vector<v4l2_dv_timings> offered = enum_timings(fd);
    std::optional<v4l2_dv_timings> chosen;
    if (all_digits(choice)) {
        const unsigned long index = std::stoul(choice);
        if (index < offered.size())
            chosen = offered[index];
    } else if (const auto wanted = parse_choice(choice)) {
        for (const v4l2_dv_timings& t : offered)
            if (!chosen && matches(t, *wanted))
                chosen = t;
    }
    if (!chosen) {
        *why = offered.empty() ? std::string("the input lists no DV timings")
                               : "the input has no timings " + choice + " (--list-timings shows its " +
                                     std::to_string(offered.size()) + ")";
        return std::nullopt;
    }
    if (xioctl(fd, VIDIOC_S_DV_TIMINGS, &*chosen) == -1) {
        const int e = errno;
        *why = "VIDIOC_S_DV_TIMINGS " + timings_text(*chosen) + ": " + std::strerror(e);
        return std::nullopt;
    }
    return chosen;
}

} // namespace krocap
