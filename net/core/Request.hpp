#pragma once
#include "net/core/DZError.hpp"
#include "net/core/Protected.hpp"
#include "net/core/RequestDelegate.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/Data.hpp"
#include "platform/foundation/HTTPURLResponse.hpp"
#include "platform/foundation/InputStream.hpp"
#include "platform/foundation/Progress.hpp"
#include "platform/foundation/URLRequest.hpp"
#include "platform/foundation/UUID.hpp"
#include "platform/urlsession/URLCredential.hpp"
#include "platform/urlsession/URLSessionTask.hpp"
#include "platform/urlsession/URLSessionTaskMetrics.hpp"
#include "platform/urlsession/URLSessionWebSocketTask.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace platform {
class URLSession;
}

namespace dz {

class EventMonitor;
class RequestInterceptor;
class RedirectHandler;
class CachedResponseHandler;
class URLRequestConvertible;
class Session;

// One logical request across all its attempts: the URL requests and tasks
// made for it, their metrics, its error, its handlers and its state machine.
//
// Requests live in std::shared_ptr. Every piece of work a request hands to a
// queue keeps the request alive until it has run, so dropping the caller's
// last reference never loses a pending callback. The request holds its
// session only weakly.
//
// All changing state sits in `mutableState`, behind one lock that is held
// for one short step and never while a caller's handler, a monitor or the
// delegate runs.
class Request : public std::enable_shared_from_this<Request> {
public:
    enum class State : std::uint8_t { initialized = 0, resumed = 1, suspended = 2, cancelled = 3, finished = 4 };
    enum class ResponseDisposition { allow, cancel };

    // Names of the notifications posted for the life-cycle steps of every
    // request (see DurizovadNotifications).
    static constexpr const char* didResumeNotification = "org.durizovad.notification.name.request.didResume";
    static constexpr const char* didSuspendNotification = "org.durizovad.notification.name.request.didSuspend";
    static constexpr const char* didCancelNotification = "org.durizovad.notification.name.request.didCancel";
    static constexpr const char* didFinishNotification = "org.durizovad.notification.name.request.didFinish";
    static constexpr const char* didResumeTaskNotification = "org.durizovad.notification.name.request.didResumeTask";
    static constexpr const char* didSuspendTaskNotification = "org.durizovad.notification.name.request.didSuspendTask";
    static constexpr const char* didCancelTaskNotification = "org.durizovad.notification.name.request.didCancelTask";
    static constexpr const char* didCompleteTaskNotification =
        "org.durizovad.notification.name.request.didCompleteTask";

    using TaskPtr = std::shared_ptr<platform::URLSessionTask>;
    using ProgressHandler = std::function<void(const platform::Progress&)>;
    using Work = std::function<void()>;

    struct ProgressHandlerEntry {
        ProgressHandler handler;
        platform::DispatchQueuePtr queue;
    };
    struct CURLHandlerEntry {
        platform::DispatchQueuePtr queue;
        std::function<void(const std::string&)> handler;
    };
    struct URLRequestHandlerEntry {
        platform::DispatchQueuePtr queue;
        std::function<void(const platform::URLRequest&)> handler;
    };
    struct URLSessionTaskHandlerEntry {
        platform::DispatchQueuePtr queue;
        std::function<void(const TaskPtr&)> handler;
    };

