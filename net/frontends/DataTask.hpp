#pragma once
#include "net/coding/ResponseSerialization.hpp"
#include "net/core/ResponseRecords.hpp"
#include "net/frontends/SerializingTask.hpp"
#include "net/requests/DataRequest.hpp"

#include <memory>
#include <optional>
#include <string>

namespace dz {

// A data (or upload) request's serialized response, awaitable.
template <class Value>
using DataTask = SerializingTask<DataRequest, DataResponse<Value, DZError>>;

namespace detail {

// The serializer is registered from the new task, shortly after this
// returns, with the request's own queue as the completion queue.
template <class Value>
DataTask<Value> dataTask(const std::shared_ptr<DataRequest>& request, bool automaticallyCancelling,
                         std::function<void(std::function<void(DataResponse<Value, DZError>)>)> forResponse) {
    using Response = DataResponse<Value, DZError>;
    auto task = awaitSerializedResponse<Response>("dataTask(automaticallyCancelling:forResponse:)",
                                                  [request] { cancelPlainly(*request); }, std::move(forResponse));
    return DataTask<Value>(request, std::move(task), automaticallyCancelling);
}

} // namespace detail

// Any serializer with the data form (`serialize` over request, response,
// bytes and error).
template <class S>
DataTask<typename S::SerializedObject> serializingResponse(const std::shared_ptr<DataRequest>& request,
                                                           std::shared_ptr<const S> serializer,
                                                           bool automaticallyCancelling = false) {
    using T = typename S::SerializedObject;
    return detail::dataTask<T>(request, automaticallyCancelling,
                               [request, serializer = std::move(serializer)](
                                   std::function<void(DataResponse<T, DZError>)> completion) {
                                   request->responseWithDataSerializer<S>(
                                       request->underlyingQueue(), serializer,
                                       [completion](const DataResponse<T, DZError>& response) { completion(response); });
                               });
}

} // namespace dz
