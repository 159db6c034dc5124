/*
 * Reduces content-type text to a type and subtype, matches an acceptable type against a response
 * type, and splits an Accept header at commas.
 */
#include "net/coding/MediaType.hpp"

namespace dz {
namespace {

bool isSpaceOrNewline(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

} // namespace

std::optional<MediaType> MediaType::parse(std::string_view text) {
    while (!text.empty() && isSpaceOrNewline(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpaceOrNewline(text.back())) text.remove_suffix(1);
    // Trimming happens before the cut, so "text/html ; charset=utf-8" keeps "html " with its
    // trailing space as the subtype.
    if (const auto semicolon = text.find(';'); semicolon != std::string_view::npos)
        text = text.substr(0, semicolon);
    // Empty pieces do not count ("text/" is text/text); only a remainder made
    // of nothing but slashes, or nothing at all, has no media type.
    std::vector<std::string_view> pieces;
    while (!text.empty()) {
        const auto slash = text.find('/');
        // A slash at the front adds no piece: "a/b/c" gives a/c, while "/" or "" gives no pieces
        // and so no media type.
        if (slash != 0) pieces.push_back(text.substr(0, slash));
        if (slash == std::string_view::npos) break;
        text.remove_prefix(slash + 1);
    }
    if (pieces.empty()) return std::nullopt;
    return MediaType{std::string(pieces.front()), std::string(pieces.back())};
}

bool MediaType::matches(const MediaType& response) const {
    // Case counts: "Text/HTML" does not match "text/html".
    return (type == response.type || type == "*") && (subtype == response.subtype || subtype == "*");
}

std::vector<std::string> acceptableContentTypesFromAccept(const std::optional<std::string>& accept) {
    if (!accept) return {"*/*"};
    std::vector<std::string> pieces;
    std::string_view rest = *accept;
    for (;;) {
        const auto comma = rest.find(',');
        pieces.emplace_back(rest.substr(0, comma));
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return pieces;
}

} // namespace dz