    struct MutableState {
        State state = State::initialized;
        std::optional<ProgressHandlerEntry> uploadProgressHandler;
        std::optional<ProgressHandlerEntry> downloadProgressHandler;
        std::shared_ptr<RedirectHandler> redirectHandler;
        std::shared_ptr<CachedResponseHandler> cachedResponseHandler;
        std::optional<CURLHandlerEntry> cURLHandler;
        std::optional<URLRequestHandlerEntry> urlRequestHandler;
        std::optional<URLSessionTaskHandlerEntry> urlSessionTaskHandler;
        std::vector<Work> responseSerializers;
        std::vector<Work> responseSerializerCompletions;
        bool responseSerializerProcessingFinished = false;
        std::optional<platform::URLCredential> credential;
        std::vector<platform::URLRequest> requests;
        std::vector<TaskPtr> tasks;
        // Each shared as it was gathered: the response records hand the last
        // one on as it is, without copying its transactions.
        std::vector<std::shared_ptr<const platform::URLSessionTaskMetrics>> metrics;
        std::int64_t retryCount = 0;
        std::optional<DZError> error;
        bool isFinishing = false;
        // From a retry's new attempt until its finish. A serializer that asked
        // for the retry left its pass waiting for that attempt; a serializer
        // registered meanwhile joins that pass instead of starting one that
        // would serve the half-done attempt.
        bool retriedAttemptRunning = false;
        // Set when a finish of this attempt begins. A cancelled request ends
        // once, however many paths (its task's end, a cancel that found the
        // task ended, the session's teardown or invalidation) come to finish
        // it afterwards.
        bool finishBegun = false;
        std::vector<Work> finishHandlers;
        // The next attempt, while a retry waits out its delay.
        Work delayedRetry;
        // The last task a caller's transition moved. A task made by the
        // session is known to the request a moment before the session sets
        // it going; a transition landing in that moment has already moved it
        // to the current state, and the session leaves it be.
        TaskPtr taskMovedByTransition;
    };

    // How the session sets a request of this kind up; see `sessionSetupKind`.
    enum class SetupKind { unsupported, plain, upload, download };

    Request(platform::UUID id, platform::DispatchQueuePtr underlyingQueue,
            platform::DispatchQueuePtr serializationQueue, std::shared_ptr<EventMonitor> eventMonitor,
            std::shared_ptr<RequestInterceptor> interceptor, std::weak_ptr<RequestDelegate> delegate);
    virtual ~Request();
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;

    // Set once at construction.
    const platform::UUID& id() const { return id_; }
    const platform::DispatchQueuePtr& underlyingQueue() const { return underlyingQueue_; }
    const platform::DispatchQueuePtr& serializationQueue() const { return serializationQueue_; }
    const std::shared_ptr<EventMonitor>& eventMonitor() const { return eventMonitor_; }
    const std::shared_ptr<RequestInterceptor>& interceptor() const { return interceptor_; }
    std::shared_ptr<RequestDelegate> delegate() const { return delegate_.lock(); }
    const std::shared_ptr<platform::Progress>& uploadProgress() const { return uploadProgress_; }
    const std::shared_ptr<platform::Progress>& downloadProgress() const { return downloadProgress_; }

    // Reads, each one locked copy.
    State state() const;
    bool isInitialized() const { return state() == State::initialized; }
    bool isResumed() const { return state() == State::resumed; }
    bool isSuspended() const { return state() == State::suspended; }
    bool isCancelled() const { return state() == State::cancelled; }
    bool isFinished() const { return state() == State::finished; }
    std::optional<ProgressHandlerEntry> uploadProgressHandler() const;
    std::optional<ProgressHandlerEntry> downloadProgressHandler() const;
    std::shared_ptr<RedirectHandler> redirectHandler() const;
    std::shared_ptr<CachedResponseHandler> cachedResponseHandler() const;
    std::optional<platform::URLCredential> credential() const;
    std::vector<platform::URLRequest> requests() const;
    std::optional<platform::URLRequest> firstRequest() const;
    std::optional<platform::URLRequest> lastRequest() const;
    std::optional<platform::URLRequest> request() const { return lastRequest(); }
    // Each task's current request, as the task reports it.
    std::vector<platform::URLRequest> performedRequests() const;
    std::shared_ptr<const platform::HTTPURLResponse> response() const;
    std::vector<TaskPtr> tasks() const;
    TaskPtr firstTask() const;
    TaskPtr lastTask() const;
    TaskPtr task() const { return lastTask(); }
    std::vector<platform::URLSessionTaskMetrics> allMetrics() const;
    std::optional<platform::URLSessionTaskMetrics> firstMetrics() const;
    std::optional<platform::URLSessionTaskMetrics> lastMetrics() const;
    std::optional<platform::URLSessionTaskMetrics> metrics() const { return lastMetrics(); }
    std::int64_t retryCount() const;
    std::optional<DZError> error() const;
    void setError(std::optional<DZError> error);
    // True from the start of a finish until its serializer pass ends.
    bool hasFinishInProgress() const;
    // True while handlers added after the request's end are handed their
    // completions: the request reads as resumed then, yet it has ended.
    bool isHandingOutAfterItsEnd() const;

