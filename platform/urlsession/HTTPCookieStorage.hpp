#pragma once
#include "platform/foundation/URL.hpp"
#include "platform/urlsession/HTTPCookie.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

enum class HTTPCookieAcceptPolicy { always = 0, never = 1, onlyFromMainDocumentDomain = 2 };

// Cookies in memory, thread-safe. A cookie replaces one with the same name,
// domain and path; expired cookies are dropped when seen.
class HTTPCookieStorage {
public:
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
    mutable std::mutex mutex_;
    std::vector<HTTPCookie> cookies_;
    HTTPCookieAcceptPolicy policy_ = HTTPCookieAcceptPolicy::always;
};

} // namespace platform
