#pragma once
#include "net/core/Request.hpp"
#include "platform/urlsession/URLSessionTask.hpp"

#include <functional>
#include <memory>

namespace dz {

// Whether a consumer that stops listening may still cancel the request.
// A handler added after the request's end marks the request resumed again
// until that handler's completion has been handed out; the request is not
// running then, and cancelling it would turn an ended request into an
// explicitly cancelled one. So a request whose finish is under way, with no
// task of a new attempt running, is left as it ends.
inline bool isStillRunning(const Request& request) {
    const auto task = request.lastTask();
    const bool taskRunning = task && task->state() != platform::URLSessionTask::State::completed;
    return !request.hasFinishInProgress() || taskRunning;
}

class DownloadRequest;

namespace detail {

// What a consumer that lets go of a request does to it: a cancel while the
// request still runs, never asking for resume data, so a download ended by
// its consumer leaves none behind.
void cancelPlainly(Request& request);
void cancelPlainly(DownloadRequest& request);

} // namespace detail

// What a sequence made with `automaticallyCancelling` does when its consumer
// stops listening: it cancels the request while the request still runs.
inline std::function<void()> cancelWhileRunning(std::shared_ptr<Request> request) {
    return [request = std::move(request)] {
        if (isStillRunning(*request)) request->cancel();
    };
}

} // namespace dz
