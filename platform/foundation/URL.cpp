#include "platform/foundation/URL.hpp"

#include "platform/foundation/ASCII.hpp"

// Optimised builds of these headers raise a false -Wnull-dereference with g++ 12.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/url.hpp>
#pragma GCC diagnostic pop

#include <unicode/uidna.h>

#include <algorithm>
#include <charconv>
#include <filesystem>

namespace platform {

namespace urls = boost::urls;

namespace {

// Every accessor re-parses the kept text: it was validated by make(), so
// parsing cannot fail here.
urls::url_view view(const std::string& text) {
    return urls::parse_uri_reference(text).value();
}

// Characters a path may hold unencoded besides the unreserved ones.
constexpr std::string_view pathChars = "/!$&'()*+,;=:@";

// A port is 16 bits: a resolver handed a larger number keeps its low bits
// and connects to another port, so such a number is no port at all.
std::optional<int> parsePort(std::string_view digits) {
    int port = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec != std::errc() || end != digits.data() + digits.size() || port > 65535) return std::nullopt;
    return port;
}

// The same text with its path swapped; everything else stays byte for byte.
std::string replacingEncodedPath(const std::string& text, std::string_view newPath) {
    auto path = view(text).encoded_path();
    auto start = static_cast<std::size_t>(path.data() - text.data());
    std::string_view all(text);
    std::string out;
    out.reserve(text.size() - path.size() + newPath.size());
    out.append(all.substr(0, start)).append(newPath).append(all.substr(start + path.size()));
    return out;
}

// An international host name (UTF-8) in the ASCII form that resolvers,
// certificates and servers know it by ("xn--" labels), mapped as browsers map
// it; none for a name that has no such form.
std::optional<std::string> asciiHostName(const std::string& name) {
    UErrorCode status = U_ZERO_ERROR;
    static UIDNA* const idna =
        uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status);
    if (!idna || name.size() > 1024) return std::nullopt;
    status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    char out[1024];
    const int32_t length = uidna_nameToASCII_UTF8(idna, name.data(), static_cast<int32_t>(name.size()), out,
                                                  static_cast<int32_t>(sizeof out), &info, &status);
    // Hyphens where a registry would not allow them are no reason to refuse a
    // name, as browsers do not.
    const auto errors = info.errors & ~static_cast<uint32_t>(UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN |
                                                             UIDNA_ERROR_HYPHEN_3_4);
    if (U_FAILURE(status) || errors != 0 || length <= 0 || length >= static_cast<int32_t>(sizeof out))
        return std::nullopt;
    return std::string(out, static_cast<std::size_t>(length));
}

// The host a connection goes to. The transfer decodes percent-escapes in a
// host name before it resolves it, so the name that certificates, cookies
// and credentials are matched against is the decoded one as well (an
// international name in its ASCII form, see connectionHost).
std::optional<std::string> hostOf(const urls::url_view& v) {
    if (!v.has_authority()) return std::nullopt;
    auto host = v.encoded_host_address();
    if (host.empty()) return std::nullopt;
    if (v.host_type() == urls::host_type::name && host.find('%') != std::string_view::npos) {
        return percentDecode(host);
    }
    return std::string(host);
}

// A decoded host name may hold only what a name could hold unescaped (and
// the bytes of an international name): an escaped '/', '@', ':', blank, line
// break or NUL would name another host, or break the header that carries it.
bool isUsableHostName(std::string_view name) {
    constexpr std::string_view subDelims = "!$&'()*+,;=";
    return std::all_of(name.begin(), name.end(), [&](char c) {
        return static_cast<unsigned char>(c) >= 0x80 || isUnreservedURLChar(c) ||
               subDelims.find(c) != std::string_view::npos;
    });
}

// A path that is to stand without an authority, encoded so that it reads
// back as that path: a leading "//" would start an authority and, without a
// scheme, a ':' in the first segment would end a scheme. Both are escaped;
// the decoded path stays the same.
std::string escapedForNoAuthority(std::string_view path, bool hasScheme) {
    std::string out;
    out.reserve(path.size() + 6);
    if (path.starts_with("//")) {
        out.append("%2F");
        path.remove_prefix(1);
    }
    const auto firstSlash = path.find('/');
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (!hasScheme && path[i] == ':' && i < firstSlash) {
            out.append("%3A");
        } else {
            out.push_back(path[i]);
        }
    }
    return out;
}

std::string stripTrailingSlash(std::string path) {
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

} // namespace

