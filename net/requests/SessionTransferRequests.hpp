#pragma once
#include "net/core/Session.hpp"
#include "net/core/URLConvertible.hpp"
#include "net/requests/DownloadRequest.hpp"

#include <memory>

namespace dz {

// The session's factories for downloads, uploads and multipart uploads. Each
// builds the request over the session's queues and monitor, hands it to the
// session and returns it at once.

// Without a destination the file lands beside the temporary one as
// "Durizovad_<name>", never over an existing file.
std::shared_ptr<DownloadRequest> download(const std::shared_ptr<Session>& session,
                                          std::shared_ptr<const URLRequestConvertible> convertible,
                                          DownloadRequest::Destination destination = nullptr,
                                          std::shared_ptr<RequestInterceptor> interceptor = nullptr);
std::shared_ptr<DownloadRequest> download(const std::shared_ptr<Session>& session, platform::URLRequest urlRequest,
                                          DownloadRequest::Destination destination = nullptr,
                                          std::shared_ptr<RequestInterceptor> interceptor = nullptr);
// Continues an interrupted download from the resume data it left.
std::shared_ptr<DownloadRequest> downloadResumingWith(const std::shared_ptr<Session>& session, platform::Data resumeData,
                                                      DownloadRequest::Destination destination = nullptr,
                                                      std::shared_ptr<RequestInterceptor> interceptor = nullptr);

} // namespace dz
