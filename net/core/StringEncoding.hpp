#pragma once
#include <optional>
#include <string_view>

namespace dz {

// The text encodings the library can name and decode.
enum class StringEncoding {
    ascii,
    utf8,
    isoLatin1,
    utf16,
    utf16BigEndian,
    utf16LittleEndian,
    utf32,
    utf32BigEndian,
    utf32LittleEndian,
};

// The encoding a response's charset name stands for; the name is lowercased
// first, and anything outside the known table gives nothing.
std::optional<StringEncoding> encodingFromCharsetName(std::string_view name);

} // namespace dz