    // Life-cycle events. All but updateUploadProgress must run on
    // underlyingQueue; a call from elsewhere stops the process.
    virtual void didCreateInitialURLRequest(const platform::URLRequest& request);
    virtual void didFailToCreateURLRequest(const DZError& error);
    virtual void didAdaptInitialRequest(const platform::URLRequest& initial, const platform::URLRequest& adapted);
    virtual void didFailToAdaptURLRequest(const platform::URLRequest& request, const DZError& error);
    virtual void didCreateURLRequest(const platform::URLRequest& request);
    virtual void didCreateTask(const TaskPtr& task);
    virtual void didResume();
    virtual void didResumeTask(const TaskPtr& task);
    virtual void didSuspend();
    virtual void didSuspendTask(const TaskPtr& task);
    virtual void didCancel();
    virtual void didCancelTask(const TaskPtr& task);
    virtual void didGatherMetrics(const platform::URLSessionTaskMetrics& metrics);
    virtual void didFailTaskEarly(const TaskPtr& task, const DZError& error);
    virtual void didCompleteTask(const TaskPtr& task, const std::optional<DZError>& error);

    // Retry and finish (underlyingQueue).
    virtual void prepareForRetry();
    virtual void retryOrFinish(const std::optional<DZError>& error);
    virtual void finish(std::optional<DZError> error = std::nullopt);
    // Ends a pass that a serializer left waiting for a retry that will not
    // come (the request was cancelled meanwhile): the request finishes with
    // the error it holds.
    void finishAbandonedRetry();
    // The next attempt a delayed retry waits to start: whoever takes it
    // first (the delay's end, or a cancel, which must not wait for the delay)
    // runs it; it is then gone, so it runs once.
    void setDelayedRetry(Work next);
    Work takeDelayedRetry();

    // The response-serializer queue.
    virtual Work nextResponseSerializer();
    virtual void processNextResponseSerializer();
    // Registers a serializer; from any thread. A finished request runs it at
    // once (back to resumed, then finished again).
    void appendResponseSerializer(Work serializer);
    // What a serializer calls once it has its result: `completion` delivers
    // that result to the caller after every serializer of the pass has run.
    void recordResponseSerializerCompletion(Work completion);

    // Clears what one attempt produced before the next one.
    virtual void reset();
    // Any queue: the session delegate calls it for every upload progress step.
    virtual void updateUploadProgress(std::int64_t totalBytesSent, std::int64_t totalBytesExpectedToSend);

    // Every request kind makes its own kind of task; the base stops the process.
    virtual TaskPtr makeTaskForRequest(const platform::URLRequest& request, platform::URLSession& session);

    // Caller-facing transitions: from any thread; each returns the request.
    virtual std::shared_ptr<Request> cancel();
    virtual std::shared_ptr<Request> suspend();
    virtual std::shared_ptr<Request> resume();

