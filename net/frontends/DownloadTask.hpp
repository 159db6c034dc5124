/*
 * Makes awaitable download tasks. detail::downloadTask turns a callback into a SerializingTask;
 * the callback asks the request for a serialized response. The public functions supply that
 * callback, using either the caller's serializer or the final file URL. Each callback receives a
 * completion and registers a response handler on the request's underlying queue. That handler
 * passes the response on to the completion. Cancelling through the task goes through
 * cancelPlainly, which leaves alone a request that is already handing out after its end.
 */
#pragma once
#include "net/coding/ResponseSerialization.hpp"
#include "net/core/ResponseRecords.hpp"
#include "net/frontends/SerializingTask.hpp"
#include "net/requests/DownloadRequest.hpp"

#include <memory>
#include <optional>
#include <string>

namespace dz {

// A download request's serialized response, awaitable.
template <class Value>
using DownloadTask = SerializingTask<DownloadRequest, DownloadResponse<Value, DZError>>;

namespace detail {

// The label string names the task for awaitSerializedResponse. automaticallyCancelling is only
// passed on to the task.
template <class Value>
DownloadTask<Value> downloadTask(const std::shared_ptr<DownloadRequest>& request, bool automaticallyCancelling,
                                 std::function<void(std::function<void(DownloadResponse<Value, DZError>)>)> forResponse) {
    using Response = DownloadResponse<Value, DZError>;
    // A download cancelled here produces no resume data.
    auto task = awaitSerializedResponse<Response>("downloadTask(automaticallyCancelling:forResponse:)",
                                                  [request] { cancelPlainly(*request); },
                                                  std::move(forResponse));
    return DownloadTask<Value>(request, std::move(task), automaticallyCancelling);
}

} // namespace detail

// Any serializer with the download form (`serializeDownload`).
template <class S>
DownloadTask<typename S::SerializedObject> serializingResponse(const std::shared_ptr<DownloadRequest>& request,
                                                               std::shared_ptr<const S> serializer,
                                                               bool automaticallyCancelling = false) {
    using T = typename S::SerializedObject;
    return detail::downloadTask<T>(request, automaticallyCancelling,
                                   [request, serializer = std::move(serializer)](
                                       std::function<void(DownloadResponse<T, DZError>)> completion) {
                                       // The serializer's own type S is given explicitly to
                                       // responseWithDownloadSerializer.
                                       request->responseWithDownloadSerializer<S>(
                                           request->underlyingQueue(), serializer,
                                           [completion](const DownloadResponse<T, DZError>& response) {
                                               // The handler's const reference is copied into the
                                               // completion's by-value parameter.
                                               completion(response);
                                           });
                                   });
}

// The final file's URL; without one (the move failed, or nothing was
// downloaded) the result is the failure the request recorded.
inline DownloadTask<platform::URL> serializingFileURL(const std::shared_ptr<DownloadRequest>& request,
                                                      bool automaticallyCancelling = false) {
    using Response = DownloadResponse<platform::URL, DZError>;
    return detail::downloadTask<platform::URL>(
        request, automaticallyCancelling, [request](std::function<void(Response)> completion) {
            // No serializer is involved here; responseURL alone produces the URL response.
            request->responseURL(request->underlyingQueue(),
                                 [completion](const Response& response) { completion(response); });
        });
}

} // namespace dz
