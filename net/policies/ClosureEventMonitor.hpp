/*
 * Turns each EventMonitor event into a call to the field of the same name in its public Callbacks
 * struct, and does nothing for an event whose field is empty. Every override is a single
 * pass-through to the private call helper. That helper checks and copies the field, then invokes
 * it with the event's arguments in their original order. Beyond the callbacks, the monitor keeps
 * only the queue it reports through queue(). It neither stores, reorders nor queues events, so
 * callbacks see them exactly as the caller delivers them.
 */
#pragma once
#include "net/policies/EventMonitor.hpp"

#include <functional>
#include <utility>

namespace dz {

// Observes a session through optional callbacks, one per event, so a caller
// need not write a monitor type. Each event calls its callback, when one is
// set, on whatever queue delivered it (through a session: this monitor's
// `queue`). The three events whose value type varies with the serializer
// have no callback: the raw parsed-response events carry the same news.
//
// The callbacks are plain fields read without a lock: change them before the
// monitor is handed to a session, or on the monitor's own queue.
class ClosureEventMonitor : public EventMonitor {
public:
    // Callback<A, B> names std::function<void(A, B)>, so each field's parameter list matches its
    // event's override one for one. A lambda with compatible parameters can be assigned directly.
    template <class... Args>
    using Callback = std::function<void(Args...)>;

    // Fields in the order they are stored; each starts absent.
    struct Callbacks {
        // This first group mirrors the URL session's own delegate events, from session
        // invalidation through task, data-task and download-task events. Their errors arrive as
        // platform::ErrorPtr.
        Callback<const SessionPtr&, const platform::ErrorPtr&> sessionDidBecomeInvalidWithError;
        Callback<const SessionPtr&, const TaskPtr&, const platform::URLAuthenticationChallenge&> taskDidReceiveChallenge;
        // The three counts follow the override's order: sent, total, expected.
        Callback<const SessionPtr&, const TaskPtr&, std::int64_t, std::int64_t, std::int64_t> taskDidSendBodyData;
        Callback<const SessionPtr&, const TaskPtr&> taskNeedNewBodyStream;
        // Gets the redirect response and the new request the task would follow next.
        Callback<const SessionPtr&, const TaskPtr&, const HTTPResponsePtr&, const platform::URLRequest&>
            taskWillPerformHTTPRedirection;
        Callback<const SessionPtr&, const TaskPtr&, const platform::URLSessionTaskMetrics&> taskDidFinishCollectingMetrics;
        Callback<const SessionPtr&, const TaskPtr&, const platform::ErrorPtr&> taskDidComplete;
        Callback<const SessionPtr&, const TaskPtr&> taskIsWaitingForConnectivity;
        // Takes the general URLResponse, not the HTTPResponsePtr the redirection event gets, so a
        // non-HTTP response reaches this callback too.
        Callback<const SessionPtr&, const DataTaskPtr&, const std::shared_ptr<const platform::URLResponse>&>
            dataTaskDidReceiveResponse;
        Callback<const SessionPtr&, const DataTaskPtr&, const platform::Data&> dataTaskDidReceiveData;
        // Sees the proposed cached response only; unlike a CachedResponseHandler, a void callback
        // cannot replace or drop it.
        Callback<const SessionPtr&, const DataTaskPtr&, const platform::CachedURLResponse&> dataTaskWillCacheResponse;
        Callback<const SessionPtr&, const DownloadTaskPtr&, const platform::URL&> downloadTaskDidFinishDownloadingToURL;
        // Counts come in the override's order: written, total, expected. The resume event below
        // carries offset and expected.
        Callback<const SessionPtr&, const DownloadTaskPtr&, std::int64_t, std::int64_t, std::int64_t>
            downloadTaskDidWriteData;
        Callback<const SessionPtr&, const DownloadTaskPtr&, std::int64_t, std::int64_t> downloadTaskDidResumeAtOffset;

