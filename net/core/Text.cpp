/*
 * Provides UTF-8 encoding and decoding, locale-independent lowercasing through ICU, Unicode
 * white-space trimming, line indentation and Base64. One decoder, nextCodePoint, feeds decodeUTF8,
 * the non-ASCII path of lowercased, and the trimming step. It always advances at least one byte,
 * so every loop built on it ends, and appendCodePoint writes its results back out.
 */
#include "net/core/Text.hpp"

#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

#include <algorithm>
#include <vector>

namespace dz::text {

// Writes 1 to 4 bytes chosen by the code point's size. For example, U+00E9 gives
// 0xC0|(0xE9>>6)=0xC3 followed by 0x80|(0xE9&0x3F)=0xA9.
void appendCodePoint(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

namespace {

// Decodes one code point at `i`; on an invalid sequence returns U+FFFD and
// advances over the maximal subpart that could have started a valid one.
char32_t nextCodePoint(std::span<const std::uint8_t> b, std::size_t& i) {
    const std::uint8_t lead = b[i];
    if (lead < 0x80) {
        ++i;
        return lead;
    }
    int length = 0;
    char32_t c = 0;
    // The second byte's bounds are narrowed: after E0 it must be at least A0 (no overlong forms),
    // after ED at most 9F (no surrogates), after F0 at least 90, and after F4 at most 8F (nothing
    // past U+10FFFF).
    std::uint8_t lo = 0x80, hi = 0xBF; // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2; c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3; c = lead & 0x0F;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4; c = lead & 0x07;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        ++i;
        return 0xFFFD;
    }
    std::size_t j = i + 1;
    for (int k = 1; k < length; ++k, ++j) {
        std::uint8_t lowBound = k == 1 ? lo : 0x80, highBound = k == 1 ? hi : 0xBF;
        if (j >= b.size() || b[j] < lowBound || b[j] > highBound) {
            // Stops at the offending byte rather than past it, so that byte is read again as a new
            // lead. For example, E2 28 gives U+FFFD and then '('.
            i = j;
            return 0xFFFD;
        }
        c = (c << 6) | (b[j] & 0x3F);
    }
    i = j;
    return c;
}

bool isASCII(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::vector<char32_t> codePoints(std::string_view s) {
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < bytes.size();) out.push_back(nextCodePoint(bytes, i));
    return out;
}

} // namespace

std::string decodeUTF8(std::span<const std::uint8_t> bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) appendCodePoint(out, nextCodePoint(bytes, i));
    return out;
}

std::string lowercased(std::string_view s) {
    // A fast path for pure ASCII, which folds only A to Z and needs no ICU.
    if (isASCII(s)) {
        std::string out(s);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    std::string out;
    std::size_t runStart = 0;
    auto lowerRun = [&](std::size_t end) {
        if (end == runStart) return;
        icu::UnicodeString u =
            icu::UnicodeString::fromUTF8(icu::StringPiece(s.data() + runStart, static_cast<int32_t>(end - runStart)));
        u.toLower(icu::Locale::getRoot());
        u.toUTF8String(out);
    };
    // Bytes that are no UTF-8 stay as they are: repairing them would make
    // names that differ only there (header names off the wire) the same.
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t at = i;
        const bool replacement = nextCodePoint(bytes, i) == 0xFFFD;
        // A real U+FFFD in the input (EF BF BD) is valid text, so it stays in the run to be
        // lowercased instead of being copied out as invalid.
        const bool encodedReplacement =
            i - at == 3 && bytes[at] == 0xEF && bytes[at + 1] == 0xBF && bytes[at + 2] == 0xBD;
        if (!replacement || encodedReplacement) continue;
        // Lowercases the valid run before the bad bytes, copies those bytes raw, and starts the
        // next run right after them.
        lowerRun(at);
        out.append(s.substr(at, i - at));
        runStart = i;
    }
    lowerRun(bytes.size());
    return out;
}

std::string trimmingWhitespaceAndNewlines(std::string_view s) {
    std::vector<char32_t> cps = codePoints(s);
    auto isSpace = [](char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; };
    auto first = std::find_if_not(cps.begin(), cps.end(), isSpace);
    // The reverse search stops at `first`, so an input that is all white space gives first == last
    // and an empty result.
    auto last = std::find_if_not(cps.rbegin(), std::make_reverse_iterator(first), isSpace).base();
    std::string out;
    // Invalid bytes were already turned into U+FFFD by codePoints, so here, unlike in lowercased,
    // they come out replaced.
    for (auto it = first; it != last; ++it) appendCodePoint(out, *it);
    return out;
}

std::string indented(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        out += c;
        // Only '\n' triggers the indent: "\r\n" is indented after its '\n', and a trailing line
        // feed leaves four trailing blanks.
        if (c == '\n') out += "    ";
    }
    return out;
}

std::string base64(std::string_view bytes) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // (n+2)/3*4 is the exact padded length; for example, 4 bytes give 8 characters.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    // One leftover byte yields two characters and "==". For example, 0x4D gives v=0x4D0000, which
    // is indexes 19 and 16, "TQ==".
    if (bytes.size() - i == 1) {
        std::uint32_t v = byte(i) << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += "==";
    } else if (bytes.size() - i == 2) {
        std::uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

} // namespace dz::text
