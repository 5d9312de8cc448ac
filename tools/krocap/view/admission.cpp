#include "admission.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace krocap {
namespace {

constexpr const char* kLoopbackNames[] = {"127.0.0.1", "localhost", "[::1]"};

std::string lower(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

bool is_ip_literal(const std::string& name)
{
    unsigned char address[sizeof(in6_addr)];
    if (name.size() > 2 && name.front() == '[' && name.back() == ']')
        return inet_pton(AF_INET6, name.substr(1, name.size() - 2).c_str(), address) == 1;
    return inet_pton(AF_INET, name.c_str(), address) == 1;
}

} // namespace

Admission::Admission(const sockaddr_storage& bound, const std::vector<std::string>& names)
{
    char text[INET6_ADDRSTRLEN] = {};
    std::string address;
    if (bound.ss_family == AF_INET6) {
        const auto& in6 = reinterpret_cast<const sockaddr_in6&>(bound);
        port_ = ntohs(in6.sin6_port);
        inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
        address = "[" + std::string(text) + "]";
        loopback_ = IN6_IS_ADDR_LOOPBACK(&in6.sin6_addr);
        ip_literals_ = IN6_IS_ADDR_UNSPECIFIED(&in6.sin6_addr);
    } else {
        const auto& in4 = reinterpret_cast<const sockaddr_in&>(bound);
        port_ = ntohs(in4.sin_port);
        inet_ntop(AF_INET, &in4.sin_addr, text, sizeof text);
        address = text;
        loopback_ = (ntohl(in4.sin_addr.s_addr) >> 24) == 127;
        ip_literals_ = in4.sin_addr.s_addr == htonl(INADDR_ANY);
    }
    names_.assign(std::begin(kLoopbackNames), std::end(kLoopbackNames));
    if (loopback_)
        return;
    names_.push_back(lower(address));
    for (const std::string& name : names)
        names_.push_back(lower(name));
}

std::string Admission::url(const std::string& host) const
{
    const bool v6 = host.find(':') != std::string::npos;
    return "http://" + (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port_) + "/";
}

bool Admission::names_this_view(std::string_view host) const
{
    // NAME, NAME:PORT, [V6], [V6]:PORT
    const size_t name_end = host.substr(0, 1) == "[" ? host.find(']') : host.find(':');
    if (name_end == 0 || (host.substr(0, 1) == "[" && name_end == std::string_view::npos))
        return false;
    const size_t split = host.substr(0, 1) == "[" ? name_end + 1 : name_end;
    const std::string name = lower(host.substr(0, split));
    if (split < host.size()) {
        const std::string_view port = host.substr(split);
        unsigned value = 0;
        const auto [end, error] = std::from_chars(port.data() + 1, port.data() + port.size(), value);
        if (port[0] != ':' || port.size() < 2 || error != std::errc{} || end != port.data() + port.size() ||
            value != port_)
            return false;
    }
    if (name.empty())
        return false;
    if (std::find(names_.begin(), names_.end(), name) != names_.end())
        return true;
    return ip_literals_ && is_ip_literal(name);
}

Admission::Uri Admission::inspect(std::string_view uri)
{
    Uri seen;
    const size_t query = uri.find('?');
    const std::string_view path = uri.substr(0, query);
    seen.nul = path.find("%00") != std::string_view::npos;
    const size_t arguments =
        query == std::string_view::npos ? 0 : 1 + static_cast<size_t>(std::count(uri.begin() + query, uri.end(), '&'));
    seen.too_long = uri.size() > kMaxUri || arguments > kMaxArguments;
    return seen;
}

} // namespace krocap