    // Conveniences; each returns the request.
    std::shared_ptr<Request> setCredential(std::string user, std::string password,
                                           platform::URLCredentialPersistence persistence);
    std::shared_ptr<Request> setCredential(platform::URLCredential credential);
    std::shared_ptr<Request> setDownloadProgressHandler(platform::DispatchQueuePtr queue, ProgressHandler handler);
    std::shared_ptr<Request> setUploadProgressHandler(platform::DispatchQueuePtr queue, ProgressHandler handler);
    // Each at most once per request: a second one stops the process.
    std::shared_ptr<Request> setRedirectHandler(std::shared_ptr<RedirectHandler> handler);
    std::shared_ptr<Request> setCachedResponseHandler(std::shared_ptr<CachedResponseHandler> handler);
    // One-shot receiver of the request's description as a curl command.
    std::shared_ptr<Request> registerCURLHandler(platform::DispatchQueuePtr queue,
                                                 std::function<void(const std::string&)> handler);
    std::shared_ptr<Request> registerCURLHandler(std::function<void(const std::string&)> handler);
    std::shared_ptr<Request> setURLRequestHandler(platform::DispatchQueuePtr queue,
                                                  std::function<void(const platform::URLRequest&)> handler);
    std::shared_ptr<Request> setURLSessionTaskHandler(platform::DispatchQueuePtr queue,
                                                      std::function<void(const TaskPtr&)> handler);

    // Clean-up at the end of each processing pass: finish handlers run once,
    // then the session forgets the request.
    virtual void cleanup();
    // Runs once at the next clean-up (used by the asynchronous front-ends).
    void appendFinishHandler(Work handler);
    // The same in one locked step with the question whether the request has
    // already ended (finished, or cancelled with its last clean-up done):
    // then nothing is kept and the answer is false, and the caller acts at
    // once. Checking and appending separately could miss the clean-up.
    bool appendFinishHandlerUnlessEnded(Work handler);

    // The request as a curl command line, safe to paste into a shell.
    std::string cURLDescription() const;
    // "GET https://host/path (200)", or "No request created yet."
    std::string description() const;

    // Which of the session's setup paths this kind takes. Kinds the session
    // does not know answer `unsupported` and stop the process when performed.
    virtual SetupKind sessionSetupKind() const { return SetupKind::unsupported; }
    // The value the session builds this request's URL requests from (every
    // kind that starts from a URL request).
    virtual std::shared_ptr<const URLRequestConvertible> convertible() const { return nullptr; }
    // Asked once the URL request is final, on the thread that made it final:
    // may the task be created? A kind that must prepare something first (an
    // upload's body) does it here and reports its own failure.
    virtual bool shouldCreateTask() { return true; }
    // A download that continues from resume data answers them here; the
    // session then makes its task from them, without URL-request events.
    virtual std::optional<platform::Data> resumeDataToStartFrom() const { return std::nullopt; }

    // What the session delegate hands to the kinds that take part; the
    // defaults are those of a kind that does not: nothing happens, and the
    // platform gets its default answer.
    // A data task's HTTP response; `completion` answers the platform once.
    virtual void handleHTTPResponse(const std::shared_ptr<const platform::HTTPURLResponse>& response,
                                    std::function<void(ResponseDisposition)> completion);
    // Body bytes of a data task.
    virtual void handleReceivedData(const platform::Data& data);
    // A fresh body stream for a streamed upload, or none.
    virtual std::shared_ptr<platform::InputStream> bodyStreamForTask();
    // Downloads: bytes written (for a resumed download, the offset it
    // continues from) against the total expected.
    virtual void handleDownloadProgress(std::int64_t bytesWritten, std::int64_t totalBytesExpected);
    // Downloads: the task finished writing to `location`, a temporary file
    // that is gone once this returns; the kind moves it to its destination.
    virtual void handleFinishedDownload(const TaskPtr& task, const platform::URL& location);
    // Web sockets: the connection opened with the protocol the server chose,
    // and later closed with a close code and reason. On underlyingQueue.
    virtual void handleOpen(const std::optional<std::string>& protocol);
    virtual void handleClose(platform::URLSessionWebSocketTask::CloseCode closeCode,
                             const std::optional<platform::Data>& reason);

    // Makes a just-created task follow the request's state: resumed,
    // suspended or cancelled with it, under the request's lock, with the
    // matching task event dispatched. Runs on underlyingQueue.
    void updateStateForNewTask(const TaskPtr& task);

