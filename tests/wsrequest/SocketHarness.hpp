/*
 * SocketFixture wires a Session to a FakeSocketSession whose delegate queue targets the fixture's
 * serial root queue. Tests build a request by hand with make or through the session with open,
 * then fetch its FakeSocketTask with task(). They play the peer with deliver, answerSends and
 * answerPing, and the delegate's callbacks with opened, closed and completed. Each of the peer's
 * methods first waits, through eventually, for the request to have asked, and returns false if it
 * never does. settle drains every queue the work passes through, and recordEvents turns typed
 * events into log lines for comparison.
 */
#pragma once
// Drives web-socket requests through a real session over a fake URL session:
// its tasks record what is sent, hold the pending receive, send and ping
// answers until a test plays them, and the test plays open, close and
// completion through the session delegate on the root queue.
#include "net/requests/SessionWebSocketRequests.hpp"
#include "net/requests/WebSocketRequest.hpp"
#include "platform/foundation/URLError.hpp"
#include "tests/requests/Fakes.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace dz::testing {

using Message = platform::WebSocketMessage;
using CloseCode = platform::URLSessionWebSocketTask::CloseCode;

// Copies the text's bytes only, with no terminator.
inline platform::Data bytesOf(std::string_view text) { return platform::Data(text.begin(), text.end()); }
// Turns string and data messages alike into text, so tests can compare either kind.
inline std::string textOf(const Message& message) {
    return message.isString() ? message.string() : std::string(message.data().begin(), message.data().end());
}

// Lifecycle calls are logged and then passed to the base class, so the task's state still changes.
// Sends, the receive and pings are only stored under mutex_ until a test answers them.
class FakeSocketTask final : public platform::URLSessionWebSocketTask {
public:
    using ReceiveCompletion = std::function<void(std::optional<Message>, platform::ErrorPtr)>;
    using ErrorCompletion = std::function<void(platform::ErrorPtr)>;

    FakeSocketTask(std::uint64_t id, URLRequest request, std::shared_ptr<Log> log)
        : URLSessionWebSocketTask(id, std::move(request)), log_(std::move(log)) {}

    void resume() override {
        log_->add("task.resume");
        URLSessionWebSocketTask::resume();
    }
    void suspend() override {
        log_->add("task.suspend");
        URLSessionWebSocketTask::suspend();
    }
    void cancel() override {
        log_->add("task.cancel");
        URLSessionWebSocketTask::cancel();
    }
    // Messages and their completions are kept in send order, and answerSends takes completions
    // from the front, so answers follow that order.
    void sendMessage(Message message, ErrorCompletion completion) override {
        std::lock_guard lock(mutex_);
        sent_.push_back(std::move(message));
        sendAnswers_.push_back(std::move(completion));
    }
    // Only one receive is held: a new ask replaces an unanswered one, while receivesAsked_ still
    // counts every ask.
    void receiveMessage(ReceiveCompletion completion) override {
        std::lock_guard lock(mutex_);
        ++receivesAsked_;
        receive_ = std::move(completion);
    }
    void sendPing(ErrorCompletion pongReceiveHandler) override {
        std::lock_guard lock(mutex_);
        ++pingsSent_;
        pongs_.push_back(std::move(pongReceiveHandler));
    }
    void cancelWithCloseCode(CloseCode closeCode, std::optional<platform::Data> reason) override {
        log_->add("task.cancelWithCloseCode");
        {
            std::lock_guard lock(mutex_);
            closedWith_ = std::make_pair(closeCode, std::move(reason));
        }
        // This calls the base class cancel directly, bypassing this class's override, so a close
        // logs "task.cancelWithCloseCode" but not "task.cancel".
        URLSessionWebSocketTask::cancel();
    }

