#pragma once
// What the session's factories pack their arguments into: values that build
// the URL request later, on the session's request queue. Each starts from the
// URL, the method and the headers, lets the caller's modifier change that
// request, and only then encodes the parameters into it; a failure at any step
// is thrown and ends the building with that error.
#include "net/coding/Encoder.hpp"
#include "net/coding/ParameterEncoder.hpp"
#include "net/coding/ParameterEncoding.hpp"
#include "net/core/HTTPHeaders.hpp"
#include "net/core/HTTPMethod.hpp"
#include "net/core/URLConvertible.hpp"
#include "platform/foundation/URL.hpp"
#include "platform/foundation/URLComponents.hpp"
#include "platform/foundation/URLRequest.hpp"

#include <concepts>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace dz {

// Changes a factory's URL request before parameters are encoded into it. It
// may throw: the request then fails with that error and gets no task.
using RequestModifier = std::function<void(platform::URLRequest&)>;

// A factory's URL: a string (parsed when the request is built, so a bad one
// fails the request with invalidURL rather than the call), a URL, URL
// components, or any URLConvertible of the caller's.
class AnyURLConvertible {
public:
    AnyURLConvertible(std::string string) : value_(makeURLConvertible(std::move(string))) {}  // NOLINT
    AnyURLConvertible(const char* string);                                                     // NOLINT
    AnyURLConvertible(platform::URL url) : value_(makeURLConvertible(std::move(url))) {}       // NOLINT
    AnyURLConvertible(platform::URLComponents components)                                      // NOLINT
        : value_(makeURLConvertible(std::move(components))) {}
    template <std::derived_from<URLConvertible> T>
    AnyURLConvertible(std::shared_ptr<T> convertible);  // NOLINT

    const URLConvertiblePtr& get() const { return value_; }

private:
    URLConvertiblePtr value_;
};

namespace detail {
[[noreturn]] void nullURLConvertible();
} // namespace detail

inline AnyURLConvertible::AnyURLConvertible(const char* string) {
    if (string == nullptr) detail::nullURLConvertible();
    value_ = makeURLConvertible(string);
}

template <std::derived_from<URLConvertible> T>
AnyURLConvertible::AnyURLConvertible(std::shared_ptr<T> convertible) : value_(std::move(convertible)) {
    if (!value_) detail::nullURLConvertible();
}

// The URL request every record starts from: `url`, `method` and `headers`
// (none when absent), then `modifier` when there is one.
platform::URLRequest makeModifiedURLRequest(const URLConvertible& url, const HTTPMethod& method,
                                            const std::optional<HTTPHeaders>& headers,
                                            const RequestModifier& modifier);

// Loosely typed parameters put in by a ParameterEncoding. An absent
// encoding means the default URL encoding.
class RequestConvertible final : public URLRequestConvertible {
public:
    RequestConvertible(URLConvertiblePtr url, HTTPMethod method, std::optional<Parameters> parameters,
                       std::shared_ptr<const ParameterEncoding> encoding, std::optional<HTTPHeaders> headers,
                       RequestModifier requestModifier);

    platform::URLRequest asURLRequest() const override;

    const URLConvertiblePtr url;
    const HTTPMethod method;
    const std::optional<Parameters> parameters;
    const std::shared_ptr<const ParameterEncoding> encoding;
    const std::optional<HTTPHeaders> headers;
    const RequestModifier requestModifier;
};

// An encodable value put in by a ParameterEncoder. Absent parameters never
// reach the encoder: the request is returned as the modifier left it. An
// absent encoder means the default form encoder.
template <Encodable P>
class RequestEncodableConvertible final : public URLRequestConvertible {
public:
    RequestEncodableConvertible(URLConvertiblePtr url, HTTPMethod method, std::optional<P> parameters,
                                std::shared_ptr<const ParameterEncoder> encoder, std::optional<HTTPHeaders> headers,
                                RequestModifier requestModifier)
        : url(std::move(url)), method(std::move(method)), parameters(std::move(parameters)),
          encoder(encoder ? std::move(encoder) : URLEncodedFormParameterEncoder::makeDefault()),
          headers(std::move(headers)), requestModifier(std::move(requestModifier)) {}

    platform::URLRequest asURLRequest() const override {
        auto request = makeModifiedURLRequest(*url, method, headers, requestModifier);
        if (!parameters) return request;
        return encoder->encode(*parameters, request);
    }

    const URLConvertiblePtr url;
    const HTTPMethod method;
    const std::optional<P> parameters;
    const std::shared_ptr<const ParameterEncoder> encoder;
    const std::optional<HTTPHeaders> headers;
    const RequestModifier requestModifier;
};

// URL, method, headers and the modifier; nothing is encoded.
class ParameterlessRequestConvertible final : public URLRequestConvertible {
public:
    ParameterlessRequestConvertible(URLConvertiblePtr url, HTTPMethod method, std::optional<HTTPHeaders> headers,
                                    RequestModifier requestModifier);

    platform::URLRequest asURLRequest() const override;

    const URLConvertiblePtr url;
    const HTTPMethod method;
    const std::optional<HTTPHeaders> headers;
    const RequestModifier requestModifier;
};

// What the factories accept as encodable parameters: an encodable value, or
// an optional one whose absence means no parameters.
template <class P>
struct FactoryParameterTraits {
    using Value = P;
    static std::optional<P> wrap(P parameters) { return std::optional<P>(std::move(parameters)); }
};
template <class P>
struct FactoryParameterTraits<std::optional<P>> {
    using Value = P;
    static std::optional<P> wrap(std::optional<P> parameters) { return parameters; }
};

template <class P>
concept EncodableParameters = Encodable<typename FactoryParameterTraits<std::remove_cvref_t<P>>::Value>;

// Typed parameters other than a Parameters dictionary. The factories that
// also take a dictionary with a ParameterEncoding keep the dictionary for that
// form, so a dictionary goes to an encoder only when one is named.
template <class P>
concept TypedParameters =
    EncodableParameters<P> &&
    !std::same_as<typename FactoryParameterTraits<std::remove_cvref_t<P>>::Value, Parameters>;

template <class P>
    requires EncodableParameters<P>
std::shared_ptr<const URLRequestConvertible>
makeRequestEncodableConvertible(const AnyURLConvertible& url, const HTTPMethod& method, P&& parameters,
                                std::shared_ptr<const ParameterEncoder> encoder,
                                std::optional<HTTPHeaders> headers, RequestModifier requestModifier) {
    using Traits = FactoryParameterTraits<std::remove_cvref_t<P>>;
    return std::make_shared<const RequestEncodableConvertible<typename Traits::Value>>(
        url.get(), method, Traits::wrap(std::forward<P>(parameters)), std::move(encoder), std::move(headers),
        std::move(requestModifier));
}

} // namespace dz
