#pragma once
#include "net/core/Request.hpp"
#include "net/frontends/StreamOf.hpp"
#include "net/requests/DataRequest.hpp"
#include "net/requests/DataStreamRequest.hpp"
#include "platform/foundation/HTTPURLResponse.hpp"
#include "platform/foundation/Progress.hpp"
#include "platform/foundation/URLRequest.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace dz {

// A request's single-slot callbacks as sequences. Each sequence registers its
// callback (on the request's underlying queue) when iteration begins, which
// replaces whatever held that slot before, and ends when the request
// finishes, however it finishes. Iteration begun after the request has ended,
// or after the request is gone, ends at once without values. Dropping the
// iterator leaves the callback in place (its values then go nowhere) and
// never cancels the request.

// The request's progress object itself, each time its counts change.
StreamOf<std::shared_ptr<platform::Progress>>
uploadProgressStream(const std::shared_ptr<Request>& request,
                     BufferingPolicy bufferingPolicy = BufferingPolicy::unbounded());
StreamOf<std::shared_ptr<platform::Progress>>
downloadProgressStream(const std::shared_ptr<Request>& request,
                       BufferingPolicy bufferingPolicy = BufferingPolicy::unbounded());
// Every URL request the request makes, starting with one it has made already.
StreamOf<platform::URLRequest> urlRequestStream(const std::shared_ptr<Request>& request,
                                                BufferingPolicy bufferingPolicy = BufferingPolicy::unbounded());
// Every task the request makes, starting with one it has made already.
StreamOf<Request::TaskPtr> urlSessionTaskStream(const std::shared_ptr<Request>& request,
                                                BufferingPolicy bufferingPolicy = BufferingPolicy::unbounded());
// The request as a curl command, once there is a URL request.
StreamOf<std::string> cURLDescriptionStream(const std::shared_ptr<Request>& request,
                                            BufferingPolicy bufferingPolicy = BufferingPolicy::unbounded());
// Every response head, each one let through.
StreamOf<HTTPResponsePtr> httpResponseStream(const std::shared_ptr<DataRequest>& request,
                                             BufferingPolicy bufferingPolicy = BufferingPolicy::unbounded());
StreamOf<HTTPResponsePtr> httpResponseStream(const std::shared_ptr<DataStreamRequest>& request,
                                             BufferingPolicy bufferingPolicy = BufferingPolicy::unbounded());

namespace detail {

// Ends the sequence when it goes, unless the end was passed on first.
template <class Element>
class EndUnlessPassedOn {
public:
    using Continuation = typename StreamOf<Element>::Continuation;
    explicit EndUnlessPassedOn(Continuation continuation) : continuation_(std::move(continuation)) {}
    EndUnlessPassedOn(const EndUnlessPassedOn&) = delete;
    EndUnlessPassedOn& operator=(const EndUnlessPassedOn&) = delete;
    ~EndUnlessPassedOn() {
        if (!passedOn_.load()) continuation_.finish();
    }
    Continuation passOn() {
        passedOn_.store(true);
        return continuation_;
    }

private:
    Continuation continuation_;
    std::atomic<bool> passedOn_{false};
};

// The one builder behind every sequence above: `yielder` makes the
// registration that feeds the continuation; the sequence then ends with the
// request.
template <class Element, class R>
StreamOf<Element>
makeRequestStream(const std::shared_ptr<R>& request, BufferingPolicy bufferingPolicy,
                  std::function<void(R&, const typename StreamOf<Element>::Continuation&)> yielder) {
    std::weak_ptr<R> weak = request;
    return StreamOf<Element>(bufferingPolicy, nullptr,
                             [weak, yielder = std::move(yielder)](typename StreamOf<Element>::Continuation continuation) {
                                 const auto strong = weak.lock();
                                 if (!strong) {
                                     continuation.finish();
                                     return;
                                 }
                                 yielder(*strong, continuation);
                                 // The end goes through the request's queue like every value:
                                 // the request may finish while values it handed over are still
                                 // queued there, and they come first. A request let go of before
                                 // it ended drops the handler unrun, which ends the sequence then.
                                 auto end = std::make_shared<EndUnlessPassedOn<Element>>(continuation);
                                 const bool pending = strong->appendFinishHandlerUnlessEnded(
                                     [queue = strong->underlyingQueue(), end] {
                                         queue->async([continuation = end->passOn()] { continuation.finish(); });
                                     });
                                 if (!pending) continuation.finish();
                             });
}

} // namespace detail
} // namespace dz
