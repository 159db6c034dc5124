/*
 * Gives every delegate callback the behaviour of a delegate that ignores it. Notification methods
 * do nothing. Each method that takes a completion answers it at once with the choice that lets the
 * transfer go on unchanged. Every answer first checks that the std::function is non-empty, because
 * calling an empty one throws std::bad_function_call. A subclass overrides only the callbacks it
 * needs.
 */
#include "platform/urlsession/URLSessionDelegate.hpp"

namespace platform {

// The behaviour of a delegate that implements none of these. A completion
// given empty is nobody to answer, here and in the library's own delegate.
void URLSessionDelegate::didBecomeInvalid(URLSession&, const ErrorPtr&) {}
void URLSessionDelegate::didReceiveChallenge(URLSession&, const TaskPtr&, const URLAuthenticationChallenge&,
                                             ChallengeCompletion completion) {
    // Default handling is chosen with no credential attached.
    if (completion) completion(AuthChallengeDisposition::performDefaultHandling, std::nullopt);
}
void URLSessionDelegate::didSendBodyData(URLSession&, const TaskPtr&, std::int64_t, std::int64_t, std::int64_t) {}
void URLSessionDelegate::needNewBodyStream(URLSession&, const TaskPtr&, StreamCompletion completion) {
    // A null stream means this delegate supplies no body stream.
    if (completion) completion(nullptr);
}
void URLSessionDelegate::willPerformHTTPRedirection(URLSession&, const TaskPtr&,
                                                    const std::shared_ptr<const HTTPURLResponse>&,
                                                    const URLRequest& newRequest, RedirectCompletion completion) {
    // Handing back the proposed request unchanged follows the redirect as the session built it.
    if (completion) completion(newRequest);
}
void URLSessionDelegate::didFinishCollectingMetrics(URLSession&, const TaskPtr&, const URLSessionTaskMetrics&) {}
void URLSessionDelegate::didCompleteWithError(URLSession&, const TaskPtr&, const ErrorPtr&) {}
void URLSessionDelegate::didReceiveResponse(URLSession&, const DataTaskPtr&, const std::shared_ptr<const URLResponse>&,
                                            ResponseCompletion completion) {
    // Allowing the response lets the data task go on receiving the body.
    if (completion) completion(URLSessionResponseDisposition::allow);
}
void URLSessionDelegate::didReceiveData(URLSession&, const DataTaskPtr&, const Data&) {}
void URLSessionDelegate::willCacheResponse(URLSession&, const DataTaskPtr&, const CachedURLResponse& proposed,
                                           CacheCompletion completion) {
    // The proposed response is stored exactly as offered.
    if (completion) completion(proposed);
}
void URLSessionDelegate::didResumeAtOffset(URLSession&, const DownloadTaskPtr&, std::int64_t, std::int64_t) {}
void URLSessionDelegate::didWriteData(URLSession&, const DownloadTaskPtr&, std::int64_t, std::int64_t, std::int64_t) {}
void URLSessionDelegate::didFinishDownloadingTo(URLSession&, const DownloadTaskPtr&, const URL&) {}
void URLSessionDelegate::didOpenWithProtocol(URLSession&, const WebSocketTaskPtr&, const std::optional<std::string>&) {}
void URLSessionDelegate::didCloseWithCode(URLSession&, const WebSocketTaskPtr&, URLSessionWebSocketTask::CloseCode,
                                          const std::optional<Data>&) {}

} // namespace platform
