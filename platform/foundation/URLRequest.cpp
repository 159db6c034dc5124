/*
 * Constructs a request with its URL, cache policy and timeout; other fields keep their defaults.
 */
#include "platform/foundation/URLRequest.hpp"

namespace platform {

URLRequest::URLRequest(std::optional<URL> requestURL, CachePolicy policy, double timeout)
    : url(std::move(requestURL)), cachePolicy(policy), timeoutInterval(timeout) {}

} // namespace platform
