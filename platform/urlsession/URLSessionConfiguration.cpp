/*
 * Builds the two preset configurations. The default one points at the process-wide shared storages
 * and cache, while ephemeral makes new ones each call. Copies of a configuration copy only the
 * pointers, so they share those objects.
 */
#include "platform/urlsession/URLSessionConfiguration.hpp"

namespace platform {

URLSessionConfiguration URLSessionConfiguration::defaultConfiguration() {
    URLSessionConfiguration c;
    c.urlCredentialStorage = URLCredentialStorage::shared();
    c.httpCookieStorage = HTTPCookieStorage::shared();
    c.urlCache = URLCache::shared();
    return c;
}

URLSessionConfiguration URLSessionConfiguration::ephemeral() {
    URLSessionConfiguration c;
    c.urlCredentialStorage = std::make_shared<URLCredentialStorage>();
    c.httpCookieStorage = std::make_shared<HTTPCookieStorage>();
    c.urlCache = std::make_shared<URLCache>();
    return c;
}

} // namespace platform
