/*
 * Creates web-socket requests for a session. The URL-request overload wraps its request in a
 * URLRequestValue and defers to the convertible overload, which builds a WebSocketRequest with a
 * fresh UUID, the configuration, the session's queues and monitor, the interceptor and the
 * session. It then hands the request to session->perform and returns it.
 */
#include "net/requests/SessionWebSocketRequests.hpp"

#include "net/policies/CompositeEventMonitor.hpp"

namespace dz {

std::shared_ptr<WebSocketRequest> websocketRequest(const std::shared_ptr<Session>& session,
                                                   std::shared_ptr<const URLRequestConvertible> convertible,
                                                   WebSocketRequest::Configuration configuration,
                                                   std::shared_ptr<RequestInterceptor> interceptor) {
    // The configuration is moved in by value, so each request keeps its own settings.
    auto made = std::make_shared<WebSocketRequest>(platform::UUID(), std::move(convertible), std::move(configuration),
                                                   session->rootQueue(), session->serializationQueue(),
                                                   session->eventMonitor(), std::move(interceptor), session);
    session->perform(made);
    return made;
}

std::shared_ptr<WebSocketRequest> websocketRequest(const std::shared_ptr<Session>& session,
                                                   platform::URLRequest urlRequest,
                                                   WebSocketRequest::Configuration configuration,
                                                   std::shared_ptr<RequestInterceptor> interceptor) {
    return websocketRequest(session, std::make_shared<const URLRequestValue>(std::move(urlRequest)),
                            std::move(configuration), std::move(interceptor));
}

} // namespace dz
