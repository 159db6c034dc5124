#pragma once
#include "net/core/Session.hpp"
#include "net/core/URLConvertible.hpp"
#include "net/requests/DataRequest.hpp"
#include "net/requests/DataStreamRequest.hpp"

#include <memory>

namespace dz {

// The session's factories for data and data-stream requests. Each builds the
// request over the session's queues, monitor and retry decisions, hands it to
// the session and returns it at once; the URL request and the task are made
// later on the session's queues.
std::shared_ptr<DataRequest> request(const std::shared_ptr<Session>& session,
                                     std::shared_ptr<const URLRequestConvertible> convertible,
                                     std::shared_ptr<RequestInterceptor> interceptor = nullptr);
std::shared_ptr<DataRequest> request(const std::shared_ptr<Session>& session, platform::URLRequest urlRequest,
                                     std::shared_ptr<RequestInterceptor> interceptor = nullptr);

std::shared_ptr<DataStreamRequest> streamRequest(const std::shared_ptr<Session>& session,
                                                 std::shared_ptr<const URLRequestConvertible> convertible,
                                                 bool automaticallyCancelOnStreamError = false,
                                                 std::shared_ptr<RequestInterceptor> interceptor = nullptr);
std::shared_ptr<DataStreamRequest> streamRequest(const std::shared_ptr<Session>& session,
                                                 platform::URLRequest urlRequest,
                                                 bool automaticallyCancelOnStreamError = false,
                                                 std::shared_ptr<RequestInterceptor> interceptor = nullptr);

} // namespace dz
