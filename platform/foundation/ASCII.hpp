#pragma once
#include <algorithm>
#include <string>
#include <string_view>

namespace platform {

// Locale-independent helpers for protocol text (header names, schemes,
// percent-encoding), where only ASCII letters fold.
constexpr char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string asciiLowercased(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), asciiLower);
    return out;
}

inline bool asciiEqualsIgnoringCase(std::string_view a, std::string_view b) {
    // Names mostly come spelled alike: comparing the bytes first is cheaper than folding each one.
    return a.size() == b.size() &&
           (a == b ||
            std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return asciiLower(x) == asciiLower(y); }));
}

// 0-15 for a hexadecimal digit, else -1.
constexpr int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// RFC 3986 unreserved characters, never percent-encoded.
constexpr bool isUnreservedURLChar(char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

constexpr bool isASCIILetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// RFC 3986: a scheme is a letter followed by letters, digits, '+', '-' and '.'.
constexpr bool isURLSchemeChar(char c) {
    return isASCIILetter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

constexpr bool isValidURLScheme(std::string_view scheme) {
    return !scheme.empty() && isASCIILetter(scheme.front()) && std::all_of(scheme.begin(), scheme.end(), isURLSchemeChar);
}

} // namespace platform
