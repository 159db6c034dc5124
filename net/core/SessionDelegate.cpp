/*
 * Receives the URL session's task callbacks and passes each on to the request mapped to that task,
 * found through the weakly held state provider. Most callbacks are also reported to the event
 * monitor when one is set. Callbacks that wait on an answer (challenge, body stream, redirect,
 * response, cache) are answered here with a default when no request or handler takes them over.
 * Credential and server trust challenges are decided in evaluate. Task completion goes through the
 * provider, which can hold it until the task's metrics are in.
 */
#include "net/core/SessionDelegate.hpp"

#include "net/core/Request.hpp"
#include "net/policies/CachedResponseHandler.hpp"
#include "net/policies/EventMonitor.hpp"
#include "net/policies/RedirectHandler.hpp"
#include "net/policies/ServerTrustManager.hpp"
#include "platform/foundation/HandlerOrNothing.hpp"
#include "platform/urlsession/URLSession.hpp"

#include <cstring>

namespace dz {

using Disposition = platform::AuthChallengeDisposition;

namespace {

// Event monitors take the session as a shared pointer, and shared_from_this yields one only while
// a std::shared_ptr owns the URL session.
std::shared_ptr<platform::URLSession> sessionPtr(platform::URLSession& session) {
    return session.shared_from_this();
}

// True only for the five listed methods, which are answered with a credential. Server trust is
// handled separately in evaluate, and any other method gets default handling.
bool usesCredentials(const std::string& method) {
    namespace M = platform::URLAuthenticationMethod;
    for (const char* known : {M::httpBasic, M::httpDigest, M::ntlm, M::negotiate, M::clientCertificate})
        if (method == known) return true;
    return false;
}

} // namespace

// Once the provider is gone, every lookup yields no request, and each callback then skips its
// request step while still answering the session.
std::shared_ptr<Request> SessionDelegate::requestFor(const TaskPtr& task) const {
    auto provider = stateProvider_.lock();
    return provider ? provider->requestForTask(task) : nullptr;
}

// Returns the disposition, an optional credential and an optional error that is meant for the
// request, not for the session.
SessionDelegate::ChallengeEvaluation SessionDelegate::evaluate(const platform::URLAuthenticationChallenge& challenge,
                                                               const TaskPtr& task) {
    const auto& space = challenge.protectionSpace();
    const auto& method = space.authenticationMethod();
    auto provider = stateProvider_.lock();

    if (usesCredentials(method)) {
        // Example: a Basic challenge with previousFailureCount 1 is rejected, so a credential that
        // already failed is not offered again. With a count of 0, the request's credential is
        // used, else the storage's default; if neither exists, default handling runs.
        if (challenge.previousFailureCount() != 0) return {Disposition::rejectProtectionSpace, std::nullopt, std::nullopt};
        if (!provider) return {Disposition::performDefaultHandling, std::nullopt, std::nullopt};
        if (auto credential = provider->credentialForTask(task, space))
            return {Disposition::useCredential, std::move(credential), std::nullopt};
        return {Disposition::performDefaultHandling, std::nullopt, std::nullopt};
    }

    // Server trust is evaluated here only when a trust manager exists and names an evaluator for
    // the host. Otherwise the platform's own evaluation applies.
    if (method == platform::URLAuthenticationMethod::serverTrust) {
        const auto& trust = space.serverTrust();
        if (!trust) return {Disposition::performDefaultHandling, std::nullopt, std::nullopt};
        auto manager = provider ? provider->serverTrustManager() : nullptr;
        if (!manager) return {Disposition::performDefaultHandling, std::nullopt, std::nullopt};
        const std::string host = space.host();
        try {
            auto evaluator = manager->serverTrustEvaluator(host);
            if (!evaluator) return {Disposition::performDefaultHandling, std::nullopt, std::nullopt};
            // The evaluator reports failure by throwing. Returning means the trust passed, and the
            // trust itself is offered back as the credential.
            evaluator->evaluate(trust, host);
            return {Disposition::useCredential, platform::URLCredential(trust), std::nullopt};
        } catch (...) {
            const auto error = currentExceptionAsError();
            return {Disposition::cancelAuthenticationChallenge, std::nullopt,
                    DZError::castFromErrorOrDefault(error, [&] {
                        return DZError::serverTrustEvaluationFailed(
                            DZError::ServerTrustFailureReason::customEvaluationFailed(error));
                    })};
        }
    }

    // Any method that is neither in the credential list nor server trust gets the platform's
    // default handling.
    return {Disposition::performDefaultHandling, std::nullopt, std::nullopt};
}

// The monitor hears of the invalidation first. The provider is then told so it can end the
// requests in flight; without a provider, only the monitor learns of it.
void SessionDelegate::didBecomeInvalid(platform::URLSession& session, const platform::ErrorPtr& error) {
    if (eventMonitor_) eventMonitor_->sessionDidBecomeInvalidWithError(sessionPtr(session), error);
    if (auto provider = stateProvider_.lock()) provider->cancelRequestsForSessionInvalidation(error);
}

void SessionDelegate::didReceiveChallenge(platform::URLSession& session, const TaskPtr& task,
                                          const platform::URLAuthenticationChallenge& challenge,
                                          ChallengeCompletion completion) {
    completion = platform::handlerOrNothing(std::move(completion));
    if (eventMonitor_) eventMonitor_->taskDidReceiveChallenge(sessionPtr(session), task, challenge);
    auto evaluation = evaluate(challenge, task);
    // The request is failed with the evaluation error before the session receives the cancel
    // disposition. The completion runs whether or not a request is found.
    if (evaluation.error)
        if (auto request = requestFor(task)) request->didFailTaskEarly(task, *evaluation.error);
    completion(evaluation.disposition, std::move(evaluation.credential));
}

void SessionDelegate::didSendBodyData(platform::URLSession& session, const TaskPtr& task, std::int64_t bytesSent,
                                      std::int64_t totalBytesSent, std::int64_t totalBytesExpectedToSend) {
    if (eventMonitor_)
        eventMonitor_->taskDidSendBodyData(sessionPtr(session), task, bytesSent, totalBytesSent, totalBytesExpectedToSend);
    // Only the running totals reach the request; the per-call bytesSent goes to the monitor alone.
    if (auto request = requestFor(task)) request->updateUploadProgress(totalBytesSent, totalBytesExpectedToSend);
}

void SessionDelegate::needNewBodyStream(platform::URLSession& session, const TaskPtr& task,
                                        StreamCompletion completion) {
    completion = platform::handlerOrNothing(std::move(completion));
    if (eventMonitor_) eventMonitor_->taskNeedNewBodyStream(sessionPtr(session), task);
    auto request = requestFor(task);
    // Without a request, the session receives a null stream.
    completion(request ? request->bodyStreamForTask() : nullptr);
}

void SessionDelegate::willPerformHTTPRedirection(platform::URLSession& session, const TaskPtr& task,
                                                 const std::shared_ptr<const platform::HTTPURLResponse>& response,
                                                 const platform::URLRequest& newRequest,
                                                 RedirectCompletion completion) {
    completion = platform::handlerOrNothing(std::move(completion));
    if (eventMonitor_) eventMonitor_->taskWillPerformHTTPRedirection(sessionPtr(session), task, response, newRequest);
    // The request's own redirect handler comes first, and the session-wide handler from the
    // provider is the fallback. With neither, the redirect is followed unchanged.
    std::shared_ptr<RedirectHandler> handler;
    if (auto request = requestFor(task)) handler = request->redirectHandler();
    if (!handler)
        if (auto provider = stateProvider_.lock()) handler = provider->redirectHandler();
    if (handler) {
        // From here the handler owns the completion and must answer it itself.
        handler->handleRedirect(task, newRequest, response, std::move(completion));
    } else {
        completion(newRequest);
    }
}

void SessionDelegate::didFinishCollectingMetrics(platform::URLSession& session, const TaskPtr& task,
                                                 const platform::URLSessionTaskMetrics& metrics) {
    if (eventMonitor_) eventMonitor_->taskDidFinishCollectingMetrics(sessionPtr(session), task, metrics);
    // Metrics reach the request before the provider is told. The provider may then run a
    // completion that was waiting for these metrics.
    if (auto request = requestFor(task)) request->didGatherMetrics(metrics);
    if (auto provider = stateProvider_.lock()) provider->didGatherMetricsForTask(task);
}

void SessionDelegate::didCompleteWithError(platform::URLSession& session, const TaskPtr& task,
                                           const platform::ErrorPtr& error) {
    if (eventMonitor_) eventMonitor_->taskDidComplete(sessionPtr(session), task, error);
    auto provider = stateProvider_.lock();
    // Without a provider there is no task map, so the request never learns the task completed.
    if (!provider) return;
    // Looked up now: the pair may be gone by the time the completion runs.
    auto request = provider->requestForTask(task);
    // The provider either runs this at once or keeps it until the task's metrics arrive. The
    // request captured above is used in both cases.
    provider->didCompleteTask(task, [request, task, error] {
        if (!request) return;
        std::optional<DZError> converted;
        // With no error, the request gets an empty optional, meaning success. A DZError passes
        // through unchanged; any other error is wrapped as sessionTaskFailed.
        if (error)
            converted = DZError::castFromErrorOrDefault(error, [&] { return DZError::sessionTaskFailed(error); });
        request->didCompleteTask(task, converted);
    });
}

void SessionDelegate::didReceiveResponse(platform::URLSession& session, const DataTaskPtr& task,
                                         const std::shared_ptr<const platform::URLResponse>& response,
                                         ResponseCompletion completion) {
    completion = platform::handlerOrNothing(std::move(completion));
    if (eventMonitor_) eventMonitor_->dataTaskDidReceiveResponse(sessionPtr(session), task, response);
    // Only HTTP responses go to a request. Any other response type, or a task with no request, is
    // allowed through.
    auto http = std::dynamic_pointer_cast<const platform::HTTPURLResponse>(response);
    auto request = http ? requestFor(task) : nullptr;
    if (!request) {
        completion(platform::URLSessionResponseDisposition::allow);
        return;
    }
    // The request decides asynchronously. Any answer other than allow becomes cancel, which stops
    // the task.
    request->handleHTTPResponse(http, [completion = std::move(completion)](Request::ResponseDisposition disposition) {
        completion(disposition == Request::ResponseDisposition::allow ? platform::URLSessionResponseDisposition::allow
                                                                      : platform::URLSessionResponseDisposition::cancel);
    });
}

void SessionDelegate::didReceiveData(platform::URLSession& session, const DataTaskPtr& task,
                                     const platform::Data& data) {
    if (eventMonitor_) eventMonitor_->dataTaskDidReceiveData(sessionPtr(session), task, data);
    if (auto request = requestFor(task)) request->handleReceivedData(data);
}

void SessionDelegate::willCacheResponse(platform::URLSession& session, const DataTaskPtr& task,
                                        const platform::CachedURLResponse& proposedResponse,
                                        CacheCompletion completion) {
    completion = platform::handlerOrNothing(std::move(completion));
    if (eventMonitor_) eventMonitor_->dataTaskWillCacheResponse(sessionPtr(session), task, proposedResponse);
    std::shared_ptr<CachedResponseHandler> handler;
    // Same order as for redirects: the request's handler, then the session's. With neither, the
    // proposed response is cached unchanged.
    if (auto request = requestFor(task)) handler = request->cachedResponseHandler();
    if (!handler)
        if (auto provider = stateProvider_.lock()) handler = provider->cachedResponseHandler();
    if (handler) {
        handler->handleCachedResponse(task, proposedResponse, std::move(completion));
    } else {
        completion(proposedResponse);
    }
}

void SessionDelegate::didResumeAtOffset(platform::URLSession& session, const DownloadTaskPtr& task,
                                        std::int64_t fileOffset, std::int64_t expectedTotalBytes) {
    if (eventMonitor_)
        eventMonitor_->downloadTaskDidResumeAtOffset(sessionPtr(session), task, fileOffset, expectedTotalBytes);
    // On resume, the offset already downloaded is reported as progress against the expected total.
    if (auto request = requestFor(task)) request->handleDownloadProgress(fileOffset, expectedTotalBytes);
}

void SessionDelegate::didWriteData(platform::URLSession& session, const DownloadTaskPtr& task,
                                   std::int64_t bytesWritten, std::int64_t totalBytesWritten,
                                   std::int64_t totalBytesExpectedToWrite) {
    if (eventMonitor_)
        eventMonitor_->downloadTaskDidWriteData(sessionPtr(session), task, bytesWritten, totalBytesWritten,
                                                totalBytesExpectedToWrite);
    if (auto request = requestFor(task)) request->handleDownloadProgress(bytesWritten, totalBytesExpectedToWrite);
}

void SessionDelegate::didFinishDownloadingTo(platform::URLSession& session, const DownloadTaskPtr& task,
                                             const platform::URL& location) {
    if (eventMonitor_) eventMonitor_->downloadTaskDidFinishDownloadingToURL(sessionPtr(session), task, location);
    if (auto request = requestFor(task)) request->handleFinishedDownload(task, location);
}

// WebSocket open and close events go only to the request; no monitor event is sent for them.
void SessionDelegate::didOpenWithProtocol(platform::URLSession&, const WebSocketTaskPtr& task,
                                          const std::optional<std::string>& protocol) {
    if (auto request = requestFor(task)) request->handleOpen(protocol);
}

void SessionDelegate::didCloseWithCode(platform::URLSession&, const WebSocketTaskPtr& task,
                                       platform::URLSessionWebSocketTask::CloseCode closeCode,
                                       const std::optional<platform::Data>& reason) {
    if (auto request = requestFor(task)) request->handleClose(closeCode, reason);
}

} // namespace dz
