#pragma once
#include "net/core/Request.hpp"
#include "net/requests/DataRequest.hpp"
#include "net/requests/DataStreamRequest.hpp"
#include "platform/concurrency/Task.hpp"

#include <functional>
#include <memory>

namespace dz {

// An HTTP-response handler that does its work in a task of its own. The
// request waits with the response's body until the task has answered.
using AsyncHTTPResponseDispositionHandler =
    std::function<platform::Task<Request::ResponseDisposition>(HTTPResponsePtr)>;
// The same for a handler that only looks: the response is allowed once it
// has returned.
using AsyncHTTPResponseHandler = std::function<platform::Task<void>(HTTPResponsePtr)>;

// Each installs the handler on the request's underlying queue, replacing any
// earlier one, and returns the request. A handler whose task throws has not
// allowed the response: the request is cancelled.
std::shared_ptr<DataRequest> setAsyncHTTPResponseHandler(const std::shared_ptr<DataRequest>& request,
                                                         AsyncHTTPResponseDispositionHandler handler);
std::shared_ptr<DataRequest> setAsyncHTTPResponseHandler(const std::shared_ptr<DataRequest>& request,
                                                         AsyncHTTPResponseHandler handler);
std::shared_ptr<DataStreamRequest> setAsyncHTTPResponseHandler(const std::shared_ptr<DataStreamRequest>& request,
                                                               AsyncHTTPResponseDispositionHandler handler);
std::shared_ptr<DataStreamRequest> setAsyncHTTPResponseHandler(const std::shared_ptr<DataStreamRequest>& request,
                                                               AsyncHTTPResponseHandler handler);

} // namespace dz
