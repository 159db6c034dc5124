#include "platform/urlsession/URLSessionTask.hpp"

#include "platform/dispatch/OperationQueue.hpp"
#include "platform/foundation/URLError.hpp"

namespace platform {

URLSessionTask::URLSessionTask(Kind kind, std::uint64_t taskIdentifier, std::optional<URLRequest> originalRequest,
                               std::weak_ptr<URLSessionTaskDriver> driver, std::shared_ptr<OperationQueue> answerQueue)
    : kind_(kind), identifier_(taskIdentifier), original_(originalRequest), driver_(std::move(driver)),
      answerQueue_(std::move(answerQueue)), current_(std::move(originalRequest)) {}

bool URLSessionTask::answerLater(std::function<void()> answer) const {
    if (!answerQueue_) return false;
    answerQueue_->addOperation(std::move(answer));
    return true;
}

URLSessionTask::~URLSessionTask() = default;

std::optional<URLRequest> URLSessionTask::originalRequest() const { return original_; }

std::optional<URLRequest> URLSessionTask::currentRequest() const {
    std::lock_guard lock(mutex_);
    return current_;
}

std::shared_ptr<const URLResponse> URLSessionTask::response() const {
    std::lock_guard lock(mutex_);
    return response_;
}

ErrorPtr URLSessionTask::error() const {
    std::lock_guard lock(mutex_);
    return error_;
}

std::string URLSessionTask::taskDescription() const {
    std::lock_guard lock(mutex_);
    return description_;
}

void URLSessionTask::setTaskDescription(std::string text) {
    std::lock_guard lock(mutex_);
    description_ = std::move(text);
}

bool URLSessionTask::transitionState(State from, State to) {
    return state_.compare_exchange_strong(from, to, std::memory_order_acq_rel);
}

void URLSessionTask::setCurrentRequest(std::optional<URLRequest> request) {
    std::lock_guard lock(mutex_);
    current_ = std::move(request);
}

void URLSessionTask::setResponse(std::shared_ptr<const URLResponse> response) {
    std::lock_guard lock(mutex_);
    response_ = std::move(response);
}

void URLSessionTask::setError(ErrorPtr error) {
    std::lock_guard lock(mutex_);
    error_ = std::move(error);
}

bool URLSessionTask::sessionHasGone() const {
    // A task made with a driver that no longer exists, as opposed to one made
    // without any (a task of a fake session).
    const std::weak_ptr<URLSessionTaskDriver> none;
    return driver_.expired() && (driver_.owner_before(none) || none.owner_before(driver_));
}

void URLSessionTask::endAsCancelledWithoutSession() {
    if (state() == State::completed) return;
    // The error first, once: whoever sees the state completed finds it.
    {
        std::lock_guard lock(mutex_);
        if (!error_) error_ = URLError::make(URLError::Code::cancelled, original_ ? original_->url : std::nullopt);
    }
    setState(State::completed);
}

// Without a driver (a task of a fake session) the calls move the state only.
// A task whose session has gone cannot run: resumed or cancelled, it ends as
// cancelled, as the session ends a task that never got to transfer.
void URLSessionTask::resume() {
    if (auto d = driver())
        d->resumeTask(shared_from_this());
    else if (sessionHasGone())
        endAsCancelledWithoutSession();
    else
        transitionState(State::suspended, State::running);
}

void URLSessionTask::suspend() {
    if (auto d = driver())
        d->suspendTask(shared_from_this());
    else if (!sessionHasGone())
        transitionState(State::running, State::suspended);
}

void URLSessionTask::cancel() {
    if (auto d = driver()) {
        d->cancelTask(shared_from_this());
        return;
    }
    if (sessionHasGone()) {
        endAsCancelledWithoutSession();
        return;
    }
    if (!transitionState(State::running, State::canceling)) transitionState(State::suspended, State::canceling);
}

void URLSessionDownloadTask::cancelByProducingResumeData(std::function<void(std::optional<Data>)> completion) {
    if (auto d = driver()) {
        d->cancelProducingResumeData(shared_from_this(), std::move(completion));
        return;
    }
    if (sessionHasGone())
        endAsCancelledWithoutSession();
    else if (!transitionState(State::running, State::canceling))
        transitionState(State::suspended, State::canceling);
    if (!completion) return;
    // A task whose session has gone answers as a task that has ended: with nothing.
    if (!answerLater([completion] { completion(std::nullopt); })) completion(std::nullopt);
}

} // namespace platform
