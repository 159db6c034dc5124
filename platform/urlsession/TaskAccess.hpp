#pragma once
// The transports' door to a task's protected setters. Internal to platform/urlsession.
#include "platform/urlsession/URLSessionTask.hpp"

#include <memory>

namespace platform {

// The transports' door to a task's protected setters.
struct URLSessionTaskAccess {
    static void setState(URLSessionTask& t, URLSessionTask::State s) { t.setState(s); }
    static bool transition(URLSessionTask& t, URLSessionTask::State from, URLSessionTask::State to) {
        return t.transitionState(from, to);
    }
    // Claims a good end for the task: moves it to completed from any state
    // but canceling. A cancel that found the task unended has already told
    // its caller so, by the state it left: then this answers false, and the
    // task has to end as cancelled instead.
    static bool claimGoodEnd(URLSessionTask& t) {
        for (auto s = t.state(); s != URLSessionTask::State::canceling; s = t.state())
            if (t.transitionState(s, URLSessionTask::State::completed)) return true;
        return false;
    }
    static void setCurrentRequest(URLSessionTask& t, const URLRequest& r) { t.setCurrentRequest(r); }
    static void setResponse(URLSessionTask& t, std::shared_ptr<const URLResponse> r) { t.setResponse(std::move(r)); }
    static void setError(URLSessionTask& t, ErrorPtr e) { t.setError(std::move(e)); }
    static void endAsCancelledWithoutSession(URLSessionTask& t) { t.endAsCancelledWithoutSession(); }
    static void setSent(URLSessionTask& t, std::int64_t n) { t.setCountOfBytesSent(n); }
    static void setExpectedToSend(URLSessionTask& t, std::int64_t n) { t.setCountOfBytesExpectedToSend(n); }
    static void setReceived(URLSessionTask& t, std::int64_t n) { t.setCountOfBytesReceived(n); }
    static void setExpectedToReceive(URLSessionTask& t, std::int64_t n) { t.setCountOfBytesExpectedToReceive(n); }
};

namespace engine {

// The task of a call's command. The session may stop before its loop runs the
// command (its last reference dropped on another thread): the task then ends
// as cancelled, as a task called once its session has gone does, instead of
// staying running (or canceling) for good.
class CalledTask {
public:
    explicit CalledTask(std::shared_ptr<URLSessionTask> task) : task_(std::move(task)) {}
    CalledTask(CalledTask&& other) noexcept = default;
    CalledTask& operator=(CalledTask&&) = delete;
    ~CalledTask() {
        if (task_) URLSessionTaskAccess::endAsCancelledWithoutSession(*task_);
    }
    // The loop runs the command: the task is its own again.
    std::shared_ptr<URLSessionTask> take() { return std::move(task_); }

private:
    std::shared_ptr<URLSessionTask> task_;
};

} // namespace engine
} // namespace platform
