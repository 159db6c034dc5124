#pragma once
#include "net/coding/Date.hpp"
#include "net/coding/ResponseSerialization.hpp"
#include "net/core/DZError.hpp"
#include "net/core/Protected.hpp"
#include "net/core/Request.hpp"
#include "net/core/ResponseRecords.hpp"
#include "net/requests/DataStreamRequest.hpp"
#include "net/requests/SerializedResponseDelivery.hpp"
#include "net/requests/WebSocketMessageSerializer.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/dispatch/DispatchWorkItem.hpp"
#include "platform/foundation/Fatal.hpp"
#include "platform/foundation/Result.hpp"
#include "platform/urlsession/URLSessionWebSocketTask.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace dz {

class WebSocketRequest;

// The final report every handler of a web-socket request receives once.
struct WebSocketCompletion {
    std::optional<platform::URLRequest> request;
    // The last task's response, when it is an HTTP response.
    std::shared_ptr<const platform::HTTPURLResponse> response;
    TaskMetricsPtr metrics;
    std::optional<DZError> error;
};

// What happened on a socket, with a received message as `Success` and a
// serializer's failure as `Failure`. Raw events never hold serializerFailed.
template <class Success, class Failure>
class WebSocketEventKind {
public:
    using CloseCode = platform::URLSessionWebSocketTask::CloseCode;
    enum class Case { connected, receivedMessage, serializerFailed, disconnected, completed };
    struct Disconnection {
        CloseCode closeCode;
        std::optional<platform::Data> reason;
    };

    static WebSocketEventKind connected(std::optional<std::string> protocol) {
        return WebSocketEventKind(Value(std::in_place_index<0>, std::move(protocol)));
    }
    static WebSocketEventKind receivedMessage(Success message) {
        return WebSocketEventKind(Value(std::in_place_index<1>, std::move(message)));
    }
    static WebSocketEventKind serializerFailed(Failure failure) {
        return WebSocketEventKind(Value(std::in_place_index<2>, std::move(failure)));
    }
    static WebSocketEventKind disconnected(CloseCode closeCode, std::optional<platform::Data> reason) {
        return WebSocketEventKind(Value(std::in_place_index<3>, Disconnection{closeCode, std::move(reason)}));
    }
    static WebSocketEventKind completed(WebSocketCompletion completion) {
        return WebSocketEventKind(Value(std::in_place_index<4>, std::move(completion)));
    }

    Case kind() const { return static_cast<Case>(value_.index()); }
    // Each answers its payload when the event is of that case, else nullptr.
    const std::optional<std::string>* connectedProtocol() const { return std::get_if<0>(&value_); }
    const Success* message() const { return std::get_if<1>(&value_); }
    const Failure* serializerFailure() const { return std::get_if<2>(&value_); }
    const Disconnection* disconnection() const { return std::get_if<3>(&value_); }
    const WebSocketCompletion* completion() const { return std::get_if<4>(&value_); }

    // The same event with the message turned into another type (or a failure).
    template <class S, class F, class Convert>
    WebSocketEventKind<S, F> mapMessage(Convert&& convert) const {
        using Out = WebSocketEventKind<S, F>;
        switch (kind()) {
        case Case::connected:
            return Out::connected(*connectedProtocol());
        case Case::receivedMessage:
            return convert(*message());
        case Case::serializerFailed:
            break;
        case Case::disconnected: {
            const Disconnection& d = std::get<3>(value_);
            return Out::disconnected(d.closeCode, d.reason);
        }
        case Case::completed:
            return Out::completed(*completion());
        }
        platform::fatalError("A raw web-socket event cannot hold a serializer failure.");
    }

private:
    using Value = std::variant<std::optional<std::string>, Success, Failure, Disconnection, WebSocketCompletion>;
    explicit WebSocketEventKind(Value value) : value_(std::move(value)) {}
    Value value_;
};

// The answer to a ping.
class WebSocketPingResponse {
public:
    struct Pong {
        Date start;
        Date end;
        // Seconds between sending the ping and receiving the pong, on a clock
        // that never goes back.
        double latency = 0;
    };
    enum class Case { pong, error, unsent };

    static WebSocketPingResponse pong(Pong pong) { return WebSocketPingResponse(std::move(pong)); }
    static WebSocketPingResponse error(platform::ErrorPtr error) { return WebSocketPingResponse(std::move(error)); }
    static WebSocketPingResponse unsent() { return WebSocketPingResponse(std::monostate{}); }

