/*
 * Supplies the library's three URLConvertibleValue conformances by explicit specialization, the
 * factories that wrap values in shared const pointers, and the helpers that build URL requests.
 * Failures travel as exceptions. A string or components that form no URL throw DZError::invalidURL
 * holding a fresh wrapper of the same value, and urlRequest() turns any throw from asURLRequest
 * into an empty optional.
 */
#include "net/core/URLConvertible.hpp"

#include "net/core/DZError.hpp"
#include "net/core/Describe.hpp"
#include "net/core/URLRequestExtensions.hpp"
#include "platform/foundation/Error.hpp"

namespace dz {

template <>
platform::URL URLConvertibleValue<std::string>::asURL() const {
    // Parsing is left to platform::URL::make, and any result it rejects throws.
    if (auto url = platform::URL::make(value_)) return *url;
    throw DZError::invalidURL(std::make_shared<const URLConvertibleValue<std::string>>(value_));
}
template <>
std::string URLConvertibleValue<std::string>::description() const { return value_; }
template <>
std::string URLConvertibleValue<std::string>::debugDescription() const { return quoted(value_); }

template <>
platform::URL URLConvertibleValue<platform::URL>::asURL() const { return value_; }
template <>
std::string URLConvertibleValue<platform::URL>::description() const { return value_.absoluteString(); }
template <>
std::string URLConvertibleValue<platform::URL>::debugDescription() const { return value_.absoluteString(); }

template <>
platform::URL URLConvertibleValue<platform::URLComponents>::asURL() const {
    if (auto url = value_.url()) return *url;
    // Components convert only when their url() succeeds. The error carries a copy of them, so
    // description can list their parts.
    throw DZError::invalidURL(std::make_shared<const URLConvertibleValue<platform::URLComponents>>(value_));
}
template <>
std::string URLConvertibleValue<platform::URLComponents>::description() const {
    // Components that do not form a URL have no text of their own: list the parts.
    std::string out;
    auto part = [&](const char* label, const std::optional<std::string>& v) {
        // A blank separates parts only after the first one, and absent parts are skipped. For
        // example, scheme "https" with host "a.b" gives "scheme: https host: a.b", and components
        // with nothing set give "".
        if (v) out += std::string(out.empty() ? "" : " ") + label + ": " + *v;
    };
    part("scheme", value_.scheme());
    part("user", value_.user());
    part("host", value_.host());
    // The port is converted to text only when present, so a missing port adds nothing.
    if (auto port = value_.port()) part("port", std::to_string(*port));
    part("path", value_.percentEncodedPath());
    part("query", value_.percentEncodedQuery());
    part("fragment", value_.fragment());
    return out;
}
template <>
std::string URLConvertibleValue<platform::URLComponents>::debugDescription() const { return description(); }

URLConvertiblePtr makeURLConvertible(std::string string) {
    return std::make_shared<const URLConvertibleValue<std::string>>(std::move(string));
}
URLConvertiblePtr makeURLConvertible(const char* string) { return makeURLConvertible(std::string(string)); }
URLConvertiblePtr makeURLConvertible(platform::URL url) {
    return std::make_shared<const URLConvertibleValue<platform::URL>>(std::move(url));
}
URLConvertiblePtr makeURLConvertible(platform::URLComponents components) {
    return std::make_shared<const URLConvertibleValue<platform::URLComponents>>(std::move(components));
}

std::optional<platform::URLRequest> URLRequestConvertible::urlRequest() const {
    try {
        return asURLRequest();
    } catch (...) {
        return std::nullopt;
    }
}

URLRequestConvertiblePtr makeURLRequestConvertible(platform::URLRequest request) {
    return std::make_shared<const URLRequestValue>(std::move(request));
}

platform::URLRequest makeURLRequest(const URLConvertible& url, const HTTPMethod& method,
                                    const std::optional<HTTPHeaders>& headers) {
    // asURL runs before anything else, so a throwing URL passes its error out before any method or
    // header is set.
    platform::URLRequest request(url.asURL(), platform::URLRequest::CachePolicy::useProtocolCachePolicy, 60.0);
    setMethod(request, method);
    // When headers are absent, an empty HTTPHeaders is set, so the request ends up with no header
    // fields.
    setHeaders(request, headers.value_or(HTTPHeaders()));
    return request;
}

platform::URLRequest urlRequestOf(const URLRequestConvertiblePtr& source) {
    if (!source)
        throwError(platform::makeError("org.durizovad.request", 0, "A request was made without a URL request convertible."));
    return source->asURLRequest();
}

} // namespace dz
