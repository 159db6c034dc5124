#pragma once
#include "platform/foundation/ProcessInfo.hpp"

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dz {

// One header field. Equality is exact (case-sensitive) on both parts.
struct HTTPHeader {
    std::string name;
    std::string value;

    friend bool operator==(const HTTPHeader&, const HTTPHeader&) = default;

    // "name: value"
    std::string description() const;

    static HTTPHeader accept(std::string value);
    static HTTPHeader acceptCharset(std::string value);
    static HTTPHeader acceptLanguage(std::string value);
    static HTTPHeader acceptEncoding(std::string value);
    static HTTPHeader authorizationBasic(std::string_view username, std::string_view password);
    static HTTPHeader authorizationBearer(std::string_view bearerToken);
    static HTTPHeader authorization(std::string value);
    static HTTPHeader contentDisposition(std::string value);
    static HTTPHeader contentEncoding(std::string value);
    static HTTPHeader contentType(std::string value);
    static HTTPHeader userAgent(std::string value);
    static HTTPHeader websocketProtocol(std::string value);

    // The library's defaults, each computed once on first use.
    static const HTTPHeader& standardAcceptEncoding();
    static const HTTPHeader& standardAcceptLanguage();
    static const HTTPHeader& standardUserAgent();

    // How the defaults are built, from explicit inputs.
    static std::string acceptLanguageValue(const std::vector<std::string>& preferredLanguages);
    static std::string userAgentValue(const platform::ProcessInfo& process);
};

// "t0;q=1.0, t1;q=0.9, ...": the quality falls by 0.1 per position.
std::string qualityValueList(const std::vector<std::string>& tokens);

// An ordered list of header fields whose names are unique without regard to
// case. Adding a name that is already present replaces that entry in place
// (taking the new spelling), so the order is the order names first arrived.
class HTTPHeaders {
public:
    using Dictionary = std::map<std::string, std::string>;
    using const_iterator = std::vector<HTTPHeader>::const_iterator;

    HTTPHeaders() = default;
    HTTPHeaders(std::initializer_list<HTTPHeader> headers);
    explicit HTTPHeaders(const std::vector<HTTPHeader>& headers);
    // Pairs arrive in the given order (a literal's order).
    explicit HTTPHeaders(const std::vector<std::pair<std::string, std::string>>& pairs);
    explicit HTTPHeaders(const Dictionary& dictionary);

    void add(std::string name, std::string value);
    void add(HTTPHeader header);
    void update(std::string name, std::string value);
    void update(HTTPHeader header);
    void remove(std::string_view name);
    void updateFromDictionary(const Dictionary& dictionary);

    std::optional<std::string> valueForName(std::string_view name) const;
    std::optional<std::string> operator[](std::string_view name) const { return valueForName(name); }
    // Replace-or-append a value, or remove the entry when there is none.
    void set(std::string_view name, std::optional<std::string> value);

    void sort();
    HTTPHeaders sorted() const;

    // Names as spelled; a later duplicate key would replace the earlier value.
    Dictionary dictionary() const;
    const std::vector<HTTPHeader>& headers() const { return headers_; }

    std::size_t size() const { return headers_.size(); }
    bool empty() const { return headers_.empty(); }
    // Position 0..<size; anything else stops the process.
    const HTTPHeader& at(std::size_t position) const;
    const HTTPHeader& operator[](std::size_t position) const { return at(position); }
    const_iterator begin() const { return headers_.begin(); }
    const_iterator end() const { return headers_.end(); }

    // Each entry as "name: value", in stored order.
    std::vector<std::string> lines() const;
    // The lines joined by "\n"; empty for no headers.
    std::string description() const;

    friend bool operator==(const HTTPHeaders&, const HTTPHeaders&) = default;

    // Accept-Encoding, Accept-Language, User-Agent; computed once, on first use.
    static const HTTPHeaders& standardHeaders();

private:
    void replaceOrAppend(HTTPHeader header);
    std::optional<std::size_t> indexOfName(std::string_view name) const;

    std::vector<HTTPHeader> headers_;
};

} // namespace dz

template <>
struct std::hash<dz::HTTPHeader> {
    std::size_t operator()(const dz::HTTPHeader& h) const noexcept;
};

template <>
struct std::hash<dz::HTTPHeaders> {
    std::size_t operator()(const dz::HTTPHeaders& h) const noexcept;
};
