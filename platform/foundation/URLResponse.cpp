#include "platform/foundation/URLResponse.hpp"

#include <utility>

namespace platform {

namespace {

constexpr std::size_t maxNameBytes = 255; // NAME_MAX on Linux file systems

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Length of an invisible control character encoded in UTF-8 at `at`, or 0:
// C1 controls, line and paragraph separators and the direction marks and
// overrides that can make "txt.exe" display as "exe.txt".
std::size_t invisibleControlLength(std::string_view text, std::size_t at) {
    auto byte = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
    if (byte(at) == 0xC2 && byte(at + 1) >= 0x80 && byte(at + 1) <= 0x9F) return 2;
    if (byte(at) == 0xE2 && byte(at + 1) == 0x80) {
        auto c = byte(at + 2);
        if (c == 0x8E || c == 0x8F || (c >= 0xA8 && c <= 0xAE)) return 3;
    }
    if (byte(at) == 0xE2 && byte(at + 1) == 0x81 && byte(at + 2) >= 0xA6 && byte(at + 2) <= 0xA9) return 3;
    return 0;
}

bool isSpace(char c) { return c == ' ' || c == '\t'; }

// Shortens to at most maxNameBytes without splitting a UTF-8 sequence,
// keeping a short extension so the file still opens with the right program.
std::string shorten(std::string name) {
    if (name.size() <= maxNameBytes) return name;
    std::string extension;
    auto dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0 && name.size() - dot <= 16) extension = name.substr(dot);
    std::size_t keep = maxNameBytes - extension.size();
    // A UTF-8 sequence is at most four bytes: the cut moves back to the
    // sequence's first byte, never further. Bytes that continue no sequence
    // (a name in another encoding) are cut where the length ends.
    auto continues = [&](std::size_t i) { return (static_cast<unsigned char>(name[i]) & 0xC0) == 0x80; };
    std::size_t cut = keep;
    while (cut > 0 && keep - cut < 3 && continues(cut)) --cut;
    if (continues(cut)) cut = keep;
    return name.substr(0, cut) + extension;
}

} // namespace

URLResponse::URLResponse(std::optional<URL> url, std::optional<std::string> mimeType,
                         std::int64_t expectedContentLength, std::optional<std::string> textEncodingName)
    : url_(std::move(url)),
      mimeType_(std::move(mimeType)),
      expectedContentLength_(expectedContentLength),
      textEncodingName_(std::move(textEncodingName)) {}

URLResponse::~URLResponse() = default;

std::optional<std::string> URLResponse::sanitizedFilename(std::string_view name) {
    // Only the last component counts: a name is never a path.
    auto slash = name.find_last_of("/\\");
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    std::string clean;
    clean.reserve(name.size());
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (auto skip = invisibleControlLength(name, i)) {
            i += skip - 1;
        } else if (!isControl(static_cast<unsigned char>(name[i]))) {
            clean += name[i];
        }
    }
    std::size_t begin = 0;
    while (begin < clean.size() && isSpace(clean[begin])) ++begin;
    std::size_t end = clean.size();
    while (end > begin && isSpace(clean[end - 1])) --end;
    clean = clean.substr(begin, end - begin);
    if (clean.empty() || clean == "." || clean == "..") return std::nullopt;
    return shorten(std::move(clean));
}

std::string URLResponse::filenameFromURL() const {
    if (url_) {
        if (auto name = sanitizedFilename(url_->lastPathComponent())) return *name;
    }
    return "Unknown";
}

std::string URLResponse::suggestedFilename() const { return filenameFromURL(); }

} // namespace platform
