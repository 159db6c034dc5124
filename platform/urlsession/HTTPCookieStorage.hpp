#pragma once
#include "platform/foundation/URL.hpp"
#include "platform/urlsession/HTTPCookie.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace platform {

enum class HTTPCookieAcceptPolicy { always = 0, never = 1, onlyFromMainDocumentDomain = 2 };

// Cookies in memory, thread-safe. A cookie replaces one with the same name,
// domain and path; expired cookies are not sent and are dropped when the
// next cookie is stored.
class HTTPCookieStorage {
public:
    // A server may send cookies without end: past these the oldest of the
    // cookie's domain, or of all, give way to a new one.
    static constexpr std::size_t kMaxCookiesPerDomain = 180;
    static constexpr std::size_t kMaxCookies = 3000;

    static const std::shared_ptr<HTTPCookieStorage>& shared();

    HTTPCookieAcceptPolicy cookieAcceptPolicy() const;
    void setCookieAcceptPolicy(HTTPCookieAcceptPolicy policy);

    std::vector<HTTPCookie> cookies() const;
    // Cookies to send to `url`, longest path first; nothing when the URL
    // has no host (a file URL, for one).
    std::optional<std::vector<HTTPCookie>> cookies(const URL& url) const;

    void setCookie(const HTTPCookie& cookie);
    void setCookies(const std::vector<HTTPCookie>& cookies, const URL& url);
    void deleteCookie(const HTTPCookie& cookie);
    void removeAll();

    // Takes the Set-Cookie headers of a response for `url`.
    void setCookiesFromResponseHeaders(const std::vector<std::pair<std::string, std::string>>& headers,
                                       const URL& url);

private:
    void storeLocked(const HTTPCookie& cookie);
    void eraseLocked(std::uint64_t order);
    void forgetExpiryLocked(const HTTPCookie& cookie, std::uint64_t order);
    void dropExpiredLocked(HTTPCookie::Clock::time_point now);
    mutable std::mutex mutex_;
    // In storing order (a replaced cookie keeps its place), found by name,
    // domain and path, and counted by domain, without a walk over all of them.
    std::map<std::uint64_t, HTTPCookie> cookies_;
    std::unordered_map<std::string, std::uint64_t> index_;
    std::unordered_map<std::string, std::set<std::uint64_t>> byDomain_;
    // Cookies with an end, soonest first: those past it are dropped before a
    // cookie is stored.
    std::multimap<HTTPCookie::Clock::time_point, std::uint64_t> expiries_;
    std::uint64_t nextOrder_ = 0;
    HTTPCookieAcceptPolicy policy_ = HTTPCookieAcceptPolicy::always;
};

} // namespace platform