    // What the request did to the task.
    std::vector<Message> sent() const {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    int pingsSent() const {
        std::lock_guard lock(mutex_);
        return pingsSent_;
    }
    int receivesAsked() const {
        std::lock_guard lock(mutex_);
        return receivesAsked_;
    }
    std::optional<std::pair<CloseCode, std::optional<platform::Data>>> closedWith() const {
        std::lock_guard lock(mutex_);
        return closedWith_;
    }

    // The peer's side, played from the test's thread. Each waits for the
    // request to have asked first.
    bool deliver(Message message) { return answerReceive(std::move(message), nullptr); }
    bool failReceive(platform::ErrorPtr error) { return answerReceive(std::nullopt, std::move(error)); }
    bool answerSends(const std::vector<platform::ErrorPtr>& errors) {
        // This waits until at least as many sends are pending as errors given, then answers that
        // many from the oldest on.
        if (!eventually([&] { return pendingSends() >= errors.size(); })) return false;
        std::vector<ErrorCompletion> answers;
        {
            std::lock_guard lock(mutex_);
            // The completions are taken under the lock and called after it is released, so a
            // completion that sends again can take the lock without blocking on itself.
            answers.assign(sendAnswers_.begin(), sendAnswers_.begin() + static_cast<long>(errors.size()));
            sendAnswers_.erase(sendAnswers_.begin(), sendAnswers_.begin() + static_cast<long>(errors.size()));
        }
        for (std::size_t i = 0; i < answers.size(); ++i) answers[i](errors[i]);
        return true;
    }
    bool answerPing(platform::ErrorPtr error = nullptr) {
        ErrorCompletion pong;
        // The ping is removed inside the polled check, so it is taken only once found, and its
        // answer runs outside the lock.
        if (!eventually([&] {
                std::lock_guard lock(mutex_);
                if (pongs_.empty()) return false;
                pong = std::move(pongs_.front());
                pongs_.erase(pongs_.begin());
                return true;
            }))
            return false;
        pong(std::move(error));
        return true;
    }
    // This only sets the state; the delegate hears of the end from SocketFixture::completed.
    void markCompleted() { setState(State::completed); }
    // What a task does once it has ended and handed out every message: the
    // receive still waiting fails.
    void endReceives() {
        ReceiveCompletion receive;
        {
            std::lock_guard lock(mutex_);
            // Taking the receive clears receive_, so it is failed at most once; with no receive
            // waiting, nothing happens.
            receive = std::exchange(receive_, nullptr);
        }
        if (receive) receive(std::nullopt, platform::makeError("NSPOSIXErrorDomain", 57, "Socket is not connected"));
    }

private:
    std::size_t pendingSends() const {
        std::lock_guard lock(mutex_);
        return sendAnswers_.size();
    }
    bool answerReceive(std::optional<Message> message, platform::ErrorPtr error) {
        ReceiveCompletion receive;
        // The receive is taken and cleared in one step, so each ask is answered once and a second
        // deliver waits for the request's next receiveMessage.
        if (!eventually([&] {
                std::lock_guard lock(mutex_);
                if (!receive_) return false;
                receive = std::exchange(receive_, nullptr);
                return true;
            }))
            return false;
        receive(std::move(message), std::move(error));
        return true;
    }

    std::shared_ptr<Log> log_;
    mutable std::mutex mutex_;
    std::vector<Message> sent_;
    std::vector<ErrorCompletion> sendAnswers_;
    ReceiveCompletion receive_;
    int receivesAsked_ = 0;
    int pingsSent_ = 0;
    std::vector<ErrorCompletion> pongs_;
    std::optional<std::pair<CloseCode, std::optional<platform::Data>>> closedWith_;
};

// Web-socket tasks are FakeSocketTasks, kept in creation order so the fixture can find a request's
// task by index. Data tasks are plain base tasks and are not kept.
class FakeSocketSession final : public platform::URLSession {
public:
    FakeSocketSession(std::shared_ptr<platform::URLSessionDelegate> delegate,
                      std::shared_ptr<platform::OperationQueue> queue, std::shared_ptr<Log> log)
        : URLSession(platform::URLSessionConfiguration::ephemeral(), std::move(delegate), std::move(queue)),
          log_(std::move(log)) {}

