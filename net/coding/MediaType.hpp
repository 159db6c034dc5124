#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dz {

// A content type reduced to its type and subtype, as response validation
// compares them. Parameters (everything from the first ";") are dropped.
struct MediaType {
    std::string type;
    std::string subtype;

    // Trims white space, cuts at the first ";" and splits at "/": the first
    // piece is the type, the last the subtype ("text" alone gives text/text).
    static std::optional<MediaType> parse(std::string_view text);

    // Whether this acceptable type admits `response`; only a "*" on this side
    // is a wildcard, and comparisons are exact.
    bool matches(const MediaType& response) const;
    bool isWildcard() const { return type == "*" && subtype == "*"; }
};

// The value of an "Accept" header split at every ",", pieces kept as they
// are (no trimming, empty pieces stay); a missing header accepts "*/*".
std::vector<std::string> acceptableContentTypesFromAccept(const std::optional<std::string>& accept);

} // namespace dz
