#pragma once
#include "net/core/DZError.hpp"
#include "net/frontends/StreamTermination.hpp"
#include "platform/concurrency/CheckedContinuation.hpp"
#include "platform/concurrency/Task.hpp"
#include "platform/concurrency/TaskCancellationHandler.hpp"

#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace dz {

// What a data task and a download task share: a request, the task that
// awaits the request's serialized response, and whether cancelling the
// task that awaits this record cancels the request. Copies share the one
// task and the one request.
template <class RequestType, class ResponseType>
class SerializingTask {
public:
    using Response = ResponseType;
    using Value = typename ResponseType::ResultType::Value;
    using ResultType = typename ResponseType::ResultType;

    SerializingTask(std::shared_ptr<RequestType> request, platform::Task<Response> task, bool shouldAutomaticallyCancel)
        : request_(std::move(request)), task_(std::move(task)), shouldAutomaticallyCancel_(shouldAutomaticallyCancel) {}

    const std::shared_ptr<RequestType>& request() const { return request_; }
    const platform::Task<Response>& task() const { return task_; }
    bool shouldAutomaticallyCancel() const { return shouldAutomaticallyCancel_; }

    // Awaitable: the response. Never throws for a failed request: a failure,
    // cancellation included, is in the response's result. With automatic
    // cancelling, cancelling the awaiting task cancels the request and the
    // await answers the cancelled response.
    auto response() const {
        std::function<void()> onCancel;
        if (shouldAutomaticallyCancel_) onCancel = [task = task_] { task.cancel(); };
        return platform::withTaskCancellationHandler(task_.value(), std::move(onCancel));
    }
    // Awaitable: the response's result.
    auto result() const {
        return platform::mapAwaited(response(), [](Response r) { return std::move(r.result); });
    }
    // Awaitable: the value; a failure is thrown as the DZError it holds.
    auto value() const {
        return platform::mapAwaited(response(), [](Response r) -> Value {
            if (r.result.isFailure()) throw DZError(std::move(r.result).error());
            return std::move(r.result).value();
        });
    }

    // Cancels the inner task, which cancels the request whatever
    // shouldAutomaticallyCancel says; a request that has ended already is
    // left as it ended.
    void cancel() const { task_.cancel(); }
    void resume() const { request_->resume(); }
    void suspend() const { request_->suspend(); }

private:
    std::shared_ptr<RequestType> request_;
    platform::Task<Response> task_;
    bool shouldAutomaticallyCancel_;
};

namespace detail {

// The inner task of every serializing entry point: registers the serializer
// through `forResponse` and waits for its response. Cancelling the task runs
// `cancelRequest`; the request then finishes as cancelled and its response
// still arrives, so the task always ends with a response.
template <class Response>
platform::Task<Response> awaitSerializedResponse(std::string function, std::function<void()> cancelRequest,
                                                 std::function<void(std::function<void(Response)>)> forResponse) {
    // Built step by step into named values: g++ 12 destroys a capturing
    // lambda made inside a co_await expression twice.
    auto body = [forResponse = std::move(forResponse)](platform::CheckedContinuation<Response> continuation) {
        forResponse([continuation](Response response) { continuation.resume(std::move(response)); });
    };
    auto continuation = platform::withCheckedContinuation<Response>(std::move(function), std::move(body));
    auto guarded = platform::withTaskCancellationHandler(std::move(continuation), std::move(cancelRequest));
    Response response = co_await guarded;
    co_return response;
}

} // namespace detail
} // namespace dz
