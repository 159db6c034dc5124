#pragma once
#include "net/core/DZError.hpp"
#include "net/core/Request.hpp"
#include "net/core/ResponseRecords.hpp"
#include "net/policies/RetryResult.hpp"
#include "platform/foundation/HandlerOrNothing.hpp"

#include <functional>
#include <memory>
#include <string>

namespace dz {

// A response handler given as an empty callable is nobody to tell: the
// serializer step still runs and ends its pass, and nothing is called.
using platform::handlerOrNothing;

// A serializer's failure as the request's error type: a DZError stays itself,
// anything else becomes customSerializationFailed.
inline DZError serializationErrorOf(const platform::ErrorPtr& error) {
    return DZError::castFromErrorOrDefault(error, [&] {
        return DZError::responseSerializationFailed(
            DZError::ResponseSerializationFailureReason::customSerializationFailed(error));
    });
}

// A response handler as every block of its serializer steps holds it: the
// blocks share one copy of the caller's callable instead of each copying it.
template <class Response>
using SharedResponseHandler = std::shared_ptr<const std::function<void(const Response&)>>;

template <class Response>
SharedResponseHandler<Response> sharedResponseHandler(std::function<void(const Response&)> handler) {
    return std::make_shared<const std::function<void(const Response&)>>(handlerOrNothing(std::move(handler)));
}

// What a serializer step records for the end of its pass: the handing of
// `response` to `handler` on `queue`. The two travel together behind one
// pointer, so the block on the handler's queue is small enough to be kept in
// place. It runs once: the response moves on into that block.
template <class Response>
Request::Work responseDelivery(platform::DispatchQueuePtr queue, SharedResponseHandler<Response> handler,
                               Response response) {
    struct Parcel {
        SharedResponseHandler<Response> handler;
        Response response;
    };
    auto parcel = std::make_shared<Parcel>(std::move(handler), std::move(response));
    return [queue = std::move(queue), parcel = std::move(parcel)]() mutable {
        queue->async([parcel = std::move(parcel)] { (*parcel->handler)(parcel->response); });
    };
}

// The second half of a serializer step, on the request's underlying queue:
// a failure is offered to the retrier first; a retry leaves the pass open
// (the retried request runs it again), every other answer delivers.
// `deliver` (called with a Response) records the caller's completion;
// `withError` rebuilds the response around the retrier's error. Both are
// taken as they are: the usual way, a delivery, calls `deliver` once with the
// response moved in, and nothing is wrapped or copied for it.
template <class Response, class Deliver, class WithError>
void deliverOrRetry(const std::shared_ptr<Request>& self, Response response, bool failed, Deliver deliver,
                    WithError withError) {
    const auto delegate = self->delegate();
    // A success is delivered whatever the state: the state is only asked
    // about a failure the retrier might see.
    if (!failed || !delegate || self->isCancelled()) {
        deliver(std::move(response));
        return;
    }
    const DZError error = *response.result.failure();
    delegate->retryResult(self, error, [self, deliver, response, withError](RetryResult answer) {
        switch (answer.kind()) {
        case RetryResult::Case::retry:
        case RetryResult::Case::retryWithDelay:
            if (const auto d = self->delegate()) {
                d->retryRequest(self, answer.delay());
                return;
            }
            // The session went away meanwhile: nothing will retry, so deliver.
            deliver(response);
            return;
        case RetryResult::Case::doNotRetry:
            deliver(response);
            return;
        case RetryResult::Case::doNotRetryWithError:
            deliver(withError(DZError::castFromErrorOrTrap(
                answer.error(), [] { return std::string("Received retryError was not already DZError"); })));
            return;
        }
    });
}

} // namespace dz
