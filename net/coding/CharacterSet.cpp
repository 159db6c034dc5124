/*
 * Decodes UTF-8 one scalar at a time and uses that decoding both to fill character sets and to
 * percent-encode text. A CharacterSet keeps scalars below 128 in a 128-bit bitset and all larger
 * ones in an ordered set, so each operation first picks its storage by that bound. The string
 * overloads of insert and remove walk the text with forEachScalar, which skips bytes that start no
 * valid sequence, while addingPercentEncoding escapes such bytes instead. The query set is built
 * once in a function-local static and copied out on each call.
 */
#include "net/coding/CharacterSet.hpp"

#include <cstdint>

namespace dz {

// Precondition: i < s.size(), since s[i] is read unchecked. Example: bytes C3 A9 match the
// two-byte lead, giving cp 0x03, then (0x03 << 6) | 0x29 = 0xE9. The min bound rejects overlong
// forms such as C0 80, which decode to 0, below 0x80.
std::size_t decodeUTF8Scalar(std::string_view s, std::size_t i, char32_t& out) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        out = b0;
        return 1;
    }
    std::size_t len = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        len = 2, cp = b0 & 0x1F, min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3, cp = b0 & 0x0F, min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4, cp = b0 & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    out = cp;
    return len;
}

namespace {

template <class F>
void forEachScalar(std::string_view s, F&& f) {
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp = 0;
        std::size_t len = decodeUTF8Scalar(s, i, cp);
        if (len == 0) {
            ++i;  // not a character: skipped
            continue;
        }
        f(cp);
        i += len;
    }
}

} // namespace

bool CharacterSet::contains(char32_t scalar) const {
    if (scalar < 128) return ascii_.test(scalar);
    return others_.count(scalar) != 0;
}

void CharacterSet::insert(char32_t scalar) {
    if (scalar < 128)
        ascii_.set(scalar);
    else
        others_.insert(scalar);
}

void CharacterSet::insert(std::string_view characters) {
    forEachScalar(characters, [this](char32_t c) { insert(c); });
}

void CharacterSet::remove(char32_t scalar) {
    if (scalar < 128)
        ascii_.reset(scalar);
    else
        others_.erase(scalar);
}

void CharacterSet::remove(std::string_view characters) {
    forEachScalar(characters, [this](char32_t c) { remove(c); });
}

CharacterSet queryEscapeAllowedCharacters() {
    static const CharacterSet shared = [] {
        CharacterSet set;
        // What a query may carry: unreserved, sub-delimiters, ":", "@", "/", "?".
        for (char c = 'a'; c <= 'z'; ++c) set.insert(static_cast<char32_t>(c));
        for (char c = 'A'; c <= 'Z'; ++c) set.insert(static_cast<char32_t>(c));
        for (char c = '0'; c <= '9'; ++c) set.insert(static_cast<char32_t>(c));
        set.insert("-._~!$&'()*+,;=:@/?");
        // Delimiters that would split or confuse a key or value.
        set.remove(":#[]@!$&'()*+,;=");
        return set;
    }();
    return shared;
}

std::string addingPercentEncoding(std::string_view text, const CharacterSet& allowed) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    auto escapeByte = [&](unsigned char b) {
        out += '%';
        out += hex[b >> 4];
        out += hex[b & 0xF];
    };
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        const std::size_t len = decodeUTF8Scalar(text, i, cp);
        if (len == 0) {
            // A byte that starts no valid sequence, such as FF, becomes "%FF" and the walk resumes
            // at the next byte.
            escapeByte(static_cast<unsigned char>(text[i]));
            ++i;
            continue;
        }
        if (allowed.contains(cp)) {
            out.append(text.substr(i, len));
        } else {
            for (std::size_t k = 0; k < len; ++k) escapeByte(static_cast<unsigned char>(text[i + k]));
        }
        i += len;
    }
    return out;
}

} // namespace dz
