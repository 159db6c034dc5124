/*
 * Builds the two shared stock cachers and answers each cache proposal by the cacher's behavior. It
 * passes the response through, drops it, or hands it to the modifier and caches whatever that
 * returns.
 */
#include "net/policies/CachedResponseHandler.hpp"

#include "platform/foundation/HandlerOrNothing.hpp"

namespace dz {

const std::shared_ptr<ResponseCacher>& ResponseCacher::cache() {
    // This function-local static is built once on first use, thread-safe since C++11, and the same
    // instance goes to every caller.
    static const auto shared = std::make_shared<ResponseCacher>(Behavior::cache());
    return shared;
}

const std::shared_ptr<ResponseCacher>& ResponseCacher::doNotCache() {
    static const auto shared = std::make_shared<ResponseCacher>(Behavior::doNotCache());
    return shared;
}

std::shared_ptr<CachedResponseHandler> CachedResponseHandler::cache() { return ResponseCacher::cache(); }
std::shared_ptr<CachedResponseHandler> CachedResponseHandler::doNotCache() { return ResponseCacher::doNotCache(); }

void ResponseCacher::handleCachedResponse(const std::shared_ptr<platform::URLSessionDataTask>& task,
                                          const platform::CachedURLResponse& response, Completion completion) {
    // An empty completion is nobody to answer; a modifying callback still runs.
    completion = platform::handlerOrNothing(std::move(completion));
    switch (behavior_.kind()) {
    case Behavior::Case::cache:
        completion(response);
        break;
    case Behavior::Case::doNotCache:
        completion(std::nullopt);
        break;
    case Behavior::Case::modify:
        // Behavior::modify builds this case only around a non-empty modifier. A modifier that
        // returns nullopt keeps the response out of the cache.
        completion(behavior_.modifier()(task, response));
        break;
    }
}

} // namespace dz
