#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// Small text operations shared by the library's value types and fixed texts.
namespace dz::text {

// Full Unicode lowercasing, independent of the user's locale. Bytes that are
// not valid UTF-8 are kept unchanged; the text around them is lowercased.
std::string lowercased(std::string_view s);

// Decodes bytes as UTF-8, replacing each maximal invalid subpart by U+FFFD
// (the replacement character), so any bytes give a valid text.
std::string decodeUTF8(std::span<const std::uint8_t> bytes);

// Appends the UTF-8 bytes of one Unicode scalar.
void appendCodePoint(std::string& out, char32_t c);

// Drops leading and trailing Unicode white space and line breaks.
std::string trimmingWhitespaceAndNewlines(std::string_view s);

// Replaces every line feed by a line feed and four blanks.
std::string indented(std::string_view s);

// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string base64(std::string_view bytes);

} // namespace dz::text