    Case kind() const { return static_cast<Case>(value_.index()); }
    const Pong* pongValue() const { return std::get_if<Pong>(&value_); }
    platform::ErrorPtr errorValue() const {
        const auto* e = std::get_if<platform::ErrorPtr>(&value_);
        return e ? *e : nullptr;
    }

private:
    template <class V>
    explicit WebSocketPingResponse(V v) : value_(std::move(v)) {}
    std::variant<Pong, platform::ErrorPtr, std::monostate> value_;
};

// What a typed handler receives: the event, and the socket (held weakly) so
// that the handler can answer, ping, close or cancel. Through a socket that
// is gone those calls do nothing.
template <class Success, class Failure>
class WebSocketEvent {
public:
    using Kind = WebSocketEventKind<Success, Failure>;
    using CloseCode = platform::URLSessionWebSocketTask::CloseCode;

    WebSocketEvent(std::weak_ptr<WebSocketRequest> socket, Kind kind)
        : socket_(std::move(socket)), kind_(std::move(kind)) {}

    const std::weak_ptr<WebSocketRequest>& socket() const { return socket_; }
    const Kind& kind() const { return kind_; }
    // The message when the event is a received message, else nullptr.
    const Success* message() const { return kind_.message(); }

    void closeWithCode(CloseCode closeCode, std::optional<platform::Data> reason = std::nullopt) const;
    void cancel() const;
    void pingWithLatency(platform::DispatchQueuePtr queue,
                         std::function<void(const WebSocketPingResponse&)> completion) const;

private:
    std::weak_ptr<WebSocketRequest> socket_;
    Kind kind_;
};

// One web-socket connection, run on a web-socket task of the session's URL
// session. Any number of handlers see what arrives after their registration,
// in order, and then one completion. Messages sent before the task exists
// wait and go out in order once it does. The disconnected event and the
// completion come after the last message: they wait until the task has
// answered a receive with an error, as a task does once its connection has
// ended and every message it read has been handed out.
//
// The socket's own state has a lock of its own. Where both are needed, that
// lock is taken first and the request's lock inside it, never the other way
// round; handlers are only scheduled inside it, never run.
class WebSocketRequest final : public Request {
public:
    using Message = platform::WebSocketMessage;
    using CloseCode = platform::URLSessionWebSocketTask::CloseCode;
    using Completion = WebSocketCompletion;
    using PingResponse = WebSocketPingResponse;
    using IncomingEvent = WebSocketEventKind<Message, Never>;
    template <class Success, class Failure>
    using Event = WebSocketEvent<Success, Failure>;
    using SendCompletion = std::function<void(const platform::Result<void, platform::ErrorPtr>&)>;
    using PingCompletion = std::function<void(const PingResponse&)>;

    struct Configuration {
        static constexpr std::int64_t standardMaximumMessageSize = 1048576;

        // Sent as the Sec-WebSocket-Protocol header when present.
        std::optional<std::string> protocol;
        std::int64_t maximumMessageSize = standardMaximumMessageSize;
        // Seconds between automatic pings; none sends no automatic pings.
        std::optional<double> pingInterval;

        static Configuration defaults() { return {}; }
        static Configuration withProtocol(std::string protocol) {
            Configuration c;
            c.protocol = std::move(protocol);
            return c;
        }
        static Configuration withMaximumMessageSize(std::int64_t size) {
            Configuration c;
            c.maximumMessageSize = size;
            return c;
        }
        static Configuration withPingInterval(double seconds) {
            Configuration c;
            c.pingInterval = seconds;
            return c;
        }
        friend bool operator==(const Configuration&, const Configuration&) = default;
    };

    struct EnqueuedSend {
        Message message;
        platform::DispatchQueuePtr queue;
        SendCompletion completionHandler;
    };
    struct HandlerEntry {
        platform::DispatchQueuePtr queue;
        std::function<void(const IncomingEvent&)> handler;
    };
    // Held by the receive the task's loop is waiting in. It holds the request
    // only while completions wait for that loop to end: then nothing else may
    // (its session may be gone), and the loop's end must still find it.
    struct ReceiveHold {
        std::shared_ptr<WebSocketRequest> request;
    };

