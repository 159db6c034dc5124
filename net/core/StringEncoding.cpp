/*
 * Maps a charset name to a StringEncoding by first lowercasing it and then scanning a fixed table
 * in order. For example, "UTF-16BE" becomes "utf-16be", which gives utf16BigEndian.
 */
#include "net/core/StringEncoding.hpp"

#include "net/core/Text.hpp"

#include <string>
#include <utility>

namespace dz {

std::optional<StringEncoding> encodingFromCharsetName(std::string_view name) {
    static constexpr std::pair<std::string_view, StringEncoding> table[] = {
        {"utf-8", StringEncoding::utf8},
        {"iso-8859-1", StringEncoding::isoLatin1},
        {"unicode-1-1", StringEncoding::utf16},
        {"iso-10646-ucs-2", StringEncoding::utf16},
        {"utf-16", StringEncoding::utf16},
        {"utf-16be", StringEncoding::utf16BigEndian},
        {"utf-16le", StringEncoding::utf16LittleEndian},
        {"utf-32", StringEncoding::utf32},
        {"utf-32be", StringEncoding::utf32BigEndian},
        {"utf-32le", StringEncoding::utf32LittleEndian},
    };
    const std::string lowered = text::lowercased(name);
    for (const auto& [charset, encoding] : table)
        if (lowered == charset) return encoding;
    return std::nullopt;
}

} // namespace dz
