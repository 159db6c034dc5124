#include "platform/urlsession/HTTPCookieStorage.hpp"

#include <algorithm>
#include <cctype>

namespace platform {

const std::shared_ptr<HTTPCookieStorage>& HTTPCookieStorage::shared() {
    static const auto storage = std::make_shared<HTTPCookieStorage>();
    return storage;
}

HTTPCookieAcceptPolicy HTTPCookieStorage::cookieAcceptPolicy() const {
    std::lock_guard lock(mutex_);
    return policy_;
}

void HTTPCookieStorage::setCookieAcceptPolicy(HTTPCookieAcceptPolicy policy) {
    std::lock_guard lock(mutex_);
    policy_ = policy;
}

std::vector<HTTPCookie> HTTPCookieStorage::cookies() const {
    std::lock_guard lock(mutex_);
    std::vector<HTTPCookie> out;
    auto now = HTTPCookie::Clock::now();
    for (const auto& c : cookies_)
        if (!c.expiresDate || *c.expiresDate > now) out.push_back(c);
    return out;
}

std::optional<std::vector<HTTPCookie>> HTTPCookieStorage::cookies(const URL& url) const {
    std::lock_guard lock(mutex_);
    std::vector<HTTPCookie> out;
    if (cookies_.empty() && !url.isFileURL()) return out; // the common case, without parsing the URL
    if (!url.host() || url.host()->empty()) return std::nullopt;
    for (const auto& c : cookies_)
        if (c.matches(url)) out.push_back(c);
    std::stable_sort(out.begin(), out.end(),
                     [](const HTTPCookie& a, const HTTPCookie& b) { return a.path.size() > b.path.size(); });
    return out;
}

void HTTPCookieStorage::storeLocked(const HTTPCookie& cookie) {
    auto it = std::find_if(cookies_.begin(), cookies_.end(), [&](const HTTPCookie& c) {
        return c.name == cookie.name && c.domain == cookie.domain && c.path == cookie.path;
    });
    // A cookie that arrives already expired deletes the stored one and is not kept.
    bool expired = cookie.expiresDate && *cookie.expiresDate <= HTTPCookie::Clock::now();
    if (it == cookies_.end()) {
        if (!expired) cookies_.push_back(cookie);
    } else if (expired) {
        cookies_.erase(it);
    } else {
        *it = cookie; // keeps its place: equal paths are sent oldest first
    }
}

void HTTPCookieStorage::setCookie(const HTTPCookie& cookie) {
    std::lock_guard lock(mutex_);
    if (policy_ == HTTPCookieAcceptPolicy::never) return;
    storeLocked(cookie);
}

void HTTPCookieStorage::setCookies(const std::vector<HTTPCookie>& cookies, const URL&) {
    std::lock_guard lock(mutex_);
    if (policy_ == HTTPCookieAcceptPolicy::never) return;
    for (const auto& c : cookies) storeLocked(c);
}

void HTTPCookieStorage::deleteCookie(const HTTPCookie& cookie) {
    std::lock_guard lock(mutex_);
    cookies_.erase(std::remove_if(cookies_.begin(), cookies_.end(),
                                  [&](const HTTPCookie& c) {
                                      return c.name == cookie.name && c.domain == cookie.domain &&
                                             c.path == cookie.path;
                                  }),
                   cookies_.end());
}

void HTTPCookieStorage::removeAll() {
    std::lock_guard lock(mutex_);
    cookies_.clear();
}

void HTTPCookieStorage::setCookiesFromResponseHeaders(
    const std::vector<std::pair<std::string, std::string>>& headers, const URL& url) {
    std::vector<HTTPCookie> parsed;
    for (const auto& [name, value] : headers) {
        if (name.size() != 10) continue;
        std::string n = name;
        std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (n != "set-cookie") continue;
        if (auto c = HTTPCookie::fromSetCookie(value, url)) parsed.push_back(std::move(*c));
    }
    if (!parsed.empty()) setCookies(parsed, url);
}

} // namespace platform
