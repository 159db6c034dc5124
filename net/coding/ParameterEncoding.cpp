/*
 * Puts a JSON parameter value into a URL request. URLEncoding flattens nested objects and arrays
 * into percent-escaped key=value pairs. Depending on its destination and the request method, it
 * appends them to the URL's query or writes them as a form body. JSONEncoding checks the value and
 * writes its JSON text as the body. Both start from the convertible's request, return it unchanged
 * when no parameters are given, throw a DZError for input they cannot encode, and set a
 * Content-Type only where none is present.
 */
#include "net/coding/ParameterEncoding.hpp"

#include "net/coding/CharacterSet.hpp"
#include "net/core/DZError.hpp"
#include "net/core/URLRequestExtensions.hpp"
#include "platform/foundation/URLComponents.hpp"

#include <charconv>
#include <cmath>

namespace dz {

namespace {

// How a number object prints: integers in decimal, other values as the
// shortest text that reads back the same ("1.5", "3", "1e+20").
std::string numberDescription(const nlohmann::json& value) {
    // An unsigned number also counts as an integer; asked first, so one past
    // the signed range is not read back as a negative one.
    if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
    // Reached only for values that are not unsigned, so a signed 64-bit read covers every
    // remaining integer.
    if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
    const double d = value.get<double>();
    // Non-finite values get fixed words before to_chars runs.
    if (std::isnan(d)) return "nan";
    if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
    char buffer[64];
    // General format with no precision asks for the shortest text that reads back to the same
    // double, so 0.1 prints as "0.1" and not as its full binary expansion.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::general);
    // On an error the range ends at the buffer's start, so the result is an empty string rather
    // than garbage.
    return std::string(buffer, ec == std::errc() ? end : buffer);
}

// The failure that encode wraps in customEncodingFailed when the top-level parameters are an
// array, scalar or null.
class ParametersNotAnObject final : public platform::Error {
public:
    std::string domain() const override { return "Durizovad.URLEncoding"; }
    long code() const override { return 1; }
    std::string localizedDescription() const override {
        return "URL-encoded parameters must be a JSON object of names and values.";
    }
};

} // namespace

std::string URLEncoding::percentEscape(std::string_view text) {
    // A function-local static, so the allowed set is built once, on first use, and shared by every
    // later call.
    static const CharacterSet allowed = queryEscapeAllowedCharacters();
    return addingPercentEncoding(text, allowed);
}

// Works by recursion on the unescaped key. Objects add "[member]", arrays take their key from
// arrayEncoding, and each leaf gives one pair escaped only at that point. For example,
// {"user":{"name":"Ann"}} gives one pair whose key is the escaped form of "user[name]". An empty
// object or array gives no pairs, so its key disappears from the query.
std::vector<std::pair<std::string, std::string>> URLEncoding::flattenParameter(const std::string& key,
                                                                                const nlohmann::json& value) const {
    std::vector<std::pair<std::string, std::string>> out;
    auto append = [&](std::vector<std::pair<std::string, std::string>>&& more) {
        for (auto& pair : more) out.push_back(std::move(pair));
    };
    switch (value.type()) {
    case nlohmann::json::value_t::object:
        for (const auto& [member, nested] : value.items()) append(flattenParameter(key + "[" + member + "]", nested));
        break;
    case nlohmann::json::value_t::array:
        // Indexes run from 0 in array order; how the index shows in the key is up to
        // arrayEncoding.
        for (std::size_t i = 0; i < value.size(); ++i) append(flattenParameter(arrayEncoding.encode(key, i), value[i]));
        break;
    case nlohmann::json::value_t::boolean:
        // The text for true and false comes from boolEncoding, then is escaped like any other
        // value.
        out.emplace_back(percentEscape(key), percentEscape(dz::encode(boolEncoding, value.get<bool>())));
        break;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
        out.emplace_back(percentEscape(key), percentEscape(numberDescription(value)));
        break;
    case nlohmann::json::value_t::string:
        out.emplace_back(percentEscape(key), percentEscape(value.get_ref<const std::string&>()));
        break;
    // Null is sent as the literal text "<null>", not as an empty value.
    case nlohmann::json::value_t::null: out.emplace_back(percentEscape(key), percentEscape("<null>")); break;
    default:
        // Covers the remaining value types; the replace handler swaps invalid UTF-8 for a
        // replacement character instead of throwing.
        out.emplace_back(percentEscape(key),
                         percentEscape(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
        break;
    }
    return out;
}

// The pairs of all top-level keys are joined with "&" and no leading separator, so an empty object
// gives "".
std::string URLEncoding::buildQuery(const Parameters& parameters) const {
    // A JSON object iterates its keys in ascending order.
    std::string out;
    for (const auto& [key, value] : parameters.items()) {
        for (const auto& [k, v] : flattenParameter(key, value)) {
            if (!out.empty()) out += '&';
            out += k + "=" + v;
        }
    }
    return out;
}

platform::URLRequest URLEncoding::encode(const URLRequestConvertible& urlRequest,
                                         const std::optional<Parameters>& parameters) const {
    platform::URLRequest request = urlRequest.asURLRequest();
    // Absent parameters leave the request untouched, with no Content-Type added.
    if (!parameters) return request;
    // Checked before the destination, so a non-object fails even where the method would put
    // parameters in the URL.
    if (!parameters->is_object())
        throw DZError::parameterEncodingFailed(DZError::ParameterEncodingFailureReason::customEncodingFailed(
            std::make_shared<ParametersNotAnObject>()));

    const auto requestMethod = method(request);
    // A request whose method is not set always takes the body path.
    if (requestMethod && placesParametersInURL(destination, *requestMethod)) {
        if (!request.url)
            throw DZError::parameterEncodingFailed(DZError::ParameterEncodingFailureReason::missingURL());
        // An empty object leaves the URL as it was, with no "?" added; the body path below has no
        // such early return.
        if (parameters->empty()) return request;
        platform::URLComponents components(*request.url);
        const auto existing = components.percentEncodedQuery();
        // An existing query is kept and the new pairs follow it: "a=1" plus {"b":2} becomes
        // "a=1&b=2".
        const std::string query = (existing ? *existing + "&" : std::string()) + buildQuery(*parameters);
        // Escaped text always fits a query; a query that was broken before stays as it was.
        if (!components.setPercentEncodedQuery(query)) return request;
        // If the components cannot form a URL, the old URL stays in place.
        if (auto url = components.url()) request.url = std::move(*url);
        return request;
    }
    setContentTypeIfMissing(request, "application/x-www-form-urlencoded; charset=utf-8");
    // Replaces any body the request already had; empty parameters give an empty body.
    request.httpBody = platform::dataFromString(buildQuery(*parameters));
    return request;
}

std::string JSONEncoding::Error::localizedDescription() const {
    return "Invalid JSON object provided for parameter or object encoding. This is most likely due to a value "
           "which can't be represented in Objective-C.";
}

// Only an object or array passes at the top; inside them every scalar passes except a non-finite
// float. So "x" fails, [1, "x"] passes, and [1.0, NaN] fails.
bool JSONEncoding::isValidJSONObject(const nlohmann::json& value) {
    // The lambda takes itself as an argument because a lambda cannot name itself to recurse.
    auto valid = [](auto&& self, const nlohmann::json& v) -> bool {
        switch (v.type()) {
        case nlohmann::json::value_t::object:
            for (const auto& member : v) {
                if (!self(self, member)) return false;
            }
            return true;
        case nlohmann::json::value_t::array:
            for (const auto& element : v) {
                if (!self(self, element)) return false;
            }
            return true;
        case nlohmann::json::value_t::number_float: return std::isfinite(v.get<double>());
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::boolean:
        case nlohmann::json::value_t::string:
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned: return true;
        // Binary and discarded values cannot be written as JSON text.
        default: return false;
        }
    };
    return (value.is_object() || value.is_array()) && valid(valid, value);
}

platform::URLRequest JSONEncoding::encode(const URLRequestConvertible& urlRequest,
                                          const std::optional<Parameters>& parameters) const {
    platform::URLRequest request = urlRequest.asURLRequest();
    if (!parameters) return request;
    // Checked first because dump would write NaN or infinity as null instead of failing.
    if (!isValidJSONObject(*parameters))
        throw DZError::parameterEncodingFailed(
            DZError::ParameterEncodingFailureReason::jsonEncodingFailed(std::make_shared<Error>()));
    std::string text;
    try {
        // An indent of 2 when pretty-printed, -1 for compact text. The default strict handler
        // throws on strings that are not valid UTF-8, which the catch below reports.
        text = parameters->dump(options.prettyPrinted ? 2 : -1);
    } catch (const nlohmann::json::exception& e) {
        // Text that is not UTF-8.
        throw DZError::parameterEncodingFailed(DZError::ParameterEncodingFailureReason::jsonEncodingFailed(
            platform::makeError("NSCocoaErrorDomain", 3840, e.what())));
    }
    // Set after the body is built, so a request that fails to encode gets no header.
    setContentTypeIfMissing(request, "application/json");
    request.httpBody = platform::dataFromString(text);
    return request;
}

} // namespace dz