        // The request group reports the library's own request lifecycle. Its errors arrive as
        // DZError by const reference rather than as an ErrorPtr.
        Callback<const RequestPtr&, const platform::URLRequest&> requestDidCreateInitialURLRequest;
        Callback<const RequestPtr&, const DZError&> requestDidFailToCreateURLRequestWithError;
        Callback<const RequestPtr&, const platform::URLRequest&, const platform::URLRequest&>
            requestDidAdaptInitialRequestToAdaptedRequest;
        Callback<const RequestPtr&, const platform::URLRequest&, const DZError&> requestDidFailToAdaptURLRequestWithError;
        Callback<const RequestPtr&, const platform::URLRequest&> requestDidCreateURLRequest;
        Callback<const RequestPtr&, const TaskPtr&> requestDidCreateTask;
        Callback<const RequestPtr&, const platform::URLSessionTaskMetrics&> requestDidGatherMetrics;
        Callback<const RequestPtr&, const TaskPtr&, const DZError&> requestDidFailTaskEarlyWithError;
        // Unlike the early-failure event just above, the error here is optional, and it is handed
        // on unchanged, empty or not.
        Callback<const RequestPtr&, const TaskPtr&, const std::optional<DZError>&> requestDidCompleteTaskWithError;
        Callback<const RequestPtr&> requestIsRetrying;
        Callback<const RequestPtr&> requestDidFinish;
        Callback<const RequestPtr&> requestDidResume;
        Callback<const RequestPtr&, const TaskPtr&> requestDidResumeTask;
        Callback<const RequestPtr&> requestDidSuspend;
        Callback<const RequestPtr&, const TaskPtr&> requestDidSuspendTask;
        Callback<const RequestPtr&> requestDidCancel;
        Callback<const RequestPtr&, const TaskPtr&> requestDidCancelTask;

        // From here each callback takes the concrete request subclass instead of RequestPtr. The
        // validation events carry the request, response and payload as optionals or pointers, with
        // the ValidationResult last.
        Callback<const std::shared_ptr<DataRequest>&, const std::optional<platform::URLRequest>&, const HTTPResponsePtr&,
                 const std::optional<platform::Data>&, const ValidationResult&>
            requestDidValidateRequestResponseDataWithResult;
        // The parsed response comes type-erased. A callback reads it with std::any_cast to the
        // type it expects: the reference form throws std::bad_any_cast on a mismatch, and the
        // pointer form returns null.
        Callback<const std::shared_ptr<DataRequest>&, const std::any&> requestDidParseResponse;
        Callback<const std::shared_ptr<DataStreamRequest>&, const std::optional<platform::URLRequest>&,
                 const HTTPResponsePtr&, const ValidationResult&>
            requestDidValidateRequestResponseWithResult;
        // The uploadable is type-erased the same way and needs the same any_cast.
        Callback<const std::shared_ptr<UploadRequest>&, const std::any&> requestDidCreateUploadable;
        Callback<const std::shared_ptr<UploadRequest>&, const DZError&> requestDidFailToCreateUploadableWithError;
        Callback<const std::shared_ptr<UploadRequest>&, const std::shared_ptr<platform::InputStream>&>
            requestDidProvideInputStream;
        // One Result carries either a URL or a DZError, so success and failure share a single
        // event.
        Callback<const std::shared_ptr<DownloadRequest>&, const TaskPtr&, const platform::Result<platform::URL, DZError>&>
            requestDidFinishDownloadingUsingTaskWithResult;
        Callback<const std::shared_ptr<DownloadRequest>&, const platform::URL&> requestDidCreateDestinationURL;
        Callback<const std::shared_ptr<DownloadRequest>&, const std::optional<platform::URLRequest>&,
                 const HTTPResponsePtr&, const std::optional<platform::URL>&, const ValidationResult&>
            requestDidValidateRequestResponseFileURLWithResult;
        Callback<const std::shared_ptr<DownloadRequest>&, const std::any&> requestDidParseDownloadResponse;
    };

    // Explicit, so a bare queue pointer never turns into a monitor by implicit conversion.
    explicit ClosureEventMonitor(platform::DispatchQueuePtr queue);

    // Read, set or change in place.
    Callbacks callbacks;

    // Returns the queue fixed at construction; nothing in this class changes it afterwards.
    platform::DispatchQueuePtr queue() const override { return queue_; }

