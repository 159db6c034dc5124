#pragma once
#include <bitset>
#include <set>
#include <string>
#include <string_view>

namespace dz {

// A set of Unicode scalars, for deciding which characters stay unescaped.
class CharacterSet {
public:
    CharacterSet() = default;
    // Every scalar of the UTF-8 text.
    explicit CharacterSet(std::string_view characters) { insert(characters); }

    bool contains(char32_t scalar) const;
    void insert(char32_t scalar);
    void insert(std::string_view characters);
    void remove(char32_t scalar);
    void remove(std::string_view characters);

    friend bool operator==(const CharacterSet&, const CharacterSet&) = default;

private:
    std::bitset<128> ascii_;
    std::set<char32_t> others_;
};

// The characters a URL query may carry as they are, less ":#[]@!$&'()*+,;=":
// the ASCII letters and digits and "-._~/?". Built once; each caller gets a copy.
CharacterSet queryEscapeAllowedCharacters();

// Decodes the UTF-8 scalar starting at byte `i` of `s` into `out`; answers its
// length in bytes, or 0 when the bytes there start no valid UTF-8 sequence.
std::size_t decodeUTF8Scalar(std::string_view s, std::size_t i, char32_t& out);

// Percent-encodes (each UTF-8 byte as %XX, upper-case hex) every character
// outside `allowed`. Bytes that are not valid UTF-8 are encoded one by one.
std::string addingPercentEncoding(std::string_view text, const CharacterSet& allowed);

} // namespace dz
