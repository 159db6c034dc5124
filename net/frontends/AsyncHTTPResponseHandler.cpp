/*
 * Adapts coroutine-based response handlers to the callback-based response handler of data and
 * data-stream requests. install wraps the caller's handler in a callback that runs answer. answer
 * awaits the handler's task and passes a disposition to the completion; any exception becomes
 * cancel. allowingAfter turns a handler that only looks at the response into one that answers
 * allow once its task finishes. The four public overloads combine these for each request kind.
 */
#include "net/frontends/AsyncHTTPResponseHandler.hpp"

namespace dz {

namespace {

using Disposition = Request::ResponseDisposition;

platform::Task<void> answer(AsyncHTTPResponseDispositionHandler handler, HTTPResponsePtr response,
                            std::function<void(Disposition)> completion) {
    // The request waits for this answer: it must come, also when the
    // caller's handler fails.
    auto disposition = Disposition::cancel;
    // Both the handler call and the await are inside the try, so a throw from either one ends in
    // cancel.
    try {
        auto task = handler(std::move(response));
        disposition = co_await task.value();
    } catch (...) {
        disposition = Disposition::cancel;
    }
    completion(disposition);
}

AsyncHTTPResponseDispositionHandler allowingAfter(AsyncHTTPResponseHandler handler) {
    // An empty handler stays empty, so install registers an empty handler rather than one that
    // calls nothing.
    if (!handler) return nullptr;
    return [handler = std::move(handler)](HTTPResponsePtr response) -> platform::Task<Disposition> {
        // The inner lambda takes the handler and response by value as coroutine parameters. Both
        // then live in the coroutine frame after the outer lambda has returned.
        return [](AsyncHTTPResponseHandler h, HTTPResponsePtr r) -> platform::Task<Disposition> {
            auto task = h(std::move(r));
            co_await task.value();
            // Allow is reached only after the task completes; if the task throws, the exception
            // reaches answer, which turns it into cancel.
            co_return Disposition::allow;
        }(handler, std::move(response));
    };
}

template <class R>
std::shared_ptr<R> install(const std::shared_ptr<R>& request, AsyncHTTPResponseDispositionHandler handler) {
    // An empty callable is nobody to ask: the request answers as with no handler.
    if (!handler) return request->setHTTPResponseHandler(request->underlyingQueue(), HTTPResponseDispositionHandler());
    return request->setHTTPResponseHandler(
        request->underlyingQueue(),
        HTTPResponseDispositionHandler([handler = std::move(handler)](const HTTPResponsePtr& response,
                                                                      std::function<void(Disposition)> completion) {
            // The response is passed to answer by value, because this callback only receives it by
            // const reference.
            answer(handler, response, std::move(completion));
        }));
}

} // namespace

std::shared_ptr<DataRequest> setAsyncHTTPResponseHandler(const std::shared_ptr<DataRequest>& request,
                                                         AsyncHTTPResponseDispositionHandler handler) {
    return install(request, std::move(handler));
}
std::shared_ptr<DataRequest> setAsyncHTTPResponseHandler(const std::shared_ptr<DataRequest>& request,
                                                         AsyncHTTPResponseHandler handler) {
    return install(request, allowingAfter(std::move(handler)));
}
std::shared_ptr<DataStreamRequest> setAsyncHTTPResponseHandler(const std::shared_ptr<DataStreamRequest>& request,
                                                               AsyncHTTPResponseDispositionHandler handler) {
    return install(request, std::move(handler));
}
std::shared_ptr<DataStreamRequest> setAsyncHTTPResponseHandler(const std::shared_ptr<DataStreamRequest>& request,
                                                               AsyncHTTPResponseHandler handler) {
    return install(request, allowingAfter(std::move(handler)));
}

} // namespace dz
