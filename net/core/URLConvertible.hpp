#pragma once
#include "net/core/HTTPHeaders.hpp"
#include "net/core/HTTPMethod.hpp"
#include "platform/foundation/URL.hpp"
#include "platform/foundation/URLComponents.hpp"
#include "platform/foundation/URLRequest.hpp"

#include <memory>
#include <optional>
#include <string>

namespace dz {

// Anything that can become a URL. `asURL` throws a DZError (invalidURL for
// the library's own conformances) or whatever a caller's own type throws.
class URLConvertible {
public:
    virtual ~URLConvertible() = default;
    virtual platform::URL asURL() const = 0;
    // The value in its own textual form (a string as it is, a URL's text).
    virtual std::string description() const = 0;
    // The form nested in another value's printed form (strings quoted).
    virtual std::string debugDescription() const { return description(); }
};
using URLConvertiblePtr = std::shared_ptr<const URLConvertible>;

// The library's conformances: a string (parsed), a URL (itself) and URL
// components (their URL). `value()` gives back what was converted.
template <class T>
class URLConvertibleValue final : public URLConvertible {
public:
    explicit URLConvertibleValue(T value) : value_(std::move(value)) {}
    const T& value() const { return value_; }
    platform::URL asURL() const override;
    std::string description() const override;
    std::string debugDescription() const override;

private:
    T value_;
};

URLConvertiblePtr makeURLConvertible(std::string string);
URLConvertiblePtr makeURLConvertible(const char* string);
URLConvertiblePtr makeURLConvertible(platform::URL url);
URLConvertiblePtr makeURLConvertible(platform::URLComponents components);

// Anything that can become a URL request.
class URLRequestConvertible {
public:
    virtual ~URLRequestConvertible() = default;
    virtual platform::URLRequest asURLRequest() const = 0;
    // The request, or none when building it throws (the error is dropped).
    std::optional<platform::URLRequest> urlRequest() const;
};
using URLRequestConvertiblePtr = std::shared_ptr<const URLRequestConvertible>;

// The URL request `source` describes; a source left out (null) throws, so that
// the request fails like one whose source cannot build its URL request.
platform::URLRequest urlRequestOf(const URLRequestConvertiblePtr& source);

// A URL request is its own request; it never throws.
class URLRequestValue final : public URLRequestConvertible {
public:
    explicit URLRequestValue(platform::URLRequest request) : request_(std::move(request)) {}
    platform::URLRequest asURLRequest() const override { return request_; }

private:
    platform::URLRequest request_;
};

URLRequestConvertiblePtr makeURLRequestConvertible(platform::URLRequest request);

// A request for `url` with `method`, the protocol's cache policy, a timeout of
// 60 s, and `headers` as its header fields (none when absent). A failure of
// `url` is passed on unchanged.
platform::URLRequest makeURLRequest(const URLConvertible& url, const HTTPMethod& method,
                                    const std::optional<HTTPHeaders>& headers = std::nullopt);

} // namespace dz
