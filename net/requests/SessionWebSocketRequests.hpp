#pragma once
#include "net/core/Session.hpp"
#include "net/core/URLConvertible.hpp"
#include "net/requests/WebSocketRequest.hpp"

#include <memory>

namespace dz {

// The session's factories for web-socket requests. Each builds the request
// over the session's queues, monitor and retry decisions, hands it to the
// session and returns it at once; the URL request and the task are made later
// on the session's queues.
std::shared_ptr<WebSocketRequest>
websocketRequest(const std::shared_ptr<Session>& session, std::shared_ptr<const URLRequestConvertible> convertible,
                 WebSocketRequest::Configuration configuration = WebSocketRequest::Configuration::defaults(),
                 std::shared_ptr<RequestInterceptor> interceptor = nullptr);
std::shared_ptr<WebSocketRequest>
websocketRequest(const std::shared_ptr<Session>& session, platform::URLRequest urlRequest,
                 WebSocketRequest::Configuration configuration = WebSocketRequest::Configuration::defaults(),
                 std::shared_ptr<RequestInterceptor> interceptor = nullptr);

} // namespace dz
