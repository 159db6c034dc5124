#pragma once
#include "net/core/HTTPMethod.hpp"
#include "net/policies/RequestInterceptor.hpp"
#include "platform/foundation/URLError.hpp"

#include <cstdint>
#include <memory>
#include <set>
#include <unordered_set>

namespace dz {

// Retries a failed request with exponential back-off when its method is safe
// to repeat and the failure is a transient status code or URL-loading error.
// It holds no changing state, so one policy may serve any number of sessions.
class RetryPolicy : public RequestInterceptor {
public:
    using HTTPMethods = std::unordered_set<HTTPMethod>;
    using StatusCodes = std::set<int>;
    using URLErrorCodes = std::set<platform::URLError::Code>;

    static constexpr std::uint64_t defaultRetryLimit = 2;
    static constexpr std::uint64_t defaultExponentialBackoffBase = 2;
    static constexpr double defaultExponentialBackoffScale = 0.5;
    // Each built once, on first use, and shared.
    static const HTTPMethods& defaultRetryableHTTPMethods();
    static const StatusCodes& defaultRetryableHTTPStatusCodes();
    static const URLErrorCodes& defaultRetryableURLErrorCodes();

    // A base below 2 stops the process: it would retry without backing off.
    explicit RetryPolicy(std::uint64_t retryLimit = defaultRetryLimit,
                         std::uint64_t exponentialBackoffBase = defaultExponentialBackoffBase,
                         double exponentialBackoffScale = defaultExponentialBackoffScale,
                         HTTPMethods retryableHTTPMethods = defaultRetryableHTTPMethods(),
                         StatusCodes retryableHTTPStatusCodes = defaultRetryableHTTPStatusCodes(),
                         URLErrorCodes retryableURLErrorCodes = defaultRetryableURLErrorCodes());

    std::uint64_t retryLimit() const { return retryLimit_; }
    std::uint64_t exponentialBackoffBase() const { return exponentialBackoffBase_; }
    double exponentialBackoffScale() const { return exponentialBackoffScale_; }
    const HTTPMethods& retryableHTTPMethods() const { return retryableHTTPMethods_; }
    const StatusCodes& retryableHTTPStatusCodes() const { return retryableHTTPStatusCodes_; }
    const URLErrorCodes& retryableURLErrorCodes() const { return retryableURLErrorCodes_; }

    // Answers before returning, on the caller's thread.
    void retry(const std::shared_ptr<Request>& request, const std::shared_ptr<Session>& session,
               const platform::ErrorPtr& error, RetryCompletion completion) override;

    // Whether this failure of this request may be repeated, the retry limit
    // aside: the method must be retryable, and then either the response's
    // status or the failure's URL error code (its own, or the one a library
    // error wraps) must be.
    virtual bool shouldRetry(const std::shared_ptr<Request>& request, const platform::ErrorPtr& error) const;

private:
    const std::uint64_t retryLimit_;
    const std::uint64_t exponentialBackoffBase_;
    const double exponentialBackoffScale_;
    const HTTPMethods retryableHTTPMethods_;
    const StatusCodes retryableHTTPStatusCodes_;
    const URLErrorCodes retryableURLErrorCodes_;
};

// Retries only after the network connection was lost.
class ConnectionLostRetryPolicy : public RetryPolicy {
public:
    explicit ConnectionLostRetryPolicy(std::uint64_t retryLimit = defaultRetryLimit,
                                       std::uint64_t exponentialBackoffBase = defaultExponentialBackoffBase,
                                       double exponentialBackoffScale = defaultExponentialBackoffScale,
                                       HTTPMethods retryableHTTPMethods = defaultRetryableHTTPMethods());
};

std::shared_ptr<RetryPolicy> makeRetryPolicy();
std::shared_ptr<RetryPolicy> makeRetryPolicy(std::uint64_t retryLimit, std::uint64_t exponentialBackoffBase,
                                             double exponentialBackoffScale, RetryPolicy::HTTPMethods retryableHTTPMethods,
                                             RetryPolicy::StatusCodes retryableHTTPStatusCodes,
                                             RetryPolicy::URLErrorCodes retryableURLErrorCodes);
std::shared_ptr<ConnectionLostRetryPolicy> makeConnectionLostRetryPolicy();
std::shared_ptr<ConnectionLostRetryPolicy> makeConnectionLostRetryPolicy(std::uint64_t retryLimit,
                                                                         std::uint64_t exponentialBackoffBase,
                                                                         double exponentialBackoffScale,
                                                                         RetryPolicy::HTTPMethods retryableHTTPMethods);

} // namespace dz
