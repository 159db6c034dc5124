#pragma once
#include "net/core/Session.hpp"
#include "net/core/URLConvertible.hpp"
#include "net/requests/DownloadRequest.hpp"
#include "net/requests/MultipartUpload.hpp"
#include "net/requests/SessionRequestConvertibles.hpp"
#include "net/requests/UploadRequest.hpp"

#include <functional>
#include <memory>
#include <optional>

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
// A download of `url`: the parameters go in through `encoding` after
// `requestModifier` has seen the request.
std::shared_ptr<DownloadRequest>
download(const std::shared_ptr<Session>& session, const AnyURLConvertible& url,
         const HTTPMethod& method = HTTPMethod::get(), std::optional<Parameters> parameters = std::nullopt,
         std::shared_ptr<const ParameterEncoding> encoding = std::make_shared<const URLEncoding>(),
         std::optional<HTTPHeaders> headers = std::nullopt, std::shared_ptr<RequestInterceptor> interceptor = nullptr,
         RequestModifier requestModifier = nullptr, DownloadRequest::Destination destination = nullptr);
// A download of `url` whose parameters, an encodable value (or an optional
// one; absent means none), go in through `encoder`.
template <TypedParameters P>
std::shared_ptr<DownloadRequest>
download(const std::shared_ptr<Session>& session, const AnyURLConvertible& url, const HTTPMethod& method,
         P&& parameters,
         std::shared_ptr<const ParameterEncoder> encoder = URLEncodedFormParameterEncoder::makeDefault(),
         std::optional<HTTPHeaders> headers = std::nullopt, std::shared_ptr<RequestInterceptor> interceptor = nullptr,
         RequestModifier requestModifier = nullptr, DownloadRequest::Destination destination = nullptr) {
    return download(session,
                    makeRequestEncodableConvertible(url, method, std::forward<P>(parameters), std::move(encoder),
                                                    std::move(headers), std::move(requestModifier)),
                    std::move(destination), std::move(interceptor));
}
// The same with a parameter dictionary and a named encoder.
std::shared_ptr<DownloadRequest>
download(const std::shared_ptr<Session>& session, const AnyURLConvertible& url, const HTTPMethod& method,
         std::optional<Parameters> parameters, std::shared_ptr<const ParameterEncoder> encoder,
         std::optional<HTTPHeaders> headers = std::nullopt, std::shared_ptr<RequestInterceptor> interceptor = nullptr,
         RequestModifier requestModifier = nullptr, DownloadRequest::Destination destination = nullptr);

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
std::shared_ptr<UploadRequest> upload(const std::shared_ptr<Session>& session, platform::Data data,
                                      std::shared_ptr<const URLRequestConvertible> convertible,
                                      std::shared_ptr<RequestInterceptor> interceptor = nullptr);
std::shared_ptr<UploadRequest> upload(const std::shared_ptr<Session>& session, const platform::URL& fileURL,
                                      std::shared_ptr<const URLRequestConvertible> convertible,
                                      std::shared_ptr<RequestInterceptor> interceptor = nullptr);
std::shared_ptr<UploadRequest> upload(const std::shared_ptr<Session>& session,
                                      std::shared_ptr<platform::InputStream> stream,
                                      std::shared_ptr<const URLRequestConvertible> convertible,
                                      std::shared_ptr<RequestInterceptor> interceptor = nullptr);
// The same bodies sent to `url` (POST unless another method is named).
std::shared_ptr<UploadRequest> upload(const std::shared_ptr<Session>& session, platform::Data data,
                                      const AnyURLConvertible& url, const HTTPMethod& method = HTTPMethod::post(),
                                      std::optional<HTTPHeaders> headers = std::nullopt,
                                      std::shared_ptr<RequestInterceptor> interceptor = nullptr,
                                      RequestModifier requestModifier = nullptr);
std::shared_ptr<UploadRequest> upload(const std::shared_ptr<Session>& session, const platform::URL& fileURL,
                                      const AnyURLConvertible& url, const HTTPMethod& method = HTTPMethod::post(),
                                      std::optional<HTTPHeaders> headers = std::nullopt,
                                      std::shared_ptr<RequestInterceptor> interceptor = nullptr,
                                      RequestModifier requestModifier = nullptr);
std::shared_ptr<UploadRequest> upload(const std::shared_ptr<Session>& session,
                                      std::shared_ptr<platform::InputStream> stream, const AnyURLConvertible& url,
                                      const HTTPMethod& method = HTTPMethod::post(),
                                      std::optional<HTTPHeaders> headers = std::nullopt,
                                      std::shared_ptr<RequestInterceptor> interceptor = nullptr,
                                      RequestModifier requestModifier = nullptr);
std::shared_ptr<UploadRequest> upload(const std::shared_ptr<Session>& session,
                                      std::shared_ptr<const UploadConvertible> upload,
                                      std::shared_ptr<RequestInterceptor> interceptor = nullptr);

// A multipart form upload: `fill` adds the parts to a fresh builder with a
// random boundary. Bodies at or above `encodingMemoryThreshold` bytes go
// through a temporary file instead of memory. `fill` runs on the calling
// thread before the call returns.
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
// The same forms sent to `url` (POST unless another method is named).
std::shared_ptr<UploadRequest>
uploadMultipart(const std::shared_ptr<Session>& session, const std::function<void(MultipartFormData&)>& fill,
                const AnyURLConvertible& url,
                std::uint64_t encodingMemoryThreshold = MultipartFormData::encodingMemoryThreshold,
                const HTTPMethod& method = HTTPMethod::post(), std::optional<HTTPHeaders> headers = std::nullopt,
                std::shared_ptr<RequestInterceptor> interceptor = nullptr, RequestModifier requestModifier = nullptr);
std::shared_ptr<UploadRequest>
uploadMultipart(const std::shared_ptr<Session>& session, std::shared_ptr<MultipartFormData> multipartFormData,
                const AnyURLConvertible& url,
                std::uint64_t encodingMemoryThreshold = MultipartFormData::encodingMemoryThreshold,
                const HTTPMethod& method = HTTPMethod::post(), std::optional<HTTPHeaders> headers = std::nullopt,
                std::shared_ptr<RequestInterceptor> interceptor = nullptr, RequestModifier requestModifier = nullptr);

} // namespace dz
