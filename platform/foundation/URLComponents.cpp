/*
 * Splits a URL into editable parts kept as percent-encoded text, and joins them back. Parts come
 * verbatim from a parsed URL or from setters: decoded setters encode with a per-part allowed set,
 * and percent-encoded setters validate the text and store it as given. Decoded getters run
 * percentDecode on each call. string() checks that the parts can form a reference, assembles them
 * and re-parses the result, and url() builds on string().
 */
#include "platform/foundation/URLComponents.hpp"

#include "platform/foundation/ASCII.hpp"

#include <boost/url.hpp>

namespace platform {

namespace {

// These sets hold only characters beyond the unreserved ones, which percentEncode and
// isValidEncoded let through anyway.
constexpr std::string_view subDelims = "!$&'()*+,;=";
constexpr std::string_view userChars = "!$&'()*+,;=";
// ':' is left out of the user set because the first ':' in the user info separates user from
// password.
constexpr std::string_view passwordChars = "!$&'()*+,;=:";
constexpr std::string_view pathChars = "/!$&'()*+,;=:@";
constexpr std::string_view queryChars = "/?!$&'()*+,;=:@";
// Inside one query item '&', '=', '+' and '#' would change its meaning.
constexpr std::string_view queryItemChars = "/?!$'()*,;:@";

// Text that is already percent-encoded: only allowed characters and whole %XX.
bool isValidEncoded(std::string_view text, std::string_view allowed) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c == '%') {
            // A '%' needs two hex digits after it, so "%4" at the end or "%G1" makes the text
            // invalid; a valid escape is skipped whole.
            if (i + 2 >= text.size() || hexDigitValue(text[i + 1]) < 0 || hexDigitValue(text[i + 2]) < 0) {
                return false;
            }
            i += 2;
            continue;
        }
        if (!isUnreservedURLChar(text[i]) && allowed.find(static_cast<char>(c)) == std::string_view::npos) return false;
    }
    return true;
}

std::optional<std::string> decoded(const std::optional<std::string>& part) {
    if (!part) return std::nullopt;
    return percentDecode(*part);
}

std::optional<std::string> encoded(const std::optional<std::string>& part, std::string_view allowed) {
    if (!part) return std::nullopt;
    return percentEncode(*part, allowed);
}

} // namespace

URLComponents::URLComponents() = default;

URLComponents::URLComponents(const URL& url) {
    // The text of a URL is a valid reference, so the parse result is taken without checking for an
    // error.
    auto v = boost::urls::parse_uri_reference(url.absoluteString()).value();
    if (v.has_scheme()) scheme_ = std::string(v.scheme());
    if (v.has_authority()) {
        // Kept encoded and, for an IPv6 or future IP literal, without brackets; hostIsLiteral_
        // records that string() must put them back.
        host_ = std::string(v.encoded_host_address());
        hostIsLiteral_ = v.host_type() == boost::urls::host_type::ipv6 ||
                         v.host_type() == boost::urls::host_type::ipvfuture;
        if (v.has_userinfo()) user_ = std::string(v.encoded_user());
        if (v.has_password()) password_ = std::string(v.encoded_password());
        // Taken from URL::port as a number rather than from the parsed text.
        port_ = url.port();
    }
    path_ = std::string(v.encoded_path());
    if (v.has_query()) query_ = std::string(v.encoded_query());
    if (v.has_fragment()) fragment_ = std::string(v.encoded_fragment());
}

std::optional<URLComponents> URLComponents::make(std::string_view text) {
    auto url = URL::make(text);
    if (!url) return std::nullopt;
    return URLComponents(*url);
}

std::optional<std::string> URLComponents::scheme() const { return scheme_; }
std::optional<std::string> URLComponents::host() const { return decoded(host_); }
std::optional<int> URLComponents::port() const { return port_; }
std::optional<std::string> URLComponents::user() const { return decoded(user_); }
std::optional<std::string> URLComponents::password() const { return decoded(password_); }
std::string URLComponents::path() const { return percentDecode(path_); }
std::string URLComponents::percentEncodedPath() const { return path_; }
std::optional<std::string> URLComponents::query() const { return decoded(query_); }
std::optional<std::string> URLComponents::percentEncodedQuery() const { return query_; }
std::optional<std::string> URLComponents::fragment() const { return decoded(fragment_); }

std::optional<std::vector<URLQueryItem>> URLComponents::queryItems() const {
    if (!query_) return std::nullopt;
    std::vector<URLQueryItem> items;
    // A bare "?" yields no items, not one item with an empty name.
    if (query_->empty()) return items;
    std::string_view rest = *query_;
    while (true) {
        // Splits at every '&' and each item at its first '=': "a=1&b&c=x=y" gives (a, 1), (b, no
        // value), (c, x=y), and "&" gives two empty names.
        auto amp = rest.find('&');
        std::string_view item = rest.substr(0, amp);
        auto eq = item.find('=');
        if (eq == std::string_view::npos) {
            items.push_back({percentDecode(item), std::nullopt});
        } else {
            items.push_back({percentDecode(item.substr(0, eq)), percentDecode(item.substr(eq + 1))});
        }
        if (amp == std::string_view::npos) break;
        rest.remove_prefix(amp + 1);
    }
    return items;
}

