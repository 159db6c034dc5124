#pragma once
#include "platform/foundation/Data.hpp"
#include "platform/foundation/Error.hpp"
#include "platform/urlsession/URLSessionTask.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace platform {

class URLSessionWebSocketTask;

// A web-socket message: text or binary.
class WebSocketMessage {
public:
    explicit WebSocketMessage(std::string text) : value_(std::move(text)) {}
    explicit WebSocketMessage(Data data) : value_(std::move(data)) {}
    bool isString() const { return std::holds_alternative<std::string>(value_); }
    bool isData() const { return std::holds_alternative<Data>(value_); }
    // Precondition: the message holds that kind.
    const std::string& string() const { return std::get<std::string>(value_); }
    const Data& data() const { return std::get<Data>(value_); }
    const std::variant<std::string, Data>& value() const { return value_; }
    bool operator==(const WebSocketMessage&) const = default;

private:
    std::variant<std::string, Data> value_;
};


// What a web-socket task's own calls are forwarded to (the session's socket
// transport is one). Like the task driver, every call only records a command
// and answers later, on another thread.
class URLSessionWebSocketDriver {
public:
    virtual ~URLSessionWebSocketDriver() = default;
    virtual void sendMessage(const std::shared_ptr<URLSessionWebSocketTask>& task, WebSocketMessage message,
                             std::function<void(ErrorPtr)> completion) = 0;
    virtual void receiveMessage(const std::shared_ptr<URLSessionWebSocketTask>& task,
                                std::function<void(std::optional<WebSocketMessage>, ErrorPtr)> completion) = 0;
    virtual void sendPing(const std::shared_ptr<URLSessionWebSocketTask>& task,
                          std::function<void(ErrorPtr)> pongReceiveHandler) = 0;
    virtual void cancelWithCloseCode(const std::shared_ptr<URLSessionWebSocketTask>& task, std::int64_t closeCode,
                                     std::optional<Data> reason) = 0;
};

// A web-socket connection run as a task of a URL session. It opens when
// resumed; the delegate hears didOpenWithProtocol, then didCloseWithCode when
// either side closes, then metrics and completion like any task.
class URLSessionWebSocketTask : public URLSessionTask {
public:
    using Message = WebSocketMessage;

    // The close codes of the protocol, with "invalid" for none received yet.
    enum class CloseCode : std::int64_t {
        invalid = 0,
        normalClosure = 1000,
        goingAway = 1001,
        protocolError = 1002,
        unsupportedData = 1003,
        noStatusReceived = 1005,
        abnormalClosure = 1006,
        invalidFramePayloadData = 1007,
        policyViolation = 1008,
        messageTooBig = 1009,
        mandatoryExtensionMissing = 1010,
        internalServerError = 1011,
        tlsHandshakeFailure = 1015,
    };

    URLSessionWebSocketTask(std::uint64_t taskIdentifier, URLRequest request,
                            std::weak_ptr<URLSessionTaskDriver> driver = {},
                            std::weak_ptr<URLSessionWebSocketDriver> socketDriver = {},
                            std::shared_ptr<OperationQueue> answerQueue = {});

    // Sends one message; `completion` gets nothing on success or the error,
    // later, on another thread.
    virtual void sendMessage(Message message, std::function<void(ErrorPtr)> completion);
    // Asks for the next message; `completion` gets it, or an error once the
    // connection has failed or closed (and then no message).
    virtual void receiveMessage(std::function<void(std::optional<Message>, ErrorPtr)> completion);
    // Sends a ping; the handler runs when the pong arrives (no error) or the
    // connection fails first.
    virtual void sendPing(std::function<void(ErrorPtr)> pongReceiveHandler);
    // Closes with `closeCode` and an optional reason (at most 123 bytes are
    // sent), then ends the task as cancelled.
    virtual void cancelWithCloseCode(CloseCode closeCode, std::optional<Data> reason);

    // Incoming messages larger than this fail the connection with messageTooBig.
    std::int64_t maximumMessageSize() const { return maximumMessageSize_.load(std::memory_order_relaxed); }
    void setMaximumMessageSize(std::int64_t size) { maximumMessageSize_.store(size, std::memory_order_relaxed); }
    // What the peer (or our side) closed with; invalid until closed.
    CloseCode closeCode() const { return closeCode_.load(std::memory_order_relaxed); }
    std::optional<Data> closeReason() const;

protected:
    std::shared_ptr<URLSessionWebSocketDriver> socketDriver() const { return socketDriver_.lock(); }
    void setCloseCode(CloseCode code) { closeCode_.store(code, std::memory_order_relaxed); }
    void setCloseReason(std::optional<Data> reason);

private:
    friend struct URLSessionWebSocketTaskAccess;
    const std::weak_ptr<URLSessionWebSocketDriver> socketDriver_;
    std::atomic<std::int64_t> maximumMessageSize_{1048576};
    std::atomic<CloseCode> closeCode_{CloseCode::invalid};
    mutable std::mutex reasonMutex_;
    std::optional<Data> closeReason_;
};

} // namespace platform
