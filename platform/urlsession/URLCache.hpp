#pragma once
#include "platform/foundation/Data.hpp"
#include "platform/foundation/HTTPURLResponse.hpp"
#include "platform/foundation/URLRequest.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

enum class URLCacheStoragePolicy { allowed = 0, allowedInMemoryOnly = 1, notAllowed = 2 };

class CachedURLResponse {
public:
    CachedURLResponse(std::shared_ptr<const URLResponse> response, Data data,
                      URLCacheStoragePolicy storagePolicy = URLCacheStoragePolicy::allowed)
        : CachedURLResponse(std::move(response), std::make_shared<const Data>(std::move(data)), storagePolicy) {}
    // Shares a body that is already held elsewhere.
    CachedURLResponse(std::shared_ptr<const URLResponse> response, std::shared_ptr<const Data> data,
                      URLCacheStoragePolicy storagePolicy = URLCacheStoragePolicy::allowed)
        : response_(std::move(response)), data_(data ? std::move(data) : std::make_shared<const Data>()),
          policy_(storagePolicy) {}

    const std::shared_ptr<const URLResponse>& response() const { return response_; }
    const Data& data() const { return *data_; }
    URLCacheStoragePolicy storagePolicy() const { return policy_; }
    // When a cache took this response in, from which its age counts; nothing
    // for one that was never stored.
    const std::optional<std::chrono::system_clock::time_point>& storedDate() const { return storedDate_; }

private:
    friend class URLCache;
    std::shared_ptr<const URLResponse> response_;
    std::shared_ptr<const Data> data_; // never null; copies share the bytes, which nothing changes
    URLCacheStoragePolicy policy_;
    std::optional<std::chrono::system_clock::time_point> storedDate_;
};

// An in-memory response cache keyed by method and URL, least recently used
// entries leaving first once the capacity is reached. Thread-safe.
class URLCache {
public:
    explicit URLCache(std::size_t memoryCapacity = 4 * 1024 * 1024) : capacity_(memoryCapacity) {}
    static const std::shared_ptr<URLCache>& shared();

    std::optional<CachedURLResponse> cachedResponse(const URLRequest& request) const;
    // The value a request field goes out with, by name.
    using SentField = std::function<std::optional<std::string>(std::string_view name)>;
    // The same, judging a stored answer's Vary by `sent` rather than by the
    // request's own fields; `sent` is asked only about the fields named.
    std::optional<CachedURLResponse> cachedResponse(const URLRequest& request, const SentField& sent) const;
    // Entries larger than a twentieth of the capacity, or with storage policy
    // "not allowed", are not kept. An entry's size is its URL, its body and
    // its header fields.
    void storeCachedResponse(CachedURLResponse cached, const URLRequest& request);
    void removeCachedResponse(const URLRequest& request);
    // What an entry for `request` with `response` and `bodySize` body bytes
    // counts against the capacity.
    static std::size_t entrySize(const URLRequest& request, const URLResponse* response, std::size_t bodySize);
    void removeAllCachedResponses();

    std::size_t memoryCapacity() const;
    void setMemoryCapacity(std::size_t capacity);
    std::size_t currentMemoryUsage() const;

private:
    // A view into the request's URL.
    static std::optional<std::string_view> keyFor(const URLRequest& request);
    void trimLocked();
    // The request fields an answer varies by (its Vary field), with the
    // values the storing request gave them; `anything` for "Vary: *".
    struct Variance {
        bool anything = false;
        std::vector<std::pair<std::string, std::optional<std::string>>> fields;
        static Variance of(const URLResponse& response, const URLRequest& request);
        bool serves(const SentField& sent) const;
    };
    static std::size_t costOf(std::string_view key, const URLResponse* response, std::size_t bodySize);
    struct Entry {
        CachedURLResponse cached;
        std::list<std::string>::iterator lru;
        Variance variance;
        std::size_t cost;
    };
    mutable std::mutex mutex_;
    std::size_t capacity_;
    std::size_t usage_ = 0;
    std::map<std::string, Entry, std::less<>> entries_;
    mutable std::list<std::string> lru_;
};

} // namespace platform
