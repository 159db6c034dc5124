#pragma once
#include "platform/foundation/Data.hpp"
#include "platform/foundation/Error.hpp"
#include "platform/foundation/HTTPURLResponse.hpp"
#include "platform/foundation/InputStream.hpp"
#include "platform/foundation/URL.hpp"
#include "platform/foundation/URLRequest.hpp"
#include "platform/urlsession/URLAuthenticationChallenge.hpp"
#include "platform/urlsession/URLCache.hpp"
#include "platform/urlsession/URLSessionTask.hpp"
#include "platform/urlsession/URLSessionTaskMetrics.hpp"
#include "platform/urlsession/URLSessionWebSocketTask.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace platform {

class URLSession;

enum class URLSessionResponseDisposition { cancel = 0, allow = 1, becomeDownload = 2, becomeStream = 3 };

// Everything a URL session tells its delegate. All calls arrive on the
// session's delegate queue, one at a time, in the order the transfer produced
// them. Each method has the default behaviour of a delegate that does not
// implement it. Completion handlers may be called once, later, from any
// thread; further calls are ignored. The transfer waits for them where it must.
class URLSessionDelegate {
public:
    using ChallengeCompletion = std::function<void(AuthChallengeDisposition, std::optional<URLCredential>)>;
    using StreamCompletion = std::function<void(std::shared_ptr<InputStream>)>;
    using RedirectCompletion = std::function<void(std::optional<URLRequest>)>;
    using ResponseCompletion = std::function<void(URLSessionResponseDisposition)>;
    using CacheCompletion = std::function<void(std::optional<CachedURLResponse>)>;
    using TaskPtr = std::shared_ptr<URLSessionTask>;
    using DataTaskPtr = std::shared_ptr<URLSessionDataTask>;
    using DownloadTaskPtr = std::shared_ptr<URLSessionDownloadTask>;
    using WebSocketTaskPtr = std::shared_ptr<URLSessionWebSocketTask>;

    virtual ~URLSessionDelegate() = default;

    // Last callback of a session, after every task completed.
    virtual void didBecomeInvalid(URLSession& session, const ErrorPtr& error);

    // Server trust (each new TLS connection, before any request byte) and HTTP
    // authentication (a 401 with WWW-Authenticate).
    virtual void didReceiveChallenge(URLSession& session, const TaskPtr& task,
                                     const URLAuthenticationChallenge& challenge, ChallengeCompletion completion);
    virtual void didSendBodyData(URLSession& session, const TaskPtr& task, std::int64_t bytesSent,
                                 std::int64_t totalBytesSent, std::int64_t totalBytesExpectedToSend);
    // Streamed uploads: the body stream, asked before the first body byte.
    virtual void needNewBodyStream(URLSession& session, const TaskPtr& task, StreamCompletion completion);
    // The proposed request follows the usual rules; nothing stops the task at
    // the 3xx, which becomes its response.
    virtual void willPerformHTTPRedirection(URLSession& session, const TaskPtr& task,
                                            const std::shared_ptr<const HTTPURLResponse>& response,
                                            const URLRequest& newRequest, RedirectCompletion completion);
    // Exactly once per task, before its completion.
    virtual void didFinishCollectingMetrics(URLSession& session, const TaskPtr& task,
                                            const URLSessionTaskMetrics& metrics);
    // Exactly once per task. An HTTP error status is a response, not an error.
    virtual void didCompleteWithError(URLSession& session, const TaskPtr& task, const ErrorPtr& error);

    // Data and upload tasks. The transfer waits for the disposition.
    virtual void didReceiveResponse(URLSession& session, const DataTaskPtr& task,
                                    const std::shared_ptr<const URLResponse>& response,
                                    ResponseCompletion completion);
    virtual void didReceiveData(URLSession& session, const DataTaskPtr& task, const Data& data);
    // Only with a cache and a cacheable response; completion waits for the answer.
    virtual void willCacheResponse(URLSession& session, const DataTaskPtr& task,
                                   const CachedURLResponse& proposedResponse, CacheCompletion completion);

    // Download tasks.
    virtual void didResumeAtOffset(URLSession& session, const DownloadTaskPtr& task, std::int64_t fileOffset,
                                   std::int64_t expectedTotalBytes);
    virtual void didWriteData(URLSession& session, const DownloadTaskPtr& task, std::int64_t bytesWritten,
                              std::int64_t totalBytesWritten, std::int64_t totalBytesExpectedToWrite);
    // The file at `location` is removed when this returns: move it away first.
    virtual void didFinishDownloadingTo(URLSession& session, const DownloadTaskPtr& task, const URL& location);

    // Web-socket tasks: the handshake succeeded, with the protocol the server
    // chose (if any); later the connection closed, with the close code and
    // reason (received, or the ones our side sent).
    virtual void didOpenWithProtocol(URLSession& session, const WebSocketTaskPtr& task,
                                     const std::optional<std::string>& protocol);
    virtual void didCloseWithCode(URLSession& session, const WebSocketTaskPtr& task,
                                  URLSessionWebSocketTask::CloseCode closeCode, const std::optional<Data>& reason);
};

} // namespace platform
