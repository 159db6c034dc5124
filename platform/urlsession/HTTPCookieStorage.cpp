/*
 * Keeps cookies in memory behind one mutex, in four structures kept in step: cookies_ by storing
 * order, index_ from identity to order, byDomain_ from quota domain to orders, and expiries_ from
 * end time to order. Every insertion goes through storeLocked and every removal but removeAll
 * through eraseLocked; methods ending in Locked expect mutex_ to be held. Response headers are
 * parsed outside the lock, then stored in one locked pass. Reads skip or filter cookies rather
 * than removing them; expired ones leave the maps only when a cookie is stored.
 */
#include "platform/urlsession/HTTPCookieStorage.hpp"

#include "platform/foundation/ASCII.hpp"

#include <algorithm>

namespace platform {

const std::shared_ptr<HTTPCookieStorage>& HTTPCookieStorage::shared() {
    // A function-local static, built once on first call with thread-safe initialization, so every
    // caller gets the same storage.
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

namespace {
// What makes two cookies the same one: name, domain and path, joined so that
// no two different triples give the same text.
std::string identity(const HTTPCookie& c) {
    // Name "a", domain "b.c", path "/" gives "1:a3:b.c/"; the length prefixes keep name "ab" with
    // domain "c" apart from name "a" with domain "bc", and the path needs none because it comes
    // last.
    return std::to_string(c.name.size()) + ':' + c.name + std::to_string(c.domain.size()) + ':' + c.domain + c.path;
}

// The domain a cookie counts against: one set with a Domain attribute and one
// for the host alone share the limit.
std::string quotaDomain(const HTTPCookie& c) {
    // ".example.com" and "example.com" both give "example.com".
    return !c.domain.empty() && c.domain.front() == '.' ? c.domain.substr(1) : c.domain;
}
} // namespace

std::vector<HTTPCookie> HTTPCookieStorage::cookies() const {
    std::lock_guard lock(mutex_);
    std::vector<HTTPCookie> out;
    auto now = HTTPCookie::Clock::now();
    for (const auto& [order, c] : cookies_)
        if (!c.expiresDate || *c.expiresDate > now) out.push_back(c);
    return out;
}

std::optional<std::vector<HTTPCookie>> HTTPCookieStorage::cookies(const URL& url) const {
    std::lock_guard lock(mutex_);
    std::vector<HTTPCookie> out;
    // An empty storage answers an empty list, not nothing, for any non-file URL, even one without
    // a host.
    if (cookies_.empty() && !url.isFileURL()) return out; // the common case, without parsing the URL
    if (!url.host() || url.host()->empty()) return std::nullopt;
    for (const auto& [order, c] : cookies_)
        if (c.matches(url)) out.push_back(c);
    // Stable, so among equal path lengths storing order stays: older cookies are sent first.
    std::stable_sort(out.begin(), out.end(),
                     [](const HTTPCookie& a, const HTTPCookie& b) { return a.path.size() > b.path.size(); });
    return out;
}

// The order is enough: the stored cookie gives the identity, quota domain and expiry needed to
// clear the other three maps. An unknown order does nothing.
void HTTPCookieStorage::eraseLocked(std::uint64_t order) {
    auto it = cookies_.find(order);
    if (it == cookies_.end()) return;
    index_.erase(identity(it->second));
    auto domain = byDomain_.find(quotaDomain(it->second));
    if (domain != byDomain_.end()) {
        domain->second.erase(order);
        if (domain->second.empty()) byDomain_.erase(domain);
    }
    forgetExpiryLocked(it->second, order);
    cookies_.erase(it);
}

void HTTPCookieStorage::forgetExpiryLocked(const HTTPCookie& cookie, std::uint64_t order) {
    if (!cookie.expiresDate) return;
    // Several cookies may share one end time, so only the entry carrying this order is removed.
    auto [first, last] = expiries_.equal_range(*cookie.expiresDate);
    for (auto it = first; it != last; ++it)
        if (it->second == order) {
            expiries_.erase(it);
            return;
        }
}

// expiries_ is sorted by time, so the loop stops at the first entry still in the future.
void HTTPCookieStorage::dropExpiredLocked(HTTPCookie::Clock::time_point now) {
    while (!expiries_.empty() && expiries_.begin()->first <= now) eraseLocked(expiries_.begin()->second);
}

void HTTPCookieStorage::storeLocked(const HTTPCookie& cookie) {
    const auto now = HTTPCookie::Clock::now();
    // Cookies that have run out are gone: one set again is a new cookie, and
    // they take no room from a live one.
    dropExpiredLocked(now);
    auto key = identity(cookie);
    auto found = index_.find(key);
    // A cookie that arrives already expired deletes the stored one and is not kept.
    bool expired = cookie.expiresDate && *cookie.expiresDate <= now;
    if (found != index_.end()) {
        if (expired) {
            eraseLocked(found->second);
        } else {
            // Replacing keeps the order and the domain set, since the identity includes the
            // domain. The old expiry must be forgotten before the overwrite, because
            // forgetExpiryLocked reads the stored date.
            auto& stored = cookies_[found->second];
            forgetExpiryLocked(stored, found->second);
            stored = cookie; // keeps its place: equal paths are sent oldest first
            if (cookie.expiresDate) expiries_.emplace(*cookie.expiresDate, found->second);
        }
        return;
    }
    if (expired) return;
    // A set's first order is its domain's oldest cookie: the 181st cookie for example.com evicts
    // the oldest one of that domain.
    if (auto domain = byDomain_.find(quotaDomain(cookie));
        domain != byDomain_.end() && domain->second.size() >= kMaxCookiesPerDomain)
        eraseLocked(*domain->second.begin());
    // cookies_ is keyed by order, so its first entry is the oldest cookie overall.
    if (cookies_.size() >= kMaxCookies) eraseLocked(cookies_.begin()->first);
    auto order = nextOrder_++;
    cookies_.emplace(order, cookie);
    index_.emplace(std::move(key), order);
    byDomain_[quotaDomain(cookie)].insert(order);
    if (cookie.expiresDate) expiries_.emplace(*cookie.expiresDate, order);
}

void HTTPCookieStorage::setCookie(const HTTPCookie& cookie) {
    std::lock_guard lock(mutex_);
    // Only the never policy refuses; the other policies store.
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
    if (auto found = index_.find(identity(cookie)); found != index_.end()) eraseLocked(found->second);
}

// nextOrder_ keeps counting, so orders are never reused.
void HTTPCookieStorage::removeAll() {
    std::lock_guard lock(mutex_);
    cookies_.clear();
    index_.clear();
    byDomain_.clear();
    expiries_.clear();
}

void HTTPCookieStorage::setCookiesFromResponseHeaders(
    const std::vector<std::pair<std::string, std::string>>& headers, const URL& url) {
    std::vector<HTTPCookie> parsed;
    for (const auto& [name, value] : headers) {
        if (!asciiEqualsIgnoringCase(name, "set-cookie")) continue;
        if (auto c = HTTPCookie::fromSetCookie(value, url)) parsed.push_back(std::move(*c));
    }
    // The lock is taken once, in setCookies, for the whole batch.
    if (!parsed.empty()) setCookies(parsed, url);
}

} // namespace platform
