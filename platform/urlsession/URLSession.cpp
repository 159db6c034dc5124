/*
 * The base URL session that test fakes build on. It keeps a configuration and a delegate queue,
 * both fixed at construction, and a delegate and description that share one mutex. Its tasks get
 * no driver, so resuming, suspending or cancelling them only changes their own state. The
 * invalidation methods do nothing here; a subclass overrides them.
 */
#include "platform/urlsession/URLSession.hpp"

namespace platform {

URLSession::URLSession(URLSessionConfiguration configuration, std::shared_ptr<URLSessionDelegate> delegate,
                       std::shared_ptr<OperationQueue> delegateQueue)
    : configuration_(std::move(configuration)), delegateQueue_(std::move(delegateQueue)),
      delegate_(std::move(delegate)) {}

URLSession::~URLSession() = default;

// The shared pointer is copied while the lock is held, so the caller keeps the delegate alive even
// if releaseDelegate runs at the same moment.
std::shared_ptr<URLSessionDelegate> URLSession::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_;
}

// The pointer is swapped out under the lock, and `old` drops it only after the lock is released.
// The delegate's destructor therefore runs without mutex_ held; a destructor calling back into
// delegate() would otherwise try to lock the non-recursive mutex again.
void URLSession::releaseDelegate() {
    std::shared_ptr<URLSessionDelegate> old;
    {
        std::lock_guard lock(mutex_);
        old.swap(delegate_);
    }
}

std::string URLSession::sessionDescription() const {
    std::lock_guard lock(mutex_);
    return description_;
}

void URLSession::setSessionDescription(std::string text) {
    std::lock_guard lock(mutex_);
    description_ = std::move(text);
}

// The base session (what fakes build on) makes tasks without a driver: their
// calls only move their own state.
std::shared_ptr<URLSessionDataTask> URLSession::dataTask(const URLRequest& request) {
    // Identifiers come from nextTaskIdentifier, which adds one to the value fetch_add returns: the
    // first task gets 1, the second 2.
    return std::make_shared<URLSessionDataTask>(nextTaskIdentifier(), request);
}

std::shared_ptr<URLSessionUploadTask> URLSession::uploadTask(const URLRequest& request, const Data&) {
    return std::make_shared<URLSessionUploadTask>(nextTaskIdentifier(), request);
}

std::shared_ptr<URLSessionUploadTask> URLSession::uploadTask(const URLRequest& request, const URL&) {
    return std::make_shared<URLSessionUploadTask>(nextTaskIdentifier(), request);
}

std::shared_ptr<URLSessionUploadTask> URLSession::uploadTaskWithStreamedRequest(const URLRequest& request) {
    return std::make_shared<URLSessionUploadTask>(nextTaskIdentifier(), request);
}

std::shared_ptr<URLSessionDownloadTask> URLSession::downloadTask(const URLRequest& request) {
    return std::make_shared<URLSessionDownloadTask>(nextTaskIdentifier(), request);
}

// The resume data is not read, so the task has no original request.
std::shared_ptr<URLSessionDownloadTask> URLSession::downloadTaskWithResumeData(const Data&) {
    return std::make_shared<URLSessionDownloadTask>(nextTaskIdentifier());
}

std::shared_ptr<URLSessionWebSocketTask> URLSession::webSocketTask(const URLRequest& request) {
    return std::make_shared<URLSessionWebSocketTask>(nextTaskIdentifier(), request);
}

// No tasks are tracked here, so there is nothing to cancel, and the delegate never hears
// didBecomeInvalid from these base versions.
void URLSession::invalidateAndCancel() {}
void URLSession::finishTasksAndInvalidate() {}

} // namespace platform
