/*
 * Bridges platform request and response values to the library's own method and header types. It
 * reads and writes the method text, copies header fields in both directions, and rejects a GET
 * request that carries a body.
 */
#include "net/core/URLRequestExtensions.hpp"

#include "net/core/DZError.hpp"

namespace dz {

namespace {

HTTPHeaders fromFields(const std::vector<platform::HTTPHeaderFields::Field>& fields) {
    return HTTPHeaders(fields);
}

} // namespace

std::optional<HTTPMethod> method(const platform::URLRequest& request) {
    // The set method text is wrapped as an HTTPMethod as it stands; only an unset method gives
    // none.
    if (const auto& raw = request.methodIfSet()) return HTTPMethod(*raw);
    return std::nullopt;
}

void setMethod(platform::URLRequest& request, const std::optional<HTTPMethod>& method) {
    request.setHTTPMethod(method ? std::optional<std::string>(method->rawValue) : std::nullopt);
}

void validate(const platform::URLRequest& request) {
    const auto& raw = request.methodIfSet();
    // This compares the raw text with case sensitivity, so any other spelling, or no method at
    // all, skips the body check.
    if (!raw || *raw != HTTPMethod::get().rawValue) return;
    if (request.httpBody)
        throw DZError::urlRequestValidationFailed(
            DZError::URLRequestValidationFailureReason::bodyDataInGETRequest(*request.httpBody));
}

HTTPHeaders headers(const platform::URLRequest& request) { return fromFields(request.allHTTPHeaderFields()); }

void setHeaders(platform::URLRequest& request, const HTTPHeaders& headers) {
    std::vector<platform::HTTPHeaderFields::Field> fields;
    // One field per header, kept in the headers' order.
    fields.reserve(headers.size());
    for (const auto& h : headers) fields.emplace_back(h.name, h.value);
    request.setAllHTTPHeaderFields(fields);
}

HTTPHeaders headers(const platform::HTTPURLResponse& response) { return fromFields(response.allHeaderFields()); }

} // namespace dz
