#include "platform/foundation/URLResponse.hpp"

#include <utility>

namespace platform {

namespace {

constexpr std::size_t maxNameBytes = 255; // NAME_MAX on Linux file systems

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

bool isSpace(char c) { return c == ' ' || c == '\t'; }

// Shortens to at most maxNameBytes without splitting a UTF-8 sequence,
// keeping a short extension so the file still opens with the right program.
std::string shorten(std::string name) {
    if (name.size() <= maxNameBytes) return name;
    std::string extension;
    auto dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0 && name.size() - dot <= 16) extension = name.substr(dot);
    std::size_t keep = maxNameBytes - extension.size();
    while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    return name.substr(0, keep) + extension;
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
    for (char c : name) {
        if (!isControl(static_cast<unsigned char>(c))) clean += c;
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
