#include "net/requests/HTTPResponseHandling.hpp"

#include <atomic>

namespace dz {

HTTPResponseDispositionHandler allowingHTTPResponseHandler(PlainHTTPResponseHandler handler) {
    return [handler = platform::handlerOrNothing(std::move(handler))](const std::shared_ptr<const platform::HTTPURLResponse>& response,
                                          std::function<void(Request::ResponseDisposition)> completion) {
        handler(response);
        completion(Request::ResponseDisposition::allow);
    };
}

void answerHTTPResponse(const std::optional<HTTPResponseHandlerEntry>& entry,
                        const std::shared_ptr<const platform::HTTPURLResponse>& response,
                        platform::DispatchQueuePtr underlyingQueue, std::function<void()> markCancelled,
                        PlatformResponseCompletion completion) {
    completion = platform::handlerOrNothing(std::move(completion));
    if (!entry) {
        // Already on the queue (the session delegate's calls are): answering
        // now is what the queued call would do, minus a hop per response.
        if (underlyingQueue->isCurrent()) {
            completion(Request::ResponseDisposition::allow);
            return;
        }
        underlyingQueue->async([completion = std::move(completion)] {
            completion(Request::ResponseDisposition::allow);
        });
        return;
    }
    // The platform takes one answer per response, so the first one decides;
    // a later cancel must not mark cancelled a request whose task goes on.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    auto answer = [underlyingQueue, answered, markCancelled = std::move(markCancelled),
                   completion = std::move(completion)](Request::ResponseDisposition disposition) {
        if (answered->exchange(true)) return;
        if (disposition == Request::ResponseDisposition::cancel) markCancelled();
        underlyingQueue->async([completion, disposition] { completion(disposition); });
    };
    entry->queue->async([handler = entry->handler, response, answer = std::move(answer)] { handler(response, answer); });
}

} // namespace dz
