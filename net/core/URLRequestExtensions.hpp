#pragma once
#include "net/core/HTTPHeaders.hpp"
#include "net/core/HTTPMethod.hpp"
#include "platform/foundation/HTTPURLResponse.hpp"
#include "platform/foundation/URLRequest.hpp"

#include <optional>

namespace dz {

// The request's method, or none when it has none set.
std::optional<HTTPMethod> method(const platform::URLRequest& request);
// Sets the method text to the method's raw value, or clears it.
void setMethod(platform::URLRequest& request, const std::optional<HTTPMethod>& method);

// Throws DZError urlRequestValidationFailed (bodyDataInGETRequest) for a
// request whose method is exactly "GET" and that has body data, even empty.
void validate(const platform::URLRequest& request);

// Header fields of platform values as HTTPHeaders.
HTTPHeaders headers(const platform::URLRequest& request);
void setHeaders(platform::URLRequest& request, const HTTPHeaders& headers);
HTTPHeaders headers(const platform::HTTPURLResponse& response);

} // namespace dz
