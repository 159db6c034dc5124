/*
 * Declares the cache-decision interface and its stock implementation, ResponseCacher, whose
 * behavior is fixed at construction. A caller hands a data task and its proposed cached response
 * to handleCachedResponse. The completion then gets the response to store, or none. The base
 * class's cache() and doNotCache() factories return the shared ResponseCacher instances.
 */
#pragma once
#include "platform/urlsession/URLCache.hpp"
#include "platform/urlsession/URLSessionTask.hpp"

#include <functional>
#include <memory>
#include <optional>

namespace dz {

// Decides what a data task's response leaves in the URL cache: the proposed
// response, another one, or nothing. Exactly one answer.
class CachedResponseHandler {
public:
    using Completion = std::function<void(std::optional<platform::CachedURLResponse>)>;
    virtual ~CachedResponseHandler() = default;
    virtual void handleCachedResponse(const std::shared_ptr<platform::URLSessionDataTask>& task,
                                      const platform::CachedURLResponse& response, Completion completion) = 0;

    static std::shared_ptr<CachedResponseHandler> cache();
    static std::shared_ptr<CachedResponseHandler> doNotCache();
};

class ResponseCacher final : public CachedResponseHandler {
public:
    using Modifier = std::function<std::optional<platform::CachedURLResponse>(
        const std::shared_ptr<platform::URLSessionDataTask>&, const platform::CachedURLResponse&)>;

    // A tagged value: the case picks the answer, and the modifier is consulted only in the modify
    // case. The other two cases carry an empty one.
    class Behavior {
    public:
        enum class Case { cache, doNotCache, modify };
        static Behavior cache() { return Behavior(Case::cache, {}); }
        static Behavior doNotCache() { return Behavior(Case::doNotCache, {}); }
        // An empty callable changes nothing: the response is cached as proposed.
        static Behavior modify(Modifier modifier) {
            return modifier ? Behavior(Case::modify, std::move(modifier)) : cache();
        }
        Case kind() const { return case_; }
        const Modifier& modifier() const { return modifier_; }

    private:
        Behavior(Case c, Modifier m) : case_(c), modifier_(std::move(m)) {}
        Case case_;
        Modifier modifier_;
    };

    // Behavior has no public constructor, so one comes only from its three static factories.
    explicit ResponseCacher(Behavior behavior) : behavior_(std::move(behavior)) {}
    const Behavior& behavior() const { return behavior_; }

    static const std::shared_ptr<ResponseCacher>& cache();
    static const std::shared_ptr<ResponseCacher>& doNotCache();

    void handleCachedResponse(const std::shared_ptr<platform::URLSessionDataTask>& task,
                              const platform::CachedURLResponse& response, Completion completion) override;

private:
    Behavior behavior_;
};

} // namespace dz
