#pragma once
#include "platform/foundation/URLRequest.hpp"
#include "platform/urlsession/HTTPCookieStorage.hpp"
#include "platform/urlsession/URLCache.hpp"
#include "platform/urlsession/URLCredentialStorage.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// Settings of a URL session. A plain value: the session keeps its own copy, and
// `URLSession::configuration()` hands out copies.
class URLSessionConfiguration {
public:
    using Headers = std::vector<std::pair<std::string, std::string>>;

    // Shared credential storage, cookie storage and cache.
    static URLSessionConfiguration defaultConfiguration();
    // Storages and cache of its own, in memory, gone with the configuration.
    static URLSessionConfiguration ephemeral();

    // Background sessions are not supported; a set identifier is refused by the library.
    std::optional<std::string> identifier;
    // Sent with every request unless the request sets the same header itself.
    Headers httpAdditionalHeaders;
    // Longest wait for more bytes (idle time), in seconds.
    double timeoutIntervalForRequest = 60;
    // Longest whole transfer, in seconds.
    double timeoutIntervalForResource = 7 * 24 * 3600;
    URLRequest::CachePolicy requestCachePolicy = URLRequest::CachePolicy::useProtocolCachePolicy;
    std::shared_ptr<URLCredentialStorage> urlCredentialStorage;
    std::shared_ptr<HTTPCookieStorage> httpCookieStorage;
    bool httpShouldSetCookies = true;
    HTTPCookieAcceptPolicy httpCookieAcceptPolicy = HTTPCookieAcceptPolicy::onlyFromMainDocumentDomain;
    std::shared_ptr<URLCache> urlCache;
    int httpMaximumConnectionsPerHost = 6;
    int httpMaximumRedirects = 16;
};

} // namespace platform
