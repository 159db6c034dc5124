#pragma once
#include "net/core/DZError.hpp"
#include "platform/dispatch/DispatchQueue.hpp"
#include "platform/foundation/Data.hpp"
#include "platform/foundation/Error.hpp"
#include "platform/foundation/HTTPURLResponse.hpp"
#include "platform/foundation/InputStream.hpp"
#include "platform/foundation/Result.hpp"
#include "platform/foundation/URL.hpp"
#include "platform/foundation/URLRequest.hpp"
#include "platform/foundation/URLResponse.hpp"
#include "platform/urlsession/URLAuthenticationChallenge.hpp"
#include "platform/urlsession/URLCache.hpp"
#include "platform/urlsession/URLSessionTask.hpp"
#include "platform/urlsession/URLSessionTaskMetrics.hpp"

#include <any>
#include <cstdint>
#include <memory>
#include <optional>

namespace platform {
class URLSession;
}

namespace dz {

class Request;
class DataRequest;
class DataStreamRequest;
class UploadRequest;
class DownloadRequest;

// Passed: nothing; failed: the error.
using ValidationResult = platform::Result<void, platform::ErrorPtr>;

// Observes everything a session and its requests do. Every event has an empty
// default, so a monitor overrides only what it cares about. Events raised
// through a session's composite monitor arrive on the monitor's own `queue`.
//
// Events whose value type varies with the serializer (parsed responses and
// stream values) carry the record in a std::any holding exactly the type the
// request kind made (for example a DataResponse<std::string, DZError>).
class EventMonitor {
public:
    using SessionPtr = std::shared_ptr<platform::URLSession>;
    using TaskPtr = std::shared_ptr<platform::URLSessionTask>;
    using DataTaskPtr = std::shared_ptr<platform::URLSessionDataTask>;
    using DownloadTaskPtr = std::shared_ptr<platform::URLSessionDownloadTask>;
    using RequestPtr = std::shared_ptr<Request>;
    using HTTPResponsePtr = std::shared_ptr<const platform::HTTPURLResponse>;

    virtual ~EventMonitor() = default;

    // Where this monitor wants its events; asked anew for every event.
    virtual platform::DispatchQueuePtr queue() const { return platform::DispatchQueue::main(); }

    // Session delegate events.
    virtual void sessionDidBecomeInvalidWithError(const SessionPtr&, const platform::ErrorPtr&) {}
    virtual void taskDidReceiveChallenge(const SessionPtr&, const TaskPtr&, const platform::URLAuthenticationChallenge&) {}
    virtual void taskDidSendBodyData(const SessionPtr&, const TaskPtr&, std::int64_t /*bytesSent*/,
                                     std::int64_t /*totalBytesSent*/, std::int64_t /*totalBytesExpectedToSend*/) {}
    virtual void taskNeedNewBodyStream(const SessionPtr&, const TaskPtr&) {}
    virtual void taskWillPerformHTTPRedirection(const SessionPtr&, const TaskPtr&, const HTTPResponsePtr&,
                                                const platform::URLRequest&) {}
    virtual void taskDidFinishCollectingMetrics(const SessionPtr&, const TaskPtr&, const platform::URLSessionTaskMetrics&) {}
    virtual void taskDidComplete(const SessionPtr&, const TaskPtr&, const platform::ErrorPtr&) {}
    virtual void taskIsWaitingForConnectivity(const SessionPtr&, const TaskPtr&) {}
    virtual void dataTaskDidReceiveResponse(const SessionPtr&, const DataTaskPtr&,
                                            const std::shared_ptr<const platform::URLResponse>&) {}
    virtual void dataTaskDidReceiveData(const SessionPtr&, const DataTaskPtr&, const platform::Data&) {}
    virtual void dataTaskWillCacheResponse(const SessionPtr&, const DataTaskPtr&, const platform::CachedURLResponse&) {}
    virtual void downloadTaskDidResumeAtOffset(const SessionPtr&, const DownloadTaskPtr&, std::int64_t /*fileOffset*/,
                                               std::int64_t /*expectedTotalBytes*/) {}
    virtual void downloadTaskDidWriteData(const SessionPtr&, const DownloadTaskPtr&, std::int64_t /*bytesWritten*/,
                                          std::int64_t /*totalBytesWritten*/, std::int64_t /*totalBytesExpectedToWrite*/) {}
    virtual void downloadTaskDidFinishDownloadingToURL(const SessionPtr&, const DownloadTaskPtr&, const platform::URL&) {}