    friend bool operator==(const Request& a, const Request& b) { return a.id_ == b.id_; }

protected:
    std::shared_ptr<Request> self() { return shared_from_this(); }
    // The last metrics as the response records share them, or null.
    std::shared_ptr<const platform::URLSessionTaskMetrics> lastMetricsRecord() const;
    // Stops the process unless running on underlyingQueue.
    void preconditionOnUnderlyingQueue() const;
    // `queue` itself when it is serial, else a serial queue running its blocks
    // on it: what one handler is handed is worked on and handed over one at a
    // time and in arrival order, also on a concurrent queue of the caller's.
    static platform::DispatchQueuePtr oneAtATime(platform::DispatchQueuePtr queue);
    // What a cancel that found no running task (none yet, or only `seen`, an
    // ended one) queues on underlyingQueue: the finish, unless a task was made
    // after the cancel; that one was cancelled as it was set going, and its
    // completion finishes the request, once its task has ended.
    void finishAfterCancelWithoutTask(TaskPtr seen);
    // Queues the report that `task` was resumed, suspended or cancelled (one
    // of didResumeTask, didSuspendTask, didCancelTask); called under the state
    // lock just before that call is made to the task. Queued first, it comes
    // before the task's own end, which the call may bring about at once on a
    // transfer thread and which finishes the request: no task report comes
    // after the request's finish. It waits for the lock, so it runs only once
    // the call has been made.
    void queueTaskEvent(void (Request::*event)(const TaskPtr&), const TaskPtr& task);
    // Validators run on every task completion, in order.
    void appendValidator(Work validator);
    // Whether the request, cancelled, has begun its one finish: a cancel that
    // found its task ended finishes it at once, and what that task's end
    // still brings afterwards (its metrics and its completion) is no longer
    // the request's to take, nor to finish it again with: its handlers and
    // monitors have had its end. Under the state's lock.
    static bool endedByCancel(const MutableState& s) { return s.state == State::cancelled && s.finishBegun; }
    // Runs `body` with the state's lock held; keep it short and call no
    // handler, monitor or delegate inside.
    template <class F>
    decltype(auto) withState(F&& body) {
        return mutableState.write(std::forward<F>(body));
    }
    // A read of part of the state without copying all of it.
    template <class F>
    decltype(auto) inspectState(F&& body) const {
        return const_cast<Protected<MutableState>&>(mutableState).write(
            [&](MutableState& s) -> decltype(auto) { return body(std::as_const(s)); });
    }

    Protected<MutableState> mutableState;

private:
    struct ProgressPair;
    Request(platform::UUID id, platform::DispatchQueuePtr underlyingQueue, platform::DispatchQueuePtr serializationQueue,
            std::shared_ptr<EventMonitor> eventMonitor, std::shared_ptr<RequestInterceptor> interceptor,
            std::weak_ptr<RequestDelegate> delegate, const std::shared_ptr<ProgressPair>& progress);

    // The one transition routine behind resume, suspend and cancel.
    enum class Transition { resume, suspend, cancel };
    void transition(Transition what);
    void resumeIfStartingImmediately();
    void deliverPendingCURLDescription();

    const platform::UUID id_;
    const platform::DispatchQueuePtr underlyingQueue_;
    const platform::DispatchQueuePtr serializationQueue_;
    const std::shared_ptr<EventMonitor> eventMonitor_;
    const std::shared_ptr<RequestInterceptor> interceptor_;
    const std::weak_ptr<RequestDelegate> delegate_;
    const std::shared_ptr<platform::Progress> uploadProgress_;
    const std::shared_ptr<platform::Progress> downloadProgress_;
    Protected<std::vector<Work>> validators_;
};

using RequestPtr = std::shared_ptr<Request>;

// Sets of requests keyed by their identity.
struct RequestPtrHash {
    std::size_t operator()(const RequestPtr& r) const noexcept { return std::hash<platform::UUID>{}(r->id()); }
};
struct RequestPtrEqual {
    bool operator()(const RequestPtr& a, const RequestPtr& b) const noexcept { return a->id() == b->id(); }
};
using RequestSet = std::unordered_set<RequestPtr, RequestPtrHash, RequestPtrEqual>;

} // namespace dz
