#pragma once
#include "net/core/Session.hpp"
#include "net/core/URLConvertible.hpp"
#include "net/requests/DataRequest.hpp"
#include "net/requests/DataStreamRequest.hpp"
#include "net/requests/SessionRequestConvertibles.hpp"

#include <memory>
#include <optional>

namespace dz {

// The session's factories for data and data-stream requests. Each builds the
// request over the session's queues, monitor and retry decisions, hands it to
// the session and returns it at once; the URL request and the task are made
// later on the session's queues.
std::shared_ptr<DataRequest> request(const std::shared_ptr<Session>& session,
                                     std::shared_ptr<const URLRequestConvertible> convertible,
                                     std::shared_ptr<RequestInterceptor> interceptor = nullptr);
std::shared_ptr<DataRequest> request(const std::shared_ptr<Session>& session, platform::URLRequest urlRequest,
                                     std::shared_ptr<RequestInterceptor> interceptor = nullptr);

std::shared_ptr<DataStreamRequest> streamRequest(const std::shared_ptr<Session>& session,
                                                 std::shared_ptr<const URLRequestConvertible> convertible,
                                                 bool automaticallyCancelOnStreamError = false,
                                                 std::shared_ptr<RequestInterceptor> interceptor = nullptr);
std::shared_ptr<DataStreamRequest> streamRequest(const std::shared_ptr<Session>& session,
                                                 platform::URLRequest urlRequest,
                                                 bool automaticallyCancelOnStreamError = false,
                                                 std::shared_ptr<RequestInterceptor> interceptor = nullptr);

// A data request for `url`: the parameters go in through `encoding` after
// `requestModifier` has seen the request.
std::shared_ptr<DataRequest>
request(const std::shared_ptr<Session>& session, const AnyURLConvertible& url,
        const HTTPMethod& method = HTTPMethod::get(), std::optional<Parameters> parameters = std::nullopt,
        std::shared_ptr<const ParameterEncoding> encoding = std::make_shared<const URLEncoding>(),
        std::optional<HTTPHeaders> headers = std::nullopt, std::shared_ptr<RequestInterceptor> interceptor = nullptr,
        RequestModifier requestModifier = nullptr);

// A data request for `url` whose parameters, an encodable value (or an
// optional one; absent means none), go in through `encoder`.
template <TypedParameters P>
std::shared_ptr<DataRequest>
request(const std::shared_ptr<Session>& session, const AnyURLConvertible& url, const HTTPMethod& method,
        P&& parameters,
        std::shared_ptr<const ParameterEncoder> encoder = URLEncodedFormParameterEncoder::makeDefault(),
        std::optional<HTTPHeaders> headers = std::nullopt, std::shared_ptr<RequestInterceptor> interceptor = nullptr,
        RequestModifier requestModifier = nullptr) {
    return request(session,
                   makeRequestEncodableConvertible(url, method, std::forward<P>(parameters), std::move(encoder),
                                                   std::move(headers), std::move(requestModifier)),
                   std::move(interceptor));
}
// The same with a parameter dictionary, which takes an encoder only when one
// is named (else the dictionary form above applies).
std::shared_ptr<DataRequest> request(const std::shared_ptr<Session>& session, const AnyURLConvertible& url,
                                     const HTTPMethod& method, std::optional<Parameters> parameters,
                                     std::shared_ptr<const ParameterEncoder> encoder,
                                     std::optional<HTTPHeaders> headers = std::nullopt,
                                     std::shared_ptr<RequestInterceptor> interceptor = nullptr,
                                     RequestModifier requestModifier = nullptr);

// A data-stream request for `url` with encodable parameters.
template <EncodableParameters P>
std::shared_ptr<DataStreamRequest>
streamRequest(const std::shared_ptr<Session>& session, const AnyURLConvertible& url, const HTTPMethod& method,
              P&& parameters,
              std::shared_ptr<const ParameterEncoder> encoder = URLEncodedFormParameterEncoder::makeDefault(),
              std::optional<HTTPHeaders> headers = std::nullopt, bool automaticallyCancelOnStreamError = false,
              std::shared_ptr<RequestInterceptor> interceptor = nullptr, RequestModifier requestModifier = nullptr) {
    return streamRequest(session,
                         makeRequestEncodableConvertible(url, method, std::forward<P>(parameters), std::move(encoder),
                                                         std::move(headers), std::move(requestModifier)),
                         automaticallyCancelOnStreamError, std::move(interceptor));
}
// A data-stream request for `url` without parameters: nothing is added to
// its query or body.
std::shared_ptr<DataStreamRequest>
streamRequest(const std::shared_ptr<Session>& session, const AnyURLConvertible& url,
              const HTTPMethod& method = HTTPMethod::get(), std::optional<HTTPHeaders> headers = std::nullopt,
              bool automaticallyCancelOnStreamError = false, std::shared_ptr<RequestInterceptor> interceptor = nullptr,
              RequestModifier requestModifier = nullptr);

} // namespace dz
