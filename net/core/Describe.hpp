#pragma once
// How values print inside the library's fixed texts: results, URLs, numbers,
// text encodings, errors, optionals and byte counts. Every text that shows a
// value goes through here, so each kind of value has exactly one printed form.
//
// Two forms per type, as `Describer<T>` gives them:
//  - describe(v): the value on its own ("abc", "https://x/", "0.25", "5 bytes");
//  - describePayload(v): the value nested inside another value's printed form,
//    where strings are quoted and escaped ("\"abc\"") and library errors carry
//    their type ("DZError.explicitlyCancelled").
// Types of other parts of the program join by offering `description()` or by
// specialising `Describer`.

#include "net/core/StringEncoding.hpp"
#include "platform/foundation/Data.hpp"
#include "platform/foundation/Error.hpp"
#include "platform/foundation/Result.hpp"
#include "platform/foundation/URL.hpp"

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <vector>

namespace dz {

// Shortest text that reads back as the same double, always with a digit after
// the point ("1.0", "0.9", "0.123"); exponent form below 1e-4 and above 2^53
// ("1e-05", "1e+16"); "inf", "-inf", "nan".
std::string describe(double value);
// The same at float precision ("0.1", "1e+08").
std::string describe(float value);
// "N bytes"
std::string describeByteCount(std::size_t count);
// A string in double quotes, with \\, \", \n, \r, \t, \0 and other control
// characters escaped (\u{1b}).
std::string quoted(std::string_view text);
// The printed form of an error ("nil" for none): its debug description.
std::string describeError(const platform::Error* error);
// As above but with library errors qualified by their type, for nesting.
std::string describeErrorPayload(const platform::Error* error);
// "Unicode (UTF-8)", "Western (ISO Latin 1)", ...
std::string describe(StringEncoding encoding);
// A C++ type's readable name, the last resort of printing.
std::string readableTypeName(const std::type_info& type);
// The name of a type without the namespaces and classes around it ("Empty",
// not "dz::Empty"); names inside its template arguments keep theirs.
std::string unqualifiedTypeName(const std::type_info& type);

template <class T>
struct Describer {
    static std::string describe(const T& v) {
        if constexpr (std::is_same_v<T, bool>) {
            return v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, float>) {
            return dz::describe(v);
        } else if constexpr (std::is_floating_point_v<T>) {
            return dz::describe(static_cast<double>(v));
        } else if constexpr (std::is_integral_v<T>) {
            return std::to_string(v);
        } else if constexpr (std::is_enum_v<T>) {
            return std::to_string(static_cast<std::underlying_type_t<T>>(v));
        } else if constexpr (requires { { v.description() } -> std::convertible_to<std::string>; }) {
            return v.description();
        } else {
            return readableTypeName(typeid(T));
        }
    }
    static std::string payload(const T& v) { return describe(v); }
};

template <class T>
std::string describe(const T& v) {
    return Describer<T>::describe(v);
}
template <class T>
std::string describePayload(const T& v) {
    return Describer<T>::payload(v);
}

template <>
struct Describer<std::string> {
    static std::string describe(const std::string& v) { return v; }
    static std::string payload(const std::string& v) { return dz::quoted(v); }
};

template <>
struct Describer<StringEncoding> {
    static std::string describe(StringEncoding v) { return dz::describe(v); }
    static std::string payload(StringEncoding v) { return dz::describe(v); }
};

template <>
struct Describer<platform::URL> {
    static std::string describe(const platform::URL& v) { return v.absoluteString(); }
    static std::string payload(const platform::URL& v) { return v.absoluteString(); }
};

// Byte data prints as its size only.
template <>
struct Describer<platform::Data> {
    static std::string describe(const platform::Data& v) { return describeByteCount(v.size()); }
    static std::string payload(const platform::Data& v) { return describeByteCount(v.size()); }
};

template <>
struct Describer<platform::ErrorPtr> {
    static std::string describe(const platform::ErrorPtr& v) { return describeError(v.get()); }
    static std::string payload(const platform::ErrorPtr& v) { return describeErrorPayload(v.get()); }
};

template <class T>
struct Describer<std::optional<T>> {
    static std::string describe(const std::optional<T>& v) {
        return v ? "Optional(" + describePayload(*v) + ")" : "nil";
    }
    static std::string payload(const std::optional<T>& v) { return describe(v); }
};

template <class T>
struct Describer<std::vector<T>> {
    static std::string describe(const std::vector<T>& v) {
        std::string out = "[";
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i) out += ", ";
            out += describePayload(v[i]);
        }
        return out + "]";
    }
    static std::string payload(const std::vector<T>& v) { return describe(v); }
};

// Results: "success(<payload>)" or "failure(<payload>)"; a success without a
// value prints as "success(())".
template <class T, class E>
struct Describer<platform::Result<T, E>> {
    static std::string describe(const platform::Result<T, E>& r) {
        if (r.isSuccess()) {
            if constexpr (std::is_void_v<T>)
                return "success(())";
            else
                return "success(" + describePayload(r.value()) + ")";
        }
        return "failure(" + describePayload(r.error()) + ")";
    }
    static std::string payload(const platform::Result<T, E>& r) { return describe(r); }
};

} // namespace dz
