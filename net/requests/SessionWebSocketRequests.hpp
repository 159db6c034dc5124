#pragma once
#include "net/core/Session.hpp"
#include "net/core/URLConvertible.hpp"
#include "net/requests/SessionRequestConvertibles.hpp"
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

// A web-socket request for `url`, always a GET: the parameters go in through
// `encoder` (the query, for a GET) after `requestModifier` has seen the request.
template <EncodableParameters P>
std::shared_ptr<WebSocketRequest>
websocketRequest(const std::shared_ptr<Session>& session, const AnyURLConvertible& url,
                 WebSocketRequest::Configuration configuration, P&& parameters,
                 std::shared_ptr<const ParameterEncoder> encoder = URLEncodedFormParameterEncoder::makeDefault(),
                 std::optional<HTTPHeaders> headers = std::nullopt,
                 std::shared_ptr<RequestInterceptor> interceptor = nullptr, RequestModifier requestModifier = nullptr) {
    return websocketRequest(session,
                            makeRequestEncodableConvertible(url, HTTPMethod::get(), std::forward<P>(parameters),
                                                            std::move(encoder), std::move(headers),
                                                            std::move(requestModifier)),
                            std::move(configuration), std::move(interceptor));
}
// The same without parameters: nothing is added to the query.
std::shared_ptr<WebSocketRequest>
websocketRequest(const std::shared_ptr<Session>& session, const AnyURLConvertible& url,
                 WebSocketRequest::Configuration configuration = WebSocketRequest::Configuration::defaults(),
                 std::optional<HTTPHeaders> headers = std::nullopt,
                 std::shared_ptr<RequestInterceptor> interceptor = nullptr, RequestModifier requestModifier = nullptr);

} // namespace dz
