#pragma once
#include "platform/dispatch/OperationQueue.hpp"
#include "platform/foundation/Data.hpp"
#include "platform/foundation/URL.hpp"
#include "platform/foundation/URLRequest.hpp"
#include "platform/urlsession/URLSessionConfiguration.hpp"
#include "platform/urlsession/URLSessionDelegate.hpp"
#include "platform/urlsession/URLSessionTask.hpp"
#include "platform/urlsession/URLSessionWebSocketTask.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

namespace platform {

// A URL session: makes tasks and runs them on a transfer thread of its own,
// delivering every event to its delegate on the delegate queue. The session
// keeps its delegate until it has become invalid.
class URLSession : public std::enable_shared_from_this<URLSession> {
public:
    using ResponseDisposition = URLSessionResponseDisposition;
    using AuthChallengeDisposition = platform::AuthChallengeDisposition;

    // A session on the real transfer engine. Without a delegate queue one is
    // made (serial, on a queue of its own). Throws std::system_error when the
    // session cannot get its transfer thread or the socket that wakes it.
    static std::shared_ptr<URLSession> make(const URLSessionConfiguration& configuration,
                                            std::shared_ptr<URLSessionDelegate> delegate,
                                            std::shared_ptr<OperationQueue> delegateQueue);

    virtual ~URLSession();
    URLSession(const URLSession&) = delete;
    URLSession& operator=(const URLSession&) = delete;

    // A copy: changing it changes nothing here.
    URLSessionConfiguration configuration() const { return configuration_; }
    const std::shared_ptr<OperationQueue>& delegateQueue() const { return delegateQueue_; }
    std::shared_ptr<URLSessionDelegate> delegate() const;
    std::string sessionDescription() const;
    void setSessionDescription(std::string text);

    // Tasks start suspended. A task made after invalidation fails with
    // "cancelled" when resumed.
    virtual std::shared_ptr<URLSessionDataTask> dataTask(const URLRequest& request);
    virtual std::shared_ptr<URLSessionUploadTask> uploadTask(const URLRequest& request, const Data& body);
    virtual std::shared_ptr<URLSessionUploadTask> uploadTask(const URLRequest& request, const URL& fileURL);
    // The body comes from the delegate's needNewBodyStream (or the request's own stream).
    virtual std::shared_ptr<URLSessionUploadTask> uploadTaskWithStreamedRequest(const URLRequest& request);
    virtual std::shared_ptr<URLSessionDownloadTask> downloadTask(const URLRequest& request);
    // Invalid resume data gives a task that fails with an error when resumed.
    virtual std::shared_ptr<URLSessionDownloadTask> downloadTaskWithResumeData(const Data& resumeData);
    // A web-socket connection to a ws:// or wss:// URL (http/https are taken as
    // ws/wss); the request's headers go into the opening handshake.
    virtual std::shared_ptr<URLSessionWebSocketTask> webSocketTask(const URLRequest& request);

    // Cancels every task; the delegate then hears didBecomeInvalid, last.
    virtual void invalidateAndCancel();
    // Lets running tasks finish, refuses new ones; didBecomeInvalid comes last.
    virtual void finishTasksAndInvalidate();

protected:
    // For subclasses (test fakes): no transfer engine is started.
    URLSession(URLSessionConfiguration configuration, std::shared_ptr<URLSessionDelegate> delegate,
               std::shared_ptr<OperationQueue> delegateQueue);
    std::uint64_t nextTaskIdentifier() { return nextIdentifier_.fetch_add(1) + 1; }
    void releaseDelegate();

private:
    const URLSessionConfiguration configuration_;
    const std::shared_ptr<OperationQueue> delegateQueue_;
    mutable std::mutex mutex_;
    std::shared_ptr<URLSessionDelegate> delegate_;
    std::string description_;
    std::atomic<std::uint64_t> nextIdentifier_{0};
};

} // namespace platform
