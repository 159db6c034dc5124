#pragma once
#include "net/core/HTTPHeaders.hpp"
#include "platform/urlsession/URLSessionConfiguration.hpp"

namespace dz {

// The platform's default (respectively ephemeral) configuration, a new one on
// each call, sending the library's standard headers.
platform::URLSessionConfiguration defaultConfiguration();
platform::URLSessionConfiguration ephemeralConfiguration();

// The configuration's additional headers as HTTPHeaders, and back.
HTTPHeaders headers(const platform::URLSessionConfiguration& configuration);
void setHeaders(platform::URLSessionConfiguration& configuration, const HTTPHeaders& headers);

} // namespace dz
