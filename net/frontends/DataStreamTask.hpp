#pragma once
#include "net/frontends/StreamOf.hpp"
#include "net/frontends/StreamQueues.hpp"
#include "net/frontends/StreamTermination.hpp"
#include "net/requests/DataStreamRequest.hpp"

#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace dz {

// The asynchronous face of a data-stream request: its stream handlers as
// sequences of `DataStreamRequest::Stream` values, the last of which is the
// completion. With `automaticallyCancelling`, a consumer that stops before
// the completion (breaks off, drops its iterator, or has its task
// cancelled) cancels the request if it is still running.
//
// Each iteration adds one more stream handler to the request, on a serial
// queue of its own; a sequence that is never iterated registers nothing.
class DataStreamTask {
public:
    template <class Success, class Failure>
    using Sequence = StreamOf<DataStreamRequest::Stream<Success, Failure>>;

    explicit DataStreamTask(std::shared_ptr<DataStreamRequest> request) : request_(std::move(request)) {}

    const std::shared_ptr<DataStreamRequest>& request() const { return request_; }

    Sequence<Data, Never> streamingData(bool automaticallyCancelling = true,
                                        BufferingPolicy bufferingPolicy = BufferingPolicy::unbounded()) const;
    Sequence<std::string, Never> streamingStrings(bool automaticallyCancelling = true,
                                                  BufferingPolicy bufferingPolicy = BufferingPolicy::unbounded()) const;
    // Each chunk decoded as JSON into T.
    template <class T>
    Sequence<T, DZError> streamingDecodables(bool automaticallyCancelling = true,
                                             BufferingPolicy bufferingPolicy = BufferingPolicy::unbounded()) const {
        return streamingResponses(std::make_shared<const DecodableStreamSerializer<T>>(
                                      std::make_shared<JSONDecoder>(), std::make_shared<PassthroughPreprocessor>()),
                                  automaticallyCancelling, bufferingPolicy);
    }
    // Each chunk through the caller's serializer.
    template <class S>
    Sequence<typename S::SerializedObject, DZError>
    streamingResponses(std::shared_ptr<const S> serializer, bool automaticallyCancelling = true,
                       BufferingPolicy bufferingPolicy = BufferingPolicy::unbounded()) const {
        using T = typename S::SerializedObject;
        return makeStream<T, DZError>(
            automaticallyCancelling, bufferingPolicy,
            [serializer = std::move(serializer)](DataStreamRequest& request, DataStreamRequest::Handler<T, DZError> handler) {
                request.addSerializedStreamHandler(serializer, makeStreamCompletionQueue(request.id()), std::move(handler));
            });
    }

    void cancel() const { request_->cancel(); }
    void resume() const { request_->resume(); }
    void suspend() const { request_->suspend(); }

private:
    template <class Success, class Failure>
    Sequence<Success, Failure>
    makeStream(bool automaticallyCancelling, BufferingPolicy bufferingPolicy,
               std::function<void(DataStreamRequest&, DataStreamRequest::Handler<Success, Failure>)> registration) const {
        using Element = DataStreamRequest::Stream<Success, Failure>;
        std::function<void()> onTermination;
        if (automaticallyCancelling) onTermination = cancelWhileRunning(request_);
        return Sequence<Success, Failure>(
            bufferingPolicy, std::move(onTermination),
            [request = request_, registration = std::move(registration)](
                typename StreamOf<Element>::Continuation continuation) {
                registration(*request, [continuation](const Element& element) {
                    continuation.yield(element);
                    if (element.completion()) continuation.finish();
                });
            });
    }

    std::shared_ptr<DataStreamRequest> request_;
};

// Neither resumes nor changes the request.
inline DataStreamTask makeStreamTask(const std::shared_ptr<DataStreamRequest>& request) {
    return DataStreamTask(request);
}

} // namespace dz
