#include "net/requests/WebSocketRequest.hpp"

#include "net/core/HTTPHeaders.hpp"
#include "net/core/URLRequestExtensions.hpp"
#include "net/policies/EventMonitor.hpp"
#include "platform/foundation/Fatal.hpp"
#include "platform/foundation/URLError.hpp"
#include "platform/urlsession/URLSession.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

namespace dz {

namespace {

using SocketTaskPtr = std::shared_ptr<platform::URLSessionWebSocketTask>;
using SendResult = platform::Result<void, platform::ErrorPtr>;

// Seconds on a clock that never goes back: ping latencies are measured on it,
// so a wall-clock change during a ping cannot make them negative.
double uptime() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string describeTask(const platform::URLSessionTask& task) {
    return unqualifiedTypeName(typeid(task)) + " <" + std::to_string(task.taskIdentifier()) + ">";
}

bool isURLCancellation(const DZError& error) {
    if (!error.isSessionTaskError()) return false;
    const auto urlError = platform::errorAs<platform::URLError>(error.underlyingError());
    return urlError && urlError->errorCode() == platform::URLError::Code::cancelled;
}

// Hands the platform's answer to a send to the caller, on the caller's queue.
std::function<void(platform::ErrorPtr)> answerOn(platform::DispatchQueuePtr queue,
                                                 WebSocketRequest::SendCompletion completion) {
    return [queue = std::move(queue), completion = std::move(completion)](platform::ErrorPtr error) {
        queue->async([completion, error = std::move(error)] {
            completion(error ? SendResult::failure(error) : SendResult::success());
        });
    };
}

} // namespace

WebSocketRequest::WebSocketRequest(platform::UUID id, std::shared_ptr<const URLRequestConvertible> convertible,
                                   Configuration configuration, platform::DispatchQueuePtr underlyingQueue,
                                   platform::DispatchQueuePtr serializationQueue,
                                   std::shared_ptr<EventMonitor> eventMonitor,
                                   std::shared_ptr<RequestInterceptor> interceptor,
                                   std::weak_ptr<RequestDelegate> delegate)
    : Request(std::move(id), std::move(underlyingQueue), std::move(serializationQueue), std::move(eventMonitor),
              std::move(interceptor), std::move(delegate)),
      convertible_(std::move(convertible)),
      configuration_(std::move(configuration)) {}

// MARK: the task

Request::TaskPtr WebSocketRequest::makeTaskForRequest(const platform::URLRequest& request,
                                                      platform::URLSession& session) {
    platform::URLRequest copy = request;
    if (configuration_.protocol) {
        auto fields = headers(copy);
        fields.update(HTTPHeader::websocketProtocol(*configuration_.protocol));
        setHeaders(copy, fields);
    }
    auto task = session.webSocketTask(copy);
    task->setMaximumMessageSize(configuration_.maximumMessageSize);
    return task;
}

void WebSocketRequest::didCreateTask(const TaskPtr& task) {
    Request::didCreateTask(task);
    auto socketTask = std::dynamic_pointer_cast<platform::URLSessionWebSocketTask>(task);
    if (!socketTask)
        platform::fatalError("Invalid task of type " + describeTask(*task) + " created for WebSocketRequest.");

    // The waiting sends go out here, under the same hold of the lock that
    // makes the task known to sendMessage: a send asked for meanwhile either
    // waits in the list or sees the task, and cannot overtake them. Task
    // calls only post to the transport, so they are safe under the lock.
    socketMutableState_.write([&](SocketMutableState& s) {
        s.task = socketTask;
        s.receiving = true;
        for (auto& send : s.enqueuedSends)
            socketTask->sendMessage(std::move(send.message), answerOn(send.queue, std::move(send.completionHandler)));
        s.enqueuedSends.clear();
    });
    receiveNext(socketTask);
}

void WebSocketRequest::didCompleteTask(const TaskPtr& task, const std::optional<DZError>& error) {
    // A close asked for with a code ends the task as cancelled; that is the
    // close succeeding, not a failure of the connection.
    const bool closing = socketMutableState_.read([](const SocketMutableState& s) { return s.closingWithCode; });
    if (closing && error && isURLCancellation(*error)) {
        Request::didCompleteTask(task, std::nullopt);
        return;
    }
    Request::didCompleteTask(task, error);
}

void WebSocketRequest::finish(std::optional<DZError> error) {
    // No task comes after this, so sends still waiting for one would wait
    // forever: their callers hear that they were not sent.
    auto [leftovers, task] = socketMutableState_.write([](SocketMutableState& s) {
        s.sendsClosed = true;
        return std::make_pair(std::exchange(s.enqueuedSends, {}), s.task);
    });
    if (!leftovers.empty()) {
        const auto reason = error ? error : this->error();
        const auto failure = reason.value_or(DZError::explicitlyCancelled()).asErrorPtr();
        for (auto& send : leftovers)
            send.queue->async([completion = std::move(send.completionHandler), failure] {
                completion(SendResult::failure(failure));
            });
    }
    // A task still waiting to be resumed never will be now, and nothing else
    // may end it: one made as its URL session was ending is not among the
    // tasks that ending cancels. Its receive loop would wait for ever, and the
    // completions wait for that loop.
    if (task && task->state() == platform::URLSessionTask::State::suspended) task->cancel();
    Request::finish(std::move(error));
}

// MARK: receiving

void WebSocketRequest::receiveNext(const SocketTaskPtr& task) {
    // Neither side is held: a receive that never completes must not keep the
    // request or the task alive. Only completions waiting for the loop's end
    // make the receive hold the request, through its hold.
    std::weak_ptr<WebSocketRequest> weak = selfAsSocket();
    std::weak_ptr<platform::URLSessionWebSocketTask> weakTask = task;
    auto hold = std::make_shared<ReceiveHold>();
    socketMutableState_.write([&](SocketMutableState& s) {
        if (!s.afterReceiving.empty()) hold->request = selfAsSocket();
        s.receiveHold = hold;
    });
    task->receiveMessage([weak, weakTask, hold](std::optional<Message> message, platform::ErrorPtr error) {
        const auto self = weak.lock();
        const auto current = weakTask.lock();
        if (self && current) self->handleReceived(current, message, error);
    });
}

void WebSocketRequest::handleReceived(const SocketTaskPtr& task, const std::optional<Message>& message,
                                      const platform::ErrorPtr& error) {
    // A failed receive ends the loop; handlers learn of the end through
    // disconnected and completed, which waited for it.
    if (error || !message) {
        auto waiting = socketMutableState_.write([&](SocketMutableState& s) {
            auto& pending = s.pendingDisconnects;
            const auto ours = std::find_if(pending.begin(), pending.end(), [&](const auto& p) { return p.first == task; });
            if (ours != pending.end()) {
                notifyHandlers(s, ours->second);
                pending.erase(ours);
            }
            if (s.task != task) return std::vector<std::function<void()>>{};
            s.receiving = false;
            return std::exchange(s.afterReceiving, {});
        });
        for (auto& proceed : waiting) proceed();
        return;
    }
    socketMutableState_.read(
        [&](const SocketMutableState& s) { notifyHandlers(s, IncomingEvent::receivedMessage(*message)); });
    receiveNext(task);
}

void WebSocketRequest::notifyHandlers(const SocketMutableState& state, const IncomingEvent& event) {
    for (const auto& entry : state.handlers) entry.handler(event);
}

void WebSocketRequest::handleOpen(const std::optional<std::string>& protocol) {
    preconditionOnUnderlyingQueue();
    socketMutableState_.write([&](SocketMutableState& s) {
        notifyHandlers(s, IncomingEvent::connected(protocol));
        if (configuration_.pingInterval) scheduleAutomaticPing(s, *configuration_.pingInterval);
    });
}

void WebSocketRequest::handleClose(CloseCode closeCode, const std::optional<platform::Data>& reason) {
    preconditionOnUnderlyingQueue();
    cancelAutomaticPing();
    socketMutableState_.write([&](SocketMutableState& s) {
        auto event = IncomingEvent::disconnected(closeCode, reason);
        if (s.receiving)
            s.pendingDisconnects.emplace_back(s.task, std::move(event));
        else
            notifyHandlers(s, event);
    });
}

// MARK: handlers

void WebSocketRequest::appendIncomingEventHandler(platform::DispatchQueuePtr queue,
                                                  std::function<void(const IncomingEvent&)> handler) {
    // One handler's events are worked on one at a time and in arrival order,
    // its completion after them, also on a concurrent serialization queue.
    auto serialization = oneAtATime(serializationQueue());
    socketMutableState_.write([&](SocketMutableState& s) {
        s.handlers.push_back(HandlerEntry{platform::queueOrMain(std::move(queue)), [serialization, handler](const IncomingEvent& event) {
                                              serialization->async([handler, event] { handler(event); });
                                          }});
    });
    std::weak_ptr<WebSocketRequest> weak = selfAsSocket();
    appendResponseSerializer([weak, handler, serialization] {
        const auto self = weak.lock();
        if (!self) return;
        // Kept by the request while it waits for the receive loop: held weakly,
        // so that a loop that never ends cannot keep the request alive.
        auto proceed = [weak, handler, serialization] {
            const auto socket = weak.lock();
            if (!socket) return;
            socket->underlyingQueue()->async([socket, handler, serialization] {
                socket->recordResponseSerializerCompletion([socket, handler, serialization] {
                    serialization->async(
                        [socket, handler] { handler(IncomingEvent::completed(socket->makeCompletion())); });
                });
            });
        };
        const bool now = self->socketMutableState_.write([&](SocketMutableState& s) {
            if (!s.receiving) return true;
            s.afterReceiving.push_back(proceed);
            if (const auto hold = s.receiveHold.lock()) hold->request = self;
            return false;
        });
        if (now) proceed();
    });
}

std::shared_ptr<WebSocketRequest> WebSocketRequest::addMessageHandler(platform::DispatchQueuePtr queue,
                                                                      std::function<void(const Message&)> handler) {
    return addMessageEventHandler(std::move(queue), [handler = handlerOrNothing(std::move(handler))](
                                                        const Event<Message, Never>& event) {
        if (const Message* message = event.message()) handler(*message);
    });
}

std::shared_ptr<WebSocketRequest>
WebSocketRequest::addMessageEventHandler(platform::DispatchQueuePtr queue,
                                         std::function<void(const Event<Message, Never>&)> handler) {
    return addTypedEventHandler<Message, Never>(
        std::move(queue), [](const Message& message) { return IncomingEvent::receivedMessage(message); },
        std::move(handler));
}

WebSocketRequest::Completion WebSocketRequest::makeCompletion() const {
    return Completion{lastRequest(), response(), lastMetricsRecord(), error()};
}

// MARK: sending

void WebSocketRequest::sendMessage(Message message, platform::DispatchQueuePtr queue, SendCompletion completion) {
    enum class Route { drop, send, wait };
    queue = platform::queueOrMain(std::move(queue));
    // An empty completion is told nothing; the message still goes out.
    completion = handlerOrNothing(std::move(completion));
    // The request's lock is taken inside the socket state's, never the other
    // way round.
    SocketTaskPtr task;
    const Route route = socketMutableState_.write([&](SocketMutableState& s) {
        const auto current = state();
        if (current == State::cancelled || current == State::finished || s.sendsClosed) return Route::drop;
        if (s.task) {
            task = s.task;
            return Route::send;
        }
        s.enqueuedSends.push_back(EnqueuedSend{std::move(message), queue, std::move(completion)});
        return Route::wait;
    });
    if (route == Route::send) task->sendMessage(std::move(message), answerOn(std::move(queue), std::move(completion)));
}

// MARK: pings

void WebSocketRequest::pingWithLatency(platform::DispatchQueuePtr queue, PingCompletion completion) {
    queue = platform::queueOrMain(std::move(queue));
    // An empty completion is told nothing; the ping still goes out.
    completion = handlerOrNothing(std::move(completion));
    const auto answer = [queue, completion](PingResponse response) {
        queue->async([completion, response = std::move(response)] { completion(response); });
    };
    if (!isResumed()) {
        answer(PingResponse::unsent());
        return;
    }
    const Date start = Date::now();
    const double startUptime = uptime();
    const auto task = std::dynamic_pointer_cast<platform::URLSessionWebSocketTask>(lastTask());
    if (!task) {
        // Resumed, but the task is not made yet: nothing can be sent, and the
        // caller must not wait for an answer that would never come.
        answer(PingResponse::unsent());
        return;
    }
    task->sendPing([answer, start, startUptime](platform::ErrorPtr error) {
        if (error) {
            answer(PingResponse::error(std::move(error)));
            return;
        }
        const double endUptime = uptime();
        answer(PingResponse::pong(PingResponse::Pong{start, Date::now(), endUptime - startUptime}));
    });
}

void WebSocketRequest::scheduleAutomaticPing(SocketMutableState& s, double interval) {
    if (s.pingTimerItem) s.pingTimerItem->cancel();
    s.pingTimerItem.reset();
    if (!isResumed()) return;

    std::weak_ptr<WebSocketRequest> weak = selfAsSocket();
    auto item = platform::DispatchWorkItem::make([weak, interval] {
        const auto self = weak.lock();
        if (!self || !self->isResumed()) return;
        self->pingWithLatency(self->underlyingQueue(), [weak, interval](const PingResponse& response) {
            // Only a pong re-arms; an error or an unsent ping ends the pings.
            if (response.kind() != PingResponse::Case::pong) return;
            if (const auto socket = weak.lock())
                socket->socketMutableState_.write(
                    [&](SocketMutableState& state) { socket->scheduleAutomaticPing(state, interval); });
        });
    });
    s.pingTimerItem = item;
    underlyingQueue()->after(interval, [item] { item->perform(); });
}

void WebSocketRequest::cancelAutomaticPing() {
    socketMutableState_.write([](SocketMutableState& s) {
        if (s.pingTimerItem) s.pingTimerItem->cancel();
        s.pingTimerItem.reset();
    });
}

// MARK: closing

void WebSocketRequest::closeWithCode(CloseCode closeCode, std::optional<platform::Data> reason) {
    cancelAutomaticPing();
    socketMutableState_.write([](SocketMutableState& s) { s.closingWithCode = true; });
    auto self = selfAsSocket();
    withState([&](MutableState& s) {
        if (s.state == State::cancelled || s.state == State::finished) return;
        s.state = State::cancelled;
        underlyingQueue()->async([self] {
            self->withState([](MutableState& state) {
                if (state.error && isURLCancellation(*state.error)) state.error.reset();
            });
            if (const auto& monitor = self->eventMonitor()) monitor->requestDidCancel(self);
        });
        const TaskPtr task = s.tasks.empty() ? nullptr : s.tasks.back();
        if (!task || task->state() == platform::URLSessionTask::State::completed) {
            finishAfterCancelWithoutTask(task);
            return;
        }
        s.taskMovedByTransition = task;
        queueTaskEvent(&Request::didCancelTask, task);
        task->resume();
        if (auto socketTask = std::dynamic_pointer_cast<platform::URLSessionWebSocketTask>(task))
            socketTask->cancelWithCloseCode(closeCode, std::move(reason));
    });
}

std::shared_ptr<Request> WebSocketRequest::cancel() {
    cancelAutomaticPing();
    return Request::cancel();
}

} // namespace dz
