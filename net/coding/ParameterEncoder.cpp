/*
 * Implements the two parameter encoders. One writes the value as a JSON body; the other writes
 * form text into the URL query or the body, by destination and request method. Both return an
 * edited copy and report failures from the underlying encoder as DZError.
 */
#include "net/coding/ParameterEncoder.hpp"

#include "net/core/DZError.hpp"
#include "net/core/URLRequestExtensions.hpp"
#include "platform/foundation/URLComponents.hpp"

namespace dz {

namespace {

DZError encoderFailed(const ErrorPtr& error) {
    return DZError::parameterEncoderFailed(DZError::ParameterEncoderFailureReason::encoderFailed(error));
}

DZError missingURL() {
    return DZError::parameterEncoderFailed(DZError::ParameterEncoderFailureReason::missingRequiredComponent(
        DZError::ParameterEncoderFailureReason::RequiredComponent::url()));
}

} // namespace

std::shared_ptr<JSONParameterEncoder> JSONParameterEncoder::makeDefault() {
    return std::make_shared<JSONParameterEncoder>();
}

std::shared_ptr<JSONParameterEncoder> JSONParameterEncoder::makePrettyPrinted() {
    return std::make_shared<JSONParameterEncoder>(JSONEncoder({.prettyPrinted = true}));
}

std::shared_ptr<JSONParameterEncoder> JSONParameterEncoder::makeSortedKeys() {
    return std::make_shared<JSONParameterEncoder>(JSONEncoder({.sortedKeys = true}));
}

platform::URLRequest JSONParameterEncoder::encode(const EncodableRef* parameters,
                                                  const platform::URLRequest& request) const {
    if (!parameters) return request;
    platform::Data body;
    try {
        body = encoder.encode(*parameters);
    } catch (...) {
        throw DZError::parameterEncodingFailed(
            DZError::ParameterEncodingFailureReason::jsonEncodingFailed(currentExceptionAsError()));
    }
    platform::URLRequest out = request;
    out.httpBody = std::move(body);
    // Set after the body, and a Content-Type already on the request is kept.
    setContentTypeIfMissing(out, "application/json");
    return out;
}

std::shared_ptr<URLEncodedFormParameterEncoder> URLEncodedFormParameterEncoder::makeDefault() {
    return std::make_shared<URLEncodedFormParameterEncoder>();
}

platform::URLRequest URLEncodedFormParameterEncoder::encode(const EncodableRef* parameters,
                                                            const platform::URLRequest& request) const {
    if (!parameters) return request;
    // The URL and method are checked before anything is encoded, so these errors come first even
    // when encoding would also fail.
    if (!request.url) throw missingURL();
    const auto requestMethod = method(request);
    if (!requestMethod)
        throw DZError::parameterEncoderFailed(DZError::ParameterEncoderFailureReason::missingRequiredComponent(
            DZError::ParameterEncoderFailureReason::RequiredComponent::httpMethod("nil")));

    // Wraps whatever the form encoder throws as encoderFailed, returning its result otherwise.
    auto encodeOrWrap = [&](auto&& body) {
        try {
            return body();
        } catch (...) {
            throw encoderFailed(currentExceptionAsError());
        }
    };

    platform::URLRequest out = request;
    if (placesParametersInURL(destination, *requestMethod)) {
        platform::URLComponents components(*request.url);
        const std::string text = encodeOrWrap([&] { return encoder->encode(*parameters); });
        // Form text is appended to an existing query: "a=1" plus "b=2" gives "a=1&b=2".
        std::string query = components.percentEncodedQuery() ? *components.percentEncodedQuery() + "&" + text : text;
        // Empty only when the URL had no query and the form text is empty; the query is then
        // removed entirely.
        if (query.empty()) {
            components.setPercentEncodedQuery(std::nullopt);
        } else if (!components.setPercentEncodedQuery(query)) {
            // The form text is escaped, so only a query that was already
            // broken gets here; nothing sound can be sent.
            throw missingURL();
        }
        auto url = components.url();
        if (!url) throw missingURL();
        out.url = std::move(*url);
    } else {
        // Only the body path sets a Content-Type; the query path leaves the headers and body as
        // they were.
        setContentTypeIfMissing(out, "application/x-www-form-urlencoded; charset=utf-8");
        out.httpBody = encodeOrWrap([&] { return encoder->encodeToData(*parameters); });
    }
    return out;
}

} // namespace dz
