/*
 * Who may ask the live view, and what a request may carry, judged before
 * any route runs. A view bound to loopback answers only requests that name
 * it by a loopback name: a web page the engineer opens elsewhere cannot
 * read the camera through a name of its own that resolves to 127.0.0.1
 * (DNS rebinding). A view bound to another address answers the names given
 * with --serve-host, the address itself (any IP literal for a wildcard
 * bind) and the loopback names.
 */
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace krocap {

class Admission {
public:
    // The request line's URI at most, and the query's arguments at most:
    // the page's own URLs are short, and beyond this the library would
    // spend its connection memory on them.
    static constexpr size_t kMaxUri = 2048;
    static constexpr size_t kMaxArguments = 64;

    Admission() = default;
    // For the socket bound to `bound` (its port included); `names` are the
    // --serve-host names.
    Admission(const sockaddr_storage& bound, const std::vector<std::string>& names);

    bool loopback() const { return loopback_; }
    // The URL to print: http://HOST:PORT/, an IPv6 host in brackets.
    std::string url(const std::string& host) const;
    // Whether a Host header's value names this view: one of its names, in
    // any case, with the bound port or none.
    bool names_this_view(std::string_view host) const;

    // What the raw request URI (before the library unescapes it) shows.
    struct Uri {
        bool too_long = false;     // beyond kMaxUri or kMaxArguments: 414
        bool nul = false;          // "%00" in its path: 400
    };
    static Uri inspect(std::string_view uri);

private:
    bool loopback_ = true;
    bool ip_literals_ = false;     // a wildcard bind: every address of the machine
    uint16_t port_ = 0;
    std::vector<std::string> names_;   // lower case; IPv6 literals in brackets
};

} // namespace krocap