    // Every override below has the same shape: it passes its arguments, in the order received, to
    // the field of the same name. Adding an event therefore means adding both a field and an
    // override that names it.
    void sessionDidBecomeInvalidWithError(const SessionPtr& s, const platform::ErrorPtr& e) override {
        call(callbacks.sessionDidBecomeInvalidWithError, s, e);
    }
    void taskDidReceiveChallenge(const SessionPtr& s, const TaskPtr& t,
                                 const platform::URLAuthenticationChallenge& c) override {
        call(callbacks.taskDidReceiveChallenge, s, t, c);
    }
    // The names sent, total and expected keep the field's order. Swapping two int64_t arguments
    // here would still compile.
    void taskDidSendBodyData(const SessionPtr& s, const TaskPtr& t, std::int64_t sent, std::int64_t total,
                             std::int64_t expected) override {
        call(callbacks.taskDidSendBodyData, s, t, sent, total, expected);
    }
    void taskNeedNewBodyStream(const SessionPtr& s, const TaskPtr& t) override {
        call(callbacks.taskNeedNewBodyStream, s, t);
    }
    void taskWillPerformHTTPRedirection(const SessionPtr& s, const TaskPtr& t, const HTTPResponsePtr& r,
                                        const platform::URLRequest& n) override {
        call(callbacks.taskWillPerformHTTPRedirection, s, t, r, n);
    }
    void taskDidFinishCollectingMetrics(const SessionPtr& s, const TaskPtr& t,
                                        const platform::URLSessionTaskMetrics& m) override {
        call(callbacks.taskDidFinishCollectingMetrics, s, t, m);
    }
    void taskDidComplete(const SessionPtr& s, const TaskPtr& t, const platform::ErrorPtr& e) override {
        call(callbacks.taskDidComplete, s, t, e);
    }
    void taskIsWaitingForConnectivity(const SessionPtr& s, const TaskPtr& t) override {
        call(callbacks.taskIsWaitingForConnectivity, s, t);
    }
    // The response pointer is forwarded as is, without any cast to HTTPURLResponse.
    void dataTaskDidReceiveResponse(const SessionPtr& s, const DataTaskPtr& t,
                                    const std::shared_ptr<const platform::URLResponse>& r) override {
        call(callbacks.dataTaskDidReceiveResponse, s, t, r);
    }
    void dataTaskDidReceiveData(const SessionPtr& s, const DataTaskPtr& t, const platform::Data& d) override {
        call(callbacks.dataTaskDidReceiveData, s, t, d);
    }
    void dataTaskWillCacheResponse(const SessionPtr& s, const DataTaskPtr& t,
                                   const platform::CachedURLResponse& c) override {
        call(callbacks.dataTaskWillCacheResponse, s, t, c);
    }
    void downloadTaskDidResumeAtOffset(const SessionPtr& s, const DownloadTaskPtr& t, std::int64_t offset,
                                       std::int64_t expected) override {
        call(callbacks.downloadTaskDidResumeAtOffset, s, t, offset, expected);
    }
    void downloadTaskDidWriteData(const SessionPtr& s, const DownloadTaskPtr& t, std::int64_t written,
                                  std::int64_t total, std::int64_t expected) override {
        call(callbacks.downloadTaskDidWriteData, s, t, written, total, expected);
    }
    void downloadTaskDidFinishDownloadingToURL(const SessionPtr& s, const DownloadTaskPtr& t,
                                               const platform::URL& u) override {
        call(callbacks.downloadTaskDidFinishDownloadingToURL, s, t, u);
    }

    // The request events start here; each passes RequestPtr first, then the event's values.
    void requestDidCreateInitialURLRequest(const RequestPtr& r, const platform::URLRequest& u) override {
        call(callbacks.requestDidCreateInitialURLRequest, r, u);
    }
    void requestDidFailToCreateURLRequestWithError(const RequestPtr& r, const DZError& e) override {
        call(callbacks.requestDidFailToCreateURLRequestWithError, r, e);
    }
    // Initial and adapted go on in that order, so the callback's first URLRequest is the one
    // before adaptation.
    void requestDidAdaptInitialRequestToAdaptedRequest(const RequestPtr& r, const platform::URLRequest& initial,
                                                       const platform::URLRequest& adapted) override {
        call(callbacks.requestDidAdaptInitialRequestToAdaptedRequest, r, initial, adapted);
    }
    void requestDidFailToAdaptURLRequestWithError(const RequestPtr& r, const platform::URLRequest& u,
                                                  const DZError& e) override {
        call(callbacks.requestDidFailToAdaptURLRequestWithError, r, u, e);
    }
    void requestDidCreateURLRequest(const RequestPtr& r, const platform::URLRequest& u) override {
        call(callbacks.requestDidCreateURLRequest, r, u);
    }
    void requestDidCreateTask(const RequestPtr& r, const TaskPtr& t) override { call(callbacks.requestDidCreateTask, r, t); }
    void requestDidGatherMetrics(const RequestPtr& r, const platform::URLSessionTaskMetrics& m) override {
        call(callbacks.requestDidGatherMetrics, r, m);
    }
    void requestDidFailTaskEarlyWithError(const RequestPtr& r, const TaskPtr& t, const DZError& e) override {
        call(callbacks.requestDidFailTaskEarlyWithError, r, t, e);
    }
    void requestDidCompleteTaskWithError(const RequestPtr& r, const TaskPtr& t, const std::optional<DZError>& e) override {
        call(callbacks.requestDidCompleteTaskWithError, r, t, e);
    }
    // Events that take only the request carry no further values; a callback reads what it needs
    // from the request itself.
    void requestIsRetrying(const RequestPtr& r) override { call(callbacks.requestIsRetrying, r); }
    void requestDidFinish(const RequestPtr& r) override { call(callbacks.requestDidFinish, r); }
    void requestDidResume(const RequestPtr& r) override { call(callbacks.requestDidResume, r); }
    void requestDidResumeTask(const RequestPtr& r, const TaskPtr& t) override { call(callbacks.requestDidResumeTask, r, t); }
    void requestDidSuspend(const RequestPtr& r) override { call(callbacks.requestDidSuspend, r); }
    void requestDidSuspendTask(const RequestPtr& r, const TaskPtr& t) override {
        call(callbacks.requestDidSuspendTask, r, t);
    }
    void requestDidCancel(const RequestPtr& r) override { call(callbacks.requestDidCancel, r); }
    void requestDidCancelTask(const RequestPtr& r, const TaskPtr& t) override { call(callbacks.requestDidCancelTask, r, t); }

