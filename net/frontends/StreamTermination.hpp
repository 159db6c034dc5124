#pragma once
#include "net/core/Request.hpp"
#include "platform/urlsession/URLSessionTask.hpp"

#include <functional>
#include <memory>

namespace dz {

class DownloadRequest;

namespace detail {

// What a subscriber or an awaiting task that lets go of a request does to
// it: a cancel that never asks for resume data, so a download ended by its
// consumer leaves none behind. A request that has ended already, and only
// hands a handler added after its end its completion, is left as it ended.
void cancelPlainly(Request& request);
void cancelPlainly(DownloadRequest& request);

} // namespace detail

// What a sequence made with `automaticallyCancelling` does when its consumer
// stops listening: it cancels the request while the request still runs.
// A handler added after the request's end marks the request resumed again
// until that handler's completion has been handed out; the request is not
// running then, and cancelling it would turn an ended request into an
// explicitly cancelled one. So a request whose finish is under way, with no
// task of a new attempt running, is left as it ends.
inline std::function<void()> cancelWhileRunning(std::shared_ptr<Request> request) {
    return [request = std::move(request)] {
        const auto task = request->lastTask();
        const bool taskRunning = task && task->state() != platform::URLSessionTask::State::completed;
        if (request->hasFinishInProgress() && !taskRunning) return;
        request->cancel();
    };
}

} // namespace dz
