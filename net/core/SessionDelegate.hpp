/*
 * Declares the delegate that a session installs on its platform URL session, overriding each task
 * callback it handles. It reaches its session only through a weakly held SessionStateProvider, so
 * stateProvider() yields null once that provider is gone. It shares the EventMonitor it reports
 * to. ChallengeEvaluation carries the result of evaluate, so that didReceiveChallenge can answer
 * the challenge's completion and keep any error apart from the answer.
 */
#pragma once
#include "net/core/DZError.hpp"
#include "net/core/SessionStateProvider.hpp"
#include "platform/urlsession/URLSessionDelegate.hpp"

#include <memory>
#include <optional>

namespace dz {

// Only declared here, because the delegate holds the monitor solely through a shared pointer.
class EventMonitor;

// The delegate a session installs on its URL session. Each callback is
// reported to the session's monitor first, then handed to the request that
// owns the task (found through the session), or to the request's or the
// session's policy; every completion handler is answered exactly once.
// Callbacks arrive on the session's root queue.
class SessionDelegate : public platform::URLSessionDelegate {
public:
    struct ChallengeEvaluation {
        // The answer handed to the challenge's completion handler.
        platform::AuthChallengeDisposition disposition;
        // Sent with the disposition when present; empty when no credential applies.
        std::optional<platform::URLCredential> credential;
        // Set only when the evaluation failed; it is kept separate from the disposition so the
        // request can record why.
        std::optional<DZError> error;
    };

    // Starts with no provider and no monitor; both setters must run before the delegate can reach
    // a session or report anything.
    SessionDelegate() = default;

    // Held weakly so the delegate does not keep the provider alive; replacing it drops the earlier
    // one.
    void setStateProvider(std::weak_ptr<SessionStateProvider> provider) { stateProvider_ = std::move(provider); }
    // Locks the weak pointer on each call; callers get null after the provider is destroyed and
    // must check for it.
    std::shared_ptr<SessionStateProvider> stateProvider() const { return stateProvider_.lock(); }
    // Shared ownership: the monitor stays alive as long as the delegate holds it, even if everyone
    // else lets it go.
    void setEventMonitor(std::shared_ptr<EventMonitor> monitor) { eventMonitor_ = std::move(monitor); }
    // Returns a reference to the stored pointer, which is null until setEventMonitor is called.
    const std::shared_ptr<EventMonitor>& eventMonitor() const { return eventMonitor_; }

    // How a challenge is answered, and the error it leaves on the request.
    ChallengeEvaluation evaluate(const platform::URLAuthenticationChallenge& challenge, const TaskPtr& task);

    void didBecomeInvalid(platform::URLSession& session, const platform::ErrorPtr& error) override;
    void didReceiveChallenge(platform::URLSession& session, const TaskPtr& task,
                             const platform::URLAuthenticationChallenge& challenge,
                             ChallengeCompletion completion) override;
    void didSendBodyData(platform::URLSession& session, const TaskPtr& task, std::int64_t bytesSent,
                         std::int64_t totalBytesSent, std::int64_t totalBytesExpectedToSend) override;
    void needNewBodyStream(platform::URLSession& session, const TaskPtr& task, StreamCompletion completion) override;
    void willPerformHTTPRedirection(platform::URLSession& session, const TaskPtr& task,
                                    const std::shared_ptr<const platform::HTTPURLResponse>& response,
                                    const platform::URLRequest& newRequest, RedirectCompletion completion) override;
    void didFinishCollectingMetrics(platform::URLSession& session, const TaskPtr& task,
                                    const platform::URLSessionTaskMetrics& metrics) override;
    void didCompleteWithError(platform::URLSession& session, const TaskPtr& task,
                              const platform::ErrorPtr& error) override;
    void didReceiveResponse(platform::URLSession& session, const DataTaskPtr& task,
                            const std::shared_ptr<const platform::URLResponse>& response,
                            ResponseCompletion completion) override;
    void didReceiveData(platform::URLSession& session, const DataTaskPtr& task, const platform::Data& data) override;
    void willCacheResponse(platform::URLSession& session, const DataTaskPtr& task,
                           const platform::CachedURLResponse& proposedResponse, CacheCompletion completion) override;
    void didResumeAtOffset(platform::URLSession& session, const DownloadTaskPtr& task, std::int64_t fileOffset,
                           std::int64_t expectedTotalBytes) override;
    void didWriteData(platform::URLSession& session, const DownloadTaskPtr& task, std::int64_t bytesWritten,
                      std::int64_t totalBytesWritten, std::int64_t totalBytesExpectedToWrite) override;
    void didFinishDownloadingTo(platform::URLSession& session, const DownloadTaskPtr& task,
                                const platform::URL& location) override;
    // Web-socket open and close reach the request only; monitors hear nothing.
    void didOpenWithProtocol(platform::URLSession& session, const WebSocketTaskPtr& task,
                             const std::optional<std::string>& protocol) override;
    void didCloseWithCode(platform::URLSession& session, const WebSocketTaskPtr& task,
                          platform::URLSessionWebSocketTask::CloseCode closeCode,
                          const std::optional<platform::Data>& reason) override;

private:
    // Resolves the Request that owns `task` by asking the state provider, which is locked first.
    std::shared_ptr<Request> requestFor(const TaskPtr& task) const;

    // Empty until setStateProvider is called, and expires when the provider is destroyed.
    std::weak_ptr<SessionStateProvider> stateProvider_;
    // Null until setEventMonitor is called.
    std::shared_ptr<EventMonitor> eventMonitor_;
};

} // namespace dz
