#pragma once
#include "net/frontends/StreamOf.hpp"
#include "net/frontends/StreamQueues.hpp"
#include "net/frontends/StreamTermination.hpp"
#include "net/requests/WebSocketRequest.hpp"
#include "platform/concurrency/CheckedContinuation.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace dz {

// The asynchronous face of a web-socket request: its events or messages as
// sequences, an awaitable send, and close, cancel, resume and suspend passed
// on to the request. With `automaticallyCancelling`, a consumer that stops
// listening while the socket is still running cancels it.
//
// Each iteration adds one more handler to the request, on a serial queue of
// its own.
class WebSocketTask {
public:
    using Message = WebSocketRequest::Message;
    using CloseCode = WebSocketRequest::CloseCode;
    template <class Success, class Failure>
    using Event = WebSocketRequest::Event<Success, Failure>;
    template <class T>
    using DecodedEvent = Event<T, DecodableWebSocketMessageDecoderErrorPtr>;

    explicit WebSocketTask(std::shared_ptr<WebSocketRequest> request) : request_(std::move(request)) {}

    const std::shared_ptr<WebSocketRequest>& request() const { return request_; }

    // Every event, the completion last.
    StreamOf<Event<Message, Never>> streamingMessageEvents(bool automaticallyCancelling = true,
                                                           BufferingPolicy bufferingPolicy = BufferingPolicy::unbounded()) const {
        return makeStream<Message, Never, Event<Message, Never>>(
            automaticallyCancelling, bufferingPolicy, [](const Event<Message, Never>& e) { return std::optional(e); },
            [](WebSocketRequest& r, std::function<void(const Event<Message, Never>&)> handler) {
                r.addMessageEventHandler(makeStreamCompletionQueue(r.id()), std::move(handler));
            });
    }
    // Only the received messages.
    StreamOf<Message> streamingMessages(bool automaticallyCancelling = true,
                                        BufferingPolicy bufferingPolicy = BufferingPolicy::unbounded()) const {
        return makeStream<Message, Never, Message>(
            automaticallyCancelling, bufferingPolicy,
            [](const Event<Message, Never>& e) { return e.message() ? std::optional(*e.message()) : std::nullopt; },
            [](WebSocketRequest& r, std::function<void(const Event<Message, Never>&)> handler) {
                r.addMessageEventHandler(makeStreamCompletionQueue(r.id()), std::move(handler));
            });
    }
    // Every event, each message decoded into T; a message that does not
    // decode arrives as a serializerFailed event.
    template <class T>
    StreamOf<DecodedEvent<T>> streamingDecodableEvents(bool automaticallyCancelling = true,
                                                       DataDecoderPtr decoder = std::make_shared<JSONDecoder>(),
                                                       BufferingPolicy bufferingPolicy = BufferingPolicy::unbounded()) const {
        return makeStream<T, DecodableWebSocketMessageDecoderErrorPtr, DecodedEvent<T>>(
            automaticallyCancelling, bufferingPolicy, [](const DecodedEvent<T>& e) { return std::optional(e); },
            decodableRegistration<T>(std::move(decoder)));
    }
    // Only the values that decoded; failures are left out.
    template <class T>
    StreamOf<T> streamingDecodableMessages(bool automaticallyCancelling = true,
                                           DataDecoderPtr decoder = std::make_shared<JSONDecoder>(),
                                           BufferingPolicy bufferingPolicy = BufferingPolicy::unbounded()) const {
        return makeStream<T, DecodableWebSocketMessageDecoderErrorPtr, T>(
            automaticallyCancelling, bufferingPolicy,
            [](const DecodedEvent<T>& e) { return e.message() ? std::optional(*e.message()) : std::nullopt; },
            decodableRegistration<T>(std::move(decoder)));
    }

    // Awaitable: ends once the message was sent (also when it had to wait
    // for the connection). A failed send throws its error as a
    // platform::ErrorPtr; a request that is cancelled or finished before the
    // message goes out throws explicitlyCancelled. Cancelling the awaiting
    // task does not stop the send.
    auto send(Message message) const {
        return platform::withCheckedThrowingContinuation<void>(
            "send(_:)", [request = request_, message = std::move(message)](
                            platform::CheckedThrowingContinuation<void> continuation) mutable {
                auto reply = std::make_shared<SendReply>(std::move(continuation));
                request->sendMessage(std::move(message), makeStreamCompletionQueue(request->id()),
                                     [reply](const platform::Result<void, platform::ErrorPtr>& result) {
                                         reply->answer(result.isSuccess() ? nullptr : result.error());
                                     });
            });
    }

    void close(CloseCode code, std::optional<platform::Data> reason = std::nullopt) const {
        request_->closeWithCode(code, std::move(reason));
    }
    // Stops the automatic pings, then cancels.
    void cancel() const { request_->cancel(); }
    void resume() const { request_->resume(); }
    void suspend() const { request_->suspend(); }

private:
    // Answers a send once. The request drops a send it will never make
    // (the socket is over) together with its completion: that answers too,
    // with explicitlyCancelled, so the await never hangs.
    class SendReply {
    public:
        explicit SendReply(platform::CheckedThrowingContinuation<void> continuation)
            : continuation_(std::move(continuation)) {}
        SendReply(const SendReply&) = delete;
        SendReply& operator=(const SendReply&) = delete;
        ~SendReply() {
            if (!answered_) continuation_.resumeThrowing(DZError::explicitlyCancelled().asErrorPtr());
        }
        void answer(const platform::ErrorPtr& error) {
            answered_ = true;
            if (error) {
                continuation_.resumeThrowing(error);
            } else {
                continuation_.resume();
            }
        }

    private:
        platform::CheckedThrowingContinuation<void> continuation_;
        bool answered_ = false;
    };

    template <class T>
    static auto decodableRegistration(DataDecoderPtr decoder) {
        return [decoder = std::move(decoder)](WebSocketRequest& r, std::function<void(const DecodedEvent<T>&)> handler) {
            r.addDecodableEventHandler<T>(makeStreamCompletionQueue(r.id()), decoder, std::move(handler));
        };
    }

    // The one builder behind every sequence: each event is transformed and
    // yielded when there is something to yield; the completed event ends
    // the sequence.
    template <class Success, class Failure, class Element>
    StreamOf<Element> makeStream(
        bool automaticallyCancelling, BufferingPolicy bufferingPolicy,
        std::function<std::optional<Element>(const Event<Success, Failure>&)> transform,
        std::function<void(WebSocketRequest&, std::function<void(const Event<Success, Failure>&)>)> registration) const {
        std::function<void()> onTermination;
        if (automaticallyCancelling) onTermination = cancelWhileRunning(request_);
        return StreamOf<Element>(
            bufferingPolicy, std::move(onTermination),
            [request = request_, transform = std::move(transform),
             registration = std::move(registration)](typename StreamOf<Element>::Continuation continuation) {
                registration(*request, [transform, continuation](const Event<Success, Failure>& event) {
                    if (auto element = transform(event)) continuation.yield(std::move(*element));
                    if (event.kind().completion()) continuation.finish();
                });
            });
    }

    std::shared_ptr<WebSocketRequest> request_;
};

// Neither resumes nor changes the request.
inline WebSocketTask makeWebSocketTask(const std::shared_ptr<WebSocketRequest>& request) {
    return WebSocketTask(request);
}

} // namespace dz