void URLComponents::setScheme(std::optional<std::string> scheme) { scheme_ = std::move(scheme); }
void URLComponents::setHost(std::optional<std::string> host) {
    // An IPv6 literal keeps its colons; any other host is a registered name.
    hostIsLiteral_ = host && host->find(':') != std::string::npos;
    if (hostIsLiteral_) {
        host_ = percentEncode(*host, ":");
    } else {
        host_ = encoded(host, subDelims);
    }
}
void URLComponents::setPort(std::optional<int> port) { port_ = port; }
void URLComponents::setUser(std::optional<std::string> user) { user_ = encoded(user, userChars); }
void URLComponents::setPassword(std::optional<std::string> password) {
    password_ = encoded(password, passwordChars);
}
void URLComponents::setPath(std::string_view path) { path_ = percentEncode(path, pathChars); }

bool URLComponents::setPercentEncodedPath(std::string_view path) {
    if (!isValidEncoded(path, pathChars)) return false;
    path_ = std::string(path);
    return true;
}

void URLComponents::setQuery(std::optional<std::string> query) { query_ = encoded(query, queryChars); }

bool URLComponents::setPercentEncodedQuery(std::optional<std::string> query) {
    // nullopt is always accepted and removes the query.
    if (query && !isValidEncoded(*query, queryChars)) return false;
    query_ = std::move(query);
    return true;
}

void URLComponents::setQueryItems(std::optional<std::vector<URLQueryItem>> items) {
    if (!items) {
        query_.reset();
        return;
    }
    // '=' is written only for items with a value, and the item set encodes '&', '=', '+' and '#':
    // {"a b", "1&2"} becomes "a%20b=1%262".
    std::string query;
    for (std::size_t i = 0; i < items->size(); ++i) {
        const auto& item = (*items)[i];
        if (i > 0) query += '&';
        query += percentEncode(item.name, queryItemChars);
        if (item.value) {
            query += '=';
            query += percentEncode(*item.value, queryItemChars);
        }
    }
    query_ = std::move(query);
}

void URLComponents::setFragment(std::optional<std::string> fragment) {
    fragment_ = encoded(fragment, queryChars);
}

std::optional<std::string> URLComponents::string() const {
    // Any of user, password, host or port calls for a "//" authority, even without a host.
    bool hasAuthority = host_ || user_ || password_ || port_;
    // Without a leading '/' the path would run into the host or port; without an authority, a
    // leading "//" would read back as one.
    if (hasAuthority && !path_.empty() && path_.front() != '/') return std::nullopt;
    if (!hasAuthority && path_.rfind("//", 0) == 0) return std::nullopt;
    if (!scheme_ && !hasAuthority) {
        // "a:b" without a scheme would read back as scheme "a".
        auto colon = path_.find(':');
        // find('/') is npos when there is no '/', so any colon then rejects the path; "x:y/z"
        // fails (colon at 1, slash at 3) but "x/y:z" passes.
        if (colon != std::string::npos && colon < path_.find('/')) return std::nullopt;
    }
    // Only a negative port is caught here; a port above 65535 is left to URL::make at the end.
    if (port_ && *port_ < 0) return std::nullopt;
    // Any other character would end the scheme early or make it part of a
    // relative reference's path, query or fragment.
    if (scheme_ && !isValidURLScheme(*scheme_)) return std::nullopt;

    std::string out;
    if (scheme_) out += *scheme_ + ":";
    if (hasAuthority) {
        out += "//";
        if (user_ || password_) {
            out += user_.value_or("");
            if (password_) out += ":" + *password_;
            out += "@";
        }
        if (host_) {
            if (hostIsLiteral_) out += '[';
            out += *host_;
            if (hostIsLiteral_) out += ']';
        }
        if (port_) {
            out += ':';
            out += std::to_string(*port_);
        }
    }
    out += path_;
    if (query_) {
        out += '?';
        out += *query_;
    }
    if (fragment_) {
        out += '#';
        out += *fragment_;
    }
    // Re-parsing catches what the checks above do not, such as a port above 65535; empty text
    // skips it, since make refuses empty text, so string() gives "" while url() gives nullopt.
    if (!out.empty() && !URL::make(out)) return std::nullopt;
    return out;
}

std::optional<URL> URLComponents::url() const {
    auto text = string();
    if (!text) return std::nullopt;
    return URL::make(*text);
}

} // namespace platform
