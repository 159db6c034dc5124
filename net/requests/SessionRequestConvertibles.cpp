/*
 * Holds the shared first step that every factory record's asURLRequest takes: a URL request from
 * the URL, method and headers, changed by the caller's modifier before any parameters go in. It
 * also holds the two records that are not templates, and the fatal stop reached when a factory
 * gets no URL convertible.
 */
#include "net/requests/SessionRequestConvertibles.hpp"

#include "platform/foundation/Fatal.hpp"

namespace dz {

namespace detail {
// Reached from AnyURLConvertible when it is given a null C string or a null pointer, so a missing
// URL stops the program at the call instead of failing later when the request is built.
void nullURLConvertible() { platform::fatalError("A request was made without a URL convertible."); }
} // namespace detail

platform::URLRequest makeModifiedURLRequest(const URLConvertible& url, const HTTPMethod& method,
                                            const std::optional<HTTPHeaders>& headers,
                                            const RequestModifier& modifier) {
    // A throw here, from a bad URL or a bad header, leaves this function before the modifier is
    // called.
    auto request = makeURLRequest(url, method, headers);
    // An empty modifier is skipped, so records made without one build the bare request.
    if (modifier) modifier(request);
    return request;
}

// A null encoding is replaced here, so asURLRequest can always call through `encoding` without a
// check.
RequestConvertible::RequestConvertible(URLConvertiblePtr url, HTTPMethod method, std::optional<Parameters> parameters,
                                       std::shared_ptr<const ParameterEncoding> encoding,
                                       std::optional<HTTPHeaders> headers, RequestModifier requestModifier)
    : url(std::move(url)), method(std::move(method)), parameters(std::move(parameters)),
      encoding(encoding ? std::move(encoding) : std::make_shared<const URLEncoding>()), headers(std::move(headers)),
      requestModifier(std::move(requestModifier)) {}

platform::URLRequest RequestConvertible::asURLRequest() const {
    // The modifier has already run when the encoding sees the request, so parameters are encoded
    // into what the modifier left. Absent parameters are still handed to the encoding with the
    // request.
    return encoding->encode(makeModifiedURLRequest(*url, method, headers, requestModifier), parameters);
}

ParameterlessRequestConvertible::ParameterlessRequestConvertible(URLConvertiblePtr url, HTTPMethod method,
                                                                 std::optional<HTTPHeaders> headers,
                                                                 RequestModifier requestModifier)
    : url(std::move(url)), method(std::move(method)), headers(std::move(headers)),
      requestModifier(std::move(requestModifier)) {}

platform::URLRequest ParameterlessRequestConvertible::asURLRequest() const {
    return makeModifiedURLRequest(*url, method, headers, requestModifier);
}

} // namespace dz
