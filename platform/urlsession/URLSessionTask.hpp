#pragma once
#include "platform/foundation/Data.hpp"
#include "platform/foundation/Error.hpp"
#include "platform/foundation/URLRequest.hpp"
#include "platform/foundation/URLResponse.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace platform {

class OperationQueue;
class URLSessionTask;

// What a task's calls are forwarded to. The URL session's transfer engine is
// one; a task made without one (as test fakes are) only changes its own state.
// Every call only records a command: none blocks and none calls back on the
// caller's thread, because callers hold their own locks around these calls.
class URLSessionTaskDriver {
public:
    virtual ~URLSessionTaskDriver() = default;
    virtual void resumeTask(const std::shared_ptr<URLSessionTask>& task) = 0;
    virtual void suspendTask(const std::shared_ptr<URLSessionTask>& task) = 0;
    virtual void cancelTask(const std::shared_ptr<URLSessionTask>& task) = 0;
    // Download tasks: stop keeping the partial file and hand its resume data
    // (or nothing) to `completion`, later, on another thread.
    virtual void cancelProducingResumeData(const std::shared_ptr<URLSessionTask>& task,
                                           std::function<void(std::optional<Data>)> completion) = 0;
};

// A unit of work of a URL session. Identity is the object: tasks are held by
// shared pointer and compare by address. State and counters may be read from
// any thread.
class URLSessionTask : public std::enable_shared_from_this<URLSessionTask> {
public:
    enum class State { running = 0, suspended = 1, canceling = 2, completed = 3 };
    enum class Kind { data, upload, download, webSocket };

    // Tasks start suspended.
    // `answerQueue` answers, later, the calls the driver can no longer take
    // (its session has gone); a task of a fake session has none.
    URLSessionTask(Kind kind, std::uint64_t taskIdentifier, std::optional<URLRequest> originalRequest,
                   std::weak_ptr<URLSessionTaskDriver> driver = {}, std::shared_ptr<OperationQueue> answerQueue = {});
    virtual ~URLSessionTask();
    URLSessionTask(const URLSessionTask&) = delete;
    URLSessionTask& operator=(const URLSessionTask&) = delete;

    Kind kind() const { return kind_; }
    std::uint64_t taskIdentifier() const { return identifier_; }
    State state() const { return state_.load(std::memory_order_acquire); }

    std::optional<URLRequest> originalRequest() const;
    // The request of the hop in flight (follows redirects).
    std::optional<URLRequest> currentRequest() const;
    std::shared_ptr<const URLResponse> response() const;
    ErrorPtr error() const;

    std::int64_t countOfBytesSent() const { return sent_.load(std::memory_order_relaxed); }
    // -1 when unknown (a streamed body).
    std::int64_t countOfBytesExpectedToSend() const { return expectedToSend_.load(std::memory_order_relaxed); }
    std::int64_t countOfBytesReceived() const { return received_.load(std::memory_order_relaxed); }
    // -1 when unknown.
    std::int64_t countOfBytesExpectedToReceive() const {
        return expectedToReceive_.load(std::memory_order_relaxed);
    }

    std::string taskDescription() const;
    void setTaskDescription(std::string text);

    virtual void resume();
    // A pause: the transfer stops reading and writing until resumed.
    virtual void suspend();
    virtual void cancel();

protected:
    // For the engine and for fakes that play it.
    void setState(State state) { state_.store(state, std::memory_order_release); }
    // Moves to `to` only from `from`; answers whether it did.
    bool transitionState(State from, State to);
    void setCurrentRequest(std::optional<URLRequest> request);
    void setResponse(std::shared_ptr<const URLResponse> response);
    void setError(ErrorPtr error);
    void setCountOfBytesSent(std::int64_t n) { sent_.store(n, std::memory_order_relaxed); }
    void setCountOfBytesExpectedToSend(std::int64_t n) { expectedToSend_.store(n, std::memory_order_relaxed); }
    void setCountOfBytesReceived(std::int64_t n) { received_.store(n, std::memory_order_relaxed); }
    void setCountOfBytesExpectedToReceive(std::int64_t n) {
        expectedToReceive_.store(n, std::memory_order_relaxed);
    }
    std::shared_ptr<URLSessionTaskDriver> driver() const { return driver_.lock(); }
    // Runs `answer` later on the answer queue, as the session would have
    // answered (the caller may hold a lock); false when the task has none.
    bool answerLater(std::function<void()> answer) const;
    // True when the task was made by a session that has since gone.
    bool sessionHasGone() const;
    // Ends a task that can no longer run as cancelled (state and error).
    void endAsCancelledWithoutSession();

private:
    friend struct URLSessionTaskAccess;
    const Kind kind_;
    const std::uint64_t identifier_;
    const std::optional<URLRequest> original_;
    const std::weak_ptr<URLSessionTaskDriver> driver_;
    const std::shared_ptr<OperationQueue> answerQueue_;
    std::atomic<State> state_{State::suspended};
    std::atomic<std::int64_t> sent_{0};
    std::atomic<std::int64_t> expectedToSend_{0};
    std::atomic<std::int64_t> received_{0};
    std::atomic<std::int64_t> expectedToReceive_{-1};
    mutable std::mutex mutex_;
    std::optional<URLRequest> current_;
    std::shared_ptr<const URLResponse> response_;
    ErrorPtr error_;
    std::string description_;
};

class URLSessionDataTask : public URLSessionTask {
public:
    URLSessionDataTask(std::uint64_t taskIdentifier, URLRequest request, std::weak_ptr<URLSessionTaskDriver> driver = {})
        : URLSessionTask(Kind::data, taskIdentifier, std::move(request), std::move(driver)) {}

protected:
    URLSessionDataTask(Kind kind, std::uint64_t taskIdentifier, URLRequest request,
                       std::weak_ptr<URLSessionTaskDriver> driver)
        : URLSessionTask(kind, taskIdentifier, std::move(request), std::move(driver)) {}
};

// An upload is a data task whose body comes from data, a file or a stream.
class URLSessionUploadTask : public URLSessionDataTask {
public:
    URLSessionUploadTask(std::uint64_t taskIdentifier, URLRequest request, std::weak_ptr<URLSessionTaskDriver> driver = {})
        : URLSessionDataTask(Kind::upload, taskIdentifier, std::move(request), std::move(driver)) {}
};

class URLSessionDownloadTask : public URLSessionTask {
    static std::optional<URLRequest> noRequest() { return std::nullopt; }

public:
    // A task made from resume data has the original request the data recorded.
    explicit URLSessionDownloadTask(std::uint64_t taskIdentifier, std::weak_ptr<URLSessionTaskDriver> driver = {})
        : URLSessionTask(Kind::download, taskIdentifier, noRequest(), std::move(driver)) {}
    // Without an answer queue (a task of a fake session) a call the driver
    // can no longer take is answered at once.
    URLSessionDownloadTask(std::uint64_t taskIdentifier, std::optional<URLRequest> request,
                           std::weak_ptr<URLSessionTaskDriver> driver = {},
                           std::shared_ptr<OperationQueue> answerQueue = {})
        : URLSessionTask(Kind::download, taskIdentifier, std::move(request), std::move(driver), std::move(answerQueue)) {}

    // Cancels the task; `completion` later receives the resume data, or nothing
    // when the download cannot be resumed (no validator, a content-encoded
    // body, no bytes yet, or the task already ended). Called once, on another thread.
    virtual void cancelByProducingResumeData(std::function<void(std::optional<Data>)> completion);
};

} // namespace platform