    std::shared_ptr<platform::URLSessionWebSocketTask> webSocketTask(const URLRequest& request) override {
        auto task = std::make_shared<FakeSocketTask>(nextTaskIdentifier(), request, log_);
        std::lock_guard lock(mutex_);
        tasks_.push_back(task);
        return task;
    }
    std::shared_ptr<platform::URLSessionDataTask> dataTask(const URLRequest& request) override {
        return std::make_shared<platform::URLSessionDataTask>(nextTaskIdentifier(), request);
    }
    std::vector<std::shared_ptr<FakeSocketTask>> tasks() const {
        std::lock_guard lock(mutex_);
        return tasks_;
    }

private:
    std::shared_ptr<Log> log_;
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<FakeSocketTask>> tasks_;
};

inline URLRequest socketRequest(const std::string& url = "wss://example.test/socket") { return makeGET(url); }

struct SocketFixture {
    // These members are initialized before the constructor body uses them, while urlSession and
    // session are set in the body.
    std::shared_ptr<Log> taskLog = std::make_shared<Log>();
    std::shared_ptr<RecordingMonitor> monitor = std::make_shared<RecordingMonitor>();
    platform::DispatchQueuePtr rootQueue = platform::DispatchQueue::serial("test.socket.rootQueue");
    std::shared_ptr<SessionDelegate> delegate = std::make_shared<SessionDelegate>();
    std::shared_ptr<FakeSocketSession> urlSession;
    std::shared_ptr<Session> session;

    // `serializationQueue`, when given, is the session's (a caller may hand
    // it a concurrent one).
    explicit SocketFixture(bool startImmediately = true, platform::DispatchQueuePtr serializationQueue = nullptr) {
        // The URL session's delegate queue targets rootQueue, so delegate callbacks run in line
        // with the request's own root-queue work.
        auto queue = std::make_shared<platform::OperationQueue>("test.socket.rootQueue.sessionDelegate", rootQueue, 1);
        urlSession = std::make_shared<FakeSocketSession>(delegate, queue, taskLog);
        session = Session::make(urlSession, delegate, rootQueue, startImmediately, nullptr,
                                std::move(serializationQueue), {}, {monitor});
    }

    // A request made the way the factory makes it, not yet handed to the session.
    std::shared_ptr<WebSocketRequest> make(WebSocketRequest::Configuration configuration = {},
                                           URLRequest request = socketRequest()) {
        // The session is given only as a weak request delegate, and the request is not handed to
        // it, so no task is made until the test does so.
        return std::make_shared<WebSocketRequest>(platform::UUID(), makeURLRequestConvertible(std::move(request)),
                                                  std::move(configuration), session->rootQueue(),
                                                  session->serializationQueue(), session->eventMonitor(), nullptr,
                                                  std::weak_ptr<RequestDelegate>(session));
    }
    std::shared_ptr<WebSocketRequest> open(WebSocketRequest::Configuration configuration = {},
                                           URLRequest request = socketRequest()) {
        return websocketRequest(session, std::move(request), std::move(configuration));
    }
    // A request whose events a raw handler records into `events`, on `handlers`.
    std::shared_ptr<WebSocketRequest> openRecorded(WebSocketRequest::Configuration configuration = {});
    std::shared_ptr<Log> events = std::make_shared<Log>();
    platform::DispatchQueuePtr handlers = platform::DispatchQueue::serial("test.socket.handlers");

    // The task of the n-th request, once made and brought in line with the
    // request's state.
    std::shared_ptr<FakeSocketTask> task(std::size_t index = 0) {
        // This returns nullptr if the task never appears. Draining rootQueue applies the work
        // queued alongside making the task before it is returned.
        if (!eventually([&] { return urlSession->tasks().size() > index; })) return nullptr;
        drain(rootQueue);
        return urlSession->tasks()[index];
    }

