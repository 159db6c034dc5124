#pragma once
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// A parsed URL reference. The text is kept exactly as given (percent-encoded
// parts are never re-encoded or normalised); accessors parse it on demand.
class URL {
public:
    // Fails for text that is not a valid URL reference (for example one that
    // contains spaces, stray '%' or non-ASCII characters), for empty text,
    // for a file URL whose path encodes a NUL byte, for a port above 65535
    // and for a host name whose escapes decode to what no name may hold.
    static std::optional<URL> make(std::string_view text);

    // file:// URL for a file-system path; a relative path is taken against the
    // current directory. Characters outside the path set are percent-encoded.
    static URL fileURL(std::string_view absolutePath);

    const std::string& absoluteString() const { return text(); }
    // The printed form of a URL (its absolute string).
    const std::string& description() const { return text(); }

    std::optional<std::string> scheme() const;
    // Whether the scheme is `name` (never empty), ignoring ASCII case; reads
    // the text in place, without the copy scheme() makes.
    bool hasScheme(std::string_view name) const;
    // As written, but with a name's percent-escapes decoded (the name a
    // connection goes to); an IPv6 literal without its brackets.
    std::optional<std::string> host() const;
    std::optional<int> port() const;
    std::optional<std::string> user() const;
    std::optional<std::string> password() const;
    // Decoded; a trailing "/" is dropped unless the path is "/" itself.
    std::string path() const;
    std::string percentEncodedPath() const;
    // Percent-encoded as written. "no query" (nullopt) differs from "?" ("").
    std::optional<std::string> query() const;
    std::optional<std::string> fragment() const;

    bool isFileURL() const;
    // The decoded file-system path of a file URL.
    std::string filePath() const;
    // The path the system is to open for a file URL; nothing for another URL
    // or for a path holding a NUL byte, which the system would read only up to
    // that byte, as another, shorter path (fileURL and appendingPathComponent
    // encode such a byte as they are given it).
    std::optional<std::string> fileSystemPath() const;

    std::string lastPathComponent() const;
    std::string pathExtension() const;
    // Appends one path component (percent-encoding it), keeping query and fragment.
    URL appendingPathComponent(std::string_view component) const;
    URL deletingLastPathComponent() const;

    friend bool operator==(const URL& a, const URL& b) { return a.text() == b.text(); }
    friend bool operator<(const URL& a, const URL& b) { return a.text() < b.text(); }

private:
    struct Stored {
        std::string text;
        std::optional<std::string> host; // asked of every request: found once
    };
    // `text` must be a valid reference.
    explicit URL(std::string text);
    URL(std::string text, std::optional<std::string> host)
        : stored_(std::make_shared<const Stored>(Stored{std::move(text), std::move(host)})) {}
    const std::string& text() const { return stored_->text; }
    // The length of the scheme at the start of the text; 0 without one.
    std::size_t schemeLength() const;
    // Never null. A URL never changes, so copies share what it keeps.
    std::shared_ptr<const Stored> stored_;
};

// The name a connection to the URL's host resolves, sends and has its
// server's certificate checked against: host(), an international name in its
// ASCII form ("xn--" labels; as it is when it has none).
std::optional<std::string> connectionHost(const URL& url);

// Percent-encodes every byte outside the unreserved set and `allowed`.
std::string percentEncode(std::string_view text, std::string_view allowed);
// Decodes %XX sequences; malformed sequences are kept as they are.
std::string percentDecode(std::string_view text);

} // namespace platform

template <>
struct std::hash<platform::URL> {
    std::size_t operator()(const platform::URL& url) const noexcept {
        return std::hash<std::string>{}(url.absoluteString());
    }
};
