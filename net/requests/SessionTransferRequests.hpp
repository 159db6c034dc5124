#pragma once
#include "net/core/Session.hpp"
#include "net/core/URLConvertible.hpp"
#include "net/requests/DownloadRequest.hpp"
#include "net/requests/MultipartUpload.hpp"
#include "net/requests/UploadRequest.hpp"

#include <functional>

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

// Uploads of bytes, of the caller's file (left in place afterwards) or of a
// stream, and of any upload value.
std::shared_ptr<UploadRequest> upload(const std::shared_ptr<Session>& session, platform::Data data,
                                      platform::URLRequest urlRequest,
                                      std::shared_ptr<RequestInterceptor> interceptor = nullptr);
std::shared_ptr<UploadRequest> upload(const std::shared_ptr<Session>& session, const platform::URL& fileURL,
                                      platform::URLRequest urlRequest,
                                      std::shared_ptr<RequestInterceptor> interceptor = nullptr);
std::shared_ptr<UploadRequest> upload(const std::shared_ptr<Session>& session,
                                      std::shared_ptr<platform::InputStream> stream, platform::URLRequest urlRequest,
                                      std::shared_ptr<RequestInterceptor> interceptor = nullptr);
std::shared_ptr<UploadRequest> upload(const std::shared_ptr<Session>& session,
                                      std::shared_ptr<const UploadConvertible> upload,
                                      std::shared_ptr<RequestInterceptor> interceptor = nullptr);

// A multipart form upload: `fill` adds the parts to a fresh builder with a
// random boundary. Bodies at or above `encodingMemoryThreshold` bytes go
// through a temporary file instead of memory.
std::shared_ptr<UploadRequest>
uploadMultipart(const std::shared_ptr<Session>& session, const std::function<void(MultipartFormData&)>& fill,
                std::shared_ptr<const URLRequestConvertible> request,
                std::uint64_t encodingMemoryThreshold = MultipartFormData::encodingMemoryThreshold,
                std::shared_ptr<RequestInterceptor> interceptor = nullptr);
std::shared_ptr<UploadRequest>
uploadMultipart(const std::shared_ptr<Session>& session, std::shared_ptr<MultipartFormData> multipartFormData,
                std::shared_ptr<const URLRequestConvertible> request,
                std::uint64_t encodingMemoryThreshold = MultipartFormData::encodingMemoryThreshold,
                std::shared_ptr<RequestInterceptor> interceptor = nullptr);

} // namespace dz