    void opened(const std::shared_ptr<FakeSocketTask>& task, std::optional<std::string> protocol = std::nullopt) {
        // This runs on rootQueue as a real session's callback would, and returns only when the
        // delegate is done.
        rootQueue->sync([&] { delegate->didOpenWithProtocol(*urlSession, task, protocol); });
    }
    void closed(const std::shared_ptr<FakeSocketTask>& task, CloseCode code,
                std::optional<platform::Data> reason = std::nullopt) {
        rootQueue->sync([&] { delegate->didCloseWithCode(*urlSession, task, code, reason); });
    }
    // The task's end; unless told otherwise, its receives end with it.
    void completed(const std::shared_ptr<FakeSocketTask>& task, platform::ErrorPtr error = nullptr,
                   bool endReceives = true) {
        // The task is marked completed before the delegate calls, so it reads as completed when
        // the request inspects it, and metrics arrive before completion.
        rootQueue->sync([&] {
            task->markCompleted();
            delegate->didFinishCollectingMetrics(*urlSession, task, platform::URLSessionTaskMetrics{});
            delegate->didCompleteWithError(*urlSession, task, error);
        });
        // The pending receive fails only after the delegate has seen the completion, outside the
        // root-queue block.
        if (endReceives) task->endReceives();
    }
    // rootQueue is drained on both sides of the serialization queue because serialization work can
    // post back to it.
    void settle() {
        drain(rootQueue);
        drain(session->serializationQueue());
        drain(rootQueue);
        drain(session->eventMonitor()->queue(), 2);
        drain(monitor->queue(), 2);
    }
};

// Records what a typed handler saw, one line per event.
template <class Success, class Failure>
std::function<void(const WebSocketEvent<Success, Failure>&)>
recordEvents(std::shared_ptr<Log> log, std::function<std::string(const Success&)> showMessage,
             std::function<std::string(const Failure&)> showFailure = nullptr) {
    using Case = typename WebSocketEventKind<Success, Failure>::Case;
    // Each event adds exactly one line. A completion names only an explicit cancel, and any other
    // error is logged as "other error".
    return [log, showMessage, showFailure](const WebSocketEvent<Success, Failure>& event) {
        const auto& kind = event.kind();
        switch (kind.kind()) {
        case Case::connected:
            log->add("connected:" + kind.connectedProtocol()->value_or("-"));
            break;
        case Case::receivedMessage:
            log->add("message:" + showMessage(*kind.message()));
            break;
        case Case::serializerFailed:
            // Without showFailure, only "failed:" is logged.
            log->add("failed:" + (showFailure ? showFailure(*kind.serializerFailure()) : std::string()));
            break;
        case Case::disconnected:
            log->add("disconnected:" + std::to_string(static_cast<long>(kind.disconnection()->closeCode)));
            break;
        case Case::completed: {
            const auto& error = kind.completion()->error;
            log->add(std::string("completed:") + (!error                               ? "no error"
                                                  : error->isExplicitlyCancelledError() ? "explicitlyCancelled"
                                                                                        : "other error"));
            break;
        }
        }
    };
}

inline std::function<void(const WebSocketRequest::Event<Message, Never>&)> recordRawEvents(std::shared_ptr<Log> log) {
    // Raw messages print as their text, or as their bytes read as text.
    return recordEvents<Message, Never>(std::move(log), [](const Message& m) { return textOf(m); });
}

inline std::shared_ptr<WebSocketRequest> SocketFixture::openRecorded(WebSocketRequest::Configuration configuration) {
    auto request = open(std::move(configuration));
    // The handler is added straight after open, on the handlers queue, so it records from the
    // start.
    request->addMessageEventHandler(handlers, recordRawEvents(events));
    return request;
}

} // namespace dz::testing
