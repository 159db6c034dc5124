/*
 * Decides whether a failed request gets another attempt and after how long. `retry` refuses once
 * the request's retry count reaches the limit, otherwise asks `shouldRetry`, which requires a
 * retryable method and then either a retryable HTTP status on the last task's response or a
 * retryable URL-loading code on the error, unwrapping one library error if needed. An accepted
 * retry waits base^count × scale seconds. The default method, status and URL-code sets are built
 * once in function-local statics and copied into each policy. `ConnectionLostRetryPolicy` reuses
 * all of this with no status codes and the single lost-connection code.
 */
#include "net/policies/RetryPolicy.hpp"

#include "net/core/DZError.hpp"
#include "net/core/Request.hpp"
#include "platform/foundation/Fatal.hpp"
#include "platform/foundation/HTTPURLResponse.hpp"

#include <cmath>
#include <optional>

namespace dz {

namespace {

// The URL-loading code of an error: its own, or that of the error a library
// error wraps. Errors of the URL domain count whatever their concrete type.
std::optional<long> urlErrorCode(const platform::ErrorPtr& error) {
    // Only the domain is compared, so an error of the URL domain counts whatever its concrete
    // type, and a null error yields no code.
    auto codeOf = [](const platform::ErrorPtr& e) -> std::optional<long> {
        if (e && e->domain() == platform::URLError::errorDomain) return e->code();
        return std::nullopt;
    };
    if (auto code = codeOf(error)) return code;
    // Unwraps one level only: a library error wrapping a URL error yields that error's code, and
    // one wrapping anything else yields nothing.
    if (auto wrapped = DZError::castFromError(error)) return codeOf(wrapped->underlyingError());
    return std::nullopt;
}

} // namespace

// Function-local statics are initialised once, even with concurrent first calls, and every caller
// gets a reference to the same set; POST and PATCH are not in it, so a failed request with either
// method is never retried by default.
const RetryPolicy::HTTPMethods& RetryPolicy::defaultRetryableHTTPMethods() {
    static const HTTPMethods methods{HTTPMethod::delete_(), HTTPMethod::get(),     HTTPMethod::head(),
                                     HTTPMethod::options(), HTTPMethod::put(),     HTTPMethod::trace()};
    return methods;
}

const RetryPolicy::StatusCodes& RetryPolicy::defaultRetryableHTTPStatusCodes() {
    static const StatusCodes codes{408, 500, 502, 503, 504};
    return codes;
}

const RetryPolicy::URLErrorCodes& RetryPolicy::defaultRetryableURLErrorCodes() {
    using C = platform::URLError::Code;
    // The platform's codes for background sessions in use elsewhere, active
    // calls, refused data and roaming: our loading layer never raises them,
    // but an error from elsewhere in that domain may carry them.
    constexpr auto backgroundSessionInUseByAnotherProcess = static_cast<C>(-996);
    constexpr auto internationalRoamingOff = static_cast<C>(-1018);
    constexpr auto callIsActive = static_cast<C>(-1019);
    constexpr auto dataNotAllowed = static_cast<C>(-1020);
    // A std::set orders its codes by value, so the order written here does not matter, and the
    // cast constants sit beside the named enum values on equal terms.
    static const URLErrorCodes codes{backgroundSessionInUseByAnotherProcess,
                                     C::backgroundSessionWasDisconnected,
                                     C::badServerResponse,
                                     callIsActive,
                                     C::cannotConnectToHost,
                                     C::cannotFindHost,
                                     C::cannotLoadFromNetwork,
                                     dataNotAllowed,
                                     C::dnsLookupFailed,
                                     C::downloadDecodingFailedMidStream,
                                     C::downloadDecodingFailedToComplete,
                                     internationalRoamingOff,
                                     C::networkConnectionLost,
                                     C::notConnectedToInternet,
                                     C::secureConnectionFailed,
                                     C::serverCertificateHasBadDate,
                                     C::serverCertificateNotYetValid,
                                     C::timedOut};
    return codes;
}

RetryPolicy::RetryPolicy(std::uint64_t retryLimit, std::uint64_t exponentialBackoffBase, double exponentialBackoffScale,
                         HTTPMethods retryableHTTPMethods, StatusCodes retryableHTTPStatusCodes,
                         URLErrorCodes retryableURLErrorCodes)
    : retryLimit_(retryLimit),
      exponentialBackoffBase_(exponentialBackoffBase),
      exponentialBackoffScale_(exponentialBackoffScale),
      retryableHTTPMethods_(std::move(retryableHTTPMethods)),
      retryableHTTPStatusCodes_(std::move(retryableHTTPStatusCodes)),
      retryableURLErrorCodes_(std::move(retryableURLErrorCodes)) {
    // A limit of 0 is accepted and means no retry at all: a count of 0 is already not below it.
    platform::precondition(exponentialBackoffBase_ >= 2,
                           "The `exponentialBackoffBase` must be a minimum of 2.");
}

void RetryPolicy::retry(const std::shared_ptr<Request>& request, const std::shared_ptr<Session>&,
                        const platform::ErrorPtr& error, RetryCompletion completion) {
    completion = platform::handlerOrNothing(std::move(completion));
    // The count is signed, so it is tested for being negative before the unsigned comparison;
    // casting a negative count would turn it into a huge value that fails the limit test.
    const auto count = request->retryCount();
    // A negative count is below any limit.
    const bool belowLimit = count < 0 || static_cast<std::uint64_t>(count) < retryLimit_;
    // With the default limit of 2, counts 0 and 1 can retry and count 2 gets doNotRetry without
    // `shouldRetry` being asked.
    if (!belowLimit || !shouldRetry(request, error)) {
        completion(RetryResult::doNotRetry());
        return;
    }
    // With the defaults (base 2, scale 0.5), count 0 waits 2^0 × 0.5 = 0.5 s and count 1 waits 2^1
    // × 0.5 = 1.0 s.
    const double delay = std::pow(static_cast<double>(exponentialBackoffBase_),
                                  static_cast<double>(request->retryCount())) *
                         exponentialBackoffScale_;
    completion(RetryResult::retryWithDelay(delay));
}

bool RetryPolicy::shouldRetry(const std::shared_ptr<Request>& request, const platform::ErrorPtr& error) const {
    // A request with no last URL request has no method to judge, so it is never retried.
    const auto urlRequest = request->lastRequest();
    if (!urlRequest || !retryableHTTPMethods_.contains(HTTPMethod(urlRequest->httpMethod()))) return false;

    // The status test comes first: a retryable status such as 503 is enough even when the error
    // carries no URL code; a response that is not an HTTP response fails the cast and falls
    // through.
    if (auto task = request->lastTask()) {
        auto http = std::dynamic_pointer_cast<const platform::HTTPURLResponse>(task->response());
        if (http && retryableHTTPStatusCodes_.contains(http->statusCode())) return true;
    }
    // Reached when there is no task, no HTTP response, or a status outside the set.
    const auto code = urlErrorCode(error);
    return code && retryableURLErrorCodes_.contains(static_cast<platform::URLError::Code>(*code));
}

// The empty status set means no response status ever triggers a retry, so only a lost connection,
// on the error itself or one a library error wraps, can.
ConnectionLostRetryPolicy::ConnectionLostRetryPolicy(std::uint64_t retryLimit, std::uint64_t exponentialBackoffBase,
                                                     double exponentialBackoffScale, HTTPMethods retryableHTTPMethods)
    : RetryPolicy(retryLimit, exponentialBackoffBase, exponentialBackoffScale, std::move(retryableHTTPMethods), {},
                  {platform::URLError::networkConnectionLost}) {}

// The factories only allocate with make_shared; the parameterless forms use every constructor
// default.
std::shared_ptr<RetryPolicy> makeRetryPolicy() { return std::make_shared<RetryPolicy>(); }

std::shared_ptr<RetryPolicy> makeRetryPolicy(std::uint64_t retryLimit, std::uint64_t exponentialBackoffBase,
                                             double exponentialBackoffScale, RetryPolicy::HTTPMethods retryableHTTPMethods,
                                             RetryPolicy::StatusCodes retryableHTTPStatusCodes,
                                             RetryPolicy::URLErrorCodes retryableURLErrorCodes) {
    return std::make_shared<RetryPolicy>(retryLimit, exponentialBackoffBase, exponentialBackoffScale,
                                         std::move(retryableHTTPMethods), std::move(retryableHTTPStatusCodes),
                                         std::move(retryableURLErrorCodes));
}

std::shared_ptr<ConnectionLostRetryPolicy> makeConnectionLostRetryPolicy() {
    return std::make_shared<ConnectionLostRetryPolicy>();
}

std::shared_ptr<ConnectionLostRetryPolicy> makeConnectionLostRetryPolicy(std::uint64_t retryLimit,
                                                                         std::uint64_t exponentialBackoffBase,
                                                                         double exponentialBackoffScale,
                                                                         RetryPolicy::HTTPMethods retryableHTTPMethods) {
    return std::make_shared<ConnectionLostRetryPolicy>(retryLimit, exponentialBackoffBase, exponentialBackoffScale,
                                                       std::move(retryableHTTPMethods));
}

} // namespace dz
