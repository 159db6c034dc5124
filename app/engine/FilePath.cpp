/*
 * Provides string helpers for slash-separated paths, a strict UTF-8 sequence check and
 * lowercasing. The path helpers first drop trailing slashes but keep a lone "/", so "a/b/" is
 * treated as "a/b".
 */
#include "app/engine/FilePath.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace plenzo {
namespace {
std::string_view trimTrailingSlashes(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    return path;
}
} // namespace

std::string lastPathComponent(std::string_view path) {
    path = trimTrailingSlashes(path);
    const auto slash = path.rfind('/');
    // With no slash the whole name is returned, and "/" stays "/"; e.g. "a/b/" gives "b".
    if (slash == std::string_view::npos || path.size() == 1) return std::string(path);
    return std::string(path.substr(slash + 1));
}

std::string pathExtension(std::string_view path) {
    const std::string name = lastPathComponent(path);
    const auto dot = name.rfind('.');
    // A name that only starts with a dot (".profile") has no extension.
    if (dot == std::string::npos || dot == 0) return {};
    return name.substr(dot + 1);
}

std::string deletingPathExtension(std::string_view name) {
    const std::string extension = pathExtension(name);
    if (extension.empty()) return std::string(name);
    // Cuts the extension and its dot off the end of the input, e.g. "dir/clip.mov" (12 bytes,
    // extension 3) keeps 8 bytes: "dir/clip".
    return std::string(name.substr(0, name.size() - extension.size() - 1));
}

std::string deletingLastPathComponent(std::string_view path) {
    path = trimTrailingSlashes(path);
    const auto slash = path.rfind('/');
    // A name without a folder gives ".", one directly under the root gives "/", e.g. "/a".
    if (slash == std::string_view::npos) return ".";
    if (slash == 0) return "/";
    return std::string(path.substr(0, slash));
}

std::string appendingPathComponent(std::string_view folder, std::string_view name) {
    std::string path(folder);
    if (path.empty() || path.back() != '/') path += '/';
    path += name;
    return path;
}

std::size_t utf8SequenceLength(std::string_view bytes, std::size_t at) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(at);
    if (lead < 0x80) return 1;
    std::size_t length = 0;
    // The second-byte limits reject overlong forms (E0, F0), encoded surrogates (ED) and code
    // points above U+10FFFF (F4). Invalid or truncated sequences return 0.
    unsigned char low = 0x80, high = 0xBF; // the allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if (lead == 0xE0) length = 3, low = 0xA0;
    else if (lead == 0xED) length = 3, high = 0x9F; // no encoded surrogates
    else if (lead >= 0xE1 && lead <= 0xEF) length = 3;
    else if (lead == 0xF0) length = 4, low = 0x90;
    else if (lead >= 0xF1 && lead <= 0xF3) length = 4;
    else if (lead == 0xF4) length = 4, high = 0x8F;
    else return 0;
    // A sequence cut short by the end of the input counts as invalid.
    if (at + length > bytes.size()) return 0;
    if (byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
    return length;
}

std::string lowercased(std::string_view text) {
    bool ascii = true;
    for (unsigned char c : text) ascii = ascii && c < 0x80;
    // Pure ASCII is lowered byte by byte; anything else goes through ICU with the root locale, so
    // no language-specific rules apply.
    if (ascii) {
        std::string lower(text);
        for (auto& c : lower)
            if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        return lower;
    }
    std::string lower;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size()))).toLower(icu::Locale::getRoot()).toUTF8String(lower);
    return lower;
}

} // namespace plenzo
