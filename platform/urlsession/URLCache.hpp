#pragma once
#include "platform/foundation/Data.hpp"
#include "platform/foundation/HTTPURLResponse.hpp"
#include "platform/foundation/URLRequest.hpp"

#include <cstddef>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace platform {

enum class URLCacheStoragePolicy { allowed = 0, allowedInMemoryOnly = 1, notAllowed = 2 };

class CachedURLResponse {
public:
    CachedURLResponse(std::shared_ptr<const URLResponse> response, Data data,
                      URLCacheStoragePolicy storagePolicy = URLCacheStoragePolicy::allowed)
        : response_(std::move(response)), data_(std::move(data)), policy_(storagePolicy) {}

    const std::shared_ptr<const URLResponse>& response() const { return response_; }
    const Data& data() const { return data_; }
    URLCacheStoragePolicy storagePolicy() const { return policy_; }

private:
    std::shared_ptr<const URLResponse> response_;
    Data data_;
    URLCacheStoragePolicy policy_;
};

// An in-memory response cache keyed by method and URL, least recently used
// entries leaving first once the capacity is reached. Thread-safe.
class URLCache {
public:
    explicit URLCache(std::size_t memoryCapacity = 4 * 1024 * 1024) : capacity_(memoryCapacity) {}
    static const std::shared_ptr<URLCache>& shared();

    std::optional<CachedURLResponse> cachedResponse(const URLRequest& request) const;
    // Entries larger than a twentieth of the capacity, or with storage policy
    // "not allowed", are not kept.
    void storeCachedResponse(const CachedURLResponse& cached, const URLRequest& request);
    void removeCachedResponse(const URLRequest& request);
    void removeAllCachedResponses();

    std::size_t memoryCapacity() const;
    void setMemoryCapacity(std::size_t capacity);
    std::size_t currentMemoryUsage() const;

private:
    static std::optional<std::string> keyFor(const URLRequest& request);
    void trimLocked();
    struct Entry {
        CachedURLResponse cached;
        std::list<std::string>::iterator lru;
    };
    mutable std::mutex mutex_;
    std::size_t capacity_;
    std::size_t usage_ = 0;
    std::map<std::string, Entry> entries_;
    mutable std::list<std::string> lru_;
};

} // namespace platform
