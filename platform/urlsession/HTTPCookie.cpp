#include "platform/urlsession/HTTPCookie.hpp"
#include "platform/foundation/ASCII.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <stdexcept>
#include <string_view>

namespace platform {
namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Control characters have no place in a cookie's name or value; CR, LF and
// NUL would split the request it goes out with.
bool hasControlCharacter(std::string_view text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// The most a cookie's name and value may hold together. A larger one would
// ride on every later request to its site, past what servers take in a head.
constexpr std::size_t kMaxNameAndValue = 4096;
// A longer Path attribute is ignored: it is held with the cookie.
constexpr std::size_t kMaxPathAttribute = 1024;

bool isIPLiteral(const std::string& host) {
    unsigned char buf[16];
    return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The request's path as cookies see it: decoded, with its trailing "/" kept
// ("/dir/" is the folder itself, "/dir" a name in "/").
std::string cookiePath(const URL& url) { return percentDecode(url.percentEncodedPath()); }

// The directory of the request path, the default cookie path.
std::string defaultPath(const std::string& path) {
    if (path.empty() || path.front() != '/') return "/";
    auto slash = path.rfind('/');
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool domainMatches(const std::string& host, const std::string& cookieDomain) {
    if (cookieDomain.empty()) return false;
    if (cookieDomain.front() != '.') return host == cookieDomain;
    std::string bare = cookieDomain.substr(1);
    if (host == bare) return true;
    return host.size() > cookieDomain.size() &&
           host.compare(host.size() - cookieDomain.size(), cookieDomain.size(), cookieDomain) == 0;
}

bool pathMatches(const std::string& requestPath, const std::string& cookiePath) {
    if (cookiePath.empty()) return pathMatches(requestPath, "/"); // a cookie made by hand without a path
    std::string p = requestPath.empty() ? "/" : requestPath;
    if (p == cookiePath) return true;
    if (p.compare(0, cookiePath.size(), cookiePath) != 0) return false;
    return cookiePath.back() == '/' || (p.size() > cookiePath.size() && p[cookiePath.size()] == '/');
}

// Lifetimes are held in the clock's own unit, which ends a few hundred years
// out; a later date ("never expires") is kept as the last one it can hold.
constexpr long long kLastSecond =
    std::chrono::duration_cast<std::chrono::seconds>(HTTPCookie::Clock::duration::max()).count() - 1;

HTTPCookie::Clock::time_point dateAt(long long secondsSinceEpoch) {
    secondsSinceEpoch = std::clamp(secondsSinceEpoch, -kLastSecond, kLastSecond);
    return HTTPCookie::Clock::time_point(std::chrono::seconds(secondsSinceEpoch));
}

// A cookie's date as cookies read it: a two-digit year from 70 on lies in the
// 1900s, below in the 2000s. curl alone puts "70" in 2070, and "01-Jan-70",
// the epoch, is how servers have long deleted a cookie. The year is the first
// run of two to four digits after the day of the month; a time holds a ":".
time_t cookieDate(std::string date) {
    auto delimiter = [](unsigned char c) {
        return c == 0x09 || (c >= 0x20 && c <= 0x2f) || (c >= 0x3b && c <= 0x40) || (c >= 0x5b && c <= 0x60) ||
               (c >= 0x7b && c <= 0x7e);
    };
    bool day = false;
    for (std::size_t i = 0; i < date.size();) {
        while (i < date.size() && delimiter(static_cast<unsigned char>(date[i]))) ++i;
        const std::size_t start = i;
        while (i < date.size() && !delimiter(static_cast<unsigned char>(date[i]))) ++i;
        std::size_t digits = 0;
        while (start + digits < i && std::isdigit(static_cast<unsigned char>(date[start + digits]))) ++digits;
        if (digits == 0 || date.find(':', start) < i) continue;
        if (!day && digits <= 2) {
            day = true;
        } else if (digits >= 2) {
            if (day && digits == 2 && start + 2 == i) date.insert(start, date[start] >= '7' ? "19" : "20");
            break;
        }
    }
    return curl_getdate(date.c_str(), nullptr);
}

} // namespace

bool HTTPCookie::matches(const URL& url) const {
    auto host = url.host();
    if (!host) return false;
    if (isSecure) {
        auto scheme = asciiLowercased(url.scheme().value_or(""));
        if (scheme != "https" && scheme != "wss") return false;
    }
    if (expiresDate && *expiresDate <= Clock::now()) return false;
    return domainMatches(asciiLowercased(*host), domain) && pathMatches(cookiePath(url), path);
}

std::optional<HTTPCookie> HTTPCookie::fromSetCookie(const std::string& header, const URL& url, Clock::time_point now) {
    auto urlHost = url.host();
    if (!urlHost || urlHost->empty()) return std::nullopt;
    const std::string host = asciiLowercased(*urlHost);

    std::string_view rest(header);
    auto semi = rest.find(';');
    std::string_view pair = trim(rest.substr(0, semi));
    rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
    auto eq = pair.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    HTTPCookie cookie;
    cookie.name = std::string(trim(pair.substr(0, eq)));
    cookie.value = std::string(trim(pair.substr(eq + 1)));
    if (cookie.name.empty() || cookie.name.size() + cookie.value.size() > kMaxNameAndValue) return std::nullopt;
    if (hasControlCharacter(cookie.name) || hasControlCharacter(cookie.value)) return std::nullopt;
    cookie.domain = host;
    cookie.path = defaultPath(cookiePath(url));

    std::optional<Clock::time_point> maxAgeExpiry;
    while (!rest.empty()) {
        semi = rest.find(';');
        std::string_view attr = trim(rest.substr(0, semi));
        rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
        auto aeq = attr.find('=');
        std::string key = asciiLowercased(std::string(trim(attr.substr(0, aeq))));
        std::string val = aeq == std::string_view::npos ? std::string() : std::string(trim(attr.substr(aeq + 1)));
        if (key == "domain" && !val.empty()) {
            std::string d = asciiLowercased(val);
            if (d.front() == '.') d.erase(0, 1);
            if (d.empty()) continue;
            // A host may set a cookie for itself or a parent domain, never for another
            // site, and an IP address only for itself.
            bool ok = host == d || (!isIPLiteral(host) && host.size() > d.size() &&
                                    host.compare(host.size() - d.size(), d.size(), d) == 0 &&
                                    host[host.size() - d.size() - 1] == '.' && d.find('.') != std::string::npos);
            if (!ok) return std::nullopt;
            cookie.domain = "." + d;
        } else if (key == "path") {
            if (!val.empty() && val.front() == '/' && val.size() <= kMaxPathAttribute) cookie.path = val;
        } else if (key == "secure") {
            cookie.isSecure = true;
        } else if (key == "httponly") {
            cookie.isHTTPOnly = true;
        } else if (key == "max-age") {
            long long secs = 0;
            bool valid = false;
            // Digits with a leading "-" at most: stoll's own "+" is no Max-Age.
            const bool numeric =
                !val.empty() && (val.front() == '-' || std::isdigit(static_cast<unsigned char>(val.front())));
            try {
                std::size_t used = 0;
                if (numeric) secs = std::stoll(val, &used);
                valid = numeric && used == val.size();
            } catch (const std::out_of_range&) {
                // More digits than a number holds still say "for good" or, negative, "gone".
                valid = val.find_first_not_of("0123456789", val.front() == '-' ? 1 : 0) == std::string::npos;
                secs = val.front() == '-' ? -1 : kLastSecond;
            } catch (...) {
            }
            if (valid) {
                // The lifetime is cut where the clock ends. Counted from a time
                // before 1970 the cut is the clock's whole span: more would not
                // fit its unit even before it is added.
                const long long nowSeconds =
                    std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
                const long long longest = kLastSecond - std::max(nowSeconds, 0LL);
                maxAgeExpiry = now + std::chrono::seconds(secs <= 0 ? -1 : std::min(secs, longest));
            }
        } else if (key == "expires" && !cookie.expiresDate) {
            time_t t = cookieDate(val);
            if (t != -1) cookie.expiresDate = dateAt(t);
        }
    }
    if (maxAgeExpiry) cookie.expiresDate = maxAgeExpiry; // Max-Age wins over Expires
    return cookie;
}

std::string HTTPCookie::requestHeaderValue(const std::vector<HTTPCookie>& cookies) {
    std::string out;
    for (const auto& c : cookies) {
        if (hasControlCharacter(c.name) || hasControlCharacter(c.value)) continue; // stored by hand, never parsed
        if (!out.empty()) out += "; ";
        out += c.name + "=" + c.value;
    }
    return out;
}

} // namespace platform
