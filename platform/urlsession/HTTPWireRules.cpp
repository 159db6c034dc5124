#include "platform/urlsession/HTTPWireRules.hpp"
#include "platform/foundation/ASCII.hpp"
#include "platform/urlsession/HTTPCookie.hpp"
#include "platform/urlsession/HTTPCookieStorage.hpp"
#include "platform/urlsession/URLProtectionSpace.hpp"

#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>

namespace platform::wire {
namespace {

int defaultPort(const std::string& scheme) {
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "http" || scheme == "ws") return 80;
    return -1;
}

// Where a reference's authority ends (0 when it has none): brackets there
// enclose an IPv6 address, anywhere after it they are plain characters.
std::size_t authorityEnd(std::string_view ref) {
    std::size_t start = 0;
    if (!ref.empty() && isASCIILetter(ref.front())) {
        std::size_t i = 1;
        while (i < ref.size() && isURLSchemeChar(ref[i])) ++i;
        if (i < ref.size() && ref[i] == ':') start = i + 1;
    }
    if (ref.substr(start, 2) != "//") return 0;
    return std::min(ref.find_first_of("/?#", start + 2), ref.size());
}

// Servers send Locations holding raw spaces, UTF-8 bytes and other characters
// a URL cannot hold as they are ('|', '"', '{', '\', a '%' that starts no
// escape, a second '#', brackets in a path or query); those are
// percent-encoded so that the reference parses and the redirect is followed.
std::string encodeLocation(std::string_view ref) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    static constexpr std::string_view kNeverRaw = " \"<>\\^`{|}";
    const std::size_t authority = authorityEnd(ref);
    bool inFragment = false;
    std::string out;
    out.reserve(ref.size());
    for (std::size_t i = 0; i < ref.size(); ++i) {
        const auto c = static_cast<unsigned char>(ref[i]);
        bool raw = c > 0x20 && c < 0x7F && kNeverRaw.find(static_cast<char>(c)) == std::string_view::npos;
        if (c == '%')
            raw = i + 2 < ref.size() && hexDigitValue(ref[i + 1]) >= 0 && hexDigitValue(ref[i + 2]) >= 0;
        if ((c == '[' || c == ']') && i >= authority) raw = false;
        if (c == '#') {
            raw = !inFragment;
            inFragment = true;
        }
        if (raw) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

// Resolves a Location value against the request URL (RFC 3986 section 5.2).
std::optional<URL> resolve(const URL& base, const std::string& ref) {
    if (auto abs = URL::make(ref); abs && abs->scheme()) return abs;
    const std::string& b = base.absoluteString();
    auto schemeEnd = b.find("://");
    if (schemeEnd == std::string::npos) return std::nullopt;
    std::string scheme = b.substr(0, schemeEnd);
    auto authorityEnd = b.find_first_of("/?#", schemeEnd + 3);
    std::string prefix = b.substr(0, authorityEnd == std::string::npos ? b.size() : authorityEnd);
    std::string basePath = base.percentEncodedPath();
    if (basePath.empty()) basePath = "/";
    std::string target;
    if (ref.rfind("//", 0) == 0) {
        // A reference with its own authority keeps only the base's scheme;
        // its path still loses its dot segments.
        auto refAuthorityEnd = ref.find_first_of("/?#", 2);
        if (refAuthorityEnd == std::string::npos || ref[refAuthorityEnd] != '/') return URL::make(scheme + ":" + ref);
        prefix = scheme + ":" + ref.substr(0, refAuthorityEnd);
        target = ref.substr(refAuthorityEnd);
    } else if (ref.empty()) {
        target = basePath + (base.query() ? "?" + *base.query() : "");
    } else if (ref.front() == '/') {
        target = ref;
    } else if (ref.front() == '?') {
        target = basePath + ref;
    } else if (ref.front() == '#') {
        target = basePath + (base.query() ? "?" + *base.query() : "") + ref;
    } else {
        target = basePath.substr(0, basePath.rfind('/') + 1) + ref;
    }
    // Remove dot segments of the path part.
    auto qpos = target.find_first_of("?#");
    std::string path = target.substr(0, qpos);
    std::string tail = qpos == std::string::npos ? "" : target.substr(qpos);
    std::vector<std::string> out;
    std::size_t i = 1;
    bool trailing = false;
    while (i <= path.size()) {
        auto next = path.find('/', i);
        std::string seg = path.substr(i, next == std::string::npos ? std::string::npos : next - i);
        trailing = false;
        if (seg == "..") {
            if (!out.empty()) out.pop_back();
            trailing = true;
        } else if (seg == ".") {
            trailing = true;
        } else {
            out.push_back(seg);
        }
        if (next == std::string::npos) break;
        i = next + 1;
    }
    std::string joined;
    for (const auto& s : out) joined += "/" + s;
    if (trailing || joined.empty()) joined += "/";
    return URL::make(prefix + joined + tail);
}

} // namespace

std::optional<std::string> fieldsProblem(const std::vector<HTTPHeaderFields::Field>& fields) {
    for (const auto& [name, value] : fields) {
        if (!HTTPHeaderFields::isValidName(name))
            return "The request has a header field name that is not a valid HTTP token.";
        if (!HTTPHeaderFields::isValidValue(value))
            return "The request has a header field value with a line break or NUL.";
    }
    return std::nullopt;
}

std::optional<std::string> requestProblem(const URLRequest& request) {
    // A method is a token, the same rule as a field name.
    // An unset method is GET, a token.
    if (const auto& method = request.methodIfSet(); method && !HTTPHeaderFields::isValidName(*method))
        return "The request method is not a valid HTTP token.";
    return fieldsProblem(request.allHTTPHeaderFields());
}

std::string origin(const URL& url) {
    std::string scheme = asciiLowercased(url.scheme().value_or(""));
    int port = url.port().value_or(defaultPort(scheme));
    return scheme + "://" + asciiLowercased(url.host().value_or("")) + ":" + std::to_string(port);
}

std::optional<URLRequest> proposedRedirect(const URLRequest& request, const HTTPURLResponse& response) {
    int status = response.statusCode();
    if (status != 301 && status != 302 && status != 303 && status != 307 && status != 308) return std::nullopt;
    auto location = response.value("Location");
    if (!location || !request.url) return std::nullopt;
    auto target = resolve(*request.url, encodeLocation(*location));
    if (!target) return std::nullopt;
    URLRequest next = request;
    next.url = target;
    std::string method = request.httpMethod();
    if ((status == 303 && method != "HEAD") || ((status == 301 || status == 302) && method == "POST")) {
        next.setHTTPMethod("GET");
        next.httpBody.reset();
        next.httpBodyStream.reset();
        // The fields that describe the body go with it.
        for (const char* name : {"Content-Type", "Content-Length", "Transfer-Encoding", "Content-Encoding",
                                 "Content-Language", "Content-Location"})
            next.setValue(std::nullopt, name);
    }
    // Credentials the request carries are for its own origin.
    if (origin(*request.url) != origin(*target)) {
        next.setValue(std::nullopt, "Authorization");
        next.setValue(std::nullopt, "Cookie");
    }
    return next;
}

std::optional<AuthChallenge> authChallenge(const HTTPURLResponse& response) {
    std::optional<AuthChallenge> basic;
    for (const auto& [name, value] : response.allHeaderFields()) {
        if (asciiLowercased(name) != "www-authenticate") continue;
        // A field may hold several challenges separated by commas; the scheme
        // names start a challenge, so look for each scheme we answer.
        std::string v = asciiLowercased(value);
        // The realm is the challenge's own realm parameter: parameters are read
        // one by one from the scheme's end (quoted strings with their escapes)
        // up to the next challenge, a word not followed by "=".
        auto realmOf = [&](std::size_t at, std::size_t schemeLength) -> std::optional<std::string> {
            std::size_t i = at + schemeLength;
            auto skipSpace = [&] {
                while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
            };
            while (i < v.size()) {
                while (i < v.size() && (v[i] == ' ' || v[i] == '\t' || v[i] == ',')) ++i;
                std::size_t nameStart = i;
                while (i < v.size() && v[i] != ' ' && v[i] != '\t' && v[i] != ',' && v[i] != '=') ++i;
                std::string key = v.substr(nameStart, i - nameStart);
                skipSpace();
                if (key.empty() || i >= v.size() || v[i] != '=') return std::nullopt;
                ++i;
                skipSpace();
                std::string param;
                if (i < v.size() && v[i] == '"') {
                    for (++i; i < v.size() && value[i] != '"'; ++i) {
                        if (value[i] == '\\' && i + 1 < v.size()) ++i;
                        param += value[i];
                    }
                    ++i;
                } else {
                    std::size_t start = i;
                    while (i < v.size() && v[i] != ',' && v[i] != ' ' && v[i] != '\t') ++i;
                    param = value.substr(start, i - start);
                }
                if (key == "realm") return param;
            }
            return std::nullopt;
        };
        // A scheme is the first word of the field or of a comma-separated
        // element, outside quotes, not followed by "=" (that is a parameter).
        auto schemeAt = [&](const std::string& scheme) -> std::optional<std::size_t> {
            bool quoted = false, elementStart = true;
            for (std::size_t i = 0; i < v.size(); ++i) {
                char ch = v[i];
                if (quoted) {
                    if (ch == '\\')
                        ++i;
                    else if (ch == '"')
                        quoted = false;
                    continue;
                }
                if (ch == ',') {
                    elementStart = true;
                    continue;
                }
                if (ch == ' ' || ch == '\t') continue;
                if (elementStart && v.compare(i, scheme.size(), scheme) == 0) {
                    std::size_t end = i + scheme.size();
                    if (end == v.size() || v[end] == ' ' || v[end] == '\t' || v[end] == ',') return i;
                }
                elementStart = false;
                quoted = ch == '"';
            }
            return std::nullopt;
        };
        if (auto p = schemeAt("digest")) return AuthChallenge{URLAuthenticationMethod::httpDigest, realmOf(*p, 6)};
        if (auto p = schemeAt("basic"); p && !basic) basic = AuthChallenge{URLAuthenticationMethod::httpBasic, realmOf(*p, 5)};
    }
    return basic;
}

std::optional<std::string> storedCookies(const URLSessionConfiguration& configuration, const URLRequest& request,
                                         const HTTPHeaderFields& fields) {
    bool wanted = configuration.httpShouldSetCookies && request.httpShouldHandleCookies &&
                  configuration.httpCookieStorage && request.url && !fields.valueIfPresent("Cookie");
    if (!wanted) return std::nullopt;
    auto cookies = configuration.httpCookieStorage->cookies(*request.url);
    if (!cookies || cookies->empty()) return std::nullopt;
    auto value = HTTPCookie::requestHeaderValue(*cookies);
    if (value.empty()) return std::nullopt; // none of them may be sent
    return value;
}

HTTPHeaderFields outgoingHeaders(const URLSessionConfiguration& configuration, const URLRequest& request,
                                 bool sessionCredentials) {
    HTTPHeaderFields merged(configuration.httpAdditionalHeaders);
    if (!sessionCredentials) {
        merged.remove("Authorization");
        merged.remove("Cookie");
    }
    for (const auto& [n, v] : request.allHTTPHeaderFields()) merged.setValue(v, n);
    if (auto cookies = storedCookies(configuration, request, merged)) merged.setValue(std::move(*cookies), "Cookie");
    return merged;
}

namespace {
// A run of digits that is the whole text and fits in 63 bits.
std::optional<std::int64_t> plainNumber(std::string_view text) {
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
}
} // namespace

std::optional<std::string_view> cacheDirective(std::string_view field, std::string_view name) {
    const auto trimmed = [](std::string_view text) {
        while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
        return text;
    };
    std::size_t i = 0;
    while (i < field.size()) {
        // One directive: up to the next comma outside a quoted value.
        const std::size_t start = i;
        bool quoted = false;
        for (; i < field.size(); ++i) {
            const char c = field[i];
            if (quoted) {
                if (c == '\\') ++i;
                else if (c == '"') quoted = false;
            } else if (c == '"') {
                quoted = true;
            } else if (c == ',') {
                break;
            }
        }
        const std::string_view item = field.substr(start, std::min(i, field.size()) - start);
        ++i;
        const auto equals = item.find('=');
        if (!asciiEqualsIgnoringCase(trimmed(item.substr(0, equals)), name)) continue;
        if (equals == std::string_view::npos) return std::string_view();
        auto value = trimmed(item.substr(equals + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        return value;
    }
    return std::nullopt;
}

long long directiveSeconds(std::string_view value) {
    if (value.empty()) return 0;
    long long seconds = 0;
    for (const char c : value) {
        if (c < '0' || c > '9') return 0;
        if (seconds > (std::numeric_limits<long long>::max() - (c - '0')) / 10) return std::numeric_limits<long long>::max();
        seconds = seconds * 10 + (c - '0');
    }
    return seconds;
}

bool hasInvalidContentLength(const HTTPHeaderFields& fields) {
    // Asked of every response: one pass finds both fields, and a name is
    // looked at only when it has the length of one of them.
    const std::string* value = nullptr;
    for (const auto& [name, v] : fields.fields()) {
        if (name.size() == 17 && HTTPHeaderFields::namesEqual(name, "Transfer-Encoding")) return false;
        if (name.size() == 14 && HTTPHeaderFields::namesEqual(name, "Content-Length")) value = &v;
    }
    if (!value) return false;
    // Repeated fields arrive joined by commas, like a list in one field.
    std::optional<std::int64_t> length;
    std::string_view rest = *value;
    for (;;) {
        const auto comma = rest.find(',');
        std::string_view item = rest.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        const auto n = plainNumber(item);
        if (!n || (length && *length != *n)) return true;
        length = n;
        if (comma == std::string_view::npos) return false;
        rest.remove_prefix(comma + 1);
    }
}

std::optional<ContentRange> contentRange(std::string_view value) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    constexpr std::string_view unit = "bytes ";
    if (value.size() < unit.size() || asciiLowercased(std::string(value.substr(0, unit.size()))) != unit) return std::nullopt;
    value.remove_prefix(unit.size());
    const auto dash = value.find('-');
    const auto slash = value.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
    auto first = plainNumber(value.substr(0, dash));
    auto last = plainNumber(value.substr(dash + 1, slash - dash - 1));
    if (!first || !last || *first > *last) return std::nullopt;
    ContentRange range{*first, *last, -1};
    const auto total = value.substr(slash + 1);
    if (total != "*") {
        auto whole = plainNumber(total);
        // Compared without adding, so the largest byte number cannot overflow.
        if (!whole || *last >= *whole) return std::nullopt;
        range.total = *whole;
    }
    return range;
}

double idleTimeout(const URLSessionConfiguration& configuration, const URLRequest& request) {
    constexpr double kStandard = 60.0; // the standard value of both
    // Left at the standard value, the request lets the session decide.
    if (request.timeoutInterval > 0 && request.timeoutInterval != kStandard) return request.timeoutInterval;
    // A session value that is no length of time (zero, negative, not a number)
    // would end every task the moment it waits for a byte: it keeps the standard one.
    return configuration.timeoutIntervalForRequest > 0 ? configuration.timeoutIntervalForRequest : kStandard;
}

long milliseconds(double seconds) {
    constexpr double kLongest = std::numeric_limits<int>::max();
    double ms = seconds * 1000;
    if (!(ms >= 1)) return 1;
    return static_cast<long>(std::min(ms, kLongest));
}

URLError::Code errorCodeFor(int curlCode, long verifyResult, int osErrno) {
    switch (static_cast<CURLcode>(curlCode)) {
    case CURLE_OK: return URLError::unknown;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY: return URLError::cannotFindHost;
    case CURLE_COULDNT_CONNECT:
        return osErrno == ENETUNREACH ? URLError::notConnectedToInternet : URLError::cannotConnectToHost;
    case CURLE_OPERATION_TIMEDOUT: return URLError::timedOut;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE: return URLError::networkConnectionLost;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM: return URLError::badServerResponse;
    // The trust store named for the connection could not be loaded.
    case CURLE_SSL_CACERT_BADFILE: return URLError::secureConnectionFailed;
    case CURLE_SSL_CONNECT_ERROR:
        if (verifyResult == 0) return URLError::secureConnectionFailed;
        [[fallthrough]];
    case CURLE_PEER_FAILED_VERIFICATION:
        switch (verifyResult) {
        case X509_V_ERR_CERT_HAS_EXPIRED: return URLError::serverCertificateHasBadDate;
        case X509_V_ERR_CERT_NOT_YET_VALID: return URLError::serverCertificateNotYetValid;
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN: return URLError::serverCertificateHasUnknownRoot;
        default: return URLError::serverCertificateUntrusted;
        }
    case CURLE_BAD_CONTENT_ENCODING: return URLError::cannotDecodeContentData;
    case CURLE_ABORTED_BY_CALLBACK: return URLError::cancelled;
    case CURLE_URL_MALFORMAT: return URLError::badURL;
    // Other schemes never reach curl (they fail as unsupported before), so a
    // transfer gets this only for an answer without a status line (HTTP/0.9).
    case CURLE_UNSUPPORTED_PROTOCOL: return URLError::badServerResponse;
    case CURLE_READ_ERROR: return URLError::requestBodyStreamExhausted;
    case CURLE_WRITE_ERROR: return URLError::cannotWriteToFile;
    case CURLE_TOO_MANY_REDIRECTS: return URLError::httpTooManyRedirects;
    default: return URLError::unknown;
    }
}

} // namespace platform::wire
