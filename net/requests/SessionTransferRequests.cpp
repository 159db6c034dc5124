/*
 * Builds download, upload and multipart-upload requests for a session from the many ways a caller
 * can describe them, and funnels every overload toward one of two final steps. Download overloads
 * wrap a request description or resume data in a Downloadable and pass it to performDownload.
 * Upload overloads pair bytes, a file or a stream with a request description in an Upload.
 * Multipart overloads fill or take a form and wrap it in a MultipartUpload. Both kinds end in the
 * upload overload that takes an UploadConvertible, which builds the request over the session's
 * queues and monitor, calls perform and returns the request without waiting.
 */
#include "net/requests/SessionTransferRequests.hpp"

#include "net/policies/CompositeEventMonitor.hpp"

namespace dz {

namespace {

// The shared last step of every download overload. A fresh UUID names the request, and the session
// supplies its root queue, serialization queue and event monitor. The request goes to
// session->perform before it is returned, so the caller and the session hold the same object and
// the caller has no separate step to launch it.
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

// Wraps convertible as the request kind of Downloadable; the other kind, resume data, comes only
// from downloadResumingWith. Destination and interceptor pass through unchanged.
std::shared_ptr<DownloadRequest> download(const std::shared_ptr<Session>& session,
                                          std::shared_ptr<const URLRequestConvertible> convertible,
                                          DownloadRequest::Destination destination,
                                          std::shared_ptr<RequestInterceptor> interceptor) {
    return performDownload(session, DownloadRequest::Downloadable::request(std::move(convertible)),
                           std::move(destination), std::move(interceptor));
}

// A finished URL request becomes a URLRequestValue, so it goes through the same convertible-based
// overload as every other description.
std::shared_ptr<DownloadRequest> download(const std::shared_ptr<Session>& session, platform::URLRequest urlRequest,
                                          DownloadRequest::Destination destination,
                                          std::shared_ptr<RequestInterceptor> interceptor) {
    return download(session, std::make_shared<const URLRequestValue>(std::move(urlRequest)), std::move(destination),
                    std::move(interceptor));
}

// The parameter dictionary, its ParameterEncoding, the headers and the modifier are kept together
// in one RequestConvertible. Only url.get() is read at call time.
std::shared_ptr<DownloadRequest> download(const std::shared_ptr<Session>& session, const AnyURLConvertible& url,
                                          const HTTPMethod& method, std::optional<Parameters> parameters,
                                          std::shared_ptr<const ParameterEncoding> encoding,
                                          std::optional<HTTPHeaders> headers,
                                          std::shared_ptr<RequestInterceptor> interceptor,
                                          RequestModifier requestModifier, DownloadRequest::Destination destination) {
    // This overload takes interceptor before destination, while the convertible overload takes
    // destination first, so the two are reordered in the call.
    return download(session,
                    std::make_shared<const RequestConvertible>(url.get(), method, std::move(parameters),
                                                               std::move(encoding), std::move(headers),
                                                               std::move(requestModifier)),
                    std::move(destination), std::move(interceptor));
}

// Differs from the overload above only in taking a ParameterEncoder rather than a
// ParameterEncoding. The convertible comes from makeRequestEncodableConvertible, the helper the
// header's template overload also uses for typed parameters, so a dictionary and a typed value are
// encoded along the same path.
std::shared_ptr<DownloadRequest> download(const std::shared_ptr<Session>& session, const AnyURLConvertible& url,
                                          const HTTPMethod& method, std::optional<Parameters> parameters,
                                          std::shared_ptr<const ParameterEncoder> encoder,
                                          std::optional<HTTPHeaders> headers,
                                          std::shared_ptr<RequestInterceptor> interceptor,
                                          RequestModifier requestModifier, DownloadRequest::Destination destination) {
    return download(session,
                    makeRequestEncodableConvertible(url, method, std::move(parameters), std::move(encoder),
                                                    std::move(headers), std::move(requestModifier)),
                    std::move(destination), std::move(interceptor));
}

// Resume data takes the place of a request description entirely. No URL, method or headers are
// given, and the Downloadable carries only the bytes the interrupted download left.
std::shared_ptr<DownloadRequest> downloadResumingWith(const std::shared_ptr<Session>& session, platform::Data resumeData,
                                                      DownloadRequest::Destination destination,
                                                      std::shared_ptr<RequestInterceptor> interceptor) {
    return performDownload(session, DownloadRequest::Downloadable::resumeData(std::move(resumeData)),
                           std::move(destination), std::move(interceptor));
}

// The final step of every upload and multipart overload. There is no destination here; the
// UploadConvertible answers both the URL request and the body, and the request is built and
// performed as performDownload does.
std::shared_ptr<UploadRequest> upload(const std::shared_ptr<Session>& session,
                                      std::shared_ptr<const UploadConvertible> upload,
                                      std::shared_ptr<RequestInterceptor> interceptor) {
    // The body is not made here. UploadRequest makes it from upload later, in shouldCreateTask, so
    // a body source that throws fails the request rather than this call.
    auto made = std::make_shared<UploadRequest>(platform::UUID(), std::move(upload), session->rootQueue(),
                                                session->serializationQueue(), session->eventMonitor(),
                                                std::move(interceptor), session);
    session->perform(made);
    return made;
}

namespace {

// The body is already a concrete Uploadable, and its createUploadable returns a copy of itself. So
// every attempt of the request sends the same bytes, the same file URL or the same shared stream
// object.
std::shared_ptr<UploadRequest> uploadOf(const std::shared_ptr<Session>& session, Uploadable body,
                                        std::shared_ptr<const URLRequestConvertible> convertible,
                                        std::shared_ptr<RequestInterceptor> interceptor) {
    return upload(session,
                  std::make_shared<const Upload>(std::move(convertible), std::make_shared<const Uploadable>(std::move(body))),
                  std::move(interceptor));
}

// Builds a description with a method, headers and a modifier but no parameters. The upload and
// multipart overloads use it because their content comes from the body, not from encoded
// parameters.
std::shared_ptr<const URLRequestConvertible> parameterless(const AnyURLConvertible& url, const HTTPMethod& method,
                                                           std::optional<HTTPHeaders> headers,
                                                           RequestModifier requestModifier) {
    return std::make_shared<const ParameterlessRequestConvertible>(url.get(), method, std::move(headers),
                                                                   std::move(requestModifier));
}

} // namespace

// The whole body is held in memory in data and later goes to the data form of the upload task.
std::shared_ptr<UploadRequest> upload(const std::shared_ptr<Session>& session, platform::Data data,
                                      std::shared_ptr<const URLRequestConvertible> convertible,
                                      std::shared_ptr<RequestInterceptor> interceptor) {
    return uploadOf(session, Uploadable::data(std::move(data)), std::move(convertible), std::move(interceptor));
}

// Because shouldRemove is false, didCreateUploadable skips the staging step for this body, so the
// file is never tracked by the request.
std::shared_ptr<UploadRequest> upload(const std::shared_ptr<Session>& session, const platform::URL& fileURL,
                                      std::shared_ptr<const URLRequestConvertible> convertible,
                                      std::shared_ptr<RequestInterceptor> interceptor) {
    // The caller's file: never removed after the upload.
    return uploadOf(session, Uploadable::file(fileURL, false), std::move(convertible), std::move(interceptor));
}

// A stream body makes makeTaskForRequest choose the streamed-request task, and bodyStreamForTask
// later returns this same shared stream.
std::shared_ptr<UploadRequest> upload(const std::shared_ptr<Session>& session,
                                      std::shared_ptr<platform::InputStream> stream,
                                      std::shared_ptr<const URLRequestConvertible> convertible,
                                      std::shared_ptr<RequestInterceptor> interceptor) {
    return uploadOf(session, Uploadable::stream(std::move(stream)), std::move(convertible), std::move(interceptor));
}

// Each of the three URL-request overloads wraps urlRequest with makeURLRequestConvertible and
// defers to the matching convertible overload above.
std::shared_ptr<UploadRequest> upload(const std::shared_ptr<Session>& session, platform::Data data,
                                      platform::URLRequest urlRequest, std::shared_ptr<RequestInterceptor> interceptor) {
    return upload(session, std::move(data), makeURLRequestConvertible(std::move(urlRequest)), std::move(interceptor));
}

std::shared_ptr<UploadRequest> upload(const std::shared_ptr<Session>& session, const platform::URL& fileURL,
                                      platform::URLRequest urlRequest, std::shared_ptr<RequestInterceptor> interceptor) {
    return upload(session, fileURL, makeURLRequestConvertible(std::move(urlRequest)), std::move(interceptor));
}

std::shared_ptr<UploadRequest> upload(const std::shared_ptr<Session>& session,
                                      std::shared_ptr<platform::InputStream> stream, platform::URLRequest urlRequest,
                                      std::shared_ptr<RequestInterceptor> interceptor) {
    return upload(session, std::move(stream), makeURLRequestConvertible(std::move(urlRequest)), std::move(interceptor));
}

// The body alone carries the content, so these URL-based overloads take neither a
// ParameterEncoding nor an encoder.
std::shared_ptr<UploadRequest> upload(const std::shared_ptr<Session>& session, platform::Data data,
                                      const AnyURLConvertible& url, const HTTPMethod& method,
                                      std::optional<HTTPHeaders> headers, std::shared_ptr<RequestInterceptor> interceptor,
                                      RequestModifier requestModifier) {
    return upload(session, std::move(data), parameterless(url, method, std::move(headers), std::move(requestModifier)),
                  std::move(interceptor));
}

std::shared_ptr<UploadRequest> upload(const std::shared_ptr<Session>& session, const platform::URL& fileURL,
                                      const AnyURLConvertible& url, const HTTPMethod& method,
                                      std::optional<HTTPHeaders> headers, std::shared_ptr<RequestInterceptor> interceptor,
                                      RequestModifier requestModifier) {
    return upload(session, fileURL, parameterless(url, method, std::move(headers), std::move(requestModifier)),
                  std::move(interceptor));
}

std::shared_ptr<UploadRequest> upload(const std::shared_ptr<Session>& session,
                                      std::shared_ptr<platform::InputStream> stream, const AnyURLConvertible& url,
                                      const HTTPMethod& method, std::optional<HTTPHeaders> headers,
                                      std::shared_ptr<RequestInterceptor> interceptor, RequestModifier requestModifier) {
    return upload(session, std::move(stream), parameterless(url, method, std::move(headers), std::move(requestModifier)),
                  std::move(interceptor));
}

// The form is built on the calling thread. A MultipartFormData with a random boundary is created,
// filled by fill, and then passed to the form-taking overload together with the threshold.
std::shared_ptr<UploadRequest>
uploadMultipart(const std::shared_ptr<Session>& session, const std::function<void(MultipartFormData&)>& fill,
                std::shared_ptr<const URLRequestConvertible> request, std::uint64_t encodingMemoryThreshold,
                std::shared_ptr<RequestInterceptor> interceptor) {
    auto form = std::make_shared<MultipartFormData>(MultipartFormData::randomBoundary());
    // An empty callable adds no parts: the form goes out empty.
    if (fill) fill(*form);
    return uploadMultipart(session, std::move(form), std::move(request), encodingMemoryThreshold,
                           std::move(interceptor));
}

// The form is not encoded here. MultipartUpload keeps the threshold, the request description and
// the form, and as the request's UploadConvertible it is asked for the body when UploadRequest
// calls createUploadable. A caller's form is shared through the pointer, not copied, so changes
// made to it after this call can still be seen when the body is made.
std::shared_ptr<UploadRequest>
uploadMultipart(const std::shared_ptr<Session>& session, std::shared_ptr<MultipartFormData> multipartFormData,
                std::shared_ptr<const URLRequestConvertible> request, std::uint64_t encodingMemoryThreshold,
                std::shared_ptr<RequestInterceptor> interceptor) {
    return upload(session,
                  std::make_shared<const MultipartUpload>(encodingMemoryThreshold, std::move(request),
                                                          std::move(multipartFormData)),
                  std::move(interceptor));
}

// In these URL-based overloads, encodingMemoryThreshold comes before method, unlike the parameter
// order of upload's URL overloads.
std::shared_ptr<UploadRequest>
uploadMultipart(const std::shared_ptr<Session>& session, const std::function<void(MultipartFormData&)>& fill,
                const AnyURLConvertible& url, std::uint64_t encodingMemoryThreshold, const HTTPMethod& method,
                std::optional<HTTPHeaders> headers, std::shared_ptr<RequestInterceptor> interceptor,
                RequestModifier requestModifier) {
    return uploadMultipart(session, fill, parameterless(url, method, std::move(headers), std::move(requestModifier)),
                           encodingMemoryThreshold, std::move(interceptor));
}

// Puts url, method, headers and modifier into a parameterless description and defers to the
// form-taking convertible overload.
std::shared_ptr<UploadRequest>
uploadMultipart(const std::shared_ptr<Session>& session, std::shared_ptr<MultipartFormData> multipartFormData,
                const AnyURLConvertible& url, std::uint64_t encodingMemoryThreshold, const HTTPMethod& method,
                std::optional<HTTPHeaders> headers, std::shared_ptr<RequestInterceptor> interceptor,
                RequestModifier requestModifier) {
    return uploadMultipart(session, std::move(multipartFormData),
                           parameterless(url, method, std::move(headers), std::move(requestModifier)),
                           encodingMemoryThreshold, std::move(interceptor));
}

} // namespace dz