    struct SocketMutableState {
        std::vector<EnqueuedSend> enqueuedSends;
        std::vector<HandlerEntry> handlers;
        std::shared_ptr<platform::DispatchWorkItem> pingTimerItem;
        // The task sends go to, known from the moment the waiting sends went out.
        std::shared_ptr<platform::URLSessionWebSocketTask> task;
        // Set once the request has begun to finish: no task will come any more.
        bool sendsClosed = false;
        // Set by closeWithCode: the task's "cancelled" end is the close asked for.
        bool closingWithCode = false;
        // While the task's receive loop runs, messages it still holds may come
        // after the close: the disconnected event and the completions wait
        // for the loop to end, so that no message follows them.
        bool receiving = false;
        // Each with the task whose loop it waits for: a task given up for a
        // retry may still be handing out its last messages beside the new one.
        std::vector<std::pair<std::shared_ptr<platform::URLSessionWebSocketTask>, IncomingEvent>> pendingDisconnects;
        std::vector<std::function<void()>> afterReceiving;
        std::weak_ptr<ReceiveHold> receiveHold;
    };

    WebSocketRequest(platform::UUID id, std::shared_ptr<const URLRequestConvertible> convertible,
                     Configuration configuration, platform::DispatchQueuePtr underlyingQueue,
                     platform::DispatchQueuePtr serializationQueue, std::shared_ptr<EventMonitor> eventMonitor,
                     std::shared_ptr<RequestInterceptor> interceptor, std::weak_ptr<RequestDelegate> delegate);

    std::shared_ptr<const URLRequestConvertible> convertible() const override { return convertible_; }
    const Configuration& configuration() const { return configuration_; }
    SetupKind sessionSetupKind() const override { return SetupKind::plain; }

    TaskPtr makeTaskForRequest(const platform::URLRequest& request, platform::URLSession& session) override;
    void didCreateTask(const TaskPtr& task) override;
    void didCompleteTask(const TaskPtr& task, const std::optional<DZError>& error) override;
    void finish(std::optional<DZError> error = std::nullopt) override;
    // Stops automatic pings, then cancels like any request (explicitlyCancelled).
    std::shared_ptr<Request> cancel() override;

    // From the session delegate, on the underlying queue.
    void handleOpen(const std::optional<std::string>& protocol) override;
    void handleClose(CloseCode closeCode, const std::optional<platform::Data>& reason) override;

    // Every received message, nothing else.
    std::shared_ptr<WebSocketRequest> addMessageHandler(platform::DispatchQueuePtr queue,
                                                        std::function<void(const Message&)> handler);
    // Every event, messages as they came.
    std::shared_ptr<WebSocketRequest> addMessageEventHandler(platform::DispatchQueuePtr queue,
                                                             std::function<void(const Event<Message, Never>&)> handler);
    // Every event, each message run through `serializer` on the serialization queue.
    template <class S>
    std::shared_ptr<WebSocketRequest>
    addSerializedEventHandler(std::shared_ptr<const S> serializer, platform::DispatchQueuePtr queue,
                              std::function<void(const Event<typename S::Output, typename S::Failure>&)> handler);
    template <class T>
    std::shared_ptr<WebSocketRequest> addDecodableEventHandler(
        platform::DispatchQueuePtr queue, DataDecoderPtr decoder,
        std::function<void(const Event<T, DecodableWebSocketMessageDecoderErrorPtr>&)> handler) {
        return addSerializedEventHandler(std::make_shared<const DecodableWebSocketMessageDecoder<T>>(std::move(decoder)),
                                         std::move(queue), std::move(handler));
    }
    // Only the messages that decode as JSON into a T; failures are dropped.
    template <class T>
    std::shared_ptr<WebSocketRequest> addDecodableValueHandler(platform::DispatchQueuePtr queue,
                                                               std::function<void(const T&)> handler) {
        return addDecodableEventHandler<T>(
            std::move(queue), std::make_shared<JSONDecoder>(),
            [handler = handlerOrNothing(std::move(handler))](const Event<T, DecodableWebSocketMessageDecoderErrorPtr>& event) {
                if (const T* value = event.message()) handler(*value);
            });
    }

