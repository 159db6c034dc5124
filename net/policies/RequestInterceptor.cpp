#include "net/policies/RequestInterceptor.hpp"

#include "net/core/DZError.hpp"

#include <utility>

namespace dz {

using platform::URLRequest;
using AdapterList = std::vector<std::shared_ptr<RequestAdapter>>;
using RetrierList = std::vector<std::shared_ptr<RequestRetrier>>;

void RequestInterceptor::adapt(const URLRequest& urlRequest, const std::shared_ptr<Session>&,
                               AdaptCompletion completion) {
    // An empty completion is nobody to answer, here and in every step below.
    completion = platform::handlerOrNothing(std::move(completion));
    completion(AdaptResult::success(urlRequest));
}

void RequestInterceptor::retry(const std::shared_ptr<Request>&, const std::shared_ptr<Session>&,
                               const platform::ErrorPtr&, RetryCompletion completion) {
    completion = platform::handlerOrNothing(std::move(completion));
    completion(RetryResult::doNotRetry());
}

void Adapter::adapt(const URLRequest& urlRequest, const std::shared_ptr<Session>& session,
                    AdaptCompletion completion) {
    completion = platform::handlerOrNothing(std::move(completion));
    // Made without a closure: the request goes on as it is.
    if (!adaptHandler_) {
        completion(AdaptResult::success(urlRequest));
        return;
    }
    adaptHandler_(urlRequest, session, std::move(completion));
}

void Adapter::adapt(const URLRequest& urlRequest, const RequestAdapterState& state, AdaptCompletion completion) {
    Adapter::adapt(urlRequest, state.session, std::move(completion));
}

void Retrier::retry(const std::shared_ptr<Request>& request, const std::shared_ptr<Session>& session,
                    const platform::ErrorPtr& error, RetryCompletion completion) {
    completion = platform::handlerOrNothing(std::move(completion));
    if (!retryHandler_) {
        completion(RetryResult::doNotRetry());
        return;
    }
    retryHandler_(request, session, error, std::move(completion));
}

namespace {

// Runs one step's `ask`; a throw instead of an answer is that step's answer
// `failed(thrown error)`, as the session takes a throw from the first step.
// Later steps may run inside an earlier step's answer on any thread (a queue
// of the adapter's own, whose block must not end in a throw), so each step
// catches its own. An answer given before the throw stands.
template <class Answer, class Ask, class Failed>
void answerThrowsWith(Answer& answer, Ask&& ask, Failed&& failed) {
    try {
        ask();
    } catch (...) {
        answer(failed(currentExceptionAsError()));
    }
}

// One step of the adapter chain: `index` is the next adapter to ask; each one
// sees the previous one's output and the first failure ends the chain.
// `Context` is the session or the adapter state, whichever form started it.
template <class Context>
void adaptChain(std::shared_ptr<const AdapterList> adapters, std::size_t index, URLRequest current,
                Context context, AdaptCompletion completion) {
    if (index >= adapters->size()) {
        completion(AdaptResult::success(std::move(current)));
        return;
    }
    auto& adapter = (*adapters)[index];
    auto answer =
        firstAnswerOnly([adapters, index, context, completion = std::move(completion)](AdaptResult result) mutable {
            if (result.isFailure()) {
                completion(std::move(result));
                return;
            }
            adaptChain(std::move(adapters), index + 1, std::move(result).value(), std::move(context),
                       std::move(completion));
        });
    answerThrowsWith(answer, [&] { adapter->adapt(current, context, answer); },
                     [](platform::ErrorPtr e) { return AdaptResult::failure(std::move(e)); });
}

void retryChain(std::shared_ptr<const RetrierList> retriers, std::size_t index, std::shared_ptr<Request> request,
                std::shared_ptr<Session> session, platform::ErrorPtr error, RetryCompletion completion) {
    if (index >= retriers->size()) {
        completion(RetryResult::doNotRetry());
        return;
    }
    auto& retrier = (*retriers)[index];
    auto answer = firstAnswerOnly([retriers, index, request, session, error,
                                   completion = std::move(completion)](RetryResult result) mutable {
        if (result.kind() != RetryResult::Case::doNotRetry) {
            completion(std::move(result));
            return;
        }
        retryChain(std::move(retriers), index + 1, std::move(request), std::move(session), std::move(error),
                   std::move(completion));
    });
    answerThrowsWith(answer, [&] { retrier->retry(request, session, error, answer); },
                     [](platform::ErrorPtr e) { return RetryResult::doNotRetryWithError(std::move(e)); });
}

// The steps of a chain, in order, with the given interceptors after them;
// empty pointers in a caller's lists are no steps at all.
template <class Step>
std::vector<std::shared_ptr<Step>> chainOf(std::vector<std::shared_ptr<Step>> steps,
                                           const std::vector<std::shared_ptr<RequestInterceptor>>& interceptors = {}) {
    steps.insert(steps.end(), interceptors.begin(), interceptors.end());
    std::erase(steps, nullptr);
    return steps;
}

} // namespace

Interceptor::Interceptor(AdaptHandler adaptHandler, RetryHandler retryHandler)
    : adapters_{std::make_shared<Adapter>(std::move(adaptHandler))},
      retriers_{std::make_shared<Retrier>(std::move(retryHandler))} {}

Interceptor::Interceptor(std::shared_ptr<RequestAdapter> adapter, std::shared_ptr<RequestRetrier> retrier)
    : adapters_(chainOf<RequestAdapter>({std::move(adapter)})), retriers_(chainOf<RequestRetrier>({std::move(retrier)})) {}

Interceptor::Interceptor(AdapterList adapters, RetrierList retriers,
                         std::vector<std::shared_ptr<RequestInterceptor>> interceptors)
    : adapters_(chainOf(std::move(adapters), interceptors)), retriers_(chainOf(std::move(retriers), interceptors)) {}

void Interceptor::adapt(const URLRequest& urlRequest, const std::shared_ptr<Session>& session,
                        AdaptCompletion completion) {
    adaptChain(std::make_shared<const AdapterList>(adapters_), 0, urlRequest, session,
               platform::handlerOrNothing(std::move(completion)));
}

void Interceptor::adapt(const URLRequest& urlRequest, const RequestAdapterState& state, AdaptCompletion completion) {
    adaptChain(std::make_shared<const AdapterList>(adapters_), 0, urlRequest, state,
               platform::handlerOrNothing(std::move(completion)));
}

void Interceptor::retry(const std::shared_ptr<Request>& request, const std::shared_ptr<Session>& session,
                        const platform::ErrorPtr& error, RetryCompletion completion) {
    retryChain(std::make_shared<const RetrierList>(retriers_), 0, request, session, error,
               platform::handlerOrNothing(std::move(completion)));
}

std::shared_ptr<Adapter> makeAdapter(AdaptHandler adaptHandler) {
    return std::make_shared<Adapter>(std::move(adaptHandler));
}
std::shared_ptr<Retrier> makeRetrier(RetryHandler retryHandler) {
    return std::make_shared<Retrier>(std::move(retryHandler));
}
std::shared_ptr<Interceptor> makeInterceptor(AdaptHandler adaptHandler, RetryHandler retryHandler) {
    return std::make_shared<Interceptor>(std::move(adaptHandler), std::move(retryHandler));
}
std::shared_ptr<Interceptor> makeInterceptor(std::shared_ptr<RequestAdapter> adapter,
                                             std::shared_ptr<RequestRetrier> retrier) {
    return std::make_shared<Interceptor>(std::move(adapter), std::move(retrier));
}
std::shared_ptr<Interceptor> makeInterceptor(AdapterList adapters, RetrierList retriers,
                                             std::vector<std::shared_ptr<RequestInterceptor>> interceptors) {
    return std::make_shared<Interceptor>(std::move(adapters), std::move(retriers), std::move(interceptors));
}

} // namespace dz
