#pragma once
#include "platform/foundation/Data.hpp"
#include "platform/foundation/HTTPHeaderFields.hpp"
#include "platform/foundation/InputStream.hpp"
#include "platform/foundation/URL.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

// A URL load request as a value. An absent body differs from an empty one,
// and an unset method from an explicit "GET".
class URLRequest {
public:
    enum class CachePolicy {
        useProtocolCachePolicy = 0,
        reloadIgnoringLocalCacheData = 1,
        returnCacheDataElseLoad = 2,
        returnCacheDataDontLoad = 3,
        reloadIgnoringLocalAndRemoteCacheData = 4,
        reloadRevalidatingCacheData = 5,
    };

    URLRequest() = default;
    explicit URLRequest(std::optional<URL> url,
                        CachePolicy cachePolicy = CachePolicy::useProtocolCachePolicy,
                        double timeoutInterval = 60.0);

    std::optional<URL> url;
    CachePolicy cachePolicy = CachePolicy::useProtocolCachePolicy;
    double timeoutInterval = 60.0;
    bool httpShouldHandleCookies = true;
    // A request sends at most one of these: set one and leave the other empty.
    std::optional<Data> httpBody;
    std::shared_ptr<InputStream> httpBodyStream;

    // "GET" when no method is set.
    std::string httpMethod() const { return method_.value_or("GET"); }
    const std::optional<std::string>& methodIfSet() const { return method_; }
    void setHTTPMethod(std::optional<std::string> method) { method_ = std::move(method); }

    std::optional<std::string> value(std::string_view field) const { return headers_.value(field); }
    void setValue(std::optional<std::string> value, std::string_view field) {
        headers_.setValue(std::move(value), field);
    }
    void addValue(std::string_view value, std::string_view field) { headers_.addValue(value, field); }
    const std::vector<HTTPHeaderFields::Field>& allHTTPHeaderFields() const { return headers_.fields(); }
    void setAllHTTPHeaderFields(const std::vector<HTTPHeaderFields::Field>& fields) {
        headers_ = HTTPHeaderFields(fields);
    }
    const HTTPHeaderFields& headerFields() const { return headers_; }
    // Shares the given fields' storage until either side changes.
    void setHeaderFields(HTTPHeaderFields fields) { headers_ = std::move(fields); }

    // Streams compare by identity.
    friend bool operator==(const URLRequest&, const URLRequest&) = default;

private:
    std::optional<std::string> method_;
    HTTPHeaderFields headers_;
};

} // namespace platform