    // Sends now, or once the task exists. On a cancelled or finished request
    // the message is dropped and `completion` is not called.
    void sendMessage(Message message, platform::DispatchQueuePtr queue, SendCompletion completion);
    // One ping; `completion` runs on `queue` with the pong and its latency,
    // the error, or unsent when the request is not running.
    void pingWithLatency(platform::DispatchQueuePtr queue, PingCompletion completion);
    // Stops automatic pings and closes with `closeCode`; the request ends
    // cancelled but without an error.
    void closeWithCode(CloseCode closeCode, std::optional<platform::Data> reason = std::nullopt);

private:
    std::shared_ptr<WebSocketRequest> selfAsSocket() {
        return std::static_pointer_cast<WebSocketRequest>(shared_from_this());
    }
    // The common step of every add operation: `handler` runs on the
    // serialization queue with each later event and once with `completed`.
    void appendIncomingEventHandler(platform::DispatchQueuePtr queue,
                                    std::function<void(const IncomingEvent&)> handler);
    template <class S, class F, class Convert>
    std::shared_ptr<WebSocketRequest> addTypedEventHandler(platform::DispatchQueuePtr queue, Convert convert,
                                                           std::function<void(const Event<S, F>&)> handler);
    void receiveNext(const std::shared_ptr<platform::URLSessionWebSocketTask>& task);
    void handleReceived(const std::shared_ptr<platform::URLSessionWebSocketTask>& task,
                        const std::optional<Message>& message, const platform::ErrorPtr& error);
    // Hands `event` to every handler; runs inside the socket state's lock.
    static void notifyHandlers(const SocketMutableState& state, const IncomingEvent& event);
    void sendOnTask(const std::shared_ptr<platform::URLSessionWebSocketTask>& task, Message message,
                    platform::DispatchQueuePtr queue, SendCompletion completion);
    void scheduleAutomaticPing(SocketMutableState& state, double interval);
    void cancelAutomaticPing();
    Completion makeCompletion() const;

    const std::shared_ptr<const URLRequestConvertible> convertible_;
    const Configuration configuration_;
    Protected<SocketMutableState> socketMutableState_;
};

template <class S, class F, class Convert>
std::shared_ptr<WebSocketRequest> WebSocketRequest::addTypedEventHandler(platform::DispatchQueuePtr queue,
                                                                         Convert convert,
                                                                         std::function<void(const Event<S, F>&)> handler) {
    std::weak_ptr<WebSocketRequest> weak = selfAsSocket();
    // The caller's handler is called one event at a time, in order, also on a
    // concurrent queue.
    queue = oneAtATime(std::move(queue));
    // An empty handler is told nothing; the request still counts it as one.
    appendIncomingEventHandler(queue, [weak, queue, convert = std::move(convert),
                                       handler = handlerOrNothing(std::move(handler))](const IncomingEvent& incoming) {
        // On the serialization queue: conversion and decoding run here, the
        // caller's handler on its own queue.
        Event<S, F> event(weak, incoming.template mapMessage<S, F>(convert));
        queue->async([handler, event = std::move(event)] { handler(event); });
    });
    return selfAsSocket();
}

template <class S>
std::shared_ptr<WebSocketRequest> WebSocketRequest::addSerializedEventHandler(
    std::shared_ptr<const S> serializer, platform::DispatchQueuePtr queue,
    std::function<void(const Event<typename S::Output, typename S::Failure>&)> handler) {
    using Output = typename S::Output;
    using Failure = typename S::Failure;
    using Kind = WebSocketEventKind<Output, Failure>;
    // Without a serializer each message fails as a throwing one's would; a
    // failure type that cannot carry that error leaves only refusing the call.
    if constexpr (!std::is_constructible_v<Failure, ErrorPtr>)
        platform::precondition(serializer != nullptr, "No serializer was given.");
    return addTypedEventHandler<Output, Failure>(
        std::move(queue),
        [serializer = std::move(serializer)](const Message& message) {
            try {
                auto result = givenSerializer(serializer).decode(message);
                if (result.isFailure()) return Kind::serializerFailed(result.error());
                return Kind::receivedMessage(std::move(result).value());
            } catch (...) {
                // A caller's serializer may throw instead of answering its
                // failure; where its failure type can carry any error, that
                // message fails with what was thrown rather than the
                // exception leaving the serialization queue.
                if constexpr (std::is_constructible_v<Failure, ErrorPtr>)
                    return Kind::serializerFailed(Failure(currentExceptionAsError()));
                else
                    throw;
            }
        },
        std::move(handler));
}

template <class Success, class Failure>
void WebSocketEvent<Success, Failure>::closeWithCode(CloseCode closeCode, std::optional<platform::Data> reason) const {
    if (const auto socket = socket_.lock()) socket->closeWithCode(closeCode, std::move(reason));
}

template <class Success, class Failure>
void WebSocketEvent<Success, Failure>::cancel() const {
    if (const auto socket = socket_.lock()) socket->cancel();
}

template <class Success, class Failure>
void WebSocketEvent<Success, Failure>::pingWithLatency(platform::DispatchQueuePtr queue,
                                                       std::function<void(const WebSocketPingResponse&)> completion) const {
    if (const auto socket = socket_.lock()) socket->pingWithLatency(std::move(queue), std::move(completion));
}

} // namespace dz
