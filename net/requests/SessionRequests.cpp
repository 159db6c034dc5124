/*
 * Builds the session's data and data-stream requests. Two core factories each make the request
 * over the session's root and serialization queues, its event monitor and the given interceptor,
 * hand it to `session->perform` and return it. Every other form packs its arguments into a URL
 * request record and calls one of these. A ready URL request is wrapped as it is. A URL picks its
 * record by the parameters: a dictionary with a ParameterEncoding becomes a RequestConvertible,
 * and any other form goes through makeRequestEncodableConvertible. Nothing here builds the URL
 * request; that waits until the record's asURLRequest is called.
 */
#include "net/requests/SessionRequests.hpp"

#include "net/coding/ResponseSerialization.hpp"
#include "net/policies/CompositeEventMonitor.hpp"

namespace dz {

// The request holds the session that made it, and the interceptor may be null, since every form
// defaults it to nullptr.
std::shared_ptr<DataRequest> request(const std::shared_ptr<Session>& session,
                                     std::shared_ptr<const URLRequestConvertible> convertible,
                                     std::shared_ptr<RequestInterceptor> interceptor) {
    auto made = std::make_shared<DataRequest>(platform::UUID(), std::move(convertible), session->rootQueue(),
                                              session->serializationQueue(), session->eventMonitor(),
                                              std::move(interceptor), session);
    // The request is handed to the session before the caller sees it. The caller gets the same
    // shared request back and can attach handlers to it afterwards.
    session->perform(made);
    return made;
}

std::shared_ptr<DataRequest> request(const std::shared_ptr<Session>& session, platform::URLRequest urlRequest,
                                     std::shared_ptr<RequestInterceptor> interceptor) {
    // A fixed URL request becomes a record whose asURLRequest returns it, so both kinds of input
    // go through the same core factory.
    return request(session, std::make_shared<const URLRequestValue>(std::move(urlRequest)), std::move(interceptor));
}

std::shared_ptr<DataStreamRequest> streamRequest(const std::shared_ptr<Session>& session,
                                                 std::shared_ptr<const URLRequestConvertible> convertible,
                                                 bool automaticallyCancelOnStreamError,
                                                 std::shared_ptr<RequestInterceptor> interceptor) {
    // The stream request takes the cancel-on-stream-error flag as given; the core factories differ
    // only in this flag and the request type.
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

std::shared_ptr<DataRequest> request(const std::shared_ptr<Session>& session, const AnyURLConvertible& url,
                                     const HTTPMethod& method, std::optional<Parameters> parameters,
                                     std::shared_ptr<const ParameterEncoding> encoding,
                                     std::optional<HTTPHeaders> headers, std::shared_ptr<RequestInterceptor> interceptor,
                                     RequestModifier requestModifier) {
    // A null `encoding` passed by the caller is replaced by URL encoding inside
    // RequestConvertible, so an explicit nullptr behaves like the default.
    return request(session,
                   std::make_shared<const RequestConvertible>(url.get(), method, std::move(parameters),
                                                              std::move(encoding), std::move(headers),
                                                              std::move(requestModifier)),
                   std::move(interceptor));
}

std::shared_ptr<DataRequest> request(const std::shared_ptr<Session>& session, const AnyURLConvertible& url,
                                     const HTTPMethod& method, std::optional<Parameters> parameters,
                                     std::shared_ptr<const ParameterEncoder> encoder,
                                     std::optional<HTTPHeaders> headers, std::shared_ptr<RequestInterceptor> interceptor,
                                     RequestModifier requestModifier) {
    // The optional dictionary is passed on as it is. When it is absent the encoder is never
    // called, and a null encoder becomes the default form encoder.
    return request(session,
                   makeRequestEncodableConvertible(url, method, std::move(parameters), std::move(encoder),
                                                   std::move(headers), std::move(requestModifier)),
                   std::move(interceptor));
}

// The absent Empty value makes the record return the request just as the modifier left it. The
// method, the headers and the modifier still apply.
std::shared_ptr<DataStreamRequest> streamRequest(const std::shared_ptr<Session>& session, const AnyURLConvertible& url,
                                                 const HTTPMethod& method, std::optional<HTTPHeaders> headers,
                                                 bool automaticallyCancelOnStreamError,
                                                 std::shared_ptr<RequestInterceptor> interceptor,
                                                 RequestModifier requestModifier) {
    // No parameters: the default encoder is held but never called.
    return streamRequest(session,
                         makeRequestEncodableConvertible(url, method, std::optional<Empty>(),
                                                         URLEncodedFormParameterEncoder::makeDefault(),
                                                         std::move(headers), std::move(requestModifier)),
                         automaticallyCancelOnStreamError, std::move(interceptor));
}

} // namespace dz
