/*
 * Forwards web-socket operations to a socket driver held by weak pointer. When the driver is gone,
 * each completion is queued on the answer queue with an ENOTCONN error. cancelWithCloseCode falls
 * back to the plain task cancel. The close reason has its own mutex, apart from the base task's
 * lock.
 */
#include "platform/urlsession/URLSessionWebSocketTask.hpp"

#include "platform/foundation/FileSystem.hpp"
#include "platform/foundation/URLError.hpp"

namespace platform {

URLSessionWebSocketTask::URLSessionWebSocketTask(std::uint64_t taskIdentifier, URLRequest request,
                                                 std::weak_ptr<URLSessionTaskDriver> driver,
                                                 std::weak_ptr<URLSessionWebSocketDriver> socketDriver,
                                                 std::shared_ptr<OperationQueue> answerQueue)
    : URLSessionTask(Kind::webSocket, taskIdentifier, std::move(request), std::move(driver), std::move(answerQueue)),
      socketDriver_(std::move(socketDriver)) {}

// shared_from_this comes from URLSessionTask and returns the base pointer. The static cast is
// valid because only a web-socket task is passed here. The task must already be owned by a
// shared_ptr, or shared_from_this throws std::bad_weak_ptr.
static std::shared_ptr<URLSessionWebSocketTask> selfOf(URLSessionWebSocketTask& task) {
    return std::static_pointer_cast<URLSessionWebSocketTask>(task.shared_from_this());
}

// A task whose session has gone answers as one whose connection has ended,
// so no caller waits for good. Without a transport at all (a task of a fake
// session) the calls do nothing: fakes override them.
void URLSessionWebSocketTask::sendMessage(Message message, std::function<void(ErrorPtr)> completion) {
    // The driver is locked once per call, and the strong reference keeps it alive while the
    // message is handed over. The completion is copied into the queued lambda, which runs after
    // this call returns.
    if (auto d = socketDriver())
        d->sendMessage(selfOf(*this), std::move(message), std::move(completion));
    else if (completion)
        answerLater([completion] { completion(posixError(ENOTCONN)); });
}

void URLSessionWebSocketTask::receiveMessage(std::function<void(std::optional<Message>, ErrorPtr)> completion) {
    if (auto d = socketDriver())
        d->receiveMessage(selfOf(*this), std::move(completion));
    else if (completion)
        answerLater([completion] { completion(std::nullopt, posixError(ENOTCONN)); });
}

void URLSessionWebSocketTask::sendPing(std::function<void(ErrorPtr)> pongReceiveHandler) {
    if (auto d = socketDriver())
        d->sendPing(selfOf(*this), std::move(pongReceiveHandler));
    else if (pongReceiveHandler)
        answerLater([pongReceiveHandler] { pongReceiveHandler(posixError(ENOTCONN)); });
}

void URLSessionWebSocketTask::cancelWithCloseCode(CloseCode closeCode, std::optional<Data> reason) {
    // The close code reaches the driver as its integer value.
    if (auto d = socketDriver())
        d->cancelWithCloseCode(selfOf(*this), static_cast<std::int64_t>(closeCode), std::move(reason));
    else
        cancel();
}

// Returns a copy under reasonMutex_, so the caller never reads the field while setCloseReason
// writes it.
std::optional<Data> URLSessionWebSocketTask::closeReason() const {
    std::lock_guard lock(reasonMutex_);
    return closeReason_;
}

void URLSessionWebSocketTask::setCloseReason(std::optional<Data> reason) {
    std::lock_guard lock(reasonMutex_);
    closeReason_ = std::move(reason);
}

} // namespace platform
