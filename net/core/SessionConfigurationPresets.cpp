/*
 * Converts a URL session configuration's additional headers to HTTPHeaders and back. It also
 * builds fresh default and ephemeral platform configurations whose additional headers are replaced
 * by the library's standard headers.
 */
#include "net/core/SessionConfigurationPresets.hpp"

namespace dz {

HTTPHeaders headers(const platform::URLSessionConfiguration& configuration) {
    return HTTPHeaders(configuration.httpAdditionalHeaders);
}

void setHeaders(platform::URLSessionConfiguration& configuration, const HTTPHeaders& headers) {
    // Cleared first, so the configuration ends up with just the given headers, in their order,
    // instead of adding them to any it already had.
    configuration.httpAdditionalHeaders.clear();
    for (const auto& h : headers) configuration.httpAdditionalHeaders.emplace_back(h.name, h.value);
}

platform::URLSessionConfiguration defaultConfiguration() {
    auto configuration = platform::URLSessionConfiguration::defaultConfiguration();
    setHeaders(configuration, HTTPHeaders::standardHeaders());
    return configuration;
}

platform::URLSessionConfiguration ephemeralConfiguration() {
    auto configuration = platform::URLSessionConfiguration::ephemeral();
    setHeaders(configuration, HTTPHeaders::standardHeaders());
    return configuration;
}

} // namespace dz
