/*
 * Turns a request's event handlers into StreamOf sequences: HTTP responses, upload and download
 * progress, URL requests, session tasks and cURL descriptions. Each function gives
 * makeRequestStream a callback. That callback installs one handler on the request's underlying
 * queue, and the handler yields each event to the stream's continuation.
 */
#include "net/frontends/RequestStreams.hpp"

namespace dz {

namespace {

using ProgressPtr = std::shared_ptr<platform::Progress>;

// R must offer setHTTPResponseHandler and underlyingQueue. Only the two httpResponseStream
// overloads instantiate it.
template <class R>
StreamOf<HTTPResponsePtr> responseStream(const std::shared_ptr<R>& request, BufferingPolicy bufferingPolicy) {
    // The handler is a plain one that only receives the response and returns no disposition; it
    // just yields the response.
    return detail::makeRequestStream<HTTPResponsePtr, R>(
        request, bufferingPolicy, [](R& r, const StreamOf<HTTPResponsePtr>::Continuation& continuation) {
            r.setHTTPResponseHandler(r.underlyingQueue(),
                                     PlainHTTPResponseHandler([continuation](const HTTPResponsePtr& response) {
                                         continuation.yield(response);
                                     }));
        });
}

} // namespace

StreamOf<ProgressPtr> uploadProgressStream(const std::shared_ptr<Request>& request, BufferingPolicy bufferingPolicy) {
    return detail::makeRequestStream<ProgressPtr, Request>(
        request, bufferingPolicy, [](Request& r, const StreamOf<ProgressPtr>::Continuation& continuation) {
            // The progress pointer is captured once, when the handler is installed, and the
            // callback's argument is ignored. Every element is therefore the same shared object,
            // read at its current values rather than as a snapshot.
            r.setUploadProgressHandler(r.underlyingQueue(), [continuation, progress = r.uploadProgress()](
                                                                const platform::Progress&) { continuation.yield(progress); });
        });
}

StreamOf<ProgressPtr> downloadProgressStream(const std::shared_ptr<Request>& request, BufferingPolicy bufferingPolicy) {
    return detail::makeRequestStream<ProgressPtr, Request>(
        request, bufferingPolicy, [](Request& r, const StreamOf<ProgressPtr>::Continuation& continuation) {
            // As with upload progress, the download progress pointer is taken once and yielded on
            // every callback.
            r.setDownloadProgressHandler(r.underlyingQueue(),
                                         [continuation, progress = r.downloadProgress()](const platform::Progress&) {
                                             continuation.yield(progress);
                                         });
        });
}

StreamOf<platform::URLRequest> urlRequestStream(const std::shared_ptr<Request>& request,
                                                BufferingPolicy bufferingPolicy) {
    return detail::makeRequestStream<platform::URLRequest, Request>(
        request, bufferingPolicy, [](Request& r, const StreamOf<platform::URLRequest>::Continuation& continuation) {
            r.setURLRequestHandler(r.underlyingQueue(),
                                   [continuation](const platform::URLRequest& u) { continuation.yield(u); });
        });
}

StreamOf<Request::TaskPtr> urlSessionTaskStream(const std::shared_ptr<Request>& request,
                                                BufferingPolicy bufferingPolicy) {
    return detail::makeRequestStream<Request::TaskPtr, Request>(
        request, bufferingPolicy, [](Request& r, const StreamOf<Request::TaskPtr>::Continuation& continuation) {
            r.setURLSessionTaskHandler(r.underlyingQueue(),
                                       [continuation](const Request::TaskPtr& task) { continuation.yield(task); });
        });
}

StreamOf<std::string> cURLDescriptionStream(const std::shared_ptr<Request>& request, BufferingPolicy bufferingPolicy) {
    return detail::makeRequestStream<std::string, Request>(
        request, bufferingPolicy, [](Request& r, const StreamOf<std::string>::Continuation& continuation) {
            r.registerCURLHandler(r.underlyingQueue(),
                                  [continuation](const std::string& text) { continuation.yield(text); });
        });
}

StreamOf<HTTPResponsePtr> httpResponseStream(const std::shared_ptr<DataRequest>& request,
                                             BufferingPolicy bufferingPolicy) {
    // Data and data-stream requests share the responseStream template. The other streams above
    // take any Request.
    return responseStream(request, bufferingPolicy);
}

StreamOf<HTTPResponsePtr> httpResponseStream(const std::shared_ptr<DataStreamRequest>& request,
                                             BufferingPolicy bufferingPolicy) {
    return responseStream(request, bufferingPolicy);
}

} // namespace dz
