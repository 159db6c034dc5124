#include "net/requests/SessionRequests.hpp"

#include "net/policies/CompositeEventMonitor.hpp"

namespace dz {

std::shared_ptr<DataRequest> request(const std::shared_ptr<Session>& session,
                                     std::shared_ptr<const URLRequestConvertible> convertible,
                                     std::shared_ptr<RequestInterceptor> interceptor) {
    auto made = std::make_shared<DataRequest>(platform::UUID(), std::move(convertible), session->rootQueue(),
                                              session->serializationQueue(), session->eventMonitor(),
                                              std::move(interceptor), session);
    session->perform(made);
    return made;
}

std::shared_ptr<DataRequest> request(const std::shared_ptr<Session>& session, platform::URLRequest urlRequest,
                                     std::shared_ptr<RequestInterceptor> interceptor) {
    return request(session, std::make_shared<const URLRequestValue>(std::move(urlRequest)), std::move(interceptor));
}

std::shared_ptr<DataStreamRequest> streamRequest(const std::shared_ptr<Session>& session,
                                                 std::shared_ptr<const URLRequestConvertible> convertible,
                                                 bool automaticallyCancelOnStreamError,
                                                 std::shared_ptr<RequestInterceptor> interceptor) {
    auto made = std::make_shared<DataStreamRequest>(platform::UUID(), std::move(convertible),
                                                    automaticallyCancelOnStreamError, session->rootQueue(),
                                                    session->serializationQueue(), session->eventMonitor(),
                                                    std::move(interceptor), session);
    session->perform(made);
    return made;
}

std::shared_ptr<DataStreamRequest> streamRequest(const std::shared_ptr<Session>& session,
                                                 platform::URLRequest urlRequest,
                                                 bool automaticallyCancelOnStreamError,
                                                 std::shared_ptr<RequestInterceptor> interceptor) {
    return streamRequest(session, std::make_shared<const URLRequestValue>(std::move(urlRequest)),
                         automaticallyCancelOnStreamError, std::move(interceptor));
}

} // namespace dz
