#pragma once
#include "net/policies/RetryResult.hpp"
#include "platform/foundation/Error.hpp"
#include "platform/foundation/HandlerOrNothing.hpp"
#include "platform/foundation/Result.hpp"
#include "platform/foundation/URLRequest.hpp"
#include "platform/foundation/UUID.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace dz {

class Request;
class Session;

using AdaptResult = platform::Result<platform::URLRequest, platform::ErrorPtr>;
using AdaptCompletion = std::function<void(AdaptResult)>;
using RetryCompletion = std::function<void(RetryResult)>;

// Wraps an adapter's or retrier's completion so that only its first call
// acts: a second answer from the caller's code is dropped instead of moving a
// request on twice (two tasks, two retries) or running a step whose state the
// first call has already handed on.
template <class Completion>
auto firstAnswerOnly(Completion completion) {
    return [answered = std::make_shared<std::atomic<bool>>(false),
            completion = std::move(completion)](auto&&... answer) mutable {
        if (answered->exchange(true)) return;
        completion(std::forward<decltype(answer)>(answer)...);
    };
}

// What an adapter learns about the request whose URL request it adapts.
struct RequestAdapterState {
    platform::UUID requestID;
    std::shared_ptr<Session> session;
};

// Changes a URL request before it is sent. The completion may be called on
// any thread, exactly once.
class RequestAdapter {
public:
    virtual ~RequestAdapter() = default;
    virtual void adapt(const platform::URLRequest& urlRequest, const std::shared_ptr<Session>& session,
                       AdaptCompletion completion) = 0;
    // By default the session form with the state's session.
    virtual void adapt(const platform::URLRequest& urlRequest, const RequestAdapterState& state,
                       AdaptCompletion completion) {
        adapt(urlRequest, state.session, std::move(completion));
    }
};

// Decides whether a failed request gets another attempt. The completion may
// be called on any thread, exactly once.
class RequestRetrier {
public:
    virtual ~RequestRetrier() = default;
    virtual void retry(const std::shared_ptr<Request>& request, const std::shared_ptr<Session>& session,
                       const platform::ErrorPtr& error, RetryCompletion completion) = 0;
};

// Both roles; each side is neutral unless overridden: the request passes
// unchanged, and no retry is asked for.
class RequestInterceptor : public RequestAdapter, public RequestRetrier {
public:
    using RequestAdapter::adapt;
    void adapt(const platform::URLRequest& urlRequest, const std::shared_ptr<Session>& session,
               AdaptCompletion completion) override;
    void retry(const std::shared_ptr<Request>& request, const std::shared_ptr<Session>& session,
               const platform::ErrorPtr& error, RetryCompletion completion) override;
};

using AdaptHandler = std::function<void(const platform::URLRequest&, const std::shared_ptr<Session>&, AdaptCompletion)>;
using RetryHandler = std::function<void(const std::shared_ptr<Request>&, const std::shared_ptr<Session>&,
                                        const platform::ErrorPtr&, RetryCompletion)>;

// An adapter made of one callback.
class Adapter : public RequestInterceptor {
public:
    explicit Adapter(AdaptHandler adaptHandler) : adaptHandler_(std::move(adaptHandler)) {}
    void adapt(const platform::URLRequest& urlRequest, const std::shared_ptr<Session>& session,
               AdaptCompletion completion) override;
    void adapt(const platform::URLRequest& urlRequest, const RequestAdapterState& state,
               AdaptCompletion completion) override;

private:
    AdaptHandler adaptHandler_;
};

// A retrier made of one callback.
class Retrier : public RequestInterceptor {
public:
    explicit Retrier(RetryHandler retryHandler) : retryHandler_(std::move(retryHandler)) {}
    void retry(const std::shared_ptr<Request>& request, const std::shared_ptr<Session>& session,
               const platform::ErrorPtr& error, RetryCompletion completion) override;

private:
    RetryHandler retryHandler_;
};

// Chains adapters (each on the previous one's output, stopping at the first
// failure) and retriers (the first answer other than doNotRetry wins).
class Interceptor : public RequestInterceptor {
public:
    Interceptor(AdaptHandler adaptHandler, RetryHandler retryHandler);
    Interceptor(std::shared_ptr<RequestAdapter> adapter, std::shared_ptr<RequestRetrier> retrier);
    Interceptor(std::vector<std::shared_ptr<RequestAdapter>> adapters,
                std::vector<std::shared_ptr<RequestRetrier>> retriers,
                std::vector<std::shared_ptr<RequestInterceptor>> interceptors = {});

    const std::vector<std::shared_ptr<RequestAdapter>>& adapters() const { return adapters_; }
    const std::vector<std::shared_ptr<RequestRetrier>>& retriers() const { return retriers_; }

    void adapt(const platform::URLRequest& urlRequest, const std::shared_ptr<Session>& session,
               AdaptCompletion completion) override;
    void adapt(const platform::URLRequest& urlRequest, const RequestAdapterState& state,
               AdaptCompletion completion) override;
    void retry(const std::shared_ptr<Request>& request, const std::shared_ptr<Session>& session,
               const platform::ErrorPtr& error, RetryCompletion completion) override;

private:
    const std::vector<std::shared_ptr<RequestAdapter>> adapters_;
    const std::vector<std::shared_ptr<RequestRetrier>> retriers_;
};

std::shared_ptr<Adapter> makeAdapter(AdaptHandler adaptHandler);
std::shared_ptr<Retrier> makeRetrier(RetryHandler retryHandler);
std::shared_ptr<Interceptor> makeInterceptor(AdaptHandler adaptHandler, RetryHandler retryHandler);
std::shared_ptr<Interceptor> makeInterceptor(std::shared_ptr<RequestAdapter> adapter,
                                             std::shared_ptr<RequestRetrier> retrier);
std::shared_ptr<Interceptor> makeInterceptor(std::vector<std::shared_ptr<RequestAdapter>> adapters,
                                             std::vector<std::shared_ptr<RequestRetrier>> retriers,
                                             std::vector<std::shared_ptr<RequestInterceptor>> interceptors = {});

} // namespace dz
