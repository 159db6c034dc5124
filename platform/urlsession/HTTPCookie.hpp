#pragma once
#include "platform/foundation/URL.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace platform {

class HTTPCookie {
public:
    using Clock = std::chrono::system_clock;

    std::string name;
    std::string value;
    // Lower case; a leading dot means the cookie also serves subdomains.
    std::string domain;
    std::string path = "/";
    bool isSecure = false;
    bool isHTTPOnly = false;
    // Nothing for a session cookie.
    std::optional<Clock::time_point> expiresDate;

    bool isSessionOnly() const { return !expiresDate.has_value(); }
    bool matches(const URL& url) const;

    // One Set-Cookie header value seen on a response for `url`; nothing when
    // the header is malformed or names a domain the URL may not set.
    static std::optional<HTTPCookie> fromSetCookie(const std::string& header, const URL& url,
                                                   Clock::time_point now = Clock::now());
    // The Cookie header value for these cookies ("a=1; b=2").
    static std::string requestHeaderValue(const std::vector<HTTPCookie>& cookies);

    friend bool operator==(const HTTPCookie&, const HTTPCookie&) = default;
};

} // namespace platform
