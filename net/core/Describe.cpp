/*
 * Turns values into the fixed texts the library prints: floating-point numbers, quoted strings,
 * errors, text encodings and C++ type names. The floating-point overloads share one template that
 * picks fixed or exponent form from the magnitude. The error functions work together:
 * describeErrorPayload adds a type prefix for library errors and otherwise falls back to
 * describeError. unqualifiedTypeName builds on readableTypeName's demangled text.
 */
#include "net/core/Describe.hpp"

#include "net/core/DZError.hpp"

#include <cxxabi.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace dz {

namespace {

// The threshold is the largest integer the type holds exactly (2^53, 2^24).
template <class F>
std::string describeFloating(F value, F exponentAbove) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buffer[64];
    const F magnitude = std::fabs(value);
    // Zero always takes fixed form. For example, 0.00005 is below 1e-4 and prints as "5e-05",
    // while 0.25 prints in fixed form as "0.25".
    const bool exponential = magnitude != 0 && (magnitude < F(1e-4) || magnitude > exponentAbove);
    // With no precision given, to_chars writes the shortest digits that read back as the same
    // value, in the chosen format.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value,
                                   exponential ? std::chars_format::scientific : std::chars_format::fixed);
    std::string out(buffer, ec == std::errc() ? end : buffer);
    // Fixed form of a whole number has no point, so 3.0 comes out as "3" and becomes "3.0" here.
    // Exponent form is left as it is.
    if (!exponential && out.find('.') == std::string::npos) out += ".0";
    return out;
}

} // namespace

std::string describe(double value) { return describeFloating(value, 9007199254740992.0); }

std::string describe(float value) { return describeFloating(value, 16777216.0f); }

std::string describeByteCount(std::size_t count) { return std::to_string(count) + " bytes"; }

std::string quoted(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            // The cast to unsigned char keeps bytes at or above 0x80, such as the parts of UTF-8
            // sequences, from turning negative, so they pass through unchanged. Only C0 controls
            // and DEL are escaped, in lowercase hex.
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                char hex[16];
                std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
                out += hex;
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}

std::string describeError(const platform::Error* error) {
    return error ? error->debugDescription() : "nil";
}

std::string describeErrorPayload(const platform::Error* error) {
    // dynamic_cast of a null pointer gives null, so a missing error falls through to describeError
    // and prints "nil".
    if (dynamic_cast<const DZError*>(error)) return "DZError." + error->debugDescription();
    return describeError(error);
}

std::string describe(StringEncoding encoding) {
    switch (encoding) {
    case StringEncoding::ascii: return "Western (ASCII)";
    case StringEncoding::utf8: return "Unicode (UTF-8)";
    case StringEncoding::isoLatin1: return "Western (ISO Latin 1)";
    case StringEncoding::utf16: return "Unicode (UTF-16)";
    case StringEncoding::utf16BigEndian: return "Unicode (UTF-16BE)";
    case StringEncoding::utf16LittleEndian: return "Unicode (UTF-16LE)";
    case StringEncoding::utf32: return "Unicode (UTF-32)";
    case StringEncoding::utf32BigEndian: return "Unicode (UTF-32BE)";
    case StringEncoding::utf32LittleEndian: return "Unicode (UTF-32LE)";
    }
    return "Unknown";
}

std::string readableTypeName(const std::type_info& type) {
    int status = 0;
    // The demangled buffer is allocated by the runtime and freed below. On failure, meaning a
    // nonzero status or a null buffer, the raw name from type.name() is used instead.
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string out = status == 0 && demangled ? demangled : type.name();
    std::free(demangled);
    return out;
}

std::string unqualifiedTypeName(const std::type_info& type) {
    const std::string name = readableTypeName(type);
    // Drop every namespace or enclosing class that qualifies the outermost
    // name; names inside template arguments keep their qualification.
    int depth = 0;
    std::size_t start = 0;
    // Example: "dz::Box<std::string>". The "::" after "dz" is at depth 0, so start moves past it.
    // The "::" in "std::string" is at depth 1 and is ignored, which leaves "Box<std::string>".
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (c == '<' || c == '(') ++depth;
        else if (c == '>' || c == ')') --depth;
        else if (depth == 0 && c == ':' && i + 1 < name.size() && name[i + 1] == ':') start = i + 2;
    }
    return name.substr(start);
}

} // namespace dz
