/*
 * Implements an in-memory, size-bounded response cache for GET requests, keyed by the request's
 * absolute URL string. Each entry records its cost, its place in a recency list and the request
 * fields its answer varies by. A lookup checks those fields before returning the stored copy and
 * moves the entry to the front. Stores and capacity changes evict from the back of the list until
 * usage fits, all under one mutex.
 */
#include "platform/urlsession/URLCache.hpp"

#include <algorithm>

namespace platform {

// Reads the Vary field as a comma list, trimming spaces and tabs and skipping empty names;
// "Accept-Encoding, , User-Agent" records two names with the values the storing request sent. A
// non-HTTP response or one without Vary gives an empty variance that serves every request.
URLCache::Variance URLCache::Variance::of(const URLResponse& response, const URLRequest& request) {
    Variance out;
    auto* http = dynamic_cast<const HTTPURLResponse*>(&response);
    auto vary = http ? http->value("Vary") : std::nullopt;
    if (!vary) return out;
    std::string_view rest(*vary);
    while (!rest.empty()) {
        auto comma = rest.find(',');
        std::string_view name = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        while (!name.empty() && (name.front() == ' ' || name.front() == '\t')) name.remove_prefix(1);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
        if (name.empty()) continue;
        // "*" anywhere overrides the other names, so serves refuses every later request for this
        // entry.
        if (name == "*") {
            out.anything = true;
            out.fields.clear();
            return out;
        }
        out.fields.emplace_back(std::string(name), request.value(name));
    }
    return out;
}

// Matches only when each recorded field is sent with exactly the stored value; a field absent both
// times still matches.
bool URLCache::Variance::serves(const SentField& sent) const {
    if (anything) return false;
    for (const auto& [name, value] : fields)
        if (sent(name) != value) return false;
    return true;
}

std::size_t URLCache::costOf(std::string_view key, const URLResponse* response, std::size_t bodySize) {
    // The URL is held too (it is what the entry is found by): entries with
    // long URLs and small answers would otherwise hold many times the capacity.
    std::size_t cost = key.size() + bodySize;
    if (auto* http = dynamic_cast<const HTTPURLResponse*>(response))
        for (const auto& [name, value] : http->allHeaderFields()) cost += name.size() + value.size();
    // Example: a 20-byte URL, a 100-byte body and one header "Content-Type: text/html" cost 20 +
    // 100 + 12 + 9 = 141. The floor of 1 makes even an empty entry count against the capacity.
    return std::max<std::size_t>(cost, 1);
}

std::size_t URLCache::entrySize(const URLRequest& request, const URLResponse* response, std::size_t bodySize) {
    return costOf(keyFor(request).value_or(std::string_view()), response, bodySize);
}

const std::shared_ptr<URLCache>& URLCache::shared() {
    static const auto cache = std::make_shared<URLCache>();
    return cache;
}

std::optional<std::string_view> URLCache::keyFor(const URLRequest& request) {
    // Only GET requests with a URL get a key; for any other request, store, lookup and removal do
    // nothing. The view points into the request, so it must not outlive it.
    if (!request.url || request.httpMethod() != "GET") return std::nullopt;
    return std::string_view(request.url->absoluteString());
}

std::optional<CachedURLResponse> URLCache::cachedResponse(const URLRequest& request) const {
    return cachedResponse(request, [&request](std::string_view name) { return request.value(name); });
}

std::optional<CachedURLResponse> URLCache::cachedResponse(const URLRequest& request, const SentField& sent) const {
    auto key = keyFor(request);
    if (!key) return std::nullopt;
    std::lock_guard lock(mutex_);
    auto it = entries_.find(*key);
    if (it == entries_.end() || !it->second.variance.serves(sent)) return std::nullopt;
    lru_.splice(lru_.begin(), lru_, it->second.lru);
    return it->second.cached;
}

void URLCache::storeCachedResponse(CachedURLResponse cached, const URLRequest& request) {
    auto key = keyFor(request);
    if (!key || cached.storagePolicy() == URLCacheStoragePolicy::notAllowed) return;
    auto variance = cached.response() ? Variance::of(*cached.response(), request) : Variance{};
    cached.storedDate_ = std::chrono::system_clock::now();
    std::lock_guard lock(mutex_);
    const std::size_t size = costOf(*key, cached.response().get(), cached.data().size());
    // With the default 4 MiB capacity the limit is 209715 bytes; a capacity below 20 makes the
    // limit zero, so nothing is stored.
    if (size > capacity_ / 20) return;
    if (auto it = entries_.find(*key); it != entries_.end()) {
        // A newer answer for a stored key takes the entry's place and becomes the most recent.
        usage_ -= it->second.cost;
        it->second.cached = std::move(cached);
        it->second.variance = std::move(variance);
        it->second.cost = size;
        lru_.splice(lru_.begin(), lru_, it->second.lru);
    } else {
        lru_.emplace_front(*key);
        // lru_ keeps its own copy of the key, which trimLocked uses to find the entry it evicts.
        entries_.emplace(std::string(*key), Entry{std::move(cached), lru_.begin(), std::move(variance), size});
    }
    usage_ += size;
    trimLocked();
}

void URLCache::removeCachedResponse(const URLRequest& request) {
    auto key = keyFor(request);
    if (!key) return;
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(*key); it != entries_.end()) {
        usage_ -= it->second.cost;
        lru_.erase(it->second.lru);
        entries_.erase(it);
    }
}

void URLCache::removeAllCachedResponses() {
    std::lock_guard lock(mutex_);
    entries_.clear();
    lru_.clear();
    usage_ = 0;
}

std::size_t URLCache::memoryCapacity() const {
    std::lock_guard lock(mutex_);
    return capacity_;
}

void URLCache::setMemoryCapacity(std::size_t capacity) {
    std::lock_guard lock(mutex_);
    capacity_ = capacity;
    trimLocked();
}

std::size_t URLCache::currentMemoryUsage() const {
    std::lock_guard lock(mutex_);
    return usage_;
}

// Relies on lru_ and entries_ holding the same keys; every caller already holds mutex_.
void URLCache::trimLocked() {
    while (usage_ > capacity_ && !lru_.empty()) {
        auto it = entries_.find(lru_.back());
        usage_ -= it->second.cost;
        entries_.erase(it);
        lru_.pop_back();
    }
}

} // namespace platform
