#pragma once
#include "platform/foundation/URL.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct URLQueryItem {
    std::string name;
    std::optional<std::string> value; // nullopt: "name" without "="
    friend bool operator==(const URLQueryItem&, const URLQueryItem&) = default;
};

// A URL taken apart for editing. Setters of decoded parts encode them; the
// percent-encoded setters take the text as it is (and refuse invalid text).
class URLComponents {
public:
    URLComponents();
    explicit URLComponents(const URL& url);
    static std::optional<URLComponents> make(std::string_view text);

    std::optional<std::string> scheme() const;
    std::optional<std::string> host() const;
    std::optional<int> port() const;
    std::optional<std::string> user() const;
    std::optional<std::string> password() const;
    std::string path() const;               // decoded
    std::string percentEncodedPath() const;
    std::optional<std::string> query() const;  // decoded
    std::optional<std::string> percentEncodedQuery() const;
    std::optional<std::string> fragment() const; // decoded
    // nullopt when there is no query; an empty list for "?".
    std::optional<std::vector<URLQueryItem>> queryItems() const;

    void setScheme(std::optional<std::string> scheme);
    void setHost(std::optional<std::string> host);
    void setPort(std::optional<int> port);
    void setUser(std::optional<std::string> user);
    void setPassword(std::optional<std::string> password);
    void setPath(std::string_view path);
    // Returns false (and changes nothing) for text that is not a valid path.
    bool setPercentEncodedPath(std::string_view path);
    void setQuery(std::optional<std::string> query);
    // Returns false (and changes nothing) for text that is not a valid query.
    bool setPercentEncodedQuery(std::optional<std::string> query);
    // nullopt removes the query; an empty list leaves an empty query ("?").
    // Names and values are encoded, including '&', '=', '+' and '#'.
    void setQueryItems(std::optional<std::vector<URLQueryItem>> items);
    void setFragment(std::optional<std::string> fragment);

    // nullopt when the parts do not form a URL (e.g. a host with a path that
    // does not start with "/", or a path starting with "//" without a host).
    std::optional<URL> url() const;
    std::optional<std::string> string() const;

    friend bool operator==(const URLComponents&, const URLComponents&) = default;

private:
    // Each part as percent-encoded text; nullopt where the part is absent.
    std::optional<std::string> scheme_;
    std::optional<std::string> user_;
    std::optional<std::string> password_;
    std::optional<std::string> host_;
    // Written between brackets: an IPv6 address, or a future IP form such as
    // "v1.x" that would otherwise read back as a registered name.
    bool hostIsLiteral_ = false;
    std::optional<int> port_;
    std::string path_;
    std::optional<std::string> query_;
    std::optional<std::string> fragment_;
};

} // namespace platform
