#pragma once
#include "net/core/DZError.hpp"
#include "net/policies/RetryResult.hpp"
#include "platform/urlsession/URLSessionConfiguration.hpp"

#include <functional>
#include <memory>
#include <optional>

namespace dz {

class Request;

// How a request reaches its session. Requests hold it weakly.
class RequestDelegate {
public:
    virtual ~RequestDelegate() = default;

    virtual platform::URLSessionConfiguration sessionConfiguration() const = 0;
    virtual bool startImmediately() const = 0;
    // Forgets a request that has finished.
    virtual void cleanup(const std::shared_ptr<Request>& request) = 0;
    // Decides whether a failed request is retried; `completion` runs on the
    // request's underlying queue.
    virtual void retryResult(const std::shared_ptr<Request>& request, const DZError& error,
                             std::function<void(RetryResult)> completion) = 0;
    // Starts another attempt, after `delay` seconds when one is given.
    virtual void retryRequest(const std::shared_ptr<Request>& request, std::optional<double> delay) = 0;
};

} // namespace dz