    // Request events, raised on the request's underlying queue.
    virtual void requestDidCreateInitialURLRequest(const RequestPtr&, const platform::URLRequest&) {}
    virtual void requestDidFailToCreateURLRequestWithError(const RequestPtr&, const DZError&) {}
    virtual void requestDidAdaptInitialRequestToAdaptedRequest(const RequestPtr&, const platform::URLRequest& /*initial*/,
                                                               const platform::URLRequest& /*adapted*/) {}
    virtual void requestDidFailToAdaptURLRequestWithError(const RequestPtr&, const platform::URLRequest&, const DZError&) {}
    virtual void requestDidCreateURLRequest(const RequestPtr&, const platform::URLRequest&) {}
    virtual void requestDidCreateTask(const RequestPtr&, const TaskPtr&) {}
    virtual void requestDidGatherMetrics(const RequestPtr&, const platform::URLSessionTaskMetrics&) {}
    virtual void requestDidFailTaskEarlyWithError(const RequestPtr&, const TaskPtr&, const DZError&) {}
    virtual void requestDidCompleteTaskWithError(const RequestPtr&, const TaskPtr&, const std::optional<DZError>&) {}
    virtual void requestIsRetrying(const RequestPtr&) {}
    virtual void requestDidFinish(const RequestPtr&) {}
    virtual void requestDidResume(const RequestPtr&) {}
    virtual void requestDidResumeTask(const RequestPtr&, const TaskPtr&) {}
    virtual void requestDidSuspend(const RequestPtr&) {}
    virtual void requestDidSuspendTask(const RequestPtr&, const TaskPtr&) {}
    virtual void requestDidCancel(const RequestPtr&) {}
    virtual void requestDidCancelTask(const RequestPtr&, const TaskPtr&) {}

    // Whether the events that carry a parsed response record (wrapped in a
    // std::any, which copies it) can reach anyone: when not, the record is not
    // copied for them. Monitors that act on those events keep the default.
    virtual bool takesParsedResponses() const { return true; }

    // Events of the request kinds.
    virtual void requestDidValidateRequestResponseDataWithResult(const std::shared_ptr<DataRequest>&,
                                                                 const std::optional<platform::URLRequest>&,
                                                                 const HTTPResponsePtr&,
                                                                 const std::optional<platform::Data>&,
                                                                 const ValidationResult&) {}
    // `response`: a DataResponse<std::optional<Data>, DZError>.
    virtual void requestDidParseResponse(const std::shared_ptr<DataRequest>&, const std::any& /*response*/) {}
    // `response`: a DataResponse<T, DZError> for the serializer's T.
    virtual void requestDidParseSerializedResponse(const std::shared_ptr<DataRequest>&, const std::any& /*response*/) {}
    virtual void requestDidValidateRequestResponseWithResult(const std::shared_ptr<DataStreamRequest>&,
                                                             const std::optional<platform::URLRequest>&,
                                                             const HTTPResponsePtr&, const ValidationResult&) {}
    // `result`: a platform::Result<T, DZError> for the stream serializer's T.
    virtual void requestDidParseStreamValue(const std::shared_ptr<DataStreamRequest>&, const std::any& /*result*/) {}
    // `uploadable`: the request's UploadRequest::Uploadable.
    virtual void requestDidCreateUploadable(const std::shared_ptr<UploadRequest>&, const std::any& /*uploadable*/) {}
    virtual void requestDidFailToCreateUploadableWithError(const std::shared_ptr<UploadRequest>&, const DZError&) {}
    virtual void requestDidProvideInputStream(const std::shared_ptr<UploadRequest>&,
                                              const std::shared_ptr<platform::InputStream>&) {}
    virtual void requestDidFinishDownloadingUsingTaskWithResult(const std::shared_ptr<DownloadRequest>&, const TaskPtr&,
                                                                const platform::Result<platform::URL, DZError>&) {}
    virtual void requestDidCreateDestinationURL(const std::shared_ptr<DownloadRequest>&, const platform::URL&) {}
    virtual void requestDidValidateRequestResponseFileURLWithResult(const std::shared_ptr<DownloadRequest>&,
                                                                    const std::optional<platform::URLRequest>&,
                                                                    const HTTPResponsePtr&,
                                                                    const std::optional<platform::URL>&,
                                                                    const ValidationResult&) {}
    // `response`: a DownloadResponse<std::optional<URL>, DZError>.
    virtual void requestDidParseDownloadResponse(const std::shared_ptr<DownloadRequest>&, const std::any& /*response*/) {}
    // `response`: a DownloadResponse<T, DZError> for the serializer's T.
    virtual void requestDidParseSerializedDownloadResponse(const std::shared_ptr<DownloadRequest>&,
                                                           const std::any& /*response*/) {}
};

using EventMonitorPtr = std::shared_ptr<EventMonitor>;

} // namespace dz
