#include "net/requests/SessionTransferRequests.hpp"

#include "net/policies/CompositeEventMonitor.hpp"

namespace dz {

namespace {

std::shared_ptr<DownloadRequest> performDownload(const std::shared_ptr<Session>& session,
                                                 DownloadRequest::Downloadable downloadable,
                                                 DownloadRequest::Destination destination,
                                                 std::shared_ptr<RequestInterceptor> interceptor) {
    auto made = std::make_shared<DownloadRequest>(platform::UUID(), std::move(downloadable), session->rootQueue(),
                                                  session->serializationQueue(), session->eventMonitor(),
                                                  std::move(interceptor), session, std::move(destination));
    session->perform(made);
    return made;
}

} // namespace

std::shared_ptr<DownloadRequest> download(const std::shared_ptr<Session>& session,
                                          std::shared_ptr<const URLRequestConvertible> convertible,
                                          DownloadRequest::Destination destination,
                                          std::shared_ptr<RequestInterceptor> interceptor) {
    return performDownload(session, DownloadRequest::Downloadable::request(std::move(convertible)),
                           std::move(destination), std::move(interceptor));
}

std::shared_ptr<DownloadRequest> download(const std::shared_ptr<Session>& session, platform::URLRequest urlRequest,
                                          DownloadRequest::Destination destination,
                                          std::shared_ptr<RequestInterceptor> interceptor) {
    return download(session, std::make_shared<const URLRequestValue>(std::move(urlRequest)), std::move(destination),
                    std::move(interceptor));
}

std::shared_ptr<DownloadRequest> downloadResumingWith(const std::shared_ptr<Session>& session, platform::Data resumeData,
                                                      DownloadRequest::Destination destination,
                                                      std::shared_ptr<RequestInterceptor> interceptor) {
    return performDownload(session, DownloadRequest::Downloadable::resumeData(std::move(resumeData)),
                           std::move(destination), std::move(interceptor));
}

} // namespace dz