std::string percentEncode(std::string_view text, std::string_view allowed) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (isUnreservedURLChar(ch) || (c != '%' && allowed.find(ch) != std::string_view::npos)) {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

std::string percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hexDigitValue(text[i + 1]);
            int lo = hexDigitValue(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

std::optional<URL> URL::make(std::string_view text) {
    if (text.empty()) return std::nullopt;
    auto parsed = urls::parse_uri_reference(text);
    if (!parsed) return std::nullopt;
    if (parsed->has_port() && !parsed->port().empty() && !parsePort(parsed->port())) return std::nullopt;
    // The parser ends an authority early at characters it cannot hold (a
    // second '@', a letter after the port) and takes the rest as a path. An
    // authority is followed by "/", "?", "#" or the end, and nothing else:
    // "http://u@a@b/" would name host a here and another host elsewhere.
    if (parsed->has_authority() && !parsed->encoded_path().empty() && !parsed->encoded_path().starts_with('/')) {
        return std::nullopt;
    }
    // No file has a NUL in its path; decoded, "%00" would silently cut the
    // path short where it reaches the file system.
    if (parsed->has_scheme() && asciiEqualsIgnoringCase(parsed->scheme(), "file") &&
        percentDecode(parsed->encoded_path()).find('\0') != std::string::npos) {
        return std::nullopt;
    }
    auto host = hostOf(*parsed);
    if (host && parsed->host_type() == urls::host_type::name && !isUsableHostName(*host)) return std::nullopt;
    return URL(std::string(text), std::move(host));
}

URL::URL(std::string text) {
    auto host = hostOf(view(text));
    stored_ = std::make_shared<const Stored>(Stored{std::move(text), std::move(host)});
}

URL URL::fileURL(std::string_view absolutePath) {
    std::string path(absolutePath);
    if (path.empty() || path.front() != '/') {
        std::error_code ec;
        auto cwd = std::filesystem::current_path(ec);
        std::string base = ec ? std::string("/") : cwd.string();
        if (base.empty() || base.back() != '/') base += '/';
        path = base + path;
    }
    return URL("file://" + percentEncode(path, pathChars));
}

// The text is a valid reference, so it has a scheme exactly when it starts
// with one and a colon (a relative reference's first segment has no colon):
// asked on every request, this needs no parse.
std::size_t URL::schemeLength() const {
    if (text().empty() || !isASCIILetter(text()[0])) return 0;
    std::size_t i = 1;
    while (i < text().size() && isURLSchemeChar(text()[i])) ++i;
    return i < text().size() && text()[i] == ':' ? i : 0;
}

std::optional<std::string> URL::scheme() const {
    if (const auto length = schemeLength()) return text().substr(0, length);
    return std::nullopt;
}

bool URL::hasScheme(std::string_view name) const {
    return asciiEqualsIgnoringCase(std::string_view(text()).substr(0, schemeLength()), name);
}

std::optional<std::string> URL::host() const { return stored_->host; }

std::optional<std::string> connectionHost(const URL& url) {
    auto host = url.host();
    if (host && std::any_of(host->begin(), host->end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
        if (auto ascii = asciiHostName(*host)) return ascii;
    return host;
}

std::optional<int> URL::port() const {
    auto v = view(text());
    if (!v.has_port() || v.port().empty()) return std::nullopt;
    return parsePort(v.port());
}

std::optional<std::string> URL::user() const {
    auto v = view(text());
    if (!v.has_userinfo()) return std::nullopt;
    return percentDecode(v.encoded_user());
}

std::optional<std::string> URL::password() const {
    auto v = view(text());
    if (!v.has_password()) return std::nullopt;
    return percentDecode(v.encoded_password());
}

std::string URL::path() const {
    return stripTrailingSlash(percentDecode(view(text()).encoded_path()));
}

std::string URL::percentEncodedPath() const {
    return std::string(view(text()).encoded_path());
}

std::optional<std::string> URL::query() const {
    auto v = view(text());
    if (!v.has_query()) return std::nullopt;
    return std::string(v.encoded_query());
}

std::optional<std::string> URL::fragment() const {
    auto v = view(text());
    if (!v.has_fragment()) return std::nullopt;
    return std::string(v.encoded_fragment());
}

bool URL::isFileURL() const {
    // The scheme is "file" exactly when the text starts with "file:"; read in place.
    constexpr std::string_view prefix = "file:";
    return text().size() >= prefix.size() && asciiEqualsIgnoringCase(std::string_view(text()).substr(0, prefix.size()), prefix);
}

std::string URL::filePath() const { return path(); }

std::optional<std::string> URL::fileSystemPath() const {
    if (!isFileURL()) return std::nullopt;
    std::string decoded = path();
    if (decoded.find('\0') != std::string::npos) return std::nullopt;
    return decoded;
}

std::string URL::lastPathComponent() const {
    // Split before decoding: an escaped slash is part of its component, as
    // deletingLastPathComponent() takes it.
    std::string_view p = view(text()).encoded_path();
    if (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    if (p.empty() || p == "/") return std::string(p);
    auto slash = p.rfind('/');
    return percentDecode(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

std::string URL::pathExtension() const {
    std::string last = lastPathComponent();
    auto dot = last.rfind('.');
    // A leading dot names a hidden file, not an extension; "a." has none.
    if (dot == std::string::npos || dot == 0 || dot + 1 == last.size()) return {};
    return last.substr(dot + 1);
}

URL URL::appendingPathComponent(std::string_view component) const {
    auto v = view(text());
    std::string path(v.encoded_path());
    // assign(1, '/') rather than = "/": g++ 12 warns (falsely) about the latter at -O2.
    if (path.empty() && v.has_authority()) path.assign(1, '/');
    if (!path.empty() && path.back() != '/') path += '/';
    path += percentEncode(component, pathChars);
    if (!v.has_authority()) path = escapedForNoAuthority(path, v.has_scheme());
    return URL(replacingEncodedPath(text(), path));
}

URL URL::deletingLastPathComponent() const {
    auto v = view(text());
    std::string path(v.encoded_path());
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    auto slash = path.rfind('/');
    if (slash == std::string::npos) {
        if (v.has_authority()) {
            path.assign(1, '/');
        } else if (!v.has_scheme() && !path.empty()) {
            // The folder a relative segment is in; an empty reference would
            // name the document itself (and is no URL at all).
            path = "./";
        } else {
            path.clear();
        }
    } else {
        path.erase(slash + 1);
    }
    return URL(replacingEncodedPath(text(), path));
}

} // namespace platform