    // The response parameter is spelled out because r already names the request.
    void requestDidValidateRequestResponseDataWithResult(const std::shared_ptr<DataRequest>& r,
                                                         const std::optional<platform::URLRequest>& u,
                                                         const HTTPResponsePtr& response,
                                                         const std::optional<platform::Data>& d,
                                                         const ValidationResult& v) override {
        call(callbacks.requestDidValidateRequestResponseDataWithResult, r, u, response, d, v);
    }
    // The std::any is passed by const reference, so this layer copies no parsed value. Only a
    // callback that takes it by value, or any_casts to a value, makes a copy.
    void requestDidParseResponse(const std::shared_ptr<DataRequest>& r, const std::any& response) override {
        call(callbacks.requestDidParseResponse, r, response);
    }
    void requestDidValidateRequestResponseWithResult(const std::shared_ptr<DataStreamRequest>& r,
                                                     const std::optional<platform::URLRequest>& u,
                                                     const HTTPResponsePtr& response,
                                                     const ValidationResult& v) override {
        call(callbacks.requestDidValidateRequestResponseWithResult, r, u, response, v);
    }
    void requestDidCreateUploadable(const std::shared_ptr<UploadRequest>& r, const std::any& uploadable) override {
        call(callbacks.requestDidCreateUploadable, r, uploadable);
    }
    void requestDidFailToCreateUploadableWithError(const std::shared_ptr<UploadRequest>& r, const DZError& e) override {
        call(callbacks.requestDidFailToCreateUploadableWithError, r, e);
    }
    void requestDidProvideInputStream(const std::shared_ptr<UploadRequest>& r,
                                      const std::shared_ptr<platform::InputStream>& s) override {
        call(callbacks.requestDidProvideInputStream, r, s);
    }
    // The Result is forwarded whole, leaving the callback to tell success from failure.
    void requestDidFinishDownloadingUsingTaskWithResult(const std::shared_ptr<DownloadRequest>& r, const TaskPtr& t,
                                                        const platform::Result<platform::URL, DZError>& result) override {
        call(callbacks.requestDidFinishDownloadingUsingTaskWithResult, r, t, result);
    }
    void requestDidCreateDestinationURL(const std::shared_ptr<DownloadRequest>& r, const platform::URL& u) override {
        call(callbacks.requestDidCreateDestinationURL, r, u);
    }
    // Like the data variant, but with the optional file URL in place of optional data.
    void requestDidValidateRequestResponseFileURLWithResult(const std::shared_ptr<DownloadRequest>& r,
                                                            const std::optional<platform::URLRequest>& u,
                                                            const HTTPResponsePtr& response,
                                                            const std::optional<platform::URL>& file,
                                                            const ValidationResult& v) override {
        call(callbacks.requestDidValidateRequestResponseFileURLWithResult, r, u, response, file, v);
    }
    // Download responses have their own field, separate from requestDidParseResponse, so a data
    // parser callback never sees them.
    void requestDidParseDownloadResponse(const std::shared_ptr<DownloadRequest>& r, const std::any& response) override {
        call(callbacks.requestDidParseDownloadResponse, r, response);
    }

private:
    // The callback is copied first, so one that clears itself while running
    // is not destroyed under its own feet.
    template <class F, class... Args>
    static void call(const F& callback, const Args&... args) {
        // Calling an empty std::function throws std::bad_function_call, so an unset field has to
        // stop here.
        if (!callback) return;
        auto copy = callback;
        // Arguments go as const references. A callback taking a parameter by value gets its own
        // copy, and one taking it by reference sees the caller's object only for the length of
        // this call.
        copy(args...);
    }

    // Set once in the constructor, already resolved to a real queue there; nothing in this class
    // reassigns it.
    platform::DispatchQueuePtr queue_;
};

} // namespace dz
