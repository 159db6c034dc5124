#pragma once
#include "net/coding/ArrayEncoding.hpp"
#include "net/coding/ParameterDestination.hpp"
#include "net/core/HTTPMethod.hpp"
#include "net/core/URLConvertible.hpp"
#include "platform/foundation/Error.hpp"
#include "platform/foundation/URLRequest.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace dz {

// Loosely typed parameters: a JSON object whose keys iterate in sorted order.
using Parameters = nlohmann::json;

// Puts parameters into a URL request. Failures are thrown: a DZError, or the
// convertible's own failure unchanged.
class ParameterEncoding {
public:
    virtual ~ParameterEncoding() = default;
    virtual platform::URLRequest encode(const URLRequestConvertible& urlRequest,
                                        const std::optional<Parameters>& parameters) const = 0;
    platform::URLRequest encode(const platform::URLRequest& urlRequest,
                                const std::optional<Parameters>& parameters) const {
        return encode(URLRequestValue(urlRequest), parameters);
    }
};

// Parameters as a query string, in the URL or as a form body.
class URLEncoding final : public ParameterEncoding {
public:
    using Destination = ParameterDestination;
    using ArrayEncoding = dz::ArrayEncoding;
    using BoolEncoding = dz::BoolEncoding;

    explicit URLEncoding(Destination destination = Destination::methodDependent,
                         ArrayEncoding arrayEncoding = ArrayEncoding::brackets(),
                         BoolEncoding boolEncoding = BoolEncoding::numeric)
        : destination(destination), arrayEncoding(std::move(arrayEncoding)), boolEncoding(boolEncoding) {}

    static URLEncoding default_() { return URLEncoding(); }
    static URLEncoding queryString() { return URLEncoding(Destination::queryString); }
    static URLEncoding httpBody() { return URLEncoding(Destination::httpBody); }

    using ParameterEncoding::encode;
    // Throws parameterEncodingFailed(missingURL) for a URL destination
    // without a URL, and parameterEncodingFailed(customEncodingFailed) for
    // parameters that are not a JSON object.
    platform::URLRequest encode(const URLRequestConvertible& urlRequest,
                                const std::optional<Parameters>& parameters) const override;

    // key=value pairs joined with "&", top-level keys sorted.
    std::string buildQuery(const Parameters& parameters) const;
    // The escaped (key, value) pairs of one parameter, nested keys in brackets.
    std::vector<std::pair<std::string, std::string>> flattenParameter(const std::string& key,
                                                                      const nlohmann::json& value) const;
    // Escapes everything outside the shared query character set.
    static std::string percentEscape(std::string_view text);

    Destination destination;
    ArrayEncoding arrayEncoding;
    BoolEncoding boolEncoding;
};

// Parameters as a JSON body.
class JSONEncoding final : public ParameterEncoding {
public:
    struct WritingOptions {
        bool prettyPrinted = false;
    };

    // A value that JSON cannot represent.
    class Error final : public platform::Error {
    public:
        enum class Case { invalidJSONObject };
        Case kind() const { return Case::invalidJSONObject; }
        std::string domain() const override { return "Durizovad.JSONEncoding.Error"; }
        long code() const override { return 0; }
        std::string localizedDescription() const override;
        std::string debugDescription() const override { return "invalidJSONObject"; }
    };

    JSONEncoding() = default;
    explicit JSONEncoding(WritingOptions options) : options(options) {}
    static JSONEncoding default_() { return JSONEncoding(); }
    static JSONEncoding prettyPrinted() { return JSONEncoding({.prettyPrinted = true}); }

    using ParameterEncoding::encode;
    // Takes any JSON value, not only an object; it must pass isValidJSONObject.
    platform::URLRequest encode(const URLRequestConvertible& urlRequest,
                                const std::optional<Parameters>& parameters) const override;

    // Objects and arrays of texts, finite numbers, Booleans and null.
    static bool isValidJSONObject(const nlohmann::json& value);

    WritingOptions options;
};

} // namespace dz
