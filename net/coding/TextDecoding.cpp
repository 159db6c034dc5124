#include "net/coding/TextDecoding.hpp"

#include <cerrno>
#include <cstring>
#include <iconv.h>

namespace dz {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Length of the sequence a lead byte starts and the range its second byte
// must fall in (well-formed UTF-8 as the Unicode standard tables it); a
// length of 0 marks a byte that can never start a sequence.
struct Lead {
    int length;
    unsigned char low;
    unsigned char high;
};

Lead leadOf(unsigned char b) {
    if (b < 0x80) return {1, 0, 0};
    if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
    if (b == 0xE0) return {3, 0xA0, 0xBF};
    if (b == 0xED) return {3, 0x80, 0x9F};
    if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
    if (b == 0xF0) return {4, 0x90, 0xBF};
    if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
    if (b == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

// Appends the text of `bytes` to `out` and answers how many bytes were used.
// With `atEnd` false, a valid but unfinished sequence at the very end is left
// unused so that the next chunk can complete it. `replaced` counts the
// replacement characters written.
std::size_t scan(std::string_view bytes, std::string& out, bool atEnd, std::size_t* replaced = nullptr) {
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    out.reserve(out.size() + n);
    while (i < n) {
        // Fast path for runs of ASCII.
        std::size_t run = i;
        while (run < n && static_cast<unsigned char>(bytes[run]) < 0x80) ++run;
        if (run > i) {
            out.append(bytes.substr(i, run - i));
            i = run;
            continue;
        }
        const Lead lead = leadOf(static_cast<unsigned char>(bytes[i]));
        if (lead.length == 0) {
            out.append(kReplacement);
            if (replaced) ++*replaced;
            ++i;
            continue;
        }
        int j = 1;
        while (j < lead.length && i + j < n) {
            const auto c = static_cast<unsigned char>(bytes[i + j]);
            const unsigned char lo = j == 1 ? lead.low : 0x80;
            const unsigned char hi = j == 1 ? lead.high : 0xBF;
            if (c < lo || c > hi) break;
            ++j;
        }
        if (j == lead.length) {
            out.append(bytes.substr(i, j));
            i += j;
            continue;
        }
        if (i + j == n && !atEnd) break; // unfinished: wait for more bytes
        out.append(kReplacement);
        if (replaced) ++*replaced;
        i += j;
    }
    return i;
}

std::optional<std::string> strictUTF8(std::string_view bytes) {
    std::string out;
    std::size_t replaced = 0;
    scan(bytes, out, true, &replaced);
    if (replaced != 0) return std::nullopt;
    return out;
}

} // namespace

std::string UTF8ChunkDecoder::decode(std::string_view chunk) {
    std::string out;
    if (pending_.empty()) {
        const std::size_t used = scan(chunk, out, false);
        pending_.assign(chunk.substr(used));
        return out;
    }
    std::string joined = std::move(pending_);
    joined.append(chunk);
    const std::size_t used = scan(joined, out, false);
    pending_ = joined.substr(used);
    return out;
}

std::string UTF8ChunkDecoder::finish() {
    std::string out;
    scan(pending_, out, true);
    pending_.clear();
    return out;
}

std::optional<std::string> decodeText(std::string_view bytes, const char* charset) {
    if (::strcasecmp(charset, "UTF-8") == 0) {
        // A byte order mark opening the body marks the encoding and is no
        // part of the text, as iconv drops it for UTF-16 and UTF-32 whose byte
        // order is not named.
        if (bytes.starts_with(kByteOrderMark)) bytes.remove_prefix(kByteOrderMark.size());
        return strictUTF8(bytes);
    }
    iconv_t cd = ::iconv_open("UTF-8", charset);
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    struct Close {
        iconv_t cd;
        ~Close() { ::iconv_close(cd); }
    } close{cd};

    std::string out;
    std::string input(bytes);
    char* in = input.data();
    std::size_t inLeft = input.size();
    char buffer[4096];
    for (;;) {
        char* o = buffer;
        std::size_t outLeft = sizeof buffer;
        const std::size_t rc = ::iconv(cd, inLeft ? &in : nullptr, &inLeft, &o, &outLeft);
        out.append(buffer, static_cast<std::size_t>(o - buffer));
        if (rc != static_cast<std::size_t>(-1)) {
            if (inLeft == 0) {
                // Flush any shift state.
                o = buffer;
                outLeft = sizeof buffer;
                ::iconv(cd, nullptr, nullptr, &o, &outLeft);
                out.append(buffer, static_cast<std::size_t>(o - buffer));
                return out;
            }
            continue;
        }
        if (errno == E2BIG) continue;
        return std::nullopt; // EILSEQ or a truncated sequence (EINVAL)
    }
}

} // namespace dz
