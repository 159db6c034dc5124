#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace dz {

// Decodes a body that arrives in pieces, ill-formed sequences replaced by
// U+FFFD (one per maximal ill-formed subpart). A multi-byte character cut by a
// chunk boundary is held back and completed by the next chunk instead of
// turning into replacement characters on both sides of the cut.
class UTF8ChunkDecoder {
public:
    // Text of every character that is complete after `chunk`.
    std::string decode(std::string_view chunk);
    // Whatever is still held back, as replacement characters; empty when the
    // body ended on a character boundary. The decoder is empty afterwards.
    std::string finish();
    bool hasPendingBytes() const { return !pending_.empty(); }

private:
    std::string pending_;
};

// Strict conversion of `bytes` in the character set `charset` (an iconv name)
// to UTF-8. A leading byte order mark is dropped for UTF-8 and for UTF-16
// and UTF-32 whose byte order is not named; with a named order (utf-16le and
// the like) it is text, U+FEFF, as iconv reads it. Absent when the bytes are
// not valid in that character set or the character set is unknown.
std::optional<std::string> decodeText(std::string_view bytes, const char* charset);

} // namespace dz
